// What the vault commands share: loading the vault file, proving a secret, and running a
// change of the vault's settings with the failures mapped to exit codes.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "fennik/cli/args.h"
#include "fennik/vault_flow.h"
#include "fk_core/crypto.h"
#include "fk_core/vault.h"

namespace fk::cli {

// The folder's own name, as messages show it.
std::string folder_name(const std::string& folder);

// The folder's vault file, or nothing after a message saying why it cannot be read.
std::optional<VaultRecord> load(const std::string& folder);

// The vault's private key, by the first way that works: a plugged key that opens it (unless
// `allow_key` is false), else the PIN when asked for, else the password. `via` says which.
std::optional<SecretBytes> unlock(const Args& a, VaultRecord& v, OpenedVia* via = nullptr,
                                  bool allow_key = true);

// Runs `change` with the vault and its private key, proven by the password; maps the
// failures of the change to exit codes.
int with_vault(const Args& a, const std::function<int(VaultRecord&, const SecretBytes&)>& change);

}  // namespace fk::cli
