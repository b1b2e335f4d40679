// The mount table of this process, as /proc/self/mountinfo gives it. Internal to the Linux
// implementation of the platform seam.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fk::platform::linux_impl {

struct MountLine {
  std::string point;   // unescaped
  std::string root;    // the folder of the file system mounted there: "/" unless bound, unescaped
  std::string source;  // unescaped
  std::string fstype;
  unsigned major = 0;
  unsigned minor = 0;
};

// In the order of the table: a later line mounts over an earlier one at the same point.
std::vector<MountLine> mount_lines();
// The mount that holds an absolute, normalised path: the longest mount point that is the path
// or contains it; of several at one point, the last (it mounts over the others).
std::optional<MountLine> mount_holding(const std::string& path);

}  // namespace fk::platform::linux_impl
