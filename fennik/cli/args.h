// What a run of fennik-cli was asked: the command's words and its options, and the exit codes
// scripts rely on.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace fk::cli {

enum Exit { DONE = 0, ITEM_ERRORS = 1, VAULT_PROBLEM = 2, USAGE = 3 };

struct Args {
  std::string command;
  std::string folder;
  bool password_stdin = false;
  bool no_wipe = false;
  bool guard = false;
  bool pin = false;
  bool force = false;  // open or lock a folder that looks still syncing
  std::string label;
  std::vector<std::string> words;  // after the command
};

// Reads the options and the words of `argv` into `a`. Returns the exit code when the run ends
// here: the help was asked for (printed on standard output), an option is unknown or belongs to
// another command (a message on standard error), or there is no command at all. `help` is the
// full usage text.
std::optional<int> parse_args(int argc, char** argv, const std::string& help, Args& a);

}  // namespace fk::cli
