// One libFuzzer program per target: FK_FUZZ_TARGET names the check it drives.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"
#include "fuzz/sandbox.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fk::fuzz::sandbox_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fk::fuzz::Check check = fk::fuzz::find_target(FK_FUZZ_TARGET);
  try {
    check({data, size});
  } catch (const fk::fuzz::Finding& f) {
    std::fprintf(stderr, "\nFINDING (%s): %s\n", FK_FUZZ_TARGET, f.what());
    std::abort();
  }
  return 0;
}
