// The JSON text forms used by the program's files, and writing a file through a ".tmp" sibling.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace fk {

using Json = nlohmann::ordered_json;

// One member per line, one space of indent per level, ": " after keys, "[]" for an empty
// array, non-ASCII kept as it is, CR LF line breaks, no line break after the closing brace.
// Throws Json::type_error for text that is not valid UTF-8.
std::string json_file_text(const Json& j);

// A flat object on one line: members joined by ", ", keys followed by ": ", non-ASCII kept.
// Throws Json::type_error for text that is not valid UTF-8.
std::string json_inline_text(const Json& j);

// Whether `text` is valid UTF-8 as a JSON string must be: no overlong forms, no surrogates,
// nothing past U+10FFFF, no sequence cut short. Any other text makes dumping it throw.
bool valid_utf8(std::string_view text);
// Whether json_file_text and json_inline_text can write `j` without throwing: every string in
// it, member names included, is valid UTF-8.
bool json_writable(const Json& j);

// How deep arrays and objects may nest in any JSON the program reads. Its own files nest three
// levels; anything far deeper is damage, refused before it is parsed.
inline constexpr size_t JSON_MAX_DEPTH = 32;

// The deepest nesting of arrays and objects in `text` (brackets inside strings not counted).
// Text that is not JSON gives some number; the parser then refuses it.
size_t json_nesting(std::string_view text);

// Parses strict UTF-8 JSON keeping member order. Throws Json::parse_error, also for text nested
// deeper than JSON_MAX_DEPTH.
Json parse_json(std::string_view text);
// The same without throwing: nullopt for any text parse_json refuses (one that is not JSON, has a
// number out of range, or nests deeper than JSON_MAX_DEPTH).
std::optional<Json> parse_json_or_none(std::string_view text);

// Writes `text` to a new file named target + ".tmp", forces it to disk when `durable`, calls
// `before_replace` and renames it over the target; when durable, the directory is forced to
// disk after the rename too. Throws OsError. A file already standing at the temporary name is
// never written into: when `leftover` says it is what an earlier save left there (without it:
// always), it is removed first; otherwise, and for anything else there (a link, a folder), the
// text goes through a free name of the form target + "." + random + ".tmp".
void write_replacing(const std::string& target, std::string_view text, bool durable,
                     const std::function<void()>& before_replace = {},
                     const std::function<bool(const std::string& temp)>& leftover = {});

}  // namespace fk
