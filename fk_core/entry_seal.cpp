#include "fk_core/entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>

#include "fk_core/chunk_ring.h"
#include "fk_core/entry_inside.h"
#include "fk_core/entry_seal.h"
#include "fk_core/errors.h"
#include "fk_core/ignored.h"
#include "fk_core/platform/faults.h"

namespace fk {

namespace pf = platform;
using namespace inside;

void encrypt_entry(const VaultRecord& v, const std::string& out_path, const Json& meta,
                   const std::optional<std::string>& src, const Increment& progress,
                   const Cancel& cancel, Scratch* scratch) {
  // Open the source before creating the entry, so an unreadable file leaves nothing behind.
  std::optional<pf::File> in;
  if (src) in = pf::open_read(*src);
  pf::File out = pf::create_file(out_path);
  encrypt_entry(v, out, meta, in ? &*in : nullptr, progress, cancel, scratch);
  out.close();
}

void encrypt_entry(const VaultRecord& v, pf::File& out, const Json& meta, pf::File* in,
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
  std::tie(out.meta_key, out.data_key) = inside::file_keys(shared, out.eph_pub, vpub);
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
      if (!stop_ && left_ > 0 && made_.size() >= ahead_) {
        // Full: it goes on once half of them are taken, so that it wakes once for many keys
        // rather than once for each.
        waiting_ = true;
        room_.wait(lock, [&] { return stop_ || left_ == 0 || made_.size() <= ahead_ / 2; });
        waiting_ = false;
      }
      if (stop_ || left_ == 0) return;
      --left_;
      making_ = true;
    }
    std::optional<EntryKeys> keys = ignore_any_failure(
        "a damaged vault key: each entry then makes its own keys and reports the failure",
        [&] { return make_entry_keys(keys_); });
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
        const bool wake = waiting_ && made_.size() <= ahead_ / 2;
        lock.unlock();
        if (wake) room_.notify_one();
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

void ContentDigest::add(uint64_t piece, const uint8_t* p, size_t n) {
  const std::array<uint8_t, 32> d = sha256({p, n});
  std::lock_guard lock(mu_);
  if (piece >= pieces_.size()) {
    pieces_.resize(piece + 1);
    seen_.resize(piece + 1);
  }
  pieces_[piece] = d;
  seen_[piece] = true;
}

bool ContentDigest::matches(pf::File& f, uint8_t* buf) const {
  std::lock_guard lock(mu_);
  for (const bool s : seen_)
    if (!s) return false;
  for (uint64_t i = 0;; ++i) {
    const size_t n = f.read_at(buf, CHUNK, i * CHUNK);
    if (i == pieces_.size()) return n == 0;
    if (sha256({buf, n}) != pieces_[i]) return false;
    if (n < CHUNK) return i + 1 == pieces_.size();
  }
}

void encrypt_entry(const VaultKeys& k, pf::File& out, const Json& meta, pf::File* in,
                   const Increment& progress, const Cancel& cancel, Scratch* scratch, bool force,
                   EntryKeyPool* pool, ContentDigest* digest) {
  const EntryKeys keys = pool ? pool->take() : make_entry_keys(k);
  const std::array<uint8_t, 32>& eph_pub = keys.eph_pub;
  const SecretBytes& meta_key = keys.meta_key;
  const SecretBytes& data_key = keys.data_key;
  const Bytes aad = make_aad(eph_pub, k.id());

  if (!json_writable(meta)) throw OsError(EILSEQ, in ? in->path() : out.path());
  const std::string record = json_inline_text(meta);
  Bytes meta_nonce(GCM_NONCE);
  public_random_fill(meta_nonce.data(), meta_nonce.size());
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
    auto nonce = inside::chunk_nonce(0, true);
    gcm.seal(nonce, aad, nullptr, 0, tag);
    put(tag, sizeof tag);
  } else {
    std::optional<Scratch> local;
    if (!scratch) scratch = &local.emplace();
    const int64_t recorded = recorded_size(meta);
    uint64_t read_total = 0;
    if (recorded <= static_cast<int64_t>(RING_FROM_CHUNKS * CHUNK)) {
      uint8_t* cur = scratch->a.data();
      uint8_t* next = scratch->b.data();
      size_t cur_len = in->read(cur, CHUNK);
      read_total = cur_len;
      for (uint64_t i = 0;; ++i) {
        if (cancel && cancel()) throw Interrupted();
        size_t next_len = 0;
        if (cur_len == CHUNK) {
          next_len = in->read(next, CHUNK);
          read_total += next_len;
        }
        const bool last = next_len == 0;
        if (digest) digest->add(i, cur, cur_len);
        auto nonce = inside::chunk_nonce(i, last);
        gcm.seal(nonce, aad, cur, cur_len, cur);  // in place; the tag follows the piece
        put(cur, cur_len + GCM_TAG);
        if (progress) progress(cur_len);
        if (last) break;
        std::swap(cur, next);
        cur_len = next_len;
      }
    } else {
      // A large file: read and sealed by a ChunkRing's two workers, a few chunks ahead of the
      // writing here. Each reads its chunk and the byte after it at the chunk's place, so that
      // it knows whether the chunk is the last, as above; a chunk found empty after a full one
      // is an empty last chunk (the file shrank meanwhile, which the size check reports).
      Gcm second = gcm.twin();
      ChunkRing ring(scratch->ring, [&](size_t w, uint64_t i, uint8_t* buf) {
        const size_t got = in->read_at(buf, CHUNK + 1, i * CHUNK);
        const size_t len = std::min(got, CHUNK);
        const bool last = got <= CHUNK;
        if (digest) digest->add(i, buf, len);
        (w == 0 ? gcm : second).seal(inside::chunk_nonce(i, last), aad, buf, len, buf);
        return std::optional<ChunkRing::Filled>({len + GCM_TAG, last});
      });
      for (;;) {
        if (cancel && cancel()) throw Interrupted();
        const ChunkRing::Piece p = ring.take();
        put(p.data, p.len);
        read_total += p.len - GCM_TAG;
        if (progress) progress(p.len - GCM_TAG);
        ring.give_back();
        if (p.last) break;
      }
    }
    if (static_cast<int64_t>(read_total) != recorded)
      throw OsError(
          EIO, in->path(),
          fill(translate("entries", "檔案在加密的時候被改動了（%1 → %2 bytes），請稍後再鎖一次"),
               {std::to_string(recorded), std::to_string(read_total)}));
  }
  if (force) out.sync_data();
}

}  // namespace fk
