// Inside the core: the note a written-back file carries while the entry it came from still
// exists, and what it takes for a file to be the one the note was written on.
//
// Opening writes each file under a partial name beside its place, moves it there, and deletes
// its entry only then. A cut anywhere in between leaves a file that the next run must tell from
// a user's: a partial file to wipe or take over, or a finished file whose entry may go. A name
// says nothing (users keep files with any name, sync tools bring back stale copies with the
// very same bytes and times), and neither does a note alone (copies carry it). So the note binds
// itself to the file it was written on: the file's own inode number, its partial name, its
// place, and, once it is complete, its size and modification time as opening left them. A copy
// has another number, a moved file another place, an edited one another size or time: each is
// a user's file then. Where a file system keeps no inode numbers or no notes, nothing is ever
// taken for the program's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fk_core/platform/platform.h"

namespace fk::inside {

struct MakerNote {
  // Who wrote it: an opening, on a file it writes back from `entry`; or a locking, on a plain
  // file it is about to seal into `entry` (a locking cut off before its wipe leaves both, and
  // the file is then the entry's own content, not someone else's).
  enum class By { opening, locking };
  By by = By::opening;
  std::string entry;  // the entry's name in the folder's top level
  uint64_t ino = 0;   // the file's own inode number
  std::string place;  // relative path of the place it is written back to ("/" between names)
  std::string part;   // its partial name beside that place (an opening's only)
  // Once complete: its size and modification time as opening left it.
  std::optional<uint64_t> size;
  std::optional<double> mtime;
};

std::string note_text(const MakerNote& n);
// nullopt for anything that is not a note of this form (an older program's, or a user's).
std::optional<MakerNote> read_note(std::string_view text);

// What the file `name` in the directory `dir_rel` (relative to the folder, "" for the folder
// itself), with status `st`, is to the note it carries: an opening's partial file, or a file
// complete as the note's writer left it (in its place, or for an opening's, under a numbered
// name beside it, "name (2).txt", where its place was taken).
enum class NoteBinds { no, partial, finished };
NoteBinds note_binds(const MakerNote& n, const platform::Status& st, const std::string& dir_rel,
                     const std::string& name);

}  // namespace fk::inside
