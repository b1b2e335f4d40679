// The one writer of vault files, and the operations that change a vault through it.
//
// A vault file is written only here. The writer holds the folder (no other operation changes
// it meanwhile, in this process or another), lifts the deletion guard of a guarded folder,
// writes, puts the guard back whether the write worked or not, and only then gives the new
// record back: a caller's record is always what the file holds, also after a failed save. The
// changes themselves are the rules of vault.h, pin.h and keys.h (record in, record out).
//
// Any thread, one call at a time per folder (a second gets FolderBusy); each call takes as long
// as the folder's drive does, and those that wrap a secret one scrypt evaluation more.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fk_core/crypto.h"
#include "fk_core/keys.h"
#include "fk_core/vault.h"

namespace fk {

// Writes `v` as the folder's vault file. FolderBusy (nothing written); OsError.
void save_vault(const std::string& folder, const VaultRecord& v);
// Applies `change` to `v` while the folder is held and saves the result, which it returns.
// What `change` throws ends the call with nothing written.
VaultRecord change_vault(const std::string& folder, const VaultRecord& v,
                         const std::function<VaultRecord(const VaultRecord&)>& change);

// The operations on a vault. Each that changes `v` replaces it only once the file holds the
// change: after a failure `v` is as the file is.

// A new vault's record, saved, and its private key. RuleError for a weak password, an
// ineligible folder or a folder where something already stands at the vault file's ".tmp"
// name (nothing written); OsError.
NewVault create_vault(const std::string& folder, std::string_view password,
                      std::optional<ScryptParams> prm = std::nullopt);
// A new password wrap. RuleError; OsError; ForeignKey when `priv` does not belong to `v`.
void set_password(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
                  std::string_view password, std::optional<ScryptParams> prm = std::nullopt);
// A PIN for this account. RuleError; OsError; ForeignKey.
void set_pin(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
             std::string_view pin, std::optional<ScryptParams> prm = std::nullopt);
void clear_pin(const std::string& folder, VaultRecord& v);
// The private key. WrongSecret after the failure count was saved (the PIN is discarded at
// PIN_MAX_FAILS); VaultError when the PIN cannot be used here (counter untouched).
SecretBytes unlock_pin(const std::string& folder, VaultRecord& v, std::string_view pin);
// Binds a key: the vault record gains the key entry and is saved, then the key file gains the
// vault entry and is written (the vault first: a key file never names a vault that cannot
// open). Each record is replaced only once its file holds it. OsError; ForeignKey.
void add_key(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
             const std::string& key_path, Json& key_record, const SecretBytes& key_secret);
// Revokes a key: its entries leave the vault record, which is saved. OsError.
void remove_key(const std::string& folder, VaultRecord& v, const std::string& kid);

}  // namespace fk
