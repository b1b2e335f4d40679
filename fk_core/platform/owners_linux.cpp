// Who this process makes files as, which owners and groups it may give them, and its creation
// mask.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/platform/platform.h"

namespace fk::platform {

bool may_change_owner() { return ::geteuid() == 0; }

std::pair<uint32_t, uint32_t> maker_ids() { return {::geteuid(), ::getegid()}; }

// Empty when the status file can't be read or has no usable Umask line.
std::optional<uint32_t> creation_mask() {
  // umask() itself would set the mask for every thread while it is read.
  std::string status;
  try {
    status = read_all("/proc/self/status");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The newline ties the match to the start of a line; the 7 added below is the length of this
  // text.
  const size_t at = status.find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  uint32_t mask = 0;
  size_t i = status.find_first_not_of(" \t", at + 7);
  size_t digits = 0;
  // Octal: "0022" gives 2 * 8 + 2 = 18, which is 022.
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i, ++digits)
    mask = mask * 8 + static_cast<uint32_t>(status[i] - '0');
  if (digits == 0 || digits > 4) return std::nullopt;
  return mask & 0777;
}

// The groups are read once, on the first call, and kept for the life of the process; later changes
// to them aren't seen.
bool may_give_group(uint32_t gid) {
  static const std::vector<gid_t> groups = [] {
    // The effective group goes in first, as getgroups need not list it.
    std::vector<gid_t> out(1, ::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      std::vector<gid_t> more(static_cast<size_t>(n));
      const int got = ::getgroups(n, more.data());
      if (got > 0) out.insert(out.end(), more.begin(), more.begin() + got);
    }
    return out;
  }();
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

// Asks the user database, not this process, so it works for any uid; an unknown user is in no
// group.
bool user_in_group(uint32_t uid, uint32_t gid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // ERANGE means the buffer is too small for the entry: it doubles until the entry fits.
  while (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (!found) return false;
  if (found->pw_gid == static_cast<gid_t>(gid)) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    // When the array is too small this returns -1 and puts the number needed in n, which sizes the
    // next round.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // A failure that asks for no more room would repeat for ever, so it ends as "not in the
    // group".
    if (n <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<size_t>(n));
  }
  return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
}

}  // namespace fk::platform
