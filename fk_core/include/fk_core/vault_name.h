// The vault file's name: what marks a folder as a vault. Apart from vault.h so that the
// eligibility rules, which only look for the name, need nothing of the vault record.
#pragma once

#include <string_view>

namespace fk {

inline constexpr std::string_view VAULT_FILE = "Zorvan資料夾加密.vault";

}  // namespace fk
