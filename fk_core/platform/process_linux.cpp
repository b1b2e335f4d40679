// The process's own safety: state renewed in a forked child, no core files, no attaching.
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "fk_core/platform/platform.h"

namespace fk::platform {

void at_fork_child(void (*fn)()) { (void)::pthread_atfork(nullptr, nullptr, fn); }

bool forbid_core_dumps() {
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  struct rlimit none {};  // soft and hard limit 0: no core file, and none can be asked back
  const bool no_core = ::setrlimit(RLIMIT_CORE, &none) == 0;
  return undumpable && no_core;
}

}  // namespace fk::platform
