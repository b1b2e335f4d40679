// A PIN that opens a vault quickly, but only for this account on this computer: the PIN wrap's
// nonce and ciphertext are sealed for the user, so the vault file alone never holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fk_core/crypto.h"
#include "fk_core/vault.h"

namespace fk {

// "" when acceptable, else the message to show.
std::string pin_problem(std::optional<std::string_view> pin);

// Seals bytes for this user on this computer. OsError "綁定帳號的加密失敗（%1）", with the
// system's error code.
Bytes seal_for_account(std::span<const uint8_t> data);
// Opens what seal_for_account sealed. OsError "綁定帳號的加密解不開（…）" for a blob of another
// account, another computer, or a damaged one.
SecretBytes unseal_for_account(std::span<const uint8_t> blob);

// The rules of the PIN: each gives a new record and writes nothing (the operations that save
// them are in vault_store.h).
// A record with a new PIN for this account. RuleError; OsError when sealing fails; ForeignKey
// (a std::logic_error) when `priv` does not belong to `v`.
VaultRecord pin_set(const VaultRecord& v, const SecretBytes& priv, std::string_view pin,
                    std::optional<ScryptParams> prm = std::nullopt);
VaultRecord pin_cleared(const VaultRecord& v);
// One more wrong PIN: the count one higher, or no PIN at PIN_MAX_FAILS (and for a count that is
// none, see PinRecord::fails(), or a PIN record that is no object). `v` unchanged without a PIN.
VaultRecord pin_failed(const VaultRecord& v);
// A right PIN: the count written as 0 where anything else stands. `v` unchanged otherwise.
VaultRecord pin_succeeded(const VaultRecord& v);
// The private key, reading nothing but the record and the account's sealing. WrongSecret for a
// wrong PIN; VaultError when there is no PIN or it cannot be used here.
SecretBytes open_with_pin(const VaultRecord& v, std::string_view pin);
// True in a live session, where a PIN set on the installed system cannot work.
bool in_live_session();

}  // namespace fk
