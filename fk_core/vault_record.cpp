#include "fk_core/vault_record.h"

#include <algorithm>
#include <cmath>

#include "fk_core/errors.h"
#include "fk_core/stored.h"
#include "fk_core/vault.h"

namespace fk {
namespace {

constexpr size_t SALT_LEN = 16;
constexpr size_t CT_LEN = X25519_LEN + GCM_TAG;
// Upper bound on the work area a stored wrap may ask scrypt for (1 GiB): a hostile vault file
// must not make the program allocate without limit.
constexpr uint64_t SCRYPT_MEM_CAP = uint64_t{1} << 30;
// Upper bound on the work one unwrap may ask for, N·r·p: four times that of the defaults, so
// that one attempt against a hostile vault file costs a few seconds at most.
constexpr uint64_t SCRYPT_WORK_CAP = 4 * SCRYPT.n * SCRYPT.r * SCRYPT.p;

std::string damaged() { return translate("vault", "加密資料夾的設定檔格式不對"); }

bool is_vault_id(const Json* id) {
  const std::string* s = id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
  return s && s->size() == 32 && s->find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<uint64_t> wrap_number(const Json& wrap, const char* key) {
  const Json* m = member(wrap, key);
  if (!m || !m->is_number_unsigned()) return std::nullopt;
  return m->get<uint64_t>();
}

// A member of fixed length: text that does not decode to exactly `len` bytes is damage.
std::optional<Bytes> wrap_bytes(const Json& wrap, const char* key, size_t len) {
  const std::string* text = text_member_ptr(wrap, key);
  if (!text) return std::nullopt;
  Bytes out;
  try {
    out = unb64(*text);
  } catch (const RuleError&) {
    return std::nullopt;
  }
  if (out.size() != len) return std::nullopt;
  return out;
}

}  // namespace

bool scrypt_params_ok(const ScryptParams& p) {
  const bool pow2 = p.n >= 2 && (p.n & (p.n - 1)) == 0;
  if (!pow2 || p.r == 0 || p.p == 0) return false;
  if (p.r > SCRYPT_MEM_CAP / 128 || p.n > SCRYPT_MEM_CAP / (128 * p.r)) return false;
  return p.n <= SCRYPT_WORK_CAP / p.r && p.n * p.r <= SCRYPT_WORK_CAP / p.p;
}

std::optional<WrapParts> read_wrap(const Json& wrap) {
  if (!wrap.is_object()) return std::nullopt;
  auto salt = wrap_bytes(wrap, "salt", SALT_LEN);
  auto nonce = wrap_bytes(wrap, "nonce", GCM_NONCE);
  auto ct = wrap_bytes(wrap, "ct", CT_LEN);
  auto n = wrap_number(wrap, "n"), r = wrap_number(wrap, "r"), p = wrap_number(wrap, "p");
  if (!salt || !nonce || !ct || !n || !r || !p) return std::nullopt;
  WrapParts out{std::move(*salt), std::move(*nonce), std::move(*ct), {*n, *r, *p}};
  if (!scrypt_params_ok(out.prm)) return std::nullopt;
  return out;
}

// ---- key entries and the PIN record ----------------------------------------------------------

KeyWrap::KeyWrap(const Json& j)
    : kid_(text_member(j, "kid")),
      label_(text_member(j, "label")),
      created_(text_member(j, "created")),
      nonce_(text_member(j, "nonce")),
      ct_(text_member(j, "ct")) {}

std::string KeyWrap::name() const { return label_.empty() ? kid_.substr(0, 6) : label_; }

int pin_fails_rule(const Json* fails) {
  if (!fails) return 0;
  // A count that is not a whole number below the limit (negative, a fraction, huge, text,
  // null) is no count that one more failure could follow: the PIN is as void as at the limit.
  if (!fails->is_number()) return PIN_MAX_FAILS;
  const double d = fails->get<double>();
  if (d >= 0 && d < PIN_MAX_FAILS && d == std::floor(d)) return static_cast<int>(d);
  return PIN_MAX_FAILS;
}

PinRecord::PinRecord(const Json& j)
    : j_(j), fails_(pin_fails_rule(member(j, "fails"))), user_(text_member(j, "user")) {
  const Json* f = member(j, "fails");
  count_written_ = f && !(f->is_number() && f->get<double>() == 0);
  if (const std::string* s = text_member_ptr(j, "dpapi")) sealed_ = *s;
}

// ---- the record ------------------------------------------------------------------------------

VaultRecord VaultRecord::from_json(Json doc) {
  if (!doc.is_object()) throw VaultError(damaged());
  const Json* magic = member(doc, "magic");
  if (!magic || !magic->is_string() || *magic != "ZVFK") throw VaultError(damaged());
  const Json* ver = member(doc, "v");
  if (!ver || !ver->is_number() || *ver != 1) throw VaultError(damaged());
  if (!is_vault_id(member(doc, "id"))) throw VaultError(damaged());
  return VaultRecord(std::move(doc));
}

VaultRecord::VaultRecord(Json doc)
    : doc_(std::move(doc)), id_(text_member(doc_, "id")), created_(text_member(doc_, "created")) {
  if (const std::string* pub = text_member_ptr(doc_, "pub")) pub_ = *pub;
  if (const Json* pin = member(doc_, "pin"); pin && !pin->is_null()) pin_.emplace(*pin);
  for (const Json& k : array_member(doc_, "keys"))
    if (k.is_object()) keys_.emplace_back(k);
}

const Json* VaultRecord::pw() const { return member(doc_, "pw"); }

std::vector<std::string> VaultRecord::key_ids() const {
  std::vector<std::string> out;
  for (const KeyWrap& k : keys_) out.push_back(k.kid());
  return out;
}

const KeyWrap* VaultRecord::key(const std::string& kid) const {
  for (const KeyWrap& k : keys_)
    if (k.kid() == kid) return &k;
  return nullptr;
}

bool VaultRecord::has_key(const std::string& kid) const { return key(kid) != nullptr; }

// ---- changes ---------------------------------------------------------------------------------

VaultChange& VaultChange::set(std::string_view member_name, Json value) {
  doc_[std::string(member_name)] = std::move(value);
  return *this;
}

std::optional<Json> VaultChange::keys() const {
  const Json* k = member(doc_, "keys");
  if (k && k->is_array()) return *k;
  return std::nullopt;
}

}  // namespace fk
