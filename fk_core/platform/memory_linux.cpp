#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "fk_core/platform/memory.h"

namespace fk::platform {
namespace {

constexpr size_t HUGE_PAGE = size_t{2} << 20;

// Stored just before the block handed out.
struct Header {
  void* base;
  size_t mapped;
  size_t usable;
  size_t pad;
};
static_assert(sizeof(Header) == 32);

}  // namespace

void* big_alloc(size_t n) {
  // Room to put the block on a huge-page boundary, with its header just before it.
  const size_t mapped = n + HUGE_PAGE + sizeof(Header);
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(base) + sizeof(Header);
  start = (start + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
  (void)::madvise(reinterpret_cast<void*>(start), n, MADV_HUGEPAGE);  // a hint; failure is fine
  auto* h = reinterpret_cast<Header*>(start - sizeof(Header));
  *h = {base, mapped, n, 0};
  return reinterpret_cast<void*>(start);
}

void big_free(void* p) {
  if (!p) return;
  auto* h = reinterpret_cast<Header*>(static_cast<char*>(p) - sizeof(Header));
  ::munmap(h->base, h->mapped);
}

size_t big_size(const void* p) {
  return reinterpret_cast<const Header*>(static_cast<const char*>(p) - sizeof(Header))->usable;
}

void* locked_alloc(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)::mlock(p, n);                   // beyond RLIMIT_MEMLOCK it stays swappable
  (void)::madvise(p, n, MADV_DONTDUMP);  // never in a core file
  return p;
}

void locked_free(void* p, size_t n) noexcept {
  if (!p) return;
  explicit_bzero(p, n);
  (void)::munlock(p, n);
  ::munmap(p, n);
}

}  // namespace fk::platform
