/*
 * Turns JSON into the program's two text forms and back, and saves text by filling a temporary
 * sibling and renaming it over the target. Until that rename the target keeps its old content.
 */
#include "fk_core/json_text.h"

#include <cerrno>

#include "fk_core/crypto.h"
#include "fk_core/platform/platform.h"

namespace fk {

std::string json_file_text(const Json& j) {
  std::string lf = j.dump(1, ' ', false);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  // String values escape their own line breaks, so every '\n' here is a layout break.
  for (char c : lf) {
    // The dump breaks lines with a bare LF; the CR put before each one makes it CR LF.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string json_inline_text(const Json& j) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : j.items()) {
    if (!first) out += ", ";
    first = false;
    out += Json(key).dump();
    out += ": ";
    out += value.dump();
  }
  out += "}";
  return out;
}

Json parse_json(std::string_view text) { return Json::parse(text.begin(), text.end()); }

void write_replacing(const std::string& target, std::string_view text, bool durable,
                     const std::function<void()>& before_replace,
                     const std::function<bool(const std::string& temp)>& leftover) {
  std::string tmp = target + ".tmp";
  platform::File f;
  // Only an existing name counts as taken and returns false; other errors, such as a full disk, go
  // to the caller.
  auto create = [&](const std::string& path) {
    try {
      f = platform::create_new_file(path);
      return true;
    } catch (const std::system_error& e) {
      if (e.code().value() != EEXIST) throw;
      return false;
    }
  };
  if (!create(tmp)) {
    bool taken = true;
    if (platform::status_or_none(tmp).kind == platform::Kind::file && (!leftover || leftover(tmp))) {
      platform::remove_file(tmp);
      // Another process may take the name between removal and creation; the loop below then picks
      // a random one.
      taken = !create(tmp);
    }
    while (taken) {
      tmp = target + "." + random_hex(6) + ".tmp";
      taken = !create(tmp);
    }
  }
  f.write(text.data(), text.size());
  // Data must reach the disk before the rename, or a crash could leave the new name on incomplete
  // content.
  if (durable) f.sync_data();
  f.close();
  // An exception from this callback stops the save with the target unchanged.
  if (before_replace) before_replace();
  platform::replace(tmp, target);
  if (durable) platform::sync_dir(platform::parent(platform::absolute(target)));
}

}  // namespace fk
