#include "fk_core/durable.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "fk_core/folder.h"
#include "fk_core/platform/faults.h"

namespace fk {

namespace pf = platform;

namespace {

// Forcing is waiting, not computing: more threads than cores keep more writes in one commit.
constexpr size_t FORCING_THREADS = 16;

std::atomic<int> g_chosen{-1};  // -1: the file system's way

}  // namespace

void BatchForcer::choose_way_for_tests(std::optional<Way> way) {
  g_chosen = way ? static_cast<int>(*way) : -1;
}

BatchForcer::BatchForcer(const pf::Dir& dir) : dir_(dir) {
  const int chosen = g_chosen.load();
  way_ = chosen >= 0 ? static_cast<Way>(chosen)
                     : (dir.flush_reaches_device() ? Way::whole_fs : Way::each_file);
}

void BatchForcer::add(pf::File file, size_t tag, bool all) {
  if (way_ == Way::whole_fs) {
    file.close();
    closed_.push_back(tag);
  } else {
    open_.push_back({std::move(file), tag, all});
  }
}

std::vector<std::pair<size_t, std::string>> BatchForcer::force() {
  std::vector<std::pair<size_t, std::string>> failed;
  if (way_ == Way::whole_fs) {
    if (closed_.empty()) return failed;
    try {
      dir_.sync_fs();
    } catch (const std::system_error& e) {
      const std::string why = _why(e);
      for (size_t tag : closed_) failed.emplace_back(tag, why);
    }
    closed_.clear();
    return failed;
  }

  std::vector<std::string> why(open_.size());
  auto force_one = [&](size_t i) {
    try {
      if (open_[i].all)
        open_[i].file.sync_all();
      else
        open_[i].file.sync_data();
      open_[i].file.close();
    } catch (const std::system_error& e) {
      why[i] = _why(e);
    }
  };
  const size_t threads = std::min(FORCING_THREADS, open_.size());
  if (threads <= 1 || pf::fault_plan_installed()) {
    for (size_t i = 0; i < open_.size(); ++i) force_one(i);
  } else {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i; (i = next++) < open_.size();) force_one(i);
      });
    for (auto& t : pool) t.join();
  }
  for (size_t i = 0; i < open_.size(); ++i)
    if (!why[i].empty()) failed.emplace_back(open_[i].tag, why[i]);
  open_.clear();
  return failed;
}

bool BatchForcer::force_names() {
  if (way_ != Way::whole_fs) return false;
  dir_.sync_fs();
  return true;
}

}  // namespace fk
