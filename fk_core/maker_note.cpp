#include "fk_core/maker_note.h"

#include <cmath>

#include "fk_core/json_text.h"
#include "fk_core/stored.h"

namespace fk::inside {

namespace pf = platform;

namespace {

// A time read back from the file system may differ from the one given in its last digits.
constexpr double SAME_TIME = 1e-6;

// "a/b/c.txt" -> ("a/b", "c.txt"); "c.txt" -> ("", "c.txt").
std::pair<std::string, std::string> split_place(const std::string& place) {
  const size_t at = place.find_last_of(pf::SEP);
  if (at == std::string::npos) return {"", place};
  return {place.substr(0, at), place.substr(at + 1)};
}

// Whether `name` is `leaf` numbered as opening numbers a name whose place is taken:
// "報告.docx" -> "報告 (2).docx".
bool numbered_form(const std::string& name, const std::string& leaf) {
  size_t dot = leaf.find_last_of('.');
  if (dot == std::string::npos || leaf.find_first_not_of('.') >= dot) dot = leaf.size();
  const std::string base = leaf.substr(0, dot), ext = leaf.substr(dot);
  if (name.size() < base.size() + ext.size() + 4 || name.compare(0, base.size(), base) != 0 ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  const std::string mid = name.substr(base.size(), name.size() - base.size() - ext.size());
  if (mid.size() < 4 || mid.compare(0, 2, " (") != 0 || mid.back() != ')') return false;
  const std::string digits = mid.substr(2, mid.size() - 3);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
         digits[0] != '0';
}

}  // namespace

std::string note_text(const MakerNote& n) {
  Json j = Json::object();
  j["v"] = 2;
  j["by"] = n.by == MakerNote::By::locking ? "lock" : "open";
  j["e"] = n.entry;
  j["i"] = n.ino;
  j["p"] = n.place;
  j["q"] = n.part;
  if (n.size && n.mtime) {
    j["s"] = *n.size;
    j["m"] = *n.mtime;
  }
  return json_inline_text(j);
}

std::optional<MakerNote> read_note(std::string_view text) {
  const std::optional<Json> parsed = parse_json_or_none(text);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  if (!j.is_object() || count_member(j, "v") != 2u) return std::nullopt;
  const std::string* entry = text_member_ptr(j, "e");
  const std::string* place = text_member_ptr(j, "p");
  const std::string* part = text_member_ptr(j, "q");
  const std::optional<uint64_t> ino = count_member(j, "i");
  const std::string by = text_member(j, "by");
  if (!entry || !place || !part || !ino || place->empty() || (by != "lock" && by != "open") ||
      (by == "open" && part->empty()))
    return std::nullopt;
  MakerNote n{by == "lock" ? MakerNote::By::locking : MakerNote::By::opening,
              *entry, *ino, *place, *part, std::nullopt, std::nullopt};
  const Json* m = member(j, "m");
  if (const std::optional<uint64_t> size = count_member(j, "s"); size && m && m->is_number()) {
    n.size = size;
    n.mtime = m->get<double>();
  }
  return n;
}

NoteBinds note_binds(const MakerNote& n, const pf::Status& st, const std::string& dir_rel,
                     const std::string& name) {
  if (st.kind != pf::Kind::file || st.ino != n.ino) return NoteBinds::no;
  const auto [dir, leaf] = split_place(n.place);
  if (dir != dir_rel) return NoteBinds::no;
  // Complete as opening left it: neither written to nor given another time since.
  const bool as_left = n.size && n.mtime && st.size == *n.size &&
                       std::fabs(st.mtime - *n.mtime) < SAME_TIME;
  if (n.by == MakerNote::By::locking) return name == leaf && as_left ? NoteBinds::finished : NoteBinds::no;
  // A partial file is the opening's while it is being written, complete as left, or shorter:
  // data a power cut kept from the disk (the note may last where the data did not). Longer, or
  // as long with another time, it was written to since: a user's.
  if (name == n.part)
    return !n.size || as_left || st.size < *n.size ? NoteBinds::partial : NoteBinds::no;
  if ((name == leaf || numbered_form(name, leaf)) && as_left) return NoteBinds::finished;
  return NoteBinds::no;
}

}  // namespace fk::inside
