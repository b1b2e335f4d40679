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
  static const std::vector<Command> table = {
      {"create", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  create FOLDER          make FOLDER a vault (asks for a new password twice)\n"),
       cmd_create},
      {"lock", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  lock FOLDER            lock the folder in place (needs no password)\n"
         "      --no-wipe          delete plain files without overwriting them with zeros first\n"
         "      --guard            protect the locked folder against deletion and change (lifted\n"
         "                         again by open and by every change of the vault's settings)\n"
         "      --force            lock even a folder that a sync tool seems still to bring over\n"),
       cmd_lock},
      {"open", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  open FOLDER            open the folder: with a plugged USB key that opens it, else with\n"
         "                         its password\n"
         "      --pin              ask for the PIN instead of the password\n"
         "      --force            open even a folder that a sync tool seems still to bring over\n"),
       cmd_open},
      {"state", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  state FOLDER           print the folder's state (locked, open, partial, empty or missing)\n"
         "                         and, on a second line, \"guarded\" or \"not guarded\"\n"),
       cmd_state},
      {"check", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  check FOLDER           read every entry through its last chunk with the password and\n"
         "                         report each one that fails to authenticate; writes nothing\n"),
       cmd_check},
      {"password", "", 1, 0,
       QT_TRANSLATE_NOOP("cli",
         "  password FOLDER        change the vault's password (asks for the present one first, then\n"
         "                         the new one twice); the PIN and the USB keys keep working\n"),
       cmd_password},
      {"pin", "set", 2, 1,
       QT_TRANSLATE_NOOP("cli",
         "  pin set FOLDER         set or change the vault's PIN (6 to 12 digits, for this account\n"
         "                         on this computer); asks for the password first\n"),
       cmd_pin},
      {"pin", "clear", 2, 1,
       QT_TRANSLATE_NOOP("cli",
         "  pin clear FOLDER       remove the vault's PIN; asks for the password first\n"),
       cmd_pin},
      {"key", "make", 3, 2,
       QT_TRANSLATE_NOOP("cli",
         "  key make DRIVE FOLDER  bind a USB key on DRIVE (a mount point) to the vault, making the\n"
         "                         key file when the drive has none; asks for the password first\n"
         "      --label NAME       the new key's name (default: the folder's name)\n"),
       cmd_key},
      {"key", "revoke", 3, 1,
       QT_TRANSLATE_NOOP("cli",
         "  key revoke FOLDER KID  the key KID no longer opens the vault; asks for the password first\n"),
       cmd_key},
      {"keys", "", 0, -1,
       QT_TRANSLATE_NOOP("cli",
         "  keys                   list the plugged keys (copies on another drive are marked)\n"),
       cmd_keys},
      {"find", "", 0, -1,
       QT_TRANSLATE_NOOP("cli",
         "  find                   list the vault folders recorded in the plugged keys\n"),
       cmd_find},
  };
  return table;
}
// clang-format on

const std::string& help_text() {
  static const std::string text = [] {
    std::string t = translate("cli", "usage: fennik-cli COMMAND FOLDER [OPTIONS]\n\nCommands:\n");
    for (const Command& c : commands()) t += translate("cli", std::string(c.help).c_str());
    // clang-format off
    t += translate(
        "cli",
        "\n"
        "Options:\n"
        "  --password-stdin       read the password (and then the new password or PIN, for password\n"
        "                         and pin set) from lines of standard input instead of asking on the\n"
        "                         terminal\n"
        "  -h, --help             show this text\n"
        "\n"
        "Exit codes: 0 done; 1 done with per-item errors, or stopped (Ctrl-C); 2 wrong password or\n"
        "vault error; 3 bad usage or ineligible folder.\n");
    // clang-format on
    return t;
  }();
  return text;
}

int run(int argc, char** argv) {
  Args a;
  if (auto ended = parse_args(argc, argv, help_text(), a)) return *ended;
  platform::route_interrupts_to(g_stop);
  const size_t n = a.words.size();
  for (const Command& c : commands()) {
    if (a.command != c.name || n != c.words) continue;
    if (!c.sub.empty() && a.words[0] != c.sub) continue;
    if (c.folder_at >= 0) a.folder = a.words[static_cast<size_t>(c.folder_at)];
    return c.run(a);
  }
  // A known command with the wrong words, or no command of this shape at all.
  if (n != 1) {
    std::fputs(help_text().c_str(), stderr);
    return USAGE;
  }
  std::fprintf(stderr, "%s\n\n%s",
               fill(translate("cli", "unknown command %1"), {a.command}).c_str(),
               help_text().c_str());
  return USAGE;
}

}  // namespace fk::cli
