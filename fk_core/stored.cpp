/*
 * Reads typed members out of parsed JSON: member() finds the value, and the other functions,
 * directly or through text_member_ptr(), check its stored type before taking it. A member that
 * does not fit comes back as a null pointer, an empty optional, the default or an empty array,
 * never as an exception about its type.
 */
#include "fk_core/stored.h"

namespace fk {

const Json* member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  // Points into `j`, so it ends when `j` is changed or destroyed.
  return it == j.end() ? nullptr : &*it;
}

const std::string* text_member_ptr(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::string text_member(const Json& j, std::string_view key, std::string_view def) {
  const std::string* s = text_member_ptr(j, key);
  return s ? *s : std::string(def);
}

std::optional<uint64_t> count_member(const Json& j, std::string_view key, uint64_t max) {
  const Json* m = member(j, key);
  if (!m) return std::nullopt;
  // Whole numbers only: a number written with a fraction or an exponent is no count, even
  // where its value is whole.
  uint64_t n = 0;
  if (m->is_number_unsigned())
    n = m->get<uint64_t>();
  else if (m->is_number_integer() && m->get<int64_t>() >= 0)  // as a program sets one
    n = static_cast<uint64_t>(m->get<int64_t>());
  else
    return std::nullopt;
  // With max 1440, 1440 is returned and 1441 gives none; it is not cut down to the limit.
  if (n > max) return std::nullopt;
  return n;
}

bool flag_member(const Json& j, std::string_view key, bool def) {
  const Json* m = member(j, key);
  return m && m->is_boolean() ? m->get<bool>() : def;
}

const Json& array_member(const Json& j, std::string_view key) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json empty = Json::array();
  const Json* m = member(j, key);
  return m && m->is_array() ? *m : empty;
}

std::optional<double> real_member(const Json& j, std::string_view key) {
  const Json* m = member(j, key);
  if (!m || !m->is_number_float()) return std::nullopt;
  return m->get<double>();
}

}  // namespace fk
