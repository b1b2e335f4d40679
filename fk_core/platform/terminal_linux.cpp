#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "fk_core/platform/terminal.h"

namespace fk::platform {
namespace {

std::atomic<bool>* g_flag = nullptr;

extern "C" void on_interrupt(int) {
  if (g_flag) g_flag->store(true);
}

std::optional<SecretBytes> read_line_fd(int fd) {
  SecretBytes line;
  char c;
  bool any = false;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.append(&c, 1);
  }
  c = 0;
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
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  auto line = read_line_fd(0);
  if (tty) ::tcsetattr(0, TCSAFLUSH, &old);
  std::fputs("\n", stderr);
  return line;
}

std::optional<SecretBytes> read_secret_line() { return read_line_fd(0); }

void route_interrupts_to(std::atomic<bool>& flag) {
  g_flag = &flag;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace fk::platform
