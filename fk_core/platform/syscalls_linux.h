// The system calls the Linux files of the platform seam share: failing with the path, opening
// by path, a stat() as a Status, the attribute word and the times, listing an open folder, the
// maker's note's attribute name, and the descriptor a fault plan is told about. Internal to
// fk_core/platform.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"

namespace fk::platform::linux_impl {

[[noreturn]] inline void fail(const std::string& path, int err = errno) {
  throw OsError(err, path);
}

// The extended attribute that carries a maker's note (see File::set_maker_note).
inline constexpr const char* MAKER_NOTE = "user.fennik.made";
inline constexpr size_t MAKER_NOTE_MAX = 4096;

double to_seconds(const struct timespec& ts);
struct timespec to_timespec(double t, const std::string& path);
Kind kind_of_mode(mode_t m);
uint32_t attrs_of(const struct stat& st, std::string_view name);
mode_t mode_for(mode_t current, uint32_t value);
Status status_from(const struct stat& st, const std::string& path);
// The entries of the open folder `fd`, which it takes over and closes.
std::vector<DirEntry> list_fd(int fd, const std::string& path);
int open_or_fail(const std::string& path, int flags, mode_t mode = 0);

// A descriptor held only for the length of one call, for telling a fault plan what a call that
// takes a path works on: the path itself (`of_parent` false, not following a link) or the
// directory that holds it.
struct HookFd {
  int fd = -1;
  std::string path;
  HookFd(const std::string& p, bool of_parent) : path(of_parent ? parent(p) : p) {
    fd = of_parent ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(path);
  }
  HookFd(const HookFd&) = delete;
  HookFd& operator=(const HookFd&) = delete;
  ~HookFd() { ::close(fd); }
};

}  // namespace fk::platform::linux_impl
