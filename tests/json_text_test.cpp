// The JSON text forms: the checks that spare callers an exception agree with the library's own
// verdict, case by case.
#include "fk_core/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fk {
namespace {

using namespace std::string_literals;

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

// Whether the library writes `text` as a JSON string (it throws for text that is not UTF-8).
bool library_writes(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

std::optional<Json> parsed_or_caught(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

TEST(JsonText, ParseOrNoneRefusesExactlyWhatParseJsonRefuses) {
  const std::string deepest = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {R"({"v": 2, "e": "a", "n": [1, 2.5, null, true, -7]})", true},
      {" {}\r\n", true},
      {"\"\xe5\xa0\xb1\"", true},
      {"18446744073709551616", true},  // past uint64: read as a floating-point number
      {deepest, true},
      {"[" + deepest + "]", false},                              // one level past the limit
      {"[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"]", true},  // brackets in a string
      {"", false},
      {"{", false},
      {"{} x", false},
      {"{}{}", false},
      {"{\"a\": 1,}", false},
      {"// a comment\n{}", false},
      {"nul", false},
      {"1e999", false},  // out of range: the library throws out_of_range, not parse_error
      {"[-1e400]", false},
      {"\"\xff\"", false},
      {"\"\xc0\xaf\"", false},        // an overlong "/"
      {"\"\xed\xa0\x80\"", false},    // a surrogate
      {"{\"a\": \"x\0y\"}"s, false},  // a control character inside a string
  };
  for (const auto& c : cases) {
    const std::optional<Json> quiet = parse_json_or_none(c.text);
    EXPECT_EQ(quiet.has_value(), c.parses) << c.text;
    EXPECT_EQ(quiet, parsed_or_caught(c.text)) << c.text;
  }
}

// Every text of one and two bytes and every one of three drawn from the bytes where the ranges
// of UTF-8 change, each alone and between ASCII letters; and every one of four such bytes.
TEST(JsonText, ValidUtf8IsWhatTheLibraryWrites) {
  const std::vector<char> edges = {'\x00', 'A',    '\x7f', '\x80', '\x8f', '\x90', '\x9f',
                                   '\xa0', '\xbf', '\xc0', '\xc1', '\xc2', '\xdf', '\xe0',
                                   '\xe1', '\xec', '\xed', '\xee', '\xef', '\xf0', '\xf1',
                                   '\xf3', '\xf4', '\xf5', '\xff'};
  std::vector<std::string> texts;
  for (int a = 0; a < 256; ++a) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (char a : edges)
    for (char b : edges)
      for (char c : edges) texts.push_back({a, b, c});
  std::vector<std::string> longer = texts;
  for (std::string& t : longer) t = "a" + t + "z";
  for (char a : edges)
    for (char b : edges)
      for (char c : edges)
        for (char d : edges) longer.push_back({a, b, c, d});
  texts.insert(texts.end(), longer.begin(), longer.end());
  int wrong = 0;
  for (const std::string& s : texts) {
    if (valid_utf8(s) == library_writes(s)) continue;
    ADD_FAILURE() << "valid_utf8 says " << valid_utf8(s) << " for " << hex(s);
    if (++wrong == 10) return;
  }
}

// A view that ends inside a sequence is cut short even where the bytes after it would finish it.
TEST(JsonText, ValidUtf8StopsAtTheEndOfTheView) {
  for (const std::string whole : {"\xc3\xa9", "\xe5\xa0\xb1", "\xf0\x9f\x98\x80"}) {
    ASSERT_TRUE(valid_utf8(whole));
    for (size_t n = 1; n < whole.size(); ++n) {
      EXPECT_FALSE(valid_utf8(std::string_view(whole).substr(0, n))) << hex(whole) << n;
      EXPECT_FALSE(library_writes(whole.substr(0, n))) << hex(whole) << n;
    }
  }
}

TEST(JsonText, WritableIsWhenTheTextFormsDoNotThrow) {
  const std::string bad = "x\xe2\x82";  // a sequence cut short
  const Json cases[] = {
      Json::object(),
      {{"t", "f"}, {"p", "報告/年度 報告.docx"}, {"sz", 3}, {"mt", 1.5}},
      {{"p", bad}},
      {{bad, 1}},
      {{"a", {1, {{"b", {"ok", bad}}}}}},
      {{"a", {1, {{"b", {"ok", "fine"}}}}}},
      Json::array({"ok", bad}),
      Json(bad),
      Json(nullptr),
  };
  for (const Json& j : cases) {
    bool inline_throws = false, file_throws = false;
    try {
      (void)json_inline_text(j);
    } catch (const Json::type_error&) {
      inline_throws = true;
    }
    try {
      (void)json_file_text(j);
    } catch (const Json::type_error&) {
      file_throws = true;
    }
    EXPECT_EQ(json_writable(j), !inline_throws)
        << j.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(json_writable(j), !file_throws)
        << j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace fk
