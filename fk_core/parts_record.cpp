/*
 * Keeps a JSON list of (entry, partial path) pairs as one file in the folder's top level.
 * Construction reads it into both sets: left_ then stays fixed and answers what an earlier run
 * left, while making() and list() grow listed_ and have save() rewrite the whole file when a pair
 * was added. The write is forced before they return, so a caller must call them before it creates
 * the partial file.
 */
#include "fk_core/parts_record.h"

#include "fk_core/ignored.h"
#include "fk_core/json_text.h"
#include "fk_core/stored.h"
#include "fk_core/vault_name.h"

namespace fk::inside {

namespace pf = platform;

namespace {

constexpr std::string_view MAGIC = "ZVFKPARTS";
// More than any record of ours holds: every entry of a large vault fits well below it.
constexpr uint64_t RECORD_MAX = 64ull << 20;

}  // namespace

std::string parts_record_name() { return std::string(VAULT_FILE) + ".parts"; }

bool is_parts_record(const pf::Dir& root, const std::string& name) {
  try {
    pf::File f = root.open_read(name);
    if (f.status().kind != pf::Kind::file) return false;
    // The magic has to stand at the front to be found: written compactly, the opening brace, key,
    // colon and value take 20 bytes, so 32 leave 12 for white space.
    std::string head(32, '\0');
    head.resize(f.read(head.data(), head.size()));
    return head.find("\"" + std::string(MAGIC) + "\"") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  } catch (const pf::Dir::LinkInTheWay&) {
    return false;
  }
}

PartsList read_parts_record(const pf::Dir& root) {
  PartsList out;
  try {
    pf::File f = root.open_read(parts_record_name());
    const pf::Status st = f.status();
    // Checked before the buffer is allocated; a file above 67,108,864 bytes counts as no record.
    if (st.kind != pf::Kind::file || st.size > RECORD_MAX) return out;
    std::string text(st.size, '\0');
    text.resize(f.read(text.data(), text.size()));
    const Json j = parse_json(text);
    if (text_member(j, "magic") != MAGIC) return out;
    for (const auto& line : array_member(j, "parts")) {
      if (!line.is_array() || line.size() != 2 || !line[0].is_string() || !line[1].is_string())
        continue;
      out.emplace(line[0].get<std::string>(), line[1].get<std::string>());
    }
  } catch (const std::exception&) {
  } catch (const pf::Dir::LinkInTheWay&) {
    // unreadable or damaged: no parts are known
  }
  return out;
}

void remove_parts_record(const pf::Dir& root) {
  ignore_failure("the record stays: it lists nothing once its entries are gone", [&] {
    if (is_parts_record(root, parts_record_name())) root.remove_file(parts_record_name());
  });
}

PartsRecord::PartsRecord(const pf::Dir& root) : root_(root), left_(read_parts_record(root)) {
  listed_ = left_;
}

bool PartsRecord::left_by_opening(const std::string& entry, const std::string& part_rel) const {
  // Asks left_, not listed_: a pair added during this run is no leftover of an earlier one.
  return left_.count({entry, part_rel}) > 0;
}

void PartsRecord::making(const std::string& entry, const std::string& part_rel) {
  if (listed_.insert({entry, part_rel}).second) save();
}

void PartsRecord::list(const PartsList& more) {
  const size_t before = listed_.size();
  // The set drops pairs it holds already: 3 listed and 2 more, one of them known, make 4, hence
  // one save.
  listed_.insert(more.begin(), more.end());
  if (listed_.size() != before) save();
}

// Written whole under a temporary name, forced, and moved over the record: a cut leaves the
// old record or the new one, never half of one.
void PartsRecord::save() {
  Json j = Json::object();
  j["magic"] = MAGIC;
  j["v"] = 1;
  Json parts = Json::array();
  for (const auto& [entry, rel] : listed_) parts.push_back(Json::array({entry, rel}));
  j["parts"] = std::move(parts);
  const std::string text = json_file_text(j);
  const std::string name = parts_record_name(), temp = name + ".tmp";
  {
    pf::File f = root_.create_file(temp);
    f.write(text.data(), text.size());
    // Forced before the rename, or the new name could last while its content does not.
    f.sync_data();
    f.close();
  }
  root_.rename(temp, name);
  root_.sync();
}

}  // namespace fk::inside
