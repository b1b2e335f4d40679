// What a command-line program needs from the terminal and the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "fk_core/secret_bytes.h"

namespace fk::platform {

enum class Stream { in, out, err };
bool is_terminal(Stream s);
// Columns of the terminal on standard error, or 80.
int terminal_width();

// The longest line taken as a secret, in bytes; a longer one is no password.
inline constexpr size_t SECRET_LINE_MAX = 65536;

// Reads one line from the terminal with echo off, after writing `prompt` to standard error.
// nullopt at the end of input; RuleError for a line longer than SECRET_LINE_MAX.
std::optional<SecretBytes> read_secret_from_terminal(const std::string& prompt);
// Reads one line from standard input (the line break is dropped). nullopt at end of input;
// RuleError for a line longer than SECRET_LINE_MAX.
std::optional<SecretBytes> read_secret_line();

// After this, an interrupt (Ctrl-C) or termination request sets `flag` instead of ending the
// process. `flag` must outlive the process's use of it.
void route_interrupts_to(std::atomic<bool>& flag);

}  // namespace fk::platform
