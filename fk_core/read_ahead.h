// Inside the core: reading plain files ahead of locking's encryption.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fk_core/entry.h"
#include "fk_core/ignored.h"
#include "fk_core/platform/platform.h"

namespace fk::inside {

namespace pf = platform;

// Has the system read the plain files in a little ahead of the encryption, from a thread of its
// own: a file not yet in memory then costs no wait, and the disk gets many reads at a time
// instead of one. Files are opened as the work opens them (by descriptor from the folder down,
// no link followed) and only their first 256 KiB asked for; the work's own reading of a large
// file brings in the rest. The work takes each file opened here, with its status, instead of
// opening it again (at most AHEAD descriptors wait). Constructed after `rels` and destroyed
// before it.
class ReadAhead {
 public:
  // A plain file opened ahead, and its status as it was then.
  struct Opened {
    pf::File file;
    pf::Status st;
  };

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

  // The work has come to file `i`: the file, when it was opened here first (else the work
  // opens it itself, and what is opened here of it later is closed unused). Files before `i`
  // that the work passed by are closed.
  std::optional<Opened> take(size_t i) {
    std::optional<Opened> out;
    std::vector<Opened> passed;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      at_ = i;
      taken_ = true;
      wake = waiting_ && at_ + AHEAD / 2 > waiting_for_;
      while (!opened_.empty() && opened_.front().first <= i) {
        if (opened_.front().first == i)
          out = std::move(opened_.front().second);
        else
          passed.push_back(std::move(opened_.front().second));
        opened_.pop_front();
      }
    }
    if (wake) cv_.notify_one();
    return out;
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
        if (!stop_ && i >= at_ + AHEAD) {
          // So far ahead: it goes on once the work has taken half of what waits, so that it
          // wakes once for many files rather than once for each.
          waiting_ = true;
          waiting_for_ = i;
          cv_.wait(lock, [&] { return stop_ || i < at_ + AHEAD / 2; });
          waiting_ = false;
        }
        if (stop_) return;
        if (taken_ && i <= at_) continue;  // the work is past it
      }
      ignore_failure_of<std::exception, pf::Dir::LinkInTheWay>(
          "not opened ahead: the work opens it itself and reports what fails", [&] {
            const std::vector<std::string> parts = split_rel(rels_[i]);
            Opened o;
            o.file = cache.dir(folder_, parts, parts.size() - 1, false).open_read(parts.back());
            o.st = o.file.status();
            if (o.st.kind == pf::Kind::file && o.st.size > 0)
              o.file.read_ahead(0, std::min(o.st.size, FIRST));
            std::lock_guard lock(mu_);
            // Too late when the work is past it: then closed unused, once the lock is let go.
            if (!stop_ && !(taken_ && i <= at_)) opened_.emplace_back(i, std::move(o));
          });
    }
  }

  const pf::Dir& root_;
  const std::string& folder_;
  const std::vector<std::string>& rels_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t at_ = 0;
  bool taken_ = false;  // whether the work has taken file `at_` yet
  bool waiting_ = false;     // the thread waits to open file `waiting_for_`
  size_t waiting_for_ = 0;
  bool stop_ = false;
  std::deque<std::pair<size_t, Opened>> opened_;  // in order of the files, none the work passed
  std::thread thread_;  // last: started once everything above is there
};

}  // namespace fk::inside
