/*
 * Turns JSON values into the text layouts the program stores, reads such text back with a bound on
 * nesting, and puts text on disk through a temporary sibling renamed over the target. Both parsers
 * run json_nesting() over the raw text before the library sees it. json_writable() walks a value
 * with valid_utf8(), so a caller can refuse bad text before dump() would throw. Nothing is shared
 * between calls, and write_replacing() takes finished text, so a value that cannot be serialised
 * fails before any file is touched.
 */
#include "fk_core/json_text.h"

#include <algorithm>
#include <cerrno>

#include "fk_core/crypto.h"
#include "fk_core/platform/platform.h"

namespace fk {

std::string json_file_text(const Json& j) {
  std::string lf = j.dump(1, ' ', false);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  // String values escape their own line breaks, so every '\n' here is a layout break.
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Built by hand because a dump() without indent puts no space after commas and colons:
// {"a":1,"b":2} comes out as {"a": 1, "b": 2}. Only the top level is spaced this way; a nested
// value keeps the library's compact form. An empty object gives "{}".
std::string json_inline_text(const Json& j) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : j.items()) {
    if (!first) out += ", ";
    first = false;
    // Going through Json quotes the key and escapes what is inside it.
    out += Json(key).dump();
    out += ": ";
    out += value.dump();
  }
  out += "}";
  return out;
}

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length a lead byte announces, and the range its second byte must lie in: tighter than
    // 80..BF after E0 (overlong), ED (surrogates), F0 (overlong) and F4 (past U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte where a lead is due (80..BF), an overlong two-byte lead (C0, C1), or a
      // lead past U+10FFFF (F5..FF).
      return false;
    }
    // The length test must come first: it keeps p[i + 1] and the loop below within the text when a
    // sequence is cut off at the end.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

// Keys are checked as well as values, since dump() throws on either; numbers, booleans and null
// hold no text and pass.
bool json_writable(const Json& j) {
  if (j.is_string()) return valid_utf8(j.get_ref<const std::string&>());
  if (j.is_object()) {
    for (const auto& [key, value] : j.items())
      if (!valid_utf8(key) || !json_writable(value)) return false;
    return true;
  }
  if (j.is_array())
    return std::all_of(j.begin(), j.end(), [](const Json& v) { return json_writable(v); });
  return true;
}

// Counts brackets outside strings without checking the syntax: {"a":["]"]} gives 2, because the
// quoted bracket is not counted. A stray closing bracket at depth 0 is ignored, so the unsigned
// depth cannot wrap.
size_t json_nesting(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Json parse_json(std::string_view text) {
  // The library parses without recursion, but copies and compares values recursively: a value
  // nested a hundred thousand levels deep would overflow the stack long after it was read.
  if (json_nesting(text) > JSON_MAX_DEPTH)
    throw Json::parse_error::create(
        101, 0, "nested more than " + std::to_string(JSON_MAX_DEPTH) + " levels deep", nullptr);
  return Json::parse(text.begin(), text.end());
}

// Too deep and malformed both give none; the last argument makes the library return a discarded
// value instead of throwing.
std::optional<Json> parse_json_or_none(std::string_view text) {
  if (json_nesting(text) > JSON_MAX_DEPTH) return std::nullopt;
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void write_replacing(const std::string& target, std::string_view text, bool durable,
                     const std::function<void()>& before_replace,
                     const std::function<bool(const std::string& temp)>& leftover) {
  std::string tmp = target + ".tmp";
  platform::File f;
  // Only "already exists" becomes false. Other errors must leave the function, or the loop below
  // would retry them without end.
  auto create = [&](const std::string& path) {
    try {
      f = platform::create_new_file(path);
      return true;
    } catch (const std::system_error& e) {
      if (e.code().value() != EEXIST) throw;
      return false;
    }
  };
  if (!create(tmp)) {
    bool taken = true;
    // A regular file at the name is removed only if `leftover` agrees or was not given; anything
    // else standing there is kept and a random name is used. The second create can still find the
    // name taken again, which also leads to the loop.
    if (platform::status_or_none(tmp).kind == platform::Kind::file && (!leftover || leftover(tmp))) {
      platform::remove_file(tmp);
      taken = !create(tmp);
    }
    while (taken) {
      tmp = target + "." + random_hex(6) + ".tmp";
      taken = !create(tmp);
    }
  }
  f.write(text.data(), text.size());
  // The data must reach the disk before the rename, or a power cut could leave the target's name
  // on incomplete content.
  if (durable) f.sync_data();
  f.close();
  // If this throws, the rename does not happen and the target keeps its old content.
  if (before_replace) before_replace();
  platform::replace(tmp, target);
  if (durable) platform::sync_dir(platform::parent(platform::absolute(target)));
}

}  // namespace fk
