// The core's texts in the session's language, inside one process: as written until a language
// is installed, then English from the catalog compiled into the program, also in log lines
// that the core's worker threads word. Names of stored files stay Chinese in every language.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>

#include "fennik/format.h"
#include "fennik/language.h"
#include "fennik/vault_flow.h"
#include "fk_core/eligibility.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"
#include "test_util.h"

namespace fk {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The English catalog, installed once for the rest of the process.
void speak_english() {
  static const bool installed = lang::install(lang::Language::english);
  ASSERT_TRUE(installed) << "the English catalog is not compiled in";
  ASSERT_EQ(lang::current(), lang::Language::english);
}

// Texts worded by the core and by what the window and the tool share, each as written and in
// English; the first half runs before any language is installed.
TEST(CoreTexts, AsWrittenThenInEnglish) {
  TempDir dir;
  const std::string plain = (dir / "plain").string();
  fs::create_directories(plain);
  const std::string missing = (dir / "missing").string();
  const auto vault_error = [&] {
    try {
      (void)load_vault(plain);
    } catch (const VaultError& e) {
      return std::string(e.what());
    }
    return std::string("no VaultError");
  };
  const std::string enoent = std::generic_category().message(ENOENT);  // the C library's words
  LockResult partial;
  partial.files = 3;
  partial.dirs = 1;
  partial.bytes = 2048;
  partial.errors = {{"a.txt", item_reason(OsError(EBUSY, "/v/a.txt"))}};
  const struct {
    const char* what;
    std::function<std::string()> text;
    std::string chinese, english;
  } cases[] = {
      {"password rule", [] { return password_problem("short"); }, "密碼至少 8 個字。",
       "The password needs at least 8 characters."},
      {"not a vault", vault_error, "這不是加密資料夾（找不到 Zorvan資料夾加密.vault）",
       "This is not an encrypted folder (Zorvan資料夾加密.vault not found)"},
      {"eligibility", [&] { return folder_problem(missing); }, "找不到這個資料夾。",
       "This folder cannot be found."},
      {"busy", [] { return std::string(FolderBusy().what()); },
       "這個資料夾正在被另一個操作使用（上鎖、打開或儲存設定），請等它做完再試",
       "This folder is in use by another operation (locking, opening or saving settings); wait "
       "for it to finish and try again"},
      {"item reason", [] { return item_reason(OsError(ENOSPC, "/x")); }, "磁碟空間不夠",
       "Not enough space on the drive"},
      {"system error", [] { return std::string(OsError(ENOENT, "/x").what()); },
       enoent + "（錯誤碼 2）：/x", enoent + " (error code 2): /x"},
      {"mismatch", [] { return new_password_problem("Good-pass-1", "Good-pass-2"); },
       "兩次不一樣。", "The two entries do not match."},
      // The way of unlocking is shown in the session's language, in the window and the tool.
      {"open line", [] { return open_start_line("v", OpenedVia::password).text; },
       "▶ 打開「v」（密碼）", "▶ Opening \"v\" (password)"},
      {"via key", [] { return via_text(OpenedVia::key); }, "USB KEY", "USB key"},
      {"via cache", [] { return via_text(OpenedVia::cache); }, "這次已驗證過", "verified earlier"},
      {"via PIN", [] { return via_text(OpenedVia::pin); }, "PIN", "PIN"},
      {"via password", [] { return via_text(OpenedVia::password); }, "密碼", "password"},
      {"lock summary", [&] { return lock_summary("v", partial, false).at(1).text; },
       "⚠ 1 個沒鎖成功，還是一般檔案。關掉用到它們的程式後再按一次「上鎖」。",
       "⚠ Not locked, still plain files: 1. Close the programs using them and press \"Lock\" "
       "again."},
      // A 64 MB stick with 62 MB free refuses a largest file of 3.9 KB: the kept margin and the
      // whole need are said, not only the file.
      {"space refusal",
       [] {
         std::string all;
         for (const LogLine& l : space_lines({4000, int64_t{62} << 20})) all += l.text + "\n";
         return all;
       },
       "上鎖時要先寫好加密檔才清掉原檔，需要至少「最大的那個檔案」大小的空間。\n"
       "最大的檔案 3.9 KB，這顆磁碟剩 62.0 MB。\n"
       "再加上一定要多留的 64.0 MB，一共要 64.0 MB 才能上鎖。\n",
       "Locking writes each encrypted file before it removes the original, so it needs free space "
       "of at least the size of the largest file.\n"
       "Largest file: 3.9 KB; free on this drive: 62.0 MB.\n"
       "On top of that, 64.0 MB is always kept spare: locking needs 64.0 MB in all.\n"},
      // The progress line of the window and the tool: files, and the time left rounded up.
      {"files", [] { return files_text(12, 2000); }, "12／2000 個檔案", "12 / 2000 files"},
      {"no time left", [] { return time_left_text(0); }, "還要約 5 秒", "about 5 s left"},
      {"seconds", [] { return time_left_text(11); }, "還要約 15 秒", "about 15 s left"},
      {"last seconds", [] { return time_left_text(55); }, "還要約 55 秒", "about 55 s left"},
      {"a minute", [] { return time_left_text(56); }, "還要約 1 分鐘", "about 1 min left"},
      {"minutes", [] { return time_left_text(61); }, "還要約 2 分鐘", "about 2 min left"},
      {"last minutes", [] { return time_left_text(3540); }, "還要約 59 分鐘", "about 59 min left"},
      {"an hour", [] { return time_left_text(3599); }, "還要約 1 小時 0 分鐘",
       "about 1 h 0 min left"},
      {"hours", [] { return time_left_text(7201); }, "還要約 2 小時 1 分鐘",
       "about 2 h 1 min left"},
      {"check summary", [&] {
         CheckResult r;
         r.entries = 5;
         r.checked = 5;
         r.bad = {{"a.fkk", "x"}, {"b.fkk", "y"}};
         return check_summary("v", r).at(0).text;
       },
       "⚠ 已檢查「v」：2 個加密檔有問題（共 5 個）",
       "⚠ Checked \"v\": 2 encrypted files with problems (of 5)"},
  };
  ASSERT_EQ(lang::current(), lang::Language::chinese)
      << "run this test first, alone in its process";
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.chinese) << c.what;
  speak_english();
  for (const auto& c : cases) EXPECT_EQ(c.text(), c.english) << c.what;
}

// A real lock, its lines worded on the core's threads: a file with a second name keeps its
// content there, and the warning says so in English. The read-me keeps its Chinese name.
TEST(CoreTexts, LockLinesFromWorkerThreadsInEnglish) {
  speak_english();
  TempDir dir;
  const std::string folder = (dir / "vault").string();
  write_file(dir / "vault/a.txt", "alpha");
  write_file(dir / "vault/b.txt", "bravo");
  ASSERT_EQ(::link((dir / "vault/a.txt").c_str(), (dir / "second-name").c_str()), 0);
  (void)create_vault(folder, "Good-pass-1");
  std::mutex mu;
  std::vector<std::string> lines;
  LockOptions opt;
  opt.log = [&](const std::string& text, LogTag) {
    std::lock_guard lock(mu);
    lines.push_back(text);
  };
  const LockResult r = lock_folder(folder, load_vault(folder), opt);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "⚠ a.txt: this file has other names (hard links) that keep its content, so "
                       "only this name was deleted, without overwriting"});
  EXPECT_EQ(lock_summary("vault", r, false).front().text,
            "✅ Locked \"vault\": files: 2 (10 B), folders: 0");
  EXPECT_TRUE(fs::exists(dir / "vault" / std::string(README)));
}

// Qt keeps translators only in a running application object: a program that installs its
// language without one is told that nothing was installed, and its texts stay as written. The
// probe is this program again, started without one.
TEST(CoreTexts, InstallWithoutAnApplicationFails) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int status = std::system(("FK_INSTALL_WITHOUT_APPLICATION=1 '" + self + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: install() said the English catalog was installed";
}

}  // namespace
}  // namespace fk

int main(int argc, char** argv) {
  if (std::getenv("FK_INSTALL_WITHOUT_APPLICATION")) {
    const bool installed = fk::lang::install(fk::lang::Language::english);
    const bool as_written = fk::password_problem("short") == "密碼至少 8 個字。";
    return installed ? 1 : as_written ? 0 : 2;
  }
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
