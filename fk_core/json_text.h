// The JSON text forms used by the program's files, and writing a file through a ".tmp" sibling.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fk {

using Json = nlohmann::ordered_json;

// One member per line, one space of indent per level, ": " after keys, "[]" for an empty
// array, non-ASCII kept as it is, CR LF line breaks, no line break after the closing brace.
// Throws Json::type_error for text that is not valid UTF-8.
std::string json_file_text(const Json& j);

// A flat object on one line: members joined by ", ", keys followed by ": ", non-ASCII kept.
std::string json_inline_text(const Json& j);

// Parses strict UTF-8 JSON keeping member order. Throws Json::parse_error.
Json parse_json(std::string_view text);

// Writes `text` to target + ".tmp" (a link planted at that name is not followed), forces it
// to disk when `durable`, calls `before_replace` and renames it over the target; when durable,
// the directory is forced to disk after the rename too. Throws OsError.
void write_replacing(const std::string& target, std::string_view text, bool durable,
                     const std::function<void()>& before_replace = {});

}  // namespace fk
