// Inside the core: what every operation on a vault folder starts with, the folder held and
// opened once, and the check that its path still leads to it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/batch_pipeline.h"
#include "fk_core/entry.h"
#include "fk_core/folder.h"
#include "fk_core/folder_scan.h"
#include "fk_core/ignored.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

namespace fk::inside {

// Only one operation changes a vault folder at a time, in this process or any other: FolderBusy
// when another holds it.
platform::FolderLock hold(const std::string& folder);

// The folder an operation holds, opened once by its path: whether the path still leads to it.
// FolderMoved when it does not.
void check_in_place(const platform::Dir& root, const std::string& folder);

// The folder an operation is about to work on: the one its lock holds.
platform::Dir open_held(const std::string& folder, const platform::FolderLock& held);

// A batch of pending items whose data is forced to disk together, filled on the operation's
// thread and settled beside the next one's filling.
template <typename Pending>
struct ForcedBatch : RenameBatch<Pending> {
  explicit ForcedBatch(const platform::Dir& root) : forcer(root) {}
  BatchForcer forcer;
};

// What happened to one item on its way into a batch.
struct Step {
  bool interrupted = false;  // stopped in the middle of it: nothing of it is pending
  bool alone = false;        // settled on its own, after what came before and before what follows
};

// What locking and opening share: the folder held and opened once, the vault's keys, the
// caller's options, progress, item failures, the directory caches of both threads, the batched
// pass over the items and the read-me at the end. `Options` is LockOptions or OpenOptions,
// `Result` LockResult or OpenResult. The operation's own pipeline is its last member, so that a
// settling still running is waited for before anything of the operation or of this goes.
template <typename Options, typename Result>
class FolderOperation {
 protected:
  template <typename... KeyArgs>
  FolderOperation(const std::string& folder, const Options& opt, const platform::FolderLock& held,
                  KeyArgs&&... key_args)
      : folder_(folder),
        keys_(std::forward<KeyArgs>(key_args)...),
        opt_(opt),
        root_(open_held(folder, held)) {
    scratch_.root = &root_;
    settling_.root = &root_;
    inc_ = [this](uint64_t n) {
      done_ += n;
      if (opt_.progress) opt_.progress(done_, total_);
    };
  }

  bool stop() const { return opt_.cancel && opt_.cancel(); }

  // The count of files the caller is shown: `total` before the first, then one more per file.
  void count_start(uint64_t total) {
    files_total_ = total;
    if (opt_.files) opt_.files(0, files_total_);
  }
  void count_file() {
    ++files_done_;
    if (opt_.files) opt_.files(files_done_, files_total_);
  }

  void fail_item(const std::string& item, const std::string& reason) {
    res_.errors.push_back({item, reason});
    if (opt_.log) opt_.log(fill(translate("folders", "✘ %1：%2"), {item, reason}), LogTag::err);
  }

  // The batched pass: each of `items` becomes a pending item through `make(item, step)`, which
  // sets `step.interrupted` when stopped in the middle of it. The pending item joins the batch
  // being filled, and a full batch starts settling while the next one fills. Everything made is
  // settled and reported before this returns or passes an error on (items already in place are
  // settled before the error ends it all). False when stopped in the middle of an item.
  template <typename Batch, typename Make>
  bool batch_all(Pipeline<Batch>& batches, const std::vector<std::string>& items, size_t max_items,
                 Make make) {
    try {
      for (const auto& item : items) {
        if (stop()) break;
        Step step;
        auto p = make(item, step);
        if (step.interrupted) {
          batches.settle_all();
          return false;
        }
        batches.filling().items.push_back(std::move(p));
        if (step.alone) {
          batches.settle_all();
        } else if (batches.filling().full(max_items)) {
          check_in_place(root_, folder_);
          batches.hand_off();
        }
      }
    } catch (...) {
      batches.settle_all();
      throw;
    }
    batches.settle_all();
    return true;
  }

  // The read-me where entries are, after a stop too; with `take_away`, gone where none are.
  // Then the check that the folder is still where the user sees it.
  void readme_and_check(bool take_away) {
    Top top;
    ignore_failure("the top unreadable: nothing is known to be there",
                   [&] { top = scan_top(root_, false); });
    if (!top.entries.empty())
      write_readme(root_);
    else if (take_away)
      remove_readme(root_);
    check_in_place(root_, folder_);
  }

  // What the operation reports must last once it returns: the names it changed last without
  // forcing their directories (entries deleted, directories taken away, the read-me) are
  // forced here, the folder's and those of `dirs` (relative paths below it) that still exist.
  // Throws OsError when they cannot be forced.
  void names_last(const std::set<std::string>& dirs) {
    BatchForcer forcer(root_);
    if (forcer.force_names()) return;  // the whole file system at once
    root_.sync();
    // Reached afresh from the folder: a directory the cache still holds may be gone since.
    Scratch fresh(false);
    fresh.root = &root_;
    for (const auto& rel : dirs) {
      if (rel.empty()) continue;
      const std::vector<std::string> parts = split_rel(rel);
      try {
        fresh.dir(folder_, parts, parts.size(), false).sync();
      } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) throw;  // taken away since: its parent is forced
      } catch (const platform::Dir::LinkInTheWay&) {
        // swapped for a link meanwhile: nothing of ours is inside
      }
    }
  }

  const std::string& folder_;
  const VaultKeys keys_;  // the vault's public key, and for opening its private key imported once
  const Options& opt_;
  const platform::Dir root_;
  Result res_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t files_total_ = 0;
  uint64_t files_done_ = 0;
  Increment inc_;
  Scratch scratch_;
  Scratch settling_{false};  // the directories the settling reaches, on its thread
};

}  // namespace fk::inside
