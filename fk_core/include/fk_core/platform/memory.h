// Large memory blocks backed by huge pages where the system offers them.
#pragma once

#include <cstddef>

namespace fk::platform {

// At least n bytes, 16-byte aligned, from a mapping of its own that asks for transparent huge
// pages; nullptr when the mapping fails. Release with big_free(p).
void* big_alloc(size_t n);
void big_free(void* p);
// The usable size of a block from big_alloc.
size_t big_size(const void* p);

// At least n bytes, page-aligned, for plaintext that must never reach a disk: kept in memory
// (locked against swapping where the system allows: a refusal leaves it unlocked) and left out
// of core files. Zero-filled before it goes. nullptr when the mapping fails. Release with
// locked_free(p, n), n as asked.
void* locked_alloc(size_t n);
void locked_free(void* p, size_t n) noexcept;

}  // namespace fk::platform
