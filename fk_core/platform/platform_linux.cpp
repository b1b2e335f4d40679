// Linux implementation of the platform seam.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>

#include "fk_core/errors.h"
#include "fk_core/platform/fault_hooks_linux.h"
#include "fk_core/platform/mountinfo_linux.h"
#include "fk_core/platform/platform.h"

namespace fk::platform {
namespace {

// The default for `err` is evaluated at the call, so it picks up errno as it stands there. A
// caller that closes a descriptor or makes another system call first has to save errno and pass it
// in, as list_fd does.
[[noreturn]] void fail(const std::string& path, int err = errno) { throw OsError(err, path); }

// The extended attribute that carries a maker's note (see File::set_maker_note).
constexpr const char* MAKER_NOTE = "user.fennik.made";
constexpr size_t MAKER_NOTE_MAX = 4096;

// Whether `fd` lies on one of Linux's own local file systems, which keep what POSIX asks of them:
// a flush reaches the device (memory, for tmpfs), and a new file has the bits and the owner it
// was made with. False when that cannot be told.
bool on_native_fs(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
  // The cast makes the comparison unsigned: f_type is a signed type on some platforms, and a magic
  // number with its top bit set, like the one for Btrfs, would not match as a negative value.
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

double to_seconds(const struct timespec& ts) {
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A time read from a record may be any number: one the system cannot hold is refused like a
// time the file system refuses (EOVERFLOW), never converted out of range.
struct timespec to_timespec(double t, const std::string& path) {
  // Splits with floor, so the nanoseconds are never negative, also before 1970: -0.25 gives whole
  // = -1 and ns = 750000000, which is the form the system calls require.
  struct timespec ts {};
  double whole = std::floor(t);
  constexpr double LIMIT = 9.2e18;  // just inside the range of a 64-bit time_t
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // together with the infinities and numbers too large.
  if (!(whole > -LIMIT && whole < LIMIT)) fail(path, EOVERFLOW);
  ts.tv_sec = static_cast<time_t>(whole);
  auto ns = static_cast<long>(std::llround((t - whole) * 1e9));
  // Rounding can reach a full second: 1.9999999999 gives whole = 1 and ns = 1000000000, which the
  // system calls would reject, so it is carried over to 2 s and 0 ns.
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

// Read-only is judged by the owner's write bit alone, and hidden by a leading dot in `name`. A
// folder ".git" with mode 0555 comes out as directory, read-only and hidden. With no bit set the
// result is ATTR_NORMAL, which leaves 0 free for get_attrs to report failure.
uint32_t attrs_of(const struct stat& st, std::string_view name) {
  uint32_t a = 0;
  if (S_ISLNK(st.st_mode)) a |= ATTR_REPARSE_POINT;
  if (S_ISDIR(st.st_mode)) a |= ATTR_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= ATTR_READONLY;
  if (!name.empty() && name[0] == '.') a |= ATTR_HIDDEN;
  if (a == 0) a = ATTR_NORMAL;
  return a;
}

// Setting read-only takes the write bit from everyone, while clearing it gives it back to the
// owner only: 0664 becomes 0444, and then 0644. The group's bit is not remembered.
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
  // The hidden attribute comes from the name in `path`, not from the file system, so callers may
  // pass a bare name, as Dir::status_of does.
  s.attrs = attrs_of(st, file_name(path));
  s.ctime = to_seconds(st.st_ctim);
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.nlink = static_cast<uint64_t>(st.st_nlink);
  // Keeps the permission bits with set-user, set-group and sticky; the file type is already in
  // `kind`.
  s.mode = static_cast<uint32_t>(st.st_mode & 07777);
  s.uid = static_cast<uint32_t>(st.st_uid);
  s.gid = static_cast<uint32_t>(st.st_gid);
  // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 of them are
  // 4096 bytes. A value below `size` hints at holes, which File::data_ranges relies on.
  s.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  return s;
}

// Takes over `fd`: it is closed here when fdopendir fails, and by closedir otherwise, so the
// caller must not close it again.
std::vector<DirEntry> list_fd(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    fail(path, err);
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before the first read and again after each entry, since the fstatat below
  // may have left a value in it.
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
      // Some file systems do not fill in the type, so it is looked up. An entry that has vanished
      // by then is still listed, as `other`.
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
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) fail(path, err);
  return out;
}

// Every descriptor opened here is close-on-exec, so programs started later do not inherit it. An
// open interrupted by a signal is tried again.
int open_or_fail(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(path);
  return fd;
}

// The source is looked at as well because Btrfs mounts carry an anonymous device number with major
// 0, although they lie on a real device.
bool is_block_mount(const linux_impl::MountLine& m) {
  return m.major != 0 || m.source.rfind("/dev/", 0) == 0;
}

namespace fh = fault_hooks;

// A descriptor held only for the length of one call, for telling a fault plan what a call that
// takes a path works on: the path itself (`of_parent` false, not following a link) or the
// directory that holds it.
struct HookFd {
  int fd = -1;
  std::string path;
  HookFd(const std::string& p, bool of_parent) : path(of_parent ? parent(p) : p) {
    // O_PATH together with O_NOFOLLOW opens whatever has the name, even a link or a file that may
    // not be read, without opening its contents.
    fd = of_parent ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // A throw from the constructor means the destructor does not run, so the destructor can close
    // `fd` without testing it.
    if (fd < 0) fail(path);
  }
  HookFd(const HookFd&) = delete;
  HookFd& operator=(const HookFd&) = delete;
  ~HookFd() { ::close(fd); }
};

// write may take fewer bytes than asked, so the loop moves on by what was taken. On an error, the
// bytes already written stay in the file.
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

// ---- attributes ----------------------------------------------------------------------------

uint32_t get_attrs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return attrs_of(st, file_name(path));
}

void set_attrs(const std::string& path, uint32_t value) {
  struct stat st {};
  // Links are left alone because chmod would follow them and change the target.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (auto* plan = fh::active()) {
    HookFd h(path, false);
    // When the plan answers false the change is dropped silently, which fits a call that reports
    // no failure of its own.
    if (!fh::before_access(plan, h.fd, path, true)) return;
  }
  mode_t want = mode_for(st.st_mode & 07777, value);
  // chmod is called only when the bits differ, so an unchanged file keeps its ctime. A failure is
  // ignored; callers that need certainty must read the attributes back.
  if (want != (st.st_mode & 07777)) (void)::chmod(path.c_str(), want);
}

// ---- status --------------------------------------------------------------------------------

Status status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path, or one that runs through something that is no folder, gives an empty Status.
    // Other errors, such as a folder that may not be searched, are thrown so that they are not
    // taken for absence.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    fail(path);
  }
  return status_from(st, path);
}

// Unlike status, turns every failure into an empty Status, so the caller cannot tell "missing"
// from "not readable".
Status status_or_none(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return status_from(st, path);
}

// Uses stat, so a link that leads to a folder counts; a broken link or any error gives false.
bool is_dir_target(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<DirEntry> list_dir(const std::string& path) {
  return list_fd(open_or_fail(path, O_RDONLY | O_DIRECTORY), path);
}

// Looks at the effective user only: a process with the capability to change owners but another
// user id gets false.
bool may_change_owner() { return ::geteuid() == 0; }

std::pair<uint32_t, uint32_t> maker_ids() { return {::geteuid(), ::getegid()}; }

std::optional<uint32_t> creation_mask() {
  // umask() itself would set the mask for every thread while it is read.
  std::string status;
  try {
    status = read_all("/proc/self/status");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The leading newline ties the match to the start of a line. The search for digits starts 7
  // characters on, which is the length of "\nUmask:".
  const size_t at = status.find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  uint32_t mask = 0;
  size_t i = status.find_first_not_of(" \t", at + 7);
  size_t digits = 0;
  // Reads the digits as octal: "0022" gives 2 * 8 + 2 = 18, which is 022. No digits, or more than
  // four, means the line has a form not known here, and the answer is "unknown" rather than a
  // guess.
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i, ++digits)
    mask = mask * 8 + static_cast<uint32_t>(status[i] - '0');
  if (digits == 0 || digits > 4) return std::nullopt;
  return mask & 0777;
}

bool may_give_group(uint32_t gid) {
  // Read once per process and kept, so groups changed later are not seen. The effective group goes
  // in first because getgroups is not bound to include it.
  static const std::vector<gid_t> groups = [] {
    std::vector<gid_t> out(1, ::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> more(static_cast<size_t>(n));
      const int got = ::getgroups(n, more.data());
      // Only the `got` entries really filled in are copied, as the second call may return fewer
      // than the first one announced.
      if (got > 0) out.insert(out.end(), more.begin(), more.begin() + got);
    }
    return out;
  }();
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

bool user_in_group(uint32_t uid, uint32_t gid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for "no fixed limit"; then 16384 bytes are the start, and the loop below
  // doubles the buffer for as long as the record does not fit.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (!found) return false;
  // `found` points at `pw`, whose strings lie in `buf`, so `buf` must stay alive and unresized
  // while pw_name is used below.
  if (found->pw_gid == static_cast<gid_t>(gid)) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    // When the array is too small getgrouplist returns a negative value and puts the needed count
    // in `n`, so the next round uses that size.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // A failure that does not ask for more room would repeat forever, so it ends as "not in the
    // group".
    if (n <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(n));
  }
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

// ---- File ------------------------------------------------------------------------------------

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
File& File::operator=(File&& o) noexcept {
  // Without this test, moving a file onto itself would close its own descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}
// An error from close is lost here, as a destructor cannot report it. Call close() where the
// result matters.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The offset -1 selects plain reads from the current position, which they move on. Fewer than n
// bytes back means the end of the file was reached.
size_t File::read(void* buf, size_t n) { return read_fully(buf, n, -1); }

// Returns after one successful read, which may be short; only 0 means the end. This suits a source
// that delivers its data bit by bit, where read() would wait for all n bytes.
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

// Writes `a` and then `b` at the current position with one system call where possible, without
// copying them together first.
void File::write_both(const void* a, size_t na, const void* b, size_t nb) {
  if (auto* plan = fh::active()) fh::before_write(plan, fd_, path_);
  struct iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
  ssize_t w;
  do {
    w = ::writev(fd_, iov, 2);
  } while (w < 0 && errno == EINTR);
  if (w < 0) fail(path_);
  const size_t done = static_cast<size_t>(w);
  // A short write is finished by hand. With na = 16 and nb = 100, done = 10 leaves 6 bytes of `a`
  // and all of `b`; done = 50 leaves `b` from byte 34 on, which is 66 bytes.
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

// Moves the position used by read, write and write_both; read_at and write_sparse name their own
// offsets and leave it alone.
void File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail(path_);
}

uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_);
  return static_cast<uint64_t>(st.st_size);
}

// Only a hint to the kernel to load the range in advance; its result is ignored, as reading works
// the same without it.
void File::read_ahead(uint64_t offset, uint64_t length) const noexcept {
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                        POSIX_FADV_WILLNEED);
}

// fdatasync may leave out metadata that is not needed to read the data back, such as the times;
// sync_all flushes that too. With a fault plan active, the plan's function takes the place of the
// real flush.
void File::sync_data() {
  if (auto* plan = fh::active()) return fh::sync_file(plan, fd_, path_, false);
  if (::fdatasync(fd_) != 0) fail(path_);
}

void File::sync_all() {
  if (auto* plan = fh::active()) return fh::sync_file(plan, fd_, path_, true);
  if (::fsync(fd_) != 0) fail(path_);
}

void File::set_times(double atime, double mtime) {
  // The plan is told first. Both times are then converted before futimens runs, so a time out of
  // range is thrown with neither of them changed.
  if (auto* plan = fh::active()) fh::before_times(plan, fd_, path_);
  struct timespec ts[2] = {to_timespec(atime, path_), to_timespec(mtime, path_)};
  if (::futimens(fd_, ts) != 0) fail(path_);
}

void File::set_attrs(uint32_t value) {
  // The plan may refuse by answering false, and the call then ends without an error. set_mode and
  // set_owner ignore that answer and report their own failures by throwing.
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

// On Linux a change of owner can clear the set-user and set-group bits, so a mode that includes
// them has to be set after this call.
void File::set_owner(uint32_t uid, uint32_t gid) {
  if (auto* plan = fh::active()) fh::before_access(plan, fd_, path_, false);
  if (::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) fail(path_);
}

// Asks the descriptor, so the answer is about the open file even if its name now belongs to
// another one. Only the hidden attribute still comes from the path it was opened with.
Status File::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_);
  return status_from(st, path_);
}

// Returns the offset just after the last byte written, or `offset` if nothing was. Zeros skipped
// at the end do not lengthen the file, so the caller must then use set_size. Skipped blocks are
// not cleared either: the range has to be empty beforehand. `hole_block` must not be 0.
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
  // With blocks of 4096 and offset 0, data, zeros, data make two writes, at 0 and at 8192, and the
  // result is 12288. With zeros last instead, the result is the end of the data before them.
  while (i < n) {
    const uint64_t at = offset + i;
    const size_t into = static_cast<size_t>(at % hole_block);
    // Cuts at multiples of hole_block in the file, not in the buffer: at offset 1000 the first
    // piece is 3096 bytes long, and the later ones are aligned.
    const size_t len = std::min(n - i, hole_block - into);
    bool zero = false;
    if (into == 0 && len == hole_block) {
      // Comparing the block with itself shifted by one byte shows that each byte equals the next;
      // as the first is 0, all are.
      zero = p[i] == 0 && std::memcmp(p + i, p + i + 1, len - 1) == 0;
    }
    if (zero) {
      // Writes out the data gathered before this block of zeros; the next run starts after it.
      if (i > run_start) put(p + run_start, i - run_start, offset + run_start);
      run_start = i + len;
    }
    i += len;
  }
  if (n > run_start) put(p + run_start, n - run_start, offset + run_start);
  return end;
}

// Growing the file adds a range that reads as zeros, which is how a hole at the end gets its
// length; shrinking cuts data off.
void File::set_size(uint64_t size) {
  if (auto* plan = fh::active()) fh::before_write(plan, fd_, path_);
  int r;
  do {
    r = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) fail(path_);
}

// Gives pairs of start and length, in rising order, that cover the data of the file. What lies
// between them is holes. The search moves the file position, so a plain read afterwards needs a
// seek first.
std::vector<std::pair<uint64_t, uint64_t>> File::data_ranges(const Status* known) const {
  const uint64_t end = known ? known->size : size();
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (end == 0) return out;
  // As many bytes allocated as the file is long: it is taken to have no holes, and the searches
  // are saved.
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
    // The file may have grown since its size was taken, so a range is cut at `end`.
    const uint64_t stop = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    if (stop > static_cast<uint64_t>(data))
      out.emplace_back(static_cast<uint64_t>(data), stop - static_cast<uint64_t>(data));
    pos = hole;
  }
  return out;
}

// Replaces a note that is already there. False covers every failure, including a file system that
// keeps no such attributes.
bool File::set_maker_note(std::string_view note) {
  return ::fsetxattr(fd_, MAKER_NOTE, note.data(), note.size(), 0) == 0;
}

void File::close() {
  if (fd_ >= 0) {
    int r = ::close(fd_);
    // Cleared before the result is looked at: on Linux the descriptor is gone even when close
    // fails, and closing its number again from the destructor could hit a file opened meanwhile.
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

// An existing file is emptied and keeps its bits; 0666 applies to a new one, less the creation
// mask. A link at the name is refused rather than followed.
File create_file(const std::string& path) {
  auto* plan = fh::active();
  if (!plan) return File(open_or_fail(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666), path);
  // Opened before the file is made, so that both calls to the plan concern the same directory even
  // if its path changes in between.
  HookFd dir(path, true);
  const std::string name = file_name(path);
  fh::before_create(plan, dir.fd, dir.path, name);
  File f(open_or_fail(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666), path);
  fh::after_create(plan, dir.fd, dir.path, name, false);
  return f;
}

// With O_EXCL the call fails if the name exists in any form, so the file returned was made here.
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

// Reads until a read comes back short instead of asking for the size, so it also works for files
// under /proc, which report a size of 0.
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
  // A full buffer means there may be more. With limit 100 and a size of 50, the buffer is 51
  // bytes; if it fills, it grows to min(102, 101) = 101, and 101 bytes read prove that the file is
  // over the limit.
  while (n == out.size() && out.size() <= limit) {
    out.resize(std::min<uint64_t>(out.size() * 2, limit + 1));
    n += f.read(out.data() + n, out.size() - n);
  }
  if (n > limit) return std::nullopt;
  out.resize(n);
  return out;
}

// rename swaps the name in one step: others see either the old `to` or the new one. Both paths
// must lie on the same file system.
void replace(const std::string& from, const std::string& to) {
  auto* plan = fh::active();
  if (!plan) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail(from);
    return;
  }
  // Compared as absolute paths, so that "a" and "./b" count as being in the same directory.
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
  // Lives until the function returns, so the directory stays open for the plan through the
  // removal.
  std::optional<HookFd> h;
  if (plan) {
    h.emplace(path, true);
    fh::before_remove(plan, h->fd, h->path, file_name(path), dir);
  }
  if ((dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) fail(path);
  if (plan) fh::after_remove(plan);
}
}  // namespace

// Follows links and ignores failure; File::set_mode is the one that reports errors.
void set_permissions(const std::string& path, uint32_t mode) {
  (void)::chmod(path.c_str(), static_cast<mode_t>(mode & 07777));
}

std::string make_unique_dir(const std::string& base, const std::string& prefix) {
  std::string templ = join(base, prefix + "XXXXXX");
  // mkdtemp writes the chosen name over the six X in place and makes the folder with mode 0700. An
  // empty result means it could not be made.
  if (!::mkdtemp(templ.data())) return {};
  return templ;
}

bool keeps_owner_only(const std::string& dir) {
  const std::string probe = join(dir, ".owner-only-probe");
  // O_EXCL makes sure the bits read back belong to a file just made with 0600. A probe that cannot
  // be made, also because one is already there, counts as "not kept".
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  struct stat st {};
  // A file system without permission bits of its own shows the same mode for every file, so bits
  // for group or others may turn up although 0600 was asked for.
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
    // A folder that is already there is a success. lstat is used so that a link to a folder is not
    // taken for one and fails with EEXIST.
    if (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail(path, err);
  }
  if (plan) fh::after_create(plan, h->fd, h->path, file_name(path), true);
}

// Flushing a folder is what makes the names in it last: after a crash, a new or renamed file may
// otherwise be missing even though its contents were flushed.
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
  // Saved before close, which could overwrite it.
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
  // Sets the times of a link itself, not those of its target.
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) fail(path);
}

// ---- Dir -------------------------------------------------------------------------------------

Dir::Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}
Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// A Dir works through its open descriptor: the calls below name entries relative to it, so they
// stay in this folder even if it is renamed or its path is replaced. The path kept beside it
// serves for messages and for the File and Dir objects handed out. Links in `path` are followed
// here, unlike in child().
Dir Dir::open(const std::string& path) {
  return Dir(open_or_fail(path, O_RDONLY | O_DIRECTORY), path);
}

Dir Dir::child(const std::string& name, bool create, bool* made) const {
  std::string p = join(path_, name);
  if (made) *made = false;
  // Two rounds: the first may find nothing and make the folder, the second opens it. If something
  // removes it again in between, the call fails with ENOENT instead of going on forever.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Dir(fd, p);
    int err = errno;
    if (err == ENOENT && create) {
      auto* plan = fh::active();
      if (plan) fh::before_create(plan, fd_, path_, name);
      // Made for the owner alone, so nobody else can enter before the bits are changed.
      if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
        // EEXIST means that someone else made the name just now; the next round opens that one,
        // and `made` stays false because it was not created here.
        if (errno != EEXIST) fail(p);
      } else {
        if (made) *made = true;
        if (plan) fh::after_create(plan, fd_, path_, name, true);
      }
      continue;
    }
    struct stat st {};
    // Opening a link with these flags fails with an error that a plain file may give too, so the
    // entry itself is looked at to tell a link from other obstacles.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      throw LinkInTheWay{};
    fail(p, err);
  }
  fail(p, ENOENT);
}

// The one lookup by name here that follows links; kind_of and status_of describe the link itself.
bool Dir::leads_to_dir(const std::string& name) const {
  struct stat st {};
  return ::fstatat(fd_, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Kind Dir::kind_of(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::none;
    fail(join(path_, name));
  }
  return kind_of_mode(st.st_mode);
}

Status Dir::status_of(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    fail(join(path_, name));
  }
  return status_from(st, name);
}

File Dir::open_read(const std::string& name) const {
  std::string p = join(path_, name);
  // O_NONBLOCK keeps the open from waiting on a pipe, and O_NOFOLLOW turns a link into ELOOP,
  // which is reported as LinkInTheWay so that callers can tell it from other errors.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throw LinkInTheWay{};
    fail(p);
  }
  return File(fd, p);
}

File Dir::open_read_write(const std::string& name) const {
  std::string p = join(path_, name);
  int fd = ::openat(fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throw LinkInTheWay{};
    fail(p);
  }
  return File(fd, p);
}

std::vector<DirEntry> Dir::list() const {
  // A descriptor of its own: reading a directory moves the offset of the descriptor it uses.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(path_);
  return list_fd(fd, path_);
}

void Dir::remove_dir(const std::string& name) const {
  auto* plan = fh::active();
  if (plan) fh::before_remove(plan, fd_, path_, name, true);
  // Removes an empty folder only; one with entries in it fails.
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) fail(join(path_, name));
  if (plan) fh::after_remove(plan);
}

void Dir::set_mode(uint32_t mode) const {
  if (auto* plan = fh::active()) fh::before_access(plan, fd_, path_, false);
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) fail(path_);
}

void Dir::set_owner(uint32_t uid, uint32_t gid) const {
  if (auto* plan = fh::active()) fh::before_access(plan, fd_, path_, false);
  if (::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) fail(path_);
}

Status Dir::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_);
  return status_from(st, path_);
}

// `mode` is reduced by the creation mask and matters only for a file that is new. Without
// `exclusive`, an existing file is emptied and keeps its bits.
File Dir::create_file(const std::string& name, bool exclusive, uint32_t mode) const {
  std::string p = join(path_, name);
  auto* plan = fh::active();
  if (plan) fh::before_create(plan, fd_, path_, name);
  int fd = ::openat(fd_, name.c_str(),
                    O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 07777));
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    // With O_EXCL a link in the way is reported as EEXIST, not ELOOP, so the name is looked at as
    // well.
    if (err == ELOOP ||
        (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
      throw LinkInTheWay{};
    fail(p, err);
  }
  File f(fd, p);
  if (plan) fh::after_create(plan, fd_, path_, name, false);
  return f;
}

void Dir::rename(const std::string& from, const std::string& to) const {
  auto* plan = fh::active();
  if (plan) fh::before_rename(plan, fd_, path_, from, to);
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) fail(join(path_, from));
  if (plan) fh::after_rename(plan);
}

// Returns false when `to` is taken, and `from` then keeps its name. Three ways are tried in turn:
// a rename that refuses to replace, a hard link followed by removing the old name, and a move over
// a placeholder.
bool Dir::rename_unless_taken(const std::string& from, const std::string& to) const {
  auto* plan = fh::active();
  if (plan) fh::before_rename(plan, fd_, path_, from, to);
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) {
    if (plan) fh::after_rename(plan);
    return true;
  }
  int err = errno;
  if (err == EEXIST) return false;
  // These errors say that the kernel or the file system does not know the flag; anything else is a
  // real failure of the rename.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) fail(join(path_, from), err);
  // No renaming without replacing here: a hard link never replaces either.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) == 0) {
    // If the old name cannot be removed, the new one is taken back, so that the file does not stay
    // under two names.
    if (::unlinkat(fd_, from.c_str(), 0) != 0) {
      err = errno;
      (void)::unlinkat(fd_, to.c_str(), 0);
      fail(join(path_, from), err);
    }
    if (plan) fh::after_rename(plan);
    return true;
  }
  err = errno;
  if (err == EEXIST) return false;
  // Neither (exFAT through FUSE): the name is held first by an empty file made here, where
  // nothing else can have made it, and the move replaces only that file, as checked just
  // before. Another program's file that arrives meanwhile finds the name held, or takes the
  // holder's place (writes into it, or is moved over it), and is then left alone: this file
  // takes another name. What remains is the instant between that check and the move.
  const int hold =
      ::openat(fd_, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (hold < 0) {
    if (errno == EEXIST) return false;
    fail(join(path_, to));
  }
  struct stat held {};
  if (::fstat(hold, &held) != 0) {
    err = errno;
    ::close(hold);
    fail(join(path_, to), err);
  }
  checkpoint("destination-held");
  // Whether `to` is still the empty file made above (kept open, so its number holds).
  const auto still_held = [&] {
    struct stat there {}, now {};
    return ::fstatat(fd_, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(hold, &now) == 0 && S_ISREG(there.st_mode) && there.st_dev == held.st_dev &&
           there.st_ino == held.st_ino && there.st_size == 0 && now.st_size == 0;
  };
  // Something else has taken or filled the name, so it counts as taken, and nothing is removed.
  if (!still_held()) {
    ::close(hold);
    return false;
  }
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    err = errno;
    // The placeholder is removed only if it is still the one made here; otherwise the entry
    // belongs to another program.
    if (still_held()) (void)::unlinkat(fd_, to.c_str(), 0);
    ::close(hold);
    fail(join(path_, from), err);
  }
  ::close(hold);
  if (plan) fh::after_rename(plan);
  return true;
}

std::string Dir::maker_note_of(const std::string& name) const {
  const std::optional<Noted> n = noted(name);
  return n ? n->note : std::string();
}

// Status and note are read through one descriptor, so they belong to the same file even if the
// name changes hands meanwhile.
std::optional<Dir::Noted> Dir::noted(const std::string& name) const {
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A note is short; anything longer than this is no note of ours.
  char buf[MAKER_NOTE_MAX];
  struct stat st {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    n = ::fgetxattr(fd, MAKER_NOTE, buf, sizeof buf);
  ::close(fd);
  // 0 is an empty note, and a negative value covers no note, no support, a note too long for the
  // buffer, and an entry that is no regular file. All of them count as "not noted".
  if (n <= 0) return std::nullopt;
  return Noted{std::string(buf, static_cast<size_t>(n)), status_from(st, join(path_, name))};
}

void Dir::drop_maker_note(const std::string& name) const {
  const std::string at = "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
  // The "l" form does not follow a link at `name`. Any result but ENOENT ends here, as a note that
  // cannot be removed is not reported.
  if (::lremovexattr(at.c_str(), MAKER_NOTE) == 0 || errno != ENOENT) return;
  // No /proc: through the file itself.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fremovexattr(fd, MAKER_NOTE);
  ::close(fd);
}


// Makes a new file whose note is in place before its name appears, where the file system allows
// it. `kept` goes both ways: false on entry means no note is tried, and it is set to false when a
// note could not be stored, so a caller can pass the same variable again and skip the attempt.
File Dir::create_noted_file(const std::string& name, uint32_t mode,
                            const std::function<std::string(uint64_t ino)>& note,
                            bool& kept) const {
  // An unnamed file in this folder. If anything goes wrong before it is linked, closing the
  // descriptor makes it disappear with nothing to clean up.
  int tmp = kept ? ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            static_cast<mode_t>(mode & 07777))
                 : -1;
  if (tmp >= 0) {
    struct stat st {};
    if (::fstat(tmp, &st) != 0) {
      ::close(tmp);
      fail(join(path_, name));
    }
    // The note may contain the inode number, so it can only be composed once the file exists.
    const std::string text = note(static_cast<uint64_t>(st.st_ino));
    if (::fsetxattr(tmp, MAKER_NOTE, text.data(), text.size(), 0) != 0) {
      ::close(tmp);
      kept = false;  // a file system that keeps no notes (or none this long)
      return create_file(name, true, mode);
    }
    auto* plan = fh::active();
    if (plan) fh::before_create(plan, fd_, path_, name);
    const std::string self = "/proc/self/fd/" + std::to_string(tmp);
    // Gives the unnamed file its name. AT_SYMLINK_FOLLOW is needed because the /proc entry is a
    // link to the open file, and linkat fails rather than replace an existing name.
    if (::linkat(AT_FDCWD, self.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      File f(tmp, join(path_, name));
      if (plan) fh::after_create(plan, fd_, path_, name, false);
      return f;
    }
    const int err = errno;
    ::close(tmp);
    if (err == EEXIST) {
      struct stat there {};
      if (::fstatat(fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode))
        throw LinkInTheWay{};
      fail(join(path_, name), EEXIST);
    }
    // No /proc to name it through: made the usual way below.
  }
  // No unnamed files here (FAT, exFAT, some FUSE file systems): named at once and noted after,
  // where notes are kept.
  File f = create_file(name, true, mode);
  // Here the file is visible for a moment without its note. If the note cannot be stored, the file
  // stays and `kept` tells the caller.
  if (kept) kept = f.set_maker_note(note(f.status().ino));
  return f;
}

// True when a new file here may get other bits or another group than it was made with, and also
// whenever that cannot be told, so false is the only firm answer.
bool Dir::decides_new_bits() const {
  // A folder of another group may give a new file its group: by its set-group bit, or on a
  // file system mounted to do so for every folder (ext4's "grpid").
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || (st.st_mode & S_ISGID) || st.st_gid != ::getegid()) return true;
  if (!on_native_fs(fd_)) return true;
  // A default ACL on a folder is passed on to new files and changes their bits. Only the errors
  // below show that there is none; any other leaves it open and counts as true.
  if (::fgetxattr(fd_, "system.posix_acl_default", nullptr, 0) >= 0) return true;
  return !(errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
}

void Dir::remove_file(const std::string& name) const {
  auto* plan = fh::active();
  if (plan) fh::before_remove(plan, fd_, path_, name, false);
  if (::unlinkat(fd_, name.c_str(), 0) != 0) fail(join(path_, name));
  if (plan) fh::after_remove(plan);
}

void Dir::sync() const {
  if (auto* plan = fh::active()) return fh::sync_dir(plan, fd_, path_);
  if (::fsync(fd_) != 0) fail(path_);
}

// Flushes the whole file system this folder lies on, including what other programs have written
// there.
void Dir::sync_fs() const {
  if (auto* plan = fh::active()) return fh::sync_fs(plan, fd_, path_);
  if (::syncfs(fd_) != 0) fail(path_);
}

bool Dir::flush_reaches_device() const { return on_native_fs(fd_); }

bool Dir::keeps_notes() const {
  // A buffer size of 0 asks only for the length. Failing because there is no such attribute still
  // shows that the file system knows them; only "not supported" means no.
  if (::fgetxattr(fd_, MAKER_NOTE, nullptr, 0) >= 0) return true;
  return errno != ENOTSUP && errno != EOPNOTSUPP;
}

bool Dir::inode_numbers_stable() const {
  struct statfs st {};
  if (::fstatfs(fd_, &st) != 0) return true;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x65735546:  // FUSE (fuse and fuseblk)
    case 0x4D44:      // msdos, vfat
    case 0x2011BAB0:  // exFAT
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
      return false;
    default:
      return true;
  }
}

void Dir::set_times(double atime, double mtime) const {
  if (auto* plan = fh::active()) fh::before_times(plan, fd_, path_);
  struct timespec ts[2] = {to_timespec(atime, path_), to_timespec(mtime, path_)};
  if (::futimens(fd_, ts) != 0) fail(path_);
}

void Dir::set_attrs(uint32_t value) const {
  if (auto* plan = fh::active(); plan && !fh::before_access(plan, fd_, path_, true)) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  mode_t want = mode_for(st.st_mode & 07777, value);
  if (want != (st.st_mode & 07777)) (void)::fchmod(fd_, want);
}

// ---- FolderLock ------------------------------------------------------------------------------

namespace {
// The folders this thread holds, with how many nested holds each has.
thread_local std::map<std::pair<uint64_t, uint64_t>, int> t_held;
}  // namespace

// A nested acquire on the same thread succeeds by raising the count; another thread or process
// gets FolderBusy at once instead of waiting.
FolderLock FolderLock::acquire(const std::string& folder) {
  int fd = open_or_fail(folder, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    fail(folder, err);
  }
  const auto key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  // This check must come before flock: a second open of the folder has a lock of its own, so the
  // thread would be refused by its own first hold.
  if (auto it = t_held.find(key); it != t_held.end()) {
    ::close(fd);
    ++it->second;
    // -1 marks a nested hold, which owns no descriptor. The outermost one keeps the real lock and
    // has to outlive the nested ones.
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
  // Nested holds lower the count too; the entry goes when it reaches 0, so the next acquire takes
  // the real lock again.
  if (it != t_held.end() && --it->second == 0) t_held.erase(it);
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

// ---- paths -----------------------------------------------------------------------------------

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == SEP) return a + b;
  return a + SEP + b;
}

// Works on the text alone: "a" gives ".", "/a" gives "/", and "/a/b/" gives "/a/b", as the last
// separator is where it cuts.
std::string parent(const std::string& path) {
  auto pos = path.find_last_of(SEP);
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string file_name(const std::string& path) {
  auto pos = path.find_last_of(SEP);
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Works on the text and never looks at links: "/a/./b/../c" gives "/a/c", and ".." at the top is
// dropped, so "/.." gives "/". Repeated and trailing separators vanish, which is what lets
// same_path and is_inside compare plain strings.
std::string absolute(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != SEP) {
    char buf[PATH_MAX];
    std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    full = cwd + SEP + full;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find(SEP, i);
    if (j == std::string::npos) j = full.size();
    std::string c = full.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(std::move(c));
    }
    i = j + 1;
  }
  std::string out;
  for (auto& c : parts) out += SEP + c;
  return out.empty() ? "/" : out;
}

bool same_path(const std::string& a, const std::string& b) { return absolute(a) == absolute(b); }

// Strictly inside: a folder is not inside itself. The separator is checked so that "/ab" does not
// count as inside "/a".
bool is_inside(const std::string& path, const std::string& folder) {
  std::string p = absolute(path), f = absolute(folder);
  if (f == "/") return p != "/";
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == SEP;
}

std::string mount_point_of(const std::string& path) {
  auto m = linux_impl::mount_holding(absolute(path));
  return m ? m->point : "/";
}

bool is_whole_drive(const std::string& path) {
  std::string p = absolute(path);
  if (p == "/") return true;
  std::optional<linux_impl::MountLine> top;  // the last mount at the point covers the others
  for (auto& m : linux_impl::mount_lines())
    if (m.point == p) top = std::move(m);
  // A mount whose root is not "/" shows only a folder of its file system, so it is no whole drive.
  // Btrfs is excepted because its sub-volumes are mounted with such a root.
  return top && is_block_mount(*top) && (top->root == "/" || top->fstype == "btrfs");
}

// Three answers: nothing if `path` is no bound folder, the path under which another mount shows
// the same folder, or an empty string if it is bound but no other mount shows it.
std::optional<std::string> bound_folder(const std::string& path) {
  const std::string p = absolute(path);
  std::optional<linux_impl::MountLine> at;
  const std::vector<linux_impl::MountLine> lines = linux_impl::mount_lines();
  for (const auto& m : lines)
    if (m.point == p) at = m;
  // A btrfs sub-volume is a file system's top of its own, not a bound folder.
  if (!at || at->root == "/" || at->fstype == "btrfs") return std::nullopt;
  // Another mount of the same file system whose folder holds the bound one shows it.
  for (const auto& m : lines) {
    if (m.point == p || m.major != at->major || m.minor != at->minor) continue;
    // With the bound root "/home/data", a mount of "/" at "/mnt" gives "/mnt/home/data".
    if (m.root == "/") return m.point == "/" ? at->root : join(m.point, at->root.substr(1));
    // With the bound root "/home/data", a mount of "/home" at "/h" leaves "data" after cutting 6
    // characters, and so gives "/h/data".
    if (is_inside(at->root, m.root)) return join(m.point, at->root.substr(m.root.size() + 1));
  }
  return std::string();
}

std::string native_rel(std::string_view rel) {
  std::string out(rel);
  std::replace(out.begin(), out.end(), '\\', SEP);
  return out;
}

// ---- environment -----------------------------------------------------------------------------

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string home_dir() { return env("HOME").value_or("/"); }
std::string config_home() { return env("XDG_CONFIG_HOME").value_or(join(home_dir(), ".config")); }
std::string data_home() { return env("XDG_DATA_HOME").value_or(join(home_dir(), ".local/share")); }
std::string state_home() {
  return env("XDG_STATE_HOME").value_or(join(home_dir(), ".local/state"));
}
std::string cache_home() { return env("XDG_CACHE_HOME").value_or(join(home_dir(), ".cache")); }
std::string temp_dir() { return env("TMPDIR").value_or("/tmp"); }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::vector<std::string> system_folders() {
  return {"/usr", "/etc", "/bin", "/sbin", "/lib",  "/lib32", "/lib64", "/libx32", "/boot",
          "/opt", "/var", "/srv", "/snap", "/proc", "/sys",   "/dev",   "/run"};
}

// Read from the environment at each call, so a change made through set_env shows up here.
std::vector<std::string> user_folders() {
  return {home_dir(), config_home(), data_home(), state_home(), cache_home(), temp_dir()};
}

std::string exe_dir() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length. An empty
  // result means that the place is unknown.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return parent(std::string(buf, static_cast<size_t>(n)));
}

// ---- the deletion guard ----------------------------------------------------------------------

namespace {
constexpr const char* GUARD_ATTR = "user.zorvanfennik.guard";
constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// Gives the write bits stored by guard_apply, or nothing if the path has no record. A record of 0
// is still a record: it marks a folder that had no write bits to take.
std::optional<mode_t> read_record(const std::string& path) {
  char buf[32];
  // One byte is left free for the terminating zero that strtoul needs.
  ssize_t n = ::lgetxattr(path.c_str(), GUARD_ATTR, buf, sizeof buf - 1);
  if (n < 0) {
    if (errno == ENODATA) return std::nullopt;
    fail(path);
  }
  buf[n] = 0;
  // Masked, so that whatever the text says, guard_lift can only give back write bits.
  return static_cast<mode_t>(std::strtoul(buf, nullptr, 8)) & WRITE_BITS;
}
}  // namespace

bool guard_supported(const std::string& path) {
  char buf[1];
  if (::lgetxattr(path.c_str(), GUARD_ATTR, buf, 0) >= 0) return true;
  return errno != ENOTSUP && errno != EOPNOTSUPP;
}

// Takes all write bits away and records them: 0644 is stored as "0200" and becomes 0444. Applying
// it again changes nothing.
void guard_apply(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(path);
  if (S_ISLNK(st.st_mode)) return;
  const mode_t taking = st.st_mode & WRITE_BITS;
  const std::optional<mode_t> old = read_record(path);
  // A folder without write bits still gets a record, while a file without them needs none.
  if (taking == 0 && (old || !S_ISDIR(st.st_mode))) return;
  // The record is written while the path can still be written to; the bits go afterwards.
  char text[16];
  // Bits recorded earlier are merged in, so that none is lost: if the record says 0200 and the
  // path has since been given 0220, the new record is 0220.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(taking | old.value_or(0)));
  if (::lsetxattr(path.c_str(), GUARD_ATTR, text, std::strlen(text), 0) != 0) fail(path);
  if (taking && ::chmod(path.c_str(), (st.st_mode & 07777) & ~WRITE_BITS) != 0) fail(path);
}

// Adds the recorded bits to the present mode, leaving other changes made since in place. The bits
// come back before the record goes, because removing a user attribute needs write permission, and
// because a lift broken off midway can then be repeated.
void guard_lift(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(path);
  if (S_ISLNK(st.st_mode)) return;
  const std::optional<mode_t> rec = read_record(path);
  if (!rec) return;
  const mode_t want = (st.st_mode & 07777) | *rec;
  if (want != (st.st_mode & 07777) && ::chmod(path.c_str(), want) != 0) fail(path);
  if (::lremovexattr(path.c_str(), GUARD_ATTR) != 0 && errno != ENODATA) fail(path);
}

// An error while reading counts as "no record", so false does not prove that there is none.
bool guard_recorded(const std::string& path) {
  try {
    return read_record(path).has_value();
  } catch (const OsError&) {
    return false;
  }
}

// ---- time ------------------------------------------------------------------------------------

std::string local_time_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The formatted text has to fit in 63 characters and a terminating zero.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// ---- space -----------------------------------------------------------------------------------

int64_t free_bytes(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return -1;
  if (sv.f_blocks == 0) return -1;  // no size at all (ramfs): free space is unknown, not zero
  // f_bavail is what an ordinary user may still fill, without the blocks reserved for root,
  // counted in units of f_frsize. -1 stands for "unknown", so callers must not take it for an
  // amount.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

// ---- where a path really leads; the process's own safety -------------------------------------

std::string resolved(const std::string& path) {
  char* real = ::realpath(absolute(path).c_str(), nullptr);
  if (!real) return absolute(path);
  std::string out = real;
  std::free(real);
  return out;
}

// Follows the link at the end of `path` step by step and returns the first place that is no link,
// even if nothing exists there, which realpath would refuse.
std::string link_end(const std::string& path) {
  std::string at = absolute(path);
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    // Links that lead in a circle would never end, so after 40 steps the call fails with ELOOP.
    if (hops == 40) fail(path, ELOOP);
    // Some links, such as those under /proc, report a size of 0; PATH_MAX is the room for them.
    std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n < 0) fail(at);
    text.resize(static_cast<size_t>(n));
    // Joined, not normalised: ".." in a link's text means the parent of where it really is.
    at = !text.empty() && text[0] == SEP ? text : join(parent(at), text);
  }
}

// `fn` runs in the child of each later fork, before fork returns there, and cannot be taken back.
void at_fork_child(void (*fn)()) { (void)::pthread_atfork(nullptr, nullptr, fn); }

bool forbid_core_dumps() {
  // Both steps are tried even if the first fails, and true needs both. The dumpable flag is reset
  // when another program is executed, while the limit is passed on to it.
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  struct rlimit none {};  // soft and hard limit 0: no core file, and none can be asked back
  const bool no_core = ::setrlimit(RLIMIT_CORE, &none) == 0;
  return undumpable && no_core;
}

}  // namespace fk::platform
