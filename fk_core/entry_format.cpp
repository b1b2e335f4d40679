#include "fk_core/entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>

#include "fk_core/chunk_ring.h"
#include "fk_core/entry_inside.h"
#include "fk_core/errors.h"
#include "fk_core/ignored.h"
#include "fk_core/platform/faults.h"
#include "fk_core/vault.h"

namespace fk {
namespace {

namespace pf = platform;
using namespace inside;

constexpr std::string_view KDF_INFO = "ZVFK file v1";

// The vault file is only checked for its magic, version and id when it is loaded: a damaged
// public key or id shows here, as a damaged vault file.
std::string vault_damaged() { return translate("vault", "加密資料夾的設定檔格式不對"); }

Bytes vault_pub(const VaultRecord& v) {
  if (!v.pub_text()) throw VaultError(vault_damaged());
  Bytes pub;
  try {
    pub = unb64(*v.pub_text());
  } catch (const RuleError&) {
    throw VaultError(vault_damaged());
  }
  if (pub.size() != X25519_LEN) throw VaultError(vault_damaged());
  return pub;
}

uint32_t get_u32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

namespace inside {

Bytes make_aad(std::span<const uint8_t> eph_pub, const std::string& id) {
  Bytes aad(FILE_MAGIC.begin(), FILE_MAGIC.end());
  aad.insert(aad.end(), eph_pub.begin(), eph_pub.end());
  aad.insert(aad.end(), id.begin(), id.end());
  return aad;
}

void put_u32le(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
}

int64_t recorded_size(const Json& meta) { return meta.value("sz", int64_t{-1}); }

std::string entry_name(const std::string& path) { return pf::file_name(path); }

// Authenticates the chunks of an opened entry in order and hands each plaintext to `sink`;
// returns the plaintext length. The last flag comes from the position reached against the
// entry's size, never from a marker in the data. A large entry's chunks are read and
// authenticated by a ChunkRing's two workers, a few ahead of `sink`, which stays on this thread
// (with `cancel`, asked before each chunk as for a small entry).
uint64_t read_chunks(OpenedEntry& e, const std::string& rel, const Cancel& cancel, Scratch& scratch,
                     const std::function<void(const uint8_t*, size_t)>& sink) {
  // Reads chunk `i` into `buf` and authenticates it there with `gcm`, leaving its plaintext:
  // its length and whether it is the last one; nullopt when the one before was the last.
  auto open_chunk = [&e, &rel](Gcm& gcm, uint8_t* buf,
                               uint64_t i) -> std::optional<ChunkRing::Filled> {
    const uint64_t pos = e.offset + i * STORED_CHUNK;
    if (i > 0 && pos >= e.size) return std::nullopt;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(STORED_CHUNK, e.size > pos ? e.size - pos : 0));
    const uint8_t* from = buf;
    size_t got;
    if (!e.whole.empty()) {
      got = pos < e.whole.size() ? std::min<size_t>(want, e.whole.size() - pos) : 0;
      from = e.whole.data() + pos;
    } else {
      got = e.file.read_at(buf, want, pos);
    }
    const bool last = got < want || pos + got >= e.size;
    if (got < GCM_TAG || !gcm.open(inside::chunk_nonce(i, last), e.aad, from, got, buf))
      throw VaultError(fill(translate("entries", "加密檔內容被改過或不完整：%1"), {rel}));
    return ChunkRing::Filled{got - GCM_TAG, last};
  };
  uint64_t plain = 0;
  if (e.size <= e.offset || e.size - e.offset <= RING_FROM_CHUNKS * STORED_CHUNK) {
    for (uint64_t i = 0;; ++i) {
      if (cancel && cancel()) throw Interrupted();
      const ChunkRing::Filled c = *open_chunk(e.data, scratch.a.data(), i);
      plain += c.len;
      sink(scratch.a.data(), c.len);
      if (c.last) return plain;
    }
  }
  // The workers use the entry's file (each reading at its own place) and a cipher each; nothing
  // here touches them while the ring lives.
  Gcm second = e.data.twin();
  ChunkRing ring(scratch.ring, [&](size_t w, uint64_t i, uint8_t* buf) {
    return open_chunk(w == 0 ? e.data : second, buf, i);
  });
  for (;;) {
    if (cancel && cancel()) throw Interrupted();
    const ChunkRing::Piece p = ring.take();
    plain += p.len;
    sink(p.data, p.len);
    ring.give_back();
    if (p.last) return plain;
  }
}

}  // namespace inside

std::array<uint8_t, 12> inside::chunk_nonce(uint64_t index, bool last) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<uint8_t>(index >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

std::pair<SecretBytes, SecretBytes> inside::file_keys(const SecretBytes& shared,
                                               std::span<const uint8_t> eph_pub,
                                               std::span<const uint8_t> vault_pub_key) {
  Bytes salt(eph_pub.begin(), eph_pub.end());
  salt.insert(salt.end(), vault_pub_key.begin(), vault_pub_key.end());
  SecretBytes okm = hkdf_sha256(shared.span(), salt, as_bytes(KDF_INFO), 64);
  return {SecretBytes(okm.data(), 32), SecretBytes(okm.data() + 32, 32)};
}

VaultKeys::VaultKeys(const VaultRecord& v) {
  try {
    pub_ = vault_pub(v);
    id_ = v.id();
    pub_key_ = X25519Key::from_public(pub_);
  } catch (const VaultError&) {
    damaged_ = true;
  }
}

VaultKeys::VaultKeys(const VaultRecord& v, const SecretBytes& priv) : VaultKeys(v) {
  ignore_failure_of<CryptoError>(
      "not a key: every agreement fails, and each entry reports itself as not this vault's",
      [&] { priv_ = X25519Key::from_private(priv.span()); });
}

void VaultKeys::check() const {
  if (damaged_) throw VaultError(vault_damaged());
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

namespace {

// Entries up to this size are read whole when opened again (one read instead of two for a small
// file); larger ones read their chunks as they go.
constexpr uint64_t READ_WHOLE = 64 * 1024;

// An entry's file open, its head and metadata block read, nothing authenticated yet.
struct RawHead {
  pf::File file;
  uint64_t size = 0;
  Bytes buf;  // the head and as much of the metadata block as the file holds
  uint32_t meta_len = 0;
  std::span<const uint8_t> eph_pub() const { return {buf.data() + 8, 32}; }
};

std::string not_entry_text(const std::string& name) {
  return fill(translate("entries", "不是加密檔：%1"), {name});
}
std::string foreign_text(const std::string& name) {
  return fill(translate("entries", "加密檔被改過或不屬於這個資料夾：%1"), {name});
}

// Opens an entry and reads its head, with all of its metadata block when `whole_block`. A link,
// a folder or a pipe at an entry's name is no entry (and a pipe is never waited on). With
// `known_size`, the size the entry had when its head was authenticated: the file is not asked
// again (anything else that stands there now fails on reading, or authenticating, instead),
// and an entry of at most READ_WHOLE bytes is read whole, in one call.
RawHead read_raw_head(const std::string& path, const std::string& name, bool whole_block,
                      const pf::Dir* top, const uint64_t* known_size = nullptr) {
  RawHead h;
  try {
    h.file = top ? top->open_read(name) : pf::open_read(path);
  } catch (const OsError& e) {
    if (e.code().value() == ELOOP) throw VaultError(not_entry_text(name));
    throw;
  } catch (const pf::Dir::LinkInTheWay&) {
    throw VaultError(not_entry_text(name));
  }
  pf::Status st;
  if (known_size) {
    st.kind = pf::Kind::file;
    st.size = *known_size;
  } else {
    st = h.file.status();
  }
  if (st.kind != pf::Kind::file) throw VaultError(not_entry_text(name));
  h.size = st.size;
  // One read usually brings the head and the whole metadata block.
  h.buf.resize(whole_block                           ? 4096
               : known_size && st.size <= READ_WHOLE ? static_cast<size_t>(st.size)
                                                     : ENTRY_HEAD);
  size_t got = h.file.read_at(h.buf.data(), std::min<uint64_t>(h.buf.size(), st.size), 0);
  if (got < ENTRY_HEAD || std::memcmp(h.buf.data(), FILE_MAGIC.data(), FILE_MAGIC.size()) != 0)
    throw VaultError(not_entry_text(name));
  h.meta_len = get_u32le(h.buf.data() + 52);
  if (h.meta_len > META_MAX)
    throw VaultError(fill(translate("entries", "加密檔開頭壞了：%1"), {name}));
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
  auto [meta_key, data_key] = inside::file_keys(shared, eph_pub, vpub);
  shared.wipe();
  Unsealed u;
  u.aad = make_aad(eph_pub, k.id());
  SecretBytes plain;
  if (!gcm_open(meta_key.span(), meta_nonce, u.aad, block, plain))
    throw VaultError(foreign_text(name));
  std::optional<Json> meta = parse_json_or_none(plain.view());
  if (!meta) throw VaultError(fill(translate("entries", "加密檔記的資料格式不對：%1"), {name}));
  u.meta = std::move(*meta);
  u.info = read_meta(u.meta, name);
  u.data_key = std::move(data_key);
  return u;
}

}  // namespace

OpenedEntry inside::open_entry(const VaultKeys& k, const std::string& path, const pf::Dir* top) {
  const std::string name = entry_name(path);
  RawHead h = read_raw_head(path, name, true, top);
  Unsealed u = unseal(k, h, name);
  return OpenedEntry{std::move(u.meta),
                     std::move(u.info),
                     Gcm(u.data_key.span()),
                     ENTRY_HEAD + uint64_t{h.meta_len},
                     std::move(u.aad),
                     std::move(h.file),
                     h.size,
                     Bytes()};
}

OpenedEntry inside::open_entry(const SecretBytes& priv, const VaultRecord& v, const std::string& path) {
  return inside::open_entry(VaultKeys(v, priv), path);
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
  out.size = h.size;
  keys.append(u.data_key.data(), u.data_key.size());
  return out;
}

// An entry opened with what read_entry_head learned of it, when its head still says the same;
// else opened and authenticated afresh.
OpenedEntry inside::reopen_entry(const VaultKeys& k, const std::string& path, const EntryHead& head,
                         std::span<const uint8_t> data_key, const pf::Dir* top) {
  const std::string name = entry_name(path);
  RawHead h;
  try {
    h = read_raw_head(path, name, false, top, &head.size);
  } catch (const std::system_error&) {
    return inside::open_entry(k, path, top);  // no longer what it was: told as anything else
  }
  const std::span<const uint8_t> eph_pub = h.eph_pub();
  if (h.meta_len != head.meta_len || data_key.size() != 32 ||
      !std::equal(eph_pub.begin(), eph_pub.end(), head.eph_pub.begin()))
    return inside::open_entry(k, path, top);
  const bool whole = h.buf.size() > ENTRY_HEAD;
  return OpenedEntry{Json(),
                     head.info,
                     Gcm(data_key),
                     ENTRY_HEAD + uint64_t{h.meta_len},
                     make_aad(eph_pub, k.id()),
                     std::move(h.file),
                     h.size,
                     whole ? std::move(h.buf) : Bytes()};
}


Json entry_meta(const SecretBytes& priv, const VaultRecord& v, const std::string& path) {
  return inside::open_entry(priv, v, path).meta;
}

void verify_entry(const SecretBytes& priv, const VaultRecord& v, const std::string& path,
                  const Increment& progress, const Cancel& cancel, Scratch* scratch) {
  verify_entry(VaultKeys(v, priv), path, progress, cancel, scratch);
}

void verify_entry(const VaultKeys& k, const std::string& path, const Increment& progress,
                  const Cancel& cancel, Scratch* scratch) {
  OpenedEntry e = inside::open_entry(k, path);
  if (!e.info.rel)
    throw VaultError(
        fill(translate("entries", "加密檔記的路徑不安全，已略過：%1"), {entry_name(path)}));
  if (e.info.dir) return;
  std::optional<Scratch> local;
  if (!scratch) scratch = &local.emplace();
  const uint64_t plain = read_chunks(e, *e.info.rel, cancel, *scratch, [&](const uint8_t*, size_t n) {
    if (progress) progress(n);
  });
  if (static_cast<int64_t>(plain) != e.info.size)
    throw VaultError(fill(translate("entries", "解出來的大小不對：%1"), {*e.info.rel}));
}

}  // namespace fk
