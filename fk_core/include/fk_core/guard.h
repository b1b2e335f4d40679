// The deletion guard of a locked vault folder: the folder and the files in its top level lose
// their write permission, so nothing in it can be deleted, added or changed until the guard is
// lifted. The program lifts it itself whenever it must write there.
#pragma once

#include <optional>
#include <string>

namespace fk {

// True when the folder's file system can keep the guard's record.
bool guard_supported(const std::string& folder);
// True when the folder carries the guard.
bool is_guarded(const std::string& folder);
// Applies the guard. nullopt on success, else the reason text; never throws.
std::optional<std::string> guard(const std::string& folder);
// Lifts the guard; nothing when there is none. Throws OsError when giving back fails.
void unguard(const std::string& folder);

}  // namespace fk
