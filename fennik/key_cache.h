// KeyCache: the vaults' private keys proven in this run (by password, PIN, a plugged key or the
// creation of the vault), kept so that the next open of the same vault asks for nothing, until
// that vault's next lock. Each key is wiped as it is dropped (SecretBytes).
//
// Threads: GUI thread only. A key handed out is a copy, so a job may go on using it after the
// cache has dropped its own.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "fk_core/crypto.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"

namespace fk::app {

class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Keeps the key of the vault `v` (by its id).
  void remember(const VaultRecord& v, const SecretBytes& priv) { remember(v.id(), priv); }
  void remember(const std::string& id, const SecretBytes& priv) { keys_[id] = priv; }
  // A copy of the key of the vault with that id; none when it was not proven or was forgotten.
  std::optional<SecretBytes> find(const std::string& id) const {
    const auto it = keys_.find(id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  bool has(const std::string& id) const { return keys_.count(id) != 0; }
  // The vault was locked: its next open proves the secret again.
  void forget(const std::string& id) { keys_.erase(id); }
  // The program ends: every key is wiped.
  void clear() { keys_.clear(); }
  bool empty() const { return keys_.empty(); }

 private:
  std::map<std::string, SecretBytes> keys_;  // vault id -> private key
};

}  // namespace fk::app
