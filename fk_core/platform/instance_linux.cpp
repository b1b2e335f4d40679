/*
 * Lets one process per user hold an advisory lock on a file, and helps with the socket that goes
 * with it. Both paths lie in XDG_RUNTIME_DIR, or in /tmp with the user id in the name, so users
 * don't collide. The lock lasts as long as its descriptor, so the kernel drops it when the process
 * ends, even by a crash.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fk_core/platform/instance.h"
#include "fk_core/platform/platform.h"

namespace fk::platform {

std::string instance_lock_path() {
  if (auto run = env("XDG_RUNTIME_DIR")) return join(*run, "ZorvanFennik.lock");
  return "/tmp/ZorvanFennik-" + std::to_string(::getuid()) + ".lock";
}

std::string instance_socket_path() {
  if (auto run = env("XDG_RUNTIME_DIR")) return join(*run, "ZorvanFennik.socket");
  return "/tmp/ZorvanFennik-" + std::to_string(::getuid()) + ".socket";
}

// True when the path is free afterwards, also if nothing was there. Anything but a socket is left
// alone.
bool clear_left_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool peer_is_this_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  return cred.uid == ::geteuid();
}

bool another_instance_running() {
  const std::string path = instance_lock_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;  // ours now; the descriptor stays open
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace fk::platform
