// Texts the program's front ends share, and the progress line both show during a long operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fk {

// 0 B, 1023 B, 1.0 KB, 1024.0 KB, 64.0 MB, 5120.0 GB.
std::string fmt_size(uint64_t n);

// "12／2000 個檔案", in the session's language. Any thread.
std::string files_text(uint64_t done, uint64_t total);
// The time left, rounded up to what a reader needs: "還要約 15 秒" (five-second steps),
// "還要約 3 分鐘", "還要約 2 小時 5 分鐘", in the session's language. Any thread.
std::string time_left_text(double seconds);

// The work an operation does, for its estimate: the bytes it reads, and for each file as much
// again as reading FILE_WORK bytes takes (creating, forcing to disk and renaming cost about
// that), so that many small files are not estimated as nearly no work.
inline constexpr double FILE_WORK = 256.0 * 1024;
inline double work_of(uint64_t bytes, uint64_t files) {
  return static_cast<double>(bytes) + static_cast<double>(files) * FILE_WORK;
}

// Estimates the time an operation has left from its progress at the moments given (seconds on
// one steady clock, in increasing order). None until ESTIMATE_AFTER seconds have passed since
// the first report, nor while no work was done since it; then the work left at the rate of the
// work done. The rate is smoothed over the reports that follow (each at least a second after the
// last one taken in), so that one slow file does not make the estimate jump. One thread.
class TimeLeft {
 public:
  static constexpr double ESTIMATE_AFTER = 3.0;
  std::optional<double> update(double now, double done, double total);

 private:
  bool started_ = false;
  double t0_ = 0, done0_ = 0;
  double last_t_ = 0, last_done_ = 0;
  double rate_ = 0;  // work per second, smoothed; 0 before the first estimate
};

}  // namespace fk
