// The deletion guard: the write bits taken off a path, and their record in an extended attribute
// of its own.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/syscalls_linux.h"

namespace fk::platform {

using linux_impl::fail;

// ---- the deletion guard ----------------------------------------------------------------------

namespace {
// The record is this attribute: an octal text of the write bits taken off, such as "0200".
constexpr const char* GUARD_ATTR = "user.zorvanfennik.guard";
constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// Empty means the path has no record. Another failure, including a file system without extended
// attributes, throws, so it can't be mistaken for "not guarded".
std::optional<mode_t> read_record(const std::string& path) {
  char buf[32];
  ssize_t n = ::lgetxattr(path.c_str(), GUARD_ATTR, buf, sizeof buf - 1);
  if (n < 0) {
    if (errno == ENODATA) return std::nullopt;
    fail(path);
  }
  buf[n] = 0;
  // Masked, so whatever the text holds, lifting the guard can only give write bits back.
  return static_cast<mode_t>(std::strtoul(buf, nullptr, 8)) & WRITE_BITS;
}
}  // namespace

// Asks with size 0, so no value is read. A missing attribute still means yes: only the "not
// supported" errors say no.
bool guard_supported(const std::string& path) {
  char buf[1];
  if (::lgetxattr(path.c_str(), GUARD_ATTR, buf, 0) >= 0) return true;
  return errno != ENOTSUP && errno != EOPNOTSUPP;
}

void guard_apply(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(path);
  // chmod follows a link, so going on would change its target.
  if (S_ISLNK(st.st_mode)) return;
  const mode_t taking = st.st_mode & WRITE_BITS;
  const std::optional<mode_t> old = read_record(path);
  // A file without write bits gets no record. A folder without them gets "0000" once, so that it
  // still counts as recorded.
  if (taking == 0 && (old || !S_ISDIR(st.st_mode))) return;
  // The record is written while the path can still be written to; the bits go afterwards.
  char text[16];
  // Bits from an earlier record are kept: mode 0644 records "0200" and becomes 0444; if 0020 is
  // set later, a second call records "0220".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(taking | old.value_or(0)));
  if (::lsetxattr(path.c_str(), GUARD_ATTR, text, std::strlen(text), 0) != 0) fail(path);
  if (taking && ::chmod(path.c_str(), (st.st_mode & 07777) & ~WRITE_BITS) != 0) fail(path);
}

void guard_lift(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(path);
  if (S_ISLNK(st.st_mode)) return;
  const std::optional<mode_t> rec = read_record(path);
  if (!rec) return;
  // Added to the present mode, so other changes made since stay: 0444 with record 0200 gives 0644.
  const mode_t want = (st.st_mode & 07777) | *rec;
  if (want != (st.st_mode & 07777) && ::chmod(path.c_str(), want) != 0) fail(path);
  // Last, once the path can be written to again; if chmod fails, the record is still there for
  // another attempt.
  if (::lremovexattr(path.c_str(), GUARD_ATTR) != 0 && errno != ENODATA) fail(path);
}

bool guard_recorded(const std::string& path) {
  try {
    return read_record(path).has_value();
  } catch (const OsError&) {
    return false;
  }
}

}  // namespace fk::platform
