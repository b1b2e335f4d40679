/*
 * Prints messages, draws the progress line and reads secrets for the commands. A long job reports
 * bytes and files through separate calls; each stores its pair and redraws from both, so neither
 * has to know the other's figures. The progress line lives on standard error, and log_line wipes
 * it before a message; the next draw puts it back below. Reading a secret reports its own
 * refusals, so a caller that gets nothing only has to choose an exit code.
 */
#include "fennik/cli/terminal.h"

#include <algorithm>
#include <cstdio>

#include "fennik/format.h"
#include "fk_core/errors.h"
#include "fk_core/platform/terminal.h"
#include "fk_core/texts.h"

namespace fk::cli {

namespace pf = platform;

std::atomic<bool> g_stop{false};

void log_line(const std::string& text, LogTag tag) {
  const bool err = tag == LogTag::err || tag == LogTag::warn;
  // The clear goes to standard error even when the message goes to standard output, because the
  // bar is drawn there. The terminal test keeps the escape sequence out of a redirected file.
  if (pf::is_terminal(pf::Stream::err)) std::fputs("\r\033[K", stderr);  // clear the bar
  std::FILE* out = err ? stderr : stdout;
  std::fprintf(out, "%s\n", text.c_str());
  // Standard output into a pipe is buffered in blocks; without the flush its lines would show up
  // late and out of order with those on standard error.
  std::fflush(out);
}

void log_lines(const std::vector<LogLine>& lines) {
  for (const auto& l : lines) log_line(l.text, l.tag);
}

ProgressBar::ProgressBar()
    : enabled_(pf::is_terminal(pf::Stream::err)), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::operator()(uint64_t done, uint64_t total) {
  bytes_ = done;
  bytes_total_ = total;
  // The last report needs both pairs complete. With bytes at 10 of 10 but files at 3 of 5 this is
  // an ordinary draw, and files(5, 5) makes the last one. Until files are reported, the bytes
  // decide alone.
  draw(done >= total && (!files_ || files_->first >= files_->second));
}

void ProgressBar::files(uint64_t done, uint64_t total) {
  files_ = {done, total};
  draw(done >= total && bytes_ >= bytes_total_);
}

namespace {
// The columns a text takes on a terminal: two for each wide character (the Han characters and
// the full-width forms), one for the others.
int columns(const std::string& s) {
  // The first byte of each UTF-8 character gives its length, and three or four bytes count as two
  // columns: "密碼 A" is 2 + 2 + 1 + 1 = 6. A narrow three-byte character is counted too wide, which
  // only shortens the bar.
  int n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += len >= 3 ? 2 : 1;
    i += len;
  }
  return n;
}
}  // namespace

void ProgressBar::draw(bool last) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // A skipped report loses nothing, since its figures are already stored for the next draw. The
  // time estimate is fed after this line, so it sees only the reports that are drawn.
  if (!last && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  const uint64_t files_done = files_ ? files_->first : 0, files_total = files_ ? files_->second : 0;
  const std::optional<double> left =
      left_.update(std::chrono::duration<double>(now - start_).count(), work_of(bytes_, files_done),
                   work_of(bytes_total_, files_total));
  // A job without bytes shows as full instead of dividing by zero. The cap at 1.0 keeps `fill`
  // from exceeding `width`, where the count of dots would turn negative and become a huge size.
  const double frac =
      bytes_total_ ? std::min(1.0, static_cast<double>(bytes_) / static_cast<double>(bytes_total_))
                   : 1.0;
  std::string tail = fmt_size(bytes_) + " / " + fmt_size(bytes_total_);
  if (files_) tail += "  " + files_text(files_done, files_total);
  if (left && !last) tail += "  " + time_left_text(*left);
  // The whole line fits the terminal: a line that wraps cannot be drawn again in place.
  const int width = std::max(10, std::min(40, pf::terminal_width() - 10 - columns(tail)));
  // Brackets, spaces and percentage take 9 columns, so the 10 subtracted above leaves one free. A
  // terminal of 60 columns with a tail of 30 gives a width of 20, and a `frac` of 0.5 then fills
  // 10.
  const int fill = static_cast<int>(frac * width);
  std::string bar(static_cast<size_t>(fill), '#');
  bar.append(static_cast<size_t>(width - fill), '.');
  std::fprintf(stderr, "\r[%s] %3d%%  %s\033[K", bar.c_str(), static_cast<int>(frac * 100),
               tail.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

ProgressBar::~ProgressBar() {
  // drawn_ is set only when standard error is a terminal, so a redirected run gets no escape
  // sequence here.
  if (drawn_) std::fputs("\r\033[K", stderr);
}

std::string_view secret_name(std::string_view prompt) {
  // Trailing spaces go first, then one colon of either form: "PIN：" and "PIN: " both give "PIN".
  // The result points into `prompt`, which must outlive it.
  for (const std::string_view colon : {"：", ":"}) {
    std::string_view p = prompt;
    while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
    if (p.ends_with(colon)) return p.substr(0, p.size() - colon.size());
  }
  return prompt;
}

std::optional<SecretBytes> ask_password(const Args& a, const std::string& prompt) {
  std::optional<SecretBytes> secret;
  try {
    if (a.password_stdin) {
      secret = pf::read_secret_line();
      if (!secret) {
        std::fprintf(
            stderr, "%s\n",
            fill(translate("cli", "--password-stdin：標準輸入沒有「%1」這一行（已經讀完了）。"),
                 {secret_name(prompt)})
                .c_str());
      }
      return secret;
    }
    if (!pf::is_terminal(pf::Stream::in)) {
      std::fprintf(stderr, "%s\n",
                   translate("cli", "沒有終端機可以輸入密碼：請用 --password-stdin").c_str());
      return std::nullopt;
    }
    // Only a RuleError becomes a message and an empty result; other exceptions go on to the
    // caller.
    return pf::read_secret_from_terminal(prompt);
  } catch (const RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return std::nullopt;
  }
}

}  // namespace fk::cli
