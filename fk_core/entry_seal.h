// Inside the core: what locking writes its entries with beyond the public face of entry.h: the
// metadata record of a plain file, new entries' keys made ahead, and what a plain file held as
// it was read, for telling it from one rewritten in place before it is wiped.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fk_core/entry.h"

namespace fk {

// The metadata record of a plain file or directory as locking writes it.
Json make_meta(const std::string& rel, const platform::Status& st, bool is_dir);

// New entries' keys made ahead on a thread of its own, so that an operation that encrypts many
// entries does its two scalar multiplications per entry on the other core. At most `ahead` are
// kept waiting (in wiped buffers) and at most `count` made in all, so that a small folder pays
// for no keys it does not use. When none is ready, take() makes one on the caller's thread
// rather than wait for the one under way: both cores work then. The thread makes no call of
// the platform layer, so a fault plan's order of calls is the same with it as without.
// Refers to `k`, which must outlive it; whoever owns it destroys it (which stops and joins the
// thread and wipes the keys not taken) before `k`.
class EntryKeyPool {
 public:
  EntryKeyPool(const VaultKeys& k, size_t count, size_t ahead = 32);
  ~EntryKeyPool();
  EntryKeyPool(const EntryKeyPool&) = delete;
  EntryKeyPool& operator=(const EntryKeyPool&) = delete;

  // The next entry's keys; throws as make_entry_keys.
  EntryKeys take();

 private:
  void run();

  const VaultKeys& keys_;
  const size_t ahead_;
  std::mutex mu_;
  std::condition_variable room_;   // for the thread: a key was taken, or stop
  std::condition_variable ready_;  // for take(): the thread finished one
  std::deque<EntryKeys> made_;
  size_t left_;        // not yet claimed by either side
  bool making_ = false;  // the thread has claimed one and is making it
  bool waiting_ = false;  // the thread waits for room
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above is set
};

// What a plain file held as it was read into its entry: a SHA-256 of each CHUNK piece. Where a
// file system cannot tell a file rewritten in place from the one that was read (inode numbers
// made up anew, times kept to the second), the file is read again and compared before it is
// wiped or deleted. add() may be called from several threads at once, for different pieces.
class ContentDigest {
 public:
  void add(uint64_t piece, const uint8_t* p, size_t n);
  // Whether `f` holds exactly what was added, read from its start; `buf` has room for CHUNK
  // bytes. Throws OsError when it cannot be read.
  bool matches(platform::File& f, uint8_t* buf) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::array<uint8_t, 32>> pieces_;
  std::vector<bool> seen_;
};

// encrypt_entry into an entry file already created, from a plain file already open (nullptr
// for a directory record), with the vault's keys prepared once. Forces the entry to disk unless
// `force` is false (the caller then makes it durable with others of a batch); the caller closes
// and renames it. With `pool`, the entry's keys are taken from it instead of made here; with
// `digest`, what was read of the plain file is added to it.
void encrypt_entry(const VaultKeys& k, platform::File& out, const Json& meta, platform::File* src,
                   const Increment& progress = {}, const Cancel& cancel = {},
                   Scratch* scratch = nullptr, bool force = true, EntryKeyPool* pool = nullptr,
                   ContentDigest* digest = nullptr);

}  // namespace fk
