/*
 * Holds what a run of work reuses: page-aligned memory that is wiped before it is freed, open
 * directories keyed by path, and answers about owner, mask, ids and permission bits that are kept
 * after the first question. dir() walks down from the top folder one component at a time and fills
 * the directory cache on the way; folder_owner() goes through it. A reference from dir() is good
 * only until a later call empties that cache. Nothing here locks, so each thread needs a Scratch
 * of its own, as ReadAhead has.
 */
#include "fk_core/entry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "fk_core/entry_inside.h"
#include "fk_core/errors.h"
#include "fk_core/platform/faults.h"

namespace fk {

namespace pf = platform;
using inside::STORED_CHUNK;

namespace {
constexpr size_t PAGE = 4096;
}  // namespace

ChunkRoom::~ChunkRoom() { drop(); }

ChunkRoom::ChunkRoom(ChunkRoom&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ChunkRoom& ChunkRoom::operator=(ChunkRoom&& o) noexcept {
  // Without this test, drop() would free the very block about to be taken over.
  if (this != &o) {
    drop();
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void ChunkRoom::drop() noexcept {
  if (!p_) return;
  // size_ is the rounded size, so the whole block is wiped, not just the part asked for.
  wipe_memory(p_, size_);
  ::operator delete(p_, std::align_val_t{PAGE});
  p_ = nullptr;
  size_ = 0;
}

// Growing frees the old block first: its contents are not carried over and earlier pointers into
// it end. get(5000) allocates 8192 bytes, and a later get(6000) returns the same block. If the
// allocation throws, the room is left empty.
uint8_t* ChunkRoom::get(size_t bytes) {
  if (bytes > size_) {
    drop();
    const size_t rounded = (bytes + PAGE - 1) / PAGE * PAGE;
    p_ = static_cast<uint8_t*>(::operator new(rounded, std::align_val_t{PAGE}));
    size_ = rounded;
  }
  return p_;
}

Scratch::Scratch() : a(STORED_CHUNK), b(STORED_CHUNK) {}

Scratch::Scratch(bool buffers) : a(buffers ? STORED_CHUNK : 0), b(buffers ? STORED_CHUNK : 0) {}

namespace {

// The first `n` components of `parts`, as a relative path.
std::string rel_of(const std::vector<std::string>& parts, size_t n) {
  std::string rel;
  for (size_t i = 0; i < n; ++i) rel = rel.empty() ? parts[i] : pf::join(rel, parts[i]);
  return rel;
}

}  // namespace

const std::optional<pf::Status>& Scratch::folder_owner(const std::string& folder) {
  if (!owner_read_ || owner_of_ != folder) {
    owner_.reset();
    if (pf::may_change_owner()) owner_ = dir(folder, {}, 0, false).status();
    owner_of_ = folder;
    // An empty owner is a remembered answer too (this process may not change owners), so a
    // separate flag tells it from "not asked yet".
    owner_read_ = true;
  }
  return owner_;
}

const std::optional<uint32_t>& Scratch::creation_mask() {
  if (!mask_read_) {
    mask_ = pf::creation_mask();
    mask_read_ = true;
  }
  return mask_;
}

std::pair<uint32_t, uint32_t> Scratch::maker_ids() {
  if (!maker_) maker_ = pf::maker_ids();
  return *maker_;
}

bool Scratch::decides_new_bits(const pf::Dir& d) {
  auto [it, added] = decides_.try_emplace(d.path(), true);
  if (added) it->second = d.decides_new_bits();
  return it->second;
}

// Opens the first `depth_wanted` components, which must not exceed parts.size(). For folder "/v",
// parts a, b, c and depth 2 the keys are "/v", "/v/a" and "/v/a/b"; c, the file's name, is left to
// the caller.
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
    bool made_now = false;
    pf::Dir child = d->child(parts[i], create, &made_now);
    if (made_now) made.push_back(rel_of(parts, i + 1));
    // A std::map keeps its elements in place when others are added, so `d` stays valid through the
    // walk.
    if (dirs.size() < MAX_OPEN) {
      d = &dirs.emplace(key, std::move(child)).first->second;
    } else {
      // The slots alternate, so the parent in one stays open until its child has been opened into
      // the other.
      passing[i % 2] = std::move(child);
      d = &passing[i % 2];
    }
  }
  key += '/';
  key += parts[depth_wanted - 1];
  if (auto it = dirs.find(key); it != dirs.end()) return it->second;
  bool made_now = false;
  pf::Dir last = d->child(parts[depth_wanted - 1], create, &made_now);
  if (made_now) made.push_back(rel_of(parts, depth_wanted));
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
  // Yields at least one part, even for "" (one empty part), so callers may use back() and size() -
  // 1 without a test.
  for (size_t i = 0;;) {
    size_t j = rel.find(pf::SEP, i);
    parts.push_back(rel.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts;
}

}  // namespace fk
