#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fk_core/batch_pipeline.h"
#include "fk_core/beside.h"
#include "fk_core/durable.h"
#include "fk_core/entry.h"
#include "fk_core/entry_seal.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/folder_op.h"
#include "fk_core/folder_scan.h"
#include "fk_core/guard.h"
#include "fk_core/ignored.h"
#include "fk_core/maker_note.h"
#include "fk_core/parts_record.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/platform.h"
#include "fk_core/read_ahead.h"
#include "fk_core/wipe.h"

namespace fk {
namespace {

using namespace inside;
namespace pf = platform;

// A recorded path that opening would refuse or change (a ":" or "\" in a name, or a name that
// is not UTF-8) would make the file impossible to get back as it was: such a file stays plain.
void check_recordable(const std::string& rel, const std::string& full) {
  auto back = safe_rel(Json(rel));
  if (!valid_utf8(rel) || !back || *back != rel)
    throw OsError(
        EINVAL, full,
        translate("entries", "這個名稱含有「:」、「\\」或無效的字元，加密後無法原樣還原，已略過"));
}

// ---- locking ---------------------------------------------------------------------------------

// A plain file on its way into an entry.
struct PendingLock {
  std::string rel;
  std::string entry;    // name of the entry; empty when the file failed already
  std::string written;  // the entry's temporary name, until its data lasts and it is renamed
  pf::Status st;        // the file as it was read
  std::string failure;  // reason text when it failed
  std::string temp;     // its wiping name, while it waits there to be overwritten
  Removed how = Removed::wiped;
  // What was read into the entry, where the file system cannot tell a rewritten file by its
  // identity (see still_same).
  std::unique_ptr<ContentDigest> digest;
};

// One locking of a folder, phase by phase. Everything is reached through directory
// descriptors from the folder down, never through a full path: a directory swapped for a link
// on the way leads nowhere else.
class Locking : FolderOperation<LockOptions, LockResult> {
 public:
  Locking(const std::string& folder, const VaultRecord& v, const LockOptions& opt,
          const pf::FolderLock& held)
      : FolderOperation(folder, opt, held, v),
        stable_ino_(root_.inode_numbers_stable()),
        // A folder that cannot be listed is an error. What a cut-off locking left in the top
        // level goes with the walk, or after `starting` when there is one (see run()).
        walk_(walk_folder(root_, !opt.starting)) {
    res_.links = walk_.items.links;
    for (uint64_t size : walk_.sizes) total_ += size;
    if (total_ == 0) total_ = 1;
  }

  // The largest plain file the walk found.
  uint64_t largest() const {
    return walk_.sizes.empty() ? 0 : *std::max_element(walk_.sizes.begin(), walk_.sizes.end());
  }

  LockResult run() {
    if (opt_.starting) (void)scan_top(root_, true);  // the top level's left-overs, as the walk
    // A sub-folder that could not be listed keeps all it holds, with the reason.
    for (const auto& [rel, why] : walk_.unlisted) fail_item(rel, why);
    wipe_leftovers();
    if (lock_files() && !stop()) {
      check_in_place(root_, folder_);
      lock_dirs();
    }
    finish();
    return std::move(res_);
  }

 private:
  // A batch of files on its way: filled on this thread, settled beside the next one's filling.
  struct Batch : ForcedBatch<PendingLock> {
    using ForcedBatch::ForcedBatch;
    std::set<std::string> unsettled;  // as unsettled_, until reported
  };

  // The directory that holds `parts`; valid until the next call.
  const pf::Dir& parent_of(const std::vector<std::string>& parts) {
    return parent_in(scratch_, parts);
  }
  // The same for the settling of a batch, on its own thread.
  const pf::Dir& settled_parent(const std::vector<std::string>& parts) {
    return parent_in(settling_, parts);
  }
  const pf::Dir& parent_in(Scratch& cache, const std::vector<std::string>& parts) {
    try {
      return cache.dir(folder_, parts, parts.size() - 1, false);
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, pf::join(folder_, parts.front()), swapped_text());
    }
  }

  // Writes an entry under a temporary name and moves it onto its own, so that a cut never
  // leaves a broken entry under an entry's name. Returns the name.
  std::string write_entry(const Json& meta, pf::File* src) {
    const std::string entry = entry_file_name();
    const std::string temp = entry + ".tmp";
    try {
      pf::File out = root_.create_file(temp);
      if (src)
        encrypt_entry(keys_, out, meta, src, inc_, opt_.cancel, &scratch_, true, &keys_ahead_);
      else
        encrypt_entry(keys_, out, meta, nullptr, {}, {}, nullptr, true, &keys_ahead_);
      out.close();
      root_.rename(temp, entry);
    } catch (...) {
      remove_quietly(root_, temp);
      throw;
    }
    return entry;
  }

  // A file's entry, written under its temporary name and handed to the batch's forcing: it
  // gets its own name once its data lasts (entries_in_place). Sets `p.entry` and `p.written`.
  void write_batched_entry(PendingLock& p, pf::File& src) {
    const std::string entry = entry_file_name();
    const std::string temp = entry + ".tmp";
    // Noted as this entry's source before it is read (see maker_note.h): a locking cut off after
    // the entry is in place and before the wipe leaves the file, which opening then knows for
    // the entry's own content rather than someone else's. The note changes the file's change
    // time, so its status is read again: what is compared before the wipe is the file as read.
    // A file with other names is not noted: its change time is theirs too, and its content
    // stays under them anyway.
    if (stable_ino_ && p.st.nlink == 1 &&
        src.set_maker_note(note_text({MakerNote::By::locking, entry, p.st.ino, p.rel, "",
                                      p.st.size, p.st.mtime})))
      p.st = src.status();
    try {
      pf::File out = root_.create_file(temp);
      if (!stable_ino_) p.digest = std::make_unique<ContentDigest>();
      encrypt_entry(keys_, out, make_meta(p.rel, p.st, false), &src, inc_, opt_.cancel, &scratch_,
                    false, &keys_ahead_, p.digest.get());
      batches_.filling().forcer.add(std::move(out), batches_.filling().items.size(), false);
    } catch (...) {
      remove_quietly(root_, temp);
      throw;
    }
    p.entry = entry;
    p.written = temp;
  }

  // What an interrupted wipe left beside its entry, and what an interrupted opening left beside
  // a place, is wiped where it stands, not locked.
  void wipe_leftovers() {
    for (const auto& rel : walk_.leftovers) {
      const std::vector<std::string> parts = split_rel(rel);
      ignore_failure("the leftover stays, and the next locking wipes it again",
                     [&] { wipe_leftover(parent_of(parts), parts.back()); });
    }
    // The record of an opening's partial files goes once none of them is left.
    if (walk_.parts.empty()) return;
    for (const auto& [entry, rel] : walk_.parts)
      if (pf::status_or_none(pf::join(folder_, rel)).kind != pf::Kind::none) return;
    remove_parts_record(root_);
  }

  // Files, in batches; false when stopped in the middle of a file.
  bool lock_files() {
    ReadAhead ahead(root_, folder_, walk_.items.files);
    size_t at = 0;
    count_start(walk_.items.files.size());
    return batch_all(batches_, walk_.items.files, LOCK_BATCH_ITEMS,
                     [&](const std::string& rel, Step& step) {
                       PendingLock p = write_file_entry(rel, ahead.take(at++), step.interrupted);
                       if (!p.entry.empty()) batches_.filling().bytes += p.st.size;
                       if (!step.interrupted) count_file();
                       return p;
                     });
  }

  // `opened`: the file as the read-ahead opened it, if it did.
  PendingLock write_file_entry(const std::string& rel, std::optional<ReadAhead::Opened> opened,
                               bool& interrupted) {
    PendingLock p{rel, "", "", {}, "", "", Removed::wiped, nullptr};
    const std::string full = pf::join(folder_, rel);
    try {
      check_recordable(rel, full);
      pf::File src;
      if (opened) {
        src = std::move(opened->file);
        p.st = opened->st;
      } else {
        const std::vector<std::string> parts = split_rel(rel);
        const pf::Dir& dir = parent_of(parts);
        try {
          src = dir.open_read(parts.back());
        } catch (const pf::Dir::LinkInTheWay&) {
          throw OsError(ELOOP, full, swapped_text());
        }
        p.st = src.status();
      }
      if (p.st.kind != pf::Kind::file) throw OsError(ENOENT, full);
      write_batched_entry(p, src);
    } catch (const Interrupted&) {
      interrupted = true;
    } catch (const std::system_error& e) {
      p.failure = item_reason(e);
    } catch (const pf::Dir::LinkInTheWay&) {
      p.failure = swapped_text();
    }
    return p;
  }

  // A batch of files whose entries are written: entries in place, plain names away, plain
  // files overwritten. Runs beside the main thread: it reaches directories through its own
  // cache and leaves counting and reporting to report().
  void settle(Batch& b) {
    if (b.items.empty()) return;
    entries_in_place(b);
    names_away(b);
    overwrite_unnamed(b);
  }

  // Each file of a settled batch counted or reported.
  void report(Batch& b) {
    unsettled_.insert(b.unsettled.begin(), b.unsettled.end());
    for (const auto& p : b.items) {
      if (!p.failure.empty()) {
        fail_item(p.rel, p.failure);
        continue;
      }
      if (p.how == Removed::unlinked_only && opt_.log)
        opt_.log(fill(translate("folders",
                                "⚠ %1：這個檔案還有別的名稱（硬連結），內容留在那些名稱下，"
                                "所以只刪除了這個名稱，沒有覆寫"),
                      {p.rel}),
                 LogTag::warn);
      ++res_.files;
      res_.bytes += p.st.size;
    }
    b.clear();
    b.unsettled.clear();
  }

  // The batch's entries reach the disk: their data under their temporary names, then their
  // own names (one forced write of the folder), before any of its plain files is touched.
  void entries_in_place(Batch& b) {
    for (const auto& [at, why] : b.forcer.force()) {
      PendingLock& p = b.items[at];
      remove_quietly(root_, p.written);
      p.written.clear();
      p.failure = why;
    }
    for (auto& p : b.items) {
      if (p.written.empty()) continue;
      try {
        root_.rename(p.written, p.entry);
      } catch (const std::system_error& e) {
        remove_quietly(root_, p.written);
        p.failure = item_reason(e);
      }
      p.written.clear();
    }
    b.renamed_in({}, false);
    const std::string why = b.make_durable(settling_, folder_, swapped_text(), b.forcer);
    if (why.empty()) return;
    for (auto& p : b.items) {
      if (!p.failure.empty()) continue;
      remove_quietly(root_, p.entry);
      p.failure = why;
    }
  }

  // Each plain file leaves its name: renamed to its wiping name, or deleted outright (without
  // wiping, or when other names keep its content). The wiping names reach the disk, one
  // forced write of each directory, before a byte is overwritten: a cut in between must never
  // bring a file back under its own name with its content gone.
  void names_away(Batch& b) {
    for (auto& p : b.items) {
      if (!p.failure.empty()) continue;
      pf::checkpoint("entry-in-place");
      std::vector<std::string> parts = split_rel(p.rel);
      try {
        const std::string temp = wiping_name(p.entry, false);
        pf::Status now;
        try {
          p.how = unname_plain(settled_parent(parts), parts.back(), &p.st, stable_ino_, opt_.wipe,
                               temp, now, p.digest.get());
        } catch (const NotTouched&) {
          remove_quietly(root_, p.entry);  // the file stays as it was: it is not locked
          throw;
        }
        // An empty file loses nothing when it comes back under its own name: its rename is not
        // forced, and neither is a deleted name's going.
        const bool forced = p.how == Removed::wiped && p.st.size > 0;
        if (p.how == Removed::wiped) p.temp = temp;
        if (!forced) b.unsettled.insert(parent_rel(p.rel));
        parts.pop_back();
        if (forced) b.renamed_in(std::move(parts), false);
      } catch (const std::system_error& e) {
        p.failure = item_reason(e);
      }
    }
    const std::string why = b.make_durable(settling_, folder_, swapped_text(), b.forcer);
    if (why.empty()) return;
    for (auto& p : b.items) {
      if (p.temp.empty()) continue;
      // Not known to last: the file gets its name back and stays plain. Should that fail, it
      // stays under its wiping name beside its entry, which the next locking recognises.
      const std::vector<std::string> parts = split_rel(p.rel);
      ignore_failure_of<std::system_error>(
          "the file stays under its wiping name, which the next locking recognises", [&] {
            settled_parent(parts).rename(p.temp, parts.back());
            remove_quietly(root_, p.entry);
          });
      p.temp.clear();
      p.failure = why;
    }
  }

  // Each renamed file is overwritten with zeros where it holds data; the batch's zeros are
  // forced to disk together, and only then are the files deleted (a deleted file whose zeros
  // never reached the disk leaves its content in the free space).
  void overwrite_unnamed(Batch& b) {
    for (size_t at = 0; at < b.items.size(); ++at) {
      PendingLock& p = b.items[at];
      if (p.temp.empty()) continue;
      const std::vector<std::string> parts = split_rel(p.rel);
      try {
        try {
          if (std::optional<pf::File> w =
                  overwrite(settled_parent(parts), p.temp, parts.back(), p.st, stable_ino_,
                            p.digest.get()))
            b.forcer.add(std::move(*w), at, false);
        } catch (const NotTouched&) {
          remove_quietly(root_, p.entry);
          throw;
        }
      } catch (const std::system_error& e) {
        p.temp.clear();
        p.failure = item_reason(e);
      }
    }
    for (const auto& [at, why] : b.forcer.force()) {
      b.items[at].temp.clear();  // stays under its wiping name, overwritten or not
      b.items[at].failure = why;
    }
    // Deleted a directory at a time (a batch follows the walk), several at once.
    for (size_t i = 0; i < b.items.size();) {
      const std::string parent = parent_rel(b.items[i].rel);
      size_t j = i;
      while (j < b.items.size() && parent_rel(b.items[j].rel) == parent) ++j;
      const pf::Dir* dir = nullptr;
      std::string why;
      try {
        dir = &settled_parent(split_rel(b.items[i].rel));
      } catch (const std::system_error& e) {
        why = item_reason(e);
      }
      in_parallel(j - i, DELETING_THREADS, [&](size_t k) {
        PendingLock& p = b.items[i + k];
        if (p.temp.empty()) return;
        if (!dir) {
          p.failure = why;
          return;
        }
        try {
          dir->remove_file(p.temp);
        } catch (const std::system_error& e) {
          p.failure = item_reason(e);
        }
      });
      i = j;
    }
  }

  // Directories, deepest first; each depth is one batch (directories of one depth cannot hold
  // each other). Deepest first means that a directory emptied by locking its files, and then
  // its sub-directories, is empty by the time its turn comes. What an interrupted wipe left of
  // a directory goes in its turn too.
  void lock_dirs() {
    std::vector<std::pair<std::string, bool>> dirs;  // (rel, left over)
    const auto unlisted = [&](const std::string& d) {
      return std::any_of(walk_.unlisted.begin(), walk_.unlisted.end(),
                         [&](const auto& u) { return u.first == d; });
    };
    for (const auto& d : walk_.items.dirs)
      if (!unlisted(d)) dirs.emplace_back(d, false);  // reported already
    for (const auto& d : walk_.leftover_dirs) dirs.emplace_back(d, true);
    std::stable_sort(dirs.begin(), dirs.end(),
                     [](const auto& a, const auto& b) { return depth(a.first) > depth(b.first); });
    size_t i = 0;
    while (i < dirs.size()) {
      size_t j = i;
      while (j < dirs.size() && depth(dirs[j].first) == depth(dirs[i].first)) ++j;
      RenameBatch<std::pair<std::string, std::string>> written;  // (rel, entry)
      for (size_t k = i; k < j; ++k) {
        const auto& [rel, leftover] = dirs[k];
        if (leftover) {
          const std::vector<std::string> parts = split_rel(rel);
          ignore_failure(
              "refused while anything is inside: the folder stays, and so does its place",
              [&] { parent_of(parts).remove_dir(parts.back()); });
          continue;
        }
        write_dir_entry(rel, written);
      }
      remove_dirs(written);
      i = j;
    }
  }

  void write_dir_entry(const std::string& rel,
                       RenameBatch<std::pair<std::string, std::string>>& written) {
    const std::string full = pf::join(folder_, rel);
    const std::vector<std::string> parts = split_rel(rel);
    try {
      pf::Dir d;
      try {
        d = parent_of(parts).child(parts.back(), false);
      } catch (const pf::Dir::LinkInTheWay&) {
        throw OsError(ELOOP, full, swapped_text());
      }
      if (!d.list().empty()) return;  // it still holds something that stayed, or a link
      check_recordable(rel, full);
      written.items.emplace_back(rel, write_entry(make_meta(rel, d.status(), true), nullptr));
    } catch (const std::system_error& e) {
      res_.errors.push_back({rel, item_reason(e)});
    } catch (const pf::Dir::LinkInTheWay&) {
      res_.errors.push_back({rel, swapped_text()});
    }
  }

  // The directory entries reach the disk (one forced write of the folder), and so does every
  // name that left one of the directories without its going being forced, so that a
  // directory taken away can never come back holding a plain name; then the directories go.
  // No log line is written for directories.
  void remove_dirs(RenameBatch<std::pair<std::string, std::string>>& written) {
    if (written.items.empty()) return;
    written.renamed_in({}, false);
    for (const auto& item : written.items)
      if (unsettled_.count(item.first)) written.renamed_in(split_rel(item.first), false);
    const std::string why = written.make_durable(scratch_, folder_, swapped_text(), dir_forcer_);
    for (const auto& [rel, entry] : written.items) {
      if (!why.empty()) {
        remove_quietly(root_, entry);
        res_.errors.push_back({rel, why});
        continue;
      }
      const std::vector<std::string> parts = split_rel(rel);
      try {
        wipe_dir_in(parent_of(parts), parts.back(), wiping_name(entry, true));
        unsettled_.insert(parent_rel(rel));
        ++res_.dirs;
      } catch (const std::system_error& e) {
        res_.errors.push_back({rel, item_reason(e)});
      }
    }
  }

  // The read-me once an entry exists (after a stop too), and what the folder is now, files
  // that arrived or changed meanwhile included.
  void finish() {
    readme_and_check(false);
    names_last(unsettled_);
    res_.state = state_in(root_);
    if (res_.state != FolderState::partial && res_.state != FolderState::open) return;
    // Files in a sub-folder that could not be listed are reported with it already.
    const auto in_unlisted = [&](const std::string& f) {
      return std::any_of(walk_.unlisted.begin(), walk_.unlisted.end(), [&](const auto& u) {
        return f.size() > u.first.size() && f.compare(0, u.first.size(), u.first) == 0 &&
               f[u.first.size()] == pf::SEP;
      });
    };
    for (const auto& f : walk_folder(root_, false).items.files)
      if (!in_unlisted(f)) ++res_.plain_left;
  }

  static std::string parent_rel(const std::string& rel) {
    const size_t at = rel.find_last_of(pf::SEP);
    return at == std::string::npos ? std::string() : rel.substr(0, at);
  }

  // Whether the folder's file system keeps inode numbers: asked once, not for every file (a
  // file system mounted inside the folder is judged as the folder's, which can only make a
  // file look changed and stay plain).
  const bool stable_ino_;
  const Walk walk_;
  // Every file's and directory's entry keys, made ahead on the other core. Uses keys_, which
  // the operation's base holds: its thread is stopped and joined before keys_ goes.
  EntryKeyPool keys_ahead_{keys_, walk_.items.files.size() + walk_.items.dirs.size()};
  // Directories (relative paths) where a plain name went away without its going being forced:
  // an empty file, a deleted name, a directory removed.
  std::set<std::string> unsettled_;
  BatchForcer dir_forcer_{root_};
  // Last: it waits for a settling still running before anything that settling uses goes.
  Pipeline<Batch> batches_{root_, [this](Batch& b) { settle(b); }, [this](Batch& b) { report(b); }};
};

}  // namespace

// ---- locking and opening ---------------------------------------------------------------------

LockResult lock_folder(const std::string& folder, const VaultRecord& v, const LockOptions& opt) {
  const pf::FolderLock held = hold(folder);
  pf::checkpoint("folder-held");
  // With `starting`, the walk comes first, so that a refusal changes nothing; a guarded folder
  // can only be listed once its guard is lifted, and holds no plain file.
  std::optional<Locking> locking;
  if (opt.starting && !is_guarded(folder)) locking.emplace(folder, v, opt, held);
  if (opt.starting && !opt.starting(locking ? locking->largest() : 0)) {
    LockResult refused;
    refused.refused = true;
    return refused;
  }
  unguard(folder);  // a failure here ends the operation before anything changed
  if (!locking) locking.emplace(folder, v, opt, held);
  LockResult res = locking->run();
  if (opt.protect && res.state == FolderState::locked) {
    const std::optional<std::string> why = guard(folder);
    res.guard = why ? GuardOutcome{GuardOutcome::Kind::refused, *why}
                    : GuardOutcome{GuardOutcome::Kind::applied, {}};
  }
  return res;
}

}  // namespace fk
