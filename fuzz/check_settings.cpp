// settings: the program's settings file.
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

namespace pf = platform;

// Writes the input as the settings file, loads it, saves what was loaded and loads that again. The
// first load must equal a prediction built here, the second must equal the first, and the saved
// file must carry a fixed list of keys.
std::string check_settings(std::span<const uint8_t> d) {
  // Has to come before settings_path(): it points HOME and the XDG folders into the throw-away
  // folder.
  sandbox_root();
  const std::string file = settings_path();
  // The input is written before the guard is armed, so the location is checked by hand first.
  if (!is_within(file, sandbox_root())) throw Finding("the settings file lies outside: " + file);
  ::mkdir(pf::parent(file).c_str(), 0700);
  const std::string text = text_of(d);
  write_bytes(file, text);

  // What the loader must give, read here independently of it.
  Settings want;
  // The JSON parser would skip a byte order mark, so it is tested for here. The null put in its
  // place is not an object, and the prediction stays at the defaults.
  const bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const Json j = bom ? Json(nullptr) : parsed_or_discarded(text);
  if (!j.is_discarded() && j.is_object()) {
    // Elements that are not strings are passed over one by one; order and duplicates stay. ["/a",
    // 3, null, "/b", "/a"] gives /a, /b, /a.
    if (j.contains("vaults") && j["vaults"].is_array())
      for (const auto& e : j["vaults"])
        if (e.is_string()) want.vaults.push_back(e.get<std::string>());
    // A whole number does not count as a zoom: 2.0 is taken, 2 leaves the default.
    if (j.contains("zoom") && j["zoom"].is_number_float()) want.zoom = j["zoom"].get<double>();
    auto flag = [&](const char* key, bool& out) {
      if (j.contains(key) && j[key].is_boolean()) out = j[key].get<bool>();
    };
    flag("auto_open_key", want.auto_open_key);
    flag("auto_lock_key", want.auto_lock_key);
    flag("wipe", want.wipe);
    flag("guard", want.guard);
    flag("lock_on_screen_lock", want.lock_on_screen_lock);
    flag("lock_before_sleep", want.lock_before_sleep);
    flag("keep_in_tray", want.keep_in_tray);
    // Whole minutes as a whole number, at most a day; anything else leaves the default.
    if (j.contains("idle_lock_minutes")) {
      const Json& m = j["idle_lock_minutes"];
      // -1 fails the lower bound and 5.0 is no integer type, so the cast to 32 bits sees just
      // values within the limit.
      if ((m.is_number_unsigned() && m.get<uint64_t>() <= IDLE_LOCK_MAX_MINUTES) ||
          (m.is_number_integer() && m.get<int64_t>() >= 0 &&
           m.get<int64_t>() <= int64_t{IDLE_LOCK_MAX_MINUTES}))
        want.idle_lock_minutes = static_cast<uint32_t>(m.get<int64_t>());
    }
  }
  Settings got, again;
  bool saved = false;
  {
    Armed guard;
    got = load_settings();
    if (!std::isfinite(got.zoom)) throw Finding("a zoom that is not a finite number");
    saved = save_settings(got);
    again = load_settings();
  }
  expect_no_outside_writes();
  if (!(got == want)) throw Finding("load_settings did not take exactly the well-typed keys");
  if (!saved) throw Finding("saving the loaded settings failed");
  if (!(again == got)) throw Finding("the settings did not survive saving and loading");
  // A file that does not parse leaves the key list empty and fails the comparison below.
  const Json written = Json::parse(read_bytes(file), nullptr, false);
  std::vector<std::string> keys;
  if (!written.is_discarded())
    for (const auto& [key, value] : written.items()) keys.push_back(key);
  // The six first, in their order, then the session options and the tray's.
  if (keys != std::vector<std::string>{"vaults", "zoom", "auto_open_key", "auto_lock_key", "wipe",
                                       "guard", "lock_on_screen_lock", "lock_before_sleep",
                                       "idle_lock_minutes", "keep_in_tray"})
    throw Finding("the saved file does not hold exactly the settings' keys in their order");
  std::string o = "vaults " + std::to_string(got.vaults.size()) + ", zoom " + Json(got.zoom).dump();
  for (auto [name, value] : {std::pair{"auto_open_key", got.auto_open_key},
                             {"auto_lock_key", got.auto_lock_key},
                             {"wipe", got.wipe},
                             {"guard", got.guard}})
    o += std::string(", ") + name + " " + (value ? "true" : "false");
  return o;
}

}  // namespace fk::fuzz
