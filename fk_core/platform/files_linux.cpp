// Open files, and what is done to a file or folder by its path: creating, reading whole,
// replacing, removing, forcing to disk, times and permissions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fk_core/errors.h"
#include "fk_core/platform/fault_hooks_linux.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/syscalls_linux.h"

namespace fk::platform {

using linux_impl::fail;
using linux_impl::HookFd;
using linux_impl::MAKER_NOTE;
using linux_impl::mode_for;
using linux_impl::open_or_fail;
using linux_impl::status_from;
using linux_impl::to_timespec;
namespace fh = fault_hooks;

namespace {

void write_all_fd(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(path);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// ---- File ------------------------------------------------------------------------------------

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

size_t File::read(void* buf, size_t n) { return read_fully(buf, n, -1); }

size_t File::read_some(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) fail(path_);
  }
}

size_t File::read_at(void* buf, size_t n, uint64_t offset) {
  return read_fully(buf, n, static_cast<int64_t>(offset));
}

// Loops over short reads until n bytes or the end of the file; at `offset` (pread, position
// unchanged) unless it is negative.
size_t File::read_fully(void* buf, size_t n, int64_t offset) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = offset < 0 ? ::read(fd_, p + got, n - got)
                           : ::pread(fd_, p + got, n - got,
                                     static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(path_);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void File::write_both(const void* a, size_t na, const void* b, size_t nb) {
  if (auto* plan = fh::active()) fh::before_write(plan, fd_, path_);
  struct iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
  ssize_t w;
  do {
    w = ::writev(fd_, iov, 2);
  } while (w < 0 && errno == EINTR);
  if (w < 0) fail(path_);
  const size_t done = static_cast<size_t>(w);
  if (done < na) {
    write_all_fd(fd_, static_cast<const char*>(a) + done, na - done, path_);
    write_all_fd(fd_, static_cast<const char*>(b), nb, path_);
  } else if (done < na + nb) {
    write_all_fd(fd_, static_cast<const char*>(b) + (done - na), nb - (done - na), path_);
  }
}

void File::write(const void* buf, size_t n) {
  if (auto* plan = fh::active()) fh::before_write(plan, fd_, path_);
  write_all_fd(fd_, static_cast<const char*>(buf), n, path_);
}

void File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail(path_);
}

uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_);
  return static_cast<uint64_t>(st.st_size);
}

void File::read_ahead(uint64_t offset, uint64_t length) const noexcept {
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
}

void File::sync_data() {
  if (auto* plan = fh::active()) return fh::sync_file(plan, fd_, path_, false);
  if (::fdatasync(fd_) != 0) fail(path_);
}

void File::sync_all() {
  if (auto* plan = fh::active()) return fh::sync_file(plan, fd_, path_, true);
  if (::fsync(fd_) != 0) fail(path_);
}

void File::set_times(double atime, double mtime) {
  if (auto* plan = fh::active()) fh::before_times(plan, fd_, path_);
  struct timespec ts[2] = {to_timespec(atime, path_), to_timespec(mtime, path_)};
  if (::futimens(fd_, ts) != 0) fail(path_);
}

void File::set_attrs(uint32_t value) {
  if (auto* plan = fh::active(); plan && !fh::before_access(plan, fd_, path_, true)) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  mode_t want = mode_for(st.st_mode & 07777, value);
  if (want != (st.st_mode & 07777)) (void)::fchmod(fd_, want);
}

void File::set_mode(uint32_t mode) {
  if (auto* plan = fh::active()) fh::before_access(plan, fd_, path_, false);
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) fail(path_);
}

void File::set_owner(uint32_t uid, uint32_t gid) {
  if (auto* plan = fh::active()) fh::before_access(plan, fd_, path_, false);
  if (::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) fail(path_);
}

Status File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_);
  return status_from(st, path_);
}

uint64_t File::write_sparse(const uint8_t* p, size_t n, uint64_t offset, size_t hole_block) {
  if (auto* plan = fh::active()) fh::before_write(plan, fd_, path_);
  uint64_t end = offset;
  auto put = [&](const uint8_t* q, size_t len, uint64_t at) {
    end = at + len;
    while (len > 0) {
      ssize_t w = ::pwrite(fd_, q, len, static_cast<off_t>(at));
      if (w < 0) {
        if (errno == EINTR) continue;
        fail(path_);
      }
      q += w;
      at += static_cast<uint64_t>(w);
      len -= static_cast<size_t>(w);
    }
  };
  // Runs of data are written in one call each; whole aligned blocks of zeros are skipped.
  size_t run_start = 0, i = 0;
  while (i < n) {
    const uint64_t at = offset + i;
    const size_t into = static_cast<size_t>(at % hole_block);
    const size_t len = std::min(n - i, hole_block - into);
    bool zero = false;
    if (into == 0 && len == hole_block) {
      zero = p[i] == 0 && std::memcmp(p + i, p + i + 1, len - 1) == 0;
    }
    if (zero) {
      if (i > run_start) put(p + run_start, i - run_start, offset + run_start);
      run_start = i + len;
    }
    i += len;
  }
  if (n > run_start) put(p + run_start, n - run_start, offset + run_start);
  return end;
}

void File::set_size(uint64_t size) {
  if (auto* plan = fh::active()) fh::before_write(plan, fd_, path_);
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) fail(path_);
}

std::vector<std::pair<uint64_t, uint64_t>> File::data_ranges(const Status* known) const {
  const uint64_t end = known ? known->size : size();
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (end == 0) return out;
  if (known && known->allocated >= end) return {{0, end}};
  off_t pos = 0;
  while (static_cast<uint64_t>(pos) < end) {
    off_t data = ::lseek(fd_, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      return {{0, end}};          // the file system cannot tell: all of it
    }
    off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return {{0, end}};
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    if (stop > static_cast<uint64_t>(data))
      out.emplace_back(static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data));
    pos = hole;
  }
  return out;
}

bool File::set_maker_note(std::string_view note) {
  return ::fsetxattr(fd_, MAKER_NOTE, note.data(), note.size(), 0) == 0;
}

void File::close() {
  if (fd_ >= 0) {
    int r = ::close(fd_);
    fd_ = -1;
    if (r != 0 && errno != EINTR) fail(path_);
  }
}

File open_read(const std::string& path) {
  // Never waits: a pipe planted at the name opens at once (and is then refused by its kind).
  return File(open_or_fail(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), path);
}

File open_read_write(const std::string& path) {
  return File(open_or_fail(path, O_RDWR | O_NOFOLLOW), path);
}

File create_file(const std::string& path) {
  auto* plan = fh::active();
  if (!plan) return File(open_or_fail(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666), path);
  HookFd dir(path, true);
  const std::string name = file_name(path);
  fh::before_create(plan, dir.fd, dir.path, name);
  File f(open_or_fail(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666), path);
  fh::after_create(plan, dir.fd, dir.path, name, false);
  return f;
}

File create_new_file(const std::string& path) {
  auto* plan = fh::active();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  if (!plan) return File(open_or_fail(path, flags, 0666), path);
  HookFd dir(path, true);
  const std::string name = file_name(path);
  fh::before_create(plan, dir.fd, dir.path, name);
  File f(open_or_fail(path, flags, 0666), path);
  fh::after_create(plan, dir.fd, dir.path, name, false);
  return f;
}

std::string read_all(const std::string& path) {
  File f = open_read(path);
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = f.read(buf, sizeof buf);
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  return out;
}

std::optional<std::string> read_at_most(const std::string& path, uint64_t limit) {
  File f = open_read(path);
  if (f.size() > limit) return std::nullopt;
  // The file may grow meanwhile: one byte more than allowed tells.
  std::string out(static_cast<size_t>(f.size()) + 1, '\0');
  size_t n = f.read(out.data(), out.size());
  while (n == out.size() && out.size() <= limit) {
    out.resize(std::min<uint64_t>(out.size() * 2, limit + 1));
    n += f.read(out.data() + n, out.size() - n);
  }
  if (n > limit) return std::nullopt;
  out.resize(n);
  return out;
}

void replace(const std::string& from, const std::string& to) {
  auto* plan = fh::active();
  if (!plan) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail(from);
    return;
  }
  if (parent(absolute(from)) != parent(absolute(to)))
    throw std::logic_error("a fault plan follows renames within one directory only: " + from);
  HookFd dir(to, true);
  fh::before_rename(plan, dir.fd, dir.path, file_name(from), file_name(to));
  if (::rename(from.c_str(), to.c_str()) != 0) fail(from);
  fh::after_rename(plan);
}

namespace {
void remove_path(const std::string& path, bool dir) {
  auto* plan = fh::active();
  std::optional<HookFd> h;
  if (plan) {
    h.emplace(path, true);
    fh::before_remove(plan, h->fd, h->path, file_name(path), dir);
  }
  if ((dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) fail(path);
  if (plan) fh::after_remove(plan);
}
}  // namespace

void set_permissions(const std::string& path, uint32_t mode) {
  (void)::chmod(path.c_str(), static_cast<mode_t>(mode & 07777));
}

std::string make_unique_dir(const std::string& base, const std::string& prefix) {
  std::string templ = join(base, prefix + "XXXXXX");
  if (!::mkdtemp(templ.data())) return {};
  return templ;
}

bool keeps_owner_only(const std::string& dir) {
  const std::string probe = join(dir, ".owner-only-probe");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  struct stat st {};
  const bool kept = ::stat(probe.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
  ::unlink(probe.c_str());
  return kept;
}

void remove_file(const std::string& path) { remove_path(path, false); }

void remove_dir(const std::string& path) { remove_path(path, true); }

void make_dir(const std::string& path) {
  auto* plan = fh::active();
  std::optional<HookFd> h;
  if (plan) {
    h.emplace(path, true);
    fh::before_create(plan, h->fd, h->path, file_name(path));
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail(path, err);
  }
  if (plan) fh::after_create(plan, h->fd, h->path, file_name(path), true);
}

void sync_dir(const std::string& path) {
  int fd = open_or_fail(path, O_RDONLY | O_DIRECTORY);
  if (auto* plan = fh::active()) {
    try {
      fh::sync_dir(plan, fd, path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return;
  }
  int r = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (r != 0) fail(path, err);
}

void set_times(const std::string& path, double atime, double mtime) {
  if (auto* plan = fh::active()) {
    HookFd h(path, false);
    fh::before_times(plan, h.fd, path);
  }
  struct timespec ts[2] = {to_timespec(atime, path), to_timespec(mtime, path)};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) fail(path);
}

}  // namespace fk::platform
