// Real vault folders and real key files for the window's tests of key watching
// and closing.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <QTest>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <semaphore>
#include <string>

#include "app_fixture.h"
#include "fk_core/folder_lock.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/faults.h"
#include "fk_core/vault_store.h"
#include "mounts.h"

namespace fk::app::watch_test {

namespace fs = std::filesystem;

inline const char* const PW = "Good-pass-1";

// A vault made by the core with the files and the password PW.
inline NewVault vault_with(const std::string& folder,
                           const std::map<std::string, std::string>& files) {
  fs::create_directories(folder);
  for (const auto& [rel, content] : files) test::write_file(fs::path(folder) / rel, content);
  return create_vault(folder, PW, SMALL);
}

inline void core_lock(const std::string& folder, const VaultRecord& v) {
  LockOptions opt;
  opt.wipe = false;
  lock_folder(folder, v, opt);
}

// A new key file on `root` bound to the vault; returns the key id.
inline std::string bind_new_key(const std::string& root, const std::string& label,
                                const std::string& folder, NewVault& nv) {
  auto [path, rec] = create_key(root, label);
  add_key(folder, nv.v, nv.priv, path, rec, key_file_secret(rec, volume_serial(path)));
  return rec["kid"].get<std::string>();
}

// Holds the engine's worker at a named checkpoint until released.
class Pause {
 public:
  explicit Pause(const char* where) {
    reached_ = false;
    where_ = where;
    go_ = std::make_unique<std::binary_semaphore>(0);
    plan_.on_checkpoint(&Pause::at);
  }
  ~Pause() { release(); }
  // Once the worker stands at the checkpoint, whatever it posted before (log lines, progress)
  // is in the GUI thread's queue: deliver it, so the test sees the window as of that moment.
  bool wait_reached() {
    if (!QTest::qWaitFor([] { return reached_.load(); }, 30000)) return false;
    QCoreApplication::sendPostedEvents();
    return true;
  }
  void release() {
    if (!released_) go_->release();
    released_ = true;
  }

 private:
  static void at(const char* where) {
    if (std::string_view(where) != where_ || reached_.exchange(true)) return;
    go_->acquire();
  }
  static inline std::atomic<bool> reached_{false};
  static inline const char* where_ = "";
  static inline std::unique_ptr<std::binary_semaphore> go_;
  platform::FaultPlan plan_;
  bool released_ = false;
};

// Whether a file is opened or read while it is watched.
class Touches {
 public:
  explicit Touches(const std::string& file) : fd_(::inotify_init1(IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~Touches() { ::close(fd_); }
  Touches(const Touches&) = delete;
  Touches& operator=(const Touches&) = delete;
  // Events since the last call.
  int take() {
    alignas(struct inotify_event) char buf[4096];
    int n = 0;
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        ++n;
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
  }

 private:
  int fd_;
};

}  // namespace fk::app::watch_test
