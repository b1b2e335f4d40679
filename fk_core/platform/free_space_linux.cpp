// The free space of a volume.
#include <sys/statvfs.h>

#include <cstdint>
#include <string>

#include "fk_core/platform/platform.h"

namespace fk::platform {

// ---- space -----------------------------------------------------------------------------------

int64_t free_bytes(const std::string& path) {
  struct statvfs sv {};
  if (::statvfs(path.c_str(), &sv) != 0) return -1;
  if (sv.f_blocks == 0) return -1;  // no size at all (ramfs): free space is unknown, not zero
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

}  // namespace fk::platform
