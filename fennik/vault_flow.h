// What the command-line tool and the window share about opening and locking a vault: the order
// of the ways to unlock with their outcomes and texts, the free-space check before locking,
// and the summary lines of a lock and an open. Neither front end words these texts itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fk_core/folder.h"
#include "fk_core/keys.h"
#include "fk_core/vault.h"

namespace fk {

struct LogLine {
  std::string text;
  std::string tag;
  bool operator==(const LogLine&) const = default;
};

// ---- unlocking: a plugged key first, then a secret -------------------------------------------
enum class KeyTry { none, opened, refused };
struct KeyAttempt {
  KeyTry outcome = KeyTry::none;
  std::optional<SecretBytes> priv;
};
// The first usable plugged key of the vault, tried. `refused` when it does not open the vault
// (revoked): say KEY_REFUSED and go on with a secret.
KeyAttempt try_plugged_key(const Record& v, const std::vector<PluggedKey>& keys);
inline constexpr std::string_view KEY_REFUSED =
    "插著的 KEY 開不了這個資料夾（KEY 被撤銷了？），改用密碼。";
inline constexpr std::string_view PIN_NOT_IN_WINPE = "（WinPE 裡 PIN 不能用）";

enum class SecretTry {
  opened,
  wrong_password,
  wrong_pin,
  pin_discarded,
  pin_unusable,
  vault_error,
  os_error
};
struct SecretAttempt {
  SecretTry outcome = SecretTry::opened;
  std::optional<SecretBytes> priv;
  std::string detail;  // the error's text, for the unusable and error outcomes
  int pin_tries_left = 0;
};
// The PIN; the failure count in `v` is saved by the core.
SecretAttempt try_pin(const std::string& folder, Record& v, std::string_view pin);
SecretAttempt try_password(const Record& v, std::string_view password);
// The line that tells a failed attempt.
LogLine failure_line(const SecretAttempt& a);

// ---- the free space a lock needs ---------------------------------------------------------------
// Entries are written before plain files are removed: the largest file must fit, with a margin.
inline constexpr uint64_t SPACE_MARGIN = 64ull << 20;
struct SpaceCheck {
  uint64_t need = 0;  // the largest file
  int64_t free = -1;  // -1: unknown, which does not stop a lock
  bool enough() const { return free < 0 || static_cast<uint64_t>(free) >= need + SPACE_MARGIN; }
};
SpaceCheck check_space(const std::string& folder);
// The two lines that explain a refusal.
std::vector<LogLine> space_lines(const SpaceCheck& c);

// ---- summaries ---------------------------------------------------------------------------------
// `guard_asked`: the lock was asked to apply the deletion guard.
std::vector<LogLine> lock_summary(const std::string& name, const LockResult& r, bool guard_asked);
std::vector<LogLine> open_summary(const std::string& name, const OpenResult& r);

}  // namespace fk
