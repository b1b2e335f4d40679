// The local time as text.
#include <ctime>
#include <string>

#include "fk_core/platform/platform.h"

namespace fk::platform {

// ---- time ------------------------------------------------------------------------------------

std::string local_time_text(const char* format) {
  std::time_t t = std::time(nullptr);
  // Filled by localtime_r, so each call has a struct of its own; localtime would share a static
  // one between threads.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace fk::platform
