#include "fk_core/folder_op.h"

#include <cerrno>

#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/folder_lock.h"
#include "fk_core/ignored.h"
#include "fk_core/vault.h"

namespace fk {
namespace inside {

namespace pf = platform;

// Only one operation changes a vault folder at a time, in this process or any other.
pf::FolderLock hold(const std::string& folder) { return pf::FolderLock::acquire(folder); }

// The folder an operation holds, opened once by its path: whether the path still leads to it.
// Everything the operation does goes through the descriptor, so a folder moved away and
// replaced (by a link to another folder, say) changes nothing elsewhere; the operation ends as
// soon as it notices, rather than go on with a folder the user no longer sees at its place.
void check_in_place(const pf::Dir& root, const std::string& folder) {
  bool same = false;
  ignore_failure("unreachable at its path counts as moved", [&] {
    const pf::Status now = pf::Dir::open(folder).status();
    const pf::Status held = root.status();
    same = now.dev == held.dev && now.ino == held.ino;
  });
  if (!same) throw FolderMoved(folder);
}

// The folder an operation is about to work on: the one its lock holds.
pf::Dir open_held(const std::string& folder, const pf::FolderLock& held) {
  pf::Dir root = pf::Dir::open(folder);
  if (!held.holds(root.status())) throw FolderMoved(folder);
  return root;
}

}  // namespace inside

platform::FolderLock hold_folder(const std::string& folder) { return inside::hold(folder); }


}  // namespace fk
