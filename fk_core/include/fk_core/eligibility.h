// Which folders may become vaults.
#pragma once

#include <optional>
#include <string>

namespace fk {

// "" when `folder` may become a vault, else the one message to show. `exe_dir`, when given,
// is the folder that holds the program itself. Never fails; changes nothing.
std::string folder_problem(const std::string& folder,
                           const std::optional<std::string>& exe_dir = std::nullopt);

// Inside the core: for its own files, the tests and the fuzz targets, not for the window or the tool.
namespace inside {
// The path made absolute and lexically normalised, in the form all comparisons here use.
std::string norm(const std::string& path);
}  // namespace inside

}  // namespace fk
