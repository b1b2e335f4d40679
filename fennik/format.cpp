/*
 * Scales a byte count by 1024 for display.
 */
#include "fennik/format.h"

#include <cstdio>

namespace fk {

std::string fmt_size(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(n) / 1024;
  int unit = 0;
  // 1572864 bytes start as 1536 KB; one more division gives 1.5 MB.
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

}  // namespace fk
