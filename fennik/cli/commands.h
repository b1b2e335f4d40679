// The tool's commands: the table that names them, gives their shape and help, and runs them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "fennik/cli/args.h"

namespace fk::cli {

using Handler = int (*)(const Args&);

// One command: its name, the first word after it for commands with subcommands ("" for
// none), how many words follow the name, which of them is the folder (-1 for none), its lines
// of the help text, and what runs it.
struct Command {
  std::string_view name;
  std::string_view sub;
  size_t words;
  int folder_at;
  std::string_view help;
  Handler run;
};

// In the order of the help text.
const std::vector<Command>& commands();

// The full usage text, built from the table.
const std::string& help_text();

// A whole run: the options, the command's shape, then its handler; the exit code.
int run(int argc, char** argv);

// Vault commands (vault_commands.cpp).
int cmd_create(const Args& a);
int cmd_lock(const Args& a);
int cmd_open(const Args& a);
int cmd_password(const Args& a);
// The read-only view of a locked vault (view_commands.cpp).
int cmd_view(const Args& a);
// The vault's state and the reading check (check_commands.cpp).
int cmd_state(const Args& a);
int cmd_check(const Args& a);
// The vault's PIN (pin_commands.cpp).
int cmd_pin(const Args& a);
// USB keys (key_commands.cpp).
int cmd_key(const Args& a);
int cmd_keys(const Args& a);
int cmd_find(const Args& a);

}  // namespace fk::cli
