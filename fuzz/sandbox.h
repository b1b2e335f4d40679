// The throw-away folder every fuzz check works in, and the write guard that proves nothing is
// written anywhere else.
//
// The guard sits between the core and the system: the fuzz programs and the corpus tests are
// linked with `--wrap` for every call that creates, changes or removes a file system entry
// (open for writing, mkdir, rename, unlink, chmod, utimensat, xattrs, ...). While the guard is
// armed, such a call whose target lies outside the throw-away folder is refused (EPERM) and
// recorded, so a fault can neither harm the machine nor go unnoticed.
#pragma once

#include <string>
#include <vector>

namespace fk::fuzz {

// Creates the throw-away folder once per process (below $TMPDIR or /tmp), points HOME and the
// XDG folders into it and switches the desktop keyring off, so that nothing the core reads
// or writes by default lies outside it. Returns its real path.
const std::string& sandbox_root();

// A fresh, empty folder below the root for one input; the previous one is removed first.
std::string fresh_run_dir();

// Arms the guard for the life of the object (the calls it makes are checked).
class Armed {
 public:
  Armed();
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

// What the guard refused since the last call ("call path" lines); clears the list.
std::vector<std::string> take_refused_writes();

// Removes a tree even where restored permissions took write bits away.
void remove_tree(const std::string& path);

}  // namespace fk::fuzz
