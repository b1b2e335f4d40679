// Random bytes from OpenSSL's generator, and their hexadecimal text. In the system layer, with
// the platform seam and below the crypto wrappers, so that the platform's own secrets (the
// account's sealing secret) are drawn as every key of the program is. Failures throw
// CryptoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fk {

using Bytes = std::vector<uint8_t>;

void random_fill(void* p, size_t n);
Bytes random_bytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);
// Random bytes for what is never secret (names, nonces): drawn a block at a time, so that many
// small draws cost one call of the generator. Each thread has its own block, and a child
// process draws afresh, so that no two draws ever share bytes. Never for keys.
void public_random_fill(void* p, size_t n);
// n such bytes as 2n lower-case hexadecimal digits.
std::string public_random_hex(size_t n);
std::string to_hex(std::span<const uint8_t> b);

}  // namespace fk
