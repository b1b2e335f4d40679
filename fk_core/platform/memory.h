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

}  // namespace fk::platform
