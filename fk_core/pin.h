// A PIN that opens a vault quickly, but only for this account on this computer: the PIN wrap's
// nonce and ciphertext are sealed for the user, so the vault file alone never holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fk_core/crypto.h"
#include "fk_core/vault.h"

namespace fk {

inline constexpr int PIN_MAX_FAILS = 5;

// "" when acceptable, else the message to show.
std::string pin_problem(std::optional<std::string_view> pin);

// Seals bytes for this user on this computer. OsError "綁定帳號的加密失敗（%1）", with the
// system's error code.
Bytes seal_for_account(std::span<const uint8_t> data);
// Opens what seal_for_account sealed. OsError "綁定帳號的加密解不開（…）" for a blob of another
// account, another computer, or a damaged one.
SecretBytes unseal_for_account(std::span<const uint8_t> blob);

// Each call that changes `v` saves a changed copy first and replaces `v` only once the file
// holds it: after a failure `v` is as the file is.
// RuleError; OsError; ForeignKey (a std::logic_error) when `priv` does not belong to `v`.
void set_pin(const std::string& folder, Record& v, const SecretBytes& priv, std::string_view pin,
             std::optional<ScryptParams> prm = std::nullopt);
void clear_pin(const std::string& folder, Record& v);
// The private key. WrongSecret after the failure count was saved (the PIN is discarded at
// PIN_MAX_FAILS); VaultError when the PIN cannot be used here (counter untouched).
SecretBytes unlock_pin(const std::string& folder, Record& v, std::string_view pin);
// True in a live session, where a PIN set on the installed system cannot work.
bool in_live_session();

}  // namespace fk
