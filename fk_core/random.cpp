/*
 * Produces random bytes from OpenSSL, raw or as lower-case hex. The plain path asks RAND_bytes on
 * every call, while the public one serves small requests from a block kept per thread and refilled
 * through the plain path. A fork counter shared by all threads makes a child process discard a
 * block inherited from its parent.
 */
#include "fk_core/random.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"

namespace fk {

void random_fill(void* p, size_t n) {
  // RAND_bytes takes an int, so a larger length would be narrowed by the cast below.
  if (n > static_cast<size_t>(INT32_MAX)) throw CryptoError("OpenSSL: length too large");
  if (RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) != 1)
    throw CryptoError("OpenSSL: RAND_bytes");
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  random_fill(b.data(), n);
  return b;
}

std::string to_hex(std::span<const uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_hex(size_t n) { return to_hex(random_bytes(n)); }

namespace {

// Counts the forks into a child: a thread's block drawn before the fork is dropped after it.
std::atomic<uint64_t> g_forks{0};

struct PublicBlock {
  uint8_t bytes[512];
  size_t left = 0;  // the unused bytes are the first `left`
  uint64_t forks = 0;
};

}  // namespace

void public_random_fill(void* p, size_t n) {
  static std::once_flag watch;
  // Registered before this function draws its first block, so no later fork goes uncounted.
  std::call_once(watch, [] { platform::at_fork_child([] { ++g_forks; }); });
  thread_local PublicBlock block;
  if (n > sizeof block.bytes / 4) return random_fill(p, n);
  if (block.forks != g_forks.load(std::memory_order_relaxed)) {
    block.forks = g_forks.load(std::memory_order_relaxed);
    block.left = 0;
  }
  // With 100 bytes left, a request for 120 redraws the whole block. As n is at most 128 here, the
  // subtraction below cannot wrap.
  if (block.left < n) {
    random_fill(block.bytes, sizeof block.bytes);
    block.left = sizeof block.bytes;
  }
  block.left -= n;
  std::memcpy(p, block.bytes + block.left, n);
  std::memset(block.bytes + block.left, 0, n);  // handed out once
}

std::string public_random_hex(size_t n) {
  Bytes b(n);
  public_random_fill(b.data(), n);
  return to_hex(b);
}

}  // namespace fk
