#include "fk_core/settings.h"

#include "fk_core/json_text.h"
#include "fk_core/platform/platform.h"
#include "fk_core/stored.h"

namespace fk {
namespace {

namespace pf = platform;

}  // namespace

std::string settings_path() {
  return pf::join(pf::join(pf::config_home(), "ZorvanFennik"), "settings.json");
}

Settings load_settings() {
  Settings s = DEFAULTS;
  Json j;
  try {
    // A settings file kept elsewhere and linked here is read where the link leads.
    const std::string text = pf::read_all(pf::link_end(settings_path()));
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return s;
    j = parse_json(text);
  } catch (const std::exception&) {
    return s;
  }
  if (!j.is_object()) return s;
  for (const auto& v : array_member(j, "vaults"))
    if (v.is_string()) s.vaults.push_back(v.get<std::string>());
  // A zoom must be written as a real number: a whole number such as 2 is refused.
  s.zoom = real_member(j, "zoom").value_or(s.zoom);
  s.auto_open_key = flag_member(j, "auto_open_key", s.auto_open_key);
  s.auto_lock_key = flag_member(j, "auto_lock_key", s.auto_lock_key);
  s.wipe = flag_member(j, "wipe", s.wipe);
  s.guard = flag_member(j, "guard", s.guard);
  s.lock_on_screen_lock = flag_member(j, "lock_on_screen_lock", s.lock_on_screen_lock);
  s.lock_before_sleep = flag_member(j, "lock_before_sleep", s.lock_before_sleep);
  // Whole minutes written as a whole number; anything else, or more than a day, is off.
  s.idle_lock_minutes = static_cast<uint32_t>(
      count_member(j, "idle_lock_minutes", IDLE_LOCK_MAX_MINUTES).value_or(s.idle_lock_minutes));
  // A file written before this option existed has no such key: the option stays off.
  s.keep_in_tray = flag_member(j, "keep_in_tray", s.keep_in_tray);
  return s;
}

bool save_settings(const Settings& s) {
  try {
    const std::string path = settings_path();
    const std::string dir = pf::parent(path);
    // Create the folder with any missing parents.
    std::vector<std::string> missing;
    for (std::string d = dir; pf::status_or_none(d).kind == pf::Kind::none && d != "/";
         d = pf::parent(d))
      missing.push_back(d);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) pf::make_dir(*it);

    Json j = Json::object();
    j["vaults"] = Json::array();
    for (const auto& v : s.vaults) j["vaults"].push_back(v);
    j["zoom"] = s.zoom;
    j["auto_open_key"] = s.auto_open_key;
    j["auto_lock_key"] = s.auto_lock_key;
    j["wipe"] = s.wipe;
    j["guard"] = s.guard;
    // The later options follow the first six, which keep their order and form.
    j["lock_on_screen_lock"] = s.lock_on_screen_lock;
    j["lock_before_sleep"] = s.lock_before_sleep;
    j["idle_lock_minutes"] = s.idle_lock_minutes;
    j["keep_in_tray"] = s.keep_in_tray;
    // Through a link, the file it leads to is replaced, and the link stays as it is.
    write_replacing(pf::link_end(path), json_file_text(j), false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace fk
