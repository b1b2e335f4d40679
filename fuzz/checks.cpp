#include "fuzz/checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <typeinfo>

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

// ---- the fixed vault ---------------------------------------------------------------------------

// Each made once: every input of every target needs them.
const SecretBytes& fixed_priv() {
  static const SecretBytes k = [] {
    SecretBytes b(32);
    for (size_t i = 0; i < 32; ++i) b.data()[i] = static_cast<uint8_t>(7 * i + 3);
    return b;
  }();
  return k;
}

const Bytes& fixed_pub() {
  static const Bytes pub = [] {
    auto p = x25519_public(fixed_priv().span());
    return Bytes(p.begin(), p.end());
  }();
  return pub;
}

// The record as the entry reader needs it: id and public key.
const Record& fixed_record() {
  static const Record v = [] {
    Record r = Record::object();
    r["magic"] = "ZVFK";
    r["v"] = 1;
    r["id"] = std::string(FIXED_ID);
    r["pub"] = b64(fixed_pub());
    return r;
  }();
  return v;
}

// The fixed vault's keys as the entry reader holds them while it works.
const VaultKeys& fixed_keys() {
  static const VaultKeys k(fixed_record(), fixed_priv());
  return k;
}

const Json& fixed_key_record() {
  static const Json record = [] {
    Json k = Json::object();
    k["magic"] = "ZVFKKEY";
    k["v"] = 1;
    k["kid"] = std::string(FIXED_KID);
    k["label"] = "FUZZ";
    Bytes secret(32);
    for (size_t i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
    k["secret"] = b64(secret);
    k["created"] = "2024-01-01 00:00";
    k["vaults"] = Json::array();
    k["check"] = inside::key_check(key_file_secret(k, 0));
    return k;
  }();
  return record;
}

// The key entry of the fixed key in the fixed vault, for the key secret of `serial`.
Json fixed_key_entry(uint32_t serial) {
  const SecretBytes secret = key_file_secret(fixed_key_record(), serial);
  Bytes nonce(GCM_NONCE, 0x42);
  Json e = Json::object();
  e["kid"] = std::string(FIXED_KID);
  e["label"] = "FUZZ";
  e["nonce"] = b64(nonce);
  e["ct"] = b64(gcm_seal(secret.span(), nonce, inside::aad(FIXED_ID, "key:" + std::string(FIXED_KID)),
                         fixed_priv().span()));
  e["created"] = "2024-01-01 00:00";
  return e;
}

// ---- small helpers -----------------------------------------------------------------------------

std::string text_of(std::span<const uint8_t> d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

void write_bytes(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (fd < 0 || done != bytes.size()) throw Finding("cannot write the input file " + path);
}

// The whole file into `out` (whose room is kept from call to call); empty when it cannot be read.
void read_bytes_into(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
}

std::string read_bytes(const std::string& path) {
  std::string out;
  read_bytes_into(path, out);
  return out;
}

bool is_within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// Nothing was refused by the write guard.
void expect_no_outside_writes() {
  const auto refused = take_refused_writes();
  if (!refused.empty()) throw Finding("wrote outside the throw-away folder: " + refused.front());
}

// The outcome of the exception in flight, as text; a kind the core does not document is a
// finding. An operating-system error must concern a path inside the throw-away folder.
std::string classify() {
  try {
    throw;
  } catch (const Finding&) {
    throw;
  } catch (const WrongSecret&) {
    return "WrongSecret";
  } catch (const FolderBusy& e) {
    return std::string("FolderBusy: ") + e.what();
  } catch (const VaultError& e) {
    return std::string("VaultError: ") + e.what();
  } catch (const RuleError& e) {
    return std::string("RuleError: ") + e.what();
  } catch (const ForeignKey&) {
    throw Finding("a logic failure (ForeignKey) from reading an input");
  } catch (const Interrupted&) {
    throw Finding("Interrupted without a request to stop");
  } catch (const NotTouched&) {
    return "NotTouched";
  } catch (const OsError& e) {
    if (!e.path().empty() && !is_within(pf::absolute(e.path()), sandbox_root()))
      throw Finding("an operating-system error about a path outside: " + e.path());
    const char* name = strerrorname_np(e.code().value());
    return std::string("OsError: ") + (name ? name : std::to_string(e.code().value()));
  } catch (const std::exception& e) {
    throw Finding(std::string("an undocumented error kind (") + typeid(e).name() + "): " + e.what());
  } catch (...) {
    throw Finding("a thrown value that is no exception");
  }
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void expect_one_of(const std::string& outcome, const std::vector<std::string>& allowed,
                   const char* what) {
  for (const auto& a : allowed)
    if (outcome == a) return;
  throw Finding(std::string(what) + ": unexpected outcome «" + outcome + "»");
}

// Whether a parsed wrap record asks for scrypt work cheap enough to run for every input, and
// whether the core must refuse it before any work (beyond its bounds, or not numbers at all).
struct ScryptCost {
  bool cheap = false;
  bool refused = false;
};
ScryptCost scrypt_cost(const Json& wrap) {
  ScryptCost c;
  if (!wrap.is_object()) return {false, true};
  uint64_t v[3];
  const char* keys[3] = {"n", "r", "p"};
  for (int i = 0; i < 3; ++i) {
    auto it = wrap.find(keys[i]);
    if (it == wrap.end() || !it->is_number_unsigned()) return {false, true};
    v[i] = it->get<uint64_t>();
  }
  uint64_t nr = 0, mem = 0, work = 0;
  const bool overflow = __builtin_mul_overflow(v[0], v[1], &nr) ||
                        __builtin_mul_overflow(nr, uint64_t{128}, &mem) ||
                        __builtin_mul_overflow(nr, v[2], &work);
  const bool pow2 = v[0] >= 2 && (v[0] & (v[0] - 1)) == 0;
  const bool within = pow2 && v[1] > 0 && v[2] > 0 && !overflow && mem <= (uint64_t{1} << 30) &&
                      work <= 4 * uint64_t{131072} * 8;
  c.refused = !within;
  c.cheap = within && work <= 4096;
  return c;
}

// The independent reading of a recorded relative path: its components, or nullopt when unsafe.
std::optional<std::vector<std::string>> recorded_components(const std::string& s) {
  if (s.empty() || s.find('\0') != std::string::npos || s.find(':') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> parts{""};
  for (char c : s) {
    if (c == '/' || c == '\\')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The names directly in a directory, sorted; nullopt when it cannot be read.
std::optional<std::vector<std::string>> names_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Every partial file left anywhere below `dir` (links are not followed): a file whose name ends
// in PART, as opening names them and locking wipes them. A recorded path may itself hold PART
// (in a folder's name, or at the end of the opened file's name), so `opened`, the file the
// reader wrote, is not one.
std::optional<std::string> partial_left(const std::string& dir, const std::string& opened) {
  const auto names = names_in(dir);
  if (!names) return std::nullopt;
  for (const auto& n : *names) {
    const std::string path = dir + "/" + n;
    struct stat st {};
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
      if (auto left = partial_left(path, opened)) return left;
    } else if (n.ends_with(PART) && path != opened) {
      return path;
    }
  }
  return std::nullopt;
}

// ---- entries -----------------------------------------------------------------------------------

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
      r.decrypt_outcome = "ok " + r.out->kind + " " + r.out->written;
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
    if (r.out->kind == "f" && r.verify_outcome != "ok")
      throw Finding("opened an entry that checking refused: " + r.verify_outcome);
    if (!rel || r.out->rel != *rel) throw Finding("opened under a path that is not the recorded one");
    char real[PATH_MAX];
    const std::string parent = pf::parent(r.out->dest);
    if (!::realpath(parent.c_str(), real) || !is_within(real, p.folder) ||
        !is_within(r.out->dest, p.folder) || r.out->dest == p.folder)
      throw Finding("opened outside the folder: " + r.out->dest);
    struct stat st {};
    if (::lstat(r.out->dest.c_str(), &st) != 0 ||
        (r.out->kind == "f" ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)))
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
  const Json meta = Json::parse(s.meta, nullptr, false);
  const bool is_object = !meta.is_discarded() && meta.is_object();
  const bool dir = is_object && meta.contains("t") && meta["t"] == "d";
  std::optional<std::vector<std::string>> parts;
  if (is_object && meta.contains("p") && meta["p"].is_string())
    parts = recorded_components(meta["p"].get<std::string>());

  const EntryRun r = read_entry(p, fixed_keys(), written);
  if (!is_object && r.meta_outcome == "ok") throw Finding("metadata that is no JSON object was read");
  if (r.out && r.out->kind == "f") {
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
  if (r.out && (r.out->kind == "d") != dir) throw Finding("opened as the wrong kind");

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

// ---- the vault file ----------------------------------------------------------------------------

const std::string DAMAGED = "VaultError: 加密資料夾的設定檔格式不對";

std::string check_vault(std::span<const uint8_t> d) {
  const std::string run = fresh_run_dir();
  const std::string folder = run + "/v";
  ::mkdir(folder.c_str(), 0700);
  const std::string file = vault_path(folder);
  write_bytes(file, text_of(d));

  std::string outcome;
  Record v;
  {
    Armed guard;
    try {
      v = load_vault(folder);
      outcome = "loaded";
    } catch (...) {
      outcome = classify();
    }
  }
  expect_no_outside_writes();
  if (outcome != "loaded") {
    if (outcome != DAMAGED && !starts_with(outcome, "VaultError: 加密資料夾的設定檔讀不出來："))
      throw Finding("load_vault: unexpected outcome «" + outcome + "»");
    if (read_bytes(file) != text_of(d)) throw Finding("loading changed the vault file");
    return outcome;
  }
  // What loading promises.
  if (!v.is_object() || v.value("magic", Json()) != "ZVFK" || v.value("v", Json()) != 1 ||
      !v["id"].is_string() || v["id"].get<std::string>().size() != 32 ||
      v["id"].get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos)
    throw Finding("load_vault accepted a record without magic, version or id");
  // The typed view the window and the tool show a record through reads every member, whatever
  // its type in the file.
  try {
    const VaultView view(v);
    if (view.id() != v["id"].get<std::string>()) throw Finding("the view reads another id");
    const int fails = view.pin_fails();
    if (fails < 0 || fails > PIN_MAX_FAILS || (!view.has_pin() && fails != 0))
      throw Finding("the view reads a PIN count of " + std::to_string(fails));
    (void)view.created();
    (void)view.pin_user();
    for (const KeyEntry& k : view.keys()) {
      (void)k.name();
      (void)k.created();
      if (!view.has_key(k.kid())) throw Finding("the view lists a key it does not have");
    }
  } catch (const Finding&) {
    throw;
  } catch (...) {
    throw Finding("the typed view of a loaded record failed: " + classify());
  }

  const SecretBytes priv = fixed_priv();
  const bool ours = v["id"] == FIXED_ID;
  {
    Armed guard;
    // The password, with the record's own scrypt parameters when they are cheap (or refused).
    const Json pw = v.contains("pw") ? v["pw"] : Json();
    const ScryptCost cost = scrypt_cost(pw);
    if (cost.cheap || cost.refused) {
      std::string o;
      try {
        SecretBytes got = unlock_password(v, FIXED_PASSWORD);
        if (!(got == priv)) throw Finding("the password opened a key that is not the vault's");
        o = "password opens";
      } catch (...) {
        o = classify();
      }
      if (cost.refused && o != DAMAGED)
        throw Finding("a wrap beyond the scrypt bounds gave «" + o + "»");
      if (o != "password opens" && o != "WrongSecret" && o != DAMAGED)
        throw Finding("unlock_password: unexpected outcome «" + o + "»");
      outcome += " | " + o;
    } else {
      outcome += " | costly scrypt skipped";
    }
    (void)inside::priv_ok(v, priv.span());

    // The key entries, with the fixed key (its secret as made on serial 0).
    std::string o;
    try {
      SecretBytes got = unlock_key(v, fixed_key_record(), key_file_secret(fixed_key_record(), 0));
      if (!(got == priv)) throw Finding("the key opened a key that is not the vault's");
      o = "key opens";
    } catch (...) {
      o = classify();
    }
    if (o != "key opens" && o != "WrongSecret") throw Finding("unlock_key: unexpected outcome «" + o + "»");
    outcome += " | " + o;
    std::vector<PluggedKey> plugged;
    plugged.push_back({"/k", fixed_key_record(), key_file_secret(fixed_key_record(), 0)});
    (void)matching_key(v, plugged);

    // Entries read and written with this record.
    const Bytes entry = seal_entry(R"({"t": "f", "p": "a.txt", "sz": 0})", {{0, true, {}}});
    write_bytes(folder + "/" + std::string(ENTRY_NAME),
                std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()));
    try {
      (void)entry_meta(priv, v, folder + "/" + std::string(ENTRY_NAME));
      o = "entry reads";
    } catch (...) {
      o = classify();
    }
    const std::string foreign = "VaultError: 加密檔被改過或不屬於這個資料夾：" + std::string(ENTRY_NAME);
    if (o != "entry reads" && o != foreign && o != DAMAGED)
      throw Finding("entry_meta: unexpected outcome «" + o + "»");
    if (o == "entry reads" && (!ours || unb64(v["pub"].get<std::string>()) != fixed_pub()))
      throw Finding("an entry of the fixed vault read with another vault's record");
    outcome += " | " + o;
    try {
      Json m = Json::object();
      m["t"] = "d";
      m["p"] = "d";
      encrypt_entry(v, folder + "/new.fkk", m, std::nullopt);
      o = "entry writes";
    } catch (...) {
      o = classify();
    }
    if (o != "entry writes" && o != DAMAGED)
      throw Finding("encrypt_entry: unexpected outcome «" + o + "»");
    outcome += " | " + o;

    // What was loaded saves and loads back the same.
    try {
      save_vault(folder, v);
      if (load_vault(folder) != v) throw Finding("the record did not survive saving and loading");
    } catch (const Finding&) {
      throw;
    } catch (...) {
      throw Finding("saving a loaded record failed: " + classify());
    }
  }
  expect_no_outside_writes();
  return outcome;
}

// ---- the PIN record --------------------------------------------------------------------------

// Input: a mode byte; with bit 0 set, a 16-bit length, the PIN record's JSON text, then the
// content to seal for this account (which replaces the record's "dpapi"); otherwise the PIN
// record's JSON text alone.
std::string check_pin(std::span<const uint8_t> d) {
  if (d.empty()) return "empty";
  const bool seal = d[0] & 1;
  std::string record_text, sealed_content;
  if (seal) {
    size_t len = d.size() > 1 ? d[1] : 0;
    if (d.size() > 2) len |= size_t{d[2]} << 8;
    const size_t start = std::min<size_t>(3, d.size());
    len = std::min(len, d.size() - start);
    record_text = text_of(d.subspan(start, len));
    sealed_content = text_of(d.subspan(start + len));
  } else {
    record_text = text_of(d.subspan(1));
  }
  Json rec = Json::parse(record_text, nullptr, false);
  if (rec.is_discarded()) {
    // Not JSON: the text stands where the record belongs, as far as a vault file can hold it.
    rec = Json(record_text);
    try {
      (void)rec.dump();
    } catch (const Json::exception&) {
      return "not UTF-8";
    }
  }
  const std::string run = fresh_run_dir();
  const std::string folder = run + "/v";
  ::mkdir(folder.c_str(), 0700);
  if (seal && rec.is_object()) {
    try {
      rec["dpapi"] = b64(seal_for_account(as_bytes(sealed_content)));
    } catch (const std::exception& e) {
      throw Finding(std::string("sealing failed in the throw-away folder: ") + e.what());
    }
  }
  Record v = fixed_record();
  v["pin"] = rec;
  save_vault(folder, v);
  const std::string file_before = read_bytes(vault_path(folder));
  const Json pin_before = v["pin"];

  // The counter as the state table reads it: a missing one is 0; one that is not a whole
  // number from 0 to 4 (negative, a fraction, past the limit, not a number) is at the limit.
  int64_t k = 0;
  if (rec.is_object() && rec.contains("fails")) {
    const Json& f = rec["fails"];
    k = PIN_MAX_FAILS;
    if (f.is_number_unsigned() && f.get<uint64_t>() < PIN_MAX_FAILS)
      k = static_cast<int64_t>(f.get<uint64_t>());
    else if (f.is_number_integer() && f.get<int64_t>() >= 0 && f.get<int64_t>() < PIN_MAX_FAILS)
      k = f.get<int64_t>();
    else if (f.is_number_float())
      for (int64_t whole = 0; whole < PIN_MAX_FAILS; ++whole)
        if (f.get<double>() == static_cast<double>(whole)) k = whole;
  }
  if (rec.is_object()) {
    const ScryptCost cost = scrypt_cost(rec);
    if (!cost.cheap && !cost.refused) return "costly scrypt skipped";
  }

  std::string o;
  {
    Armed guard;
    try {
      SecretBytes got = unlock_pin(folder, v, FIXED_PIN);
      if (!(got == fixed_priv())) throw Finding("the PIN opened a key that is not the vault's");
      o = "PIN opens";
    } catch (...) {
      o = classify();
    }
  }
  expect_no_outside_writes();
  Record after;
  try {
    after = load_vault(folder);
  } catch (const std::exception& e) {
    throw Finding(std::string("the vault file no longer loads: ") + e.what());
  }
  if (o == "PIN opens") {
    const bool was_zero = rec.contains("fails") && rec["fails"] == 0;
    if (was_zero && read_bytes(vault_path(folder)) != file_before)
      throw Finding("a right PIN with the counter at 0 wrote the vault file");
    if (after["pin"].is_object() && after["pin"].contains("fails") && after["pin"]["fails"] != 0)
      throw Finding("a right PIN left the counter at " + after["pin"]["fails"].dump());
  } else if (o == "WrongSecret") {
    if (k + 1 >= PIN_MAX_FAILS) {
      if (!after["pin"].is_null() || !v["pin"].is_null())
        throw Finding("the fifth wrong PIN did not discard the PIN");
    } else if (!after["pin"].is_object() || after["pin"]["fails"] != k + 1 ||
               v["pin"]["fails"] != k + 1) {
      throw Finding("a wrong PIN with the counter at " + std::to_string(k) + " left " +
                    after["pin"].dump());
    }
  } else if (starts_with(o, "VaultError: ")) {
    if (read_bytes(vault_path(folder)) != file_before || v["pin"] != pin_before)
      throw Finding("a PIN that could not be tried changed the vault");
  } else {
    throw Finding("unlock_pin: unexpected outcome «" + o + "»");
  }
  return o;
}

// ---- key files and the paths recorded in them --------------------------------------------------

// Two drives: A holds the key folder and the fixed vault at vaults/v (bound to the fixed key on
// this volume); B holds another vault at the same path and a plain folder.
struct KeyPlace {
  std::string a, b, key_file;
  std::vector<std::string> roots;
  uint32_t serial = 0;  // of the volume that holds them
  Record vault;         // the fixed vault as it lies on A
};
// Made once: the checks only read it, and write nothing but the key file.
const KeyPlace& key_place() {
  static KeyPlace made = [] {
    KeyPlace p;
    const std::string run = sandbox_root() + "/drives";
    ::mkdir(run.c_str(), 0700);
    p.a = run + "/A";
  p.b = run + "/B";
    for (const std::string& dir : {p.a, p.a + "/ZorvanFennik", p.a + "/vaults", p.a + "/vaults/v",
                                   p.b, p.b + "/vaults", p.b + "/vaults/v", p.b + "/x"})
      ::mkdir(dir.c_str(), 0700);
    p.vault = fixed_record();
    p.vault["keys"] = Json::array({fixed_key_entry(volume_serial(p.a))});
    write_bytes(vault_path(p.a + "/vaults/v"), json_file_text(p.vault));
    Record other = fixed_record();
    other["id"] = "0000000000000000000000000000beef";
    write_bytes(vault_path(p.b + "/vaults/v"), json_file_text(other));
    p.key_file = p.a + "/ZorvanFennik/k.fkkey";
    p.roots = {p.a, p.b};
    p.serial = volume_serial(p.a);
    return p;
  }();
  return made;
}

// What every plugged key and every vault found through keys must be.
std::string use_keys(const KeyPlace& p) {
  std::vector<PluggedKey> keys;
  std::vector<std::string> found;
  std::string o;
  const Record& v = p.vault;
  {
    Armed guard;
    try {
      keys = key_files(p.roots);
      found = find_vaults_from_keys(keys, p.roots);
    } catch (...) {
      throw Finding("the key scan failed: " + classify());
    }
    for (const auto& k : keys) {
      const Json& r = k.record;
      const Json kid = r.is_object() ? r.value("kid", Json()) : Json();
      if (!r.is_object() || r.value("magic", Json()) != "ZVFKKEY" || !kid.is_string() ||
          kid.get<std::string>().size() != 16 ||
          kid.get<std::string>().find_first_not_of("0123456789abcdef") != std::string::npos)
        throw Finding("the scan listed a file that is no key file");
      // The window's key line and the tool's list show the label, whatever its type in the file.
      try {
        if (KeyFileView(r).kid() != kid.get<std::string>())
          throw Finding("the key file's view reads another key id");
        const Json* label = member(r, "label");
        if (KeyFileView(r).label() != (label && label->is_string() ? *label : Json("")))
          throw Finding("the key file's view reads a label that is not the file's text");
      } catch (const Finding&) {
        throw;
      } catch (...) {
        throw Finding("the key file's view failed: " + classify());
      }
      std::string s;
      try {
        SecretBytes secret = key_file_secret(r, volume_serial(k.path));
        if (secret.size() != 32) throw Finding("a key secret that is not 32 bytes");
        if (!(secret == key_file_secret(r, volume_serial(k.path))))
          throw Finding("the key secret is not the same twice");
        if (k.secret.has_value() != (r.value("check", Json()) == inside::key_check(secret)))
          throw Finding("a key's secret does not follow its check value");
        s = "secret";
      } catch (...) {
        s = classify();
      }
      if (s != "secret" && !starts_with(s, "RuleError: "))
        throw Finding("key_file_secret: unexpected outcome «" + s + "»");
      if (s != "secret" && k.secret) throw Finding("a key without a secret was given one");
      o += " | key " + std::string(k.secret ? "with" : "without") + " secret";
      if (k.secret) {
        try {
          SecretBytes got = unlock_key(v, r, *k.secret);
          if (!(got == fixed_priv())) throw Finding("the key opened a key that is not the vault's");
          o += ", opens";
        } catch (...) {
          const std::string u = classify();
          if (u != "WrongSecret") throw Finding("unlock_key: unexpected outcome «" + u + "»");
          o += ", opens nothing";
        }
      }
    }
    const PluggedKey* m = matching_key(v, keys);
    if (m && (!m->secret || m->record.value("kid", Json()) != FIXED_KID))
      throw Finding("matching_key chose a key the vault does not list");
  }
  expect_no_outside_writes();
  // Each folder found lies on one of the drives, is a vault whose id a key records, and is
  // named once.
  std::set<std::string> seen;
  for (const auto& f : found) {
    bool on_drive = false;
    for (const auto& r : p.roots) on_drive = on_drive || is_within(f, r);
    if (!on_drive || f.find('\0') != std::string::npos)
      throw Finding("a folder found through a key lies off its drive: " + f);
    if (pf::absolute(f) != f) throw Finding("a folder found through a key is not in its plain form: " + f);
    if (!seen.insert(f).second) throw Finding("a folder found twice: " + f);
    Record found_v;
    try {
      found_v = load_vault(f);
    } catch (const std::exception&) {
      throw Finding("a folder found through a key is no vault: " + f);
    }
    bool recorded = false;
    for (const auto& k : keys)
      if (k.record.contains("vaults") && k.record["vaults"].is_array())
        for (const auto& e : k.record["vaults"])
          if (e.is_object() && e.value("id", Json()) == found_v["id"]) recorded = true;
    if (!recorded) throw Finding("a vault found that no key records: " + f);
    o += " | found " + f.substr(pf::parent(p.a).size());
  }
  return o.empty() ? "no keys" : o.substr(3);
}

// Input: a mode byte, then the key file's text. Mode bit 0 makes the check value fit this
// volume, bit 1 (without bit 0) fit another volume, as a copy's; with neither the check value
// stays as written.
std::string check_keyfile(std::span<const uint8_t> d) {
  if (d.empty()) return "empty";
  const KeyPlace& p = key_place();
  std::string text = text_of(d.subspan(1));
  if (d[0] & 3) {
    Json rec = Json::parse(text, nullptr, false);
    if (!rec.is_discarded() && rec.is_object()) {
      try {
        const uint32_t here = p.serial;
        rec["check"] = inside::key_check(key_file_secret(rec, (d[0] & 1) ? here : here + 1));
        text = rec.dump();
      } catch (const RuleError&) {
      } catch (const Json::exception&) {
      }
    }
  }
  write_bytes(p.key_file, text);
  return use_keys(p);
}

// Input: a path as recorded in an entry ("p") or in a key file's vault entry ("path").
std::string check_recorded_path(std::span<const uint8_t> d) {
  const std::string s = text_of(d);
  std::string o;
  // In an entry.
  const auto parts = recorded_components(s);
  const std::optional<std::string> rel = safe_rel(Json(s));
  if (rel.has_value() != parts.has_value()) throw Finding("safe_rel judged a path wrongly");
  const std::string folder = "/vault/folder";
  if (rel) {
    if (*rel != joined(*parts)) throw Finding("safe_rel changed the path: " + *rel);
    const std::string dest = pf::join(folder, *rel);
    if (!pf::is_inside(dest, folder) || pf::absolute(dest) != dest)
      throw Finding("a safe path leads elsewhere: " + dest);
    if (split_rel(*rel) != *parts) throw Finding("split_rel does not give the components back");
    try {
      (void)Json(*rel).dump();
      o = "safe " + *rel;
    } catch (const Json::exception&) {
      o = "safe (not UTF-8)";
    }
  } else {
    o = "unsafe";
  }
  // The lexical form every folder comparison uses.
  if (s.find('\0') == std::string::npos) {
    const std::string a = pf::absolute(s);
    if (a.empty() || a[0] != '/' || a.find("//") != std::string::npos ||
        a.find("/./") != std::string::npos || a.find("/../") != std::string::npos ||
        a.ends_with("/.") || a.ends_with("/..") || (a.size() > 1 && a.back() == '/'))
      throw Finding("absolute() left a path unnormalised: " + a);
    if (pf::absolute(a) != a) throw Finding("absolute() is not stable: " + a);
    if (a != "/" && !pf::is_inside(a, "/")) throw Finding("a path that does not lie inside /: " + a);
    if (pf::is_inside(a, a)) throw Finding("a path inside itself: " + a);
  }
  // In a key file's vault entry, found on two drives.
  const KeyPlace& p = key_place();
  Json key = fixed_key_record();
  key["check"] = inside::key_check(key_file_secret(key, p.serial));
  Json entry = Json::object();
  entry["id"] = std::string(FIXED_ID);
  entry["path"] = s;
  entry["name"] = "v";
  key["vaults"] = Json::array({entry});
  Json other = entry;
  other["id"] = "0000000000000000000000000000beef";
  key["vaults"].push_back(other);
  try {
    write_bytes(p.key_file, key.dump());
  } catch (const Json::exception&) {
    return o + " | not UTF-8";  // a key file holds JSON text, which cannot carry such a path
  }
  return o + " | " + use_keys(p);
}

// ---- settings ----------------------------------------------------------------------------------

std::string check_settings(std::span<const uint8_t> d) {
  sandbox_root();
  const std::string file = settings_path();
  if (!is_within(file, sandbox_root())) throw Finding("the settings file lies outside: " + file);
  ::mkdir(pf::parent(file).c_str(), 0700);
  const std::string text = text_of(d);
  write_bytes(file, text);

  // What the loader must give, read here independently of it.
  Settings want;
  const bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const Json j = bom ? Json(nullptr) : Json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    if (j.contains("vaults") && j["vaults"].is_array())
      for (const auto& e : j["vaults"])
        if (e.is_string()) want.vaults.push_back(e.get<std::string>());
    if (j.contains("zoom") && j["zoom"].is_number_float()) want.zoom = j["zoom"].get<double>();
    auto flag = [&](const char* key, bool& out) {
      if (j.contains(key) && j[key].is_boolean()) out = j[key].get<bool>();
    };
    flag("auto_open_key", want.auto_open_key);
    flag("auto_lock_key", want.auto_lock_key);
    flag("wipe", want.wipe);
    flag("guard", want.guard);
  }
  Settings got, again;
  bool saved = false;
  {
    Armed guard;
    got = load_settings();
    if (!std::isfinite(got.zoom)) throw Finding("a zoom that is not a finite number");
    saved = save_settings(got);
    again = load_settings();
  }
  expect_no_outside_writes();
  if (!(got == want)) throw Finding("load_settings did not take exactly the well-typed keys");
  if (!saved) throw Finding("saving the loaded settings failed");
  if (!(again == got)) throw Finding("the settings did not survive saving and loading");
  const Json written = Json::parse(read_bytes(file), nullptr, false);
  std::vector<std::string> keys;
  if (!written.is_discarded())
    for (const auto& [key, value] : written.items()) keys.push_back(key);
  if (keys != std::vector<std::string>{"vaults", "zoom", "auto_open_key", "auto_lock_key", "wipe",
                                       "guard"})
    throw Finding("the saved file does not hold exactly the six keys");
  std::string o = "vaults " + std::to_string(got.vaults.size()) + ", zoom " + Json(got.zoom).dump();
  for (auto [name, value] : {std::pair{"auto_open_key", got.auto_open_key},
                             {"auto_lock_key", got.auto_lock_key},
                             {"wipe", got.wipe},
                             {"guard", got.guard}})
    o += std::string(", ") + name + " " + (value ? "true" : "false");
  return o;
}

// ---- Base64 ------------------------------------------------------------------------------------

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The decoding the core promises: characters outside the alphabet are skipped; text after
// the padding, one character too many, or too little padding is wrong padding.
std::optional<Bytes> reference_unb64(std::string_view text, bool& non_ascii) {
  non_ascii = false;
  std::vector<int> body;
  size_t pad = 0;
  bool bad = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) non_ascii = true;
    if (c == '=') {
      ++pad;
    } else if (b64_value(c) >= 0) {
      if (pad > 0) bad = true;
      body.push_back(b64_value(c));
    }
  }
  const size_t rem = body.size() % 4;
  if (bad || non_ascii || rem == 1 || (rem == 2 && pad < 2) || (rem == 3 && pad < 1))
    return std::nullopt;
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (int v : body) {
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string check_base64(std::span<const uint8_t> d) {
  const std::string text = text_of(d);
  bool non_ascii = false;
  const auto want = reference_unb64(text, non_ascii);
  std::string o;
  try {
    const Bytes got = unb64(text);
    if (!want) throw Finding("unb64 accepted text with wrong padding or outside ASCII");
    if (got != *want) throw Finding("unb64 decoded differently from the alphabet");
    o = "decodes to " + std::to_string(got.size()) + " bytes";
  } catch (const Finding&) {
    throw;
  } catch (...) {
    o = classify();
    if (o != "RuleError: Incorrect padding" && o != "RuleError: Base64 text must be ASCII")
      throw Finding("unb64: unexpected outcome «" + o + "»");
    if (want) throw Finding("unb64 refused good text: " + o);
  }
  // Encoding the input as bytes: only the alphabet, padded to whole quads, and back again.
  const std::string enc = b64(d);
  if (enc.size() != 4 * ((d.size() + 2) / 3)) throw Finding("b64 gave the wrong length");
  const size_t pads = enc.size() - enc.find_last_not_of('=') - 1;
  if (!enc.empty() && pads != (3 - d.size() % 3) % 3) throw Finding("b64 padded wrongly");
  for (size_t i = 0; i < enc.size() - pads; ++i)
    if (b64_value(enc[i]) < 0) throw Finding("b64 wrote a character outside the alphabet");
  if (unb64(enc) != Bytes(d.begin(), d.end())) throw Finding("b64 did not decode back");
  return o;
}

}  // namespace

// ---- seeds -------------------------------------------------------------------------------------

void seal_entry_into(Bytes& out, std::string_view meta, std::span<const ChunkSpec> chunks) {
  // The fixed ephemeral key's agreement with the fixed vault, made once.
  struct Sealing {
    Bytes head;  // magic, ephemeral public key, metadata nonce
    Bytes aad, nonce;
    SecretBytes meta_key, data_key;
  };
  static const Sealing k = [] {
    SecretBytes eph(32);
    for (size_t i = 0; i < 32; ++i) eph.data()[i] = static_cast<uint8_t>(0x30 + i);
    const auto eph_pub = x25519_public(eph.span());
    const Bytes& vpub = fixed_pub();
    const SecretBytes shared = x25519_agree(eph.span(), vpub);
    auto [meta_key, data_key] = inside::file_keys(shared, eph_pub, vpub);
    Sealing z;
    z.aad.assign(FILE_MAGIC.begin(), FILE_MAGIC.end());
    z.aad.insert(z.aad.end(), eph_pub.begin(), eph_pub.end());
    z.aad.insert(z.aad.end(), FIXED_ID.begin(), FIXED_ID.end());
    z.nonce.assign(GCM_NONCE, 0x11);
    z.head.assign(FILE_MAGIC.begin(), FILE_MAGIC.end());
    z.head.insert(z.head.end(), eph_pub.begin(), eph_pub.end());
    z.head.insert(z.head.end(), z.nonce.begin(), z.nonce.end());
    z.meta_key = std::move(meta_key);
    z.data_key = std::move(data_key);
    return z;
  }();
  out = k.head;
  const uint32_t m = static_cast<uint32_t>(meta.size() + GCM_TAG);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(m >> (8 * i)));
  const Bytes block = gcm_seal(k.meta_key.span(), k.nonce, k.aad, as_bytes(meta));
  out.insert(out.end(), block.begin(), block.end());
  size_t total = out.size();
  for (const auto& c : chunks) total += c.plain.size() + GCM_TAG;
  size_t at = out.size();
  out.resize(total);
  Gcm gcm(k.data_key.span());
  for (const auto& c : chunks) {
    gcm.seal(inside::chunk_nonce(c.index, c.last), k.aad, c.plain.data(), c.plain.size(), out.data() + at);
    at += c.plain.size() + GCM_TAG;
  }
}

Bytes seal_entry(std::string_view meta, const std::vector<ChunkSpec>& chunks) {
  Bytes out;
  seal_entry_into(out, meta, chunks);
  return out;
}

Bytes sealed_input(std::string_view meta, const std::vector<ChunkSpec>& chunks) {
  Bytes in(2 + meta.size());
  in[0] = static_cast<uint8_t>(meta.size());
  in[1] = static_cast<uint8_t>(meta.size() >> 8);
  std::memcpy(in.data() + 2, meta.data(), meta.size());
  for (size_t j = 0; j < chunks.size(); ++j) {
    const auto& c = chunks[j];
    const uint8_t k = c.index == j ? 0 : static_cast<uint8_t>(c.index + 1);
    in.push_back(static_cast<uint8_t>(k << 2 | (c.last ? 1 : 0)));
    in.push_back(static_cast<uint8_t>(c.plain.size()));
    in.push_back(static_cast<uint8_t>(c.plain.size() >> 8));
    in.insert(in.end(), c.plain.begin(), c.plain.end());
  }
  return in;
}

std::string fixed_vault_text() {
  Record v = fixed_record();
  v["created"] = "2024-01-01 00:00";
  v["pw"] = inside::wrap_secret(FIXED_ID, "pw", fixed_priv(), FIXED_PASSWORD, ScryptParams{16, 1, 1});
  v["pin"] = nullptr;
  v["keys"] = Json::array({fixed_key_entry(0)});
  return json_file_text(v);
}

std::string fixed_key_text() { return json_file_text(fixed_key_record()); }

std::pair<std::string, std::string> fixed_pin_parts() {
  Record wrap = inside::wrap_secret(FIXED_ID, "pin", fixed_priv(), FIXED_PIN, ScryptParams{16, 1, 1});
  Json rec = Json::object();
  rec["salt"] = wrap["salt"];
  rec["n"] = wrap["n"];
  rec["r"] = wrap["r"];
  rec["p"] = wrap["p"];
  rec["dpapi"] = "";
  rec["fails"] = 0;
  rec["user"] = "fuzz";
  Json sealed = Json::object();
  sealed["nonce"] = wrap["nonce"];
  sealed["ct"] = wrap["ct"];
  return {rec.dump(), json_inline_text(sealed)};
}

std::string printable(const std::string& outcome) {
  const std::string quoted = Json(outcome).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"entry_sealed", check_entry_sealed}, {"entry_raw", check_entry_raw},
      {"vault", check_vault},               {"pin", check_pin},
      {"keyfile", check_keyfile},           {"settings", check_settings},
      {"recorded_path", check_recorded_path}, {"base64", check_base64},
  };
  return all;
}

Check find_target(std::string_view name) {
  for (const auto& t : targets())
    if (name == t.name) return t.check;
  return nullptr;
}

}  // namespace fk::fuzz
