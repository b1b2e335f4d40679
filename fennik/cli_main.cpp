// fennik-cli: the vault operations for scripts, rescue shells and measurement, built from the
// same core as the window.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "fennik/format.h"
#include "fennik/vault_flow.h"
#include "fk_core/eligibility.h"
#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/guard.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/terminal.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"

namespace fk::cli {
namespace {

namespace pf = platform;

// These numbers are the process's exit status and are listed at the end of HELP, so scripts rely
// on them; change both together.
enum Exit { DONE = 0, ITEM_ERRORS = 1, VAULT_PROBLEM = 2, USAGE = 3 };

// Goes to standard output when asked for with -h, and to standard error when it answers a usage
// mistake.
const char* const HELP = R"(usage: fennik-cli COMMAND FOLDER [OPTIONS]

Commands:
  create FOLDER          make FOLDER a vault (asks for a new password twice)
  lock FOLDER            lock the folder in place (needs no password)
      --no-wipe          delete plain files without overwriting them with zeros first
      --guard            protect the locked folder against deletion and change (lifted
                         again by open and by every change of the vault's settings)
  open FOLDER            open the folder: with a plugged USB key that opens it, else with
                         its password
      --pin              ask for the PIN instead of the password
  state FOLDER           print the folder's state (locked, open, partial, empty or missing)
                         and, on a second line, "guarded" or "not guarded"
  check FOLDER           read every entry through its last chunk with the password and
                         report each one that fails to authenticate; writes nothing
  password FOLDER        change the vault's password (asks for the present one first, then
                         the new one twice); the PIN and the USB keys keep working
  pin set FOLDER         set or change the vault's PIN (6 to 12 digits, for this account
                         on this computer); asks for the password first
  pin clear FOLDER       remove the vault's PIN; asks for the password first
  key make DRIVE FOLDER  bind a USB key on DRIVE (a mount point) to the vault, making the
                         key file when the drive has none; asks for the password first
      --label NAME       the new key's name (default: the folder's name)
  key revoke FOLDER KID  the key KID no longer opens the vault; asks for the password first
  keys                   list the plugged keys (copies on another drive are marked)
  find                   list the vault folders recorded in the plugged keys

Options:
  --password-stdin       read the password (and then the new password or PIN, for password
                         and pin set) from lines of standard input instead of asking on the
                         terminal
  -h, --help             show this text

Exit codes: 0 done; 1 done with per-item errors, or stopped (Ctrl-C); 2 wrong password or
vault error; 3 bad usage or ineligible folder.
)";

// Filled by run and only read by the commands. `words` keeps the folder too: "key make D F" gives
// words {make, D, F} and folder F.
struct Args {
  std::string command;
  std::string folder;
  bool password_stdin = false;
  bool no_wipe = false;
  bool guard = false;
  bool pin = false;
  std::string label;
  std::vector<std::string> words;  // after the command
};

// Atomic because the interrupt sets it while a command is running. The commands only read it, and
// nothing here resets it, so one stop holds for the rest of the process.
std::atomic<bool> g_stop{false};

// Tags other than "err" and "warn" go to standard output. The flush keeps the lines of the two
// streams in order when both reach the same terminal.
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
    // Calls closer than 100 ms to the last drawing are dropped, except one that reports
    // completion, which must show the full bar.
    if (done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    // The 40 columns taken off leave room for the percentage and the two sizes, and the floor of
    // 10 keeps a bar on narrow terminals.
    const int width = std::max(10, std::min(40, pf::terminal_width() - 40));
    // A total of 0 counts as complete, which avoids a division by zero. The cap at 1.0 keeps
    // `fill` within `width`; otherwise width - fill could go negative and become a huge size_t
    // below.
    const double frac =
        total ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 1.0;
    const int fill = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(fill), '#');
    bar.append(static_cast<size_t>(width - fill), '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %s / %s", bar.c_str(), static_cast<int>(frac * 100),
                 fmt_size(done).c_str(), fmt_size(total).c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  // Erases a bar left on the line when a command returns, early returns included. Nothing is
  // written if no bar was drawn.
  ~ProgressBar() {
    if (drawn_) std::fputs("\r\033[K", stderr);
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// `prompt` ends with "："; what comes before it names the secret in messages.
std::optional<SecretBytes> ask_password(const Args& a, const std::string& prompt) {
  std::optional<SecretBytes> secret;
  try {
    if (a.password_stdin) {
      secret = pf::read_secret_line();
      if (!secret) {
        // "新密碼：" becomes "新密碼" in the message. If the prompt had no such colon, rfind would give
        // npos and substr the whole prompt.
        const std::string what = prompt.substr(0, prompt.rfind("："));
        std::fprintf(stderr, "--password-stdin：標準輸入沒有「%s」這一行（已經讀完了）。\n",
                     what.c_str());
      }
      return secret;
    }
    // Without a terminal the function gives up at once instead of reading a secret from a pipe
    // that was not announced with --password-stdin.
    if (!pf::is_terminal(pf::Stream::in)) {
      std::fprintf(stderr, "沒有終端機可以輸入密碼：請用 --password-stdin\n");
      return std::nullopt;
    }
    return pf::read_secret_from_terminal(prompt);
  } catch (const RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return std::nullopt;
  }
}

std::string folder_name(const std::string& folder) { return pf::file_name(pf::absolute(folder)); }

// Runs its checks from cheap to costly for the user: already a vault, unsuitable folder, then the
// password and its repetition. create_vault is reached only when all of them pass.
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
  // As the create dialog checks: the rule, then the two entries (one line of standard input
  // is taken as typed twice).
  std::optional<SecretBytes> again;
  if (!a.password_stdin) {
    again = ask_password(a, "再輸入一次：");
    if (!again) return USAGE;
  }
  // An empty text means no problem. `again` is empty only with --password-stdin, and then the one
  // line read stands for both entries.
  if (auto why = new_secret_problem(pw->view(), (again ? *again : *pw).view(), "", "");
      !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return USAGE;
  }
  // A RuleError is the user's to correct and returns USAGE; other standard exceptions mean the
  // creation failed and return VAULT_PROBLEM.
  try {
    auto made = create_vault(a.folder, pw->view());
    log_line("✅ 已建立加密資料夾「" + folder_name(a.folder) + "」（還沒上鎖）", "ok");
  } catch (const RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return USAGE;
  } catch (const std::exception& e) {
    log_line("✘ 建立失敗：" + std::string(e.what()), "err");
    return VAULT_PROBLEM;
  }
  return DONE;
}

// Only VaultError becomes a message and an empty result. Other exceptions pass through the
// commands to the handlers in main.
std::optional<Record> load(const std::string& folder) {
  try {
    return load_vault(folder);
  } catch (const VaultError& e) {
    log_line(e.what(), "err");
    return std::nullopt;
  }
}

// The vault's private key, by the first way that works: a plugged key that opens it (unless
// `allow_key` is false), else the PIN when asked for, else the password. `via` names it.
std::optional<SecretBytes> unlock(const Args& a, Record& v, std::string* via = nullptr,
                                  bool allow_key = true) {
  // Asking for the PIN skips the plugged keys, so --pin is honoured even when a key that would
  // open the vault is present.
  if (allow_key && !a.pin) {
    KeyAttempt k = try_plugged_key(v, key_files());
    if (k.outcome == KeyTry::opened) {
      if (via) *via = VIA_KEY;
      return std::move(k.priv);
    }
    // Only a refused key is mentioned; with any other outcome short of opening, the password
    // prompt follows without a remark.
    if (k.outcome == KeyTry::refused) log_line(std::string(KEY_REFUSED), "warn");
  }
  // This branch returns in every case: a wrong PIN does not fall back to the password.
  if (a.pin) {
    if (in_live_session()) {
      log_line(std::string(PIN_NOT_IN_WINPE), "err");
      return std::nullopt;
    }
    auto pin = ask_password(a, "PIN：");
    if (!pin) return std::nullopt;
    SecretAttempt got = try_pin(a.folder, v, pin->view());
    if (got.outcome == SecretTry::opened) {
      if (via) *via = VIA_PIN;
      return std::move(got.priv);
    }
    const LogLine why = failure_line(got);
    log_line(why.text, why.tag);
    return std::nullopt;
  }
  auto pw = ask_password(a, "密碼：");
  if (!pw) return std::nullopt;
  SecretAttempt got = try_password(v, pw->view());
  if (got.outcome == SecretTry::opened) {
    // Set only on success, so a caller must not read `via` after an empty result.
    if (via) *via = VIA_PASSWORD;
    return std::move(got.priv);
  }
  const LogLine why = failure_line(got);
  log_line(why.text, why.tag);
  return std::nullopt;
}

void log_lines(const std::vector<LogLine>& lines) {
  for (const auto& l : lines) log_line(l.text, l.tag);
}

// Takes no secret: the loaded record is enough for lock_folder. The order is record, free space,
// start line, work, summary, so nothing is announced that cannot start.
int cmd_lock(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  const std::string name = folder_name(a.folder);
  if (const SpaceCheck space = check_space(a.folder); !space.enough()) {
    log_lines(space_lines(space));
    return VAULT_PROBLEM;
  }
  log_lines({lock_start_line(name)});
  // Declared ahead of the options because the progress callback captures it by reference and
  // lock_folder calls it while working.
  ProgressBar bar;
  LockOptions opt;
  opt.log = log_line;
  opt.progress = [&](uint64_t d, uint64_t t) { bar(d, t); };
  // The work is not broken off from outside; lock_folder is handed this function to ask whether it
  // should stop.
  opt.cancel = [] { return g_stop.load(); };
  opt.wipe = !a.no_wipe;
  opt.protect = a.guard;
  LockResult r;
  try {
    r = lock_folder(a.folder, *v, opt);
  } catch (const std::exception& e) {
    log_lines({lock_failed_line(e.what())});
    return VAULT_PROBLEM;
  }
  // The summary is printed after a stop as well, so the user sees how far the lock got before the
  // stop line.
  log_lines(lock_summary(name, r, a.guard, g_stop));
  if (g_stop) log_line("已停止。", "warn");
  // For example, no errors and a finished state but Ctrl-C pressed still returns 1, and so does a
  // "partial" state without any error.
  return r.errors.empty() && r.state != "partial" && !g_stop ? DONE : ITEM_ERRORS;
}

// Proves a secret first and starts the progress bar only afterwards, so the prompt and the bar
// never compete for the same terminal line.
int cmd_open(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  std::string via;
  auto priv = unlock(a, *v, &via);
  if (!priv) return VAULT_PROBLEM;
  const std::string name = folder_name(a.folder);
  log_lines({open_start_line(name, via)});
  ProgressBar bar;
  OpenOptions opt;
  opt.log = log_line;
  opt.progress = [&](uint64_t d, uint64_t t) { bar(d, t); };
  opt.cancel = [] { return g_stop.load(); };
  OpenResult r;
  try {
    r = unlock_folder(a.folder, *v, *priv, opt);
  } catch (const std::exception& e) {
    log_lines({open_failed_line(e.what())});
    return VAULT_PROBLEM;
  }
  log_lines(open_summary(name, r));
  if (g_stop) log_line("已停止。", "warn");
  return r.errors.empty() && !g_stop ? DONE : ITEM_ERRORS;
}

// The result is in the two printed lines, state first and guard second. The exit code is DONE
// whatever they say, so scripts must read the text.
int cmd_state(const Args& a) {
  std::printf("%s\n%s\n", state(a.folder).c_str(),
              is_guarded(a.folder) ? "guarded" : "not guarded");
  return DONE;
}

// Reads the entries one after another and counts the bad ones instead of ending at the first, so
// one run reports all the damage it meets. It needs the private key, obtained through a plugged
// key or the password.
int cmd_check(const Args& a) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  auto priv = unlock(a, *v);
  if (!priv) return VAULT_PROBLEM;
  const auto entries = locked_entries(a.folder);
  uint64_t total = 0, done = 0;
  // Sizes are summed up front so that the bar covers the whole folder rather than one entry.
  for (const auto& e : entries) total += file_size(e);
  ProgressBar bar;
  // One scratch object is lent to each verify_entry call in turn, so it must outlive the loop.
  Scratch scratch;
  const VaultKeys keys(*v, *priv);  // the private key imported once for all entries
  size_t bad = 0;
  for (const auto& path : entries) {
    if (g_stop) break;
    try {
      // The callback adds n to `done`, so n is the amount since the previous call. Two calls with
      // 100 and 50 move the bar to 150.
      verify_entry(
          keys, path, [&](uint64_t n) { bar(done += n, total); }, [] { return g_stop.load(); },
          &scratch);
    } catch (const Interrupted&) {
      // Prints nothing and does not count the entry as bad, because it was not read to its end;
      // the g_stop test after the loop reports the stop.
      break;
    } catch (const VaultError& e) {
      ++bad;
      log_line("✘ " + pf::file_name(path) + "：" + e.what(), "err");
    } catch (const std::exception& e) {
      ++bad;
      log_line("✘ " + pf::file_name(path) + "：" + item_reason(e), "err");
    }
  }
  // Comes before the verdict, since after a stop some entries may be unread and neither the count
  // nor the "all intact" line would hold. Bad entries found so far have already been printed.
  if (g_stop) {
    log_line("已停止。", "warn");
    return ITEM_ERRORS;
  }
  if (bad) {
    log_line("⚠ " + std::to_string(bad) + " 個加密檔有問題（共 " + std::to_string(entries.size()) +
                 " 個）",
             "warn");
    return ITEM_ERRORS;
  }
  // A folder without locked entries also ends here, with a count of 0 and DONE.
  log_line("✅ " + std::to_string(entries.size()) + " 個加密檔都完好", "ok");
  return DONE;
}

// Runs `change` with the vault and its private key, proven by the password; maps the
// failures of the change to exit codes.
int with_vault(const Args& a, const std::function<int(Record&, const SecretBytes&)>& change) {
  auto v = load(a.folder);
  if (!v) return VAULT_PROBLEM;
  // Plugged keys are ruled out by the last argument, and run accepts --pin only with open, so what
  // remains is the password.
  auto priv = unlock(a, *v, nullptr, false);
  if (!priv) return VAULT_PROBLEM;
  try {
    return change(*v, *priv);
  } catch (const RuleError& e) {
    log_line(e.what(), "err");
    return USAGE;
  } catch (const std::exception& e) {
    log_line("✘ " + std::string(e.what()), "err");
    return VAULT_PROBLEM;
  }
}

// The new password is asked for inside the callback, after the present one has been proven.
// Standard input must therefore hold the present password on its first line and the new one on its
// second.
int cmd_password(const Args& a) {
  return with_vault(a, [&](Record& v, const SecretBytes& priv) {
    auto pw = ask_password(a, "新密碼：");
    if (!pw) return int(USAGE);
    // As the window's settings dialog checks a new password.
    std::optional<SecretBytes> again;
    if (!a.password_stdin) {
      again = ask_password(a, "再輸入一次：");
      if (!again) return int(USAGE);
    }
    if (auto why = new_password_problem(pw->view(), (again ? *again : *pw).view()); !why.empty()) {
      log_line(why, "err");
      return int(USAGE);
    }
    // An exception from here is not caught in the callback; with_vault turns it into a message and
    // an exit code, and the success line is skipped.
    set_password(a.folder, v, priv, pw->view());
    log_line("✅ 已改密碼：" + pf::absolute(a.folder), "ok");
    return int(DONE);
  });
}

// run lets only "set" and "clear" through, with the folder as second word, so words[0] exists and
// whatever is not "clear" means set.
int cmd_pin(const Args& a) {
  const std::string& sub = a.words[0];
  if (sub == "clear") {
    return with_vault(a, [&](Record& v, const SecretBytes&) {
      clear_pin(a.folder, v);
      log_line("✅ 已取消 PIN", "ok");
      return int(DONE);
    });
  }
  // Stands after the clear branch, so it stops only the setting of a PIN, and before with_vault,
  // so no password is asked for in vain.
  if (in_live_session()) {
    log_line(std::string(PIN_NOT_IN_WINPE), "err");
    return USAGE;
  }
  return with_vault(a, [&](Record& v, const SecretBytes& priv) {
    auto pin = ask_password(a, "新 PIN（6～12 碼數字）：");
    if (!pin) return int(USAGE);
    // As the window's settings dialog checks a new PIN.
    std::optional<SecretBytes> again;
    if (!a.password_stdin) {
      again = ask_password(a, "再輸入一次：");
      if (!again) return int(USAGE);
    }
    if (auto why = new_pin_problem(pin->view(), (again ? *again : *pin).view()); !why.empty()) {
      log_line(why, "err");
      return int(USAGE);
    }
    // White space around the PIN is dropped before it is stored; the checks above saw the typed
    // text.
    set_pin(a.folder, v, priv, trim_white(pin->view()));
    log_line("✅ 已設定 PIN（只有這台電腦的這個帳號能用）", "ok");
    return int(DONE);
  });
}

// The word order differs by subcommand: revoke has the folder at 1 and the key at 2, make has the
// drive at 1 and the folder at 2. run guarantees three words in both cases.
int cmd_key(const Args& a) {
  if (a.words[0] == "revoke") {
    return with_vault(a, [&](Record& v, const SecretBytes&) {
      const std::string kid = a.words[2];
      // An unknown id is answered as bad usage before remove_key is called, so a mistyped id is
      // not reported as revoked.
      if (!VaultView(v).has_key(kid)) {
        log_line("這個資料夾沒有這把 KEY：" + kid, "err");
        return int(USAGE);
      }
      remove_key(a.folder, v, kid);
      log_line("✅ 已撤銷 KEY " + kid, "ok");
      return int(DONE);
    });
  }
  // Only a drive of the list: a key file elsewhere would be bound to whatever volume holds it.
  const std::vector<std::string> roots = drives();
  // Compared as paths rather than as text, so another spelling of the same mount point can match.
  auto listed = std::find_if(roots.begin(), roots.end(),
                             [&](const std::string& r) { return pf::same_path(r, a.words[1]); });
  if (listed == roots.end()) {
    std::string known;
    for (const auto& r : roots) known += "\n　" + drive_text(r) + "：" + r;
    log_line("「" + a.words[1] + "」不是磁碟。USB KEY 要做在這些磁碟之一（給它的掛載點）：" +
                 (known.empty() ? "\n　（沒有）" : known),
             "err");
    return USAGE;
  }
  // From here on the list's own spelling of the drive is used, not the user's.
  const std::string drive = *listed;
  return with_vault(a, [&](Record& v, const SecretBytes& priv) {
    // The key files passed are those of this one drive, so keys plugged in elsewhere play no part
    // in making or reusing a key.
    const MadeKey made =
        make_key(a.folder, v, priv, drive, a.label, key_files(std::vector<std::string>{drive}));
    // The name is read from the resulting record, because a.label is empty when --label was not
    // given.
    log_line("✅ 已做好 USB KEY「" + KeyFileView(made.record).label() + "」（" + drive_text(drive) +
                 "，資料夾 " + std::string(KEY_DIR) + "）",
             "ok");
    return int(DONE);
  });
}

// Prints one key per line as drive, label and id, separated by tabs. A key without its secret gets
// a fourth field that marks it as a copy. Finding no key is still DONE.
int cmd_keys() {
  const auto keys = key_files();
  if (keys.empty()) std::printf("沒有插著的 KEY\n");
  for (const auto& k : keys) {
    // The first parent is the folder that holds the key file, the second the root of its drive.
    const std::string root = pf::parent(pf::parent(k.path));
    std::printf("%s\t%s\t%s%s\n", pf::drive_letter(root).c_str(),
                KeyFileView(k.record).label().c_str(), KeyFileView(k.record).kid().c_str(),
                k.secret ? "" : "\t（複製的，不能用）");
  }
  return DONE;
}

// With no vault found it prints nothing and still returns DONE, so scripts should test for empty
// output.
int cmd_find() {
  for (const auto& folder : find_vaults_from_keys(key_files())) std::printf("%s\n", folder.c_str());
  return DONE;
}

// Sorts the arguments into options and words in one pass, checks which options suit the command,
// then dispatches on the command and the number of words. Options may stand before, between or
// after the words.
int run(int argc, char** argv) {
  Args a;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    // Acts as soon as it is reached, but an unknown option further left is reported first. In
    // "--label -h" the -h is consumed as the label and shows no help.
    if (w == "-h" || w == "--help") {
      std::fputs(HELP, stdout);
      return DONE;
    }
    if (w == "--password-stdin")
      a.password_stdin = true;
    else if (w == "--no-wipe")
      a.no_wipe = true;
    else if (w == "--guard")
      a.guard = true;
    else if (w == "--pin")
      a.pin = true;
    else if (w == "--label" && i + 1 < argc)
      a.label = argv[++i];
    else if (w.rfind("--", 0) == 0) {
      // A closing --label without a value lands here too, because its own branch needs a following
      // argument. Words with a single dash are not options and are kept as words.
      std::fprintf(stderr, "unknown option %s\n\n%s", w.c_str(), HELP);
      return USAGE;
    } else
      words.push_back(w);
  }
  auto usage = [] {
    std::fputs(HELP, stderr);
    return int(USAGE);
  };
  if (words.empty()) return usage();
  a.command = words[0];
  // "pin set F" leaves command "pin" and words {set, F}, so n is 2.
  a.words.assign(words.begin() + 1, words.end());
  const size_t n = a.words.size();
  if ((a.no_wipe || a.guard) && a.command != "lock") {
    std::fprintf(stderr, "--no-wipe and --guard go with lock\n");
    return USAGE;
  }
  if (a.pin && a.command != "open") {
    std::fprintf(stderr, "--pin goes with open\n");
    return USAGE;
  }
  // Set up after parsing and before the first command can start, so that Ctrl-C during a long
  // command sets g_stop and lets it finish its summary.
  pf::route_interrupts_to(g_stop);
  if (a.command == "keys" && n == 0) return cmd_keys();
  if (a.command == "find" && n == 0) return cmd_find();
  // Commands with more than one word must be matched before the n != 1 test below, which would
  // turn them away.
  if (a.command == "pin" && n == 2 && (a.words[0] == "set" || a.words[0] == "clear")) {
    a.folder = a.words[1];
    return cmd_pin(a);
  }
  if (a.command == "key" && n == 3 && a.words[0] == "make") {
    a.folder = a.words[2];
    return cmd_key(a);
  }
  if (a.command == "key" && n == 3 && a.words[0] == "revoke") {
    // For revoke the folder is the second word; for make above it is the third.
    a.folder = a.words[1];
    return cmd_key(a);
  }
  // What is left takes exactly one word, the folder; "lock" alone gets the help text and USAGE.
  if (n != 1) return usage();
  a.folder = a.words[0];
  if (a.command == "create") return cmd_create(a);
  if (a.command == "lock") return cmd_lock(a);
  if (a.command == "open") return cmd_open(a);
  if (a.command == "state") return cmd_state(a);
  if (a.command == "check") return cmd_check(a);
  if (a.command == "password") return cmd_password(a);
  std::fprintf(stderr, "unknown command %s\n\n%s", a.command.c_str(), HELP);
  return USAGE;
}

}  // namespace
}  // namespace fk::cli

// The tool checks one secret per run. Whether huge pages for OpenSSL's large blocks
// (use_huge_pages_for_crypto) make that first check of a process faster is not settled: two
// series of measurements in fresh processes disagree (bench/README.md), so it stays without.
//
// No failure ends the tool without a word: whatever a command did not handle itself becomes a
// message and an exit code here, never an abort (whose core file would hold the secrets).
int main(int argc, char** argv) {
  fk::platform::forbid_core_dumps();  // before any secret is read
  (void)fk::keep_secrets_in_memory();  // not fatal when the system refuses to lock pages
  try {
    return fk::cli::run(argc, argv);
  } catch (const fk::RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // Stays ahead of the std::exception handler so that a broken rule keeps its own exit code, as
    // in the commands.
    return fk::cli::USAGE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "✘ %s\n", e.what());
  } catch (...) {
    // Catches what is not a std::exception, so there is no text to show beyond a general message.
    std::fprintf(stderr, "✘ 發生了預料之外的錯誤，沒有做完。\n");
  }
  // Reached only from the last two handlers; a normal run and a RuleError have already returned.
  return fk::cli::VAULT_PROBLEM;
}
