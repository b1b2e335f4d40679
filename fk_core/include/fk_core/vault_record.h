// The vault record: the vault file read once into typed members. Every reader of a vault (the
// folder operations, the window, the tool, the self-check) asks this class; nothing else looks
// into the file's JSON.
//
// The file is anyone's to edit, so the record keeps the file's own members, in their order and
// with the members this program does not know, and reads the described ones from them once,
// each as the type it must have: a member that is missing or of another type reads as its
// default and is never a crash. Only `magic`, `v` and `id` must be right for a file to load.
//
// A record never changes in place. The rules of pin.h, keys.h and vault.h take a record and
// give a new one in which whole members are replaced (a new `pw`, `pin`, key entry or count);
// everything else stays as the file had it, so that writing a record back gives the same bytes
// for every member no rule touched. Writing is vault_store.h's alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fk_core/crypto.h"
#include "fk_core/json_text.h"

namespace fk {

struct ScryptParams {
  uint64_t n;
  uint64_t r;
  uint64_t p;
  bool operator==(const ScryptParams&) const = default;
};

inline constexpr ScryptParams SCRYPT{131072, 8, 1};
inline constexpr int PIN_MAX_FAILS = 5;

// A wrap of the private key (the password's, or a PIN's with its sealed parts put back), as
// unwrapping needs it. See read_wrap().
struct WrapParts {
  Bytes salt;   // 16 bytes
  Bytes nonce;  // 12 bytes
  Bytes ct;     // 48 bytes: the encrypted key and its tag
  ScryptParams prm;
};

// A key entry of a vault record (one object of its `keys`). Members missing or not text read
// as "".
class KeyWrap {
 public:
  explicit KeyWrap(const Json& j);
  const std::string& kid() const { return kid_; }
  const std::string& label() const { return label_; }
  const std::string& created() const { return created_; }
  // The Base64 texts of the wrap, as stored.
  const std::string& nonce() const { return nonce_; }
  const std::string& ct() const { return ct_; }
  // How the key is called to people: its label, else the first six digits of its id.
  std::string name() const;

 private:
  std::string kid_, label_, created_, nonce_, ct_;
};

// The PIN record of a vault record (its `pin` when present and not null), usable or not.
class PinRecord {
 public:
  explicit PinRecord(const Json& j);
  // Wrong PINs since the last right one: the stored count when it is a whole number from 0 to
  // PIN_MAX_FAILS - 1 (whatever way the number is written), 0 when the member is missing, and
  // PIN_MAX_FAILS (a void PIN) for anything else: damage never gains a try.
  int fails() const { return fails_; }
  // Whether the stored count is other than a plain zero (a right PIN then writes 0).
  bool count_written() const { return count_written_; }
  // The account name the PIN was set under; "" when unknown.
  const std::string& user() const { return user_; }
  // The Base64 text of the blob sealed for the account; none when missing or not text (and
  // when the record is no object).
  const std::optional<std::string>& sealed() const { return sealed_; }
  // The members stored in the file, for putting the sealed nonce and ct back (pin.cpp).
  const Json& stored() const { return j_; }

 private:
  Json j_;
  int fails_ = 0;
  bool count_written_ = false;
  std::string user_;
  std::optional<std::string> sealed_;
};

// The one count rule, for a PIN record's `fails` member (nullptr when missing).
int pin_fails_rule(const Json* fails);

class VaultRecord {
 public:
  // The loader's check and reading: VaultError "加密資料夾的設定檔格式不對" when `doc` is no
  // object, or its `magic`, `v` or `id` is not as every vault file has them.
  static VaultRecord from_json(Json doc);

  const std::string& id() const { return id_; }
  const std::string& created() const { return created_; }
  // The public key's Base64 text; none when missing or not text.
  const std::optional<std::string>& pub_text() const { return pub_; }
  // The password wrap as stored: none when missing. Read with read_wrap().
  const Json* pw() const;
  // A PIN record stands in the file (`pin` present and not null), usable or not: a damaged one
  // is shown as set, so that it can be cancelled.
  bool has_pin() const { return pin_.has_value(); }
  const std::optional<PinRecord>& pin() const { return pin_; }
  // pin()->fails(); 0 without a PIN.
  int pin_fails() const { return pin_ ? pin_->fails() : 0; }
  // pin()->user(); "" without a PIN.
  std::string pin_user() const { return pin_ ? pin_->user() : std::string(); }
  // The key entries that are objects, in their order.
  const std::vector<KeyWrap>& keys() const { return keys_; }
  std::vector<std::string> key_ids() const;
  bool has_key(const std::string& kid) const;
  // The first key entry of that id; nullptr when none.
  const KeyWrap* key(const std::string& kid) const;

  // The members as the file holds them, for writing the file and for telling two saves apart
  // (vault_seen.h). Not for reading members: those are above.
  const Json& json() const { return doc_; }

  bool operator==(const VaultRecord& o) const { return doc_ == o.doc_; }

 private:
  friend class VaultChange;
  explicit VaultRecord(Json doc);
  Json doc_;
  std::string id_, created_;
  std::optional<std::string> pub_;
  std::optional<PinRecord> pin_;
  std::vector<KeyWrap> keys_;
};

// How the rules make a changed record: each replaces one member as a whole. Only the rules of
// the core use it (vault.cpp, pin.cpp, keys.cpp); the result is read again as a new record.
class VaultChange {
 public:
  explicit VaultChange(const VaultRecord& v) : doc_(v.doc_) {}
  // Replaces the member in its place, or adds it at the end.
  VaultChange& set(std::string_view member, Json value);
  // The key entries, as stored; none when the member is missing or not an array.
  std::optional<Json> keys() const;
  VaultRecord done() const { return VaultRecord(doc_); }

 private:
  Json doc_;
};

// The wrap's parts; none when it is no object, a member is missing, of the wrong type or of the
// wrong length once decoded, or its scrypt parameters are beyond what unwrapping allows.
std::optional<WrapParts> read_wrap(const Json& wrap);
// Scrypt parameters OpenSSL accepts and whose cost stays within the bounds of unwrapping: N a
// power of two, the work area at most 1 GiB, N·r·p at most four times the defaults' work.
bool scrypt_params_ok(const ScryptParams& p);

}  // namespace fk
