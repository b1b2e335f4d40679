/*
 * Creates key files on drives, finds them again, and uses them to wrap and open a vault's private
 * key. The secret stored in a key file is not used directly: key_file_secret() mixes it with the
 * key's id and the serial of the volume, and the result seals the private key. key_files()
 * attaches that derived secret to each key whose check matches, matching_key() picks one a vault
 * knows, and unlock_key() opens the wrap. key_added(), key_removed() and key_lists_vault() only
 * return changed records; saving them is the caller's part. find_vaults_from_keys() goes the other
 * way, from the paths listed in key files to vault folders.
 */
#include "fk_core/keys.h"

#include <algorithm>
#include <cstdio>

#include "fk_core/errors.h"
#include "fk_core/stored.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"

namespace fk {
namespace {

namespace pf = platform;

// Fixed constants of the key format: the HKDF salt (8 bytes) and the check message (14 bytes).
constexpr std::string_view KEY_SALT = "ZVFKkey1";
// Changing this text or the salt above makes the check of existing key files mismatch; another
// salt also leaves their wraps unopenable.
constexpr std::string_view CHECK_MESSAGE = "ZVFK key check";
static_assert(KEY_SALT.size() == 8 && CHECK_MESSAGE.size() == 14);

// A key file is well under 4 KiB even with many vaults listed; anything longer than this is no
// key file, and is not read (a large file on a stick would slow every scan of the drives).
constexpr uint64_t KEY_FILE_MAX = 65536;

// Exact length and lower case only: ids are compared as plain text, so an upper-case spelling
// would be a different id.
bool is_hex_id(const Json& j, size_t len) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Part of the data the wrap's tag covers, so a wrap copied under another key's id does not open.
std::string key_aad_kind(const std::string& kid) { return "key:" + kid; }

}  // namespace

uint32_t volume_serial(const std::string& path) { return pf::volume_serial_of(path); }

// With kid 0123456789abcdef and serial 0x1a2b the info text is "0123456789abcdef|00001a2b". A key
// file copied to a volume with another serial therefore derives another secret, and its check no
// longer matches. Throws when the secret is missing or is not valid Base64.
SecretBytes key_file_secret(const Json& key_record, uint32_t serial) {
  const auto it = key_record.find("secret");
  if (it == key_record.end() || !it->is_string()) throw RuleError("key file has no secret");
  const Bytes material = unb64(it->get<std::string>());
  // Eight digits and the terminating zero; a 32-bit serial never needs more.
  char serial_hex[9];
  std::snprintf(serial_hex, sizeof serial_hex, "%08x", serial);
  const std::string info = text_member(key_record, "kid") + "|" + serial_hex;
  return hkdf_sha256(material, as_bytes(KEY_SALT), as_bytes(info), 32);
}

// The first 8 bytes of the MAC as 16 hex digits. It tells whether a derived secret is the right
// one without needing a vault to try it on.
std::string inside::key_check(const SecretBytes& key_secret) {
  auto mac = hmac_sha256(key_secret.span(), as_bytes(CHECK_MESSAGE));
  return to_hex(std::span<const uint8_t>(mac.data(), 8));
}

std::vector<std::string> drives() { return pf::drive_roots(); }

std::string drive_text(const std::string& root) {
  const pf::DriveInfo d = pf::drive_info(root);
  const std::string kind = d.removable ? translate("keys", "隨身碟") : translate("keys", "硬碟");
  const std::string label = d.label.empty() ? translate("keys", "沒有名稱") : d.label;
  // A negative total stands for an unknown size, which is then left out of the text.
  if (d.total < 0)
    return fill(translate("keys", "%1 %2（%3）"), {pf::drive_letter(root), kind, label});
  char size[64];
  // Divides by 2^30, so a stick of 16,000,000,000 bytes shows as 14.9.
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(d.total) / 1073741824.0);
  return fill(translate("keys", "%1 %2（%3，%4 GB）"), {pf::drive_letter(root), kind, label, size});
}

std::string system_drive() { return "/"; }

// Without `roots` every drive is searched. A well-formed key file whose check does not match is
// still listed, but with no secret, so callers must test `secret` before using a key.
std::vector<PluggedKey> key_files(const std::optional<std::vector<std::string>>& roots) {
  std::vector<PluggedKey> out;
  for (const auto& root : roots ? *roots : drives()) {
    const std::string dir = pf::join(root, std::string(KEY_DIR));
    std::vector<pf::DirEntry> names;
    try {
      names = pf::list_dir(dir);
    } catch (const std::exception&) {
      // A drive whose key folder is absent or unreadable must not end the search of the others.
      continue;
    }
    for (const auto& e : names) {
      if (e.name.size() <= KEY_EXT.size() || !e.name.ends_with(KEY_EXT)) continue;
      const std::string path = pf::join(dir, e.name);
      try {
        const std::optional<std::string> text = pf::read_at_most(path, KEY_FILE_MAX);
        if (!text) continue;
        Json rec = parse_json(*text);
        // The object test has to come first, because rec["kid"] throws on other types such as an
        // array. On an object without the member it adds a null, which is_hex_id() refuses.
        if (!rec.is_object() || text_member(rec, "magic") != "ZVFKKEY" ||
            !is_hex_id(rec["kid"], 16))
          continue;
        SecretBytes secret = key_file_secret(rec, volume_serial(path));
        PluggedKey k{path, std::move(rec), std::nullopt};
        // Reads the check from k.record, since `rec` was moved from on the line before.
        if (text_member(k.record, "check") == inside::key_check(secret)) k.secret = std::move(secret);
        out.push_back(std::move(k));
      } catch (const std::exception&) {
        // Not a key file we can read: skipped.
      }
    }
  }
  return out;
}

void inside::write_keyfile(const std::string& path, const Json& key_record) {
  // A label that is no UTF-8 (typed in another encoding) cannot be written as JSON.
  if (!json_writable(key_record)) throw OsError(EILSEQ, path);
  const std::string text = json_file_text(key_record);
  write_replacing(path, text, true);
}

std::pair<std::string, Json> create_key(const std::string& root, const std::string& label) {
  const std::string dir = pf::join(root, std::string(KEY_DIR));
  pf::make_dir(dir);
  pf::set_attrs(dir, pf::ATTR_HIDDEN);  // nothing to set where hiding is a matter of the name
  const std::string kid = random_hex(8);
  Json rec = Json::object();
  rec["magic"] = "ZVFKKEY";
  rec["v"] = 1;
  rec["kid"] = kid;
  // An empty label becomes the first six digits of the id, the same text KeyWrap::name() falls
  // back to.
  rec["label"] = label.empty() ? kid.substr(0, 6) : label;
  rec["secret"] = b64(random_bytes(32));
  rec["created"] = now_text();
  rec["vaults"] = Json::array();
  const std::string path = pf::join(dir, kid + std::string(KEY_EXT));
  // Must come after `kid` and `secret` are set, since key_file_secret() reads both from the
  // record.
  rec["check"] = inside::key_check(key_file_secret(rec, volume_serial(path)));
  inside::write_keyfile(path, rec);
  return {path, rec};
}

// The folder's path below its mount point, so that it still fits when the drive is mounted
// elsewhere: /media/stick/docs/a on a drive mounted at /media/stick gives "/docs/a", and the mount
// point itself gives "/". On the root file system the whole path stays.
std::string nodrive(const std::string& folder) {
  const std::string abs = pf::absolute(folder);
  const std::string mp = pf::mount_point_of(abs);
  if (mp == "/") return abs;
  return abs.size() > mp.size() ? abs.substr(mp.size()) : "/";
}

VaultRecord key_added(const VaultRecord& v, const SecretBytes& priv, const Json& key_record,
                      const SecretBytes& key_secret) {
  // Checked before anything is sealed: an entry holding another vault's private key would look
  // bound and yet not open this vault.
  if (!inside::priv_ok(v, priv.span())) throw ForeignKey();
  const std::string kid = text_member(key_record, "kid");
  // Fresh for each wrap: one key secret seals the private keys of several vaults, and GCM breaks
  // down when a nonce is repeated under the same key.
  Bytes nonce = random_bytes(GCM_NONCE);
  Bytes ct =
      gcm_seal(key_secret.span(), nonce, inside::aad(v.id(), key_aad_kind(kid)), priv.span());
  VaultChange next(v);
  Json keys = next.keys().value_or(Json::array());
  // Binding a key again replaces its entry instead of adding a second, as unlock_key() would only
  // look at the first. Entries that are not objects are kept.
  keys.erase(
      std::remove_if(keys.begin(), keys.end(),
                     [&](const Json& k) { return k.is_object() && text_member(k, "kid") == kid; }),
      keys.end());
  Json entry = Json::object();
  entry["kid"] = kid;
  entry["label"] = text_member(key_record, "label");
  entry["nonce"] = b64(nonce);
  entry["ct"] = b64(ct);
  entry["created"] = now_text();
  keys.push_back(std::move(entry));
  return next.set("keys", std::move(keys)).done();
}

// Drops every entry of that id, not only the first, so no later duplicate can take its place. The
// key file is not changed here and may go on listing the vault.
VaultRecord key_removed(const VaultRecord& v, const std::string& kid) {
  VaultChange next(v);
  std::optional<Json> stored = next.keys();
  if (!stored) return v;  // nothing bound: the member stays as it is
  Json& keys = *stored;
  keys.erase(
      std::remove_if(keys.begin(), keys.end(),
                     [&](const Json& k) { return k.is_object() && text_member(k, "kid") == kid; }),
      keys.end());
  return next.set("keys", std::move(keys)).done();
}

Json key_lists_vault(const Json& key_record, const std::string& vault_id,
                     const std::string& folder) {
  // Works on a copy, so the caller's record stays as its file has it until the new one is saved.
  Json next_key = key_record;
  if (!next_key.contains("vaults") || !next_key["vaults"].is_array())
    next_key["vaults"] = Json::array();
  Json& vaults = next_key["vaults"];
  // The old entry of this vault goes first, so a folder that has moved is listed once, under its
  // new path.
  vaults.erase(std::remove_if(vaults.begin(), vaults.end(),
                              [&](const Json& e) {
                                return e.is_object() && text_member(e, "id") == vault_id;
                              }),
               vaults.end());
  Json ve = Json::object();
  ve["id"] = vault_id;
  ve["path"] = nodrive(folder);
  ve["name"] = pf::file_name(pf::absolute(folder));
  vaults.push_back(std::move(ve));
  return next_key;
}

// Having no entry for the key, damaged Base64 and a tag that does not verify all end in the same
// WrongSecret. The vault id and key id given to gcm_open() must be those key_added() sealed with.
SecretBytes unlock_key(const VaultRecord& v, const Json& key_record, const SecretBytes& key_secret) {
  // Only the first entry of that id counts.
  const KeyWrap* k = v.key(text_member(key_record, "kid"));
  if (!k) throw WrongSecret();
  try {
    SecretBytes priv;
    if (gcm_open(key_secret.span(), unb64(k->nonce()),
                 inside::aad(v.id(), key_aad_kind(k->kid())), unb64(k->ct()), priv))
      return priv;
  } catch (const std::exception&) {
    // a damaged wrap opens nothing
  }
  throw WrongSecret();
}

// The first usable key whose id the vault lists; whether its wrap really opens only unlock_key()
// tells. The pointer is into `keys` and is valid only while that vector is unchanged.
const PluggedKey* matching_key(const VaultRecord& v, const std::vector<PluggedKey>& keys) {
  for (const auto& key : keys) {
    if (!key.secret) continue;
    if (v.has_key(text_member(key.record, "kid"))) return &key;
  }
  return nullptr;
}
// Listed paths carry no drive, so each is tried under every root: "/docs/a" with the root /media/x
// is looked for at /media/x/docs/a. Results are full paths in the order found.
std::vector<std::string> find_vaults_from_keys(
    const std::vector<PluggedKey>& keys, const std::optional<std::vector<std::string>>& roots) {
  std::vector<std::string> found;
  for (const auto& key : keys) {
    auto vaults = key.record.find("vaults");
    if (vaults == key.record.end() || !vaults->is_array()) continue;
    for (const auto& entry : *vaults) {
      if (!entry.is_object()) continue;
      std::string rel = pf::native_rel(text_member(entry, "path"));
      if (rel.find('\0') != std::string::npos) continue;  // no path the system can name
      while (!rel.empty() && rel.front() == pf::SEP) rel.erase(rel.begin());
      const std::string id = text_member(entry, "id");
      for (const auto& root : roots ? *roots : drives()) {
        // The key file is anyone's to write: its path is taken in its plain form, and only
        // where it stays on the drive it is joined to (".." never climbs off it).
        const std::string drive = pf::absolute(root);
        // An empty path means the vault folder is the top of the drive itself.
        const std::string candidate = rel.empty() ? drive : pf::absolute(pf::join(drive, rel));
        // For example "../b" on /media/x resolves to /media/b, which is outside the drive and is
        // skipped.
        if (candidate != drive && !pf::is_inside(candidate, drive)) continue;
        if (!is_vault(candidate)) continue;
        try {
          // Another vault may stand at the same path on a different drive; only the listed id
          // counts. A vault file that does not load is passed over.
          if (load_vault(candidate).id() != id) continue;
        } catch (const VaultError&) {
          continue;
        }
        // Several keys can list the same vault, which must be reported once.
        if (std::find(found.begin(), found.end(), candidate) == found.end())
          found.push_back(candidate);
      }
    }
  }
  return found;
}

}  // namespace fk
