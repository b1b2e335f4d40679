#include "fk_core/attrs.h"

namespace fk {

uint32_t _get_attrs(const std::string& path) { return platform::get_attrs(path); }

void _set_attrs(const std::string& path, uint32_t value) { platform::set_attrs(path, value); }

bool _is_link(const std::string& path) { return (_get_attrs(path) & ATTR_REPARSE_POINT) != 0; }

}  // namespace fk
