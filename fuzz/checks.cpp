/*
 * Builds the material of the seed files around one fixed vault and holds the table of checks. An
 * entry can be produced in two forms: seal_entry() gives the finished encrypted bytes,
 * sealed_input() a compact description of the same metadata and chunks. Fixed keys and a fixed
 * nonce make sealed entries come out the same on each run. The vault and PIN texts wrap the same
 * private key with small scrypt parameters, which keeps unlocking quick. targets() ties the names
 * used for lookup and for corpus folders to their checks.
 */
#include "fuzz/checks.h"

#include <cstring>

#include "fk_core/entry.h"
#include "fk_core/pin.h"
#include "fk_core/vault.h"
#include "fuzz/check_helpers.h"

namespace fk::fuzz {

// ---- seeds -------------------------------------------------------------------------------------

void seal_entry_into(Bytes& out, std::string_view meta, std::span<const ChunkSpec> chunks) {
  // The fixed ephemeral key's agreement with the fixed vault, made once.
  struct Sealing {
    Bytes head;  // magic, ephemeral public key, metadata nonce
    Bytes aad, nonce;
    SecretBytes meta_key, data_key;
  };
  // Runs on the first call; later calls reuse keys, nonce and associated data, which depend on
  // neither metadata nor chunks.
  static const Sealing k = [] {
    SecretBytes eph(32);
    for (size_t i = 0; i < 32; ++i) eph.data()[i] = static_cast<uint8_t>(0x30 + i);
    const auto eph_pub = x25519_public(eph.span());
    const Bytes& vpub = fixed_pub();
    const SecretBytes shared = x25519_agree(eph.span(), vpub);
    auto [meta_key, data_key] = inside::file_keys(shared, eph_pub, vpub);
    Sealing z;
    z.aad.assign(FILE_MAGIC.begin(), FILE_MAGIC.end());
    z.aad.insert(z.aad.end(), eph_pub.begin(), eph_pub.end());
    // The vault's id is part of the authenticated data, so the entry does not open under another
    // id.
    z.aad.insert(z.aad.end(), FIXED_ID.begin(), FIXED_ID.end());
    z.nonce.assign(GCM_NONCE, 0x11);
    z.head.assign(FILE_MAGIC.begin(), FILE_MAGIC.end());
    z.head.insert(z.head.end(), eph_pub.begin(), eph_pub.end());
    z.head.insert(z.head.end(), z.nonce.begin(), z.nonce.end());
    z.meta_key = std::move(meta_key);
    z.data_key = std::move(data_key);
    return z;
  }();
  out = k.head;
  // The length counts the tag and is stored low byte first: 5 bytes of metadata give 21, written
  // as 15 00 00 00 in hex.
  const uint32_t m = static_cast<uint32_t>(meta.size() + GCM_TAG);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(m >> (8 * i)));
  const Bytes block = gcm_seal(k.meta_key.span(), k.nonce, k.aad, as_bytes(meta));
  out.insert(out.end(), block.begin(), block.end());
  // The full size is worked out first, so the buffer is resized once and each chunk is sealed
  // straight into its place.
  size_t total = out.size();
  for (const auto& c : chunks) total += c.plain.size() + GCM_TAG;
  size_t at = out.size();
  out.resize(total);
  Gcm gcm(k.data_key.span());
  for (const auto& c : chunks) {
    // Index and last flag come from the caller, not from the position, which lets a seed hold
    // misplaced or wrongly flagged chunks.
    gcm.seal(inside::chunk_nonce(c.index, c.last), k.aad, c.plain.data(), c.plain.size(), out.data() + at);
    at += c.plain.size() + GCM_TAG;
  }
}

Bytes seal_entry(std::string_view meta, const std::vector<ChunkSpec>& chunks) {
  Bytes out;
  seal_entry_into(out, meta, chunks);
  return out;
}

Bytes sealed_input(std::string_view meta, const std::vector<ChunkSpec>& chunks) {
  // Two length bytes, low one first, so the metadata must stay below 65536 bytes.
  Bytes in(2 + meta.size());
  in[0] = static_cast<uint8_t>(meta.size());
  in[1] = static_cast<uint8_t>(meta.size() >> 8);
  std::memcpy(in.data() + 2, meta.data(), meta.size());
  for (size_t j = 0; j < chunks.size(); ++j) {
    const auto& c = chunks[j];
    // 0 means the index equals the position; otherwise it is the index plus one. Index 1 at
    // position 0 gives 2, and with the last flag the byte 9. Six bits remain for it, so such an
    // index may be at most 62.
    const uint8_t k = c.index == j ? 0 : static_cast<uint8_t>(c.index + 1);
    in.push_back(static_cast<uint8_t>(k << 2 | (c.last ? 1 : 0)));
    in.push_back(static_cast<uint8_t>(c.plain.size()));
    in.push_back(static_cast<uint8_t>(c.plain.size() >> 8));
    in.insert(in.end(), c.plain.begin(), c.plain.end());
  }
  return in;
}

std::string fixed_vault_text() {
  Json v = fixed_record().json();
  v["created"] = "2024-01-01 00:00";
  v["pw"] = inside::wrap_secret(FIXED_ID, "pw", fixed_priv(), FIXED_PASSWORD, ScryptParams{16, 1, 1});
  v["pin"] = nullptr;
  v["keys"] = Json::array({fixed_key_entry(0)});
  return json_file_text(v);
}

std::string fixed_key_text() { return json_file_text(fixed_key_record()); }

// Splits one wrap in two: salt and scrypt parameters go into the record, nonce and ct into the
// content that check_pin seals into "dpapi".
std::pair<std::string, std::string> fixed_pin_parts() {
  const Json wrap =
      inside::wrap_secret(FIXED_ID, "pin", fixed_priv(), FIXED_PIN, ScryptParams{16, 1, 1});
  Json rec = Json::object();
  rec["salt"] = wrap["salt"];
  rec["n"] = wrap["n"];
  rec["r"] = wrap["r"];
  rec["p"] = wrap["p"];
  rec["dpapi"] = "";
  rec["fails"] = 0;
  rec["user"] = "fuzz";
  Json sealed = Json::object();
  sealed["nonce"] = wrap["nonce"];
  sealed["ct"] = wrap["ct"];
  return {rec.dump(), json_inline_text(sealed)};
}

std::string printable(const std::string& outcome) {
  const std::string quoted = Json(outcome).dump(-1, ' ', false, Json::error_handler_t::replace);
  // Drops the quotes dump() puts at both ends; quotes inside stay escaped.
  return quoted.substr(1, quoted.size() - 2);
}

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"entry_sealed", check_entry_sealed}, {"entry_raw", check_entry_raw},
      {"vault", check_vault},               {"pin", check_pin},
      {"keyfile", check_keyfile},           {"settings", check_settings},
      {"recorded_path", check_recorded_path}, {"base64", check_base64},
  };
  return all;
}

Check find_target(std::string_view name) {
  for (const auto& t : targets())
    if (name == t.name) return t.check;
  return nullptr;
}

}  // namespace fk::fuzz
