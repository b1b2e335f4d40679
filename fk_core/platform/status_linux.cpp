// The status of a path, and the names in a folder given by its path.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fk_core/platform/platform.h"
#include "fk_core/platform/syscalls_linux.h"

namespace fk::platform {

using linux_impl::fail;
using linux_impl::list_fd;
using linux_impl::open_or_fail;
using linux_impl::status_from;

Status status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    fail(path);
  }
  return status_from(st, path);
}

// Unlike status(), every failure gives the default Status, even a denied permission.
Status status_or_none(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return status_from(st, path);
}

bool is_dir_target(const std::string& path) {
  struct stat st {};
  // stat() follows links, so a link to a folder counts and a dangling one does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<DirEntry> list_dir(const std::string& path) {
  // list_fd owns the descriptor from here on.
  return list_fd(open_or_fail(path, O_RDONLY | O_DIRECTORY), path);
}

}  // namespace fk::platform
