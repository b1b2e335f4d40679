/*
 * Reads the kernel's mount table afresh on each call and picks from it the mount that holds a
 * path. Fields are split at white space first and unescaped after, since an unescaped space would
 * cut a path in two. A table that can't be opened gives an empty list, and so no holding mount.
 */
#include "fk_core/platform/mountinfo_linux.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace fk::platform::linux_impl {
namespace {

// The table writes space, tab, newline and backslash as three octal digits after a backslash.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountLine> mount_lines() {
  std::vector<MountLine> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent_id, devno, root, point, field;
    ls >> id >> parent_id >> devno >> root >> point;
    // Skips the mount options and the optional fields, whose number varies, up to the lone "-"
    // before the type.
    while (ls >> field && field != "-") {
    }
    MountLine m;
    ls >> m.fstype >> m.source;
    m.point = unescape(point);
    m.root = unescape(root);
    m.source = unescape(m.source);
    if (std::sscanf(devno.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<MountLine> mount_holding(const std::string& path) {
  std::optional<MountLine> best;
  for (auto& m : mount_lines()) {
    // The separator check keeps "/mnt/ab" from being held by "/mnt/a".
    const bool holds =
        m.point == path || m.point == "/" ||
        (path.size() > m.point.size() && path.compare(0, m.point.size(), m.point) == 0 &&
         path[m.point.size()] == '/');
    if (holds && (!best || m.point.size() >= best->point.size())) best = std::move(m);
  }
  return best;
}

}  // namespace fk::platform::linux_impl
