// What the benchmarks write beside their figures: the machine's load, which stretches wall times
// on a shared machine.
#pragma once

#include <cstdio>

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

}  // namespace fk::bench
