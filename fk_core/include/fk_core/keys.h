// USB keys: key files on a drive whose secret is bound to that drive's volume, so that a copy
// on another drive opens nothing; drives and their descriptions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fk_core/crypto.h"
#include "fk_core/vault.h"

namespace fk {

inline constexpr std::string_view KEY_DIR = "ZorvanFennik";
inline constexpr std::string_view KEY_EXT = ".fkkey";

// A key file found by the scan; `secret` is none when the file does not lie on the volume it
// was made on (a copy, a reformatted drive, a damaged check): such a key opens nothing.
struct PluggedKey {
  std::string path;
  Json record;
  std::optional<SecretBytes> secret;
};

// The serial of the volume that holds `path`; 0 when unknown.
uint32_t volume_serial(const std::string& path);
// RuleError when "secret" is missing or not Base64.
SecretBytes key_file_secret(const Json& key_record, uint32_t serial);
// Inside the core: for its own files, the tests and the fuzz targets, not for the window or the tool.
namespace inside {
// 16 lower-case hexadecimal digits.
std::string key_check(const SecretBytes& key_secret);
}  // namespace inside

// The drives that may hold keys (mount points), sorted.
std::vector<std::string> drives();
// "STICK 隨身碟（STICK，0.1 GB）"
std::string drive_text(const std::string& root);
// "/".
std::string system_drive();

// Every key file in the key folders of the given drives (or all drives). Never fails.
std::vector<PluggedKey> key_files(
    const std::optional<std::vector<std::string>>& roots = std::nullopt);
// Makes a new, unbound key file on the drive. OsError.
std::pair<std::string, Json> create_key(const std::string& root, const std::string& label = "");
// Inside the core: for its own files, the tests and the fuzz targets, not for the window or the tool.
namespace inside {
void write_keyfile(const std::string& path, const Json& key_record);
}  // namespace inside
// The folder's absolute path without its drive part, starting with "/".
std::string nodrive(const std::string& folder);

// The rules of binding and revoking: each gives a new record and writes nothing (the operations
// that save them, add_key and remove_key, are in vault_store.h).
// `v` with a key entry for the key (any earlier entry of its id replaced). ForeignKey (a
// std::logic_error) when `priv` does not belong to `v`.
VaultRecord key_added(const VaultRecord& v, const SecretBytes& priv, const Json& key_record,
                      const SecretBytes& key_secret);
// `v` without the entries of that key id.
VaultRecord key_removed(const VaultRecord& v, const std::string& kid);
// The key file's record listing the vault `vault_id` found at `folder` (any earlier listing of
// that vault replaced).
Json key_lists_vault(const Json& key_record, const std::string& vault_id,
                     const std::string& folder);
// The private key; WrongSecret when the key does not open the vault.
SecretBytes unlock_key(const VaultRecord& v, const Json& key_record, const SecretBytes& key_secret);
// The first plugged key with a secret whose id the vault lists; nullptr when none.
const PluggedKey* matching_key(const VaultRecord& v, const std::vector<PluggedKey>& keys);
// Vault folders recorded in the keys, found under the given drives (or all drives), each once,
// as plain absolute paths; a recorded path that would lead off its drive finds nothing there.
std::vector<std::string> find_vaults_from_keys(
    const std::vector<PluggedKey>& keys,
    const std::optional<std::vector<std::string>>& roots = std::nullopt);

}  // namespace fk
