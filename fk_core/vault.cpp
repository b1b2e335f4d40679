/*
 * Creates, reads, checks and changes the record that makes a folder a vault. A new vault gets an
 * X25519 key pair; the record holds the public key as Base64 and the private key only sealed with
 * GCM, under a key that scrypt derives from the password. Unlocking derives that key again and
 * opens the seal, and a password change seals the same private key anew. Creating a vault and
 * changing its password work in memory; the record reaches the disk through write_vault_file.
 */
#include "fk_core/vault.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "fk_core/eligibility.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/stored.h"

namespace fk {
namespace {

constexpr size_t SALT_LEN = 16;
constexpr size_t KEY_LEN = 32;

// The message for a record whose structure or wrap cannot be used; a secret that does not fit
// raises WrongSecret instead.
std::string damaged() { return translate("vault", "加密資料夾的設定檔格式不對"); }

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "密碼", six bytes long,
// counts as 2.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Whatever is not an ASCII letter or digit falls under other, so "密碼abc" has two kinds.
int kinds(std::string_view s) {
  bool lower = false, upper = false, digit = false, other = false;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation bytes belong to the same character
    if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else
      other = true;
  }
  return int(lower) + int(upper) + int(digit) + int(other);
}

}  // namespace

void inside::write_vault_file(const std::string& folder, const VaultRecord& v) {
  const std::string target = vault_path(folder);
  // A text that is no UTF-8 (a name given in another encoding) cannot be written as JSON.
  if (!json_writable(v.json())) throw OsError(EILSEQ, target);
  const std::string text = json_file_text(v.json());
  write_replacing(
      target, text, true,
      [&] {
        // An earlier save left the file read-only, which is lifted for the replacement; on a first
        // save there is no file to change.
        if (platform::status_or_none(target).kind != platform::Kind::none)
          platform::set_attrs(target, platform::ATTR_NORMAL);
      },
      [](const std::string& temp) {
        // 64 bytes are more than the opening that is compared. The resize cuts the buffer to what
        // was read, and a file that cannot be read does not count as a saved vault.
        std::string head(64, '\0');
        try {
          platform::File f = platform::open_read(temp);
          head.resize(f.read(head.data(), head.size()));
        } catch (const std::exception&) {
          return false;
        }
        return looks_like_saved_vault(head);
      });
  // Set only after write_replacing has returned, when the new file stands at the target.
  platform::set_attrs(target, platform::ATTR_READONLY);
}

bool looks_like_saved_vault(std::string_view head) {
  // How every vault file this program writes begins (see json_file_text).
  constexpr std::string_view start = "{\r\n \"magic\": \"ZVFK\"";
  // A head shorter than the opening is compared as far as it goes, so a file cut off in its first
  // bytes still matches, as does an empty one.
  const size_t n = std::min(head.size(), start.size());
  return head.substr(0, n) == start.substr(0, n);
}

// ---- helpers ---------------------------------------------------------------------------------

std::string b64(std::span<const uint8_t> data) {
  // Four characters for every three bytes begun: 16 bytes give 24, 32 bytes give 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ASCII characters outside the alphabet, such as line breaks, are skipped. Non-ASCII bytes, data
// after padding and too little padding are refused; surplus padding is accepted.
Bytes unb64(std::string_view text) {
  std::string body;
  size_t pad = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) throw RuleError("Base64 text must be ASCII");
    if (c == '=') {
      ++pad;
    } else if (is_b64_char(c)) {
      if (pad > 0) throw RuleError("Incorrect padding");  // data after the padding
      body += c;
    }
  }
  // Two leftover characters carry one byte and three carry two, while a single one cannot hold a
  // byte. 22 characters with "==" give 5 * 3 + 1 = 16 bytes.
  size_t rem = body.size() % 4;
  if (rem == 1 || (rem == 2 && pad < 2) || (rem == 3 && pad < 1))
    throw RuleError("Incorrect padding");
  size_t out_len = body.size() / 4 * 3 + (rem == 2 ? 1 : rem == 3 ? 2 : 0);
  // EVP_DecodeBlock takes whole groups of four and counts padding as zero bytes. The 22 characters
  // above thus become 24 and decode to 18 bytes, which the last resize cuts to 16.
  if (rem) body.append(4 - rem, '=');
  Bytes out(body.size() / 4 * 3);
  if (!body.empty() &&
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(body.data()),
                      static_cast<int>(body.size())) < 0)
    throw RuleError("Incorrect padding");
  out.resize(out_len);
  return out;
}

std::string now_text() { return platform::local_time_text("%Y-%m-%d %H:%M"); }

// ---- password rules --------------------------------------------------------------------------

std::string password_problem(std::string_view password) {
  // The minimum is in characters, not bytes. An empty result means that the password is accepted.
  if (code_points(password) < static_cast<size_t>(PW_MIN))
    return fill(translate("vault", "密碼至少 %1 個字。"), {std::to_string(PW_MIN)});
  if (kinds(password) < 2)
    return translate("vault", "密碼要混用至少兩種：小寫、大寫、數字、符號（中文也算符號）。");
  return "";
}

int password_strength(std::string_view password) {
  if (password.empty()) return 0;
  size_t len = code_points(password);
  int score = int(len >= 8) + int(len >= 12) + int(len >= 16) + int(kinds(password) >= 3);
  if (score > 4) score = 4;
  // A password the rules refuse never scores above 1: twelve lower-case letters earn 2 for length,
  // but being of one kind they drop to 1.
  if (!password_problem(password).empty() && score > 1) score = 1;
  return score;
}

// ---- the vault file --------------------------------------------------------------------------

std::string vault_path(const std::string& folder) {
  return platform::join(folder, std::string(VAULT_FILE));
}

// A regular file of that name is enough; whether its content is usable shows only when it is
// loaded.
bool is_vault(const std::string& folder) {
  return platform::status_or_none(vault_path(folder)).kind == platform::Kind::file;
}

VaultRecord load_vault(const std::string& folder) {
  const std::string path = vault_path(folder);
  std::string text;
  try {
    text = platform::read_all(path);
  } catch (const OsError& e) {
    // Only a missing file means that the folder is no vault; other failures, such as denied
    // access, keep the system's message.
    if (e.code().value() == ENOENT)
      throw VaultError(fill(translate("vault", "這不是加密資料夾（找不到 %1）"), {VAULT_FILE}));
    throw VaultError(fill(translate("vault", "加密資料夾的設定檔讀不出來：%1"), {e.what()}));
  }
  return parse_vault(text);
}

VaultRecord parse_vault(std::string_view text) {
  Json v;
  try {
    v = parse_json(text);
  } catch (const Json::exception& e) {
    throw VaultError(fill(translate("vault", "加密資料夾的設定檔讀不出來：%1"), {e.what()}));
  }
  // Outside the try, so what from_json throws reaches the caller unchanged.
  return VaultRecord::from_json(std::move(v));
}

// ---- wrapping --------------------------------------------------------------------------------

SecretBytes inside::scrypt(std::string_view secret, std::span<const uint8_t> salt,
                    const ScryptParams& prm) {
  return fk::scrypt(secret, salt, prm.n, prm.r, prm.p, KEY_LEN);
}

// Binds a sealed key to its vault and slot: id "ab" and kind "pw" give "ZVFK1|ab|pw". Sealing and
// opening must build the same bytes, so a wrap moved to another vault or slot does not open, and
// changing this format would shut out existing wraps.
Bytes inside::aad(std::string_view vault_id, std::string_view kind) {
  std::string s = "ZVFK1|";
  s += vault_id;
  s += '|';
  s += kind;
  return Bytes(s.begin(), s.end());
}

Json inside::wrap_secret(std::string_view vault_id, std::string_view kind, const SecretBytes& priv,
                         std::string_view secret, std::optional<ScryptParams> prm) {
  const ScryptParams p = prm.value_or(SCRYPT);
  // A wrap that unwrapping would refuse could never be opened again.
  if (!scrypt_params_ok(p)) throw BadArgument("scrypt parameters out of bounds");
  // A fresh salt gives each wrap its own key even when the password is the same. The nonce is
  // fresh too, because GCM must not meet one nonce twice under the same key.
  Bytes salt = random_bytes(SALT_LEN);
  SecretBytes kek = inside::scrypt(secret, salt, p);
  Bytes nonce = random_bytes(GCM_NONCE);
  Bytes ct = gcm_seal(kek.span(), nonce, inside::aad(vault_id, kind), priv.span());
  Json w = Json::object();
  w["salt"] = b64(salt);
  w["nonce"] = b64(nonce);
  w["ct"] = b64(ct);
  // The cost parameters are kept with the wrap, so it still opens after the default has changed.
  w["n"] = p.n;
  w["r"] = p.r;
  w["p"] = p.p;
  return w;
}

SecretBytes inside::unwrap_secret(std::string_view vault_id, std::string_view kind,
                                  const Json& wrap, std::string_view secret) {
  const std::optional<WrapParts> w = read_wrap(wrap);
  if (!w) throw VaultError(damaged());
  SecretBytes kek;
  try {
    kek = inside::scrypt(secret, w->salt, w->prm);
  } catch (const CryptoError&) {
    throw VaultError(damaged());
  }
  SecretBytes priv;
  // GCM cannot tell a wrong secret from altered ciphertext or a different id, so all of them end
  // as WrongSecret.
  if (!gcm_open(kek.span(), w->nonce, inside::aad(vault_id, kind), w->ct, priv))
    throw WrongSecret();
  return priv;
}

// Derives the public key from the private one and compares it with the record's. A wrong length, a
// missing public key or undecodable Base64 gives false rather than an exception.
bool inside::priv_ok(const VaultRecord& v, std::span<const uint8_t> priv) {
  if (priv.size() != X25519_LEN || !v.pub_text()) return false;
  try {
    Bytes pub = unb64(*v.pub_text());
    auto mine = x25519_public(priv);
    return pub.size() == mine.size() && std::equal(pub.begin(), pub.end(), mine.begin());
  } catch (const std::exception&) {
    return false;
  }
}

// ---- vault operations ------------------------------------------------------------------------

NewVault new_vault(const std::string& folder, std::string_view password,
                   std::optional<ScryptParams> prm) {
  // The checks come before any key is generated, so a refusal leaves nothing behind.
  if (auto why = password_problem(password); !why.empty()) throw RuleError(why);
  if (auto why = folder_problem(folder); !why.empty()) throw RuleError(why);
  // Saving writes through the ".tmp" sibling and renames it: what stands there already is the
  // user's, and is neither replaced nor moved over the vault file.
  const std::string tmp = vault_path(folder) + ".tmp";
  if (platform::status_or_none(tmp).kind != platform::Kind::none)
    throw RuleError(
        fill(translate("vault", "資料夾裡已經有一個叫「%1」的檔案或資料夾，請先把它改名或移走。"),
             {platform::file_name(tmp)}));
  X25519Pair pair = x25519_generate();
  // 16 random bytes make 32 hex digits. The id is settled before the wrap because the seal covers
  // it; with another id the wrap would no longer open.
  const std::string id = random_hex(16);
  Json v = Json::object();
  v["magic"] = "ZVFK";
  v["v"] = 1;
  v["id"] = id;
  v["pub"] = b64(pair.pub);
  v["created"] = now_text();
  v["pw"] = inside::wrap_secret(id, "pw", pair.priv, password, prm);
  v["pin"] = nullptr;
  v["keys"] = Json::array();
  return {VaultRecord::from_json(std::move(v)), std::move(pair.priv)};
}

SecretBytes unlock_password(const VaultRecord& v, std::string_view password) {
  const Json* pw = v.pw();
  // Without a password wrap there is nothing to try the password on, so the record is reported as
  // damaged.
  if (!pw) throw VaultError(damaged());
  return inside::unwrap_secret(v.id(), "pw", *pw, password);
}

VaultRecord password_changed(const VaultRecord& v, const SecretBytes& priv,
                             std::string_view password, std::optional<ScryptParams> prm) {
  if (auto why = password_problem(password); !why.empty()) throw RuleError(why);
  // Sealing a key that does not belong to the recorded public key would give a vault whose
  // password opens the wrong key.
  if (!inside::priv_ok(v, priv.span())) throw ForeignKey();
  return VaultChange(v).set("pw", inside::wrap_secret(v.id(), "pw", priv, password, prm)).done();
}

}  // namespace fk
