/*
 * Translates between an entry's JSON metadata and EntryMeta, and derives the names used when an
 * entry is written back. read_meta takes a parsed record and passes its path through safe_rel, so
 * an unsafe path only leaves rel empty, while a wrongly typed or out-of-range number throws.
 * make_meta builds the record from a file's status under the same short keys, so a change to one
 * needs the other. The part_name overloads and safe_rel work on text alone and never touch the
 * disk.
 */
#include "fk_core/entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "fk_core/entry_inside.h"
#include "fk_core/entry_restore.h"
#include "fk_core/entry_seal.h"
#include "fk_core/errors.h"
#include "fk_core/platform/faults.h"

namespace fk {
namespace {

namespace pf = platform;

// A missing, non-string or unknown type counts as a file.
bool is_dir_record(const Json& meta) {
  auto t = meta.find("t");
  return t != meta.end() && t->is_string() && *t == "d";
}

}  // namespace

using inside::KEPT_MODE;

EntryMeta read_meta(const Json& meta, const std::string& name) {
  const std::string bad = fill(translate("entries", "加密檔記的資料格式不對：%1"), {name});
  if (!meta.is_object()) throw VaultError(bad);
  EntryMeta m;
  m.dir = is_dir_record(meta);
  // A missing path is passed on as null, which safe_rel refuses.
  m.rel = safe_rel(meta.contains("p") ? meta["p"] : Json());
  auto whole = [&](const char* key, uint64_t max) -> std::optional<uint64_t> {
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > max) throw VaultError(bad);
      return it->get<uint64_t>();
    }
    // The sign is tested before the cast; a fraction or a string falls through to the throw.
    if (it->is_number_integer() && it->get<int64_t>() >= 0 &&
        static_cast<uint64_t>(it->get<int64_t>()) <= max)
      return static_cast<uint64_t>(it->get<int64_t>());
    throw VaultError(bad);
  };
  auto seconds = [&](const char* key) -> std::optional<double> {
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    if (!it->is_number() || !std::isfinite(it->get<double>())) throw VaultError(bad);
    return it->get<double>();
  };
  if (auto sz = whole("sz", static_cast<uint64_t>(INT64_MAX))) m.size = static_cast<int64_t>(*sz);
  m.mtime = seconds("mt").value_or(0);
  // Records of directories carry no access time, so theirs becomes the modification time.
  m.atime = seconds("at").value_or(m.mtime);
  m.attrs = static_cast<uint32_t>(whole("a", UINT32_MAX).value_or(0));
  // Permission bits only: 0100644, with its file-type bits, exceeds 07777 and throws.
  if (auto v = whole("m", 07777)) m.mode = static_cast<uint32_t>(*v);
  if (auto v = whole("u", UINT32_MAX)) m.uid = static_cast<uint32_t>(*v);
  if (auto v = whole("g", UINT32_MAX)) m.gid = static_cast<uint32_t>(*v);
  return m;
}

Json make_meta(const std::string& rel, const pf::Status& st, bool is_dir) {
  std::string p = rel;
  for (char& c : p)
    if (c == pf::SEP) c = '/';
  Json meta = Json::object();
  meta["t"] = is_dir ? "d" : "f";
  meta["p"] = p;
  if (!is_dir) meta["sz"] = st.size;
  meta["mt"] = st.mtime;
  if (!is_dir) meta["at"] = st.atime;
  meta["a"] = st.attrs;
  // A directory's set-group bit is kept: it only decides the group of what is made inside.
  meta["m"] = st.mode & (is_dir ? (KEPT_MODE | 02000) : KEPT_MODE);
  meta["u"] = st.uid;
  meta["g"] = st.gid;
  return meta;
}

std::string inside::part_name(const std::string& final_name) {
  constexpr size_t NAME_MAX_BYTES = 255;
  if (final_name.size() + PART.size() <= NAME_MAX_BYTES) return final_name + std::string(PART);
  // The name is longer than keep here, so final_name[keep] exists. If a three-byte character
  // starts at 249 and keep is 251, the loop backs up to 249 and drops it whole.
  size_t keep = NAME_MAX_BYTES - PART.size();
  // Never cut inside a UTF-8 sequence: back up over continuation bytes.
  while (keep > 0 && (static_cast<uint8_t>(final_name[keep]) & 0xC0) == 0x80) --keep;
  return final_name.substr(0, keep) + std::string(PART);
}

std::string inside::part_name(const std::string& final_name, unsigned n) {
  if (n == 0) return inside::part_name(final_name);
  constexpr size_t NAME_MAX_BYTES = 255;
  // Counted in full before the cut, so a longer number shortens the name, not the suffix.
  const std::string tail = "." + std::to_string(n) + std::string(PART);
  if (final_name.size() + tail.size() <= NAME_MAX_BYTES) return final_name + tail;
  size_t keep = NAME_MAX_BYTES - tail.size();
  while (keep > 0 && (static_cast<uint8_t>(final_name[keep]) & 0xC0) == 0x80) --keep;
  return final_name.substr(0, keep) + tail;
}

std::optional<std::string> safe_rel(const Json& recorded) {
  if (!recorded.is_string()) return std::nullopt;
  const auto& s = recorded.get_ref<const std::string&>();
  if (s.empty() || s.find('\0') != std::string::npos || s.find(':') != std::string::npos)
    return std::nullopt;
  std::string unified = s;
  // Backslashes become separators first, so that "a\..\b" is split and refused like "a/../b".
  for (char& c : unified)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t j = unified.find('/', i);
    std::string c = unified.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // An empty part means a leading, trailing or doubled slash, which also refuses absolute paths
    // such as "/etc".
    if (c.empty() || c == "." || c == "..") return std::nullopt;
    parts.push_back(std::move(c));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out = out.empty() ? p : pf::join(out, p);
  return out;
}

}  // namespace fk
