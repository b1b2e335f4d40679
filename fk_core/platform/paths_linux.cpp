// Paths as text, the mounts that hold them, and where a path really leads.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fk_core/platform/mountinfo_linux.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/syscalls_linux.h"

namespace fk::platform {

using linux_impl::fail;

namespace {

// A major number of 0 marks a file system without a block device number of its own. Btrfs has such
// numbers too, though its source is a device, hence the second test.
bool is_block_mount(const linux_impl::MountLine& m) {
  return m.major != 0 || m.source.rfind("/dev/", 0) == 0;
}

}  // namespace

// ---- paths -----------------------------------------------------------------------------------

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == SEP) return a + b;
  return a + SEP + b;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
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

// Normalises the text without looking at the disk, so links aren't followed: "/a/./b/../c" gives
// "/a/c" even if b is a link elsewhere.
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
      // At the top ".." stays at the top: "/../a" gives "/a".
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

// A folder isn't inside itself.
bool is_inside(const std::string& path, const std::string& folder) {
  std::string p = absolute(path), f = absolute(folder);
  if (f == "/") return p != "/";
  // The separator must follow the prefix, or "/a/bc" would pass as inside "/a/b".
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
  // Mounted from its top, not a folder bound from elsewhere. A btrfs sub-volume has a root such as
  // "/home" and still counts.
  return top && is_block_mount(*top) && (top->root == "/" || top->fstype == "btrfs");
}

// Three answers: nothing when the path is no bound folder, the path where the same folder also
// shows, or an empty string when it is bound but no other mount shows it.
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
    // Equal device numbers mean the same file system.
    if (m.point == p || m.major != at->major || m.minor != at->minor) continue;
    // With root "/data/x" bound and the file system's top at "/mnt", this gives "/mnt/data/x". The
    // leading separator is cut because join adds one.
    if (m.root == "/") return m.point == "/" ? at->root : join(m.point, at->root.substr(1));
    // With "/data" mounted at "/srv", the bound "/data/x" shows as "/srv/x".
    if (is_inside(at->root, m.root)) return join(m.point, at->root.substr(m.root.size() + 1));
  }
  return std::string();
}

// Turns every backslash into the separator, so a name that itself holds one can't be expressed in
// rel.
std::string native_rel(std::string_view rel) {
  std::string out(rel);
  std::replace(out.begin(), out.end(), '\\', SEP);
  return out;
}

// ---- where a path really leads ------------------------------------------------------------

std::string resolved(const std::string& path) {
  // realpath needs the whole path to exist; otherwise the answer is the normalised text, with its
  // links unresolved. The result is allocated by the C library and freed here.
  char* real = ::realpath(absolute(path).c_str(), nullptr);
  if (!real) return absolute(path);
  std::string out = real;
  std::free(real);
  return out;
}

// Follows links only at the last part of the path, one hop at a time. Unlike resolved, it also
// gives the end of a link whose target is missing: the first path that is not a link or can't be
// examined.
std::string link_end(const std::string& path) {
  std::string at = absolute(path);
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    // Forty links are followed; a further one is taken for a loop and throws.
    if (hops == 40) fail(path, ELOOP);
    // Links in /proc report a size of 0, so those get the largest path length instead.
    std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n < 0) fail(at);
    text.resize(static_cast<size_t>(n));
    // Joined, not normalised: ".." in a link's text means the parent of where it really is.
    at = !text.empty() && text[0] == SEP ? text : join(parent(at), text);
  }
}

}  // namespace fk::platform
