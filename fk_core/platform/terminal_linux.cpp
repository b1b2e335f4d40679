/*
 * Reads secret lines from standard input, with echo off when it is a terminal, and turns interrupt
 * signals into a flag. Both public readers go through read_line_fd and share one buffer of bytes
 * read ahead, so a line left over from one call is served by the next, whichever reader makes it.
 */
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fk_core/errors.h"

#include "fk_core/platform/terminal.h"

namespace fk::platform {
namespace {

std::atomic<bool>* g_flag = nullptr;

extern "C" void on_interrupt(int) {
  if (g_flag) g_flag->store(true);
}

// Bytes read past the end of the last line handed out (standard input only): a password and
// a PIN may arrive in one read.
SecretBytes& pending() {
  static SecretBytes bytes;
  return bytes;
}

// One line, read in blocks rather than byte by byte; the line break is dropped.
std::optional<SecretBytes> read_line_fd(int fd) {
  SecretBytes& pend = pending();
  SecretBytes line;
  SecretBytes block(16384);
  // Tells an empty line, returned as an empty secret, from the end of input, returned as nullopt.
  bool any = false;
  for (;;) {
    if (!pend.empty()) {
      any = true;
      const uint8_t* p = pend.data();
      const auto* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', pend.size()));
      const size_t take = nl ? static_cast<size_t>(nl - p) : pend.size();
      // Checked before appending, so line never grows past the limit; a '\r' before the break
      // still counts.
      if (line.size() + take > SECRET_LINE_MAX) {
        pend.wipe();
        throw RuleError(fill(translate("errors", "輸入的一行超過 %1 KiB，不是密碼或 PIN，不用它。"),
                             {std::to_string(SECRET_LINE_MAX / 1024)}));
      }
      line.append(p, take);
      if (nl) {
        // With "pw\n1234\n" pending, take is 2 and the 5 bytes "1234\n" stay for the next call.
        pend = SecretBytes(nl + 1, pend.size() - take - 1);
        break;
      }
      pend.wipe();
    }
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    // A last line without a line break is still returned.
    if (n <= 0) break;
    pend = SecretBytes(block.data(), static_cast<size_t>(n));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.data()[line.size() - 1] == '\r') {
    SecretBytes trimmed(line.data(), line.size() - 1);
    return trimmed;
  }
  return line;
}

}  // namespace

bool is_terminal(Stream s) {
  int fd = s == Stream::in ? 0 : s == Stream::out ? 1 : 2;
  return ::isatty(fd) == 1;
}

int terminal_width() {
  struct winsize ws {};
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::optional<SecretBytes> read_secret_from_terminal(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  struct termios old {};
  const bool tty = ::tcgetattr(0, &old) == 0;
  if (tty) {
    struct termios quiet = old;
    // Only echo is cleared, so line editing in the terminal keeps working.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  std::optional<SecretBytes> line;
  try {
    line = read_line_fd(0);
  } catch (...) {
    if (tty) ::tcsetattr(0, TCSAFLUSH, &old);  // echo back on, whatever happened
    // The user's Enter was not echoed, so the line is ended here.
    std::fputs("\n", stderr);
    throw;
  }
  if (tty) ::tcsetattr(0, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  return line;
}

std::optional<SecretBytes> read_secret_line() { return read_line_fd(0); }

void route_interrupts_to(std::atomic<bool>& flag) {
  // Set before the handlers are installed, so they find the flag from the first signal on.
  g_flag = &flag;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace fk::platform
