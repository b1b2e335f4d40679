// One operation at a time on a folder: its lock, taken again by the thread that holds it.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/syscalls_linux.h"

namespace fk::platform {

using linux_impl::fail;
using linux_impl::open_or_fail;

// ---- FolderLock ------------------------------------------------------------------------------

namespace {
// The folders this thread holds, with how many nested holds each has.
thread_local std::map<std::pair<uint64_t, uint64_t>, int> t_held;
}  // namespace

FolderLock FolderLock::acquire(const std::string& folder) {
  int fd = open_or_fail(folder, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    fail(folder, err);
  }
  const auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  if (auto it = t_held.find(key); it != t_held.end()) {
    ::close(fd);
    ++it->second;
    return FolderLock(-1, key.first, key.second);
  }
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw FolderBusy();
    fail(folder, err);
  }
  t_held[key] = 1;
  return FolderLock(fd, key.first, key.second);
}

FolderLock::FolderLock(FolderLock&& o) noexcept : fd_(o.fd_), dev_(o.dev_), ino_(o.ino_) {
  o.fd_ = -2;  // moved from: releases nothing
}

FolderLock::~FolderLock() {
  if (fd_ == -2) return;
  auto it = t_held.find({dev_, ino_});
  if (it != t_held.end() && --it->second == 0) t_held.erase(it);
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace fk::platform
