// What this computer last saw of each vault file, kept beside the program's other files of this
// account (never in the vault folder: the vault file does not change for it), so that a vault
// file that another device's save replaced is told from one that follows from it. A sync tool
// lets the later of two saves win: a password changed here and a PIN set there at about the
// same time leave one of the two changes undone without a word, and the old password valid.
//
// Kept per vault id: digests of the record as last read or written here, of its `pw`, `pin` and
// `keys` members, and which of those this computer changed since it last read a record saved
// elsewhere. Any thread; calls are serialised within the process. Never throws: what cannot be
// kept is not kept.
#pragma once

#include <string>
#include <vector>

#include "fk_core/vault.h"

namespace fk {

// A member of the vault record that a change here may have lost: "pw", "pin" or "keys".
using VaultPart = std::string;

struct VaultNews {
  // The changes made here that the vault file on disk no longer holds: another device's save
  // replaced them (a sync's later save won).
  std::vector<VaultPart> replaced;
  // Conflict copies of the vault file a sync tool left beside it (names in the folder).
  std::vector<std::string> conflict_copies;
  bool any() const { return !replaced.empty() || !conflict_copies.empty(); }
  bool operator==(const VaultNews&) const = default;
};

// Compares `v`, just read from the folder's vault file, with what this computer last saw of
// the vault, keeps `v` as seen, and says what changes made here it undid; lists the conflict
// copies beside the vault file. Reported once: the next call with the same file says nothing
// replaced. `keep` false: only looks (nothing is recorded).
VaultNews vault_news(const std::string& folder, const VaultRecord& v, bool keep = true);

// After `v` was saved here: kept as seen, and the members it changed since the last record read
// here are noted as this computer's changes (see vault_news).
void note_vault_saved(const VaultRecord& v);

// Where the record of a vault is kept: under the account's data folder, by vault id.
std::string vault_seen_path(const std::string& id);

}  // namespace fk
