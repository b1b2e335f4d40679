#include "fk_core/vault_store.h"

#include "fk_core/errors.h"
#include "fk_core/folder_lock.h"
#include "fk_core/guard.h"
#include "fk_core/pin.h"
#include "fk_core/vault_seen.h"

namespace fk {
namespace {

// The folder is held by the caller. A guarded folder takes no writes: the guard is lifted
// around the write and put back after, whether the write worked or not.
void write_held(const std::string& folder, const VaultRecord& v) {
  const bool guarded = is_guarded(folder);
  if (guarded) unguard(folder);
  try {
    inside::write_vault_file(folder, v);
  } catch (...) {
    if (guarded) (void)guard(folder);
    throw;
  }
  if (guarded) (void)guard(folder);
  note_vault_saved(v);  // what this computer wrote, to tell another device's save from it
}

}  // namespace

void save_vault(const std::string& folder, const VaultRecord& v) {
  const platform::FolderLock held = hold_folder(folder);
  write_held(folder, v);
}

VaultRecord change_vault(const std::string& folder, const VaultRecord& v,
                         const std::function<VaultRecord(const VaultRecord&)>& change) {
  const platform::FolderLock held = hold_folder(folder);
  VaultRecord next = change(v);
  write_held(folder, next);
  return next;
}

NewVault create_vault(const std::string& folder, std::string_view password,
                      std::optional<ScryptParams> prm) {
  NewVault made = new_vault(folder, password, prm);
  save_vault(folder, made.v);
  return made;
}

void set_password(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
                  std::string_view password, std::optional<ScryptParams> prm) {
  // The rule first, outside the hold (its scrypt takes a while): a refused password or key
  // holds nothing.
  const VaultRecord next = password_changed(v, priv, password, prm);
  save_vault(folder, next);
  v = next;
}

void set_pin(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
             std::string_view pin, std::optional<ScryptParams> prm) {
  const VaultRecord next = pin_set(v, priv, pin, prm);
  save_vault(folder, next);
  v = next;
}

void clear_pin(const std::string& folder, VaultRecord& v) {
  v = change_vault(folder, v, pin_cleared);
}

SecretBytes unlock_pin(const std::string& folder, VaultRecord& v, std::string_view pin) {
  SecretBytes priv;
  try {
    priv = open_with_pin(v, pin);
  } catch (const WrongSecret&) {
    // The caller's record changes only once the file holds the count.
    v = change_vault(folder, v, pin_failed);
    throw;
  }
  if (VaultRecord next = pin_succeeded(v); !(next == v)) {
    save_vault(folder, next);
    v = std::move(next);
  }
  return priv;
}

void add_key(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
             const std::string& key_path, Json& key_record, const SecretBytes& key_secret) {
  const VaultRecord next = key_added(v, priv, key_record, key_secret);
  save_vault(folder, next);
  v = next;
  Json next_key = key_lists_vault(key_record, v.id(), folder);
  inside::write_keyfile(key_path, next_key);
  key_record = std::move(next_key);
}

void remove_key(const std::string& folder, VaultRecord& v, const std::string& kid) {
  v = change_vault(folder, v, [&](const VaultRecord& r) { return key_removed(r, kid); });
}

}  // namespace fk
