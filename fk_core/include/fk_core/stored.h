// Reading the members of the program's stored JSON files (vault file, key files, the key
// entries and PIN record inside a vault file, the settings file) as the types they must have.
// Every one of these files can be written by anyone: a member that is missing or of another
// type is never a crash. Optional members read as a default; a member that an operation cannot
// do without raises the error that operation documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fk_core/json_text.h"

namespace fk {

// The member `key` of `j`; nullptr when `j` is no object or has no such member.
const Json* member(const Json& j, std::string_view key);
// The text of a string member; `def` when it is missing or not a string.
std::string text_member(const Json& j, std::string_view key, std::string_view def = "");
// A string member by reference; nullptr when it is missing or not a string.
const std::string* text_member_ptr(const Json& j, std::string_view key);
// A whole number from 0 to `max`, written as one (no fraction or exponent); none when missing,
// of another type, negative, written as a real number or beyond `max`.
std::optional<uint64_t> count_member(const Json& j, std::string_view key,
                                     uint64_t max = UINT64_MAX);
// A true or false member; `def` when missing or of another type.
bool flag_member(const Json& j, std::string_view key, bool def);
// An array member; an empty array when missing or of another type.
const Json& array_member(const Json& j, std::string_view key);
// A real number member (a JSON number written with a fraction or exponent); none otherwise.
std::optional<double> real_member(const Json& j, std::string_view key);

// The same, for members an operation cannot do without: the error E with `why` when the member
// is missing or of another type.
template <typename E>
const std::string& need_text(const Json& j, std::string_view key, const std::string& why) {
  const std::string* s = text_member_ptr(j, key);
  if (!s) throw E(why);
  return *s;
}
template <typename E>
uint64_t need_count(const Json& j, std::string_view key, const std::string& why) {
  const std::optional<uint64_t> n = count_member(j, key);
  if (!n) throw E(why);
  return *n;
}

}  // namespace fk
