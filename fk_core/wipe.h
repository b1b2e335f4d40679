// Inside the core: a plain file leaves its name and is overwritten with zeros before it goes,
// in steps that a cut between any two of them never turns into lost content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fk_core/entry.h"
#include "fk_core/entry_seal.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

namespace fk::inside {

// The reasons of a file changed while it was read, and of a name that became a link: in the
// session's language, so asked for where they are used, never kept from before the start.
inline std::string changed_text() { return translate("entries", "檔案在加密的時候被改動了"); }
inline std::string swapped_text() {
  return translate("entries", "這個位置在上鎖的時候被換成了連結，已略過");
}

// How a plain file left its name.
enum class Removed { wiped, deleted, unlinked_only };

// The first step of removing the plain file `name` of `dir`. With `wipe` it is renamed to `temp`,
// where it waits to be overwritten (Removed::wiped; `now` tells which file it is). Without, or
// when the file has other names (its content lives on under them), its name is deleted and
// that is all. With `expected`, a file that is no longer that file is left alone (`stable_ino`:
// whether the file system keeps inode numbers). Where it does not, a file deleted outright is
// first read again and compared with `digest` (what its entry holds), when one is given.
// NotTouched when nothing was changed.
Removed unname_plain(const platform::Dir& dir, const std::string& name,
                     const platform::Status* expected, bool stable_ino, bool wipe,
                     const std::string& temp, platform::Status& now,
                     const ContentDigest* digest = nullptr);

// The second step: the file `was`, waiting under its wiping name `temp`, is overwritten with
// zeros where it holds data. Returns the file, open, when anything was written: the caller
// forces it to disk before deleting it. NotTouched when it got its name `name` back. Where
// inode numbers are not kept, the file is read again first and must hold exactly `digest`.
std::optional<platform::File> overwrite(const platform::Dir& dir, const std::string& temp,
                                        const std::string& name, const platform::Status& was,
                                        bool stable_ino, const ContentDigest* digest = nullptr);

// Wipes a file of this program's own making where it stands; failures are ignored.
void wipe_leftover(const platform::Dir& dir, const std::string& name);

// Takes the empty directory `name` of `parent` away through its wiping name `temp`.
void wipe_dir_in(const platform::Dir& parent, const std::string& name, const std::string& temp);

}  // namespace fk::inside
