// Inside the core: what a vault folder holds, as locking, opening and the state queries see it.
// The names a vault folder's top level may hold and what they are, the walk down the tree by
// descriptor, the read-me, and the names wiping gives. Not for the window or the tool: they ask
// through folder.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fk_core/entry.h"
#include "fk_core/folder.h"
#include "fk_core/platform/platform.h"

namespace fk::inside {

std::string ascii_lower(std::string_view s);
bool ends_with(std::string_view s, std::string_view tail);
// How many directories deep a relative path is.
size_t depth(const std::string& rel);
// A new entry's name: 24 random lower-case hexadecimal characters and ".fkk".
std::string entry_file_name();
void remove_quietly(const platform::Dir& dir, const std::string& name);
// The name as this program makes it: 24 lower-case hexadecimal characters and then `tail`.
bool is_made_name(std::string_view low, std::string_view tail);

// The wiping name of a plain item whose entry is `entry`: "~", the entry's first 12 characters
// (6 random bytes) and, for a file, ".tmp". Such a name beside an entry of the folder is what an
// interrupted wipe left behind, and the item's content is in that entry.
std::string wiping_name(const std::string& entry, bool dir);

// The first 12 characters of the entries this program named in the top level.
using Prefixes = std::set<std::string, std::less<>>;
Prefixes entry_prefixes(const std::vector<platform::DirEntry>& top);
// Whether `name` is what wiping left of an item whose entry is in the folder.
bool is_wipe_leftover(const std::string& name, bool dir, const Prefixes& prefixes);

// Content found by walking down from the folder by descriptor: a directory swapped for a link
// while the walk runs is never entered.
struct Walk {
  PlainItems items;
  std::vector<uint64_t> sizes;  // of items.files, 0 when unreadable
  Prefixes prefixes;            // of the entries in the top level
  std::set<std::string, std::less<>> entries;  // every entry of the top level, by name
  // Files and folders an interrupted wipe left beside their entries, and partial files an
  // interrupted opening left: never content.
  std::vector<std::string> leftovers;
  std::vector<std::string> leftover_dirs;
  // A sync tool's temporaries (relative paths): neither content nor anything to wipe.
  std::vector<std::string> sync_temporaries;
  // Sub-folders that could not be listed (relative path, reason text): whatever they hold
  // stays as it is.
  std::vector<std::pair<std::string, std::string>> unlisted;
  // Where the file system keeps no notes: the partial files an interrupted opening listed
  // (entry, relative path).
  std::set<std::pair<std::string, std::string>> parts;
};

// The folder's content, directories deepest first. With `clean`, the left-overs of an
// interrupted locking in the top level are removed on the way. Throws when the folder itself
// cannot be listed.
Walk walk_folder(const platform::Dir& root, bool clean);

// The top level sorted into entries (names, sorted by code point) and whether any content is
// there. Throws when the folder cannot be listed.
struct Top {
  std::vector<std::string> entries;
  bool plain = false;
  std::vector<std::string> sync_temporaries;  // a sync tool's temporaries in the top level
};
Top scan_top(const platform::Dir& root, bool clean);

// Writes the read-me unless it is there, or a user's file stands in its place.
void write_readme(const platform::Dir& root);
// Removes the read-me, but never a user's file that only carries its name.
void remove_readme(const platform::Dir& root);

// The state of a folder held open (see state()).
FolderState state_in(const platform::Dir& root);

}  // namespace fk::inside
