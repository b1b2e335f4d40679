// base64: the Base64 coding against an independent reading.
#include "fuzz/check_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/settings.h"
#include "fk_core/stored.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fuzz/sandbox.h"

namespace fk::fuzz {

namespace {

namespace pf = platform;

// Gives -1 for '=' as well, so padding has to be handled or cut off before asking.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The decoding the core promises: characters outside the alphabet are skipped; text after
// the padding, one character too many, or too little padding is wrong padding.
std::optional<Bytes> reference_unb64(std::string_view text, bool& non_ascii) {
  non_ascii = false;
  std::vector<int> body;
  size_t pad = 0;
  bool bad = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) non_ascii = true;
    if (c == '=') {
      ++pad;
    } else if (b64_value(c) >= 0) {
      // Only an alphabet character after '=' spoils the text; a skipped one, such as a line break,
      // does not.
      if (pad > 0) bad = true;
      body.push_back(b64_value(c));
    }
  }
  // A lone character's six bits cannot fill a byte, so remainder 1 is refused whatever the
  // padding. With remainder 0 the padding is not looked at, so surplus '=' passes.
  const size_t rem = body.size() % 4;
  if (bad || non_ascii || rem == 1 || (rem == 2 && pad < 2) || (rem == 3 && pad < 1))
    return std::nullopt;
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  // For "QUI=" the values are 16, 20, 8: two of them make acc 1044 with 12 bits, giving 1044 >> 4
  // = 65 and keeping 4; then 4 * 64 + 8 = 264 gives 264 >> 2 = 66. Bits left at the end are
  // dropped.
  for (int v : body) {
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

std::string check_base64(std::span<const uint8_t> d) {
  const std::string text = text_of(d);
  bool non_ascii = false;
  const auto want = reference_unb64(text, non_ascii);
  std::string o;
  try {
    const Bytes got = unb64(text);
    if (!want) throw Finding("unb64 accepted text with wrong padding or outside ASCII");
    if (got != *want) throw Finding("unb64 decoded differently from the alphabet");
    o = "decodes to " + std::to_string(got.size()) + " bytes";
  } catch (const Finding&) {
    // A Finding has to pass unchanged; the next handler would take it for an outcome of unb64.
    throw;
  } catch (...) {
    o = classify();
    if (o != "RuleError: Incorrect padding" && o != "RuleError: Base64 text must be ASCII")
      throw Finding("unb64: unexpected outcome «" + o + "»");
    if (want) throw Finding("unb64 refused good text: " + o);
  }
  // Encoding the input as bytes: only the alphabet, padded to whole quads, and back again.
  const std::string enc = b64(d);
  if (enc.size() != 4 * ((d.size() + 2) / 3)) throw Finding("b64 gave the wrong length");
  // For empty text find_last_not_of gives npos and the unsigned arithmetic wraps round to 0, so
  // the loop below does not run.
  const size_t pads = enc.size() - enc.find_last_not_of('=') - 1;
  // Four bytes need (3 - 1) % 3 = 2 signs; for three bytes the outer % 3 turns 3 into 0.
  if (!enc.empty() && pads != (3 - d.size() % 3) % 3) throw Finding("b64 padded wrongly");
  for (size_t i = 0; i < enc.size() - pads; ++i)
    if (b64_value(enc[i]) < 0) throw Finding("b64 wrote a character outside the alphabet");
  if (unb64(enc) != Bytes(d.begin(), d.end())) throw Finding("b64 did not decode back");
  return o;
}

}  // namespace fk::fuzz
