// Inside the core: where a file system keeps no notes (FAT, exFAT), the partial files an
// opening makes are listed in a small record in the folder's top level, forced to disk before
// their names appear, so that what a cut-off opening left is known there too: never a user's
// file, which the record cannot name (a name is listed only while nothing stands there). The
// record goes when the opening ends, or when the locking after a cut has wiped what it lists.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "fk_core/entry.h"
#include "fk_core/entry_restore.h"
#include "fk_core/platform/platform.h"

namespace fk::inside {

// "Zorvan資料夾加密.vault.parts".
std::string parts_record_name();
// Whether the file `name` of the folder's top level is a record of ours (by its first bytes).
bool is_parts_record(const platform::Dir& root, const std::string& name);

// (entry name, relative path of a partial file made for it).
using PartsList = std::set<std::pair<std::string, std::string>>;

// What the folder's record lists; empty when there is none, or it is not ours or damaged.
PartsList read_parts_record(const platform::Dir& root);
// Removes the record; a failure is ignored (it lists nothing once its entries are gone).
void remove_parts_record(const platform::Dir& root);

// The record of one opening: what an interrupted one left, and what this one makes.
class PartsRecord : public PartsKnown {
 public:
  // Reads what an interrupted opening left. `root` must outlive this.
  explicit PartsRecord(const platform::Dir& root);

  bool left_by_opening(const std::string& entry, const std::string& part_rel) const override;
  // Lists the partial file before it is made, durably; a name already listed costs nothing.
  void making(const std::string& entry, const std::string& part_rel) override;
  // Lists several at once, with one forced write (the usual partial names of an opening).
  void list(const PartsList& more);

 private:
  void save();

  const platform::Dir& root_;
  PartsList left_;    // from an interrupted opening
  PartsList listed_;  // in the record on disk now
};

}  // namespace fk::inside
