/*
 * Keeps the checks' file changes inside one throw-away folder. The linker sends the program's file
 * calls to the __wrap_ functions at the end; while an Armed object lives, these work out the real
 * place a writing call would touch, and either pass it on to the __real_ function or note it and
 * fail with EPERM. The noted calls wait in a shared list until take_refused_writes collects them.
 * sandbox_root has to run before the core is asked for any path, because it also redirects the
 * environment. The state is plain globals without a lock.
 */
#include "fuzz/sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

// The real calls behind the `--wrap` options of the programs that link this file.
extern "C" {
// With --wrap=open the linker binds calls of open to __wrap_open and __real_open to the C
// library's function. This reaches the objects being linked, not calls made within a shared
// library.
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_openat64(int dirfd, const char* path, int flags, ...);
int __real_creat(const char* path, mode_t mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dirfd, const char* path, mode_t mode);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromfd, const char* from, int tofd, const char* to);
int __real_renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags);
int __real_unlink(const char* path);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_rmdir(const char* path);
int __real_chmod(const char* path, mode_t mode);
int __real_fchmod(int fd, mode_t mode);
int __real_fchmodat(int dirfd, const char* path, mode_t mode, int flags);
int __real_chown(const char* path, uid_t uid, gid_t gid);
int __real_lchown(const char* path, uid_t uid, gid_t gid);
int __real_fchown(int fd, uid_t uid, gid_t gid);
int __real_fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags);
int __real_utimensat(int dirfd, const char* path, const struct timespec times[2], int flags);
int __real_futimens(int fd, const struct timespec times[2]);
int __real_link(const char* from, const char* to);
int __real_linkat(int fromfd, const char* from, int tofd, const char* to, int flags);
int __real_symlink(const char* target, const char* path);
int __real_symlinkat(const char* target, int dirfd, const char* path);
int __real_truncate(const char* path, off_t size);
int __real_ftruncate(int fd, off_t size);
int __real_fallocate(int fd, int mode, off_t offset, off_t len);
int __real_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int __real_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __real_removexattr(const char* path, const char* name);
int __real_lremovexattr(const char* path, const char* name);
int __real_fremovexattr(int fd, const char* name);
}

namespace fk::fuzz {
namespace {

namespace fs = std::filesystem;

// Holds for the whole process, not for one thread.
bool g_armed = false;
std::string g_root;  // real path of the throw-away folder
// One text for each refused call, as "call path".
std::vector<std::string> g_refused;
// Numbers the run folders, so that no name is used twice in a process.
unsigned long g_run = 0;
std::string g_run_dir;

// Asks the kernel which file a descriptor stands for. The fallback text, like the names of pipes
// and sockets, does not start with the root, so an armed call on it is refused.
std::string fd_path(int fd) {
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n < 0) return "(descriptor " + std::to_string(fd) + ")";
  // readlink does not end the text with a zero byte, so the length is needed.
  return std::string(buf, static_cast<size_t>(n));
}

// Tidies a path by its text alone, without looking at the disk or following links: "/a/./b/../c"
// gives "/a/c". A ".." at the top stays at the top, and the result is always absolute.
std::string lexical(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The end itself is included, so a last part without a slash after it is handled like the
  // others.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& c : parts) out += "/" + c;
  return out.empty() ? "/" : out;
}

// realpath fails when a part of the path does not exist; then the tidied text has to do.
std::string real_or_lexical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return lexical(path);
}

// Where a call on (dirfd, path) acts: the real folder that holds the last component, joined
// with that component; the real end of the path where the call follows a link standing there.
std::string target_of(int dirfd, const char* path, bool follow_last, int hops = 0) {
  // Without a name the call concerns the descriptor itself, or the current folder.
  if (!path || !*path) return dirfd == AT_FDCWD ? real_or_lexical(".") : fd_path(dirfd);
  // One name in an open folder, as the core's folder walks make every call: the descriptor's
  // path is already the real one, so only a link standing at the name needs resolving. (Doing
  // it through realpath made each call read every component's link, which with deep recorded
  // paths was most of an entry check's time.)
  if (dirfd != AT_FDCWD && !std::strchr(path, '/') && std::strcmp(path, ".") != 0 &&
      std::strcmp(path, "..") != 0) {
    const std::string base = fd_path(dirfd);
    // Looks at the name itself, not at what a link there leads to.
    auto link_there = [&] {
      struct stat st {};
      return ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    };
    // The short way needs an absolute, still existing folder and no link to follow; with /r/v
    // open, "a" gives "/r/v/a". Everything else takes the longer way below.
    if (!base.empty() && base[0] == '/' && !base.ends_with(" (deleted)") &&
        !(follow_last && link_there()))
      return base == "/" ? "/" + std::string(path) : base + "/" + path;
  }
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else {
    std::string base;
    // Relative paths are made absolute by text first; links are resolved further down.
    if (dirfd == AT_FDCWD) {
      char cwd[PATH_MAX];
      base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    } else {
      base = fd_path(dirfd);
    }
    full = base + "/" + path;
  }
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  // There is always a slash to find: the path was absolute or has just been joined with one.
  const size_t slash = full.find_last_of('/');
  const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
  const std::string last = full.substr(slash + 1);
  // These have no name of their own in the parent, so the whole path is resolved.
  if (last.empty() || last == "." || last == "..") return real_or_lexical(full);
  char buf[PATH_MAX];
  // Works when the end exists; a file yet to be created comes to the steps below.
  if (follow_last && ::realpath(full.c_str(), buf)) return buf;
  // The parent is resolved on its own, so a link among the folders is seen even if the last name
  // is new.
  const std::string p = real_or_lexical(parent);
  if (follow_last) {
    // A link to nothing yet: creating through it makes its target, wherever that is.
    const ssize_t n = ::readlink(full.c_str(), buf, sizeof buf - 1);
    // Links that lead to each other would go on for ever. 40 is also where Linux stops following
    // them.
    if (n > 0 && hops < 40) {
      std::string to(buf, static_cast<size_t>(n));
      // A relative link counts from the folder it stands in, not from the current one: in /r/v,
      // "../../etc/y" becomes "/r/v/../../etc/y" and then "/etc/y", outside the root /r.
      if (to[0] != '/') to = (p == "/" ? "" : p) + "/" + to;
      return target_of(AT_FDCWD, to.c_str(), true, hops + 1);
    }
  }
  return p == "/" ? "/" + last : p + "/" + last;
}

// The slash after the root is required; otherwise "/tmp/rest" would count as inside "/tmp/r". An
// empty root would match every absolute path, so the root must be set before arming.
bool inside(const std::string& where) {
  return where == g_root || (where.size() > g_root.size() &&
                             where.compare(0, g_root.size(), g_root) == 0 &&
                             where[g_root.size()] == '/');
}

// True when the call may go ahead; otherwise records it and sets errno.
bool allowed(const char* call, const std::string& where) {
  if (!g_armed || inside(where)) return true;
  // The caller just sees a failed call and may well handle it; this note is what lets the check
  // learn of it afterwards.
  g_refused.push_back(std::string(call) + " " + where);
  // Set last, so that building the note cannot change it.
  errno = EPERM;
  return false;
}

bool at_ok(const char* call, int dirfd, const char* path, bool follow) {
  // Resolving costs several system calls, so it is left out while the guard is off.
  if (!g_armed) return true;
  return allowed(call, target_of(dirfd, path, follow));
}

// Judged by the file the descriptor stands for now; it may have been opened before the guard was
// armed.
bool fd_ok(const char* call, int fd) {
  if (!g_armed) return true;
  return allowed(call, fd_path(fd));
}

// Reading alone sets none of these bits. O_TMPFILE contains the O_DIRECTORY bit, so it is compared
// whole; otherwise opening a folder to read would count as writing.
bool writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

// The caller passes a mode just with these flags; fetching an argument that was not passed is
// undefined behaviour.
mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int))
                                                               : 0;
}

// abort() skips exit handlers, so the folder stays behind when the fuzz program stops on a
// Finding.
void remove_at_exit() {
  if (!g_root.empty()) remove_tree(g_root);
}

}  // namespace

// The first call makes the folder and redirects the environment; later calls return the same path.
const std::string& sandbox_root() {
  if (!g_root.empty()) return g_root;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/fk-fuzz-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, in the string's own buffer.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("fk-fuzz: mkdtemp");
    std::abort();
  }
  // Stored with links resolved, because target_of gives resolved paths: with a TMPDIR reached
  // through a link, the two would otherwise not match.
  g_root = real_or_lexical(tmpl);
  for (const char* sub : {"home", "config", "data", "state", "cache"})
    ::mkdir((g_root + "/" + sub).c_str(), 0700);
  ::setenv("HOME", (g_root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_root + "/data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (g_root + "/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_root + "/cache").c_str(), 1);
  // No desktop keyring: the sealing secret lives in the data folder above.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  ::setenv("XDG_RUNTIME_DIR", (g_root + "/no-runtime").c_str(), 1);
  // Registered after the root is set, once per process.
  std::atexit(remove_at_exit);
  return g_root;
}

// Gives each input an empty folder: run1, then run2 and so on. The folder of the previous call is
// removed, so its paths are no longer valid.
std::string fresh_run_dir() {
  const std::string& root = sandbox_root();
  if (!g_run_dir.empty()) remove_tree(g_run_dir);
  g_run_dir = root + "/run" + std::to_string(++g_run);
  ::mkdir(g_run_dir.c_str(), 0700);
  return g_run_dir;
}

// The root comes first: creating it is itself writing, and inside() compares against it.
Armed::Armed() {
  sandbox_root();
  g_armed = true;
}
// Also runs when a check throws. Guards are not counted, so the end of an inner one disarms an
// outer one too.
Armed::~Armed() { g_armed = false; }

std::vector<std::string> take_refused_writes() {
  std::vector<std::string> out;
  // The swap empties the shared list, so a refused call is reported once.
  out.swap(g_refused);
  return out;
}

// Deletes a tree even if folders in it have lost their permissions. Errors go into ec and are not
// thrown.
void remove_tree(const std::string& path) {
  std::error_code ec;
  ::chmod(path.c_str(), 0700);
  // The iterator enters a folder on the next increment, so the chmod in the loop comes in time to
  // open it.
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links and could change a folder elsewhere, so links are passed over;
    // remove_all deletes the link, not its target.
    if (!it->is_symlink(ec) && it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, ec);
}

}  // namespace fk::fuzz

using fk::fuzz::at_ok;
using fk::fuzz::fd_ok;

extern "C" {

// An open for reading passes unchecked, wherever it leads. For writing, a link at the end of the
// path is followed unless O_NOFOLLOW is set, as the real call does.
int __wrap_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = fk::fuzz::mode_arg(flags, ap);
  va_end(ap);
  if (fk::fuzz::writes(flags) && !at_ok("open", AT_FDCWD, path, !(flags & O_NOFOLLOW))) return -1;
  return __real_open(path, flags, mode);
}
// A separate symbol in the C library, which needs its own wrapper.
int __wrap_open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = fk::fuzz::mode_arg(flags, ap);
  va_end(ap);
  if (fk::fuzz::writes(flags) && !at_ok("open64", AT_FDCWD, path, !(flags & O_NOFOLLOW)))
    return -1;
  return __real_open64(path, flags, mode);
}
// A relative path counts from dirfd here, so the descriptor goes into the check.
int __wrap_openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = fk::fuzz::mode_arg(flags, ap);
  va_end(ap);
  if (fk::fuzz::writes(flags) && !at_ok("openat", dirfd, path, !(flags & O_NOFOLLOW))) return -1;
  return __real_openat(dirfd, path, flags, mode);
}
int __wrap_openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = fk::fuzz::mode_arg(flags, ap);
  va_end(ap);
  if (fk::fuzz::writes(flags) && !at_ok("openat64", dirfd, path, !(flags & O_NOFOLLOW)))
    return -1;
  return __real_openat64(dirfd, path, flags, mode);
}
// Always creates or truncates, so there are no flags to test.
int __wrap_creat(const char* path, mode_t mode) {
  return at_ok("creat", AT_FDCWD, path, true) ? __real_creat(path, mode) : -1;
}
// mkdir does not follow a link standing at the new name.
int __wrap_mkdir(const char* path, mode_t mode) {
  return at_ok("mkdir", AT_FDCWD, path, false) ? __real_mkdir(path, mode) : -1;
}
int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  return at_ok("mkdirat", dirfd, path, false) ? __real_mkdirat(dirfd, path, mode) : -1;
}
// Both ends change, so both must lie inside. A link is renamed itself, not its target; if the
// first name is refused, the second is not looked at.
int __wrap_rename(const char* from, const char* to) {
  return at_ok("rename", AT_FDCWD, from, false) && at_ok("rename", AT_FDCWD, to, false)
             ? __real_rename(from, to)
             : -1;
}
int __wrap_renameat(int fromfd, const char* from, int tofd, const char* to) {
  return at_ok("renameat", fromfd, from, false) && at_ok("renameat", tofd, to, false)
             ? __real_renameat(fromfd, from, tofd, to)
             : -1;
}
int __wrap_renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  return at_ok("renameat2", fromfd, from, false) && at_ok("renameat2", tofd, to, false)
             ? __real_renameat2(fromfd, from, tofd, to, flags)
             : -1;
}
// Removes the link itself, so a link inside that points outside may be deleted.
int __wrap_unlink(const char* path) {
  return at_ok("unlink", AT_FDCWD, path, false) ? __real_unlink(path) : -1;
}
int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  return at_ok("unlinkat", dirfd, path, false) ? __real_unlinkat(dirfd, path, flags) : -1;
}
int __wrap_rmdir(const char* path) {
  return at_ok("rmdir", AT_FDCWD, path, false) ? __real_rmdir(path) : -1;
}
// Follows a link, so the target is what counts.
int __wrap_chmod(const char* path, mode_t mode) {
  return at_ok("chmod", AT_FDCWD, path, true) ? __real_chmod(path, mode) : -1;
}
int __wrap_fchmod(int fd, mode_t mode) {
  return fd_ok("fchmod", fd) ? __real_fchmod(fd, mode) : -1;
}
// The flag decides whether the link or its target is changed, and the check follows suit.
int __wrap_fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  return at_ok("fchmodat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW))
             ? __real_fchmodat(dirfd, path, mode, flags)
             : -1;
}
int __wrap_chown(const char* path, uid_t uid, gid_t gid) {
  return at_ok("chown", AT_FDCWD, path, true) ? __real_chown(path, uid, gid) : -1;
}
int __wrap_lchown(const char* path, uid_t uid, gid_t gid) {
  return at_ok("lchown", AT_FDCWD, path, false) ? __real_lchown(path, uid, gid) : -1;
}
int __wrap_fchown(int fd, uid_t uid, gid_t gid) {
  return fd_ok("fchown", fd) ? __real_fchown(fd, uid, gid) : -1;
}
int __wrap_fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  return at_ok("fchownat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW))
             ? __real_fchownat(dirfd, path, uid, gid, flags)
             : -1;
}
// Changed times count as writing too.
int __wrap_utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  return at_ok("utimensat", dirfd, path, !(flags & AT_SYMLINK_NOFOLLOW))
             ? __real_utimensat(dirfd, path, times, flags)
             : -1;
}
int __wrap_futimens(int fd, const struct timespec times[2]) {
  return fd_ok("futimens", fd) ? __real_futimens(fd, times) : -1;
}
// Judged by the new name, which is the folder entry the call makes.
int __wrap_link(const char* from, const char* to) {
  return at_ok("link", AT_FDCWD, to, false) ? __real_link(from, to) : -1;
}
int __wrap_linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  return at_ok("linkat", tofd, to, false) ? __real_linkat(fromfd, from, tofd, to, flags) : -1;
}
// The target is just text here and may point anywhere; a later write through the link is resolved
// by target_of.
int __wrap_symlink(const char* target, const char* path) {
  return at_ok("symlink", AT_FDCWD, path, false) ? __real_symlink(target, path) : -1;
}
int __wrap_symlinkat(const char* target, int dirfd, const char* path) {
  return at_ok("symlinkat", dirfd, path, false) ? __real_symlinkat(target, dirfd, path) : -1;
}
int __wrap_truncate(const char* path, off_t size) {
  return at_ok("truncate", AT_FDCWD, path, true) ? __real_truncate(path, size) : -1;
}
// Here and in the other descriptor calls there is no path to resolve, just the open file.
int __wrap_ftruncate(int fd, off_t size) {
  return fd_ok("ftruncate", fd) ? __real_ftruncate(fd, size) : -1;
}
int __wrap_fallocate(int fd, int mode, off_t offset, off_t len) {
  return fd_ok("fallocate", fd) ? __real_fallocate(fd, mode, offset, len) : -1;
}
// Follows a link at the end of the path; the variant with l in front works on the link itself.
int __wrap_setxattr(const char* path, const char* name, const void* value, size_t size,
                    int flags) {
  return at_ok("setxattr", AT_FDCWD, path, true) ? __real_setxattr(path, name, value, size, flags)
                                                 : -1;
}
int __wrap_lsetxattr(const char* path, const char* name, const void* value, size_t size,
                     int flags) {
  return at_ok("lsetxattr", AT_FDCWD, path, false)
             ? __real_lsetxattr(path, name, value, size, flags)
             : -1;
}
int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return fd_ok("fsetxattr", fd) ? __real_fsetxattr(fd, name, value, size, flags) : -1;
}
// Removing follows the same rule as setting: the plain call is judged by the link's target, the l
// variant by the link.
int __wrap_removexattr(const char* path, const char* name) {
  return at_ok("removexattr", AT_FDCWD, path, true) ? __real_removexattr(path, name) : -1;
}
int __wrap_lremovexattr(const char* path, const char* name) {
  return at_ok("lremovexattr", AT_FDCWD, path, false) ? __real_lremovexattr(path, name) : -1;
}
int __wrap_fremovexattr(int fd, const char* name) {
  return fd_ok("fremovexattr", fd) ? __real_fremovexattr(fd, name) : -1;
}

}  // extern "C"
