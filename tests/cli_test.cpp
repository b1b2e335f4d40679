// fennik-cli as a script would use it: a real child process, real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "fk_core/folder.h"
#include "fk_core/keys.h"
#include "mounts.h"
#include "test_util.h"
#include "tree.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;  // standard output and standard error together
};

// Starts fennik-cli with `args`, writing `input` to its standard input. The session's language
// is only what `env` sets ("NAME=VALUE"): none of LANGUAGE, LC_ALL, LC_MESSAGES or LANG is
// taken from the test's own environment, so that without `env` the tool speaks Chinese.
pid_t spawn(const std::vector<std::string>& args, const std::string& input,
            const std::string& out_file, const std::vector<std::string>& env = {}) {
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[1]);
    int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    std::string exe = FENNIK_CLI;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  // A tool that stops reading early (a line past the bound) closes the pipe while input is
  // still being written: that is EPIPE for the write, never a signal that ends the test.
  ::signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  return pid;
}

Outcome finish(pid_t pid, const std::string& out_file) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_file);
  return r;
}

class CliTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir scratch;
  std::string vault() const { return (dir / "vault").string(); }
  Outcome cli(const std::vector<std::string>& args, const std::string& input = "",
              const std::vector<std::string>& env = {}) {
    const std::string out = (scratch / "out.txt").string();
    return finish(spawn(args, input, out, env), out);
  }
};

TEST_F(CliTest, CreateLockCheckOpen) {
  write_file(dir / "vault/a.txt", "alpha");
  write_file(dir / "vault/sub/b.bin", std::string(3000000, 'b'));
  fs::create_directories(dir / "vault/empty");
  const test::Tree before = test::snapshot(dir / "vault");

  Outcome weak = cli({"create", vault(), "--password-stdin"}, "short\n");
  EXPECT_EQ(weak.code, 3);
  EXPECT_NE(weak.out.find("密碼至少 8 個字。"), std::string::npos) << weak.out;
  EXPECT_EQ(cli({"create", "/usr", "--password-stdin"}, "Good-pass-1\n").code, 3);
  EXPECT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  EXPECT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 3);  // already one

  Outcome lock = cli({"lock", vault()});
  EXPECT_EQ(lock.code, 0) << lock.out;
  EXPECT_NE(lock.out.find("▶ 上鎖「vault」"), std::string::npos);
  EXPECT_NE(lock.out.find("✅ 已上鎖「vault」：2 個檔案（2.9 MB）、2 個資料夾"), std::string::npos)
      << lock.out;
  EXPECT_EQ(cli({"state", vault()}).out, "locked\nnot guarded\n");

  EXPECT_EQ(cli({"check", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  Outcome wrong = cli({"open", vault(), "--password-stdin"}, "Good-pass-2\n");
  EXPECT_EQ(wrong.code, 2);
  EXPECT_NE(wrong.out.find("密碼不對。"), std::string::npos);
  EXPECT_EQ(cli({"state", vault()}).out, "locked\nnot guarded\n");

  Outcome open = cli({"open", vault(), "--password-stdin"}, "Good-pass-1\n");
  EXPECT_EQ(open.code, 0) << open.out;
  EXPECT_NE(open.out.find("✅ 已打開「vault」：2 個檔案、2 個資料夾"), std::string::npos)
      << open.out;
  EXPECT_EQ(test::snapshot(dir / "vault", [](const std::string& n) { return n == VAULT_FILE; }),
            before);
}

TEST_F(CliTest, CheckFindsDamageAndWritesNothing) {
  write_file(dir / "vault/a.txt", "alpha");
  write_file(dir / "vault/b.txt", "bravo");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  ASSERT_EQ(cli({"lock", vault()}).code, 0);
  const std::string damaged = locked_entries(vault()).front();
  std::string bytes = read_file(damaged);
  bytes[bytes.size() - 3] ^= 1;
  write_file(damaged, bytes);
  const test::Tree before = test::snapshot(dir / "vault");
  Outcome check = cli({"check", vault(), "--password-stdin"}, "Good-pass-1\n");
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(
      check.out.find("✘ " + fs::path(damaged).filename().string() + "：加密檔內容被改過或不完整"),
      std::string::npos)
      << check.out;
  EXPECT_EQ(test::snapshot(dir / "vault"), before);
}

TEST_F(CliTest, UsageAndVaultErrors) {
  EXPECT_EQ(cli({"--help"}).code, 0);
  EXPECT_EQ(cli({}).code, 3);
  EXPECT_EQ(cli({"frobnicate", vault()}).code, 3);
  EXPECT_EQ(cli({"lock", vault(), "--bogus"}).code, 3);
  fs::create_directories(dir / "vault");
  Outcome r = cli({"lock", vault()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("這不是加密資料夾（找不到 Zorvan資料夾加密.vault）"), std::string::npos);
  EXPECT_EQ(cli({"state", vault()}).out, "missing\nnot guarded\n");
}

// A vault file that nests a member a hundred thousand levels deep (where the PIN belongs) is
// damage like any other: every command that reads it says so and ends with code 2, none dies.
TEST_F(CliTest, AVaultFileNestedDeepIsDamage) {
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  ASSERT_EQ(cli({"lock", vault()}).code, 0);
  const fs::path file = dir / "vault" / std::string(VAULT_FILE);
  std::string text = read_file(file);
  const size_t end = text.rfind('}');
  ASSERT_NE(end, std::string::npos);
  text.insert(end, ",\"pin\":" + std::string(100000, '[') + std::string(100000, ']'));
  write_file(file, text);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"open", vault(), "--password-stdin"},
                                             {"open", vault(), "--pin", "--password-stdin"},
                                             {"check", vault(), "--password-stdin"},
                                             {"password", vault(), "--password-stdin"}}) {
    const Outcome r = cli(args, "Good-pass-1\nGood-pass-2\nGood-pass-2\n");
    EXPECT_EQ(r.code, 2) << args[0] << ": " << r.out;
    EXPECT_NE(r.out.find("加密資料夾的設定檔讀不出來"), std::string::npos) << r.out;
  }
  EXPECT_EQ(cli({"state", vault()}).code, 0);
}

// Whether `text` holds a Chinese character or full-width punctuation (U+3000 to U+9FFF, U+FF00 to
// U+FFEF), apart from the names of stored files, which are Chinese in every language.
bool has_chinese(std::string text) {
  for (const std::string_view stored : {VAULT_FILE, README}) {
    for (size_t at; (at = text.find(stored)) != std::string::npos;) text.erase(at, stored.size());
  }
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if ((b0 >= 0xE3 && b0 <= 0xE9) || (b0 == 0xEF && b1 >= 0xBC && b1 <= 0xBF)) return true;
  }
  return false;
}

// The tool speaks the session's language: English for "en…", Chinese as written for "zh…", C
// and languages it has no translation for. What scripts read (exit codes, the states) and what
// is stored (the vault file's name, the read-me) are the same in every language.
TEST_F(CliTest, SpeaksTheSessionsLanguage) {
  write_file(dir / "vault/a.txt", "alpha");
  write_file(dir / "vault/sub/b.txt", "bravo");
  fs::create_directories(dir / "plain");
  const std::string plain = (dir / "plain").string();
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  const struct {
    std::vector<std::string> env;
    bool english;
  } sessions[] = {
      {{"LANG=en_US.UTF-8"}, true},
      {{"LANG=zh_TW.UTF-8"}, false},
      {{"LANG=C.UTF-8"}, false},
      {{}, false},  // nothing set
      {{"LANG=fr_FR.UTF-8"}, false},
      {{"LANG=zh_TW.UTF-8", "LC_MESSAGES=en_GB.UTF-8"}, true},
      {{"LANG=en_US.UTF-8", "LC_ALL=zh_TW.UTF-8"}, false},
  };
  // One round per session: a rule refused, a lock, a wrong and a missing password, an open.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string chinese, english;
  } steps[] = {
      {{"create", plain, "--password-stdin"},
       "short\n",
       3,
       "密碼至少 8 個字。",
       "The password needs at least 8 characters."},
      {{"lock", vault()},
       "",
       0,
       "✅ 已上鎖「vault」：2 個檔案（10 B）、1 個資料夾",
       "✅ Locked \"vault\": files: 2 (10 B), folders: 1"},
      {{"state", vault()}, "", 0, "locked\nnot guarded\n", "locked\nnot guarded\n"},
      {{"open", vault(), "--password-stdin"}, "Good-pass-2\n", 2, "密碼不對。", "Wrong password."},
      {{"open", vault(), "--password-stdin"},
       "",
       2,
       "--password-stdin：標準輸入沒有「密碼」這一行（已經讀完了）。",
       "--password-stdin: standard input has no line for \"Password\" (it has ended)."},
      {{"open", vault(), "--password-stdin"},
       "Good-pass-1\n",
       0,
       "✅ 已打開「vault」：2 個檔案、1 個資料夾",
       "✅ Opened \"vault\": files: 2, folders: 1"},
      {{"lock", plain},
       "",
       2,
       "這不是加密資料夾（找不到 Zorvan資料夾加密.vault）",
       "This is not an encrypted folder (Zorvan資料夾加密.vault not found)"},
      // The usage errors and the help, in the session's language too.
      {{"frobnicate", vault()},
       "",
       3,
       "不認得的指令 frobnicate\n\n用法：fennik-cli COMMAND FOLDER [OPTIONS]\n\n指令：\n",
       "unknown command frobnicate\n\nusage: fennik-cli COMMAND FOLDER [OPTIONS]\n\nCommands:\n"},
      {{"lock", vault(), "--frobnicate"},
       "",
       3,
       "不認得的選項 --frobnicate\n\n用法：fennik-cli",
       "unknown option --frobnicate\n\nusage: fennik-cli"},
      {{"state", vault(), "--guard"}, "", 3, "--no-wipe 和 --guard 只能跟 lock 一起用",
       "--no-wipe and --guard go with lock"},
      {{"lock", vault(), "--pin"}, "", 3, "--pin 只能跟 open 或 view 一起用", "--pin goes with open and view"},
      {{"--help"},
       "",
       0,
       "  -h, --help             顯示這段說明\n\n結束碼：0 做完；",
       "  -h, --help             show this text\n\nExit codes: 0 done;"},
  };
  for (const auto& session : sessions) {
    const std::string who = session.env.empty() ? "(nothing set)" : session.env.back();
    for (const auto& step : steps) {
      const Outcome r = cli(step.args, step.input, session.env);
      const std::string& want = session.english ? step.english : step.chinese;
      EXPECT_EQ(r.code, step.code) << who << " " << step.args[0] << ": " << r.out;
      EXPECT_NE(r.out.find(want), std::string::npos) << who << " " << step.args[0] << ": " << r.out;
      EXPECT_EQ(has_chinese(r.out), !session.english && step.chinese != step.english)
          << who << " " << step.args[0] << ": " << r.out;
    }
    // The read-me the lock left keeps its Chinese name and text in every language.
    EXPECT_EQ(cli({"lock", vault()}, "", session.env).code, 0);
    EXPECT_NE(read_file(dir / "vault" / README).find(README_TEXT), std::string::npos) << who;
    EXPECT_EQ(cli({"open", vault(), "--password-stdin"}, "Good-pass-1\n", session.env).code, 0);
  }
  // The help is whole in each language: every line of the table, the options and the exit
  // codes, and the same for -h and for a run without a command.
  const std::string zh = cli({"--help"}, "", {"LANG=zh_TW.UTF-8"}).out;
  const std::string en = cli({"--help"}, "", {"LANG=en_US.UTF-8"}).out;
  for (const auto& [help, lines] :
       {std::pair{zh, std::vector<std::string>{"  create FOLDER          把 FOLDER 變成加密資料夾",
                                               "  find                   列出插著的 KEY",
                                               "有問題；3 用法不對或這個資料夾不能加密。\n"}},
        std::pair{en, std::vector<std::string>{"  create FOLDER          make FOLDER a vault",
                                               "  find                   list the vault folders",
                                               "vault error; 3 bad usage or ineligible folder.\n"}}})
    for (const std::string& line : lines) EXPECT_NE(help.find(line), std::string::npos) << help;
  EXPECT_FALSE(has_chinese(en)) << en;
  for (const auto& session : sessions) {
    const std::string& want = session.english ? en : zh;
    EXPECT_EQ(cli({"--help"}, "", session.env).out, want) << session.env.size();
    EXPECT_EQ(cli({"-h"}, "", session.env).out, want);
    const Outcome none = cli({}, "", session.env);
    EXPECT_EQ(none.code, 3);
    EXPECT_EQ(none.out, want);
  }
}

TEST_F(CliTest, PerItemErrorsGiveExitCodeOne) {
  write_file(dir / "vault/stuck.txt", "stuck");
  write_file(dir / "vault/ok.txt", "ok");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  if (std::system(("chattr +i '" + (dir / "vault/stuck.txt").string() + "' 2>/dev/null").c_str()) !=
      0)
    GTEST_SKIP() << "chattr +i is not available";
  Outcome r = cli({"lock", vault()});
  std::system(("chattr -i '" + (dir / "vault/stuck.txt").string() + "'").c_str());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("✘ stuck.txt：被別的程式開著或沒有權限（先關掉用到它的程式）"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(cli({"state", vault()}).out, "partial\nnot guarded\n");
}

// Runs fennik-cli with standard error on a pseudo-terminal (standard output to a file, standard
// input from `input`): what the terminal got.
std::string on_terminal_stderr(const std::vector<std::string>& args, const std::string& input,
                               const std::string& out_file, int* code) {
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_col = 120;
  size.ws_row = 40;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return "(no pty)";
  int in_pipe[2];
  if (::pipe(in_pipe) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[1]);
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(slave, 2);
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
    std::vector<char*> argv;
    std::string exe = FENNIK_CLI;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(in_pipe[0]);
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  std::string got;
  char buf[4096];
  for (;;) {  // until the tool's end closes the terminal (EIO)
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return got;
}

// On a terminal the progress line is drawn in place on standard error, with the files done of
// all; written to a file, no such line is.
TEST_F(CliTest, ProgressLineWithFilesOnlyOnATerminal) {
  for (int i = 0; i < 300; ++i)
    write_file(dir / ("vault/f" + std::to_string(i) + ".txt"), std::string(1000, 'x'));
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  const std::string out = (scratch / "out.txt").string();
  int code = -1;
  const std::string term = on_terminal_stderr({"lock", vault()}, "", out, &code);
  EXPECT_EQ(code, 0) << term << read_file(out);
  // Each drawing goes back to the line's start and clears what is left of it.
  EXPECT_NE(term.find("\r["), std::string::npos) << term;
  EXPECT_NE(term.find("300／300 個檔案\033[K"), std::string::npos) << term;
  EXPECT_NE(term.find("%  "), std::string::npos) << term;
  EXPECT_EQ(term.find('\n'), std::string::npos) << "nothing but the line on the terminal: " << term;
  EXPECT_NE(read_file(out).find("✅ 已上鎖「vault」：300 個檔案"), std::string::npos);

  const std::string checked =
      on_terminal_stderr({"check", vault(), "--password-stdin"}, "Good-pass-1\n", out, &code);
  EXPECT_EQ(code, 0) << checked;
  EXPECT_NE(checked.find("300／300 個檔案\033[K"), std::string::npos) << checked;

  // Not a terminal: the same runs say only their lines.
  ASSERT_EQ(cli({"open", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  const Outcome plain = cli({"lock", vault()});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out.find('\r'), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("個檔案\033"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("／300"), std::string::npos) << plain.out;
}

TEST_F(CliTest, InterruptStopsCleanly) {
  std::string big(256u << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  write_file(dir / "vault/big.bin", big);
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  const std::string out = (scratch / "out.txt").string();
  pid_t pid = spawn({"lock", vault()}, "", out);
  // Interrupt once the entry is being written.
  bool writing = false;
  for (int i = 0; i < 2000 && !writing; ++i) {
    for (auto& e : fs::directory_iterator(dir / "vault"))
      if (e.path().string().ends_with(".fkk.tmp")) writing = true;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGINT);
  Outcome r = finish(pid, out);
  if (!writing) GTEST_SKIP() << "locking finished before it could be interrupted";
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("已停止。"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir / "vault/big.bin"), big);
  for (auto& e : fs::directory_iterator(dir / "vault"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace fk

namespace fk {
namespace {

TEST_F(CliTest, GuardIsAppliedAndShown) {
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  Outcome lock = cli({"lock", vault(), "--guard"});
  EXPECT_EQ(lock.code, 0) << lock.out;
  EXPECT_NE(lock.out.find("🛡 已防止刪除"), std::string::npos) << lock.out;
  EXPECT_EQ(cli({"state", vault()}).out, "locked\nguarded\n");
  EXPECT_EQ(cli({"open", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  EXPECT_EQ(cli({"state", vault()}).out, "open\nnot guarded\n");
  EXPECT_EQ(cli({"open", vault(), "--guard"}).code, 3);
}

// A lock refused for want of room (the largest file and the margin do not fit) says why, with
// the free space and the whole need, does not say that it starts, and changes nothing, not even
// what a cut-off locking left in the top level; with enough room the same lock starts, says so
// and takes that away.
TEST_F(CliTest, ALockRefusedForWantOfRoomChangesNothing) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string fs_dir = (dir / "small").string();
  const test::SmallTmpfs small(fs_dir, "150m");
  ASSERT_TRUE(small.mounted());
  const std::string folder = fs_dir + "/vault";
  write_file(folder + "/a.txt", "alpha");
  ASSERT_EQ(cli({"create", folder, "--password-stdin"}, "Good-pass-1\n").code, 0);
  { std::ofstream(folder + "/big.bin"); }
  fs::resize_file(folder + "/big.bin", 100u << 20);  // sparse: it takes no room
  const std::string cut = folder + "/0123456789abcdef01234567.fkk.tmp";
  write_file(cut, "");
  const test::Tree before = test::snapshot(folder);

  const Outcome refused = cli({"lock", folder});
  EXPECT_EQ(refused.code, 2) << refused.out;
  for (const char* line : {"上鎖時要先寫好加密檔才清掉原檔，需要至少「最大的那個檔案」大小的空間。",
                           "最大的檔案 100.0 MB，這顆磁碟剩 150.0 MB。",
                           "再加上一定要多留的 64.0 MB，一共要 164.0 MB 才能上鎖。"})
    EXPECT_NE(refused.out.find(line), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("▶"), std::string::npos) << refused.out;
  EXPECT_EQ(test::snapshot(folder), before);

  ASSERT_EQ(::mount(nullptr, fs_dir.c_str(), nullptr, MS_REMOUNT, "size=170m"), 0);
  const Outcome locked = cli({"lock", folder, "--no-wipe"});
  EXPECT_EQ(locked.code, 0) << locked.out;
  EXPECT_EQ(locked.out.rfind("▶ 上鎖「vault」", 0), 0u) << locked.out;
  EXPECT_EQ(cli({"state", folder}).out, "locked\nnot guarded\n");
  EXPECT_FALSE(fs::exists(cut));
}

}  // namespace
}  // namespace fk

#include <sched.h>
#include <sys/mount.h>

namespace fk {
namespace {

TEST_F(CliTest, PinSetOpenAndCount) {
  test::ScopedEnv home("HOME", scratch.str());
  test::ScopedEnv data("XDG_DATA_HOME", (scratch / "data").string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "");
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  Outcome weak = cli({"pin", "set", vault(), "--password-stdin"}, "Good-pass-1\n123456\n");
  EXPECT_EQ(weak.code, 3);
  EXPECT_NE(weak.out.find("PIN 太好猜"), std::string::npos) << weak.out;
  Outcome set = cli({"pin", "set", vault(), "--password-stdin"}, "Good-pass-1\n 135792 \n");
  EXPECT_EQ(set.code, 0) << set.out;
  ASSERT_EQ(cli({"lock", vault()}).code, 0);
  // An empty line or letters cannot be a PIN: refused, no try counted.
  for (const char* typed : {"\n", "abcdef\n", "\n"}) {
    Outcome no_pin = cli({"open", vault(), "--pin", "--password-stdin"}, typed);
    EXPECT_EQ(no_pin.code, 2);
    EXPECT_NE(no_pin.out.find("PIN 是 6～12 碼數字。"), std::string::npos) << no_pin.out;
  }
  EXPECT_EQ(load_vault(vault()).pin().value().fails(), 0);
  Outcome wrong = cli({"open", vault(), "--pin", "--password-stdin"}, "135790\n");
  EXPECT_EQ(wrong.code, 2);
  EXPECT_NE(wrong.out.find("PIN 不對，還可以試 4 次"), std::string::npos) << wrong.out;
  Outcome right = cli({"open", vault(), "--pin", "--password-stdin"}, "135792\n");
  EXPECT_EQ(right.code, 0) << right.out;
  EXPECT_NE(right.out.find("▶ 打開「vault」（PIN）"), std::string::npos) << right.out;
  EXPECT_EQ(cli({"pin", "clear", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  EXPECT_FALSE(load_vault(vault()).has_pin());
}

// A keyring that does not answer (its daemon held with SIGSTOP, as one waiting for an unlock
// prompt nobody sees): the PIN's calls say that they wait for it, then give up with an error,
// in either language, and leave the vault file as it was; once the keyring answers again the
// PIN works. The test runs itself again inside a private D-Bus session with an unlocked
// gnome-keyring-daemon.
TEST_F(CliTest, AKeyringThatDoesNotAnswerIsSaidAndGivenUpOn) {
  if (!std::getenv("FK_IN_KEYRING_SESSION")) {
    if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon "
                    ">/dev/null && command -v dbus-send >/dev/null") != 0)
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or dbus-send is not installed";
    TempDir home;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd =
        "cd / && env -u DBUS_SESSION_BUS_ADDRESS HOME='" + home.str() + "' XDG_DATA_HOME='" +
        home.str() + "/data' XDG_RUNTIME_DIR='" + home.str() +
        "' FK_IN_KEYRING_SESSION=1 timeout 300 dbus-run-session -- sh -c 'eval $(printf "
        "\"pw\\n\" | gnome-keyring-daemon --unlock --daemonize --components=secrets) "
        ">/dev/null; exec \"" + self +
        "\" --gtest_filter=CliTest.AKeyringThatDoesNotAnswerIsSaidAndGivenUpOn' > '" +
        home.str() + "/out.txt' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = read_file(home / "out.txt");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    return;
  }
  // Inside the session: a PIN sealed with the keyring's secret, which answers.
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  Outcome set = cli({"pin", "set", vault(), "--password-stdin"}, "Good-pass-1\n135792\n");
  ASSERT_EQ(set.code, 0) << set.out;
  ASSERT_FALSE(fs::exists(fs::path(std::getenv("XDG_DATA_HOME")) / "ZorvanFennik/seal.key"))
      << "the secret went to a file, not to the keyring";
  ASSERT_EQ(cli({"lock", vault()}).code, 0);

  // The daemon that owns the Secret Service's name on this bus, and no other.
  FILE* p = ::popen(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets",
      "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const size_t got = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  const std::string reply(buf, got);
  const size_t at = reply.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << reply;
  const pid_t daemon = static_cast<pid_t>(std::stol(reply.substr(at + 7)));
  ASSERT_GT(daemon, 1);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};

  const fs::path file = dir / "vault" / std::string(VAULT_FILE);
  const std::string before = read_file(file);
  const struct {
    std::vector<std::string> args;
    std::string input, lang, waiting, gave_up;
  } stalled[] = {
      {{"open", vault(), "--pin", "--password-stdin"},
       "135792\n",
       "LANG=zh_TW.UTF-8",
       "正在等系統的鑰匙圈（keyring）回應…（它可能在等人解鎖；最多等 5 秒）\n",
       "✘ 系統的鑰匙圈（keyring）5 秒都沒有回應，沒有做完。先在桌面上把鑰匙圈解鎖，再試一次。\n"},
      {{"pin", "set", vault(), "--password-stdin"},
       "Good-pass-1\n246813\n",
       "LANG=en_US.UTF-8",
       "Waiting for the system keyring to answer… (it may be waiting to be unlocked; giving up "
       "after 5 seconds)\n",
       "✘ The system keyring did not answer within 5 seconds; nothing was finished. Unlock the "
       "keyring on the desktop and try again.\n"},
  };
  for (const auto& c : stalled) {
    const Outcome r = cli(c.args, c.input, {"FK_KEYRING_LIMIT_SECONDS=5", c.lang});
    EXPECT_EQ(r.code, 2) << c.args[0] << ": " << r.out;
    const size_t waiting = r.out.find(c.waiting), gave_up = r.out.find(c.gave_up);
    EXPECT_NE(waiting, std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_NE(gave_up, std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_LT(waiting, gave_up) << r.out;
    EXPECT_EQ(read_file(file), before) << c.args[0];
    EXPECT_EQ(cli({"state", vault()}).out, "locked\nnot guarded\n");
  }

  // Answering again, the keyring opens the vault with the PIN it had.
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  const Outcome open = cli({"open", vault(), "--pin", "--password-stdin"}, "135792\n");
  EXPECT_EQ(open.code, 0) << open.out;
  EXPECT_EQ(open.out.find("keyring"), std::string::npos) << open.out;
  EXPECT_EQ(cli({"state", vault()}).out, "open\nnot guarded\n");
}

TEST_F(CliTest, UsbKeyOnARealVolume) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string img = (scratch / "stick.img").string(), mnt = (scratch / "STICK").string();
  if (const std::string why = test::mount_image(img, mnt); !why.empty()) GTEST_SKIP() << why;
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  Outcome make = cli({"key", "make", mnt, vault(), "--label", "我的鑰匙", "--password-stdin"},
                     "Good-pass-1\n");
  EXPECT_EQ(make.code, 0) << make.out;
  Outcome keys = cli({"keys"});
  EXPECT_NE(keys.out.find("STICK\t我的鑰匙\t"), std::string::npos) << keys.out;
  EXPECT_EQ(cli({"find"}).out, vault() + "\n");
  ASSERT_EQ(cli({"lock", vault()}).code, 0);
  Outcome open = cli({"open", vault()});  // no password: the plugged key opens it
  EXPECT_EQ(open.code, 0) << open.out;
  EXPECT_NE(open.out.find("（USB KEY）"), std::string::npos) << open.out;
  const std::string kid = load_vault(vault()).keys().at(0).kid();
  EXPECT_EQ(cli({"key", "revoke", vault(), kid, "--password-stdin"}, "Good-pass-1\n").code, 0);
  ASSERT_EQ(cli({"lock", vault()}).code, 0);
  EXPECT_EQ(cli({"open", vault(), "--password-stdin"}, "").code, 2);  // no key, no password
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// Key files whose `label` is no text (a stick carries whatever anyone wrote to it): each is
// listed with an empty label, and a key is made with the first of them.
TEST_F(CliTest, KeysWithALabelOfTheWrongType) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string img = (scratch / "stick.img").string(), mnt = (scratch / "STICK").string();
  if (const std::string why = test::mount_image(img, mnt); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::string> lines;
  for (const auto& [what, bad] : test::not_plain_text()) {
    auto [path, rec] = create_key(mnt, "x");
    rec["label"] = bad;
    write_file(path, json_file_text(rec));
    lines.push_back("STICK\t" + (bad.is_string() ? bad.get<std::string>() : "") + "\t" +
                    rec["kid"].get<std::string>() + "\n");
  }
  Outcome keys = cli({"keys"});
  EXPECT_EQ(keys.code, 0) << keys.out;
  for (const auto& line : lines) EXPECT_NE(keys.out.find(line), std::string::npos) << line;

  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  Outcome make = cli({"key", "make", mnt, vault(), "--password-stdin"}, "Good-pass-1\n");
  EXPECT_EQ(make.code, 0) << make.out;
  EXPECT_EQ(load_vault(vault()).keys().size(), 1u);
  ASSERT_EQ(cli({"lock", vault()}).code, 0);
  Outcome open = cli({"open", vault()});  // the plugged key opens it
  EXPECT_EQ(open.code, 0) << open.out;
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace fk

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace fk {
namespace {

const std::string TMP_NAME = std::string(VAULT_FILE) + ".tmp";

// Whatever stands at the vault file's ".tmp" name is the user's: create refuses, with a word,
// and leaves it as it was.
TEST_F(CliTest, CreateRefusesWhatStandsAtTheTemporaryName) {
  write_file(dir / "dir-there/a.txt", "alpha");
  fs::create_directories(dir / "dir-there" / TMP_NAME / "inside");
  write_file(dir / "file-there" / TMP_NAME, "the user's own");
  for (const char* name : {"dir-there", "file-there"}) {
    const std::string folder = (dir / name).string();
    Outcome r = cli({"create", folder, "--password-stdin"}, "Good-pass-1\n");
    EXPECT_EQ(r.code, 3) << name << ": " << r.out;
    EXPECT_NE(r.out.find("已經有一個叫「" + TMP_NAME + "」的檔案或資料夾"), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir / name / std::string(VAULT_FILE))) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "dir-there" / TMP_NAME / "inside"));
  EXPECT_EQ(read_file(dir / "file-there" / TMP_NAME), "the user's own");
}

TEST_F(CliTest, CreateOnAReadOnlyFileSystemEndsWithAMessage) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(dir / "ro");
  ASSERT_EQ(::mount("tmpfs", (dir / "ro").c_str(), "tmpfs", 0, "size=1m"), 0);
  write_file(dir / "ro/vault/a.txt", "alpha");
  ASSERT_EQ(::mount(nullptr, (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Outcome r = cli({"create", (dir / "ro/vault").string(), "--password-stdin"}, "Good-pass-1\n");
  ::umount2((dir / "ro").c_str(), MNT_DETACH);
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("✘ 建立失敗："), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("terminate"), std::string::npos) << r.out;
}

TEST_F(CliTest, StandardInputThatHasNoSecretSaysSo) {
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  const struct {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string says;
  } cases[] = {
      {{"open", vault(), "--password-stdin"}, "", 2, "標準輸入沒有「密碼」這一行"},
      {{"create", (dir / "other").string(), "--password-stdin"},
       "",
       3,
       "標準輸入沒有「新密碼」這一行"},
      {{"pin", "set", vault(), "--password-stdin"},
       "Good-pass-1\n",
       3,
       "標準輸入沒有「新 PIN（6～12 碼數字）」這一行"},
      // Longer than any password: refused, never taken as one.
      {{"open", vault(), "--password-stdin"},
       std::string(100000, 'x') + "\n",
       2,
       "輸入的一行超過 64 KiB"},
      {{"open", vault(), "--password-stdin"}, std::string(65537, 'x'), 2, "輸入的一行超過 64 KiB"},
  };
  fs::create_directories(dir / "other");
  for (const auto& c : cases) {
    Outcome r = cli(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_EQ(r.out.find("密碼不對"), std::string::npos) << r.out;
  }
  // A line of exactly the bound is still read, and is simply the wrong password.
  Outcome at_bound = cli({"open", vault(), "--password-stdin"}, std::string(65536, 'x') + "\n");
  EXPECT_EQ(at_bound.code, 2);
  EXPECT_NE(at_bound.out.find("密碼不對。"), std::string::npos) << at_bound.out;
}

TEST_F(CliTest, KeyMakeTakesOnlyADriveOfTheList) {
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  fs::create_directories(dir / "not-a-drive");
  const std::string before = read_file(vault() + "/" + std::string(VAULT_FILE));
  Outcome r = cli({"key", "make", (dir / "not-a-drive").string(), vault(), "--password-stdin"},
                  "Good-pass-1\n");
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_NE(r.out.find("不是磁碟"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "not-a-drive/ZorvanFennik"));
  EXPECT_EQ(read_file(vault() + "/" + std::string(VAULT_FILE)), before);
}

// The "VmLck:" figure of a /proc/PID/status text, in KiB; -1 when absent.
long locked_kib(const std::string& status) {
  const size_t at = status.find("VmLck:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// While fennik-cli waits for the password, no core file can be written and no process of the
// same account can attach to it or read its memory, and the memory for secrets is locked.
TEST_F(CliTest, NoCoreDumpsOnceASecretMayBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another account";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  write_file(dir / "vault/a.txt", "alpha");
  ASSERT_EQ(cli({"create", vault(), "--password-stdin"}, "Good-pass-1\n").code, 0);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(vault().c_str(), 0755);
  const std::string out = (scratch / "out.txt").string();
  int in_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::close(in_pipe[1]);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    struct rlimit lots {
      RLIM_INFINITY, RLIM_INFINITY
    };
    ::setrlimit(RLIMIT_CORE, &lots);
    struct rlimit lockable {
      8u << 20, 8u << 20
    };  // what desktop sessions allow
    ::setrlimit(RLIMIT_MEMLOCK, &lockable);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(126);
    std::string exe = FENNIK_CLI, cmd = "open", folder = vault(), opt = "--password-stdin";
    char* argv[] = {exe.data(), cmd.data(), folder.data(), opt.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  // Wait until it reads the password from standard input.
  const std::string proc = "/proc/" + std::to_string(pid);
  bool waiting = false;
  for (int i = 0; i < 20000 && !waiting; ++i) {
    const std::string call = read_file(proc + "/syscall");
    waiting = call.rfind(std::to_string(SYS_read) + " 0x0 ", 0) == 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string limits = read_file(proc + "/limits");
  const std::string status = read_file(proc + "/status");
  struct stat st {};
  const int stat_rc = ::stat((proc + "/status").c_str(), &st);
  ::close(in_pipe[1]);
  Outcome r = finish(pid, out);
  ASSERT_TRUE(waiting) << "fennik-cli never waited for the password: " << r.out;
  const size_t at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream line(limits.substr(at + std::string("Max core file size").size()));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");
  // A process that cannot be dumped has its /proc entries given to root, whoever runs it.
  ASSERT_EQ(stat_rc, 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The pages that will hold the password and the keys are locked out of swap.
  EXPECT_GE(locked_kib(status), 1024) << status;
  EXPECT_EQ(r.code, 2) << r.out;
}

}  // namespace
}  // namespace fk

#include <set>

#include "fk_core/entry.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"

namespace fk {
namespace {

// One secret in the forms it could be written in: its bytes, lower- and upper-case hexadecimal,
// and Base64 at each of the three alignments it could have inside a longer Base64 text.
struct Needle {
  std::string what;
  std::string bytes;
};

void add_forms(std::vector<Needle>& needles, const std::string& what, std::span<const uint8_t> s) {
  const std::string raw(s.begin(), s.end());
  needles.push_back({what + " (bytes)", raw});
  std::string lower = to_hex(s), upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  needles.push_back({what + " (hex)", lower});
  needles.push_back({what + " (HEX)", upper});
  for (size_t shift = 0; shift < 3; ++shift) {
    Bytes padded(shift, 0);
    padded.insert(padded.end(), s.begin(), s.end());
    std::string text = b64(padded);
    // Only the characters that depend on the secret alone: drop the quads it shares with what
    // stands before or after it.
    const size_t head = shift ? 4 : 0, tail = 4;
    if (text.size() > head + tail + 8)
      needles.push_back({what + " (Base64+" + std::to_string(shift) + ")",
                         text.substr(head, text.size() - head - tail)});
  }
}

void add_forms(std::vector<Needle>& needles, const std::string& what, const SecretBytes& s) {
  add_forms(needles, what, s.span());
}

void add_forms(std::vector<Needle>& needles, const std::string& what, std::string_view text) {
  add_forms(needles, what, as_bytes(text));
}

// Every place of `text` where a needle stands, as "what in where".
std::vector<std::string> found_in(const std::string& where, const std::string& text,
                                  const std::vector<Needle>& needles) {
  std::vector<std::string> hits;
  for (const auto& n : needles)
    if (text.find(n.bytes) != std::string::npos) hits.push_back(n.what + " in " + where);
  return hits;
}

// Every regular file below `root`, links not followed.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  return out;
}

// A whole session through fennik-cli with known secrets; afterwards no file it could have
// written (vault folder, key drive and its raw image, settings, data, state, cache and
// temporary folders) and nothing it printed holds the password, the PIN, the private key, the
// key secret or a derived key, in any of the usual encodings.
TEST_F(CliTest, NoSecretReachesAFileOrTheOutput) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string img = (scratch / "stick.img").string(), mnt = (scratch / "STICK").string();
  if (const std::string why = test::mount_image(img, mnt); !why.empty()) GTEST_SKIP() << why;
  const fs::path home = scratch / "home";
  for (const char* sub : {"config", "data", "state", "cache", "tmp"})
    fs::create_directories(home / sub);
  test::ScopedEnv h("HOME", home.string());
  test::ScopedEnv c("XDG_CONFIG_HOME", (home / "config").string());
  test::ScopedEnv d("XDG_DATA_HOME", (home / "data").string());
  test::ScopedEnv s("XDG_STATE_HOME", (home / "state").string());
  test::ScopedEnv k("XDG_CACHE_HOME", (home / "cache").string());
  test::ScopedEnv t("TMPDIR", (home / "tmp").string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "");

  const std::string pw1 = "Qx7-first-Pass", pw2 = "Wz9-second-Pass", pin = "283749160537";
  write_file(dir / "vault/a.txt", "alpha");
  write_file(dir / "vault/sub/b.bin", test::noise(300000));
  std::string printed;
  auto run = [&](const std::vector<std::string>& args, const std::string& input, int code) {
    Outcome r = cli(args, input);
    EXPECT_EQ(r.code, code) << args[0] << ": " << r.out;
    printed += r.out;
    return r;
  };
  const std::string v = vault();
  run({"create", v, "--password-stdin"}, pw1 + "\n", 0);
  const VaultRecord first = load_vault(v);
  run({"pin", "set", v, "--password-stdin"}, pw1 + "\n" + pin + "\n", 0);
  run({"lock", v}, "", 0);
  run({"open", v, "--password-stdin"}, pw1 + "\n", 0);
  run({"lock", v}, "", 0);

  // Opening by PIN; while it waits for the PIN, its core files are switched off.
  {
    const std::string out = (scratch / "out.txt").string();
    int in_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in_pipe[0], 0);
      ::close(in_pipe[1]);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string exe = FENNIK_CLI, cmd = "open", folder = v, o1 = "--pin", o2 = "--password-stdin";
      char* argv[] = {exe.data(), cmd.data(), folder.data(), o1.data(), o2.data(), nullptr};
      ::execv(exe.c_str(), argv);
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    const std::string proc = "/proc/" + std::to_string(pid);
    bool waiting = false;
    for (int i = 0; i < 20000 && !waiting; ++i) {
      waiting = read_file(proc + "/syscall").rfind(std::to_string(SYS_read) + " 0x0 ", 0) == 0;
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string limits = read_file(proc + "/limits");
    const std::string line = pin + "\n";
    EXPECT_EQ(::write(in_pipe[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in_pipe[1]);
    Outcome r = finish(pid, out);
    printed += r.out;
    EXPECT_TRUE(waiting) << r.out;
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("（PIN）"), std::string::npos) << r.out;
    const size_t at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream words(limits.substr(at + std::string("Max core file size").size()));
    std::string soft, hard;
    words >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
  }

  run({"key", "make", mnt, v, "--label", "鑰匙", "--password-stdin"}, pw1 + "\n", 0);
  run({"lock", v}, "", 0);
  // The entries as they lie while locked, for their derived keys below.
  std::vector<std::string> entry_heads;
  for (const auto& e : locked_entries(v)) entry_heads.push_back(read_file(e).substr(0, 56));
  ASSERT_FALSE(entry_heads.empty());
  Outcome by_key = run({"open", v}, "", 0);
  EXPECT_NE(by_key.out.find("（USB KEY）"), std::string::npos) << by_key.out;
  run({"password", v, "--password-stdin"}, pw1 + "\n" + pw2 + "\n", 0);
  VaultRecord now = load_vault(v);
  const std::string kid = now.keys().at(0).kid();
  run({"key", "revoke", v, kid, "--password-stdin"}, pw2 + "\n", 0);
  run({"lock", v}, "", 0);
  run({"open", v, "--password-stdin"}, pw1 + "\n", 2);  // the old one no longer opens
  run({"check", v, "--password-stdin"}, pw2 + "\n", 0);
  run({"open", v, "--password-stdin"}, pw2 + "\n", 0);
  EXPECT_EQ(read_file(dir / "vault/a.txt"), "alpha");

  // The secrets of the session, as this process derives them again.
  now = load_vault(v);
  const SecretBytes priv = unlock_password(now, pw2);
  auto kek = [](const std::string& secret, const Json& wrap) {
    return inside::scrypt(
        secret, unb64(wrap["salt"].get<std::string>()),
        {wrap["n"].get<uint64_t>(), wrap["r"].get<uint64_t>(), wrap["p"].get<uint64_t>()});
  };
  std::vector<Needle> needles;
  add_forms(needles, "first password", pw1);
  add_forms(needles, "second password", pw2);
  add_forms(needles, "PIN", pin);
  add_forms(needles, "private key", priv);
  ASSERT_TRUE(first.pw() && now.pw() && now.pin());
  add_forms(needles, "first password's key", kek(pw1, *first.pw()));
  add_forms(needles, "second password's key", kek(pw2, *now.pw()));
  add_forms(needles, "PIN's key", kek(pin, now.pin()->stored()));
  const auto keys = key_files(std::vector<std::string>{mnt});
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_TRUE(keys[0].secret.has_value());
  add_forms(needles, "key secret", *keys[0].secret);
  const Bytes pub = unb64(now.pub_text().value());
  for (const auto& head : entry_heads) {
    const Bytes eph(head.begin() + 8, head.begin() + 40);
    const SecretBytes shared = x25519_agree(priv.span(), eph);
    auto [meta_key, data_key] = inside::file_keys(shared, eph, pub);
    add_forms(needles, "an entry's shared secret", shared);
    add_forms(needles, "an entry's metadata key", meta_key);
    add_forms(needles, "an entry's data key", data_key);
  }

  ::umount2(mnt.c_str(), 0);  // the stick's image, free blocks included, is searched whole
  std::vector<std::string> hits = found_in("what fennik-cli printed", printed, needles);
  std::set<std::string> searched;
  for (const fs::path& root : {dir.path(), scratch.path()}) {
    for (const auto& f : files_below(root)) {
      if (f.filename() == "out.txt") continue;  // the printed output, searched above
      searched.insert(f.filename().string());
      auto more = found_in(f.string(), read_file(f), needles);
      hits.insert(hits.end(), more.begin(), more.end());
    }
  }
  // What the session wrote: the vault file, the sealing secret of the PIN, the stick.
  for (const std::string& name : {std::string(VAULT_FILE), std::string("seal.key"),
                                  std::string("stick.img"), std::string("a.txt")})
    EXPECT_TRUE(searched.count(name)) << name << " was not searched";
  EXPECT_TRUE(hits.empty()) << hits.size() << " found, the first: " << hits.front();
}

// On Btrfs a lock that overwrites says, once and before it overwrites anything, what overwriting
// cannot reach there and what protects instead; in English as well. A lock without overwriting
// says nothing of it. Root only, in a mount namespace of the test's own (the tool's children
// share it).
TEST_F(CliTest, ALockOnBtrfsSaysWhatOverwritingCannotReach) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const fs::path mnt = dir / "b", img = scratch / "b.img";
  fs::create_directories(mnt);
  if (std::system(("truncate -s 512M '" + img.string() + "' && mkfs.btrfs -q '" + img.string() +
                   "' >/dev/null 2>&1 && mount -o loop '" + img.string() + "' '" + mnt.string() +
                   "'")
                      .c_str()) != 0)
    GTEST_SKIP() << "no Btrfs here (mkfs.btrfs, loop devices)";
  const std::string v = (mnt / "金庫").string();
  write_file(fs::path(v) / "a.txt", "alpha");
  ASSERT_EQ(cli({"create", v, "--password-stdin"}, "Good-pass-1\n").code, 0);
  const struct {
    std::vector<std::string> env;
    std::string start, line;
  } langs[] = {
      {{},
       "▶ 上鎖「金庫」\n",
       "⚠ 上鎖時用零覆寫原檔，在這裡清不掉舊的內容：這裡的檔案系統（btrfs）改寫時會寫到新的位置。"
       "覆寫還是會做，但原檔的內容可能還留在磁碟上別的地方。要確實保護，請用整顆磁碟加密，或只用"
       "「瀏覽」讀檔、不要打開（不會寫出明文）。\n"},
      {{"LANG=en_US.UTF-8"},
       "▶ Locking \"金庫\"\n",
       "⚠ Overwriting the original files with zeros when locking cannot remove their old content "
       "here: this file system (btrfs) writes every change to new blocks. The files are still "
       "overwritten, but their content may remain elsewhere on the disk. For real protection use "
       "full-disk encryption, or read files with \"View\" instead of opening the vault (it writes "
       "nothing plain).\n"},
  };
  const auto count = [](const std::string& out, const std::string& line) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  for (const auto& l : langs) {
    SCOPED_TRACE(l.start);
    const Outcome lock = cli({"lock", v}, "", l.env);
    EXPECT_EQ(lock.code, 0) << lock.out;
    EXPECT_EQ(count(lock.out, l.line), 1u) << lock.out;
    EXPECT_NE(lock.out.find(l.start + l.line), std::string::npos) << lock.out;  // right after
    ASSERT_EQ(cli({"open", v, "--password-stdin"}, "Good-pass-1\n").code, 0);
  }
  const Outcome plain = cli({"lock", v, "--no-wipe"});
  EXPECT_EQ(plain.code, 0) << plain.out;
  EXPECT_EQ(plain.out.find("⚠ 上鎖時用零覆寫原檔"), std::string::npos) << plain.out;
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace fk
