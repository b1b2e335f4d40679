// The attribute word of files and folders, as the stored records know it: read-only, hidden,
// directory, link. Thin over the platform layer, for the core's modules and the window alike.
#pragma once

#include <cstdint>
#include <string>

#include "fk_core/platform/platform.h"

namespace fk {

using platform::ATTR_ARCHIVE;
using platform::ATTR_DIRECTORY;
using platform::ATTR_HIDDEN;
using platform::ATTR_NORMAL;
using platform::ATTR_READONLY;
using platform::ATTR_REPARSE_POINT;
using platform::ATTR_SYSTEM;

// Inside the core: for its own files, the tests and the fuzz targets, not for the window or the tool.
namespace inside {
// The attribute word of the path itself (a link is not followed); 0 when it cannot be read.
uint32_t get_attrs(const std::string& path);
// Applies the read-only bit of `value`: set takes every write permission away, clear gives the
// owner write permission back. Other bits change nothing; failures are ignored.
void set_attrs(const std::string& path, uint32_t value);
// True when the path itself is a link (its attribute word has ATTR_REPARSE_POINT).
bool is_link(const std::string& path);
}  // namespace inside

}  // namespace fk
