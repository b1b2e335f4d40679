// The environment, and the folders it names: the user's, the system's, the program's own.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fk_core/platform/platform.h"

namespace fk::platform {

// ---- environment -----------------------------------------------------------------------------

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string home_dir() { return env("HOME").value_or("/"); }
std::string config_home() { return env("XDG_CONFIG_HOME").value_or(join(home_dir(), ".config")); }
std::string data_home() { return env("XDG_DATA_HOME").value_or(join(home_dir(), ".local/share")); }
std::string state_home() {
  return env("XDG_STATE_HOME").value_or(join(home_dir(), ".local/state"));
}
std::string cache_home() { return env("XDG_CACHE_HOME").value_or(join(home_dir(), ".cache")); }
std::string temp_dir() { return env("TMPDIR").value_or("/tmp"); }

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::vector<std::string> system_folders() {
  return {"/usr", "/etc", "/bin", "/sbin", "/lib",  "/lib32", "/lib64", "/libx32", "/boot",
          "/opt", "/var", "/srv", "/snap", "/proc", "/sys",   "/dev",   "/run"};
}

std::vector<std::string> user_folders() {
  return {home_dir(), config_home(), data_home(), state_home(), cache_home(), temp_dir()};
}

std::string exe_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return parent(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace fk::platform
