#include "fk_core/folder.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/folder_lock.h"
#include "fk_core/guard.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/platform.h"

namespace fk {

const std::string README_TEXT =
    "這個資料夾已經用「Zorvan-資料夾加密」上鎖。\r\n"
    "\r\n"
    "裡面的 .fkk 檔是加密過的檔案（檔名、內容、原本的資料夾結構都加密了），\r\n"
    "請不要刪除、改名或搬走它們，也不要刪掉「Zorvan資料夾加密.vault」。\r\n"
    "\r\n"
    "要打開：執行 Zorvan-資料夾加密，選這個資料夾 →「打開」，輸入密碼或 PIN，\r\n"
    "或插上做好的 USB KEY 隨身碟。\r\n";

namespace {

namespace pf = platform;

// Plain files whose entries are written but not yet wiped, and written-back files whose
// entries are not yet deleted, wait in batches: one forced write of each directory involved
// then makes all their renames last, instead of one per file. The byte bound keeps the extra
// disk space small; after a crash, opening again recognises files already in place.
// Locking renames into the folder alone; opening writes into every directory of the tree, so
// its batches are larger to keep those directory writes few against the files' own.
constexpr size_t LOCK_BATCH_ITEMS = 256;
constexpr size_t OPEN_BATCH_ITEMS = 4096;
constexpr uint64_t BATCH_BYTES = 32ull << 20;

const std::string CHANGED_TEXT = "檔案在加密的時候被改動了";
const std::string SWAPPED_TEXT = "這個位置在上鎖的時候被換成了連結，已略過";

// Zeros for wiping. Never written, so its pages all map the system's shared zero page.
uint8_t g_zeros[CHUNK];

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

size_t depth(const std::string& rel) {
  return static_cast<size_t>(std::count(rel.begin(), rel.end(), pf::SEP));
}

std::string entry_file_name() { return random_hex(12) + std::string(EXT); }

void remove_quietly(const pf::Dir& dir, const std::string& name) {
  try {
    dir.remove_file(name);
  } catch (const std::exception&) {
  }
}

// The name as this program makes it: 24 lower-case hexadecimal characters and then `tail`.
bool is_made_name(std::string_view low, std::string_view tail) {
  if (low.size() != 24 + tail.size() || !ends_with(low, tail)) return false;
  for (size_t i = 0; i < 24; ++i)
    if (!((low[i] >= '0' && low[i] <= '9') || (low[i] >= 'a' && low[i] <= 'f'))) return false;
  return true;
}

// The first bytes of a regular file at `name`; empty when it cannot be read.
std::string head_of(const pf::Dir& dir, const std::string& name, size_t n) {
  try {
    pf::File f = dir.open_read(name);
    if (f.status().kind != pf::Kind::file) return {};
    std::string out(n, '\0');
    out.resize(f.read(out.data(), n));
    return out;
  } catch (const std::exception&) {
    return {};
  } catch (const pf::Dir::LinkInTheWay&) {
    return {};
  }
}

bool starts_with_magic(const pf::Dir& dir, const std::string& name) {
  const std::string h = head_of(dir, name, FILE_MAGIC.size());
  return h.size() == FILE_MAGIC.size() && std::equal(h.begin(), h.end(), FILE_MAGIC.begin());
}

const std::string& readme_bytes() {
  static const std::string bytes = "\xEF\xBB\xBF" + README_TEXT;
  return bytes;
}

bool holds_readme_text(const pf::Dir& dir, const std::string& name) {
  return head_of(dir, name, readme_bytes().size() + 1) == readme_bytes();
}

// What a name in the top level of a vault folder is. Only what the program itself put there is
// not content: a user's file that merely carries one of its names is content like any other.
enum class Role { content, ours, entry, leftover };

Role root_role(const pf::Dir& root, const pf::DirEntry& e) {
  if (!_skip_root(e.name)) return Role::content;
  const std::string low = ascii_lower(e.name);
  const std::string vault = ascii_lower(VAULT_FILE);
  if (ends_with(low, EXT)) {
    // An entry, or a damaged one that opening will report: every name this program makes, and
    // any other file that starts like an entry.
    if (is_made_name(low, EXT)) return Role::entry;
    return e.kind == pf::Kind::file && starts_with_magic(root, e.name) ? Role::entry
                                                                       : Role::content;
  }
  if (e.kind == pf::Kind::dir) return Role::content;
  if (low == vault || low == vault + ".tmp") return Role::ours;
  if (low == ascii_lower(README))
    return e.kind == pf::Kind::file && holds_readme_text(root, e.name) ? Role::ours
                                                                       : Role::content;
  // An entry whose writing was cut off: nothing but an empty file or the start of an entry.
  if (e.kind == pf::Kind::file && is_made_name(low, std::string(EXT) + ".tmp")) {
    const std::string h = head_of(root, e.name, FILE_MAGIC.size());
    if (h.empty() || (h.size() == FILE_MAGIC.size() &&
                      std::equal(h.begin(), h.end(), FILE_MAGIC.begin())))
      return Role::leftover;
  }
  return Role::content;
}

bool by_name(const pf::DirEntry& a, const pf::DirEntry& b) { return a.name < b.name; }

// Content found by walking down from the folder by descriptor: a directory swapped for a link
// while the walk runs is never entered.
struct Walk {
  PlainItems items;
  std::vector<uint64_t> sizes;  // of items.files, 0 when unreadable
};

// `top` lists the vault folder itself: a failure to list it is passed on, and left-overs of an
// interrupted locking are removed when `clean`.
void walk(const pf::Dir& dir, const std::string& rel, Walk& out, bool top, bool clean) {
  std::vector<pf::DirEntry> entries;
  try {
    entries = dir.list();
  } catch (const std::exception&) {
    if (top) throw;
    return;  // listed by its parent, contributes nothing below
  }
  std::sort(entries.begin(), entries.end(), by_name);
  auto rel_of = [&](const std::string& name) { return rel.empty() ? name : pf::join(rel, name); };
  std::vector<pf::DirEntry> subdirs;
  std::vector<std::string> dir_links, file_links;
  std::vector<std::pair<std::string, uint64_t>> file_items;
  for (const auto& e : entries) {
    if (top) {
      const Role role = root_role(dir, e);
      if (role == Role::leftover && clean) remove_quietly(dir, e.name);
      if (role != Role::content) continue;
    }
    if (e.kind == pf::Kind::dir) {
      subdirs.push_back(e);
    } else if (e.kind == pf::Kind::link) {
      (dir.leads_to_dir(e.name) ? dir_links : file_links).push_back(rel_of(e.name));
    } else if (e.kind == pf::Kind::file) {
      uint64_t size = 0;
      try {
        size = dir.status_of(e.name).size;
      } catch (const std::exception&) {
      }
      file_items.emplace_back(rel_of(e.name), size);
    } else {
      // Pipes, sockets and devices have no content to keep: they are left alone like links,
      // never read (reading a pipe would wait forever).
      file_links.push_back(rel_of(e.name));
    }
  }
  for (auto& l : dir_links) out.items.links.push_back(std::move(l));
  for (auto& l : file_links) out.items.links.push_back(std::move(l));
  for (auto& [f, size] : file_items) {
    out.items.files.push_back(std::move(f));
    out.sizes.push_back(size);
  }
  for (const auto& d : subdirs) {
    const std::string sub = rel_of(d.name);
    out.items.dirs.push_back(sub);
    try {
      walk(dir.child(d.name, false), sub, out, false, false);
    } catch (const std::exception&) {
    } catch (const pf::Dir::LinkInTheWay&) {
    }
  }
}

Walk walk_folder(const pf::Dir& root, bool clean) {
  Walk w;
  walk(root, "", w, true, clean);
  std::stable_sort(w.items.dirs.begin(), w.items.dirs.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return w;
}

// The top level sorted into entries (names, sorted by code point) and whether any content is
// there. Throws when the folder cannot be listed.
struct Top {
  std::vector<std::string> entries;
  bool plain = false;
};

Top scan_top(const pf::Dir& root, bool clean) {
  Top t;
  for (const auto& e : root.list()) {
    const Role role = root_role(root, e);
    if (role == Role::entry) {
      t.entries.push_back(e.name);
    } else if (role == Role::leftover) {
      if (clean) remove_quietly(root, e.name);
    } else if (role == Role::content) {
      // A directory link in the top level is not content of its own; a file link is.
      if (!(e.kind == pf::Kind::link && root.leads_to_dir(e.name))) t.plain = true;
    }
  }
  std::sort(t.entries.begin(), t.entries.end());  // UTF-8 byte order is code-point order
  return t;
}

void write_readme(const pf::Dir& root) {
  try {
    const std::string name(README);
    if (root.kind_of(name) != pf::Kind::none) return;
    pf::File f = root.create_file(name);
    f.set_mode(0644);
    f.write(readme_bytes().data(), readme_bytes().size());
    f.close();
  } catch (const std::exception&) {
  } catch (const pf::Dir::LinkInTheWay&) {
  }
}

// Removes the read-me, but never a user's file that only carries its name.
void remove_readme(const pf::Dir& root) {
  const std::string name(README);
  if (holds_readme_text(root, name)) remove_quietly(root, name);
}

// A recorded path that opening would refuse or change (a ":" or "\" in a name, or a name that
// is not UTF-8) would make the file impossible to get back as it was: such a file stays plain.
void check_recordable(const std::string& rel, const std::string& full) {
  auto back = safe_rel(Json(rel));
  bool utf8_ok = true;
  try {
    (void)Json(rel).dump();
  } catch (const Json::exception&) {
    utf8_ok = false;
  }
  if (!utf8_ok || !back || *back != rel)
    throw OsError(EINVAL, full,
                  "這個名稱含有「:」、「\\」或無效的字元，加密後無法原樣還原，已略過");
}

// Whether a plain file is still the very file that was read: same file, same size, same
// modification time, and no change since, unless the change is only a name of it going away
// (a hard link of it locked earlier in this run).
bool still_same(const pf::Status& was, const pf::Status& now) {
  return now.kind == pf::Kind::file && now.dev == was.dev && now.ino == was.ino &&
         now.size == was.size && now.mtime == was.mtime &&
         (now.ctime == was.ctime || now.nlink < was.nlink);
}

// How a plain file left its name.
enum class Removed { wiped, deleted, unlinked_only };

// Removes the plain file `name` of `dir`. With `wipe` it leaves its name first and is
// overwritten with zeros where it holds data (holes stay holes) and forced to disk before it
// is deleted. A file that has other names is only unlinked: its content lives on under them.
// With `expected`, a file that is no longer that file is left alone. NotTouched when nothing
// was changed.
Removed remove_plain(const pf::Dir& dir, const std::string& name, const pf::Status* expected,
                     bool wipe) {
  const std::string path = pf::join(dir.path(), name);
  pf::File f;
  pf::Status now;
  try {
    try {
      f = dir.open_read(name);
      now = f.status();
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, path, SWAPPED_TEXT);
    }
    if (expected && !still_same(*expected, now)) throw OsError(EAGAIN, path, CHANGED_TEXT);
  } catch (const std::exception&) {
    throw NotTouched(std::current_exception());
  }
  auto unlink_or_untouched = [&](const std::string& n) {
    try {
      dir.remove_file(n);
    } catch (const std::exception&) {
      throw NotTouched(std::current_exception());
    }
  };
  if (now.nlink > 1) {
    f.close();
    unlink_or_untouched(name);
    return Removed::unlinked_only;
  }
  f.set_attrs(pf::ATTR_NORMAL);
  if (!wipe) {
    f.close();
    unlink_or_untouched(name);
    return Removed::deleted;
  }
  const std::string temp = "~" + random_hex(6) + ".tmp";
  try {
    dir.rename(name, temp);
  } catch (const std::exception&) {
    throw NotTouched(std::current_exception());
  }
  pf::File w;
  try {
    try {
      w = dir.open_read_write(temp);
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, path, SWAPPED_TEXT);
    }
    if (w.status().ino != now.ino) throw OsError(EAGAIN, path, CHANGED_TEXT);
  } catch (const std::exception&) {
    auto first = std::current_exception();
    dir.rename(temp, name);  // a failure here is an ordinary error, passed on as it is
    throw NotTouched(first);
  }
  for (const auto& [offset, length] : w.data_ranges()) {
    w.seek(offset);
    for (uint64_t left = length; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, left));
      w.write(g_zeros, n);
      left -= n;
    }
  }
  w.sync_data();
  w.close();
  dir.remove_file(temp);
  return Removed::wiped;
}

void wipe_dir_in(const pf::Dir& parent, const std::string& name) {
  try {
    parent.child(name, false).set_attrs(pf::ATTR_DIRECTORY);
  } catch (const pf::Dir::LinkInTheWay&) {
    throw OsError(ELOOP, pf::join(parent.path(), name), SWAPPED_TEXT);
  }
  const std::string temp = "~" + random_hex(6);
  parent.rename(name, temp);
  parent.remove_dir(temp);
}

// Only one operation changes a vault folder at a time, in this process or any other.
pf::FolderLock hold(const std::string& folder) {
  try {
    return pf::FolderLock::acquire(folder);
  } catch (const pf::FolderLock::Busy&) {
    throw FolderBusy();
  }
}

// A plain file whose entry is written and in place, waiting to be wiped.
struct PendingLock {
  std::string rel;
  std::string entry;  // name of the entry; empty when the file failed already
  pf::Status st;      // the file as it was read
  std::string failure;  // reason text when it failed
};

// A written-back item whose entry waits to be deleted.
struct PendingOpen {
  std::string entry;  // name in the folder
  std::string failure;  // reason text when it failed; the rest is unused then
  DecryptedEntry result;
};

}  // namespace

pf::FolderLock hold_folder(const std::string& folder) { return hold(folder); }

bool _skip_root(const std::string& name) {
  const std::string low = ascii_lower(name);
  const std::string vault = ascii_lower(VAULT_FILE);
  return low == vault || low == ascii_lower(README) || low == vault + ".tmp" ||
         ends_with(low, EXT) || ends_with(low, std::string(EXT) + ".tmp");
}

PlainItems plain_items(const std::string& folder) {
  try {
    return walk_folder(pf::Dir::open(folder), false).items;
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> locked_entries(const std::string& folder) {
  std::vector<std::string> out;
  try {
    for (const auto& name : scan_top(pf::Dir::open(folder), false).entries)
      out.push_back(pf::join(folder, name));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

bool has_plain(const std::string& folder) {
  try {
    return scan_top(pf::Dir::open(folder), false).plain;
  } catch (const std::exception&) {
    return false;
  }
}

std::string state(const std::string& folder) {
  if (!pf::is_dir_target(folder) || !is_vault(folder)) return "missing";
  Top t;
  try {
    t = scan_top(pf::Dir::open(folder), false);
  } catch (const std::exception&) {
  }
  const bool entries = !t.entries.empty();
  if (entries && t.plain) return "partial";
  if (entries) return "locked";
  if (t.plain) return "open";
  return "empty";
}

void wipe_file(const std::string& path) {
  (void)remove_plain(pf::Dir::open(pf::parent(path)), pf::file_name(path), nullptr, true);
}

void wipe_dir(const std::string& path) {
  wipe_dir_in(pf::Dir::open(pf::parent(path)), pf::file_name(path));
}

std::string _why(const std::exception& e) {
  if (const auto* nt = dynamic_cast<const NotTouched*>(&e)) {
    try {
      if (nt->inner()) std::rethrow_exception(nt->inner());
    } catch (const std::exception& inner) {
      return _why(inner);
    }
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    if (se->code().category() == std::generic_category() ||
        se->code().category() == std::system_category()) {
      switch (se->code().value()) {
        case EBUSY:
        case ETXTBSY:
          return "被別的程式開著（先關掉用到它的程式）";
        case EACCES:
        case EPERM:
        case EROFS:
          return "被別的程式開著或沒有權限（先關掉用到它的程式）";
        case ENOSPC:
        case EDQUOT:
          return "磁碟空間不夠";
        default:
          break;
      }
    }
  }
  return e.what();
}

uint64_t _size(const std::string& path) { return pf::status_or_none(path).size; }

int64_t free_space(const std::string& folder) { return pf::free_bytes(folder); }

uint64_t largest_file(const std::string& folder) {
  uint64_t best = 0;
  try {
    for (uint64_t size : walk_folder(pf::Dir::open(folder), false).sizes)
      best = std::max(best, size);
  } catch (const std::exception&) {
  }
  return best;
}

// ---- locking -------------------------------------------------------------------------------

LockResult _lock_folder(const std::string& folder, const Record& v, const LockOptions& opt) {
  const pf::FolderLock held = hold(folder);
  LockResult res;
  // Everything below is reached through directory descriptors from the folder down, never
  // through a full path: a directory swapped for a link on the way leads nowhere else.
  const pf::Dir root = pf::Dir::open(folder);
  Walk w = walk_folder(root, true);  // a folder that cannot be listed is an error, not "0 files"
  const PlainItems& items = w.items;
  res.links = items.links;
  uint64_t total = 0;
  for (uint64_t size : w.sizes) total += size;
  if (total == 0) total = 1;
  uint64_t done = 0;
  auto stop = [&] { return opt.cancel && opt.cancel(); };
  auto fail_item = [&](const std::string& rel, const std::string& reason, bool log) {
    res.errors.push_back({rel, reason});
    if (log && opt.log) opt.log("✘ " + rel + "：" + reason, "err");
  };
  Increment inc = [&](uint64_t n) {
    done += n;
    if (opt.progress) opt.progress(done, total);
  };
  Scratch scratch;
  auto parent_of = [&](const std::vector<std::string>& parts) -> const pf::Dir& {
    try {
      return scratch.dir(folder, parts, parts.size() - 1, false);
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, pf::join(folder, parts.front()), SWAPPED_TEXT);
    }
  };

  // Entries of a batch are made to last (one forced write of the folder) before any of the
  // batch's plain files is touched.
  std::vector<PendingLock> batch;
  uint64_t batch_bytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    std::string sync_failure;
    try {
      root.sync();
    } catch (const std::exception& e) {
      sync_failure = _why(e);
    }
    for (auto& p : batch) {
      if (p.failure.empty() && !sync_failure.empty()) {
        remove_quietly(root, p.entry);
        p.failure = sync_failure;
      }
      if (!p.failure.empty()) {
        fail_item(p.rel, p.failure, true);
        continue;
      }
      pf::checkpoint("entry-in-place");
      try {
        const std::vector<std::string> parts = split_rel(p.rel);
        Removed how = Removed::wiped;
        try {
          how = remove_plain(parent_of(parts), parts.back(), &p.st, opt.wipe);
        } catch (const NotTouched&) {
          remove_quietly(root, p.entry);  // the file stays as it was: it is not locked
          throw;
        }
        if (how == Removed::unlinked_only && opt.log)
          opt.log("⚠ " + p.rel + "：這個檔案還有別的名稱（硬連結），內容留在那些名稱下，" +
                      "所以只刪除了這個名稱，沒有覆寫",
                  "warn");
        ++res.files;
        res.bytes += p.st.size;
      } catch (const std::system_error& e) {
        fail_item(p.rel, _why(e), true);
      }
    }
    batch.clear();
    batch_bytes = 0;
  };

  bool interrupted = false;
  try {
    for (const auto& rel : items.files) {
      if (stop()) break;
      const std::string full = pf::join(folder, rel);
      const std::vector<std::string> parts = split_rel(rel);
      if (ends_with(rel, PART)) {
        try {
          (void)remove_plain(parent_of(parts), parts.back(), nullptr, true);
        } catch (const std::exception&) {
        }
        continue;
      }
      PendingLock pending{rel, "", {}, ""};
      try {
        check_recordable(rel, full);
        const pf::Dir& dir = parent_of(parts);
        pf::File src;
        try {
          src = dir.open_read(parts.back());
        } catch (const pf::Dir::LinkInTheWay&) {
          throw OsError(ELOOP, full, SWAPPED_TEXT);
        }
        pending.st = src.status();
        if (pending.st.kind != pf::Kind::file) throw OsError(ENOENT, full);
        const Json meta = make_meta(rel, pending.st, false);
        const std::string entry = entry_file_name();
        const std::string temp = entry + ".tmp";
        try {
          pf::File out = root.create_file(temp);
          encrypt_entry(v, out, meta, &src, inc, opt.cancel, &scratch);
          out.close();
          root.rename(temp, entry);
        } catch (...) {
          remove_quietly(root, temp);
          throw;
        }
        pending.entry = entry;
        batch_bytes += pending.st.size;
      } catch (const Interrupted&) {
        interrupted = true;
      } catch (const std::system_error& e) {
        pending.failure = _why(e);
      } catch (const pf::Dir::LinkInTheWay&) {
        pending.failure = SWAPPED_TEXT;
      }
      if (interrupted) break;
      batch.push_back(std::move(pending));
      if (batch.size() >= LOCK_BATCH_ITEMS || batch_bytes >= BATCH_BYTES) flush();
    }
  } catch (...) {
    flush();  // entries already in place are settled before the error ends the operation
    throw;
  }
  flush();

  if (!interrupted && !stop()) {
    // Directories of one depth cannot hold each other: each depth is one batch.
    size_t i = 0;
    while (i < items.dirs.size()) {
      size_t j = i;
      while (j < items.dirs.size() && depth(items.dirs[j]) == depth(items.dirs[i])) ++j;
      std::vector<std::pair<std::string, std::string>> written;  // (rel, entry)
      for (size_t k = i; k < j; ++k) {
        const std::string& rel = items.dirs[k];
        const std::string full = pf::join(folder, rel);
        const std::vector<std::string> parts = split_rel(rel);
        try {
          pf::Dir d;
          try {
            d = parent_of(parts).child(parts.back(), false);
          } catch (const pf::Dir::LinkInTheWay&) {
            throw OsError(ELOOP, full, SWAPPED_TEXT);
          }
          if (!d.list().empty()) continue;
          check_recordable(rel, full);
          const Json meta = make_meta(rel, d.status(), true);
          // Under a temporary name like a file's entry, so that a cut leaves no broken entry.
          const std::string entry = entry_file_name();
          const std::string temp = entry + ".tmp";
          try {
            pf::File out = root.create_file(temp);
            encrypt_entry(v, out, meta, nullptr);
            out.close();
            root.rename(temp, entry);
          } catch (...) {
            remove_quietly(root, temp);
            throw;
          }
          written.emplace_back(rel, entry);
        } catch (const std::system_error& e) {
          res.errors.push_back({rel, _why(e)});
        } catch (const pf::Dir::LinkInTheWay&) {
          res.errors.push_back({rel, SWAPPED_TEXT});
        }
      }
      if (!written.empty()) {
        try {
          root.sync();
          for (const auto& [rel, entry] : written) {
            const std::vector<std::string> parts = split_rel(rel);
            try {
              wipe_dir_in(parent_of(parts), parts.back());
              ++res.dirs;
            } catch (const std::system_error& e) {
              res.errors.push_back({rel, _why(e)});
            }
          }
        } catch (const std::system_error& e) {
          for (const auto& [rel, entry] : written) {
            remove_quietly(root, entry);
            res.errors.push_back({rel, _why(e)});
          }
        }
      }
      i = j;
    }
  }

  // What the folder is now, files that arrived or changed meanwhile included.
  Top top;
  try {
    top = scan_top(root, false);
  } catch (const std::exception&) {
  }
  if (!top.entries.empty()) write_readme(root);
  res.state = state(folder);
  if (res.state == "partial" || res.state == "open")
    res.plain_left = walk_folder(root, false).items.files.size();
  return res;
}

LockResult lock_folder(const std::string& folder, const Record& v, const LockOptions& opt) {
  const pf::FolderLock held = hold(folder);
  unguard(folder);  // a failure here ends the operation before anything changed
  LockResult res = _lock_folder(folder, v, opt);
  res.guard = "沒開";
  if (opt.protect && res.state == "locked") res.guard = guard(folder);
  return res;
}

// ---- opening -------------------------------------------------------------------------------

OpenResult unlock_folder(const std::string& folder, const Record& v, const SecretBytes& priv,
                         const OpenOptions& opt) {
  const pf::FolderLock held = hold(folder);
  OpenResult res;
  unguard(folder);  // a failure here ends the operation before anything changed
  const pf::Dir root = pf::Dir::open(folder);
  // A folder that cannot be listed is an error, not "0 files".
  const std::vector<pf::DirEntry> listing = root.list();
  const std::vector<std::string> names = scan_top(root, true).entries;
  std::map<std::string, uint64_t> entry_size;
  uint64_t total = 0;
  for (const auto& n : names) {
    uint64_t size = 0;
    try {
      size = root.status_of(n).size;
    } catch (const std::exception&) {
    }
    total += entry_size[n] = size;
  }
  if (total == 0) total = 1;
  uint64_t done = 0;
  auto log_err = [&](const std::string& text) {
    if (opt.log) opt.log(text, "err");
  };

  // The sorting pass reads the entries in the order the directory lists them, which is close
  // to their order on disk: far fewer seeks than sorted order when nothing is cached yet. The
  // outcome is then taken in sorted order. Every failure of one entry is that entry's alone.
  struct Sorted {
    char kind = '?';     // 'd', 'f', or '!' with the error
    std::string reason;  // for '!'
    std::string log;     // the log line for '!'
    bool readme = false;  // a file recorded where the read-me stands
  };
  std::map<std::string, Sorted> sorted;
  auto classify = [&](const std::string& name) {
    Sorted s;
    try {
      const EntryMeta m = _open_entry(priv, v, pf::join(folder, name)).info;
      s.kind = m.dir ? 'd' : 'f';
      s.readme = !m.dir && m.rel && *m.rel == README;
    } catch (const VaultError& err) {
      s = {'!', err.what(), "✘ " + std::string(err.what()), false};
    } catch (const std::system_error& err) {
      s = {'!', _why(err), "✘ " + name + "：" + _why(err), false};
    }
    sorted[name] = s;
  };
  for (const auto& e : listing)
    if (entry_size.count(e.name)) classify(e.name);
  std::vector<std::string> dir_entries, file_entries;
  bool readme_taken = false;
  for (const auto& name : names) {
    if (!sorted.count(name)) classify(name);  // arrived after the listing
    const Sorted& s = sorted[name];
    if (s.kind == 'd') {
      dir_entries.push_back(name);
    } else if (s.kind == 'f') {
      file_entries.push_back(name);
      readme_taken = readme_taken || s.readme;
    } else {
      res.errors.push_back({name, s.reason});
      log_err(s.log);
    }
  }
  // A user's own file recorded under the read-me's name gets its place back.
  if (readme_taken) remove_readme(root);

  Increment inc = [&](uint64_t n) {
    done += n;
    if (opt.progress) opt.progress(done, total);
  };
  Scratch scratch;
  std::vector<PendingOpen> batch;
  std::vector<std::pair<std::string, uint32_t>> modes_later;  // (written rel, mode)
  uint64_t batch_bytes = 0;
  auto fail_item = [&](const std::string& name, const std::string& reason) {
    res.errors.push_back({name, reason});
    log_err("✘ " + name + "：" + reason);
  };
  auto flush = [&] {
    if (batch.empty()) return;
    // Every directory on the way to what was written (any of them may be new) is forced to
    // disk once, before any of the batch's entries goes; reached by descriptor, so no path
    // length limits how deep a tree may be.
    std::set<std::vector<std::string>> dirs;
    for (const auto& p : batch) {
      if (!p.failure.empty()) continue;
      std::vector<std::string> parts = split_rel(p.result.written);
      parts.pop_back();
      for (;;) {
        if (!dirs.insert(parts).second || parts.empty()) break;
        parts.pop_back();
      }
    }
    std::string sync_failure;
    for (const auto& parts : dirs) {
      try {
        scratch.dir(folder, parts, parts.size(), false).sync();
      } catch (const std::exception& e) {
        sync_failure = _why(e);
      } catch (const pf::Dir::LinkInTheWay&) {
        sync_failure = "加密檔記的路徑跑到資料夾外面，已略過";
      }
    }
    for (auto& p : batch) {
      if (!p.failure.empty()) {
        fail_item(p.entry, p.failure);
        continue;
      }
      if (!sync_failure.empty()) {
        fail_item(p.entry, sync_failure);
        continue;
      }
      pf::checkpoint("plain-in-place");
      try {
        root.remove_file(p.entry);
      } catch (const std::system_error& e) {
        fail_item(p.entry, _why(e));
        continue;
      }
      if (p.result.kind == "d") {
        ++res.dirs;
      } else {
        ++res.files;
        if (p.result.written != p.result.rel)
          res.renamed.emplace_back(p.result.rel, p.result.written);
      }
    }
    batch.clear();
    batch_bytes = 0;
  };

  std::vector<std::string> order = dir_entries;
  order.insert(order.end(), file_entries.begin(), file_entries.end());
  try {
    for (const auto& name : order) {
      if (opt.cancel && opt.cancel()) break;
      PendingOpen p{name, "", {}};
      bool interrupted = false;
      try {
        p.result =
            decrypt_entry(priv, v, pf::join(folder, name), folder, inc, opt.cancel, &scratch, false);
        if (p.result.mode_later) modes_later.emplace_back(p.result.written, *p.result.mode_later);
        batch_bytes += entry_size[name];
      } catch (const Interrupted&) {
        interrupted = true;
      } catch (const VaultError& e) {
        p.failure = _why(e);
      } catch (const std::system_error& e) {
        p.failure = _why(e);
      }
      if (interrupted) break;
      batch.push_back(std::move(p));
      if (batch.size() >= OPEN_BATCH_ITEMS || batch_bytes >= BATCH_BYTES) flush();
    }
  } catch (...) {
    flush();  // files already written back are settled before the error ends the operation
    throw;
  }
  flush();

  // Directories that keep their owner out get their permissions last, deepest first.
  std::stable_sort(modes_later.begin(), modes_later.end(), [](const auto& a, const auto& b) {
    return depth(a.first) > depth(b.first);
  });
  for (const auto& [rel, mode] : modes_later) {
    const std::vector<std::string> parts = split_rel(rel);
    try {
      scratch.dir(folder, parts, parts.size(), false).set_mode(mode);
    } catch (const std::exception&) {
    } catch (const pf::Dir::LinkInTheWay&) {
    }
  }

  Top top;
  try {
    top = scan_top(root, false);
  } catch (const std::exception&) {
  }
  if (top.entries.empty())
    remove_readme(root);
  else
    write_readme(root);
  return res;
}

}  // namespace fk
