// Folders opened by descriptor (Dir): everything below them is reached without following a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/errors.h"
#include "fk_core/platform/fault_hooks_linux.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/syscalls_linux.h"

namespace fk::platform {

using linux_impl::fail;
using linux_impl::kind_of_mode;
using linux_impl::list_fd;
using linux_impl::MAKER_NOTE;
using linux_impl::MAKER_NOTE_MAX;
using linux_impl::mode_for;
using linux_impl::open_or_fail;
using linux_impl::status_from;
using linux_impl::to_timespec;
namespace fh = fault_hooks;

namespace {

// Whether `fd` lies on one of Linux's own local file systems, which keep what POSIX asks of them:
// a flush reaches the device (memory, for tmpfs), and a new file has the bits and the owner it
// was made with. False when that cannot be told.
bool on_native_fs(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return false;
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

}  // namespace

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

Dir Dir::open(const std::string& path) {
  return Dir(open_or_fail(path, O_RDONLY | O_DIRECTORY), path);
}

Dir Dir::child(const std::string& name, bool create, bool* made) const {
  std::string p = join(path_, name);
  if (made) *made = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Dir(fd, p);
    int err = errno;
    if (err == ENOENT && create) {
      auto* plan = fh::active();
      if (plan) fh::before_create(plan, fd_, path_, name);
      if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
        if (errno != EEXIST) fail(p);
      } else {
        if (made) *made = true;
        if (plan) fh::after_create(plan, fd_, path_, name, true);
      }
      continue;
    }
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      throw LinkInTheWay{};
    fail(p, err);
  }
  fail(p, ENOENT);
}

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

bool Dir::rename_unless_taken(const std::string& from, const std::string& to) const {
  auto* plan = fh::active();
  if (plan) fh::before_rename(plan, fd_, path_, from, to);
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) {
    if (plan) fh::after_rename(plan);
    return true;
  }
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) fail(join(path_, from), err);
  // No renaming without replacing here: a hard link never replaces either.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) == 0) {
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
  if (!still_held()) {
    ::close(hold);
    return false;
  }
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    err = errno;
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
  if (n <= 0) return std::nullopt;
  return Noted{std::string(buf, static_cast<size_t>(n)), status_from(st, join(path_, name))};
}

void Dir::drop_maker_note(const std::string& name) const {
  const std::string at = "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
  if (::lremovexattr(at.c_str(), MAKER_NOTE) == 0 || errno != ENOENT) return;
  // No /proc: through the file itself.
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fremovexattr(fd, MAKER_NOTE);
  ::close(fd);
}


File Dir::create_noted_file(const std::string& name, uint32_t mode,
                            const std::function<std::string(uint64_t ino)>& note,
                            bool& kept) const {
  int tmp = kept ? ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            static_cast<mode_t>(mode & 07777))
                 : -1;
  if (tmp >= 0) {
    struct stat st {};
    if (::fstat(tmp, &st) != 0) {
      ::close(tmp);
      fail(join(path_, name));
    }
    const std::string text = note(static_cast<uint64_t>(st.st_ino));
    if (::fsetxattr(tmp, MAKER_NOTE, text.data(), text.size(), 0) != 0) {
      ::close(tmp);
      kept = false;  // a file system that keeps no notes (or none this long)
      return create_file(name, true, mode);
    }
    auto* plan = fh::active();
    if (plan) fh::before_create(plan, fd_, path_, name);
    const std::string self = "/proc/self/fd/" + std::to_string(tmp);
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
  if (kept) kept = f.set_maker_note(note(f.status().ino));
  return f;
}

bool Dir::decides_new_bits() const {
  // A folder of another group may give a new file its group: by its set-group bit, or on a
  // file system mounted to do so for every folder (ext4's "grpid").
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || (st.st_mode & S_ISGID) || st.st_gid != ::getegid()) return true;
  if (!on_native_fs(fd_)) return true;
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

void Dir::sync_fs() const {
  if (auto* plan = fh::active()) return fh::sync_fs(plan, fd_, path_);
  if (::syncfs(fd_) != 0) fail(path_);
}

bool Dir::flush_reaches_device() const { return on_native_fs(fd_); }

bool Dir::keeps_notes() const {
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

}  // namespace fk::platform
