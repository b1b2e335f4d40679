// Snapshots of a folder tree, for comparing a folder before locking with the same folder after
// opening it again.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "test_util.h"

namespace fk::test {

struct Item {
  char kind = '?';  // f file, d directory, l link
  std::string content;
  double mtime = 0;
  bool read_only = false;
  bool operator==(const Item& o) const {
    // Times travel as doubles: below a microsecond they may round.
    return kind == o.kind && content == o.content && read_only == o.read_only &&
           (kind == 'd' || std::abs(mtime - o.mtime) < 1e-6);
  }
};

using Tree = std::map<std::string, Item>;

// Every item below `root` by relative path. Top-level names for which `skip` answers true are
// left out.
template <typename Skip>
Tree snapshot(const std::filesystem::path& root, Skip skip) {
  Tree t;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    if (it.depth() == 0 && skip(it->path().filename().string())) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    Item item;
    item.mtime =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    item.read_only = !(st.st_mode & S_IWUSR);
    if (S_ISLNK(st.st_mode)) {
      item.kind = 'l';
      item.content = std::filesystem::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      item.kind = 'd';
    } else {
      item.kind = 'f';
      item.content = read_file(it->path());
    }
    t[rel] = item;
  }
  return t;
}

inline Tree snapshot(const std::filesystem::path& root) {
  return snapshot(root, [](const std::string&) { return false; });
}

}  // namespace fk::test
