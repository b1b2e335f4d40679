// keyfile and recorded_path: key files, and the paths recorded in them and in entries.
#include "fuzz/check_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/settings.h"
#include "fk_core/stored.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fuzz/sandbox.h"

namespace fk::fuzz {

namespace {

namespace pf = platform;

// Two drives: A holds the key folder and the fixed vault at vaults/v (bound to the fixed key on
// this volume); B holds another vault at the same path and a plain folder.
struct KeyPlace {
  std::string a, b, key_file;
  std::vector<std::string> roots;
  uint32_t serial = 0;               // of the volume that holds them
  std::optional<VaultRecord> vault;  // the fixed vault as it lies on A
};
// Made once: the checks only read it, and write nothing but the key file.
const KeyPlace& key_place() {
  static KeyPlace made = [] {
    KeyPlace p;
    const std::string run = sandbox_root() + "/drives";
    ::mkdir(run.c_str(), 0700);
    p.a = run + "/A";
  p.b = run + "/B";
    for (const std::string& dir : {p.a, p.a + "/ZorvanFennik", p.a + "/vaults", p.a + "/vaults/v",
                                   p.b, p.b + "/vaults", p.b + "/vaults/v", p.b + "/x"})
      ::mkdir(dir.c_str(), 0700);
    Json bound = fixed_record().json();
    bound["keys"] = Json::array({fixed_key_entry(volume_serial(p.a))});
    p.vault = VaultRecord::from_json(std::move(bound));
    write_bytes(vault_path(p.a + "/vaults/v"), json_file_text(p.vault->json()));
    Json other = fixed_record().json();
    other["id"] = "0000000000000000000000000000beef";
    write_bytes(vault_path(p.b + "/vaults/v"), json_file_text(other));
    p.key_file = p.a + "/ZorvanFennik/k.fkkey";
    p.roots = {p.a, p.b};
    p.serial = volume_serial(p.a);
    return p;
  }();
  return made;
}

// What every plugged key and every vault found through keys must be.
std::string use_keys(const KeyPlace& p) {
  std::vector<PluggedKey> keys;
  std::vector<std::string> found;
  std::string o;
  const VaultRecord& v = *p.vault;
  {
    Armed guard;
    try {
      keys = key_files(p.roots);
      found = find_vaults_from_keys(keys, p.roots);
    } catch (...) {
      throw Finding("the key scan failed: " + classify());
    }
    for (const auto& k : keys) {
      const Json& r = k.record;
      const Json kid = r.is_object() ? r.value("kid", Json()) : Json();
      if (!r.is_object() || r.value("magic", Json()) != "ZVFKKEY" || !kid.is_string() ||
          kid.get<std::string>().size() != 16 ||
          kid.get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos)
        throw Finding("the scan listed a file that is no key file");
      // The window's key line and the tool's list show the label, whatever its type in the file.
      try {
        if (KeyFileView(r).kid() != kid.get<std::string>())
          throw Finding("the key file's view reads another key id");
        const Json* label = member(r, "label");
        if (KeyFileView(r).label() != (label && label->is_string() ? *label : Json("")))
          throw Finding("the key file's view reads a label that is not the file's text");
      } catch (const Finding&) {
        throw;
      } catch (...) {
        throw Finding("the key file's view failed: " + classify());
      }
      std::string s;
      try {
        SecretBytes secret = key_file_secret(r, volume_serial(k.path));
        if (secret.size() != 32) throw Finding("a key secret that is not 32 bytes");
        if (!(secret == key_file_secret(r, volume_serial(k.path))))
          throw Finding("the key secret is not the same twice");
        if (k.secret.has_value() != (r.value("check", Json()) == inside::key_check(secret)))
          throw Finding("a key's secret does not follow its check value");
        s = "secret";
      } catch (...) {
        s = classify();
      }
      if (s != "secret" && !starts_with(s, "RuleError: "))
        throw Finding("key_file_secret: unexpected outcome «" + s + "»");
      if (s != "secret" && k.secret) throw Finding("a key without a secret was given one");
      o += " | key " + std::string(k.secret ? "with" : "without") + " secret";
      if (k.secret) {
        try {
          SecretBytes got = unlock_key(v, r, *k.secret);
          if (!(got == fixed_priv())) throw Finding("the key opened a key that is not the vault's");
          o += ", opens";
        } catch (...) {
          const std::string u = classify();
          if (u != "WrongSecret") throw Finding("unlock_key: unexpected outcome «" + u + "»");
          o += ", opens nothing";
        }
      }
    }
    const PluggedKey* m = matching_key(v, keys);
    if (m && (!m->secret || m->record.value("kid", Json()) != FIXED_KID))
      throw Finding("matching_key chose a key the vault does not list");
  }
  expect_no_outside_writes();
  // Each folder found lies on one of the drives, is a vault whose id a key records, and is
  // named once.
  std::set<std::string> seen;
  for (const auto& f : found) {
    bool on_drive = false;
    for (const auto& r : p.roots) on_drive = on_drive || is_within(f, r);
    if (!on_drive || f.find('\0') != std::string::npos)
      throw Finding("a folder found through a key lies off its drive: " + f);
    if (pf::absolute(f) != f) throw Finding("a folder found through a key is not in its plain form: " + f);
    if (!seen.insert(f).second) throw Finding("a folder found twice: " + f);
    std::optional<VaultRecord> found_v;
    try {
      found_v = load_vault(f);
    } catch (const std::exception&) {
      throw Finding("a folder found through a key is no vault: " + f);
    }
    bool recorded = false;
    for (const auto& k : keys)
      if (k.record.contains("vaults") && k.record["vaults"].is_array())
        for (const auto& e : k.record["vaults"])
          if (e.is_object() && e.value("id", Json()) == found_v->id()) recorded = true;
    if (!recorded) throw Finding("a vault found that no key records: " + f);
    o += " | found " + f.substr(pf::parent(p.a).size());
  }
  return o.empty() ? "no keys" : o.substr(3);
}

}  // namespace

// Input: a mode byte, then the key file's text. Mode bit 0 makes the check value fit this
// volume, bit 1 (without bit 0) fit another volume, as a copy's; with neither the check value
// stays as written.
std::string check_keyfile(std::span<const uint8_t> d) {
  if (d.empty()) return "empty";
  const KeyPlace& p = key_place();
  std::string text = text_of(d.subspan(1));
  if (d[0] & 3) {
    Json rec = parsed_or_discarded(text);
    if (!rec.is_discarded() && rec.is_object()) {
      try {
        const uint32_t here = p.serial;
        rec["check"] = inside::key_check(key_file_secret(rec, (d[0] & 1) ? here : here + 1));
        text = rec.dump();
      } catch (const RuleError&) {
      } catch (const Json::exception&) {
      }
    }
  }
  write_bytes(p.key_file, text);
  return use_keys(p);
}

// Input: a path as recorded in an entry ("p") or in a key file's vault entry ("path").
std::string check_recorded_path(std::span<const uint8_t> d) {
  const std::string s = text_of(d);
  std::string o;
  // In an entry.
  const auto parts = recorded_components(s);
  const std::optional<std::string> rel = safe_rel(Json(s));
  if (rel.has_value() != parts.has_value()) throw Finding("safe_rel judged a path wrongly");
  const std::string folder = "/vault/folder";
  if (rel) {
    if (*rel != joined(*parts)) throw Finding("safe_rel changed the path: " + *rel);
    const std::string dest = pf::join(folder, *rel);
    if (!pf::is_inside(dest, folder) || pf::absolute(dest) != dest)
      throw Finding("a safe path leads elsewhere: " + dest);
    if (split_rel(*rel) != *parts) throw Finding("split_rel does not give the components back");
    try {
      (void)Json(*rel).dump();
      o = "safe " + *rel;
    } catch (const Json::exception&) {
      o = "safe (not UTF-8)";
    }
  } else {
    o = "unsafe";
  }
  // The lexical form every folder comparison uses.
  if (s.find('\0') == std::string::npos) {
    const std::string a = pf::absolute(s);
    if (a.empty() || a[0] != '/' || a.find("//") != std::string::npos ||
        a.find("/./") != std::string::npos || a.find("/../") != std::string::npos ||
        a.ends_with("/.") || a.ends_with("/..") || (a.size() > 1 && a.back() == '/'))
      throw Finding("absolute() left a path unnormalised: " + a);
    if (pf::absolute(a) != a) throw Finding("absolute() is not stable: " + a);
    if (a != "/" && !pf::is_inside(a, "/")) throw Finding("a path that does not lie inside /: " + a);
    if (pf::is_inside(a, a)) throw Finding("a path inside itself: " + a);
  }
  // In a key file's vault entry, found on two drives.
  const KeyPlace& p = key_place();
  Json key = fixed_key_record();
  key["check"] = inside::key_check(key_file_secret(key, p.serial));
  Json entry = Json::object();
  entry["id"] = std::string(FIXED_ID);
  entry["path"] = s;
  entry["name"] = "v";
  key["vaults"] = Json::array({entry});
  Json other = entry;
  other["id"] = "0000000000000000000000000000beef";
  key["vaults"].push_back(other);
  try {
    write_bytes(p.key_file, key.dump());
  } catch (const Json::exception&) {
    return o + " | not UTF-8";  // a key file holds JSON text, which cannot carry such a path
  }
  return o + " | " + use_keys(p);
}

}  // namespace fk::fuzz
