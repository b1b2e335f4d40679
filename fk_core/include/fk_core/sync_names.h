// The names sync tools (Syncthing, Nextcloud and ownCloud, Dropbox) keep in the folders they
// sync: their markers, their temporaries and their conflict copies. The one list of them: a
// folder operation never encrypts, wipes or counts any of these, and the state queries read
// them as signs of a sync under way. Names only; nothing here touches the disk but
// sync_root_above(). Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fk {

// A marker or database a sync tool keeps at the top of the folder it syncs (".stfolder",
// ".stignore", ".stversions", ".nextcloudsync.log", ".dropbox" and the like), file or
// directory: never content of a vault whose folder is that top.
bool is_sync_marker(std::string_view name);

// A temporary file a sync tool writes a file under while it arrives (".syncthing.NAME.tmp",
// "~syncthing~NAME.tmp"), in any directory: never content, and a sign of a sync under way.
bool is_sync_temporary(std::string_view name);

// A sync tool's conflict copy of the file `of`, beside it: "STEM.sync-conflict-….EXT"
// (Syncthing), "STEM (… conflicted copy …).EXT" (Dropbox, Nextcloud, ownCloud) and
// "STEM (Case Conflict ….).EXT" (Dropbox); the case of the letters does not matter.
bool is_conflict_copy_of(std::string_view name, std::string_view of);

// Whether the name is a conflict copy of any file, in the forms above.
bool is_conflict_copy(std::string_view name);

// The sync tool whose marker is in `dir` or in a folder above it ("Syncthing", "Nextcloud",
// "ownCloud", "Dropbox"), or nullopt: a vault there has plain copies on the other devices
// until they receive its entries. A few status reads per level up.
std::optional<std::string> sync_root_above(const std::string& dir);

}  // namespace fk
