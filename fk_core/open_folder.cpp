#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "fk_core/batch_pipeline.h"
#include "fk_core/beside.h"
#include "fk_core/durable.h"
#include "fk_core/entry.h"
#include "fk_core/entry_restore.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/folder_op.h"
#include "fk_core/folder_scan.h"
#include "fk_core/guard.h"
#include "fk_core/ignored.h"
#include "fk_core/parts_record.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/platform.h"

namespace fk {
namespace {

using namespace inside;
namespace pf = platform;

// Opening's first pass reads every entry's head and derives its keys: both processors, and a
// few reads waiting beside them.
constexpr size_t SORTING_THREADS = 4;

// ---- opening -------------------------------------------------------------------------------

std::string outside_text() { return translate("entries", "加密檔記的路徑跑到資料夾外面，已略過"); }

// A written-back item whose entry waits to be deleted.
struct PendingOpen {
  std::string entry;    // name in the folder
  std::string failure;  // reason text when it failed; the rest is unused then
  StagedEntry staged;   // a file waiting under its partial name until the batch's data lasts
  DecryptedEntry result;
};

// One opening of a folder, phase by phase.
class Opening : FolderOperation<OpenOptions, OpenResult> {
 public:
  Opening(const std::string& folder, const VaultRecord& v, const SecretBytes& priv,
          const OpenOptions& opt, const pf::FolderLock& held)
      : FolderOperation(folder, opt, held, v, priv) {}

  OpenResult run() {
    sort_entries();
    write_back_all();
    late_modes();
    finish();
    return std::move(res_);
  }

 private:
  // A batch of written-back items on its way: filled on this thread, settled beside the next
  // one's filling.
  using Batch = ForcedBatch<PendingOpen>;

  // The sorting pass reads the entries in the order the directory lists them, which is close
  // to their order on disk: far fewer seeks than sorted order when nothing is cached yet. The
  // outcome is then taken in sorted order. Every failure of one entry is that entry's alone.
  void sort_entries() {
    // A folder that cannot be listed is an error, not "0 files".
    const std::vector<pf::DirEntry> listing = root_.list();
    prefixes_ = entry_prefixes(listing);
    const std::vector<std::string> names = scan_top(root_, true).entries;
    for (const auto& n : names) known_[n];

    key_pool_.reserve(known_.size() * X25519_LEN);
    std::mutex pool_mu;
    auto classify = [&](const std::string& name, Known& k) {
      try {
        // What the head told is kept for writing back: its keys are derived once.
        SecretBytes key;
        k.head = read_entry_head(keys_, pf::join(folder_, name), key, &root_);
        k.size = k.head.size;
        {
          std::lock_guard lock(pool_mu);
          k.key_at = key_pool_.size();
          key_pool_.append(key.data(), key.size());
        }
        const EntryMeta& m = k.head.info;
        k.kind = m.dir ? Sorted::dir : Sorted::file;
        k.readme = !m.dir && m.rel && *m.rel == README;
      } catch (const VaultError& err) {
        k.kind = Sorted::failed;
        k.reason = err.what();
        k.log = "✘ " + k.reason;
      } catch (const std::system_error& err) {
        k.kind = Sorted::failed;
        k.reason = item_reason(err);
        k.log = fill(translate("folders", "✘ %1：%2"), {name, k.reason});
      }
    };
    // Reading heads waits for the disk and deriving their keys computes: several at once.
    std::vector<std::pair<const std::string*, Known*>> in_listing;
    for (const auto& e : listing) {
      const auto it = known_.find(e.name);
      if (it != known_.end()) in_listing.emplace_back(&it->first, &it->second);
    }
    std::vector<std::exception_ptr> ended(in_listing.size());
    in_parallel(in_listing.size(), SORTING_THREADS, [&](size_t i) {
      try {
        classify(*in_listing[i].first, *in_listing[i].second);
      } catch (...) {
        ended[i] = std::current_exception();
      }
    });
    for (const auto& e : ended)
      if (e) std::rethrow_exception(e);
    bool readme_taken = false;
    for (const auto& name : names) {
      Known& k = known_[name];
      if (k.kind == Sorted::unread) classify(name, k);  // arrived after the listing
      total_ += k.size;
      if (k.kind == Sorted::dir) {
        dir_entries_.push_back(name);
      } else if (k.kind == Sorted::file) {
        file_entries_.push_back(name);
        readme_taken = readme_taken || k.readme;
      } else {
        res_.errors.push_back({name, k.reason});
        if (opt_.log) opt_.log(k.log, LogTag::err);
        known_.erase(name);
      }
    }
    if (total_ == 0) total_ = 1;
    // A user's own file recorded under the read-me's name gets its place back.
    if (readme_taken) remove_readme(root_);
    pf::checkpoint("entries-sorted");
  }

  // Where the file system keeps no notes, the partial files this opening will make are listed
  // first, with one forced write: each file's usual partial name, where nothing stands yet.
  void list_parts() {
    if (root_.keeps_notes()) return;
    scratch_.notes_kept = false;
    parts_.emplace(root_);
    scratch_.parts_known = &*parts_;
    PartsList usual;
    for (const auto& name : file_entries_) {
      const auto known = known_.find(name);
      if (known == known_.end() || !known->second.head.info.rel) continue;
      const std::string& rel = *known->second.head.info.rel;
      const size_t at = rel.find_last_of(pf::SEP);
      const std::string part = at == std::string::npos
                                   ? part_name(rel)
                                   : rel.substr(0, at + 1) + part_name(rel.substr(at + 1));
      if (pf::status_or_none(pf::join(folder_, part)).kind == pf::Kind::none)
        usual.emplace(name, part);
    }
    parts_->list(usual);
  }

  // Directory entries first, then file entries, in batches.
  void write_back_all() {
    list_parts();
    std::vector<std::string> order = dir_entries_;
    order.insert(order.end(), file_entries_.begin(), file_entries_.end());
    count_start(file_entries_.size());
    size_t at = 0;
    batch_all(batches_, order, OPEN_BATCH_ITEMS, [&](const std::string& name, Step& step) {
      const bool a_file = at++ >= dir_entries_.size();
      // A file recorded under a partial name (a user's own) could meet the partial file of
      // another entry of its batch at its place: it is settled on its own, after what came
      // before it and before what comes after.
      const auto known = known_.find(name);
      step.alone = known != known_.end() && known->second.head.info.rel &&
                   ends_with(*known->second.head.info.rel, PART);
      if (step.alone) batches_.settle_all();
      PendingOpen p = write_back(name, step.interrupted);
      if (p.staged.staged && !step.interrupted)
        batches_.filling().forcer.add(std::move(p.staged.file), batches_.filling().items.size(),
                                      true);
      if (a_file && !step.interrupted) count_file();
      return p;
    });
  }

  // Writes the entry back: a directory at once, a file under its partial name (it reaches its
  // place when its batch settles). A partial name that an entry of this batch holds already (two
  // entries for one place, or names that differ in case only on a file system that ignores
  // case) settles the batch first.
  PendingOpen write_back(const std::string& name, bool& interrupted) {
    PendingOpen p{name, "", {}, {}};
    try {
      const auto known = known_.find(name);
      const EntryHead* head = known == known_.end() ? nullptr : &known->second.head;
      const std::span<const uint8_t> key =
          head ? key_pool_.span().subspan(known->second.key_at, X25519_LEN)
               : std::span<const uint8_t>();
      const uint64_t size = head ? known->second.size : 0;
      const std::string path = pf::join(folder_, name);
      try {
        p.staged = stage_entry(keys_, path, folder_, head, key, inc_, opt_.cancel, scratch_, true);
      } catch (const PartTaken&) {
        batches_.settle_all();
        p.staged = stage_entry(keys_, path, folder_, head, key, inc_, opt_.cancel, scratch_, false);
      }
      note_made();
      if (head) known_.erase(known);
      batches_.filling().bytes += size;
      if (!p.staged.staged) {
        p.result = p.staged.done;
        if (p.result.mode_later)
          modes_later_.push_back({p.result.written, *p.result.mode_later, name});
        placed(batches_.filling(), scratch_, p);
      }
    } catch (const Interrupted&) {
      interrupted = true;
    } catch (const VaultError& e) {
      p.failure = item_reason(e);
    } catch (const std::system_error& e) {
      p.failure = item_reason(e);
    }
    return p;
  }

  // An item is in its place: what a wipe left beside it goes, and its directory (and every one
  // on the way, any of them may be new) joins those the batch forces.
  void placed(Batch& b, Scratch& cache, const PendingOpen& p) {
    std::vector<std::string> parts = split_rel(p.result.written);
    remove_wipe_leftover(cache, parts, p.entry, p.result.kind == EntryKind::dir);
    parts.pop_back();
    b.renamed_in(std::move(parts), true);
  }

  // What an interrupted wipe left beside the item just written back (the plain file or folder
  // under the wiping name made from this entry's name) goes with the batch, before the entry.
  // A folder goes with what wiping left inside it, and only then.
  void remove_wipe_leftover(Scratch& cache, const std::vector<std::string>& parts,
                            const std::string& entry, bool dir) {
    const std::string low = ascii_lower(entry);
    if (!is_made_name(low, EXT)) return;
    if (made_here(parts)) return;
    ignore_failure_of<std::exception, pf::Dir::LinkInTheWay>(
        "left as it is: the next opening or locking finds it again", [&] {
          const pf::Dir& parent = cache.dir(folder_, parts, parts.size() - 1, false);
          const std::string name = wiping_name(low, dir);
          const pf::Kind kind = parent.kind_of(name);
          if (dir && kind == pf::Kind::dir) {
            const pf::Dir left = parent.child(name, false);
            for (const auto& e : left.list())
              if (e.kind == pf::Kind::file && is_wipe_leftover(e.name, false, prefixes_))
                left.remove_file(e.name);
            parent.remove_dir(name);  // refused while anything else is inside
          } else if (!dir && kind == pf::Kind::file) {
            parent.remove_file(name);
          }
        });
  }

  // Whether the directory that holds `parts` is one this opening made: nothing a cut-off
  // locking left can be inside it, so it is not looked into.
  bool made_here(const std::vector<std::string>& parts) {
    std::string rel;
    for (size_t i = 0; i + 1 < parts.size(); ++i) rel = rel.empty() ? parts[i] : pf::join(rel, parts[i]);
    std::lock_guard lock(made_mu_);
    return made_.count(rel) > 0;
  }

  // The directories the main thread's cache made, from now on known to the settling too.
  void note_made() {
    if (scratch_.made.empty()) return;
    std::lock_guard lock(made_mu_);
    for (auto& rel : scratch_.made) made_.insert(std::move(rel));
    scratch_.made.clear();
  }

  // The batch's files reach the disk under their partial names and then move to their places;
  // every directory on the way to what the batch wrote (any of them may be new) reaches the
  // disk once, before any of the batch's entries goes.
  // Runs beside the main thread: it reaches directories through its own cache and leaves
  // counting and reporting to report().
  void settle(Batch& b) {
    if (b.items.empty()) return;
    for (const auto& [at, why] : b.forcer.force()) {
      PendingOpen& p = b.items[at];
      ignore_failure_of<std::exception, pf::Dir::LinkInTheWay>(
          "a partial file left behind is a leftover the next run recognises", [&] {
            const std::vector<std::string> parts = split_rel(p.staged.done.rel);
            settling_.dir(folder_, parts, parts.size() - 1, false).remove_file(p.staged.part);
          });
      p.staged.staged = false;
      p.failure = why;
    }
    for (auto& p : b.items) {
      if (!p.staged.staged || !p.failure.empty()) continue;
      p.staged.staged = false;
      try {
        p.result = finish_entry(p.staged, folder_, settling_, false);
        placed(b, settling_, p);
      } catch (const VaultError& e) {
        p.failure = item_reason(e);
      } catch (const std::system_error& e) {
        p.failure = item_reason(e);
      }
    }
    const std::string why = b.make_durable(settling_, folder_, outside_text(), b.forcer);
    in_parallel(b.items.size(), DELETING_THREADS, [&](size_t k) {
      PendingOpen& p = b.items[k];
      if (!p.failure.empty()) return;
      if (!why.empty()) {
        p.failure = why;
        return;
      }
      // A directory whose permissions come last keeps its entry until they are given: the
      // entry is the only record of them.
      if (p.result.mode_later) return;
      pf::checkpoint("plain-in-place");
      try {
        root_.remove_file(p.entry);
      } catch (const std::system_error& e) {
        p.failure = item_reason(e);
      }
    });
    for (const auto& p : b.items)
      if (p.failure.empty() && p.result.kind == EntryKind::file) noted_.push_back(p.result.written);
  }

  // The files written back whose entries are gone lose their maker's notes: a note binds a file
  // to its entry only while that entry exists (see maker_note.h). Left until now, so that an
  // entry for the same place later in this run (a locking cut off between an entry and the
  // wipe leaves two) finds the file it already wrote back. A file its owner may not write
  // keeps its note, which binds nothing once the entry is gone.
  // The files of one directory lose theirs from several threads: on a journaling file system
  // each removal is mostly the journal's work, and nothing else is left to overlap it with.
  void drop_notes() {
    if (!scratch_.notes_kept) return;
    std::map<std::string, std::vector<std::string>> by_dir;  // relative directory: file names
    for (const auto& rel : noted_) {
      const size_t at = rel.find_last_of(pf::SEP);
      by_dir[at == std::string::npos ? "" : rel.substr(0, at)].push_back(
          at == std::string::npos ? rel : rel.substr(at + 1));
    }
    for (const auto& entry : by_dir) {
      // Named apart from the pair: a lambda may not take a structured binding (clang 14).
      const std::string& rel = entry.first;
      const std::vector<std::string>& names = entry.second;
      std::vector<std::string> parts = rel.empty() ? std::vector<std::string>() : split_rel(rel);
      parts.emplace_back();  // the file's place: dir() reaches the one before it
      ignore_failure_of<std::exception, pf::Dir::LinkInTheWay>(
          "a note kept binds nothing once its entry is gone", [&] {
            const pf::Dir& dir = scratch_.dir(folder_, parts, parts.size() - 1, false);
            in_parallel(names.size(), DELETING_THREADS,
                        [&](size_t k) { dir.drop_maker_note(names[k]); });
          });
    }
    noted_.clear();
  }

  // Each item of a settled batch counted or reported.
  void report(Batch& b) {
    for (auto& p : b.items) {
      if (!p.failure.empty()) {
        fail_item(p.entry, p.failure);
      } else if (p.result.mode_later) {
        // counted once its permissions are given and its entry is gone (late_modes)
      } else if (p.result.kind == EntryKind::dir) {
        ++res_.dirs;
      } else {
        ++res_.files;
        if (p.result.written != p.result.rel)
          res_.renamed.emplace_back(p.result.rel, p.result.written);
      }
      if (p.failure.empty() && p.staged.owner_withheld && opt_.log) {
        const auto& [uid, gid] = *p.staged.owner_withheld;
        opt_.log(fill(translate("folders",
                                "⚠ %1：加密檔記的擁有者（uid %2，gid %3）不是這個資料夾的擁有者，"
                                "沒有還原，改給資料夾的擁有者"),
                      {p.result.written, std::to_string(uid), std::to_string(gid)}),
                 LogTag::warn);
      }
    }
    b.clear();
  }

  // Directories that keep their owner out get their permissions last, deepest first; each
  // one's entry goes only after its permissions are given, so that a cut in between leaves the
  // entry to give them again (a journaling file system keeps a change of permissions before a
  // later deletion, as it keeps its changes in order). A directory that failed before (its
  // entry reported) gets them all the same: it is in place, and its entry is kept.
  void late_modes() {
    std::stable_sort(modes_later_.begin(), modes_later_.end(), [](const auto& a, const auto& b) {
      return depth(a.rel) > depth(b.rel);
    });
    for (const auto& later : modes_later_) {
      const std::vector<std::string> parts = split_rel(later.rel);
      try {
        const pf::Dir& d = scratch_.dir(folder_, parts, parts.size(), false);
        d.set_mode(later.mode);
      } catch (const std::exception& e) {
        if (!failed(later.entry)) fail_item(later.entry, item_reason(e));
        continue;
      } catch (const pf::Dir::LinkInTheWay&) {
        if (!failed(later.entry)) fail_item(later.entry, outside_text());
        continue;
      }
      if (failed(later.entry)) continue;
      pf::checkpoint("plain-in-place");
      try {
        root_.remove_file(later.entry);
        ++res_.dirs;
      } catch (const std::system_error& e) {
        fail_item(later.entry, item_reason(e));
      }
    }
  }

  bool failed(const std::string& entry) const {
    return std::any_of(res_.errors.begin(), res_.errors.end(),
                       [&](const ItemError& e) { return e.item == entry; });
  }

  // The notes go last, once the entries' deletion lasts: an entry a cut brings back must find
  // its file still bound to it.
  void finish() {
    readme_and_check(true);
    names_last({});
    drop_notes();
    if (parts_) remove_parts_record(root_);
  }

  std::vector<std::string> dir_entries_, file_entries_;
  // What the sorting pass learned of each entry, until it is written back; the data keys, 32
  // bytes each, in one wiped buffer. About 300 bytes an entry with its name.
  // What the sorting pass found an entry to be; unread: listed after the pass began.
  enum class Sorted { unread, file, dir, failed };
  struct Known {
    uint64_t size = 0;    // of the entry file
    Sorted kind = Sorted::unread;
    bool readme = false;  // a file recorded where the read-me stands
    std::string reason;   // for failed
    std::string log;      // the log line for failed
    EntryHead head;
    size_t key_at = 0;
  };
  std::map<std::string, Known> known_;
  SecretBytes key_pool_;
  Prefixes prefixes_;  // of the entries in the top level
  // Directories (relative paths) this opening made; read by the settling too.
  std::mutex made_mu_;
  std::set<std::string> made_;
  // Directories whose permissions come last, with the entries that record them.
  struct ModeLater {
    std::string rel;  // as written
    uint32_t mode;
    std::string entry;
  };
  std::vector<ModeLater> modes_later_;
  // Files written back whose entries are gone (relative paths as written), until their notes
  // are dropped; filled by the settling.
  std::vector<std::string> noted_;
  // Where notes are not kept: the record of partial files (scratch_ points to it).
  std::optional<PartsRecord> parts_;
  // Last: it waits for a settling still running before anything that settling uses goes.
  Pipeline<Batch> batches_{root_, [this](Batch& b) { settle(b); }, [this](Batch& b) { report(b); }};
};

}  // namespace

OpenResult unlock_folder(const std::string& folder, const VaultRecord& v, const SecretBytes& priv,
                         const OpenOptions& opt) {
  const pf::FolderLock held = hold(folder);
  pf::checkpoint("folder-held");
  unguard(folder);  // a failure here ends the operation before anything changed
  return Opening(folder, v, priv, opt, held).run();
}

}  // namespace fk
