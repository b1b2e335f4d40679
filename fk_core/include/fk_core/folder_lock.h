// One operation at a time on a vault folder.
//
// Every operation that changes a vault folder (locking, opening, saving the vault file,
// putting on or lifting the deletion guard) holds the folder while it works. A second
// operation on a held folder, in this process or in another, fails at once with FolderBusy and
// changes nothing. The same thread may hold a folder again inside an operation that holds it.
#pragma once

#include <string>

#include "fk_core/platform/platform.h"

namespace fk {

// Holds the folder until the returned object is dropped. FolderBusy when another operation
// holds it; OsError when the folder cannot be opened.
[[nodiscard]] platform::FolderLock hold_folder(const std::string& folder);

}  // namespace fk
