// What the benchmarks write beside their figures (the machine's load, which stretches wall times
// on a shared machine), and the load they can make themselves: kept to a few processors, with
// processes that spin beside them.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace fk::bench {

// The load average over the last minute, as /proc/loadavg says; -1 when it cannot be read.
inline double load_now() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// Keeps this process (and what it starts from now on) on the first `n` processors it may use.
inline void keep_to_cpus(int n) {
  cpu_set_t allowed, use;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  CPU_ZERO(&use);
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &use);
      ++taken;
    }
  if (::sched_setaffinity(0, sizeof use, &use) != 0) std::perror("sched_setaffinity");
}

// `n` processes that spin until this one ends (they are killed when it goes, see
// PR_SET_PDEATHSIG), on the processors this one is kept to.
class BusyLoad {
 public:
  explicit BusyLoad(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoad() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace fk::bench
