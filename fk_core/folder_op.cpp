#include "fk_core/folder_op.h"

#include <cerrno>

#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/folder_lock.h"

namespace fk {
namespace inside {

namespace pf = platform;

// Only one operation changes a vault folder at a time, in this process or any other.
pf::FolderLock hold(const std::string& folder) {
  try {
    return pf::FolderLock::acquire(folder);
  } catch (const pf::FolderLock::Busy&) {
    throw FolderBusy();
  }
}

// The folder an operation holds, opened once by its path: whether the path still leads to it.
// Everything the operation does goes through the descriptor, so a folder moved away and
// replaced (by a link to another folder, say) changes nothing elsewhere; the operation ends as
// soon as it notices, rather than go on with a folder the user no longer sees at its place.
void check_in_place(const pf::Dir& root, const std::string& folder) {
  bool same = false;
  try {
    const pf::Status now = pf::Dir::open(folder).status();
    const pf::Status held = root.status();
    same = now.dev == held.dev && now.ino == held.ino;
  } catch (const std::exception&) {
  }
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

std::string _why(const std::exception& e) {
  if (const auto* nt = dynamic_cast<const NotTouched*>(&e)) {
    try {
      if (nt->inner()) std::rethrow_exception(nt->inner());
    } catch (const std::exception& inner) {
      return _why(inner);
    }
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code().category() == std::generic_category() ||
        se->code().category() == std::system_category()) {
      switch (se->code().value()) {
        case EBUSY:
        case ETXTBSY:
          return "被別的程式開著（先關掉用到它的程式）";
        case EACCES:
        case EPERM:
          return "被別的程式開著或沒有權限（先關掉用到它的程式）";
        case EROFS:  // no program to close and no permission to ask for
          return "磁碟是唯讀的，無法寫入";
        case ENOSPC:
        case EDQUOT:
          return "磁碟空間不夠";
        default:
          break;
      }
    }
  }
  return e.what();
}

}  // namespace fk
