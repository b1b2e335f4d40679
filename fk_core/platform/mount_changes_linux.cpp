// The mount table's change mark, from /proc/self/mountinfo.
#include "fk_core/platform/mount_changes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "fk_core/errors.h"

namespace fk::platform {

// Throws when the table can't be opened, so a constructed object starts with a valid descriptor.
MountChanges::MountChanges() {
  fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw OsError(errno, "/proc/self/mountinfo");
}

MountChanges::~MountChanges() { ::close(fd_); }

// False means the time ran out. A signal restarts the wait with the full timeout, so it can last
// longer than timeout_ms.
bool MountChanges::wait(int timeout_ms) const {
  pollfd p{fd_, POLLPRI, 0};
  int n;
  do n = ::poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  if (n < 0) throw OsError(errno, "/proc/self/mountinfo");
  return n > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
}

}  // namespace fk::platform
