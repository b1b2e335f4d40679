#include "fk_core/folder.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/guard.h"
#include "fk_core/platform/platform.h"

namespace fk {

void (*checkpoint_hook)(const char* where) = nullptr;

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

// Zeros for wiping. Never written, so its pages all map the system's shared zero page.
uint8_t g_zeros[CHUNK];

void checkpoint(const char* where) {
  if (checkpoint_hook) checkpoint_hook(where);
}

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

void remove_quietly(const std::string& path) {
  try {
    pf::remove_file(path);
  } catch (const std::exception&) {
  }
}

std::vector<pf::DirEntry> sorted_listing(const std::string& dir) {
  auto entries = pf::list_dir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const pf::DirEntry& a, const pf::DirEntry& b) { return a.name < b.name; });
  return entries;
}

void walk(const std::string& folder, const std::string& rel, PlainItems& out) {
  const std::string dir = rel.empty() ? folder : pf::join(folder, rel);
  std::vector<pf::DirEntry> entries;
  try {
    entries = sorted_listing(dir);
  } catch (const std::exception&) {
    return;  // listed by its parent, contributes nothing below
  }
  auto rel_of = [&](const std::string& name) { return rel.empty() ? name : pf::join(rel, name); };
  std::vector<std::string> subdirs, dir_links, file_items, file_links;
  for (const auto& e : entries) {
    if (e.kind == pf::Kind::dir) {
      subdirs.push_back(rel_of(e.name));
    } else if (e.kind == pf::Kind::link) {
      if (pf::is_dir_target(pf::join(dir, e.name)))
        dir_links.push_back(rel_of(e.name));
      else if (!(rel.empty() && _skip_root(e.name)))
        file_links.push_back(rel_of(e.name));
    } else if (!(rel.empty() && _skip_root(e.name))) {
      // Pipes, sockets and devices have no content to keep: they are left alone like links,
      // never read (reading a pipe would wait forever).
      if (e.kind == pf::Kind::file)
        file_items.push_back(rel_of(e.name));
      else
        file_links.push_back(rel_of(e.name));
    }
  }
  for (auto& l : dir_links) out.links.push_back(std::move(l));
  for (auto& l : file_links) out.links.push_back(std::move(l));
  for (auto& f : file_items) out.files.push_back(std::move(f));
  for (const auto& d : subdirs) {
    out.dirs.push_back(d);
    walk(folder, d, out);
  }
}

void write_readme(const std::string& folder) {
  try {
    const std::string path = pf::join(folder, std::string(README));
    if (pf::status_or_none(path).kind != pf::Kind::none) return;
    pf::File f = pf::create_file(path);
    static const char bom[] = "\xEF\xBB\xBF";
    f.write(bom, 3);
    f.write(README_TEXT.data(), README_TEXT.size());
    f.close();
  } catch (const std::exception&) {
  }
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

// The first part of wiping: the file leaves its name, then is overwritten with zeros and
// forced to disk. Returns the wiping name, which the caller deletes. NotTouched when it failed
// before anything was changed.
std::string overwrite_under_wiping_name(const std::string& path) {
  pf::set_attrs(path, pf::ATTR_NORMAL);
  const std::string temp = pf::join(pf::parent(path), "~" + random_hex(6) + ".tmp");
  try {
    pf::replace(path, temp);
  } catch (const std::exception&) {
    throw NotTouched(std::current_exception());
  }
  pf::File f;
  uint64_t size = 0;
  try {
    f = pf::open_read_write(temp);
    size = f.size();
  } catch (const std::exception&) {
    auto first = std::current_exception();
    pf::replace(temp, path);  // a failure here is an ordinary error, passed on as it is
    throw NotTouched(first);
  }
  const size_t block = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(CHUNK, size)));
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block, left));
    f.write(g_zeros, n);
    left -= n;
  }
  f.sync_data();
  f.close();
  return temp;
}

// A plain file whose entry is written and in place, waiting to be wiped.
struct PendingLock {
  std::string rel;
  std::string entry;  // full path of the entry; empty when the file failed already
  uint64_t size = 0;
  std::string failure;  // reason text when it failed
};

// A written-back item whose entry waits to be deleted.
struct PendingOpen {
  std::string entry;  // full path
  std::string entry_name;
  std::string failure;  // reason text when it failed; the rest is unused then
  DecryptedEntry result;
};

}  // namespace

bool _skip_root(const std::string& name) {
  const std::string low = ascii_lower(name);
  const std::string vault = ascii_lower(VAULT_FILE);
  return low == vault || low == ascii_lower(README) || low == vault + ".tmp" ||
         ends_with(low, EXT) || ends_with(low, std::string(EXT) + ".tmp");
}

PlainItems plain_items(const std::string& folder) {
  PlainItems out;
  walk(folder, "", out);
  std::stable_sort(out.dirs.begin(), out.dirs.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return out;
}

std::vector<std::string> locked_entries(const std::string& folder) {
  std::vector<std::string> out;
  try {
    for (const auto& e : pf::list_dir(folder))
      if (ends_with(ascii_lower(e.name), EXT)) out.push_back(pf::join(folder, e.name));
  } catch (const std::exception&) {
    return {};
  }
  std::sort(out.begin(), out.end());  // UTF-8 byte order is code-point order
  return out;
}

bool has_plain(const std::string& folder) {
  try {
    for (const auto& e : pf::list_dir(folder)) {
      if (e.kind == pf::Kind::dir) return true;
      if (e.kind == pf::Kind::link && pf::is_dir_target(pf::join(folder, e.name))) continue;
      if (!_skip_root(e.name)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::string state(const std::string& folder) {
  if (!pf::is_dir_target(folder) || !is_vault(folder)) return "missing";
  const bool entries = !locked_entries(folder).empty();
  const bool plain = has_plain(folder);
  if (entries && plain) return "partial";
  if (entries) return "locked";
  if (plain) return "open";
  return "empty";
}

void wipe_file(const std::string& path) { pf::remove_file(overwrite_under_wiping_name(path)); }

void wipe_dir(const std::string& path) {
  pf::set_attrs(path, pf::ATTR_DIRECTORY);
  const std::string temp = pf::join(pf::parent(path), "~" + random_hex(6));
  pf::replace(path, temp);
  pf::remove_dir(temp);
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
  for (const auto& rel : plain_items(folder).files)
    best = std::max(best, _size(pf::join(folder, rel)));
  return best;
}

// ---- locking -------------------------------------------------------------------------------

LockResult _lock_folder(const std::string& folder, const Record& v, const LockOptions& opt) {
  LockResult res;
  PlainItems items = plain_items(folder);
  res.links = items.links;
  uint64_t total = 0;
  for (const auto& rel : items.files) total += _size(pf::join(folder, rel));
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

  // Entries of a batch are made to last (one forced write of the folder) before any of the
  // batch's plain files is touched.
  std::vector<PendingLock> batch;
  uint64_t batch_bytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    std::string sync_failure;
    try {
      pf::sync_dir(folder);
    } catch (const std::exception& e) {
      sync_failure = _why(e);
    }
    for (auto& p : batch) {
      if (p.failure.empty() && !sync_failure.empty()) {
        remove_quietly(p.entry);
        p.failure = sync_failure;
      }
      if (!p.failure.empty()) {
        fail_item(p.rel, p.failure, true);
        continue;
      }
      checkpoint("entry-in-place");
      const std::string full = pf::join(folder, p.rel);
      try {
        try {
          if (opt.wipe) {
            wipe_file(full);
          } else {
            pf::set_attrs(full, pf::ATTR_NORMAL);
            try {
              pf::remove_file(full);
            } catch (const std::exception&) {
              throw NotTouched(std::current_exception());
            }
          }
        } catch (const NotTouched&) {
          remove_quietly(p.entry);  // the file stays as it was: it is not locked
          throw;
        }
        ++res.files;
        res.bytes += p.size;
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
      if (ends_with(rel, PART)) {
        try {
          wipe_file(full);
        } catch (const std::exception&) {
        }
        continue;
      }
      PendingLock pending{rel, "", 0, ""};
      std::string temp;
      try {
        check_recordable(rel, full);
        pf::Status st = pf::status(full);
        if (st.kind != pf::Kind::file) throw OsError(ENOENT, full);
        Json meta = Json::object();
        meta["t"] = "f";
        meta["p"] = rel;
        meta["sz"] = st.size;
        meta["mt"] = st.mtime;
        meta["at"] = st.atime;
        meta["a"] = st.attrs;
        const std::string entry = pf::join(folder, entry_file_name());
        temp = entry + ".tmp";
        try {
          encrypt_entry(v, temp, meta, full, inc, opt.cancel, &scratch);
          pf::replace(temp, entry);
        } catch (...) {
          remove_quietly(temp);
          throw;
        }
        pending.entry = entry;
        pending.size = st.size;
        batch_bytes += st.size;
      } catch (const Interrupted&) {
        interrupted = true;
      } catch (const std::system_error& e) {
        pending.failure = _why(e);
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
        try {
          if (!pf::list_dir(full).empty()) continue;
          check_recordable(rel, full);
          pf::Status st = pf::status(full);
          Json meta = Json::object();
          meta["t"] = "d";
          meta["p"] = rel;
          meta["mt"] = st.mtime;
          meta["a"] = st.attrs;
          const std::string entry = pf::join(folder, entry_file_name());
          encrypt_entry(v, entry, meta, std::nullopt);
          written.emplace_back(rel, entry);
        } catch (const std::system_error& e) {
          res.errors.push_back({rel, _why(e)});
        }
      }
      if (!written.empty()) {
        try {
          pf::sync_dir(folder);
          for (const auto& [rel, entry] : written) {
            try {
              wipe_dir(pf::join(folder, rel));
              ++res.dirs;
            } catch (const std::system_error& e) {
              res.errors.push_back({rel, _why(e)});
            }
          }
        } catch (const std::system_error& e) {
          for (const auto& [rel, entry] : written) {
            remove_quietly(entry);
            res.errors.push_back({rel, _why(e)});
          }
        }
      }
      i = j;
    }
  }

  if (!locked_entries(folder).empty()) write_readme(folder);
  return res;
}

LockResult lock_folder(const std::string& folder, const Record& v, const LockOptions& opt) {
  unguard(folder);  // a failure here ends the operation before anything changed
  LockResult res = _lock_folder(folder, v, opt);
  res.guard = "沒開";
  if (opt.protect && state(folder) == "locked") res.guard = guard(folder);
  return res;
}

// ---- opening -------------------------------------------------------------------------------

OpenResult unlock_folder(const std::string& folder, const Record& v, const SecretBytes& priv,
                         const OpenOptions& opt) {
  OpenResult res;
  unguard(folder);  // a failure here ends the operation before anything changed
  const std::vector<std::string> entries = locked_entries(folder);
  std::map<std::string, uint64_t> entry_size;
  uint64_t total = 0;
  for (const auto& e : entries) total += entry_size[e] = _size(e);
  if (total == 0) total = 1;
  uint64_t done = 0;
  auto log_err = [&](const std::string& text) {
    if (opt.log) opt.log(text, "err");
  };

  // The sorting pass reads the entries in the order the directory lists them, which is close
  // to their order on disk: far fewer seeks than sorted order when nothing is cached yet. The
  // outcome is then taken in sorted order.
  std::map<std::string, std::string> kind_of;  // path -> "d", "f", or "!" and the error's text
  auto classify = [&](const std::string& path) {
    try {
      Json meta = entry_meta(priv, v, path);
      auto t = meta.find("t");
      return kind_of[path] = t != meta.end() && t->is_string() && *t == "d" ? "d" : "f";
    } catch (const VaultError& err) {
      return kind_of[path] = std::string("!") + err.what();
    }
  };
  try {
    for (const auto& e : pf::list_dir(folder)) {
      const std::string path = pf::join(folder, e.name);
      if (entry_size.count(path)) classify(path);
    }
  } catch (const OsError&) {
    // A listing or an entry that cannot be read is met again below, in sorted order, where a
    // system error ends the operation.
  }
  std::vector<std::string> dir_entries, file_entries;
  for (const auto& path : entries) {
    auto it = kind_of.find(path);
    const std::string kind = it != kind_of.end() ? it->second : classify(path);
    if (kind == "d") {
      dir_entries.push_back(path);
    } else if (kind == "f") {
      file_entries.push_back(path);
    } else {
      const std::string text = kind.substr(1);
      res.errors.push_back({pf::file_name(path), text});
      log_err("✘ " + text);
    }
  }

  Increment inc = [&](uint64_t n) {
    done += n;
    if (opt.progress) opt.progress(done, total);
  };
  Scratch scratch;
  std::vector<PendingOpen> batch;
  uint64_t batch_bytes = 0;
  auto fail_item = [&](const std::string& name, const std::string& reason) {
    res.errors.push_back({name, reason});
    log_err("✘ " + name + "：" + reason);
  };
  auto flush = [&] {
    if (batch.empty()) return;
    // Every directory on the way to what was written (any of them may be new) is forced to
    // disk once, before any of the batch's entries goes.
    std::set<std::string> dirs;
    const std::string top = pf::absolute(folder);
    for (const auto& p : batch) {
      if (!p.failure.empty()) continue;
      for (std::string d = pf::parent(pf::absolute(p.result.dest));
           dirs.insert(d).second && d != top && pf::is_inside(d, top); d = pf::parent(d)) {
      }
    }
    std::string sync_failure;
    for (const auto& d : dirs) {
      try {
        pf::sync_dir(d);
      } catch (const std::exception& e) {
        sync_failure = _why(e);
      }
    }
    for (auto& p : batch) {
      if (!p.failure.empty()) {
        fail_item(p.entry_name, p.failure);
        continue;
      }
      if (!sync_failure.empty()) {
        fail_item(p.entry_name, sync_failure);
        continue;
      }
      checkpoint("plain-in-place");
      try {
        pf::set_attrs(p.entry, pf::ATTR_NORMAL);
        pf::remove_file(p.entry);
      } catch (const std::system_error& e) {
        fail_item(p.entry_name, _why(e));
        continue;
      }
      if (p.result.kind == "d") {
        ++res.dirs;
      } else {
        ++res.files;
        const std::string expected = pf::join(folder, p.result.rel);
        if (!pf::same_path(p.result.dest, expected)) {
          const std::string base = pf::absolute(folder);
          const std::string written =
              pf::absolute(p.result.dest).substr(base == "/" ? 1 : base.size() + 1);
          res.renamed.emplace_back(p.result.rel, written);
        }
      }
    }
    batch.clear();
    batch_bytes = 0;
  };

  std::vector<std::string> order = dir_entries;
  order.insert(order.end(), file_entries.begin(), file_entries.end());
  try {
    for (const auto& path : order) {
      if (opt.cancel && opt.cancel()) break;
      PendingOpen p{path, pf::file_name(path), "", {}};
      bool interrupted = false;
      try {
        p.result = decrypt_entry(priv, v, path, folder, inc, opt.cancel, &scratch, false);
        batch_bytes += entry_size[path];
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

  if (locked_entries(folder).empty()) remove_quietly(pf::join(folder, std::string(README)));
  return res;
}

}  // namespace fk
