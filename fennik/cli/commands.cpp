/*
 * Keeps one table of commands from which both the help text and the dispatch work, so a row added
 * there is listed and runnable at once. A run first goes through parse_args(), which may end it
 * with the help or a usage error. It then looks for the row whose name, word count and subcommand
 * all fit, puts the folder word into Args and returns the handler's exit code. Handlers can
 * therefore index a.words up to their row's count without checking it again.
 */
#include "fennik/cli/commands.h"

#include <QtGlobal>
#include <cstdio>

#include "fennik/cli/terminal.h"
#include "fk_core/platform/terminal.h"
#include "fk_core/texts.h"

namespace fk::cli {

// The help lines are kept as the terminal shows them, one source line each, past the column
// limit where a line of the help is that long. Marked for the translation scanner here and
// translated where the help is put together.
// clang-format off
const std::vector<Command>& commands() {
  // `words` counts everything after the name, the subcommand included, and `folder_at` is an index
  // into those words: "key make DRIVE FOLDER" has 3 words with the folder at 2, "key revoke FOLDER
  // KID" has it at 1. The index must stay below the count, since run() uses it unchecked.
  static const std::vector<Command> table = {
      {"create", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  create FOLDER          把 FOLDER 變成加密資料夾（新密碼要輸入兩次）\n"),
       cmd_create},
      {"lock", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  lock FOLDER            就地把資料夾上鎖（不用密碼）\n"
         "      --no-wipe          刪掉原檔前不先用 0 覆寫\n"
         "      --guard            上鎖後防止資料夾被刪除、被修改（open 和每次改這個資料夾的\n"
         "                         設定時會先解除）\n"
         "      --force            同步程式看起來還在傳這個資料夾時也照樣上鎖\n"),
       cmd_lock},
      {"open", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  open FOLDER            打開資料夾：插著能開它的 USB KEY 就用 KEY，不然用密碼\n"
         "      --pin              問 PIN，不問密碼\n"
         "      --force            同步程式看起來還在傳這個資料夾時也照樣打開\n"),
       cmd_open},
      {"view", "", 2, 0,
       QT_TRANSLATE_NOOP("cli",
         "  view FOLDER MOUNTPOINT 在 MOUNTPOINT（一個空資料夾）唯讀地看鎖著的資料夾，按 Ctrl-C\n"
         "                         結束；用 KEY、密碼或 --pin；資料夾一直鎖著，不寫任何一般檔案\n"
         "                         到磁碟上\n"
         "      --pin              問 PIN，不問密碼\n"),
       cmd_view},
      {"state", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  state FOLDER           印出資料夾的狀態（locked、open、partial、empty 或 missing），\n"
         "                         第二行印 \"guarded\" 或 \"not guarded\"（有沒有防止刪除）\n"),
       cmd_state},
      {"check", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  check FOLDER           用密碼把每個加密檔從頭讀到最後一塊，列出驗證不過的；\n"
         "                         什麼都不寫\n"),
       cmd_check},
      {"password", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  password FOLDER        改密碼（先問現在的密碼，再問新密碼兩次）；PIN 和 USB KEY\n"
         "                         照樣能用\n"),
       cmd_password},
      {"pin", "set", 2, 1,
       QT_TRANSLATE_NOOP("cli",
         "  pin set FOLDER         設定或更換 PIN（6～12 碼數字，只有這台電腦的這個帳號能用）；\n"
         "                         會先問密碼\n"),
       cmd_pin},
      {"pin", "clear", 2, 1,
       QT_TRANSLATE_NOOP("cli",
         "  pin clear FOLDER       取消 PIN；會先問密碼\n"),
       cmd_pin},
      {"key", "make", 3, 2,
       QT_TRANSLATE_NOOP("cli",
         "  key make DRIVE FOLDER  把 DRIVE（掛載點）上的 USB KEY 綁到這個資料夾，隨身碟上還沒有\n"
         "                         KEY 檔就做一個；會先問密碼\n"
         "      --label NAME       新 KEY 的名稱（沒給就用資料夾的名字）\n"),
       cmd_key},
      {"key", "revoke", 3, 1,
       QT_TRANSLATE_NOOP("cli",
         "  key revoke FOLDER KID  KEY KID 從此開不了這個資料夾；會先問密碼\n"),
       cmd_key},
      {"keys", "", 0, -1,
       QT_TRANSLATE_NOOP("cli",
         "  keys                   列出插著的 KEY（複製到別的磁碟上的會標出來）\n"),
       cmd_keys},
      {"find", "", 0, -1,
       QT_TRANSLATE_NOOP("cli",
         "  find                   列出插著的 KEY 裡記著的加密資料夾\n"),
       cmd_find},
  };
  return table;
}
// clang-format on

const std::string& help_text() {
  // Put together once, at the first call, so the language translate() works in must be settled
  // before that; later calls return the same text.
  static const std::string text = [] {
    std::string t = translate("cli", "用法：fennik-cli COMMAND FOLDER [OPTIONS]\n\n指令：\n");
    // The copy gives translate() a null-terminated string, which a string_view does not promise.
    for (const Command& c : commands()) t += translate("cli", std::string(c.help).c_str());
    // clang-format off
    t += translate(
        "cli",
        "\n"
        "選項：\n"
        "  --password-stdin       從標準輸入一行一行讀密碼（password 和 pin set 再接著讀新密碼\n"
        "                         或新 PIN），不在終端機上問\n"
        "  -h, --help             顯示這段說明\n"
        "\n"
        "結束碼：0 做完；1 做完但有個別項目出錯，或被停下來（Ctrl-C）；2 密碼不對或加密資料夾\n"
        "有問題；3 用法不對或這個資料夾不能加密。\n");
    // clang-format on
    return t;
  }();
  return text;
}

int run(int argc, char** argv) {
  Args a;
  if (auto ended = parse_args(argc, argv, help_text(), a)) return *ended;
  // Comes after the options are read, so a run that ends with the help or a usage error never
  // reroutes Ctrl-C.
  platform::route_interrupts_to(g_stop);
  const size_t n = a.words.size();
  for (const Command& c : commands()) {
    if (a.command != c.name || n != c.words) continue;
    // words[0] exists here: the count has matched, and each row with a subcommand has at least 2
    // words. This test tells "pin set F" from "pin clear F".
    if (!c.sub.empty() && a.words[0] != c.sub) continue;
    // With -1, as for keys and find, a.folder stays empty.
    if (c.folder_at >= 0) a.folder = a.words[static_cast<size_t>(c.folder_at)];
    return c.run(a);
  }
  // A known command with the wrong words, or no command of this shape at all.
  if (n != 1) {
    std::fputs(help_text().c_str(), stderr);
    return USAGE;
  }
  // Reached with exactly one word after a name that fits no row, as in "foo F"; the message then
  // quotes the name.
  std::fprintf(stderr, "%s\n\n%s",
               fill(translate("cli", "不認得的指令 %1"), {a.command}).c_str(),
               help_text().c_str());
  return USAGE;
}

}  // namespace fk::cli
