/*
 * Stores a vault's private key under a short PIN in two layers. pin_set wraps the key with the
 * PIN, then seals the wrap's nonce and ciphertext with a key derived from the account's secret,
 * the machine id and the user id; open_with_pin undoes the two in reverse order. The functions
 * that set, clear or count return a changed VaultRecord and write nothing to disk, so the caller
 * has to keep the result.
 */
#include "fk_core/pin.h"

#include <algorithm>
#include <cstring>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/sealing.h"
#include "fk_core/platform/volumes.h"

namespace fk {
namespace {

namespace pf = platform;

// Bound into every blob as associated data, with the description.
constexpr std::string_view DP_DESCRIPTION = "ZorvanFennik";
// Changing one character here makes every blob sealed before fail its tag check.
constexpr std::string_view DP_ENTROPY = "ZorvanFennik-PIN-v1";
static_assert(DP_ENTROPY.size() == 19);
constexpr std::string_view BLOB_MAGIC = "ZFS1";
std::string unseal_refused() {
  return translate(
      "vault",
      "綁定帳號的加密解不開（不是設定 PIN 的那台電腦的那個帳號，或在從別的磁碟開機的系統裡）");
}

Bytes blob_aad() {
  const std::string text = std::string(DP_DESCRIPTION) + std::string(DP_ENTROPY);
  return Bytes(text.begin(), text.end());
}

// The sealing key from the user's secret, salted with this machine's id and bound to the
// user id.
SecretBytes sealing_key_from(const SecretBytes& secret) {
  // The same secret under another machine id or user id gives another key, so a blob carried there
  // does not open.
  const std::string salt = pf::machine_id();
  const std::string info = "ZorvanFennik seal|uid=" + std::to_string(pf::user_id());
  return hkdf_sha256(secret.span(), as_bytes(salt), as_bytes(info), 32);
}

}  // namespace

// Returns the reason a PIN is refused, or an empty string when it may be used. No PIN at all
// counts as an empty one and fails the length test, so p[0] further down is read only with at
// least 6 digits present.
std::string pin_problem(std::optional<std::string_view> pin) {
  const std::string_view p = pin.value_or("");
  bool digits = p.size() >= 6 && p.size() <= 12;
  for (char c : p)
    if (c < '0' || c > '9') digits = false;
  if (!digits) return translate("vault", "PIN 是 6～12 碼數字。");
  const bool same = p.find_first_not_of(p[0]) == std::string_view::npos;
  // Each row runs on past its end by four digits, so some runs that wrap are caught too: 890123 is
  // found in the first and refused, while 135790 is in neither and passes.
  const std::string_view up = "01234567890123", down = "98765432109876";
  if (same || up.find(p) != std::string_view::npos || down.find(p) != std::string_view::npos)
    return translate("vault", "PIN 太好猜（同一個數字或連號），換一組。");
  return "";
}

Bytes seal_for_account(std::span<const uint8_t> data) {
  try {
    SecretBytes key = sealing_key_from(pf::sealing_secret());
    // The key comes out the same on each call for one account, and GCM must not meet the same
    // nonce twice under one key, so a new one is drawn each time and stored in the blob.
    Bytes nonce = random_bytes(GCM_NONCE);
    Bytes sealed = gcm_seal(key.span(), nonce, blob_aad(), data);
    // Layout: magic, nonce, then the sealed data with its tag; unseal_for_account cuts the blob at
    // the same offsets.
    Bytes blob(BLOB_MAGIC.begin(), BLOB_MAGIC.end());
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
  } catch (const std::system_error& e) {
    throw OsError(
        e.code().value(), "",
        fill(translate("vault", "綁定帳號的加密失敗（%1）"), {std::to_string(e.code().value())}));
  } catch (const std::exception&) {
    throw OsError(EIO, "",
                  fill(translate("vault", "綁定帳號的加密失敗（%1）"), {std::to_string(EIO)}));
  }
}

SecretBytes unseal_for_account(std::span<const uint8_t> blob) {
  // The length is tested first, so that neither the comparison nor the subspans below reach past a
  // short blob.
  const size_t head = BLOB_MAGIC.size() + GCM_NONCE;
  if (blob.size() < head + GCM_TAG ||
      std::memcmp(blob.data(), BLOB_MAGIC.data(), BLOB_MAGIC.size()) != 0)
    throw OsError(EINVAL, "", unseal_refused());
  SecretBytes plain;
  try {
    // Unsealing never makes a secret: without one, nothing sealed here can open.
    std::optional<SecretBytes> secret = pf::existing_sealing_secret();
    if (!secret) throw OsError(ENOENT, "", unseal_refused());
    SecretBytes key = sealing_key_from(*secret);
    if (gcm_open(key.span(), blob.subspan(BLOB_MAGIC.size(), GCM_NONCE), blob_aad(),
                 blob.subspan(head), plain))
      return plain;
  } catch (const std::exception&) {
    // any failure to unseal is the one refusal below
  }
  throw OsError(EACCES, "", unseal_refused());
}

VaultRecord pin_set(const VaultRecord& v, const SecretBytes& priv, std::string_view pin,
                    std::optional<ScryptParams> prm) {
  if (auto why = pin_problem(pin); !why.empty()) throw RuleError(why);
  // Without this test a PIN could be set that opens to a key which is not this vault's.
  if (!inside::priv_ok(v, priv.span())) throw ForeignKey();
  Json wrap = inside::wrap_secret(v.id(), "pin", priv, pin, prm);
  // Only the nonce and ciphertext go into the sealed part. The salt and scrypt numbers stay
  // readable in the record, but a PIN cannot be tried against them until the account's seal is
  // opened.
  Json sealed_content = Json::object();
  sealed_content["nonce"] = wrap["nonce"];
  sealed_content["ct"] = wrap["ct"];
  const std::string content = json_inline_text(sealed_content);
  const Bytes blob = seal_for_account(as_bytes(content));
  Json rec = Json::object();
  rec["salt"] = wrap["salt"];
  rec["n"] = wrap["n"];
  rec["r"] = wrap["r"];
  rec["p"] = wrap["p"];
  rec["dpapi"] = b64(blob);
  rec["fails"] = 0;
  rec["user"] = pf::login_name();
  return VaultChange(v).set("pin", std::move(rec)).done();
}

VaultRecord pin_cleared(const VaultRecord& v) { return VaultChange(v).set("pin", nullptr).done(); }

VaultRecord pin_failed(const VaultRecord& v) {
  if (!v.pin()) return v;
  // A PIN record that is no object opens nothing: one more failure ends it like the limit.
  const int fails = v.pin()->fails() + 1;
  if (fails >= PIN_MAX_FAILS || !v.pin()->stored().is_object()) return pin_cleared(v);
  Json rec = v.pin()->stored();
  rec["fails"] = fails;
  return VaultChange(v).set("pin", std::move(rec)).done();
}

VaultRecord pin_succeeded(const VaultRecord& v) {
  if (!v.pin() || !v.pin()->count_written()) return v;
  Json rec = v.pin()->stored();
  rec["fails"] = 0;
  return VaultChange(v).set("pin", std::move(rec)).done();
}

// Does not touch the failure count: that is left to the caller, through pin_failed and
// pin_succeeded.
SecretBytes open_with_pin(const VaultRecord& v, std::string_view pin) {
  if (!v.pin()) throw VaultError(translate("vault", "這個資料夾沒有設定 PIN"));
  const PinRecord& rec = *v.pin();
  Json wrap;
  try {
    if (!rec.stored().is_object() || !rec.sealed())
      throw VaultError(translate("vault", "加密資料夾的設定檔格式不對"));
    SecretBytes content = unseal_for_account(unb64(*rec.sealed()));
    for (unsigned char c : content.view())
      if (c >= 0x80) throw VaultError(translate("vault", "PIN 資料不是 ASCII"));
    Json sealed = parse_json(content.view());
    if (!sealed.is_object() || !sealed.contains("nonce") || !sealed.contains("ct"))
      throw VaultError(translate("vault", "PIN 資料少了 nonce 或 ct"));
    // Puts back together what pin_set split: salt, n, r and p from the record, nonce and ct from
    // the seal.
    wrap = rec.stored();
    wrap["nonce"] = sealed["nonce"];
    wrap["ct"] = sealed["ct"];
  } catch (const VaultError&) {
    throw;
  } catch (const std::exception& e) {
    // Failures of unsealing, base64 or JSON leave as VaultError too; the unwrapping below stands
    // outside the try, so its exceptions pass unchanged.
    throw VaultError(e.what());
  }
  return inside::unwrap_secret(v.id(), "pin", wrap, pin);
}

bool in_live_session() { return pf::live_session(); }

}  // namespace fk
