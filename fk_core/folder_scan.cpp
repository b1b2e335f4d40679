#include "fk_core/folder_scan.h"

#include <algorithm>
#include <ctime>

#include "fk_core/errors.h"
#include "fk_core/ignored.h"
#include "fk_core/maker_note.h"
#include "fk_core/parts_record.h"
#include "fk_core/platform/platform.h"
#include "fk_core/sync_names.h"
#include "fk_core/vault.h"

namespace fk {

const std::string README_TEXT =
    "這個資料夾已經用「Zorvan-資料夾加密」上鎖。\r\n"
    "\r\n"
    "裡面的 .fkk 檔是加密過的檔案（檔名、內容、原本的資料夾結構都加密了），\r\n"
    "請不要刪除、改名或搬走它們，也不要刪掉「Zorvan資料夾加密.vault」。\r\n"
    "\r\n"
    "要打開：執行 Zorvan-資料夾加密，選這個資料夾 →「打開」，輸入密碼或 PIN，\r\n"
    "或插上做好的 USB KEY 隨身碟。\r\n";

namespace inside {

namespace pf = platform;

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

std::string entry_file_name() { return public_random_hex(12) + std::string(EXT); }

void remove_quietly(const pf::Dir& dir, const std::string& name) {
  ignore_failure("quietly: a file left is found again by the next scan",
                 [&] { dir.remove_file(name); });
}

// The name as this program makes it: 24 lower-case hexadecimal characters and then `tail`.
bool is_made_name(std::string_view low, std::string_view tail) {
  if (low.size() != 24 + tail.size() || !ends_with(low, tail)) return false;
  for (size_t i = 0; i < 24; ++i)
    if (!((low[i] >= '0' && low[i] <= '9') || (low[i] >= 'a' && low[i] <= 'f'))) return false;
  return true;
}

namespace {

// Whether `name` is one this program gives names in the top level (the vault file, the read-me,
// entries, and their temporary names), in any case: only such names may be anything but content.
bool named_like_ours(const std::string& name) {
  const std::string low = ascii_lower(name);
  const std::string vault = ascii_lower(VAULT_FILE);
  return low == vault || low == ascii_lower(README) || low == vault + ".tmp" ||
         low == vault + ".parts" || low == vault + ".parts.tmp" || ends_with(low, EXT) ||
         ends_with(low, std::string(EXT) + ".tmp");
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
// not content, and what a sync tool keeps there (`sync`): a user's file that merely carries one
// of the program's names is content like any other.
enum class Role { content, ours, entry, leftover, sync };

// A sync tool's own file in the top level: its markers, its temporaries, and its conflict copies
// of the program's files (a copy of the vault file holds another device's wraps).
bool sync_tools_own(const pf::DirEntry& e) {
  if (is_sync_marker(e.name)) return e.kind != pf::Kind::link;
  if (e.kind != pf::Kind::file) return false;
  return is_sync_temporary(e.name) || is_conflict_copy_of(e.name, VAULT_FILE) ||
         is_conflict_copy_of(e.name, README);
}

Role root_role(const pf::Dir& root, const pf::DirEntry& e) {
  if (sync_tools_own(e)) return Role::sync;
  if (!named_like_ours(e.name)) return Role::content;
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
  // The record of an opening's partial files, and what a cut-off save of it left.
  const std::string record = ascii_lower(parts_record_name());
  if (low == record || low == record + ".tmp")
    return e.kind == pf::Kind::file && is_parts_record(root, e.name)
               ? (low == record ? Role::ours : Role::leftover)
               : Role::content;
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

}  // namespace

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

namespace {

// Whether the file `name` of `dir` (`dir_rel` below the folder) is a partial file that an
// interrupted opening left: its name ends in PART, its maker's note binds it as that very
// partial file (not a copy, a moved or an edited one: see maker_note.h), and the note names an
// entry of the folder (the entry it was written from, which an opening deletes only after the
// file is in place). A user's file named so is content.
bool is_partial_leftover(const pf::Dir& dir, const std::string& dir_rel, const std::string& name,
                         const Walk& out) {
  const auto& entries = out.entries;
  if (!ends_with(name, PART)) return false;
  if (!out.parts.empty()) {
    // Where no note is kept, the opening's record of its partial files tells.
    const std::string rel = dir_rel.empty() ? name : pf::join(dir_rel, name);
    for (const auto& [entry, part] : out.parts)
      if (part == rel && entries.count(entry) > 0) return true;
    return false;
  }
  const std::optional<pf::Dir::Noted> found = dir.noted(name);
  if (!found) return false;
  const std::optional<MakerNote> note = read_note(found->note);
  return note && entries.count(note->entry) > 0 &&
         note_binds(*note, found->st, dir_rel, name) == NoteBinds::partial;
}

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
    // The top level's entries are all known before any partial file is looked at: a partial
    // file's entry may sort after it.
    std::vector<bool> content(entries.size(), true);
    if (top) {
      out.prefixes = entry_prefixes(entries);
      if (!dir.keeps_notes()) out.parts = read_parts_record(dir);
      for (size_t i = 0; i < entries.size(); ++i) {
        const Role role = root_role(dir, entries[i]);
        if (role == Role::leftover && clean) remove_quietly(dir, entries[i].name);
        if (role == Role::entry) out.entries.insert(entries[i].name);
        if (role == Role::sync && is_sync_temporary(entries[i].name))
          out.sync_temporaries.push_back(entries[i].name);
        content[i] = role == Role::content;
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      const pf::DirEntry& e = entries[i];
      if (!content[i]) continue;
      if (e.kind == pf::Kind::dir) {
        subdirs.push_back(e);
      } else if (e.kind == pf::Kind::link) {
        (dir.leads_to_dir(e.name) ? dir_links : file_links).push_back(rel_of(e.name));
      } else if (e.kind == pf::Kind::file && is_sync_temporary(e.name)) {
        out.sync_temporaries.push_back(rel_of(e.name));  // the sync tool's, not content
      } else if (e.kind == pf::Kind::file && (is_wipe_leftover(e.name, false, out.prefixes) ||
                                              is_partial_leftover(dir, rel, e.name, out))) {
        out.leftovers.push_back(rel_of(e.name));
      } else if (e.kind == pf::Kind::file) {
        const uint64_t size =
            ignore_failure("gone or unreadable since it was listed: counted as empty", [&] {
              return dir.status_of(e.name).size;
            }).value_or(0);
        file_items.emplace_back(rel_of(e.name), size);
      } else {
        // Pipes, sockets and devices have no content to keep: they are left alone like links,
        // never read (reading a pipe would wait forever).
        file_links.push_back(rel_of(e.name));
      }
    }
  } catch (const std::exception& e) {
    if (top) throw;
    // Listed by its parent, it contributes nothing below, and says why.
    out.unlisted.emplace_back(rel, item_reason(e));
    return;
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

}  // namespace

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

namespace {

// Whether the directory `name` of `dir` holds something and all it holds, down the tree, is a
// sync tool's temporaries: a folder that a sync left so is no content of its own. Stops at the
// first thing that is content.
bool holds_only_sync_files(const pf::Dir& dir, const std::string& name, int depth_left) {
  if (depth_left == 0) return false;
  try {
    const pf::Dir sub = dir.child(name, false);
    const std::vector<pf::DirEntry> entries = sub.list();
    if (entries.empty()) return false;
    for (const auto& e : entries) {
      if (e.kind == pf::Kind::file && is_sync_temporary(e.name)) continue;
      if (e.kind == pf::Kind::dir && holds_only_sync_files(sub, e.name, depth_left - 1)) continue;
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (const pf::Dir::LinkInTheWay&) {
    return false;
  }
}

}  // namespace

Top scan_top(const pf::Dir& root, bool clean) {
  Top t;
  for (const auto& e : root.list()) {
    const Role role = root_role(root, e);
    if (role == Role::entry) {
      t.entries.push_back(e.name);
    } else if (role == Role::leftover) {
      if (clean) remove_quietly(root, e.name);
    } else if (role == Role::sync) {
      if (is_sync_temporary(e.name)) t.sync_temporaries.push_back(e.name);
    } else if (role == Role::content && !t.plain) {
      // A directory link in the top level is not content of its own; a file link is. Nor is
      // a directory that holds nothing but a sync's temporaries.
      if (e.kind == pf::Kind::link && root.leads_to_dir(e.name)) continue;
      if (e.kind == pf::Kind::dir && holds_only_sync_files(root, e.name, 32)) continue;
      t.plain = true;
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
    // a link at the read-me's name: no read-me is written there
  }
}

// Removes the read-me, but never a user's file that only carries its name.
void remove_readme(const pf::Dir& root) {
  const std::string name(README);
  if (holds_readme_text(root, name)) remove_quietly(root, name);
}

// The state of a folder held open (see state()).
FolderState state_in(const pf::Dir& root) {
  try {
    if (root.kind_of(std::string(VAULT_FILE)) != pf::Kind::file) return FolderState::missing;
  } catch (const std::exception&) {
    return FolderState::missing;
  }
  Top t;
  ignore_failure("the top unreadable: what follows reads it as empty",
                 [&] { t = scan_top(root, false); });
  const bool entries = !t.entries.empty();
  if (entries && t.plain) return FolderState::partial;
  if (entries) return FolderState::locked;
  if (t.plain) return FolderState::open;
  return FolderState::empty;
}

}  // namespace inside

using namespace inside;
namespace pf = platform;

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

const char* state_name(FolderState s) {
  switch (s) {
    case FolderState::partial:
      return "partial";
    case FolderState::locked:
      return "locked";
    case FolderState::open:
      return "open";
    case FolderState::empty:
      return "empty";
    case FolderState::missing:
      break;
  }
  return "missing";
}

FolderState folder_state(const std::string& folder) {
  if (!pf::is_dir_target(folder)) return FolderState::missing;
  try {
    return state_in(pf::Dir::open(folder));
  } catch (const std::exception&) {
    return FolderState::missing;
  }
}

std::string state(const std::string& folder) { return state_name(folder_state(folder)); }

namespace {

// The size of the plain content an entry holds, from its head and its size alone (see the
// layout in entry.h: every chunk carries a tag, and even an empty file has one chunk); nullopt
// when it is no entry.
std::optional<uint64_t> held_size(const pf::Dir& root, const std::string& name) {
  try {
    pf::File f = root.open_read(name);
    const pf::Status st = f.status();
    uint8_t head[ENTRY_HEAD];
    if (st.kind != pf::Kind::file || f.read(head, sizeof head) != sizeof head ||
        !std::equal(FILE_MAGIC.begin(), FILE_MAGIC.end(), head))
      return std::nullopt;
    const uint64_t meta = uint64_t(head[52]) | uint64_t(head[53]) << 8 |
                          uint64_t(head[54]) << 16 | uint64_t(head[55]) << 24;
    if (st.size < ENTRY_HEAD + meta) return std::nullopt;
    const uint64_t body = st.size - ENTRY_HEAD - meta;
    const uint64_t step = CHUNK + GCM_TAG;
    const uint64_t chunks = std::max<uint64_t>(1, (body + step - 1) / step);
    if (body < chunks * GCM_TAG) return std::nullopt;
    const uint64_t content = body - chunks * GCM_TAG;
    if (std::max<uint64_t>(1, (content + CHUNK - 1) / CHUNK) != chunks) return std::nullopt;
    return content;
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (const pf::Dir::LinkInTheWay&) {
    return std::nullopt;
  }
}

}  // namespace

SyncSigns sync_signs(const std::string& folder) {
  SyncSigns out;
  try {
    if (!pf::is_dir_target(folder)) return out;
    const pf::Dir root = pf::Dir::open(folder);
    const Top t = scan_top(root, false);
    // A temporary a sync tool is writing now, or was a while ago: one older than a day is what
    // a cut transfer left (Syncthing itself clears those after a day), no sign of a sync.
    const double since = static_cast<double>(std::time(nullptr)) - 24 * 3600.0;
    const auto recent = [&](const std::vector<std::string>& rels) {
      for (const auto& rel : rels)
        if (pf::status_or_none(pf::join(folder, rel)).mtime > since) return true;
      return false;
    };
    out.temporaries = recent(t.sync_temporaries);
    if (t.entries.empty()) return out;
    out.entries_without_vault = root.kind_of(std::string(VAULT_FILE)) != pf::Kind::file;
    if (!t.plain) return out;
    const Walk w = walk_folder(root, false);
    out.temporaries = out.temporaries || recent(w.sync_temporaries);
    // Sizes below a few dozen bytes say little (two one-line notes of one size are common);
    // a file this program noted as an entry's is its own doing (a cut lock or open), which a
    // sync does not copy.
    constexpr uint64_t TELLING = 64;
    std::set<uint64_t> held;
    for (const auto& name : t.entries)
      if (const std::optional<uint64_t> size = held_size(root, name); size && *size >= TELLING)
        held.insert(*size);
    const std::set<std::string, std::less<>> entries(t.entries.begin(), t.entries.end());
    for (size_t i = 0; i < w.sizes.size() && !out.entries_beside_plain; ++i) {
      if (w.sizes[i] < TELLING || held.count(w.sizes[i]) == 0) continue;
      const std::string& rel = w.items.files[i];
      bool ours = false;
      ignore_failure("its note unreadable: not known to be ours", [&] {
        const size_t cut = rel.find_last_of(pf::SEP);
        const pf::Dir dir = cut == std::string::npos
                                ? pf::Dir::open(folder)
                                : pf::Dir::open(pf::join(folder, rel.substr(0, cut)));
        const std::string name = cut == std::string::npos ? rel : rel.substr(cut + 1);
        if (const std::optional<pf::Dir::Noted> found = dir.noted(name))
          if (const std::optional<MakerNote> note = read_note(found->note))
            ours = entries.count(note->entry) > 0;
      });
      out.entries_beside_plain = !ours;
    }
  } catch (const std::exception&) {
    // a hazard not checked is not reported; the operation itself stops at a real one
  }
  return out;
}

uint64_t file_size(const std::string& path) { return pf::status_or_none(path).size; }

int64_t free_space(const std::string& folder) { return pf::free_bytes(folder); }

uint64_t largest_file(const std::string& folder) {
  uint64_t best = 0;
  ignore_failure("only a hint: an unreadable folder has no largest file", [&] {
    for (uint64_t size : walk_folder(pf::Dir::open(folder), false).sizes)
      best = std::max(best, size);
  });
  return best;
}

}  // namespace fk
