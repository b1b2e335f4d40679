#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "fk_core/platform/end_request.h"

namespace fk::platform {

namespace {

// Both ends of the self-pipe; the handler reads only `write_end`, set before it is installed.
int read_end = -1;
volatile sig_atomic_t write_end = -1;

extern "C" void on_end_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a request: losing this byte loses nothing.
  (void)!::write(write_end, &byte, 1);
  errno = saved;
}

}  // namespace

int end_request_fd() {
  if (read_end >= 0) return read_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  read_end = fds[0];
  write_end = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return read_end;
}

bool take_end_requests(int fd) {
  bool any = false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace fk::platform
