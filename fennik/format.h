// Texts the program's front ends share.
#pragma once

#include <cstdint>
#include <string>

namespace fk {

// 0 B, 1023 B, 1.0 KB, 1024.0 KB, 64.0 MB, 5120.0 GB.
std::string fmt_size(uint64_t n);

}  // namespace fk
