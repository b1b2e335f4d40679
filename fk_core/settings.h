// The program's settings file: the registered vault folders and the window's options.
#pragma once

#include <string>
#include <vector>

namespace fk {

struct Settings {
  std::vector<std::string> vaults;  // full paths, in display order
  double zoom = 1.0;
  bool auto_open_key = false;
  bool auto_lock_key = false;
  bool wipe = true;
  bool guard = true;
  bool operator==(const Settings&) const = default;
};

inline const Settings DEFAULTS{};

// $XDG_CONFIG_HOME (else ~/.config)/ZorvanFennik/settings.json, worked out at every call.
std::string settings_path();
// A complete record: each key from the file when it has exactly the default's JSON type, else
// the default. Never fails.
Settings load_settings();
// Writes the record through a ".tmp" sibling; false when writing failed. Never throws.
bool save_settings(const Settings& s);

}  // namespace fk
