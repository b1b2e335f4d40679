#include "fk_core/entry.h"

#include <cmath>
#include <cstring>
#include <tuple>

#include "fk_core/errors.h"
#include "fk_core/platform/faults.h"

namespace fk {
namespace {

namespace pf = platform;

constexpr std::string_view KDF_INFO = "ZVFK file v1";
constexpr size_t STORED_CHUNK = CHUNK + GCM_TAG;
constexpr uint32_t RESTORE_MASK = 39;
// Permission bits kept and given back: never set-user-id or set-group-id.
constexpr uint32_t KEPT_MODE = 01777;
// Whole blocks of zeros this large, aligned in the file, are left as holes when writing back.
constexpr size_t HOLE_BLOCK = 4096;
// Given when an entry does not record permissions: private to the owner.
constexpr uint32_t DEFAULT_FILE_MODE = 0600;
constexpr uint32_t DEFAULT_DIR_MODE = 0700;

// The vault file is only checked for its magic, version and id when it is loaded: a damaged
// public key or id shows here, as a damaged vault file.
const std::string VAULT_DAMAGED = "加密資料夾的設定檔格式不對";

const std::string& record_text(const Record& v, const char* key) {
  auto it = v.is_object() ? v.find(key) : v.end();
  if (it == v.end() || !it->is_string()) throw VaultError(VAULT_DAMAGED);
  return it->get_ref<const std::string&>();
}

Bytes vault_pub(const Record& v) {
  Bytes pub;
  try {
    pub = unb64(record_text(v, "pub"));
  } catch (const RuleError&) {
    throw VaultError(VAULT_DAMAGED);
  }
  if (pub.size() != X25519_LEN) throw VaultError(VAULT_DAMAGED);
  return pub;
}

Bytes make_aad(std::span<const uint8_t> eph_pub, const std::string& id) {
  Bytes aad(FILE_MAGIC.begin(), FILE_MAGIC.end());
  aad.insert(aad.end(), eph_pub.begin(), eph_pub.end());
  aad.insert(aad.end(), id.begin(), id.end());
  return aad;
}

void put_u32le(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
}

uint32_t get_u32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool is_dir_record(const Json& meta) {
  auto t = meta.find("t");
  return t != meta.end() && t->is_string() && *t == "d";
}

int64_t recorded_size(const Json& meta) { return meta.value("sz", int64_t{-1}); }

std::string entry_name(const std::string& path) { return pf::file_name(path); }

// "報告.docx" -> ("報告", ".docx"); "a.tar.gz" -> ("a.tar", ".gz"); ".env" -> (".env", "").
std::pair<std::string, std::string> split_ext(const std::string& name) {
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return {name, ""};
  bool other_before = false;
  for (size_t i = 0; i < dot; ++i)
    if (name[i] != '.') other_before = true;
  if (!other_before) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The first free "base (n)ext" beside `wanted`.
std::string numbered_name(const pf::Dir& dir, const std::string& wanted) {
  auto [base, ext] = split_ext(wanted);
  for (int n = 1;; ++n) {
    std::string candidate = base + " (" + std::to_string(n) + ")" + ext;
    if (dir.kind_of(candidate) == pf::Kind::none) return candidate;
  }
}

bool same_content(const pf::Dir& dir, const std::string& a, const std::string& b,
                  Scratch& buffers) {
  if (buffers.a.size() < CHUNK || buffers.b.size() < CHUNK) {  // a cache made without them
    buffers.a.resize(STORED_CHUNK);
    buffers.b.resize(STORED_CHUNK);
  }
  pf::File fa = dir.open_read(a), fb = dir.open_read(b);
  for (;;) {
    size_t na = fa.read(buffers.a.data(), CHUNK);
    size_t nb = fb.read(buffers.b.data(), CHUNK);
    if (na != nb || std::memcmp(buffers.a.data(), buffers.b.data(), na) != 0) return false;
    if (na < CHUNK) return true;
  }
}

// Authenticates the chunks of an opened entry in order and hands each plaintext to `sink`;
// returns the plaintext length. The last flag comes from the position reached against the
// entry's size, never from a marker in the data.
uint64_t read_chunks(OpenedEntry& e, const std::string& rel, const Cancel& cancel, Scratch& scratch,
                     const std::function<void(const uint8_t*, size_t)>& sink) {
  uint8_t* buf = scratch.a.data();
  uint64_t pos = e.offset, plain = 0;
  for (uint64_t i = 0;; ++i) {
    if (cancel && cancel()) throw Interrupted();
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(STORED_CHUNK, e.size > pos ? e.size - pos : 0));
    size_t got = e.file.read_at(buf, want, pos);
    pos += got;
    const bool last = got < want || pos >= e.size;
    if (!e.data.open(_chunk_nonce(i, last), e.aad, buf, got, buf))
      throw VaultError("加密檔內容被改過或不完整：" + rel);
    plain += got - GCM_TAG;
    sink(buf, got - GCM_TAG);
    if (last) return plain;
  }
}

}  // namespace

Scratch::Scratch() : a(STORED_CHUNK), b(STORED_CHUNK) {}

Scratch::Scratch(bool buffers) : a(buffers ? STORED_CHUNK : 0), b(buffers ? STORED_CHUNK : 0) {}

const pf::Dir& Scratch::dir(const std::string& folder, const std::vector<std::string>& parts,
                            size_t depth_wanted, bool create) {
  constexpr size_t MAX_OPEN = 128;  // bounds the descriptors held
  std::string key = folder;
  const pf::Dir* top = root;
  if (!top) {
    auto it = dirs.find(key);
    if (it == dirs.end()) {
      if (dirs.size() >= MAX_OPEN) dirs.clear();
      it = dirs.emplace(key, pf::Dir::open(folder)).first;
    }
    top = &it->second;
  }
  if (depth_wanted == 0) return *top;
  // The directories on the way: from the cache, into it while it has room, else held here
  // only until the next one is open (two descriptors at a time, however deep the tree).
  const pf::Dir* d = top;
  pf::Dir passing[2];
  for (size_t i = 0; i + 1 < depth_wanted; ++i) {
    key += '/';
    key += parts[i];
    if (auto it = dirs.find(key); it != dirs.end()) {
      d = &it->second;
      continue;
    }
    pf::Dir child = d->child(parts[i], create);
    if (dirs.size() < MAX_OPEN) {
      d = &dirs.emplace(key, std::move(child)).first->second;
    } else {
      passing[i % 2] = std::move(child);
      d = &passing[i % 2];
    }
  }
  key += '/';
  key += parts[depth_wanted - 1];
  if (auto it = dirs.find(key); it != dirs.end()) return it->second;
  pf::Dir last = d->child(parts[depth_wanted - 1], create);
  if (dirs.size() >= MAX_OPEN) {
    // Full: the directory asked for starts a fresh cache (the folder's own entry, opened by
    // path, goes too; with `root` there is none).
    std::map<std::string, pf::Dir> fresh;
    dirs.swap(fresh);
  }
  return dirs.emplace(key, std::move(last)).first->second;
}

std::vector<std::string> split_rel(const std::string& rel) {
  std::vector<std::string> parts;
  for (size_t i = 0;;) {
    size_t j = rel.find(pf::SEP, i);
    parts.push_back(rel.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts;
}

EntryMeta read_meta(const Json& meta, const std::string& name) {
  const std::string bad = "加密檔記的資料格式不對：" + name;
  if (!meta.is_object()) throw VaultError(bad);
  EntryMeta m;
  m.dir = is_dir_record(meta);
  m.rel = safe_rel(meta.contains("p") ? meta["p"] : Json());
  auto whole = [&](const char* key, uint64_t max) -> std::optional<uint64_t> {
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > max) throw VaultError(bad);
      return it->get<uint64_t>();
    }
    if (it->is_number_integer() && it->get<int64_t>() >= 0 &&
        static_cast<uint64_t>(it->get<int64_t>()) <= max)
      return static_cast<uint64_t>(it->get<int64_t>());
    throw VaultError(bad);
  };
  auto seconds = [&](const char* key) -> std::optional<double> {
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    if (!it->is_number() || !std::isfinite(it->get<double>())) throw VaultError(bad);
    return it->get<double>();
  };
  if (auto sz = whole("sz", static_cast<uint64_t>(INT64_MAX))) m.size = static_cast<int64_t>(*sz);
  m.mtime = seconds("mt").value_or(0);
  m.atime = seconds("at").value_or(m.mtime);
  m.attrs = static_cast<uint32_t>(whole("a", UINT32_MAX).value_or(0));
  if (auto v = whole("m", 07777)) m.mode = static_cast<uint32_t>(*v);
  if (auto v = whole("u", UINT32_MAX)) m.uid = static_cast<uint32_t>(*v);
  if (auto v = whole("g", UINT32_MAX)) m.gid = static_cast<uint32_t>(*v);
  return m;
}

Json make_meta(const std::string& rel, const pf::Status& st, bool is_dir) {
  std::string p = rel;
  for (char& c : p)
    if (c == pf::SEP) c = '/';
  Json meta = Json::object();
  meta["t"] = is_dir ? "d" : "f";
  meta["p"] = p;
  if (!is_dir) meta["sz"] = st.size;
  meta["mt"] = st.mtime;
  if (!is_dir) meta["at"] = st.atime;
  meta["a"] = st.attrs;
  meta["m"] = st.mode & KEPT_MODE;
  meta["u"] = st.uid;
  meta["g"] = st.gid;
  return meta;
}

std::string _part_name(const std::string& final_name) {
  constexpr size_t NAME_MAX_BYTES = 255;
  if (final_name.size() + PART.size() <= NAME_MAX_BYTES) return final_name + std::string(PART);
  size_t keep = NAME_MAX_BYTES - PART.size();
  // Never cut inside a UTF-8 sequence: back up over continuation bytes.
  while (keep > 0 && (static_cast<uint8_t>(final_name[keep]) & 0xC0) == 0x80) --keep;
  return final_name.substr(0, keep) + std::string(PART);
}

std::string _part_name(const std::string& final_name, unsigned n) {
  if (n == 0) return _part_name(final_name);
  constexpr size_t NAME_MAX_BYTES = 255;
  const std::string tail = "." + std::to_string(n) + std::string(PART);
  if (final_name.size() + tail.size() <= NAME_MAX_BYTES) return final_name + tail;
  size_t keep = NAME_MAX_BYTES - tail.size();
  while (keep > 0 && (static_cast<uint8_t>(final_name[keep]) & 0xC0) == 0x80) --keep;
  return final_name.substr(0, keep) + tail;
}

std::array<uint8_t, 12> _chunk_nonce(uint64_t index, bool last) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(index >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

std::pair<SecretBytes, SecretBytes> _file_keys(const SecretBytes& shared,
                                               std::span<const uint8_t> eph_pub,
                                               std::span<const uint8_t> vault_pub_key) {
  Bytes salt(eph_pub.begin(), eph_pub.end());
  salt.insert(salt.end(), vault_pub_key.begin(), vault_pub_key.end());
  SecretBytes okm = hkdf_sha256(shared.span(), salt, as_bytes(KDF_INFO), 64);
  return {SecretBytes(okm.data(), 32), SecretBytes(okm.data() + 32, 32)};
}

std::optional<std::string> safe_rel(const Json& recorded) {
  if (!recorded.is_string()) return std::nullopt;
  const auto& s = recorded.get_ref<const std::string&>();
  if (s.empty() || s.find('\0') != std::string::npos || s.find(':') != std::string::npos)
    return std::nullopt;
  std::string unified = s;
  for (char& c : unified)
    if (c == '\\') c = '/';
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t j = unified.find('/', i);
    std::string c = unified.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (c.empty() || c == "." || c == "..") return std::nullopt;
    parts.push_back(std::move(c));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out = out.empty() ? p : pf::join(out, p);
  return out;
}

VaultKeys::VaultKeys(const Record& v) {
  try {
    pub_ = vault_pub(v);
    id_ = record_text(v, "id");
    pub_key_ = X25519Key::from_public(pub_);
  } catch (const VaultError&) {
    damaged_ = true;
  }
}

VaultKeys::VaultKeys(const Record& v, const SecretBytes& priv) : VaultKeys(v) {
  try {
    priv_ = X25519Key::from_private(priv.span());
  } catch (const CryptoError&) {
    // Not a key: every agreement fails, and each entry reports itself as not this vault's.
  }
}

void VaultKeys::check() const {
  if (damaged_) throw VaultError(VAULT_DAMAGED);
}

std::span<const uint8_t> VaultKeys::pub() const {
  check();
  return pub_;
}

const std::string& VaultKeys::id() const {
  check();
  return id_;
}

const X25519Key& VaultKeys::pub_key() const {
  check();
  return pub_key_;
}

void encrypt_entry(const Record& v, const std::string& out_path, const Json& meta,
                   const std::optional<std::string>& src, const Increment& progress,
                   const Cancel& cancel, Scratch* scratch) {
  // Open the source before creating the entry, so an unreadable file leaves nothing behind.
  std::optional<pf::File> in;
  if (src) in = pf::open_read(*src);
  pf::File out = pf::create_file(out_path);
  encrypt_entry(v, out, meta, in ? &*in : nullptr, progress, cancel, scratch);
  out.close();
}

void encrypt_entry(const Record& v, pf::File& out, const Json& meta, pf::File* in,
                   const Increment& progress, const Cancel& cancel, Scratch* scratch) {
  encrypt_entry(VaultKeys(v), out, meta, in, progress, cancel, scratch);
}

EntryKeys make_entry_keys(const VaultKeys& k) {
  const std::span<const uint8_t> vpub = k.pub();
  // Two scalar multiplications: the ephemeral public key and the agreement.
  const X25519Key eph_key = X25519Key::generate();
  EntryKeys out;
  out.eph_pub = eph_key.public_key();
  SecretBytes shared = eph_key.agree(k.pub_key());
  std::tie(out.meta_key, out.data_key) = _file_keys(shared, out.eph_pub, vpub);
  return out;
}

EntryKeyPool::EntryKeyPool(const VaultKeys& k, size_t count, size_t ahead)
    : keys_(k), ahead_(ahead), left_(count) {
  if (count > 1 && ahead > 0) thread_ = std::thread([this] { run(); });
}

EntryKeyPool::~EntryKeyPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  room_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void EntryKeyPool::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return stop_ || left_ == 0 || made_.size() < ahead_; });
      if (stop_ || left_ == 0) return;
      --left_;
      making_ = true;
    }
    std::optional<EntryKeys> keys;
    try {
      keys = make_entry_keys(keys_);
    } catch (...) {
      // A damaged vault key: each entry then makes its own keys and reports the failure.
    }
    {
      std::lock_guard lock(mu_);
      making_ = false;
      if (keys)
        made_.push_back(std::move(*keys));
      else
        ++left_;
    }
    ready_.notify_one();
    if (!keys) return;
  }
}

EntryKeys EntryKeyPool::take() {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!made_.empty()) {
        EntryKeys keys = std::move(made_.front());
        made_.pop_front();
        lock.unlock();
        room_.notify_one();
        return keys;
      }
      if (left_ > 0) {
        --left_;
        break;
      }
      if (!making_) break;  // more taken than announced: made here
      ready_.wait(lock);    // the last one is under way
    }
  }
  return make_entry_keys(keys_);
}

void encrypt_entry(const VaultKeys& k, pf::File& out, const Json& meta, pf::File* in,
                   const Increment& progress, const Cancel& cancel, Scratch* scratch, bool force,
                   EntryKeyPool* pool) {
  const EntryKeys keys = pool ? pool->take() : make_entry_keys(k);
  const std::array<uint8_t, 32>& eph_pub = keys.eph_pub;
  const SecretBytes& meta_key = keys.meta_key;
  const SecretBytes& data_key = keys.data_key;
  const Bytes aad = make_aad(eph_pub, k.id());

  std::string record;
  try {
    record = json_inline_text(meta);
  } catch (const Json::exception&) {
    throw OsError(EILSEQ, in ? in->path() : out.path());
  }
  Bytes meta_nonce = random_bytes(GCM_NONCE);
  Bytes head(ENTRY_HEAD + record.size() + GCM_TAG);
  std::memcpy(head.data(), FILE_MAGIC.data(), 8);
  std::memcpy(head.data() + 8, eph_pub.data(), 32);
  std::memcpy(head.data() + 40, meta_nonce.data(), 12);
  put_u32le(head.data() + 52, static_cast<uint32_t>(record.size() + GCM_TAG));
  Gcm(meta_key.span())
      .seal(meta_nonce, aad, reinterpret_cast<const uint8_t*>(record.data()), record.size(),
            head.data() + ENTRY_HEAD);

  // The head goes out together with the first chunk: a small file is one write.
  bool head_written = false;
  auto put = [&](const uint8_t* p, size_t n) {
    if (head_written) {
      out.write(p, n);
    } else {
      out.write_both(head.data(), head.size(), p, n);
      head_written = true;
    }
  };
  Gcm gcm(data_key.span());
  if (!in) {
    uint8_t tag[GCM_TAG];
    auto nonce = _chunk_nonce(0, true);
    gcm.seal(nonce, aad, nullptr, 0, tag);
    put(tag, sizeof tag);
  } else {
    std::optional<Scratch> local;
    if (!scratch) scratch = &local.emplace();
    uint8_t* cur = scratch->a.data();
    uint8_t* next = scratch->b.data();
    size_t cur_len = in->read(cur, CHUNK);
    uint64_t read_total = cur_len;
    for (uint64_t i = 0;; ++i) {
      if (cancel && cancel()) throw Interrupted();
      size_t next_len = 0;
      if (cur_len == CHUNK) {
        next_len = in->read(next, CHUNK);
        read_total += next_len;
      }
      const bool last = next_len == 0;
      auto nonce = _chunk_nonce(i, last);
      gcm.seal(nonce, aad, cur, cur_len, cur);  // in place; the tag follows the piece
      put(cur, cur_len + GCM_TAG);
      if (progress) progress(cur_len);
      if (last) break;
      std::swap(cur, next);
      cur_len = next_len;
    }
    const int64_t sz = recorded_size(meta);
    if (static_cast<int64_t>(read_total) != sz)
      throw OsError(EIO, in->path(),
                    "檔案在加密的時候被改動了（" + std::to_string(sz) + " → " +
                        std::to_string(read_total) + " bytes），請稍後再鎖一次");
  }
  if (force) out.sync_data();
}

namespace {

// An entry's file open, its head and metadata block read, nothing authenticated yet.
struct RawHead {
  pf::File file;
  uint64_t size = 0;
  Bytes buf;  // the head and as much of the metadata block as the file holds
  uint32_t meta_len = 0;
  std::span<const uint8_t> eph_pub() const { return {buf.data() + 8, 32}; }
};

std::string not_entry_text(const std::string& name) { return "不是加密檔：" + name; }
std::string foreign_text(const std::string& name) {
  return "加密檔被改過或不屬於這個資料夾：" + name;
}

// Opens an entry and reads its head, with all of its metadata block when `whole_block`. A link,
// a folder or a pipe at an entry's name is no entry (and a pipe is never waited on).
RawHead read_raw_head(const std::string& path, const std::string& name, bool whole_block,
                      const pf::Dir* top) {
  RawHead h;
  try {
    h.file = top ? top->open_read(name) : pf::open_read(path);
  } catch (const OsError& e) {
    if (e.code().value() == ELOOP) throw VaultError(not_entry_text(name));
    throw;
  } catch (const pf::Dir::LinkInTheWay&) {
    throw VaultError(not_entry_text(name));
  }
  const pf::Status st = h.file.status();
  if (st.kind != pf::Kind::file) throw VaultError(not_entry_text(name));
  h.size = st.size;
  // One read usually brings the head and the whole metadata block.
  h.buf.resize(whole_block ? 4096 : ENTRY_HEAD);
  size_t got = h.file.read_at(h.buf.data(), std::min<uint64_t>(h.buf.size(), st.size), 0);
  if (got < ENTRY_HEAD || std::memcmp(h.buf.data(), FILE_MAGIC.data(), FILE_MAGIC.size()) != 0)
    throw VaultError(not_entry_text(name));
  h.meta_len = get_u32le(h.buf.data() + 52);
  if (h.meta_len > META_MAX) throw VaultError("加密檔開頭壞了：" + name);
  if (whole_block && ENTRY_HEAD + h.meta_len > got && st.size > got) {
    // No more room than the file can fill: a head may claim a block of up to META_MAX.
    h.buf.resize(static_cast<size_t>(std::min<uint64_t>(ENTRY_HEAD + h.meta_len, st.size)));
    got += h.file.read_at(h.buf.data() + got, h.buf.size() - got, got);
  }
  h.buf.resize(got);
  return h;
}

// The head authenticated: its metadata and its data key.
struct Unsealed {
  Json meta;
  EntryMeta info;
  SecretBytes data_key;
  Bytes aad;
};

Unsealed unseal(const VaultKeys& k, const RawHead& h, const std::string& name) {
  const std::span<const uint8_t> eph_pub = h.eph_pub();
  std::span<const uint8_t> meta_nonce(h.buf.data() + 40, 12);
  std::span<const uint8_t> block(h.buf.data() + ENTRY_HEAD,
                                 std::min<size_t>(h.meta_len, h.buf.size() - ENTRY_HEAD));
  const std::span<const uint8_t> vpub = k.pub();
  SecretBytes shared;
  try {
    // The one scalar multiplication an entry costs when the vault's key is kept.
    shared = k.priv_key().agree(eph_pub);
  } catch (const CryptoError&) {
    throw VaultError(foreign_text(name));  // a low-order key in the head: no honest writer makes one
  }
  auto [meta_key, data_key] = _file_keys(shared, eph_pub, vpub);
  shared.wipe();
  Unsealed u;
  u.aad = make_aad(eph_pub, k.id());
  SecretBytes plain;
  if (!gcm_open(meta_key.span(), meta_nonce, u.aad, block, plain))
    throw VaultError(foreign_text(name));
  try {
    u.meta = parse_json(plain.view());
  } catch (const Json::exception&) {
    throw VaultError("加密檔記的資料格式不對：" + name);
  }
  u.info = read_meta(u.meta, name);
  u.data_key = std::move(data_key);
  return u;
}

}  // namespace

OpenedEntry _open_entry(const VaultKeys& k, const std::string& path, const pf::Dir* top) {
  const std::string name = entry_name(path);
  RawHead h = read_raw_head(path, name, true, top);
  Unsealed u = unseal(k, h, name);
  return OpenedEntry{std::move(u.meta),   std::move(u.info), Gcm(u.data_key.span()),
                     ENTRY_HEAD + uint64_t{h.meta_len}, std::move(u.aad), std::move(h.file),
                     h.size};
}

OpenedEntry _open_entry(const SecretBytes& priv, const Record& v, const std::string& path) {
  return _open_entry(VaultKeys(v, priv), path);
}

EntryHead read_entry_head(const VaultKeys& k, const std::string& path, SecretBytes& keys,
                          const pf::Dir* top) {
  const std::string name = entry_name(path);
  const RawHead h = read_raw_head(path, name, true, top);
  Unsealed u = unseal(k, h, name);
  EntryHead out;
  out.info = std::move(u.info);
  std::copy_n(h.buf.data() + 8, X25519_LEN, out.eph_pub.begin());
  out.meta_len = h.meta_len;
  keys.append(u.data_key.data(), u.data_key.size());
  return out;
}

namespace {

// An entry opened with what read_entry_head learned of it, when its head still says the same;
// else opened and authenticated afresh.
OpenedEntry reopen_entry(const VaultKeys& k, const std::string& path, const EntryHead& head,
                         std::span<const uint8_t> data_key, const pf::Dir* top) {
  const std::string name = entry_name(path);
  RawHead h = read_raw_head(path, name, false, top);
  const std::span<const uint8_t> eph_pub = h.eph_pub();
  if (h.meta_len != head.meta_len || data_key.size() != 32 ||
      !std::equal(eph_pub.begin(), eph_pub.end(), head.eph_pub.begin()))
    return _open_entry(k, path, top);
  return OpenedEntry{Json(),
                     head.info,
                     Gcm(data_key),
                     ENTRY_HEAD + uint64_t{h.meta_len},
                     make_aad(eph_pub, k.id()),
                     std::move(h.file),
                     h.size};
}

}  // namespace

Json entry_meta(const SecretBytes& priv, const Record& v, const std::string& path) {
  return _open_entry(priv, v, path).meta;
}

void verify_entry(const SecretBytes& priv, const Record& v, const std::string& path,
                  const Increment& progress, const Cancel& cancel, Scratch* scratch) {
  verify_entry(VaultKeys(v, priv), path, progress, cancel, scratch);
}

void verify_entry(const VaultKeys& k, const std::string& path, const Increment& progress,
                  const Cancel& cancel, Scratch* scratch) {
  OpenedEntry e = _open_entry(k, path);
  if (!e.info.rel) throw VaultError("加密檔記的路徑不安全，已略過：" + entry_name(path));
  if (e.info.dir) return;
  std::optional<Scratch> local;
  if (!scratch) scratch = &local.emplace();
  const uint64_t plain = read_chunks(e, *e.info.rel, cancel, *scratch, [&](const uint8_t*, size_t n) {
    if (progress) progress(n);
  });
  if (static_cast<int64_t>(plain) != e.info.size) throw VaultError("解出來的大小不對：" + *e.info.rel);
}

namespace {

// Whether the owner an entry records is one opening may give back as the superuser: anyone who
// can read the vault's public key and write into the locked folder can plant an entry, so only
// the vault folder's owner is given back, with the folder's group or one of that owner's.
bool owner_allowed(const EntryMeta& m, const pf::Status& folder) {
  return *m.uid == folder.uid && (*m.gid == folder.gid || pf::user_in_group(folder.uid, *m.gid));
}

// Gives back the owner (only where this process may; `folder` is the vault folder's status
// then) and the permission bits of a written-back item; without recorded bits, `fallback`.
// Then the read-only attribute where no bits were kept. A recorded owner that may not be given
// back makes the folder's owner the item's, and lands in `withheld`.
template <typename Target>
void restore_access(Target& t, const EntryMeta& m, uint32_t fallback, uint32_t dir_bit,
                    const std::optional<pf::Status>& folder,
                    std::optional<std::pair<uint32_t, uint32_t>>& withheld) {
  if (m.uid && m.gid && folder) {
    uint32_t uid = *m.uid, gid = *m.gid;
    if (!owner_allowed(m, *folder)) {
      withheld.emplace(uid, gid);
      uid = folder->uid;
      gid = folder->gid;
    }
    try {
      t.set_owner(uid, gid);
    } catch (const std::system_error&) {
      // An owner the file system refuses (an unknown id on a foreign system) is not worth
      // failing the item for: the bits below still hold.
    }
  }
  t.set_mode(m.mode ? (*m.mode & KEPT_MODE) : fallback);
  if (!m.mode)
    if (uint32_t attrs = m.attrs & RESTORE_MASK) t.set_attrs(attrs | dir_bit);
}

}  // namespace

DecryptedEntry decrypt_entry(const SecretBytes& priv, const Record& v, const std::string& path,
                             const std::string& folder, const Increment& progress,
                             const Cancel& cancel, Scratch* scratch, bool durable) {
  return decrypt_entry(VaultKeys(v, priv), path, folder, nullptr, {}, progress, cancel, scratch,
                       durable);
}

DecryptedEntry decrypt_entry(const VaultKeys& k, const std::string& path,
                             const std::string& folder, const EntryHead* head,
                             std::span<const uint8_t> data_key, const Increment& progress,
                             const Cancel& cancel, Scratch* scratch, bool durable) {
  std::optional<Scratch> local;
  if (!scratch) scratch = &local.emplace();
  StagedEntry s = stage_entry(k, path, folder, head, data_key, progress, cancel, *scratch, false);
  if (!s.staged) {
    if (durable) {
      const std::vector<std::string> parts = split_rel(s.done.rel);
      try {
        scratch->dir(folder, parts, parts.size() - 1, false).sync();
      } catch (const pf::Dir::LinkInTheWay&) {
        throw VaultError("加密檔記的路徑跑到資料夾外面，已略過");
      }
    }
    return s.done;
  }
  try {
    s.file.sync_all();
    s.file.close();
  } catch (...) {
    s.file = pf::File();
    try {
      const std::vector<std::string> parts = split_rel(s.done.rel);
      scratch->dir(folder, parts, parts.size() - 1, false).remove_file(s.part);
    } catch (const std::exception&) {
    } catch (const pf::Dir::LinkInTheWay&) {
    }
    throw;
  }
  return finish_entry(s, folder, *scratch, durable);
}

namespace {

const std::string REFUSED_NAME_TEXT =
    "這個名稱含有這個磁碟不接受的字元（例如 ? * \" < > |），無法在這裡還原，加密檔留著";

// Whether a name holds a character that FAT and exFAT do not take (Windows never makes such
// names; a vault locked on Linux may hold them).
bool has_refused_character(std::string_view rel) {
  for (char c : rel)
    if (c == '?' || c == '*' || c == '"' || c == '<' || c == '>' || c == '|' || c == '\\' ||
        (static_cast<unsigned char>(c) < 0x20))
      return true;
  return false;
}

// Whether `name` stands in `dir` with exactly that spelling: on a file system that ignores case,
// looking a name up also finds the same name in other cases.
bool has_exact_name(const pf::Dir& dir, const std::string& name) {
  for (const auto& e : dir.list())
    if (e.name == name) return true;
  return false;
}

// Creates the partial file of `s` beside its place, never over anything that stands there:
// under its usual name, or (when a user's file holds that name) under a numbered one. A file
// at the usual name whose note says it is the partial file of an entry still in the folder
// (`root` when it is held open, else `folder`) is what an interrupted opening left: it goes,
// and its name is taken. The new file's
// note names `entry`. With `first_try`, a taken name throws PartTaken instead, before anything
// is looked at (it may be a partial file of this same run, not yet in its place).
pf::File create_part(const pf::Dir& dir, const pf::Dir* root, const std::string& folder,
                     StagedEntry& s, const std::string& entry, bool first_try) {
  auto try_create = [&](const std::string& part) -> std::optional<pf::File> {
    try {
      pf::File f = dir.create_file(part, true);
      s.part = part;
      f.set_maker_note(entry);
      return f;
    } catch (const std::system_error& err) {
      if (err.code().value() == EEXIST) return std::nullopt;
      throw;
    }
  };
  const std::string usual = _part_name(s.wanted);
  if (auto f = try_create(usual)) return std::move(*f);
  if (first_try) throw PartTaken{};
  const std::string note = dir.maker_note_of(usual);
  const auto entry_there = [&] {
    return (root ? root->kind_of(note) : pf::status_or_none(pf::join(folder, note)).kind) ==
           pf::Kind::file;
  };
  if (!note.empty() && note.find(pf::SEP) == std::string::npos && note.ends_with(EXT) &&
      entry_there()) {
    dir.remove_file(usual);
    if (auto f = try_create(usual)) return std::move(*f);
  }
  for (unsigned n = 1;; ++n)
    if (auto f = try_create(_part_name(s.wanted, n))) return std::move(*f);
}

}  // namespace

StagedEntry stage_entry(const VaultKeys& k, const std::string& path, const std::string& folder,
                        const EntryHead* head, std::span<const uint8_t> data_key,
                        const Increment& progress, const Cancel& cancel, Scratch& scratch,
                        bool exclusive) {
  const std::string name = entry_name(path);
  OpenedEntry e = head ? reopen_entry(k, path, *head, data_key, scratch.root)
                       : _open_entry(k, path, scratch.root);
  const EntryMeta& m = e.info;
  if (!m.rel) throw VaultError("加密檔記的路徑不安全，已略過：" + name);
  const std::string& rel = *m.rel;
  const std::string outside = "加密檔記的路徑跑到資料夾外面，已略過";
  const std::string dest_text = pf::join(folder, rel);
  if (!pf::is_inside(dest_text, folder)) throw VaultError(outside);

  // Walk down from the folder by descriptor, refusing any link on the way.
  const std::vector<std::string> parts = split_rel(rel);
  StagedEntry s;
  s.parent_rel = rel.substr(0, rel.size() - parts.back().size());
  try {
    // Whom a recorded owner may be given back to, read before `dir` (the next call of the
    // cache may empty it).
    std::optional<pf::Status> owner_of_folder;
    if (m.uid && m.gid && pf::may_change_owner())
      owner_of_folder = scratch.dir(folder, parts, 0, false).status();
    const pf::Dir& dir = scratch.dir(folder, parts, parts.size() - 1, true);

    if (m.dir) {
      pf::Dir made = dir.child(parts.back(), true);
      if (m.mtime != 0) {
        try {
          made.set_times(m.atime, m.mtime);
        } catch (const std::system_error&) {
        }
      }
      s.done = DecryptedEntry{"d", rel, dest_text, rel, std::nullopt};
      // The owner must keep writing into it until everything below is back.
      const uint32_t final_mode =
          m.mode ? (*m.mode & KEPT_MODE)
                 : ((m.attrs & pf::ATTR_READONLY) ? 0500 : DEFAULT_DIR_MODE);
      EntryMeta now = m;
      now.mode = final_mode | 0700;
      if ((final_mode & 0700) != 0700) s.done.mode_later = final_mode;
      restore_access(made, now, DEFAULT_DIR_MODE, pf::ATTR_DIRECTORY, owner_of_folder,
                     s.owner_withheld);
      return s;
    }

    s.done = DecryptedEntry{"f", rel, "", "", std::nullopt};
    s.wanted = parts.back();
    s.mtime = m.mtime;
    s.size = m.size;
    pf::File out = create_part(dir, scratch.root, folder, s, name, exclusive);
    try {
      uint64_t at = 0;
      const uint64_t written =
          read_chunks(e, rel, cancel, scratch, [&](const uint8_t* p, size_t n) {
            out.write_sparse(p, n, at, HOLE_BLOCK);  // runs of zeros stay holes
            at += n;
            if (progress) progress(n);
          });
      if (static_cast<int64_t>(written) != m.size) throw VaultError("解出來的大小不對：" + rel);
      out.set_size(written);
      // Times first, so that a read-only attribute cannot stop them; all on the open file,
      // before the rename, so the file appears under its name complete.
      if (m.mtime != 0) {
        try {
          out.set_times(m.atime, m.mtime);
        } catch (const std::system_error&) {
        }
      }
      restore_access(out, m, DEFAULT_FILE_MODE, 0, owner_of_folder, s.owner_withheld);
    } catch (...) {
      out = pf::File();
      try {
        scratch.dir(folder, parts, parts.size() - 1, false).remove_file(s.part);
      } catch (const std::exception&) {
      } catch (const pf::Dir::LinkInTheWay&) {
      }
      throw;
    }
    s.file = std::move(out);
    s.staged = true;
    return s;
  } catch (const pf::Dir::LinkInTheWay&) {
    throw VaultError(outside);
  } catch (const std::system_error& failed) {
    // FAT and exFAT refuse some characters in names, and say only that there is no such file.
    const int err = failed.code().value();
    if ((err == ENOENT || err == EINVAL) && failed.code().category() == std::generic_category() &&
        has_refused_character(rel))
      throw OsError(err, dest_text, REFUSED_NAME_TEXT);
    throw;
  }
}

DecryptedEntry finish_entry(StagedEntry& s, const std::string& folder, Scratch& scratch,
                            bool durable) {
  const std::string& rel = s.done.rel;
  const std::vector<std::string> parts = split_rel(rel);
  s.file = pf::File();
  try {
    const pf::Dir& dir = scratch.dir(folder, parts, parts.size() - 1, false);
    try {
      // The place may hold this very file already: an opening that was cut off after writing
      // it back but before deleting its entry, or a locking cut off between writing an entry
      // and wiping the file (which leaves two entries for it). Such a file is not written
      // again under a numbered name when its content turns out to be identical.
      const pf::Status existing = dir.status_of(s.wanted);
      // Where case is ignored, the file found may be another one whose name differs in case
      // only: that one keeps its name, and this one takes a numbered name.
      const bool maybe_same = existing.kind == pf::Kind::file &&
                              static_cast<int64_t>(existing.size) == s.size && s.mtime != 0 &&
                              std::fabs(existing.mtime - s.mtime) < 1e-6 &&
                              has_exact_name(dir, s.wanted);
      if (maybe_same && same_content(dir, s.part, s.wanted, scratch)) {
        dir.remove_file(s.part);
        return {"f", rel, pf::join(dir.path(), s.wanted), rel, std::nullopt};
      }
      // Never over a file that arrived at the place since it was looked at (saved there by
      // another program meanwhile): a numbered name then, as for a place taken before.
      std::string final_name =
          existing.kind == pf::Kind::none ? s.wanted : numbered_name(dir, s.wanted);
      pf::checkpoint("part-written");
      while (!dir.rename_unless_taken(s.part, final_name)) final_name = numbered_name(dir, s.wanted);
      if (durable) dir.sync();  // the rename must last before the caller deletes the entry
      return {"f", rel, pf::join(dir.path(), final_name), s.parent_rel + final_name, std::nullopt};
    } catch (...) {
      try {
        dir.remove_file(s.part);
      } catch (const std::exception&) {
      }
      throw;
    }
  } catch (const pf::Dir::LinkInTheWay&) {
    throw VaultError("加密檔記的路徑跑到資料夾外面，已略過");
  }
}

}  // namespace fk
