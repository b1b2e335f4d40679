/*
 * Words sizes, file counts and waiting times for the user, and estimates the time left from
 * progress reports. TimeLeft::update yields seconds, the unit time_left_text takes, or nothing
 * while no rate is known.
 */
#include "fennik/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fk_core/texts.h"

namespace fk {

std::string fmt_size(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(n) / 1024;
  int unit = 0;
  // The unit is chosen before rounding, so 1048575 bytes give "1024.0 KB", not "1.0 MB".
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

std::string files_text(uint64_t done, uint64_t total) {
  return fill(translate("progress", "%1／%2 個檔案"),
              {std::to_string(done), std::to_string(total)});
}

std::string time_left_text(double seconds) {
  const auto s = static_cast<uint64_t>(std::ceil(std::max(0.0, seconds)));
  if (s < 60) {
    // 12 gives 15 and 0 gives 5; 56 rounds up to 60 and falls through to one minute.
    const uint64_t five = std::max<uint64_t>(5, (s + 4) / 5 * 5);
    if (five < 60) return fill(translate("progress", "還要約 %1 秒"), {std::to_string(five)});
  }
  const uint64_t minutes = (s + 59) / 60;
  if (minutes < 60) return fill(translate("progress", "還要約 %1 分鐘"), {std::to_string(minutes)});
  return fill(translate("progress", "還要約 %1 小時 %2 分鐘"),
              {std::to_string(minutes / 60), std::to_string(minutes % 60)});
}

std::optional<double> TimeLeft::update(double now, double done, double total) {
  if (!started_) {
    started_ = true;
    t0_ = last_t_ = now;
    done0_ = last_done_ = done;
    return std::nullopt;
  }
  if (now - t0_ < ESTIMATE_AFTER) return std::nullopt;
  // The first rate is the average since the first report, tried again at each report until some
  // work is done.
  if (rate_ <= 0) {
    rate_ = (done - done0_) / (now - t0_);
    last_t_ = now;
    last_done_ = done;
  } else if (now - last_t_ >= 1.0) {
    const double recent = std::max(0.0, done - last_done_) / (now - last_t_);
    // A rate of 100 followed by a recent 50 becomes 90.
    rate_ = 0.8 * rate_ + 0.2 * recent;
    last_t_ = now;
    last_done_ = done;
  }
  if (rate_ <= 0) return std::nullopt;
  return std::max(0.0, total - done) / rate_;
}

}  // namespace fk
