// What every reader of outside bytes must do with any input, as checks that a fuzzer and the
// corpus tests drive alike. A check feeds one input to the reader inside the throw-away folder
// and returns the outcome as text ("ok ...", or the error kind and its text); a property that
// does not hold throws Finding.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fk_core/crypto.h"

namespace fk::fuzz {

// A property that must hold did not: the check's finding.
struct Finding : std::logic_error {
  using std::logic_error::logic_error;
};

using Check = std::string (*)(std::span<const uint8_t> data);

struct Target {
  const char* name;
  Check check;
};

// Every target, by name: entry_sealed, entry_raw, vault, pin, keyfile, settings,
// recorded_path, base64.
const std::vector<Target>& targets();
// nullptr when there is no target of that name.
Check find_target(std::string_view name);

// An outcome as one line of UTF-8 text for the table of expected outcomes: JSON string escapes,
// bytes that are not UTF-8 shown as U+FFFD.
std::string printable(const std::string& outcome);

// ---- what the seed files are made of ---------------------------------------------------------
// The fixed vault every check reads with: its id, password, PIN and key.
inline constexpr std::string_view FIXED_ID = "5eed5eed5eed5eed5eed5eed5eed5eed";
inline constexpr std::string_view FIXED_PASSWORD = "Fuzz-pass-1";
inline constexpr std::string_view FIXED_PIN = "135790";
inline constexpr std::string_view FIXED_KID = "0011223344556677";
// The name under which entry checks place the entry.
inline constexpr std::string_view ENTRY_NAME = "0123456789abcdef01234567.fkk";

// One content chunk of an entry as entry_sealed lays it out.
struct ChunkSpec {
  uint64_t index;
  bool last;
  Bytes plain;
};
// An entry of the fixed vault with this metadata plaintext and these chunks, sealed with a fixed
// ephemeral key (so the bytes are reproducible).
Bytes seal_entry(std::string_view meta, const std::vector<ChunkSpec>& chunks);
// The same into `out`, whose room is kept (the fuzz target seals megabytes for every input).
void seal_entry_into(Bytes& out, std::string_view meta, std::span<const ChunkSpec> chunks);
// The input of entry_sealed that describes the same entry.
Bytes sealed_input(std::string_view meta, const std::vector<ChunkSpec>& chunks);
// The text of the fixed vault's file: password wrap (small scrypt parameters) and key entry.
std::string fixed_vault_text();
// The fixed key file's text (its check made for serial 0: the keyfile check re-signs it).
std::string fixed_key_text();
// The fixed vault's PIN record and the sealed content it needs (nonce and ct).
std::pair<std::string, std::string> fixed_pin_parts();

}  // namespace fk::fuzz
