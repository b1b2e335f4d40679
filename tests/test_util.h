// Small helpers shared by the tests: a real temporary folder on disk and file shortcuts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/crypto.h"
#include "fk_core/json_text.h"

namespace fk::test {

namespace fs = std::filesystem;

// Small scrypt parameters so that tests do not spend 0.6 s per wrap.
inline constexpr uint64_t TEST_N = 1024;

inline fs::path make_temp_dir(const std::string& base = "/tmp") {
  std::string tmpl = base + "/fk-test-XXXXXX";
  char* p = mkdtemp(tmpl.data());
  if (!p) std::abort();
  return fs::path(p);
}

// Gives every directory and file write permission back, so that a tree left read-only by a
// test can be removed.
inline void make_writable(const fs::path& root) {
  std::error_code ec;
  ::chmod(root.c_str(), 0755);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink()) ::chmod(it->path().c_str(), it->is_directory() ? 0755 : 0644);
  }
}

class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp") : path_(make_temp_dir(base)) {}
  ~TempDir() {
    make_writable(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// A folder nothing can be written into while this lives, not even by the superuser (the
// immutable attribute): every save into it fails. ok() is false where the attribute cannot be
// set (not root, or a file system without it); callers skip then.
class Frozen {
 public:
  explicit Frozen(fs::path p) : path_(std::move(p)) {
    ok_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~Frozen() { thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool ok() const { return ok_; }
  void thaw() {
    if (ok_) (void)std::system(("chattr -i '" + path_.string() + "'").c_str());
    ok_ = false;
  }

 private:
  fs::path path_;
  bool ok_ = false;
};

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// n bytes of reproducible, incompressible-looking content.
inline std::string noise(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(std::span<const uint8_t> b) { return to_hex(b); }

// The values that a member which must be text may carry in a file written by anyone, by name;
// the last is text, but of a size no one types.
// A huge text for a stored member, yet short enough for a key file to hold it (a key file over
// 64 KiB is no key at all).
inline constexpr size_t HUGE_TEXT = 60000;

inline std::vector<std::pair<std::string, Json>> not_plain_text() {
  return {{"number", 7},
          {"null", nullptr},
          {"array", Json::array({"a"})},
          {"object", Json::object({{"a", "b"}})},
          {"true", true},
          {"real", 1.5},
          {"huge", std::string(HUGE_TEXT, 'x')}};
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// An account of the test's own for sealing PINs: a home of its own and no session bus, so the
// sealing secret lives in the per-user key file under `home` and goes with it.
struct SealingAccount {
  TempDir home;
  ScopedEnv h{"HOME", home.str()};
  ScopedEnv d{"XDG_DATA_HOME", (home / "data").string()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", ""};
  ScopedEnv run{"XDG_RUNTIME_DIR", (home / "no-runtime").string()};
};

}  // namespace fk::test
