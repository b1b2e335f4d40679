// Reading one chunk of an entry where it stands, for a view of a locked vault.
#include <algorithm>

#include "fk_core/entry.h"
#include "fk_core/entry_inside.h"
#include "fk_core/errors.h"
#include "fk_core/texts.h"

namespace fk {

using namespace inside;

EntryChunks::EntryChunks(const VaultKeys& k, const std::string& path, const EntryHead& head,
                         std::span<const uint8_t> data_key, const platform::Dir* top)
    : e_(reopen_entry(k, path, head, data_key, top)) {
  const std::string name = entry_name(path);
  if (!e_.info.rel)
    throw VaultError(fill(translate("entries", "加密檔記的路徑不安全，已略過：%1"), {name}));
  const std::string& rel = *e_.info.rel;
  const std::string damaged = fill(translate("entries", "加密檔內容被改過或不完整：%1"), {rel});
  if (e_.info.dir || e_.info.size < 0) throw VaultError(damaged);
  plain_ = static_cast<uint64_t>(e_.info.size);
  count_ = plain_ == 0 ? 1 : (plain_ + CHUNK - 1) / CHUNK;
  // The size the entry must have for this many chunks; reopening took the one known when its
  // head was read, so the file is asked now.
  e_.size = e_.file.size();
  if (e_.size < e_.offset || e_.size - e_.offset != plain_ + count_ * GCM_TAG)
    throw VaultError(damaged);
}

size_t EntryChunks::read(uint64_t i, uint8_t* buf) { return read(i, buf, e_.data); }

size_t EntryChunks::read(uint64_t i, uint8_t* buf, Gcm& gcm) {
  const bool last = i + 1 == count_;
  const uint64_t pos = e_.offset + i * STORED_CHUNK;
  const size_t want = last ? static_cast<size_t>(plain_ - i * CHUNK) + GCM_TAG : STORED_CHUNK;
  const uint8_t* from = buf;
  size_t got;
  if (!e_.whole.empty()) {
    got = pos < e_.whole.size() ? std::min<size_t>(want, e_.whole.size() - pos) : 0;
    from = e_.whole.data() + pos;
  } else {
    got = i < count_ ? e_.file.read_at(buf, want, pos) : 0;
  }
  if (i >= count_ || got != want || !gcm.open(chunk_nonce(i, last), e_.aad, from, got, buf))
    throw VaultError(
        fill(translate("entries", "加密檔內容被改過或不完整：%1"), {e_.info.rel.value_or("")}));
  return got - GCM_TAG;
}

}  // namespace fk
