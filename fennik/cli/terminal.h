// What the tool reads from and writes to its terminal: messages, the progress bar, secrets.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennik/cli/args.h"
#include "fennik/format.h"
#include "fennik/vault_flow.h"
#include "fk_core/crypto.h"

namespace fk::cli {

// Set by Ctrl-C; every long command polls it and ends with "已停止。".
extern std::atomic<bool> g_stop;

// A line for the user: errors and warnings go to standard error, the rest to standard output;
// a progress bar drawn before is cleared first.
void log_line(const std::string& text, LogTag tag);
void log_lines(const std::vector<LogLine>& lines);

// A progress line on standard error, drawn in place only when standard error is a terminal, at
// most ten times a second and always for the last report: the bar, the sizes, the files done of
// all once they are counted, and the time left once it can be estimated. Cleared when it goes.
class ProgressBar {
 public:
  ProgressBar();
  // Bytes done of all.
  void operator()(uint64_t done, uint64_t total);
  // Files done of all.
  void files(uint64_t done, uint64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

 private:
  void draw(bool last);

  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_, last_{};
  uint64_t bytes_ = 0, bytes_total_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> files_;
  TimeLeft left_;
};

// A secret from the terminal without echo, or a line of standard input with --password-stdin;
// nothing (after a message) when there is none to read.
// `prompt` ends with "：" (or ":" and spaces, in English); what comes before it names the secret
// in messages.
std::optional<SecretBytes> ask_password(const Args& a, const std::string& prompt);
// The name of the secret a prompt asks for: the prompt without its closing colon.
std::string_view secret_name(std::string_view prompt);

}  // namespace fk::cli
