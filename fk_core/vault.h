// The vault record and the vault file; wrapping the vault's private key under a typed secret;
// the password rules. No state is kept between calls: an operation that changes a vault saves
// a changed copy of the caller's record and only then puts it in the caller's place, so that
// the caller's record is always what the file holds, also after a failed save.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fk_core/crypto.h"
#include "fk_core/json_text.h"
#include "fk_core/vault_name.h"

namespace fk {

// The parsed vault file. Members this program does not know are kept in their place.
using Record = Json;

struct ScryptParams {
  uint64_t n;
  uint64_t r;
  uint64_t p;
};

inline constexpr ScryptParams SCRYPT{131072, 8, 1};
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
// Throws VaultError with one of its three messages.
Record load_vault(const std::string& folder);
// Writes through ".tmp", forced to disk, replaced in one rename, read-only afterwards. A user's
// file at the ".tmp" name is left alone (a free temporary name is used instead). Holds the
// folder while it writes, and lifts the deletion guard around the write.
void save_vault(const std::string& folder, const Record& v);
namespace inside {
// The writing alone, for save_vault: neither the folder's hold nor its guard.
void write_vault_file(const std::string& folder, const Record& v);
}  // namespace inside
// Whether `head`, the start of a file, could be what saving a vault file leaves at its ".tmp"
// name when it is cut off: nothing yet, or the start of a vault file's text. Anything else
// there is a user's file.
bool looks_like_saved_vault(std::string_view head);

struct NewVault {
  Record v;
  SecretBytes priv;
};
// RuleError for a weak password, an ineligible folder or a folder where something already
// stands at the vault file's ".tmp" name (nothing written); OsError.
NewVault create_vault(const std::string& folder, std::string_view password,
                      std::optional<ScryptParams> prm = std::nullopt);
// The private key; WrongSecret when the password does not open it.
SecretBytes unlock_password(const Record& v, std::string_view password);
// Replaces the password wrap and saves; `v` changes only once the file holds it. RuleError;
// OsError; ForeignKey (a std::logic_error) when `priv` does not belong to `v` (nothing changed).
void set_password(const std::string& folder, Record& v, const SecretBytes& priv,
                  std::string_view password, std::optional<ScryptParams> prm = std::nullopt);

// Inside the core: for its own files, the tests and the fuzz targets, not for the window or the tool.
namespace inside {
SecretBytes scrypt(std::string_view secret, std::span<const uint8_t> salt,
                    const ScryptParams& prm);
Bytes aad(std::string_view vault_id, std::string_view kind);
// BadArgument (a std::invalid_argument) for scrypt parameters that unwrapping would refuse (N a
// power of two, N·r·p at most four times the defaults' work).
Record wrap_secret(std::string_view vault_id, std::string_view kind, const SecretBytes& priv,
                    std::string_view secret, std::optional<ScryptParams> prm = std::nullopt);
// WrongSecret when the tag does not verify; VaultError when the wrap record is damaged: a
// member missing or of the wrong type or length, or scrypt parameters beyond the bounds.
SecretBytes unwrap_secret(std::string_view vault_id, std::string_view kind, const Record& wrap,
                           std::string_view secret);
bool priv_ok(const Record& v, std::span<const uint8_t> priv);
}  // namespace inside

}  // namespace fk
