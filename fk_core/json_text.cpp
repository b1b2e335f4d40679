#include "fk_core/json_text.h"

#include "fk_core/platform/platform.h"

namespace fk {

std::string json_file_text(const Json& j) {
  std::string lf = j.dump(1, ' ', false);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  // String values escape their own line breaks, so every '\n' here is a layout break.
  for (char c : lf) {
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
                     const std::function<void()>& before_replace) {
  const std::string tmp = target + ".tmp";
  {
    platform::File f = platform::create_file(tmp);
    f.write(text.data(), text.size());
    if (durable) f.sync_data();
    f.close();
  }
  if (before_replace) before_replace();
  platform::replace(tmp, target);
  if (durable) platform::sync_dir(platform::parent(platform::absolute(target)));
}

}  // namespace fk
