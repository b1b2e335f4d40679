// entry_sealed and entry_raw: the entry reader, with a sealed layout or with raw bytes.
#include "fuzz/check_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/settings.h"
#include "fk_core/stored.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fuzz/sandbox.h"

namespace fk::fuzz {

namespace {

namespace pf = platform;

// The place an entry check reads in: a vault folder with things in the way (a file, a folder,
// a link to a folder outside, a link to a file outside) and an empty folder outside it.
struct EntryPlace {
  std::string run, folder, outside, entry;
};
EntryPlace build_entry_place() {
  EntryPlace p;
  p.run = fresh_run_dir();
  p.folder = p.run + "/vault";
  p.outside = p.run + "/outside";
  ::mkdir(p.folder.c_str(), 0700);
  ::mkdir(p.outside.c_str(), 0700);
  ::mkdir((p.folder + "/dir").c_str(), 0700);
  write_bytes(p.folder + "/taken.txt", "someone else's");
  (void)!::symlink("../outside", (p.folder + "/link").c_str());
  (void)!::symlink("../outside/f", (p.folder + "/flink").c_str());
  p.entry = p.folder + "/" + std::string(ENTRY_NAME);
  return p;
}

// What the place's items looked like when built: their mode, owner, size and times (what
// writing an entry back can give an item already in its place), and, as a second net, the
// ctime any change moves; the folders' listings show what was added or taken away.
struct PlaceState {
  using Stat = struct stat;
  Stat folder{}, dir{}, taken{}, link{}, flink{}, outside{};
};
bool same_item(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
std::optional<PlaceState> place_state(const EntryPlace& p) {
  PlaceState s;
  if (::lstat(p.folder.c_str(), &s.folder) != 0 ||
      ::lstat((p.folder + "/dir").c_str(), &s.dir) != 0 ||
      ::lstat((p.folder + "/taken.txt").c_str(), &s.taken) != 0 ||
      ::lstat((p.folder + "/link").c_str(), &s.link) != 0 ||
      ::lstat((p.folder + "/flink").c_str(), &s.flink) != 0 ||
      ::lstat(p.outside.c_str(), &s.outside) != 0)
    return std::nullopt;
  return s;
}

// The place for one input: built afresh when the last input left anything different from how
// it was built (besides the entry file, which every input writes anew), else the same one.
EntryPlace entry_place() {
  static std::optional<EntryPlace> kept;
  static PlaceState built;
  static const std::vector<std::string> listing = [] {
    std::vector<std::string> v = {"dir", "taken.txt", "link", "flink", std::string(ENTRY_NAME)};
    std::sort(v.begin(), v.end());
    return v;
  }();
  if (kept) {
    const auto now = place_state(*kept);
    const auto in_folder = names_in(kept->folder);
    const auto in_dir = names_in(kept->folder + "/dir");
    const auto in_outside = names_in(kept->outside);
    const bool pristine =
        now && in_folder && *in_folder == listing && in_dir && in_dir->empty() && in_outside &&
        in_outside->empty() && now->folder.st_ino == built.folder.st_ino &&
        now->folder.st_mode == built.folder.st_mode && now->folder.st_uid == built.folder.st_uid &&
        now->folder.st_gid == built.folder.st_gid && same_item(now->dir, built.dir) &&
        same_item(now->taken, built.taken) && same_item(now->link, built.link) &&
        same_item(now->flink, built.flink) && same_item(now->outside, built.outside);
    if (pristine) return *kept;
  }
  kept = build_entry_place();
  // The entry file is part of the kept listing: the place is built with an empty one.
  write_bytes(kept->entry, "");
  const auto s = place_state(*kept);
  if (!s) throw Finding("cannot build the entry place in " + kept->run);
  built = *s;
  return *kept;
}
const std::set<std::string> OBSTACLES = {"taken.txt", "link", "flink", std::string(ENTRY_NAME)};

// Messages the entry reader may give, for an entry whose recorded path reads as `rel`.
std::vector<std::string> entry_errors(const std::optional<std::string>& rel) {
  const std::string name(ENTRY_NAME);
  std::vector<std::string> v = {
      "VaultError: 不是加密檔：" + name,
      "VaultError: 加密檔開頭壞了：" + name,
      "VaultError: 加密檔被改過或不屬於這個資料夾：" + name,
      "VaultError: 加密檔記的資料格式不對：" + name,
      "VaultError: 加密檔記的路徑不安全，已略過：" + name,
      "VaultError: 加密檔記的路徑跑到資料夾外面，已略過",
  };
  if (rel) {
    v.push_back("VaultError: 加密檔內容被改過或不完整：" + *rel);
    v.push_back("VaultError: 解出來的大小不對：" + *rel);
  }
  return v;
}

struct EntryRun {
  std::string meta_outcome, verify_outcome, decrypt_outcome;
  std::optional<DecryptedEntry> out;
};

// Reads the entry at p.entry, which holds `written`, three ways, with the vault's keys prepared
// once as a folder operation holds them, and checks what every outcome must leave behind.
EntryRun read_entry(const EntryPlace& p, const VaultKeys& keys, std::string_view written) {
  // The file's bytes afterwards (the buffer is kept: a sealed entry can be megabytes).
  static std::string after;
  EntryRun r;
  // The chunk buffers are made once (2 MiB); the directories it holds belong to one run.
  static Scratch scratch;
  scratch.dirs.clear();
  std::optional<std::string> rel;
  {
    Armed guard;
    try {
      Json meta = inside::open_entry(keys, p.entry).meta;
      r.meta_outcome = "ok";
      if (meta.contains("p") && meta["p"].is_string())
        if (auto c = recorded_components(meta["p"].get<std::string>())) rel = joined(*c);
    } catch (...) {
      r.meta_outcome = classify();
    }
    try {
      verify_entry(keys, p.entry, {}, {}, &scratch);
      r.verify_outcome = "ok";
    } catch (...) {
      r.verify_outcome = classify();
    }
    scratch.dirs.clear();
    try {
      r.out = decrypt_entry(keys, p.entry, p.folder, nullptr, {}, {}, {}, &scratch);
      r.decrypt_outcome =
          std::string("ok ") + (r.out->kind == EntryKind::dir ? "d" : "f") + " " + r.out->written;
    } catch (...) {
      r.decrypt_outcome = classify();
    }
    scratch.dirs.clear();
  }
  expect_no_outside_writes();
  const auto allowed = entry_errors(rel);
  for (const auto* o : {&r.meta_outcome, &r.verify_outcome, &r.decrypt_outcome}) {
    if (*o == "ok" || starts_with(*o, "ok ") || starts_with(*o, "OsError: ")) continue;
    expect_one_of(*o, allowed, "entry reader");
  }
  if (starts_with(r.meta_outcome, "OsError") || starts_with(r.verify_outcome, "OsError"))
    throw Finding("reading an entry without writing failed with " + r.meta_outcome + " / " +
                  r.verify_outcome);
  read_bytes_into(p.entry, after);
  if (after != written) throw Finding("the entry file changed");
  if (auto left = partial_left(p.folder, r.out ? r.out->dest : std::string()))
    throw Finding("a partial file was left: " + *left);
  if (const auto out = names_in(p.outside); !out || !out->empty())
    throw Finding("something was written to the folder outside");
  if (r.out) {
    if (r.meta_outcome != "ok") throw Finding("opened an entry whose metadata did not read");
    if (r.out->kind == EntryKind::file && r.verify_outcome != "ok")
      throw Finding("opened an entry that checking refused: " + r.verify_outcome);
    if (!rel || r.out->rel != *rel) throw Finding("opened under a path that is not the recorded one");
    char real[PATH_MAX];
    const std::string parent = pf::parent(r.out->dest);
    if (!::realpath(parent.c_str(), real) || !is_within(real, p.folder) ||
        !is_within(r.out->dest, p.folder) || r.out->dest == p.folder)
      throw Finding("opened outside the folder: " + r.out->dest);
    struct stat st {};
    if (::lstat(r.out->dest.c_str(), &st) != 0 ||
        (r.out->kind == EntryKind::file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)))
      throw Finding("what was opened is not at " + r.out->dest);
  }
  return r;
}

// entry_sealed: the metadata plaintext and the chunk layout, sealed to the fixed vault. The
// layout is kept from input to input with its chunks' buffers (a full chunk is 1 MiB), and only
// the first `count` chunks are this input's.
struct SealedLayout {
  std::string meta;
  std::vector<ChunkSpec> chunks;
  size_t count = 0;
  std::span<const ChunkSpec> used() const { return {chunks.data(), count}; }
};
void parse_sealed(std::span<const uint8_t> d, SealedLayout& s) {
  size_t pos = 0;
  auto u16 = [&]() -> size_t {
    size_t v = 0;
    if (pos < d.size()) v = d[pos++];
    if (pos < d.size()) v |= size_t{d[pos++]} << 8;
    return v;
  };
  const size_t meta_len = std::min(u16(), d.size() - pos);
  s.meta.assign(reinterpret_cast<const char*>(d.data()) + pos, meta_len);
  pos += meta_len;
  s.count = 0;
  int full = 0;
  while (pos < d.size() && s.count < 8) {
    const uint8_t h = d[pos++];
    if (s.chunks.size() == s.count) s.chunks.emplace_back();
    ChunkSpec& c = s.chunks[s.count];
    const uint64_t k = h >> 2;
    c.index = k == 0 ? s.count : k - 1;
    c.last = h & 1;
    if ((h & 2) && full < 2) {
      ++full;
      c.plain.assign(CHUNK, h);
    } else {
      const size_t len = std::min(u16(), d.size() - pos);
      c.plain.assign(d.begin() + static_cast<std::ptrdiff_t>(pos),
                     d.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos += len;
    }
    ++s.count;
  }
}

}  // namespace

std::string check_entry_sealed(std::span<const uint8_t> d) {
  static SealedLayout s;
  static Bytes sealed;
  static std::string got;
  parse_sealed(d, s);
  const std::span<const ChunkSpec> chunks = s.used();
  const EntryPlace p = entry_place();
  seal_entry_into(sealed, s.meta, chunks);
  const std::string_view written(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  write_bytes(p.entry, written);

  // What an honest reader must make of it.
  const size_t n = chunks.size();
  bool layout_ok = n > 0;
  uint64_t content_size = 0;
  for (size_t j = 0; j < n && layout_ok; ++j) {
    const auto& c = chunks[j];
    layout_ok = c.index == j && c.last == (j + 1 == n) && (j + 1 == n || c.plain.size() == CHUNK);
    content_size += c.plain.size();
  }
  const Json meta = parsed_or_discarded(s.meta);
  const bool is_object = !meta.is_discarded() && meta.is_object();
  const bool dir = is_object && meta.contains("t") && meta["t"] == "d";
  std::optional<std::vector<std::string>> parts;
  if (is_object && meta.contains("p") && meta["p"].is_string())
    parts = recorded_components(meta["p"].get<std::string>());

  const EntryRun r = read_entry(p, fixed_keys(), written);
  if (!is_object && r.meta_outcome == "ok") throw Finding("metadata that is no JSON object was read");
  if (r.out && r.out->kind == EntryKind::file) {
    if (!layout_ok) throw Finding("opened an entry whose chunks are out of order or cut");
    // The chunks' plaintexts one after another, compared in place.
    read_bytes_into(r.out->dest, got);
    bool same = got.size() == content_size;
    size_t at = 0;
    for (size_t j = 0; j < n && same; ++j) {
      const Bytes& plain = chunks[j].plain;
      same = plain.empty() || std::memcmp(got.data() + at, plain.data(), plain.size()) == 0;
      at += plain.size();
    }
    if (!same) throw Finding("the opened file does not hold the sealed content");
  }
  if (r.verify_outcome == "ok" && !dir && !layout_ok)
    throw Finding("checking passed an entry whose chunks are out of order or cut");
  if (r.out && (r.out->kind == EntryKind::dir) != dir) throw Finding("opened as the wrong kind");

  // An entry with nothing but a kind, a safe path that meets nothing in the way, and the right
  // size must open.
  bool plain_record = is_object && parts && meta.contains("p");
  if (plain_record) {
    for (const auto& [key, value] : meta.items())
      if (key != "t" && key != "p" && key != "sz") plain_record = false;
    if (meta.contains("t") && !meta["t"].is_string()) plain_record = false;
    if (OBSTACLES.count(parts->front())) plain_record = false;
    size_t total = 0;
    for (const auto& c : *parts) {
      if (c.size() > 200) plain_record = false;
      total += c.size() + 1;
    }
    if (total > 2000) plain_record = false;
    if (!dir) {
      plain_record = plain_record && layout_ok && meta.contains("sz") &&
                     meta["sz"].is_number_unsigned() && meta["sz"].get<uint64_t>() == content_size;
    }
  }
  if (plain_record && !r.out)
    throw Finding("a sound entry did not open: " + r.decrypt_outcome);
  return r.meta_outcome + " | " + r.verify_outcome + " | " + r.decrypt_outcome;
}

std::string check_entry_raw(std::span<const uint8_t> d) {
  const EntryPlace p = entry_place();
  const std::string_view written(reinterpret_cast<const char*>(d.data()), d.size());
  write_bytes(p.entry, written);
  const EntryRun r = read_entry(p, fixed_keys(), written);
  return r.meta_outcome + " | " + r.verify_outcome + " | " + r.decrypt_outcome;
}

}  // namespace fk::fuzz
