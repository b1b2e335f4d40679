// The vault file and its loading; wrapping the vault's private key under a typed secret; the
// password rules. Nothing here writes a vault file: a change of a vault is a new record made by
// a rule (password_changed() here, the PIN's in pin.h, the keys' in keys.h), which the folder
// operations' writer saves (vault_store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fk_core/crypto.h"
#include "fk_core/json_text.h"
#include "fk_core/vault_name.h"
#include "fk_core/vault_record.h"

namespace fk {

inline constexpr int PW_MIN = 8;

// Standard Base64 with "=" padding.
std::string b64(std::span<const uint8_t> data);
// Skips characters outside the alphabet; RuleError on wrong padding or non-ASCII text.
Bytes unb64(std::string_view text);
// Local time as "%Y-%m-%d %H:%M".
std::string now_text();

// "" when acceptable, else the message to show.
std::string password_problem(std::string_view password);
// 0 to 4, for the strength meter.
int password_strength(std::string_view password);

std::string vault_path(const std::string& folder);
// True when the vault file exists as a regular file.
bool is_vault(const std::string& folder);
// The loader: reads and parses the file once. Throws VaultError with one of its three messages.
VaultRecord load_vault(const std::string& folder);
// The record from the text of a vault file: the loader's parsing and checks alone.
VaultRecord parse_vault(std::string_view text);
namespace inside {
// The writing alone, for the writer of vault_store.h: neither the folder's hold nor its guard.
// Writes through ".tmp", forced to disk, replaced in one rename, read-only afterwards. A user's
// file at the ".tmp" name is left alone (a free temporary name is used instead).
void write_vault_file(const std::string& folder, const VaultRecord& v);
}  // namespace inside
// Whether `head`, the start of a file, could be what saving a vault file leaves at its ".tmp"
// name when it is cut off: nothing yet, or the start of a vault file's text. Anything else
// there is a user's file.
bool looks_like_saved_vault(std::string_view head);

struct NewVault {
  VaultRecord v;
  SecretBytes priv;
};
// A new vault's record and private key, not yet saved. RuleError for a weak password, an
// ineligible folder or a folder where something already stands at the vault file's ".tmp" name.
NewVault new_vault(const std::string& folder, std::string_view password,
                   std::optional<ScryptParams> prm = std::nullopt);
// The private key; WrongSecret when the password does not open it; VaultError when the
// password wrap is damaged.
SecretBytes unlock_password(const VaultRecord& v, std::string_view password);
// The rule of a password change: `v` with a new password wrap. RuleError for a weak password;
// ForeignKey (a std::logic_error) when `priv` does not belong to `v`.
VaultRecord password_changed(const VaultRecord& v, const SecretBytes& priv,
                             std::string_view password,
                             std::optional<ScryptParams> prm = std::nullopt);

// Inside the core: for its own files, the tests and the fuzz targets, not for the window or the tool.
namespace inside {
SecretBytes scrypt(std::string_view secret, std::span<const uint8_t> salt,
                    const ScryptParams& prm);
Bytes aad(std::string_view vault_id, std::string_view kind);
// BadArgument (a std::invalid_argument) for scrypt parameters that unwrapping would refuse (N a
// power of two, N·r·p at most four times the defaults' work).
Json wrap_secret(std::string_view vault_id, std::string_view kind, const SecretBytes& priv,
                 std::string_view secret, std::optional<ScryptParams> prm = std::nullopt);
// WrongSecret when the tag does not verify; VaultError when the wrap record is damaged: a
// member missing or of the wrong type or length, or scrypt parameters beyond the bounds.
SecretBytes unwrap_secret(std::string_view vault_id, std::string_view kind, const Json& wrap,
                          std::string_view secret);
bool priv_ok(const VaultRecord& v, std::span<const uint8_t> priv);
}  // namespace inside

}  // namespace fk
