// fennik-cli: the vault operations for scripts, rescue shells and measurement, built from the
// same core as the window.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "fennik/format.h"
#include "fk_core/eligibility.h"
#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/guard.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/terminal.h"
#include "fk_core/vault.h"

namespace fk::cli {
namespace {

namespace pf = platform;

enum Exit { DONE = 0, ITEM_ERRORS = 1, VAULT_PROBLEM = 2, USAGE = 3 };

const char* const HELP = R"(usage: fennik-cli COMMAND FOLDER [OPTIONS]

Commands:
  create FOLDER          make FOLDER a vault (asks for a new password twice)
  lock FOLDER            lock the folder in place (needs no password)
      --no-wipe          delete plain files without overwriting them with zeros first
      --guard            protect the locked folder against deletion and change (lifted
                         again by open and by every change of the vault's settings)
  open FOLDER            open the folder with its password
  state FOLDER           print the folder's state (locked, open, partial, empty or missing)
                         and, on a second line, "guarded" or "not guarded"
  check FOLDER           read every entry through its last chunk with the password and
                         report each one that fails to authenticate; writes nothing

Options:
  --password-stdin       read the password from one line of standard input instead of
                         asking on the terminal
  -h, --help             show this text

Exit codes: 0 done; 1 done with per-item errors, or stopped (Ctrl-C); 2 wrong password or
vault error; 3 bad usage or ineligible folder.
)";

struct Args {
  std::string command;
  std::string folder;
  bool password_stdin = false;
  bool no_wipe = false;
  bool guard = false;
};

std::atomic<bool> g_stop{false};

void log_line(const std::string& text, const std::string& tag) {
  const bool err = tag == "err" || tag == "warn";
  if (pf::is_terminal(pf::Stream::err)) std::fputs("\r\033[K", stderr);  // clear the bar
  std::FILE* out = err ? stderr : stdout;
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
}

// A progress bar with sizes on standard error, drawn only on a terminal and at most ten times
// a second.
class ProgressBar {
 public:
  ProgressBar() : enabled_(pf::is_terminal(pf::Stream::err)) {}
  void operator()(uint64_t done, uint64_t total) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const int width = std::max(10, std::min(40, pf::terminal_width() - 40));
    const double frac = total ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 1.0;
    const int fill = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(fill), '#');
    bar.append(static_cast<size_t>(width - fill), '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %s / %s", bar.c_str(), static_cast<int>(frac * 100),
                 fmt_size(done).c_str(), fmt_size(total).c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  ~ProgressBar() {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

std::optional<SecretBytes> ask_password(const Args& a, const std::string& prompt) {
  if (a.password_stdin) return pf::read_secret_line();
  if (!pf::is_terminal(pf::Stream::in)) {
    std::fprintf(stderr, "沒有終端機可以輸入密碼：請用 --password-stdin\n");
    return std::nullopt;
  }
  return pf::read_secret_from_terminal(prompt);
}

std::string folder_name(const std::string& folder) {
  return pf::file_name(pf::absolute(folder));
}

int cmd_create(const Args& a) {
  if (is_vault(a.folder)) {
    std::fprintf(stderr, "這個資料夾已經是加密資料夾了。\n");
    return USAGE;
  }
  if (auto why = folder_problem(a.folder, pf::exe_dir()); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return USAGE;
  }
  auto pw = ask_password(a, "新密碼：");
  if (!pw) return USAGE;
  if (!a.password_stdin) {
    auto again = ask_password(a, "再輸入一次：");
    if (!again || !(*again == *pw)) {
      std::fprintf(stderr, "兩次輸入的密碼不一樣。\n");
      return USAGE;
    }
  }
  if (auto why = password_problem(pw->view()); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return USAGE;
  }
  try {
    auto made = create_vault(a.folder, pw->view());
    log_line("✅ 已建立加密資料夾「" + folder_name(a.folder) + "」（還沒上鎖）", "ok");
  } catch (const RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return USAGE;
  }
  return DONE;
}

std::optional<Record> load(const std::string& folder) {
  try {
    return load_vault(folder);
  } catch (const VaultError& e) {
    log_line(e.what(), "err");
    return std::nullopt;
  }
}

std::optional<SecretBytes> unlock(const Args& a, const Record& v) {
  auto pw = ask_password(a, "密碼：");
  if (!pw) return std::nullopt;
  try {
    return unlock_password(v, pw->view());
  } catch (const WrongSecret&) {
    log_line("密碼不對。", "err");
  } catch (const VaultError& e) {
    log_line(e.what(), "err");
  }
  return std::nullopt;
}

int cmd_lock(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  const std::string name = folder_name(a.folder);
  const uint64_t need = largest_file(a.folder);
  const int64_t free = free_space(a.folder);
  if (free >= 0 && static_cast<uint64_t>(free) < need + 67108864) {
    log_line("上鎖時要先寫好加密檔才清掉原檔，需要至少「最大的那個檔案」大小的空間。", "err");
    log_line("最大的檔案 " + fmt_size(need) + "，這顆磁碟剩 " + fmt_size(static_cast<uint64_t>(free)) + "。", "err");
    return VAULT_PROBLEM;
  }
  log_line("▶ 上鎖「" + name + "」", "cmd");
  ProgressBar bar;
  LockOptions opt;
  opt.log = log_line;
  opt.progress = [&](uint64_t d, uint64_t t) { bar(d, t); };
  opt.cancel = [] { return g_stop.load(); };
  opt.wipe = !a.no_wipe;
  opt.protect = a.guard;
  LockResult r;
  try {
    r = lock_folder(a.folder, *v, opt);
  } catch (const std::exception& e) {
    log_line("✘ 上鎖失敗：" + std::string(e.what()), "err");
    return VAULT_PROBLEM;
  }
  log_line("✅ 已上鎖「" + name + "」：" + std::to_string(r.files) + " 個檔案（" +
               fmt_size(r.bytes) + "）、" + std::to_string(r.dirs) + " 個資料夾",
           "ok");
  for (const auto& l : r.links) log_line("　略過連結（不屬於這個資料夾）：" + l, "warn");
  if (!r.errors.empty())
    log_line("⚠ " + std::to_string(r.errors.size()) +
                 " 個沒鎖成功，還是一般檔案。關掉用到它們的程式後再按一次「上鎖」。",
             "warn");
  else if (!r.guard)
    log_line("🛡 已防止刪除：這個資料夾和裡面的檔案刪不掉、改不了（按「打開」時自動解除）", "ok");
  else if (a.guard)
    log_line("⚠ 防止刪除沒加上：" + *r.guard, "warn");
  if (g_stop) log_line("已停止。", "warn");
  return r.errors.empty() && !g_stop ? DONE : ITEM_ERRORS;
}

int cmd_open(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  auto priv = unlock(a, *v);
  if (!priv) return VAULT_PROBLEM;
  const std::string name = folder_name(a.folder);
  log_line("▶ 打開「" + name + "」（密碼）", "cmd");
  ProgressBar bar;
  OpenOptions opt;
  opt.log = log_line;
  opt.progress = [&](uint64_t d, uint64_t t) { bar(d, t); };
  opt.cancel = [] { return g_stop.load(); };
  OpenResult r;
  try {
    r = unlock_folder(a.folder, *v, *priv, opt);
  } catch (const std::exception& e) {
    log_line("✘ 打開失敗：" + std::string(e.what()), "err");
    return VAULT_PROBLEM;
  }
  log_line("✅ 已打開「" + name + "」：" + std::to_string(r.files) + " 個檔案、" +
               std::to_string(r.dirs) + " 個資料夾",
           "ok");
  for (const auto& [stored, written] : r.renamed)
    log_line("　同名檔已存在：" + stored + " → 另存成 " + written, "warn");
  if (!r.errors.empty())
    log_line("⚠ " + std::to_string(r.errors.size()) + " 個沒解開（看上面的紅字）", "warn");
  if (g_stop) log_line("已停止。", "warn");
  return r.errors.empty() && !g_stop ? DONE : ITEM_ERRORS;
}

int cmd_state(const Args& a) {
  std::printf("%s\n%s\n", state(a.folder).c_str(), is_guarded(a.folder) ? "guarded" : "not guarded");
  return DONE;
}

int cmd_check(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  auto priv = unlock(a, *v);
  if (!priv) return VAULT_PROBLEM;
  const auto entries = locked_entries(a.folder);
  uint64_t total = 0, done = 0;
  for (const auto& e : entries) total += _size(e);
  ProgressBar bar;
  Scratch scratch;
  size_t bad = 0;
  for (const auto& path : entries) {
    if (g_stop) break;
    try {
      verify_entry(*priv, *v, path, [&](uint64_t n) { bar(done += n, total); },
                   [] { return g_stop.load(); }, &scratch);
    } catch (const Interrupted&) {
      break;
    } catch (const VaultError& e) {
      ++bad;
      log_line("✘ " + pf::file_name(path) + "：" + e.what(), "err");
    } catch (const std::exception& e) {
      ++bad;
      log_line("✘ " + pf::file_name(path) + "：" + _why(e), "err");
    }
  }
  if (g_stop) {
    log_line("已停止。", "warn");
    return ITEM_ERRORS;
  }
  if (bad) {
    log_line("⚠ " + std::to_string(bad) + " 個加密檔有問題（共 " + std::to_string(entries.size()) + " 個）", "warn");
    return ITEM_ERRORS;
  }
  log_line("✅ " + std::to_string(entries.size()) + " 個加密檔都完好", "ok");
  return DONE;
}

int run(int argc, char** argv) {
  Args a;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "-h" || w == "--help") {
      std::fputs(HELP, stdout);
      return DONE;
    }
    if (w == "--password-stdin") a.password_stdin = true;
    else if (w == "--no-wipe") a.no_wipe = true;
    else if (w == "--guard") a.guard = true;
    else if (w.rfind("--", 0) == 0) {
      std::fprintf(stderr, "unknown option %s\n\n%s", w.c_str(), HELP);
      return USAGE;
    } else words.push_back(w);
  }
  if (words.size() != 2) {
    std::fputs(HELP, stderr);
    return USAGE;
  }
  a.command = words[0];
  a.folder = words[1];
  if ((a.no_wipe || a.guard) && a.command != "lock") {
    std::fprintf(stderr, "--no-wipe and --guard go with lock\n");
    return USAGE;
  }
  pf::route_interrupts_to(g_stop);
  if (a.command == "create") return cmd_create(a);
  if (a.command == "lock") return cmd_lock(a);
  if (a.command == "open") return cmd_open(a);
  if (a.command == "state") return cmd_state(a);
  if (a.command == "check") return cmd_check(a);
  std::fprintf(stderr, "unknown command %s\n\n%s", a.command.c_str(), HELP);
  return USAGE;
}

}  // namespace
}  // namespace fk::cli

int main(int argc, char** argv) { return fk::cli::run(argc, argv); }
