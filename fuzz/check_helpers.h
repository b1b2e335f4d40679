// What the fuzz targets' checks share: the fixed vault and key every check reads with, reading
// and writing the throw-away folder, and the outcome of an exception as text. One file per
// target (check_*.cpp) holds the checks; checks.cpp holds the table of targets and the seeds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fk_core/crypto.h"
#include "fk_core/entry.h"
#include "fk_core/vault.h"
#include "fuzz/checks.h"

namespace fk::fuzz {

// ---- the fixed vault (each made once: every input of every target needs them) ---------------
const SecretBytes& fixed_priv();
const Bytes& fixed_pub();
// The record as the entry reader needs it: id and public key.
const VaultRecord& fixed_record();
// The fixed vault's keys as the entry reader holds them while it works.
const VaultKeys& fixed_keys();
const Json& fixed_key_record();
// The key entry of the fixed key in the fixed vault, for the key secret of `serial`.
Json fixed_key_entry(uint32_t serial);

// ---- small helpers ---------------------------------------------------------------------------
std::string text_of(std::span<const uint8_t> d);
// JSON as the program reads it (nothing nested deeper than JSON_MAX_DEPTH), or a discarded value
// where it refuses the text.
Json parsed_or_discarded(std::string_view text);
// Throws Finding when the file cannot be written whole.
void write_bytes(const std::string& path, std::string_view bytes);
// The whole file into `out` (whose room is kept from call to call); empty when it cannot be read.
void read_bytes_into(const std::string& path, std::string& out);
std::string read_bytes(const std::string& path);
bool is_within(const std::string& path, const std::string& folder);
// Nothing was refused by the write guard.
void expect_no_outside_writes();
// The outcome of the exception in flight, as text; a kind the core does not document is a
// finding. An operating-system error must concern a path inside the throw-away folder.
std::string classify();
bool starts_with(const std::string& s, std::string_view prefix);
void expect_one_of(const std::string& outcome, const std::vector<std::string>& allowed,
                   const char* what);

// Whether a parsed wrap record asks for scrypt work cheap enough to run for every input, and
// whether the core must refuse it before any work (beyond its bounds, or not numbers at all).
struct ScryptCost {
  bool cheap = false;
  bool refused = false;
};
ScryptCost scrypt_cost(const Json& wrap);

// The independent reading of a recorded relative path: its components, or nullopt when unsafe.
std::optional<std::vector<std::string>> recorded_components(const std::string& s);
std::string joined(const std::vector<std::string>& parts);
// The names directly in a directory, sorted; nullopt when it cannot be read.
std::optional<std::vector<std::string>> names_in(const std::string& dir);
// Every partial file left anywhere below `dir` (links are not followed), but `opened`.
std::optional<std::string> partial_left(const std::string& dir, const std::string& opened);

// ---- the checks, one per target --------------------------------------------------------------
std::string check_entry_sealed(std::span<const uint8_t> d);   // check_entry.cpp
std::string check_entry_raw(std::span<const uint8_t> d);      // check_entry.cpp
std::string check_vault(std::span<const uint8_t> d);          // check_vault.cpp
std::string check_pin(std::span<const uint8_t> d);            // check_pin.cpp
std::string check_keyfile(std::span<const uint8_t> d);        // check_keys.cpp
std::string check_recorded_path(std::span<const uint8_t> d);  // check_keys.cpp
std::string check_settings(std::span<const uint8_t> d);       // check_settings.cpp
std::string check_base64(std::span<const uint8_t> d);         // check_base64.cpp

}  // namespace fk::fuzz
