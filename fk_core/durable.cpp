#include "fk_core/durable.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "fk_core/beside.h"
#include "fk_core/errors.h"
#include "fk_core/platform/faults.h"

namespace fk {

namespace pf = platform;

namespace {

// Forcing is waiting, not computing: more threads than cores keep more writes in one commit.
constexpr size_t FORCING_THREADS = 16;
// Files kept open for forcing at most: far below the usual limit of 1,024 descriptors, beside
// those the operation holds itself.
constexpr size_t KEPT_OPEN = 128;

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
    return;
  }
  open_.push_back({std::move(file), tag, all});
  if (open_.size() >= KEPT_OPEN) {
    // Forcing a file sooner than needed is never wrong; keeping too many open would be.
    std::vector<std::pair<size_t, std::string>> done = force_each();
    early_.insert(early_.end(), done.begin(), done.end());
  }
}

std::vector<std::pair<size_t, std::string>> BatchForcer::force() {
  std::vector<std::pair<size_t, std::string>> failed = std::move(early_);
  early_.clear();
  if (way_ == Way::whole_fs) {
    if (closed_.empty()) return failed;
    try {
      dir_.sync_fs();
    } catch (const std::system_error& e) {
      const std::string why = item_reason(e);
      for (size_t tag : closed_) failed.emplace_back(tag, why);
    }
    closed_.clear();
    return failed;
  }

  std::vector<std::pair<size_t, std::string>> rest = force_each();
  failed.insert(failed.end(), rest.begin(), rest.end());
  return failed;
}

std::vector<std::pair<size_t, std::string>> BatchForcer::force_each() {
  std::vector<std::pair<size_t, std::string>> failed;
  std::vector<std::string> why(open_.size());
  auto force_one = [&](size_t i) {
    try {
      if (open_[i].all)
        open_[i].file.sync_all();
      else
        open_[i].file.sync_data();
      open_[i].file.close();
    } catch (const std::system_error& e) {
      why[i] = item_reason(e);
    }
  };
  in_parallel(open_.size(), FORCING_THREADS, force_one);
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
