#include "fk_core/folder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fk_core/beside.h"
#include "fk_core/durable.h"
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
// its batches are larger to keep those directory writes few where each directory is forced on
// its own (one flush of the whole file system forces them all at once).
constexpr size_t LOCK_BATCH_ITEMS = 256;
constexpr size_t OPEN_BATCH_ITEMS = 512;
constexpr uint64_t BATCH_BYTES = 32ull << 20;
// Deletions wait in the file system more than they compute; beyond four they gain nothing here.
constexpr size_t DELETING_THREADS = 4;
// Opening's first pass reads every entry's head and derives its keys: both processors, and a
// few reads waiting beside them.
constexpr size_t SORTING_THREADS = 4;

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

// The first bytes of a regular file at `name`; nullopt when it is no regular file or cannot
// be read.
std::optional<std::string> read_head(const pf::Dir& dir, const std::string& name, size_t n) {
  try {
    pf::File f = dir.open_read(name);
    if (f.status().kind != pf::Kind::file) return std::nullopt;
    std::string out(n, '\0');
    out.resize(f.read(out.data(), n));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (const pf::Dir::LinkInTheWay&) {
    return std::nullopt;
  }
}

std::string head_of(const pf::Dir& dir, const std::string& name, size_t n) {
  return read_head(dir, name, n).value_or("");
}

bool starts_with_magic(const pf::Dir& dir, const std::string& name) {
  const std::string h = head_of(dir, name, FILE_MAGIC.size());
  return h.size() == FILE_MAGIC.size() && std::equal(h.begin(), h.end(), FILE_MAGIC.begin());
}

const std::string& readme_bytes() {
  static const std::string bytes = "\xEF\xBB\xBF" + README_TEXT;
  return bytes;
}

// What stands under the read-me's name: nothing, the read-me, the start of it (empty included:
// an operation cut off while writing it leaves that), or a user's own file.
enum class ReadmeAt { none, whole, cut_short, users };

ReadmeAt readme_at(const pf::Dir& dir, const std::string& name) {
  if (dir.status_of(name).kind == pf::Kind::none) return ReadmeAt::none;
  const std::optional<std::string> h = read_head(dir, name, readme_bytes().size() + 1);
  if (!h) return ReadmeAt::users;
  if (*h == readme_bytes()) return ReadmeAt::whole;
  if (h->size() < readme_bytes().size() && readme_bytes().compare(0, h->size(), *h) == 0)
    return ReadmeAt::cut_short;
  return ReadmeAt::users;
}

bool holds_readme_text(const pf::Dir& dir, const std::string& name) {
  try {
    const ReadmeAt at = readme_at(dir, name);
    return at == ReadmeAt::whole || at == ReadmeAt::cut_short;
  } catch (const std::exception&) {
    return false;
  }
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
  if (low == vault) return Role::ours;
  // What a cut-off save of the vault file left; a user's file of that name is content.
  if (low == vault + ".tmp")
    return e.kind == pf::Kind::file &&
                   looks_like_saved_vault(head_of(root, e.name, 64))
               ? Role::ours
               : Role::content;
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

// ---- wiping names ----------------------------------------------------------------------------

// The wiping name of a plain item whose entry is `entry`: "~", the entry's first 12 characters
// (6 random bytes) and, for a file, ".tmp". Such a name beside an entry of the folder is what an
// interrupted wipe left behind, and the item's content is in that entry.
std::string wiping_name(const std::string& entry, bool dir) {
  return "~" + entry.substr(0, 12) + (dir ? "" : ".tmp");
}

// The first 12 characters of the entries this program named in the top level.
using Prefixes = std::set<std::string, std::less<>>;

Prefixes entry_prefixes(const std::vector<pf::DirEntry>& top) {
  Prefixes out;
  for (const auto& e : top) {
    const std::string low = ascii_lower(e.name);
    if (is_made_name(low, EXT)) out.insert(low.substr(0, 12));
  }
  return out;
}

// Whether `name` is what wiping left of an item whose entry is in the folder.
bool is_wipe_leftover(const std::string& name, bool dir, const Prefixes& prefixes) {
  if (name.size() != (dir ? 13u : 17u) || name[0] != '~') return false;
  if (!dir && !ends_with(name, ".tmp")) return false;
  return prefixes.count(std::string_view(name).substr(1, 12)) > 0;
}

// Whether the file `name` of `dir` is a partial file that an interrupted opening left: its name
// ends in PART and its note names an entry of the folder (the entry it was written from, which
// an opening deletes only after the file is in place). A user's file named so is content.
bool is_partial_leftover(const pf::Dir& dir, const std::string& name,
                         const std::set<std::string, std::less<>>& entries) {
  if (!ends_with(name, PART)) return false;
  const std::string note = dir.maker_note_of(name);
  return !note.empty() && entries.count(note) > 0;
}

// Content found by walking down from the folder by descriptor: a directory swapped for a link
// while the walk runs is never entered.
struct Walk {
  PlainItems items;
  std::vector<uint64_t> sizes;  // of items.files, 0 when unreadable
  Prefixes prefixes;            // of the entries in the top level
  std::set<std::string, std::less<>> entries;  // every entry of the top level, by name
  // Files and folders an interrupted wipe left beside their entries, and partial files an
  // interrupted opening left: never content.
  std::vector<std::string> leftovers;
  std::vector<std::string> leftover_dirs;
};

// Walks the directory made of `parts` below the folder `cache.root` (none: the folder itself,
// which is listed, with its left-overs of an interrupted locking removed when `clean`; a failure
// to list it is passed on). Nothing is held open from one level to the next but what the cache
// keeps, so that no depth of tree runs out of descriptors.
void walk(Scratch& cache, std::vector<std::string>& parts, Walk& out, bool clean) {
  const bool top = parts.empty();
  std::vector<pf::DirEntry> entries;
  std::vector<pf::DirEntry> subdirs;
  std::vector<std::string> dir_links, file_links;
  std::vector<std::pair<std::string, uint64_t>> file_items;
  const std::string rel = [&] {
    std::string r;
    for (const auto& p : parts) r = r.empty() ? p : pf::join(r, p);
    return r;
  }();
  auto rel_of = [&](const std::string& name) { return rel.empty() ? name : pf::join(rel, name); };
  try {
    const pf::Dir& dir = cache.dir("", parts, parts.size(), false);
    entries = dir.list();
    std::sort(entries.begin(), entries.end(), by_name);
    if (top) out.prefixes = entry_prefixes(entries);
    for (const auto& e : entries) {
      if (top) {
        const Role role = root_role(dir, e);
        if (role == Role::leftover && clean) remove_quietly(dir, e.name);
        if (role == Role::entry) out.entries.insert(e.name);
        if (role != Role::content) continue;
      }
      if (e.kind == pf::Kind::dir) {
        subdirs.push_back(e);
      } else if (e.kind == pf::Kind::link) {
        (dir.leads_to_dir(e.name) ? dir_links : file_links).push_back(rel_of(e.name));
      } else if (e.kind == pf::Kind::file && (is_wipe_leftover(e.name, false, out.prefixes) ||
                                              is_partial_leftover(dir, e.name, out.entries))) {
        out.leftovers.push_back(rel_of(e.name));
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
  } catch (const std::exception&) {
    if (top) throw;
    return;  // listed by its parent, contributes nothing below
  } catch (const pf::Dir::LinkInTheWay&) {
    return;  // swapped for a link since its parent was listed: not entered
  }
  for (auto& l : dir_links) out.items.links.push_back(std::move(l));
  for (auto& l : file_links) out.items.links.push_back(std::move(l));
  for (auto& [f, size] : file_items) {
    out.items.files.push_back(std::move(f));
    out.sizes.push_back(size);
  }
  for (const auto& d : subdirs) {
    (is_wipe_leftover(d.name, true, out.prefixes) ? out.leftover_dirs : out.items.dirs)
        .push_back(rel_of(d.name));
    parts.push_back(d.name);
    walk(cache, parts, out, false);
    parts.pop_back();
  }
}

Walk walk_folder(const pf::Dir& root, bool clean) {
  Walk w;
  Scratch cache(false);
  cache.root = &root;
  std::vector<std::string> parts;
  walk(cache, parts, w, clean);
  auto deepest_first = [](const std::string& a, const std::string& b) {
    return depth(a) > depth(b);
  };
  std::stable_sort(w.items.dirs.begin(), w.items.dirs.end(), deepest_first);
  std::stable_sort(w.leftover_dirs.begin(), w.leftover_dirs.end(), deepest_first);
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

// Writes the read-me unless it is there, or a user's file stands in its place. One that could
// not be written whole is taken away again rather than left looking like a user's file.
void write_readme(const pf::Dir& root) {
  const std::string name(README);
  try {
    const ReadmeAt at = readme_at(root, name);
    if (at == ReadmeAt::whole || at == ReadmeAt::users) return;
  } catch (const std::exception&) {
    return;
  }
  try {
    pf::File f = root.create_file(name);
    f.set_mode(0644);
    f.write(readme_bytes().data(), readme_bytes().size());
    f.close();
  } catch (const std::exception&) {
    remove_quietly(root, name);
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
// (a hard link of it locked earlier in this run). Where inode numbers are made up anew each
// time a file returns to the cache (`stable_ino` false), neither its number nor its change
// time survives that, and size and modification time are what is left to go by.
bool still_same(const pf::Status& was, const pf::Status& now, bool stable_ino) {
  if (now.kind != pf::Kind::file || now.dev != was.dev || now.size != was.size ||
      now.mtime != was.mtime)
    return false;
  return !stable_ino || (now.ino == was.ino && (now.ctime == was.ctime || now.nlink < was.nlink));
}

// How a plain file left its name.
enum class Removed { wiped, deleted, unlinked_only };

// Overwrites the data of a file with zeros (holes stay holes); returns the bytes written.
uint64_t zero_data(pf::File& w) {
  uint64_t written = 0;
  for (const auto& [offset, length] : w.data_ranges()) {
    w.seek(offset);
    for (uint64_t left = length; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, left));
      w.write(g_zeros, n);
      left -= n;
    }
    written += length;
  }
  return written;
}

// The first step of removing the plain file `name` of `dir`. With `wipe` it is renamed to `temp`,
// where it waits to be overwritten (Removed::wiped; `now` tells which file it is). Without, or
// when the file has other names (its content lives on under them), its name is deleted and
// that is all. With `expected`, a file that is no longer that file is left alone (`stable_ino`:
// whether the file system keeps inode numbers, see still_same). NotTouched when nothing was
// changed.
Removed unname_plain(const pf::Dir& dir, const std::string& name, const pf::Status* expected,
                     bool stable_ino, bool wipe, const std::string& temp, pf::Status& now) {
  const std::string path = pf::join(dir.path(), name);
  pf::File f;
  try {
    try {
      f = dir.open_read(name);
      now = f.status();
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, path, SWAPPED_TEXT);
    }
    if (expected && !still_same(*expected, now, stable_ino))
      throw OsError(EAGAIN, path, CHANGED_TEXT);
  } catch (const std::exception&) {
    throw NotTouched(std::current_exception());
  }
  if (now.nlink > 1 || !wipe) {
    // Without wiping, read-only and the like are cleared first; a file that keeps its name
    // gets its permissions back.
    const bool cleared = now.nlink == 1;
    if (cleared) f.set_attrs(pf::ATTR_NORMAL);
    try {
      dir.remove_file(name);
    } catch (const std::exception&) {
      if (cleared) {
        try {
          f.set_mode(now.mode);
        } catch (const std::exception&) {
        }
      }
      throw NotTouched(std::current_exception());
    }
    return cleared ? Removed::deleted : Removed::unlinked_only;
  }
  f.close();
  try {
    dir.rename(name, temp);
  } catch (const std::exception&) {
    throw NotTouched(std::current_exception());
  }
  return Removed::wiped;
}

// The second step: the file `was`, waiting under its wiping name `temp`, loses read-only and
// the like and is overwritten with zeros where it holds data (holes stay holes). Returns the
// file, open, when anything was written: the caller forces it to disk before deleting it. When
// it cannot even be opened for writing (or is no longer that file) it gets its name `name` and
// its permissions back and NotTouched is thrown; a later failure is an ordinary error and
// leaves it, overwritten as far as it got, under its wiping name.
std::optional<pf::File> overwrite(const pf::Dir& dir, const std::string& temp,
                                  const std::string& name, const pf::Status& was,
                                  bool stable_ino) {
  const std::string path = pf::join(dir.path(), name);
  pf::File r, w;
  bool cleared = false;
  try {
    try {
      r = dir.open_read(temp);
      // Renaming changed its change time; its number is all there is to compare, where the
      // number lasts.
      const pf::Status now = r.status();
      if (stable_ino ? now.ino != was.ino : !still_same(was, now, false))
        throw OsError(EAGAIN, path, CHANGED_TEXT);
      r.set_attrs(pf::ATTR_NORMAL);
      cleared = true;
      w = dir.open_read_write(temp);
    } catch (const pf::Dir::LinkInTheWay&) {
      throw OsError(ELOOP, path, SWAPPED_TEXT);
    }
  } catch (const std::exception&) {
    auto first = std::current_exception();
    if (cleared) {
      try {
        r.set_mode(was.mode);
      } catch (const std::exception&) {
      }
    }
    dir.rename(temp, name);  // a failure here is an ordinary error, passed on as it is
    throw NotTouched(first);
  }
  r.close();
  if (zero_data(w) == 0) return std::nullopt;  // nothing written, nothing to force
  return w;
}

// Wipes a file of this program's own making where it stands: a partial file of an interrupted
// opening, or what an interrupted wipe left. No user's name is at stake, so it need not leave
// its name first, and a cut halfway leaves it under the same name, to be wiped again next
// time. Failures are ignored: it then stays for the next locking.
void wipe_leftover(const pf::Dir& dir, const std::string& name) {
  try {
    {
      pf::File r = dir.open_read(name);
      if (r.status().kind != pf::Kind::file) return;
      r.set_attrs(pf::ATTR_NORMAL);
    }
    pf::File w = dir.open_read_write(name);
    const pf::Status st = w.status();
    if (st.kind != pf::Kind::file) return;
    if (st.nlink == 1 && zero_data(w) > 0) w.sync_data();
    w.close();
    dir.remove_file(name);
  } catch (const std::exception&) {
  } catch (const pf::Dir::LinkInTheWay&) {
  }
}

void wipe_dir_in(const pf::Dir& parent, const std::string& name, const std::string& temp) {
  try {
    parent.child(name, false).set_attrs(pf::ATTR_DIRECTORY);
  } catch (const pf::Dir::LinkInTheWay&) {
    throw OsError(ELOOP, pf::join(parent.path(), name), SWAPPED_TEXT);
  }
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

// The folder an operation holds, opened once by its path: whether the path still leads to it.
// Everything the operation does goes through the descriptor, so a folder moved away and
// replaced (by a link to another folder, say) changes nothing elsewhere; the operation ends as
// soon as it notices, rather than go on with a folder the user no longer sees at its place.
void check_in_place(const pf::Dir& root, const std::string& folder) {
  bool same = false;
  try {
    const pf::Status now = pf::Dir::open(folder).status();
    const pf::Status held = root.status();
    same = now.dev == held.dev && now.ino == held.ino;
  } catch (const std::exception&) {
  }
  if (!same) throw FolderMoved(folder);
}

// The folder an operation is about to work on: the one its lock holds.
pf::Dir open_held(const std::string& folder, const pf::FolderLock& held) {
  pf::Dir root = pf::Dir::open(folder);
  if (!held.holds(root.status())) throw FolderMoved(folder);
  return root;
}

// The state of a folder held open (see state()).
std::string state_in(const pf::Dir& root) {
  try {
    if (root.kind_of(std::string(VAULT_FILE)) != pf::Kind::file) return "missing";
  } catch (const std::exception&) {
    return "missing";
  }
  Top t;
  try {
    t = scan_top(root, false);
  } catch (const std::exception&) {
  }
  const bool entries = !t.entries.empty();
  if (entries && t.plain) return "partial";
  if (entries) return "locked";
  if (t.plain) return "open";
  return "empty";
}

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
        failure = _why(e);
      }
      dirs_.clear();
      return failure;
    }
    for (const auto& parts : dirs_) {
      try {
        scratch.dir(folder, parts, parts.size(), false).sync();
      } catch (const std::exception& e) {
        failure = _why(e);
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

// ---- locking ---------------------------------------------------------------------------------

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

// A plain file on its way into an entry.
struct PendingLock {
  std::string rel;
  std::string entry;    // name of the entry; empty when the file failed already
  std::string written;  // the entry's temporary name, until its data lasts and it is renamed
  pf::Status st;        // the file as it was read
  std::string failure;  // reason text when it failed
  std::string temp;     // its wiping name, while it waits there to be overwritten
  Removed how = Removed::wiped;
};

// One locking of a folder, phase by phase. Everything is reached through directory
// descriptors from the folder down, never through a full path: a directory swapped for a link
// on the way leads nowhere else.
class Locking {
 public:
  Locking(const std::string& folder, const Record& v, const LockOptions& opt,
          const pf::FolderLock& held)
      : folder_(folder),
        keys_(v),
        opt_(opt),
        root_(open_held(folder, held)),
        stable_ino_(root_.inode_numbers_stable()),
        walk_(walk_folder(root_, true)) {  // a folder that cannot be listed is an error
    scratch_.root = &root_;
    settling_.root = &root_;
    res_.links = walk_.items.links;
    for (uint64_t size : walk_.sizes) total_ += size;
    if (total_ == 0) total_ = 1;
    inc_ = [this](uint64_t n) {
      done_ += n;
      if (opt_.progress) opt_.progress(done_, total_);
    };
  }

  LockResult run() {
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
  struct Batch : RenameBatch<PendingLock> {
    explicit Batch(const pf::Dir& root) : forcer(root) {}
    BatchForcer forcer;
    std::set<std::string> unsettled;  // as unsettled_, until reported
  };

  bool stop() const { return opt_.cancel && opt_.cancel(); }

  void fail_item(const std::string& rel, const std::string& reason) {
    res_.errors.push_back({rel, reason});
    if (opt_.log) opt_.log("✘ " + rel + "：" + reason, "err");
  }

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
      throw OsError(ELOOP, pf::join(folder_, parts.front()), SWAPPED_TEXT);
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
    try {
      pf::File out = root_.create_file(temp);
      encrypt_entry(keys_, out, make_meta(p.rel, p.st, false), &src, inc_, opt_.cancel, &scratch_,
                    false, &keys_ahead_);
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
      try {
        wipe_leftover(parent_of(parts), parts.back());
      } catch (const std::exception&) {
      }
    }
  }

  // Files, in batches; false when stopped in the middle of a file.
  bool lock_files() {
    ReadAhead ahead(root_, folder_, walk_.items.files);
    size_t at = 0;
    try {
      for (const auto& rel : walk_.items.files) {
        ahead.reached(at++);
        if (stop()) break;
        bool interrupted = false;
        PendingLock p = write_file_entry(rel, interrupted);
        if (interrupted) {
          batches_.settle_all();
          return false;
        }
        if (!p.entry.empty()) batches_.filling().bytes += p.st.size;
        batches_.filling().items.push_back(std::move(p));
        if (batches_.filling().full(LOCK_BATCH_ITEMS)) {
          check_in_place(root_, folder_);
          batches_.hand_off();
        }
      }
    } catch (...) {
      batches_.settle_all();  // entries already in place are settled before the error ends it all
      throw;
    }
    batches_.settle_all();
    return true;
  }

  PendingLock write_file_entry(const std::string& rel, bool& interrupted) {
    PendingLock p{rel, "", "", {}, "", "", Removed::wiped};
    const std::string full = pf::join(folder_, rel);
    const std::vector<std::string> parts = split_rel(rel);
    try {
      check_recordable(rel, full);
      const pf::Dir& dir = parent_of(parts);
      pf::File src;
      try {
        src = dir.open_read(parts.back());
      } catch (const pf::Dir::LinkInTheWay&) {
        throw OsError(ELOOP, full, SWAPPED_TEXT);
      }
      p.st = src.status();
      if (p.st.kind != pf::Kind::file) throw OsError(ENOENT, full);
      write_batched_entry(p, src);
    } catch (const Interrupted&) {
      interrupted = true;
    } catch (const std::system_error& e) {
      p.failure = _why(e);
    } catch (const pf::Dir::LinkInTheWay&) {
      p.failure = SWAPPED_TEXT;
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
        opt_.log("⚠ " + p.rel + "：這個檔案還有別的名稱（硬連結），內容留在那些名稱下，" +
                     "所以只刪除了這個名稱，沒有覆寫",
                 "warn");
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
        p.failure = _why(e);
      }
      p.written.clear();
    }
    b.renamed_in({}, false);
    const std::string why = b.make_durable(settling_, folder_, SWAPPED_TEXT, b.forcer);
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
                               temp, now);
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
        p.failure = _why(e);
      }
    }
    const std::string why = b.make_durable(settling_, folder_, SWAPPED_TEXT, b.forcer);
    if (why.empty()) return;
    for (auto& p : b.items) {
      if (p.temp.empty()) continue;
      // Not known to last: the file gets its name back and stays plain. Should that fail, it
      // stays under its wiping name beside its entry, which the next locking recognises.
      const std::vector<std::string> parts = split_rel(p.rel);
      try {
        settled_parent(parts).rename(p.temp, parts.back());
        remove_quietly(root_, p.entry);
      } catch (const std::system_error&) {
      }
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
                  overwrite(settled_parent(parts), p.temp, parts.back(), p.st, stable_ino_))
            b.forcer.add(std::move(*w), at, false);
        } catch (const NotTouched&) {
          remove_quietly(root_, p.entry);
          throw;
        }
      } catch (const std::system_error& e) {
        p.temp.clear();
        p.failure = _why(e);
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
        why = _why(e);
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
          p.failure = _why(e);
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
    for (const auto& d : walk_.items.dirs) dirs.emplace_back(d, false);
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
          try {
            parent_of(parts).remove_dir(parts.back());
          } catch (const std::exception&) {
          }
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
        throw OsError(ELOOP, full, SWAPPED_TEXT);
      }
      if (!d.list().empty()) return;  // it still holds something that stayed, or a link
      check_recordable(rel, full);
      written.items.emplace_back(rel, write_entry(make_meta(rel, d.status(), true), nullptr));
    } catch (const std::system_error& e) {
      res_.errors.push_back({rel, _why(e)});
    } catch (const pf::Dir::LinkInTheWay&) {
      res_.errors.push_back({rel, SWAPPED_TEXT});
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
    const std::string why = written.make_durable(scratch_, folder_, SWAPPED_TEXT, dir_forcer_);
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
        res_.errors.push_back({rel, _why(e)});
      }
    }
  }

  // The read-me once an entry exists (after a stop too), and what the folder is now, files
  // that arrived or changed meanwhile included.
  void finish() {
    Top top;
    try {
      top = scan_top(root_, false);
    } catch (const std::exception&) {
    }
    if (!top.entries.empty()) write_readme(root_);
    check_in_place(root_, folder_);
    res_.state = state_in(root_);
    if (res_.state == "partial" || res_.state == "open")
      res_.plain_left = walk_folder(root_, false).items.files.size();
  }

  static std::string parent_rel(const std::string& rel) {
    const size_t at = rel.find_last_of(pf::SEP);
    return at == std::string::npos ? std::string() : rel.substr(0, at);
  }

  const std::string& folder_;
  const VaultKeys keys_;
  const LockOptions& opt_;
  const pf::Dir root_;
  // Whether the folder's file system keeps inode numbers: asked once, not for every file (a
  // file system mounted inside the folder is judged as the folder's, which can only make a
  // file look changed and stay plain).
  const bool stable_ino_;
  const Walk walk_;
  // Every file's and directory's entry keys, made ahead on the other core. Uses keys_, and is
  // declared after it so that its thread is stopped and joined before keys_ goes.
  EntryKeyPool keys_ahead_{keys_, walk_.items.files.size() + walk_.items.dirs.size()};
  LockResult res_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  Increment inc_;
  Scratch scratch_;
  Scratch settling_{false};  // the directories the settling reaches, on its thread
  // Directories (relative paths) where a plain name went away without its going being forced:
  // an empty file, a deleted name, a directory removed.
  std::set<std::string> unsettled_;
  BatchForcer dir_forcer_{root_};
  // Last: it waits for a settling still running before anything that settling uses goes.
  Pipeline<Batch> batches_{root_, [this](Batch& b) { settle(b); }, [this](Batch& b) { report(b); }};
};

// ---- opening -------------------------------------------------------------------------------

const std::string OUTSIDE_TEXT = "加密檔記的路徑跑到資料夾外面，已略過";

// A written-back item whose entry waits to be deleted.
struct PendingOpen {
  std::string entry;    // name in the folder
  std::string failure;  // reason text when it failed; the rest is unused then
  StagedEntry staged;   // a file waiting under its partial name until the batch's data lasts
  DecryptedEntry result;
};

// One opening of a folder, phase by phase.
class Opening {
 public:
  Opening(const std::string& folder, const Record& v, const SecretBytes& priv,
          const OpenOptions& opt, const pf::FolderLock& held)
      : folder_(folder), keys_(v, priv), opt_(opt), root_(open_held(folder, held)) {
    scratch_.root = &root_;
    settling_.root = &root_;
    inc_ = [this](uint64_t n) {
      done_ += n;
      if (opt_.progress) opt_.progress(done_, total_);
    };
  }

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
  struct Batch : RenameBatch<PendingOpen> {
    explicit Batch(const pf::Dir& root) : forcer(root) {}
    BatchForcer forcer;
  };

  void fail_item(const std::string& name, const std::string& reason) {
    res_.errors.push_back({name, reason});
    if (opt_.log) opt_.log("✘ " + name + "：" + reason, "err");
  }

  // The sorting pass reads the entries in the order the directory lists them, which is close
  // to their order on disk: far fewer seeks than sorted order when nothing is cached yet. The
  // outcome is then taken in sorted order. Every failure of one entry is that entry's alone.
  void sort_entries() {
    // A folder that cannot be listed is an error, not "0 files".
    const std::vector<pf::DirEntry> listing = root_.list();
    prefixes_ = entry_prefixes(listing);
    const std::vector<std::string> names = scan_top(root_, true).entries;
    for (const auto& n : names) {
      uint64_t size = 0;
      try {
        size = root_.status_of(n).size;
      } catch (const std::exception&) {
      }
      total_ += known_[n].size = size;
    }
    if (total_ == 0) total_ = 1;

    key_pool_.reserve(known_.size() * X25519_LEN);
    std::mutex pool_mu;
    auto classify = [&](const std::string& name, Known& k) {
      try {
        // What the head told is kept for writing back: its keys are derived once.
        SecretBytes key;
        k.head = read_entry_head(keys_, pf::join(folder_, name), key, &root_);
        {
          std::lock_guard lock(pool_mu);
          k.key_at = key_pool_.size();
          key_pool_.append(key.data(), key.size());
        }
        const EntryMeta& m = k.head.info;
        k.kind = m.dir ? 'd' : 'f';
        k.readme = !m.dir && m.rel && *m.rel == README;
      } catch (const VaultError& err) {
        k.kind = '!';
        k.reason = err.what();
        k.log = "✘ " + k.reason;
      } catch (const std::system_error& err) {
        k.kind = '!';
        k.reason = _why(err);
        k.log = "✘ " + name + "：" + k.reason;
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
      if (k.kind == '?') classify(name, k);  // arrived after the listing
      if (k.kind == 'd') {
        dir_entries_.push_back(name);
      } else if (k.kind == 'f') {
        file_entries_.push_back(name);
        readme_taken = readme_taken || k.readme;
      } else {
        res_.errors.push_back({name, k.reason});
        if (opt_.log) opt_.log(k.log, "err");
        known_.erase(name);
      }
    }
    // A user's own file recorded under the read-me's name gets its place back.
    if (readme_taken) remove_readme(root_);
    pf::checkpoint("entries-sorted");
  }

  // Directory entries first, then file entries, in batches.
  void write_back_all() {
    std::vector<std::string> order = dir_entries_;
    order.insert(order.end(), file_entries_.begin(), file_entries_.end());
    try {
      for (const auto& name : order) {
        if (opt_.cancel && opt_.cancel()) break;
        // A file recorded under a partial name (a user's own) could meet the partial file of
        // another entry of its batch at its place: it is settled on its own, after what came
        // before it and before what comes after.
        const auto known = known_.find(name);
        const bool alone = known != known_.end() && known->second.head.info.rel &&
                           ends_with(*known->second.head.info.rel, PART);
        if (alone) batches_.settle_all();
        bool interrupted = false;
        PendingOpen p = write_back(name, interrupted);
        if (interrupted) break;
        if (p.staged.staged)
          batches_.filling().forcer.add(std::move(p.staged.file), batches_.filling().items.size(),
                                        true);
        batches_.filling().items.push_back(std::move(p));
        if (alone) {
          batches_.settle_all();
        } else if (batches_.filling().full(OPEN_BATCH_ITEMS)) {
          check_in_place(root_, folder_);
          batches_.hand_off();
        }
      }
    } catch (...) {
      batches_.settle_all();  // files already written back are settled before the error ends it all
      throw;
    }
    batches_.settle_all();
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
      p.failure = _why(e);
    } catch (const std::system_error& e) {
      p.failure = _why(e);
    }
    return p;
  }

  // An item is in its place: what a wipe left beside it goes, and its directory (and every one
  // on the way, any of them may be new) joins those the batch forces.
  void placed(Batch& b, Scratch& cache, const PendingOpen& p) {
    std::vector<std::string> parts = split_rel(p.result.written);
    remove_wipe_leftover(cache, parts, p.entry, p.result.kind == "d");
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
    try {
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
    } catch (const std::exception&) {
    } catch (const pf::Dir::LinkInTheWay&) {
    }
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
      try {
        const std::vector<std::string> parts = split_rel(p.staged.done.rel);
        settling_.dir(folder_, parts, parts.size() - 1, false).remove_file(p.staged.part);
      } catch (const std::exception&) {
      } catch (const pf::Dir::LinkInTheWay&) {
      }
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
        p.failure = _why(e);
      } catch (const std::system_error& e) {
        p.failure = _why(e);
      }
    }
    const std::string why = b.make_durable(settling_, folder_, OUTSIDE_TEXT, b.forcer);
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
        p.failure = _why(e);
      }
    });
  }

  // Each item of a settled batch counted or reported.
  void report(Batch& b) {
    for (auto& p : b.items) {
      if (!p.failure.empty()) {
        fail_item(p.entry, p.failure);
      } else if (p.result.mode_later) {
        // counted once its permissions are given and its entry is gone (late_modes)
      } else if (p.result.kind == "d") {
        ++res_.dirs;
      } else {
        ++res_.files;
        if (p.result.written != p.result.rel)
          res_.renamed.emplace_back(p.result.rel, p.result.written);
      }
      if (p.failure.empty() && p.staged.owner_withheld && opt_.log) {
        const auto& [uid, gid] = *p.staged.owner_withheld;
        opt_.log("⚠ " + p.result.written + "：加密檔記的擁有者（uid " + std::to_string(uid) +
                     "，gid " + std::to_string(gid) +
                     "）不是這個資料夾的擁有者，沒有還原，改給資料夾的擁有者",
                 "warn");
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
        if (!failed(later.entry)) fail_item(later.entry, _why(e));
        continue;
      } catch (const pf::Dir::LinkInTheWay&) {
        if (!failed(later.entry)) fail_item(later.entry, OUTSIDE_TEXT);
        continue;
      }
      if (failed(later.entry)) continue;
      pf::checkpoint("plain-in-place");
      try {
        root_.remove_file(later.entry);
        ++res_.dirs;
      } catch (const std::system_error& e) {
        fail_item(later.entry, _why(e));
      }
    }
  }

  bool failed(const std::string& entry) const {
    return std::any_of(res_.errors.begin(), res_.errors.end(),
                       [&](const ItemError& e) { return e.item == entry; });
  }

  void finish() {
    Top top;
    try {
      top = scan_top(root_, false);
    } catch (const std::exception&) {
    }
    if (top.entries.empty())
      remove_readme(root_);
    else
      write_readme(root_);
    check_in_place(root_, folder_);
  }

  const std::string& folder_;
  const VaultKeys keys_;  // the private key imported once for all entries
  const OpenOptions& opt_;
  const pf::Dir root_;
  OpenResult res_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  Increment inc_;
  std::vector<std::string> dir_entries_, file_entries_;
  // What the sorting pass learned of each entry, until it is written back; the data keys, 32
  // bytes each, in one wiped buffer. About 300 bytes an entry with its name.
  struct Known {
    uint64_t size = 0;    // of the entry file
    char kind = '?';      // 'd', 'f', or '!' with the error
    bool readme = false;  // a file recorded where the read-me stands
    std::string reason;   // for '!'
    std::string log;      // the log line for '!'
    EntryHead head;
    size_t key_at = 0;
  };
  std::map<std::string, Known> known_;
  SecretBytes key_pool_;
  Prefixes prefixes_;  // of the entries in the top level
  Scratch scratch_;
  Scratch settling_{false};  // the directories the settling reaches, on its thread
  // Directories whose permissions come last, with the entries that record them.
  struct ModeLater {
    std::string rel;  // as written
    uint32_t mode;
    std::string entry;
  };
  std::vector<ModeLater> modes_later_;
  // Last: it waits for a settling still running before anything that settling uses goes.
  Pipeline<Batch> batches_{root_, [this](Batch& b) { settle(b); }, [this](Batch& b) { report(b); }};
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

std::string state(const std::string& folder) {
  if (!pf::is_dir_target(folder)) return "missing";
  try {
    return state_in(pf::Dir::open(folder));
  } catch (const std::exception&) {
    return "missing";
  }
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
          return "被別的程式開著或沒有權限（先關掉用到它的程式）";
        case EROFS:  // no program to close and no permission to ask for
          return "磁碟是唯讀的，無法寫入";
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

// ---- locking and opening ---------------------------------------------------------------------

LockResult _lock_folder(const std::string& folder, const Record& v, const LockOptions& opt) {
  const pf::FolderLock held = hold(folder);
  return Locking(folder, v, opt, held).run();
}

LockResult lock_folder(const std::string& folder, const Record& v, const LockOptions& opt) {
  const pf::FolderLock held = hold(folder);
  unguard(folder);  // a failure here ends the operation before anything changed
  LockResult res = _lock_folder(folder, v, opt);
  res.guard = "沒開";
  if (opt.protect && res.state == "locked") res.guard = guard(folder);
  return res;
}

OpenResult unlock_folder(const std::string& folder, const Record& v, const SecretBytes& priv,
                         const OpenOptions& opt) {
  const pf::FolderLock held = hold(folder);
  unguard(folder);  // a failure here ends the operation before anything changed
  return Opening(folder, v, priv, opt, held).run();
}

}  // namespace fk
