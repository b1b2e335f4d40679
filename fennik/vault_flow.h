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
#include "fk_core/vault_seen.h"
#include "fk_core/keys.h"
#include "fk_core/vault.h"

namespace fk {

struct LogLine {
  std::string text;
  LogTag tag = LogTag::plain;
  bool operator==(const LogLine&) const = default;
};

// ---- unlocking: a plugged key first, then a secret -------------------------------------------
enum class KeyTry { none, opened, refused };
struct KeyAttempt {
  KeyTry outcome = KeyTry::none;
  std::optional<SecretBytes> priv;
};
// The first usable plugged key of the vault, tried. `refused` when it does not open the vault
// (revoked): say key_refused_text() and go on with a secret.
KeyAttempt try_plugged_key(const VaultRecord& v, const std::vector<PluggedKey>& keys);
// That the plugged key was refused, and that a PIN cannot be used in a live system started from
// another disk, in the session's language. Any thread.
std::string key_refused_text();
std::string pin_not_in_winpe_text();

// How the vault's private key was found.
enum class OpenedVia {
  key,    // a plugged USB key that opens it
  cache,  // proven earlier in this run of the window
  pin,
  password,
};
// The way in words, in the session's language ("USB KEY", "這次已驗證過", "PIN", "密碼"), as
// open_start_line() and the window's view line show it. Any thread.
std::string via_text(OpenedVia via);

// `failed`: the check could not be made or its outcome not recorded (the vault file could not
// be written, the folder was busy, the system refused): nothing changed, the same secret may
// be tried again.
enum class SecretTry {
  opened,
  wrong_password,
  wrong_pin,
  pin_discarded,
  pin_unusable,
  not_a_pin,  // what was typed cannot be a PIN: refused before it is tried, no try counted
  vault_error,
  failed
};
struct SecretAttempt {
  SecretTry outcome = SecretTry::opened;
  std::optional<SecretBytes> priv;
  std::string detail;  // the error's text, for the unusable, error and failed outcomes
  int pin_tries_left = 0;
};
// The PIN; the failure count in `v` is saved by the core, which changes `v` only once the file
// holds the count: when that save fails, `v` keeps the PIN record it had, as the file does.
SecretAttempt try_pin(const std::string& folder, VaultRecord& v, std::string_view pin);
SecretAttempt try_password(const VaultRecord& v, std::string_view password);
// The line that tells a failed attempt.
LogLine failure_line(const SecretAttempt& a);

// ---- a new vault's secrets ------------------------------------------------------------------
// The mismatch messages as written; new_secret_problem() and the others below return them in
// the session's language.
inline constexpr std::string_view PW_MISMATCH = "兩次輸入的密碼不一樣。";
inline constexpr std::string_view PIN_MISMATCH = "兩次輸入的 PIN 不一樣。";
// The text without white space of any kind at either end (every character Unicode counts as
// white space: ASCII blanks and controls, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and the ideographic space U+3000). A view into `s`.
std::string_view trim_white(std::string_view s);
// The checks of a new password, typed twice, and an optional PIN, typed twice (both already
// trimmed), in their order; "" when all pass, else the first failure's message. The PIN is
// checked only when either of its fields holds something.
std::string new_secret_problem(std::string_view pw, std::string_view pw_again, std::string_view pin,
                               std::string_view pin_again);

// ---- a changed secret of an existing vault, typed twice ----------------------------------------
// The window's settings dialog and the tool's "password" and "pin set" ask for a new secret the
// same way: the rule of the first entry first, then the two entries compared as typed.
inline constexpr std::string_view TWICE_MISMATCH = "兩次不一樣。";
// "" when the new password passes its rule and both entries are the same, else the message.
std::string new_password_problem(std::string_view first, std::string_view again);
// The PIN's rule applies to the first entry without white space at either end (as set_pin is
// given it); the entries are compared as typed.
std::string new_pin_problem(std::string_view first, std::string_view again);

// ---- making a key ---------------------------------------------------------------------------
struct MadeKey {
  std::string path;  // the key file
  Json record;       // its record, as written
};
// Binds a key on `drive` to the vault: the first usable key among `on_drive` (the plugged keys
// of that drive), else a new key file there named `label` without white space at either end,
// or the vault folder's name when that leaves nothing. OsError; ForeignKey.
MadeKey make_key(const std::string& folder, VaultRecord& v, const SecretBytes& priv,
                 const std::string& drive, std::string_view label,
                 std::vector<PluggedKey> on_drive);

// ---- the free space a lock needs ---------------------------------------------------------------
// Entries are written before plain files are removed: the largest file must fit, with a margin.
inline constexpr uint64_t SPACE_MARGIN = 64ull << 20;
struct SpaceCheck {
  uint64_t need = 0;  // the largest file
  int64_t free = -1;  // -1: unknown, which does not stop a lock
  bool enough() const { return free < 0 || static_cast<uint64_t>(free) >= need + SPACE_MARGIN; }
};
// The lines that explain a refusal: the rule, the largest file and the free space, and the
// margin with the whole need.
std::vector<LogLine> space_lines(const SpaceCheck& c);

// ---- lines of a lock and an open ------------------------------------------------------------
LogLine lock_start_line(const std::string& name);
// Where overwriting with zeros cannot reach the old blocks of the folder's files (a
// copy-on-write file system, a solid-state disk, snapshots, on the way down): what the wipe
// option can and cannot do there, and what protects instead; "" where it can. Reads the
// system's mount table and device files: not for the GUI thread.
std::string wipe_reach_text(const std::string& folder);
// The reasons alone, joined ("這裡的檔案系統（btrfs）改寫時會寫到新的位置；這顆是固態硬碟…"),
// for a place that names the folder itself; "" where overwriting reaches. Not for the GUI
// thread either.
std::string wipe_reach_reasons(const std::string& folder);
LogLine open_start_line(const std::string& name, OpenedVia via);
LogLine lock_failed_line(const std::string& why);
LogLine open_failed_line(const std::string& why);
// `guard_asked`: the deletion guard is asked for; `stopped`: the user stopped the lock, so the
// plain files it left are no news.
std::vector<LogLine> lock_summary(const std::string& name, const LockResult& r, bool guard_asked,
                                  bool stopped = false);
std::vector<LogLine> open_summary(const std::string& name, const OpenResult& r);

// ---- the reading check: every entry read through its last chunk ------------------------------
struct CheckOptions {
  LogFn log;
  Progress progress;  // bytes of the entry files
  FileCount files;    // entries
  CancelFn cancel;
};
struct CheckResult {
  uint64_t entries = 0;        // in the folder's top level
  uint64_t checked = 0;        // read through, sound or not
  std::vector<ItemError> bad;  // entry file name, reason: damaged, foreign or unsafe
  bool stopped = false;
};
// Reads every entry of the folder with the vault's keys and authenticates every block, writing
// nothing; each entry that fails is recorded in `bad` and logged as an "err" line, and the check
// goes on. Stops between entries and between chunks when `cancel` answers true. Throws what
// listing the folder throws.
CheckResult check_folder(const std::string& folder, const VaultRecord& v, const SecretBytes& priv,
                         const CheckOptions& opt = {});
// The lines that start and end a check of the folder `name` in the window.
LogLine check_start_line(const std::string& name);
LogLine check_failed_line(const std::string& why);
std::vector<LogLine> check_summary(const std::string& name, const CheckResult& r);

// ---- a folder a sync is still bringing over ------------------------------------------------------
// "還在同步？" and the signs in words, for the card and the tool's state; "" when there is none.
std::string sync_signs_words(const SyncSigns& s);
// The question asked (the window) or the refusal said (the tool, without --force) before an
// open or a lock starts on such a folder. `lock`: a lock, else an open.
std::string sync_question(const std::string& name, const SyncSigns& s, bool lock);
// Said once per folder and run after a lock of a folder that `tool` syncs: the other devices
// hold plain files until they have synced the lock.
LogLine synced_lock_line(const std::string& name, const std::string& tool);

// ---- a vault file another device's save replaced ---------------------------------------------
// What vault_news found, said plainly: each change made here that is gone, with how to make it
// again (`cli`: the tool's commands, else the window's settings), and each conflict copy.
std::vector<LogLine> vault_news_lines(const std::string& name, const VaultNews& news, bool cli);

}  // namespace fk
