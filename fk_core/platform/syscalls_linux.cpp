/*
 * Translates between Linux's raw file data and the platform's own types, and turns failed calls
 * into OsError. status_from builds a Status from one stat result with the help of the kind, time
 * and attribute converters, while to_timespec and mode_for go the other way. open_or_fail and
 * list_fd are made to be chained, the second taking over the descriptor of the first.
 */
#include "fk_core/platform/syscalls_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace fk::platform::linux_impl {

double to_seconds(const struct timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A time read from a record may be any number: one the system cannot hold is refused like a
// time the file system refuses (EOVERFLOW), never converted out of range.
struct timespec to_timespec(double t, const std::string& path) {
  struct timespec ts {};
  // floor keeps the nanoseconds from going negative before 1970: -1.25 becomes -2 s and 750000000
  // ns.
  double whole = std::floor(t);
  constexpr double LIMIT = 9.2e18;  // just inside the range of a 64-bit time_t
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(whole > -LIMIT && whole < LIMIT)) fail(path, EOVERFLOW);
  ts.tv_sec = static_cast<time_t>(whole);
  auto ns = static_cast<long>(std::llround((t - whole) * 1e9));
  // Rounding can reach a full second, which tv_nsec may not hold: 4.9999999997 gives 4 s and
  // 1000000000 ns, carried to 5 s and 0 ns.
  if (ns >= 1000000000L) {
    ts.tv_sec += 1;
    ns -= 1000000000L;
  }
  ts.tv_nsec = ns;
  return ts;
}

Kind kind_of_mode(mode_t m) {
  if (S_ISLNK(m)) return Kind::link;
  if (S_ISDIR(m)) return Kind::dir;
  if (S_ISREG(m)) return Kind::file;
  return Kind::other;
}

uint32_t attrs_of(const struct stat& st, std::string_view name) {
  uint32_t a = 0;
  if (S_ISLNK(st.st_mode)) a |= ATTR_REPARSE_POINT;
  if (S_ISDIR(st.st_mode)) a |= ATTR_DIRECTORY;
  // Only the owner's write bit decides.
  if (!(st.st_mode & S_IWUSR)) a |= ATTR_READONLY;
  if (!name.empty() && name[0] == '.') a |= ATTR_HIDDEN;
  // ATTR_NORMAL stands alone, never beside another attribute.
  if (a == 0) a = ATTR_NORMAL;
  return a;
}

// Setting and then clearing read-only does not restore the mode: 0664 becomes 0444, then 0644.
mode_t mode_for(mode_t current, uint32_t value) {
  if (value & ATTR_READONLY) return current & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  return current | S_IWUSR;
}

Status status_from(const struct stat& st, const std::string& path) {
  Status s;
  s.kind = kind_of_mode(st.st_mode);
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime = to_seconds(st.st_mtim);
  s.atime = to_seconds(st.st_atim);
  s.attrs = attrs_of(st, file_name(path));
  s.ctime = to_seconds(st.st_ctim);
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.nlink = static_cast<uint64_t>(st.st_nlink);
  s.mode = static_cast<uint32_t>(st.st_mode & 07777);
  s.uid = static_cast<uint32_t>(st.st_uid);
  s.gid = static_cast<uint32_t>(st.st_gid);
  // st_blocks counts 512-byte units whatever the file system's block size.
  s.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  return s;
}

std::vector<DirEntry> list_fd(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // A failed fdopendir leaves the descriptor to be closed here; errno is saved before close()
    // can change it.
    int err = errno;
    ::close(fd);
    fail(path, err);
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind k;
    switch (e->d_type) {
      case DT_REG:
        k = Kind::file;
        break;
      case DT_DIR:
        k = Kind::dir;
        break;
      case DT_LNK:
        k = Kind::link;
        break;
      // Some file systems do not report the type, so the entry itself is asked, without following
      // a link.
      case DT_UNKNOWN: {
        struct stat st {};
        k = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                ? kind_of_mode(st.st_mode)
                : Kind::other;
        break;
      }
      default:
        k = Kind::other;
    }
    out.push_back({std::move(name), k});
    // readdir returns null both at the end and on error; only errno tells them apart, so it must
    // be 0 before each call that could end the loop.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) fail(path, err);
  return out;
}

int open_or_fail(const std::string& path, int flags, mode_t mode) {
  int fd;
  // A signal can interrupt open() before it finishes, so it is tried again.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(path);
  return fd;
}

}  // namespace fk::platform::linux_impl
