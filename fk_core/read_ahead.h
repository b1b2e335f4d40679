// Inside the core: reading plain files ahead of locking's encryption.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fk_core/entry.h"
#include "fk_core/platform/platform.h"

namespace fk::inside {

namespace pf = platform;

// Has the system read the plain files in a little ahead of the encryption, from a thread of its
// own: a file not yet in memory then costs no wait, and the disk gets many reads at a time
// instead of one. Files are opened as the work opens them (by descriptor from the folder down,
// no link followed) and only their first 256 KiB asked for; the work's own reading of a large
// file brings in the rest. Constructed after `rels` and destroyed before it.
class ReadAhead {
 public:
  ReadAhead(const pf::Dir& root, const std::string& folder, const std::vector<std::string>& rels)
      : root_(root), folder_(folder), rels_(rels) {
    if (rels_.size() > 1) thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The work has come to file `i`.
  void reached(size_t i) {
    {
      std::lock_guard lock(mu_);
      at_ = i;
    }
    cv_.notify_one();
  }

 private:
  static constexpr size_t AHEAD = 64;            // files
  static constexpr uint64_t FIRST = 256u << 10;  // bytes of each

  void run() {
    Scratch cache(false);
    cache.root = &root_;
    for (size_t i = 0; i < rels_.size(); ++i) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || i < at_ + AHEAD; });
        if (stop_) return;
      }
      try {
        const std::vector<std::string> parts = split_rel(rels_[i]);
        const pf::File f =
            cache.dir(folder_, parts, parts.size() - 1, false).open_read(parts.back());
        const pf::Status st = f.status();
        if (st.kind == pf::Kind::file && st.size > 0) f.read_ahead(0, std::min(st.size, FIRST));
      } catch (const std::exception&) {
      } catch (const pf::Dir::LinkInTheWay&) {
      }
    }
  }

  const pf::Dir& root_;
  const std::string& folder_;
  const std::vector<std::string>& rels_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t at_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above is there
};

}  // namespace fk::inside
