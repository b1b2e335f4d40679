/*
 * Forwards attribute reads and writes to the platform layer; an unreadable path reads as 0, so not
 * a link.
 */
#include "fk_core/attrs.h"

namespace fk {

uint32_t inside::get_attrs(const std::string& path) { return platform::get_attrs(path); }

void inside::set_attrs(const std::string& path, uint32_t value) { platform::set_attrs(path, value); }

bool inside::is_link(const std::string& path) { return (inside::get_attrs(path) & ATTR_REPARSE_POINT) != 0; }

}  // namespace fk
