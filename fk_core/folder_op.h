// Inside the core: what every operation on a vault folder starts with, the folder held and
// opened once, and the check that its path still leads to it.
#pragma once

#include <string>

#include "fk_core/platform/platform.h"

namespace fk::inside {

// Only one operation changes a vault folder at a time, in this process or any other.
platform::FolderLock hold(const std::string& folder);

// The folder an operation holds, opened once by its path: whether the path still leads to it.
// FolderMoved when it does not.
void check_in_place(const platform::Dir& root, const std::string& folder);

// The folder an operation is about to work on: the one its lock holds.
platform::Dir open_held(const std::string& folder, const platform::FolderLock& held);

}  // namespace fk::inside
