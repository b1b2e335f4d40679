// Runs scrypt at the default cost with OpenSSL's large blocks taken from huge pages, and prints
// the key; exits 2 when the allocator could not be installed.
#include <cstdio>

#include "fk_core/crypto.h"

int main() {
  if (!fk::use_huge_pages_for_crypto()) return 2;
  fk::SecretBytes key = fk::scrypt("pw", fk::as_bytes("salt"), 131072, 8, 1, 32);
  std::printf("%s\n", fk::to_hex(key.span()).c_str());
  // Small blocks and reallocations go through the same functions.
  fk::Bytes sealed = fk::gcm_seal(key.span(), fk::Bytes(12, 1), {}, fk::as_bytes("data"));
  fk::SecretBytes plain;
  return fk::gcm_open(key.span(), fk::Bytes(12, 1), {}, sealed, plain) && plain.view() == "data" ? 0 : 1;
}
