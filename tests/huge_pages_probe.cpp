// Runs scrypt at the default cost with OpenSSL's large blocks taken from huge pages, and prints
// the key; exits 2 when the allocator could not be installed. With "keep": the work area is kept
// between checks; two checks, each key printed, then the bytes kept and how much the process's
// peak of mapped memory grew during the second check (nothing when it reused the kept block).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "fk_core/crypto.h"

namespace {

long vm_peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word)
    if (word == "VmPeak:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1 && std::strcmp(argv[1], "keep") == 0;
  if (!fk::use_huge_pages_for_crypto(keep)) return 2;
  fk::SecretBytes key = fk::scrypt("pw", fk::as_bytes("salt"), 131072, 8, 1, 32);
  std::printf("%s\n", fk::to_hex(key.span()).c_str());
  if (keep) {
    const long before = vm_peak_kib();
    fk::SecretBytes again = fk::scrypt("pw", fk::as_bytes("salt"), 131072, 8, 1, 32);
    std::printf("%s\nkept %zu\npeak_growth_kib %ld\n", fk::to_hex(again.span()).c_str(),
                fk::kept_crypto_work_area(), vm_peak_kib() - before);
  }
  // Small blocks and reallocations go through the same functions.
  fk::Bytes sealed = fk::gcm_seal(key.span(), fk::Bytes(12, 1), {}, fk::as_bytes("data"));
  fk::SecretBytes plain;
  return fk::gcm_open(key.span(), fk::Bytes(12, 1), {}, sealed, plain) && plain.view() == "data" ? 0 : 1;
}
