/*
 * Keeps, per vault id, SHA-256 digests of the record this computer last noted, to tell which of
 * its own changes another save has replaced. note_vault_saved runs after a save and adds the parts
 * it altered to the "changed" list. vault_news compares a record with the kept digests and, with
 * `keep`, makes it the new baseline with an empty list. Both hold g_seen from reading the kept
 * file until it is replaced, so neither loses the other's update.
 */
#include "fk_core/vault_seen.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "fk_core/crypto.h"
#include "fk_core/ignored.h"
#include "fk_core/json_text.h"
#include "fk_core/platform/platform.h"
#include "fk_core/stored.h"
#include "fk_core/sync_names.h"

namespace fk {
namespace {

namespace pf = platform;

constexpr std::array<std::string_view, 3> PARTS = {"pw", "pin", "keys"};

std::mutex g_seen;  // one reader and writer of the records at a time, in this process

std::string digest_of(const Json& j) {
  const std::string text = j.dump();
  return to_hex(sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
}

// The record's digest and each part's, as the kept record writes them.
Json digests(const VaultRecord& v) {
  Json out = Json::object();
  out["record"] = digest_of(v.json());
  for (const auto& p : PARTS) {
    const Json* m = member(v.json(), p);
    // A missing part is digested as JSON null, so absent and null compare as equal.
    out[std::string(p)] = digest_of(m ? *m : Json());
  }
  return out;
}

// Null stands for "nothing seen yet"; callers test is_object() before comparing.
Json read_seen(const std::string& id) {
  try {
    Json j = parse_json(pf::read_all(vault_seen_path(id)));
    if (j.is_object()) return j;
  } catch (const std::exception&) {
    // unread or damaged: nothing seen yet
  }
  return Json();
}

void write_seen(const std::string& id, const Json& j) {
  ignore_failure("not kept: the next look compares with the older record, and says so again", [&] {
    const std::string dir = pf::parent(vault_seen_path(id));
    // From the outside in, as each folder needs its parent first.
    pf::make_dir(pf::parent(pf::parent(dir)));
    pf::make_dir(pf::parent(dir));
    pf::make_dir(dir);
    const std::string tmp = vault_seen_path(id) + ".tmp";
    pf::File f = pf::create_file(tmp);
    const std::string text = j.dump() + "\n";
    f.write(text.data(), text.size());
    f.close();
    pf::replace(tmp, vault_seen_path(id));
  });
}

// The id becomes a file name, so only 32 lowercase hex digits pass: no separators or dots.
bool is_vault_id(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string vault_seen_path(const std::string& id) {
  return pf::join(pf::join(pf::join(pf::data_home(), "ZorvanFennik"), "vaults-seen"), id + ".json");
}

VaultNews vault_news(const std::string& folder, const VaultRecord& v, bool keep) {
  VaultNews out;
  ignore_failure(
      "an unlisted folder shows no conflict copies; loading the vault says what is wrong", [&] {
        for (const auto& e : pf::list_dir(folder))
          if (e.kind == pf::Kind::file && is_conflict_copy_of(e.name, VAULT_FILE))
            out.conflict_copies.push_back(e.name);
        std::sort(out.conflict_copies.begin(), out.conflict_copies.end());
      });
  const std::string& id = v.id();
  if (!is_vault_id(id)) return out;
  const std::lock_guard<std::mutex> lock(g_seen);
  const Json seen = read_seen(id);
  Json now = digests(v);
  now["changed"] = Json::array();
  // An unchanged record returns before the write below, so the "changed" list outlives repeated
  // looks.
  if (seen.is_object() && text_member(seen, "record") == text_member(now, "record")) return out;
  if (seen.is_object()) {
    for (const auto& part : array_member(seen, "changed")) {
      if (!part.is_string()) continue;
      const std::string p = part.get<std::string>();
      if (std::find(PARTS.begin(), PARTS.end(), p) == PARTS.end()) continue;
      // With "changed" ["pw"], a record differing only in `keys` reports nothing; one with another
      // `pw` reports "pw".
      if (text_member(seen, p) != text_member(now, p)) out.replaced.push_back(p);
    }
  }
  if (keep) write_seen(id, now);
  return out;
}

void note_vault_saved(const VaultRecord& v) {
  const std::string& id = v.id();
  if (!is_vault_id(id)) return;
  const std::lock_guard<std::mutex> lock(g_seen);
  const Json seen = read_seen(id);
  Json now = digests(v);
  Json changed = Json::array();
  // Without a kept record there are no older digests to compare, so the list starts empty.
  if (seen.is_object()) {
    // Still this computer's: what it changed before and has not seen undone yet, and what
    // this save changed.
    for (const auto& part : array_member(seen, "changed"))
      if (part.is_string()) changed.push_back(part);
    for (const auto& p : PARTS) {
      const std::string name(p);
      // A part is listed once: ["pw"] becomes ["pw","pin"] after a PIN change, and stays so after
      // another.
      if (text_member(seen, name) != text_member(now, name) &&
          std::find(changed.begin(), changed.end(), Json(name)) == changed.end())
        changed.push_back(name);
    }
  }
  now["changed"] = std::move(changed);
  write_seen(id, now);
}

}  // namespace fk
