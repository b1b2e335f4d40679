// Locking a vault folder in place and opening it again; folder states; wiping.
//
// Both folder operations go on past failures of single items (recorded in "errors" and logged
// with tag "err"), stop between items or chunks when `cancel` answers true, and never lose
// content: an entry is deleted only after its plain file is in place on disk, and a plain file
// only after its entry is.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fk_core/log_tag.h"
#include "fk_core/vault.h"

namespace fk {

inline constexpr std::string_view README = "🔒 這個資料夾已加密.txt";
extern const std::string README_TEXT;  // seven lines, CR LF after each

using Progress = std::function<void(uint64_t done, uint64_t total)>;
// Called with (0, total) before the first file and after each file handled, done or failed;
// `total` is the number of files the operation will handle.
using FileCount = std::function<void(uint64_t done, uint64_t total)>;
using CancelFn = std::function<bool()>;
using LogFn = std::function<void(const std::string& text, LogTag tag)>;

struct ItemError {
  std::string item;  // relative path (locking) or entry file name (opening)
  std::string reason;
  bool operator==(const ItemError&) const = default;
};

// What a folder is: its vault file gone or unreadable as a directory ("missing"); entries and
// plain files ("partial"); entries only ("locked"); plain files only ("open"); nothing but the
// vault file ("empty").
enum class FolderState { missing, partial, locked, open, empty };
// The state's name as the tool prints it and the window keys its texts: "missing", "partial",
// "locked", "open", "empty".
const char* state_name(FolderState s);

// What became of the deletion guard at the end of a lock.
struct GuardOutcome {
  enum class Kind {
    not_tried,  // not asked for, or the folder did not end fully locked
    applied,
    refused,  // asked for and tried; `reason` says why it could not be applied
  };
  Kind kind = Kind::not_tried;
  std::string reason;
  bool operator==(const GuardOutcome&) const = default;
};

struct LockResult {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t bytes = 0;
  std::vector<ItemError> errors;
  std::vector<std::string> links;
  // What the folder is at the end, and how many plain files are still in it: files added or
  // changed while locking stay plain and leave it partial.
  FolderState state = FolderState::missing;
  uint64_t plain_left = 0;
  GuardOutcome guard;
  // The options' `starting` said no: nothing in the folder was changed, nothing else is set.
  bool refused = false;
};

struct OpenResult {
  uint64_t files = 0;
  uint64_t dirs = 0;
  std::vector<ItemError> errors;
  std::vector<std::pair<std::string, std::string>> renamed;  // (recorded, written) relative
};

struct PlainItems {
  std::vector<std::string> files;  // relative paths, walk order
  std::vector<std::string> dirs;   // deepest first
  std::vector<std::string> links;  // left alone
};

struct LockOptions {
  LogFn log;
  Progress progress;  // bytes read of the plain files
  FileCount files;    // plain files
  CancelFn cancel;
  bool wipe = true;
  bool protect = false;
  // Called once on the operation's thread when the folder's content is known (its one walk
  // done) and before anything in it changes, with the size of its largest plain file (0 for a
  // guarded folder, which cannot be listed before its guard is lifted): false refuses the lock
  // (LockResult::refused). So a check of the room a lock needs walks no tree of its own.
  std::function<bool(uint64_t largest)> starting;
};

struct OpenOptions {
  LogFn log;
  Progress progress;  // bytes of the entries
  FileCount files;    // file entries (directory entries are not counted)
  CancelFn cancel;
};

LockResult lock_folder(const std::string& folder, const VaultRecord& v, const LockOptions& opt = {});
OpenResult unlock_folder(const std::string& folder, const VaultRecord& v, const SecretBytes& priv,
                         const OpenOptions& opt = {});

// Signs that a sync tool is still bringing the folder over from another device, so that an
// open or a lock now would work on half of it: a sync's temporaries in it (written within the
// last day: older ones are what a cut transfer left); entries but no
// vault file yet; plain files beside entries that hold files of their very sizes (a folder
// opened or locked elsewhere, half arrived). Any thread; reads the top level, and when the
// folder is partial the whole tree and the head of each entry. Never throws.
struct SyncSigns {
  bool temporaries = false;
  bool entries_without_vault = false;
  bool entries_beside_plain = false;
  bool any() const { return temporaries || entries_without_vault || entries_beside_plain; }
  bool operator==(const SyncSigns&) const = default;
};
SyncSigns sync_signs(const std::string& folder);

FolderState folder_state(const std::string& folder);
// The same as its name (see state_name), for the tool's output and the tests.
std::string state(const std::string& folder);
PlainItems plain_items(const std::string& folder);
// Full paths of the top-level names ending in ".fkk", sorted by code point.
std::vector<std::string> locked_entries(const std::string& folder);

uint64_t file_size(const std::string& path);
int64_t free_space(const std::string& folder);
uint64_t largest_file(const std::string& folder);

}  // namespace fk
