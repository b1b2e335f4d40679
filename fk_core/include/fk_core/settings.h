// The program's settings file: the registered vault folders and the window's options.
#pragma once

#include <cstdint>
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
  // The desktop's own moments of the user being away, each a time a vault left open is most
  // easily taken: on by default, as in the usual encryption and password tools. The screen
  // locking (lock_on_screen_lock) and the system going to sleep (lock_before_sleep).
  bool lock_on_screen_lock = true;
  bool lock_before_sleep = true;
  // Minutes without input after which every open vault is locked; 0 is off. Off by default:
  // idle time alone is no sign of the user being away (reading, a film), and a lock started
  // under someone who works with the vault's files would surprise them.
  uint32_t idle_lock_minutes = 0;
  // Closing the window leaves the program in the desktop's tray (where it has one), so that the
  // key watch and the locks on the user being away go on. Off by default: closing ends the
  // program, with the open vaults offered to be locked first.
  bool keep_in_tray = false;
  bool operator==(const Settings&) const = default;
};

inline const Settings DEFAULTS{};
// The longest idle time an idle lock may wait for, a day; a longer one in the file reads as off.
inline constexpr uint32_t IDLE_LOCK_MAX_MINUTES = 24 * 60;

// $XDG_CONFIG_HOME (else ~/.config)/ZorvanFennik/settings.json, worked out at every call.
std::string settings_path();
// A complete record: each key from the file when it has exactly the default's JSON type, else
// the default. Never fails.
Settings load_settings();
// Writes the record through a ".tmp" sibling; false when writing failed. Never throws.
bool save_settings(const Settings& s);

}  // namespace fk
