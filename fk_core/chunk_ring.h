// Inside the core: a large file's chunks on their way through a few buffers, so that reading,
// sealing or opening, and writing overlap, and the sealing or opening runs on two processors.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fk_core/entry.h"
#include "fk_core/entry_inside.h"

namespace fk::inside {

// Entries of more stored chunks than this (and plain files of more chunks) go through a ring;
// smaller ones are done on the caller's thread alone, where starting threads would cost more
// than they save.
inline constexpr uint64_t RING_FROM_CHUNKS = 2;

// Two threads of the ring's own (the workers) fill its buffers: worker w takes chunks w, w + 2,
// w + 4 ... and for each reads it into a buffer and seals or opens it there (`work`). The
// caller's thread takes the chunks in order, writes them and gives each buffer back to be
// filled again. At most SLOTS chunks are held at once, in the memory of a ChunkRoom (made once
// per operation, wiped when it goes).
//
// `work(w, i, buf)` runs on worker w's thread, never at the same time as another call with the
// same w (so each worker may have a cipher of its own); it returns chunk i's length in `buf`
// and whether it is the last one, or nullopt when there is no chunk i (the one before was the
// last). What it throws reaches the caller from take() in the chunk's place: after every chunk
// before it, never instead of one; the chunks after it are never handed out. A chunk is handed
// out only once `work` has returned it whole (when opening: authenticated), so nothing the
// caller takes is unauthenticated. Only the caller calls take() and give_back(). The destructor
// (on the caller's thread, also while an exception leaves the caller's loop) stops the workers
// and waits for them: everything `work` uses must outlive the ring, and nothing else may use it
// (the files read, the ciphers) while the ring lives.
class ChunkRing {
 public:
  // Eight: beside other programs a worker may wait a while for a processor, and the other one
  // and the writer go on meanwhile (four made the writer wait for it).
  static constexpr size_t SLOTS = 8;
  static constexpr size_t WORKERS = 2;
  // A stored chunk (or a plain chunk and the byte after it), rounded up to whole pages.
  static constexpr size_t SLOT_BYTES = (STORED_CHUNK + 4095) / 4096 * 4096;

  struct Filled {
    size_t len = 0;
    bool last = false;
  };
  struct Piece {
    const uint8_t* data = nullptr;
    size_t len = 0;
    bool last = false;
  };
  using Work = std::function<std::optional<Filled>(size_t worker, uint64_t i, uint8_t* buf)>;

  ChunkRing(ChunkRoom& room, Work work)
      : mem_(room.get(SLOTS * SLOT_BYTES)), work_(std::move(work)) {
    for (size_t w = 0; w < WORKERS; ++w) {
      try {
        threads_[w] = std::thread([this, w] { run(w); });
      } catch (...) {
        stop_and_join();
        throw;
      }
    }
  }
  ~ChunkRing() { stop_and_join(); }
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  // The next chunk, once it is there; throws what `work` threw in its place.
  Piece take() {
    std::unique_lock lock(mu_);
    const size_t s = taken_ % SLOTS;
    ready_.wait(lock, [&] { return held_[s] == taken_ + 1 || failed_at_ == taken_ || running_ == 0; });
    if (held_[s] == taken_ + 1) {
      ++taken_;
      return Piece{mem_ + s * SLOT_BYTES, lens_[s], lasts_[s]};
    }
    if (failed_at_ == taken_) std::rethrow_exception(error_);
    throw std::logic_error("chunk ring: the workers ended before the last chunk");
  }

  // The chunk taken last is written: its buffer may be filled again.
  void give_back() {
    {
      std::lock_guard lock(mu_);
      ++given_back_;
    }
    room_.notify_all();
  }

 private:
  static constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();

  void run(size_t w) {
    for (uint64_t i = w;; i += WORKERS) {
      {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stop_ || i >= end_ || i > failed_at_ || i < given_back_ + SLOTS; });
        if (stop_ || i >= end_ || i > failed_at_) break;
      }
      uint8_t* const buf = mem_ + (i % SLOTS) * SLOT_BYTES;  // free: chunk i - SLOTS is written
      std::optional<Filled> filled;
      std::exception_ptr error;
      try {
        filled = work_(w, i, buf);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        if (error) {
          if (i < failed_at_) {
            failed_at_ = i;
            error_ = error;
          }
        } else if (!filled) {
          end_ = std::min(end_, i);
        } else {
          held_[i % SLOTS] = i + 1;
          lens_[i % SLOTS] = filled->len;
          lasts_[i % SLOTS] = filled->last;
          if (filled->last) end_ = std::min(end_, i + 1);
        }
      }
      ready_.notify_one();
      room_.notify_all();  // the other worker may wait for a chunk that now never comes
      if (error || !filled || filled->last) break;
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    ready_.notify_one();
  }

  void stop_and_join() noexcept {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  uint8_t* const mem_;
  const Work work_;
  std::mutex mu_;
  std::condition_variable room_;   // the workers wait for a buffer given back
  std::condition_variable ready_;  // the caller waits for a chunk
  uint64_t taken_ = 0, given_back_ = 0;
  uint64_t held_[SLOTS] = {};  // 1 + the chunk each buffer holds ready; 0 for none
  size_t lens_[SLOTS] = {};
  bool lasts_[SLOTS] = {};
  uint64_t end_ = NONE;        // one past the last chunk, once known
  uint64_t failed_at_ = NONE;  // the first chunk whose work threw
  std::exception_ptr error_;
  size_t running_ = WORKERS;
  bool stop_ = false;
  std::thread threads_[WORKERS];  // last: started once everything above is there
};

}  // namespace fk::inside
