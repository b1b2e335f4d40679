// The attribute word of a path, read and applied.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "fk_core/errors.h"
#include "fk_core/platform/fault_hooks_linux.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/syscalls_linux.h"

namespace fk::platform {

using linux_impl::attrs_of;
using linux_impl::HookFd;
using linux_impl::mode_for;
namespace fh = fault_hooks;

uint32_t get_attrs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return attrs_of(st, file_name(path));
}

void set_attrs(const std::string& path, uint32_t value) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if (auto* plan = fh::active()) {
    HookFd h(path, false);
    if (!fh::before_access(plan, h.fd, path, true)) return;
  }
  mode_t want = mode_for(st.st_mode & 07777, value);
  if (want != (st.st_mode & 07777)) (void)::chmod(path.c_str(), want);
}

}  // namespace fk::platform
