/*
 * Sends user texts through one process-wide translator function and puts values in place of
 * numbered marks.
 */
#include "fk_core/texts.h"

#include <atomic>
#include <vector>

namespace fk {

namespace {
std::atomic<TextTranslator> translator{nullptr};
}  // namespace

void set_text_translator(TextTranslator t) { translator.store(t, std::memory_order_release); }

std::string translate(const char* context, const char* source) {
  // Loaded once, so the null test and the call see the same pointer.
  const TextTranslator t = translator.load(std::memory_order_acquire);
  return t ? t(context, source) : std::string(source);
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  const std::vector<std::string_view> v(values);
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      // "%2" gives index 1. Only one digit is read, so "%10" is the first value followed by "0".
      const size_t n = static_cast<size_t>(pattern[i + 1] - '1');
      if (n < v.size()) {
        out += v[n];
        ++i;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

}  // namespace fk
