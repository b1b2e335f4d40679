// The core's user texts in the session's language.
//
// The core writes each text it shows as its Chinese source, the program's own language, with
// %1, %2 … where values go in, and passes it through translate(); the program installs a
// translator once at start, before any other thread runs. Without one every text stays as
// written. Texts that are stored in files (the read-me inside a locked folder, the vault file's
// name, the key folder's name) never go through here: readers of the format rely on them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace fk {

// `context` groups texts by where they come from; `source` is the text as written. Returns the
// translation, or the source when there is none. Must be callable from any thread.
using TextTranslator = std::string (*)(const char* context, const char* source);

// Once at start, before any thread that shows texts runs; nullptr: texts as written.
void set_text_translator(TextTranslator t);

// Any thread. Extracted by the toolkit's text scanner, so `context` and `source` must be literals.
std::string translate(const char* context, const char* source);

// Puts `values` in place of %1, %2 … %9 of `pattern`, each mark as often as it appears; a
// value's own text is never read for marks again. A mark without a value stays as it is.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace fk
