// Inside the core: batches of renames made durable together, and the two-batch pipeline both
// folder operations fill on their own thread while the batch before settles beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fk_core/beside.h"
#include "fk_core/durable.h"
#include "fk_core/entry.h"
#include "fk_core/folder.h"
#include "fk_core/platform/platform.h"

namespace fk::inside {

namespace pf = platform;

// Plain files whose entries are written but not yet wiped, and written-back files whose
// entries are not yet deleted, wait in batches: one forced write of each directory involved
// then makes all their renames last, instead of one per file. The byte bound keeps the extra
// disk space small; after a crash, opening again recognises files already in place.
// Locking renames into the folder alone; opening writes into every directory of the tree, so
// its batches are larger to keep those directory writes few where each directory is forced on
// its own (one flush of the whole file system forces them all at once).
inline constexpr size_t LOCK_BATCH_ITEMS = 256;
inline constexpr size_t OPEN_BATCH_ITEMS = 512;
inline constexpr uint64_t BATCH_BYTES = 32ull << 20;
// Deletions wait in the file system more than they compute; beyond four they gain nothing here.
inline constexpr size_t DELETING_THREADS = 4;

// ---- batches of renames ----------------------------------------------------------------------

// Items whose new names must reach the disk before the step that depends on them (wiping a
// plain file, deleting an entry) wait in a batch: each directory where a name changed is then
// forced once for the whole batch, instead of once per item. The byte bound keeps the extra
// disk space small; after a crash, both operations recognise what was already done.
template <typename Item>
struct RenameBatch {
  std::vector<Item> items;
  uint64_t bytes = 0;

  bool full(size_t max_items) const { return items.size() >= max_items || bytes >= BATCH_BYTES; }

  // Notes that a name changed in the directory made of `parts` (components below the folder;
  // none: the folder itself); with `ancestors`, in every directory on the way too, for
  // directories that may be new themselves.
  void renamed_in(std::vector<std::string> parts, bool ancestors) {
    while (dirs_.insert(parts).second && ancestors && !parts.empty()) parts.pop_back();
  }

  // Forces each directory noted since the last call to disk once, the folder first and then
  // downwards, so that a new directory's name lasts before what is in it. Reached by
  // descriptor, so no path length limits how deep a tree may be. "" when every one reached
  // the disk, else the reason of a failure (`link_text` for a link met on the way).
  // Where the file system is forced as a whole, several directories cost one forced write.
  std::string make_durable(Scratch& scratch, const std::string& folder,
                           const std::string& link_text, BatchForcer& forcer) {
    std::string failure;
    if (dirs_.size() > 1 && forcer.way() == BatchForcer::Way::whole_fs) {
      try {
        forcer.force_names();
      } catch (const std::exception& e) {
        failure = item_reason(e);
      }
      dirs_.clear();
      return failure;
    }
    for (const auto& parts : dirs_) {
      try {
        scratch.dir(folder, parts, parts.size(), false).sync();
      } catch (const std::exception& e) {
        failure = item_reason(e);
      } catch (const pf::Dir::LinkInTheWay&) {
        failure = link_text;
      }
    }
    dirs_.clear();
    return failure;
  }

  void clear() {
    items.clear();
    bytes = 0;
    dirs_.clear();
  }

 private:
  std::set<std::vector<std::string>> dirs_;  // parents before children
};

// ---- batches in flight -------------------------------------------------------------------------

// At most two batches of a folder operation at a time: one filled on the operation's thread
// while the one before it settles (forced writes, renames, deletions: mostly waiting for the
// disk) on a thread of its own, so that both processors are busy. `settle` runs on that thread
// and touches only its batch; `report` runs on the operation's thread (the callbacks must), once
// the batch has settled. Batch is made from the folder's directory, which must outlive this.
template <typename Batch>
class Pipeline {
 public:
  Pipeline(const pf::Dir& root, std::function<void(Batch&)> settle,
           std::function<void(Batch&)> report)
      : root_(root), settle_(std::move(settle)), report_(std::move(report)) {}

  Batch& filling() { return *filling_; }

  // The batch filled so far starts settling and a new one is begun; the one before it is
  // waited for and reported first.
  void hand_off() {
    land();
    flying_ = std::move(filling_);
    filling_ = std::make_unique<Batch>(root_);
    beside_.start([this] { settle_(*flying_); });
  }

  // Everything settled and reported, the batch being filled included (settled on this thread).
  void settle_all() {
    land();
    settle_(*filling_);
    report_(*filling_);
  }

 private:
  void land() {
    if (!flying_) return;
    try {
      beside_.wait();
    } catch (...) {
      report_(*flying_);
      flying_.reset();
      throw;
    }
    report_(*flying_);
    flying_.reset();
  }

  const pf::Dir& root_;
  std::function<void(Batch&)> settle_, report_;
  std::unique_ptr<Batch> filling_ = std::make_unique<Batch>(root_);
  std::unique_ptr<Batch> flying_;
  Beside beside_;  // last: it waits for the settling before anything it uses goes
};

}  // namespace fk::inside
