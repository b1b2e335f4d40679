// Inside the core: writing an entry back in the two steps a folder operation batches, and the
// partial files it writes through.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "fk_core/entry.h"
#include "fk_core/errors.h"

namespace fk {

// Where a file system keeps no notes: what the folder operation knows of the partial files of
// openings (see parts_record.h). Relative paths with "/" between names.
struct PartsKnown {
  virtual ~PartsKnown() = default;
  // Whether `part_rel` is a partial file an interrupted opening made for `entry`.
  virtual bool left_by_opening(const std::string& entry, const std::string& part_rel) const = 0;
  // Before a partial file is made at `part_rel` for `entry`: it is listed, durably.
  virtual void making(const std::string& entry, const std::string& part_rel) = 0;
};

// Writing an entry back in two steps, so that a folder operation can make a whole batch of
// written-back files durable at once between them. stage_entry writes a file entry's content,
// times and permissions to a partial file beside its place (a directory entry's directory is
// made and done with at once: `staged` false); the caller forces `file` to disk, all of it
// (metadata too), and then calls finish_entry, which moves it to its place (or a numbered name
// when the place is taken by something else) or drops it when the place already holds this
// very file.
struct StagedEntry {
  DecryptedEntry done;  // a directory: complete; a file: kind, rel
  bool staged = false;
  platform::File file;     // the partial file, open
  std::string parent_rel;  // its directory, relative, with a trailing separator or ""
  std::string wanted;      // the name of its place
  std::string part;        // its own name there
  std::string entry;       // the entry's name in the folder's top level
  double mtime = 0;        // as recorded, for recognising this very file in place
  int64_t size = 0;
  uint64_t ino = 0;        // the partial file's inode number, as its maker's note binds it
  // The owner and group the entry recorded, when they were not given back (opening as the
  // superuser gives only the vault folder's owner, and that owner's groups): the item went to
  // the folder's owner instead, and the folder operation says so.
  std::optional<std::pair<uint32_t, uint32_t>> owner_withheld;
};
// The partial file is always a new file: never one that stood there before. With `exclusive`,
// a partial name that is taken already (by an entry staged before, perhaps under another case
// on a file system that ignores case) throws PartTaken before anything is written; without, a
// partial file that an interrupted opening left there for an entry still in the folder is
// removed and its name taken, and anything else there (a user's file) keeps its name while
// the partial file takes a numbered one.
struct PartTaken : Error, std::exception {
  const char* what() const noexcept override { return "the partial name is taken"; }
};
StagedEntry stage_entry(const VaultKeys& k, const std::string& path, const std::string& folder,
                        const EntryHead* head, std::span<const uint8_t> data_key,
                        const Increment& progress, const Cancel& cancel, Scratch& scratch,
                        bool exclusive);
// Throws VaultError, OsError; removes the partial file on failure.
DecryptedEntry finish_entry(StagedEntry& s, const std::string& folder, Scratch& scratch,
                            bool durable);

namespace inside {
// The name of the partial file written beside `final_name`: the name with PART appended, cut
// short (at a character boundary) where that would not fit in one directory entry.
std::string part_name(const std::string& final_name);
// The `n`th other partial name (n > 0) for when the first is a user's file: ".n" before PART.
std::string part_name(const std::string& final_name, unsigned n);
}  // namespace inside

}  // namespace fk
