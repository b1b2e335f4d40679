/*
 * Recognises what file-syncing tools leave behind: markers, journals, temporary files and conflict
 * copies. Names are lower-cased before they are compared, so the table and the patterns must be
 * written in lower case. These tests look at the text alone; only the search for a synced folder
 * goes to the disk, climbing from a folder through its parents.
 */
#include "fk_core/sync_names.h"

#include <array>

#include "fk_core/platform/platform.h"

namespace fk {
namespace {

namespace pf = platform;

// Changes A to Z alone, whatever the locale, so UTF-8 sequences pass through intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && s.substr(0, head.size()) == head;
}
bool ends(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The markers, lower-cased, with the tool each one names.
struct Marker {
  std::string_view name;
  const char* tool;
};
constexpr std::array<Marker, 8> MARKERS = {{
    {".stfolder", "Syncthing"},
    {".stignore", "Syncthing"},
    {".stversions", "Syncthing"},
    {".nextcloudsync.log", "Nextcloud"},
    {".owncloudsync.log", "ownCloud"},
    {".dropbox", "Dropbox"},
    {".dropbox.cache", "Dropbox"},
    {".dropbox.attr", "Dropbox"},
}};

// Nextcloud's and ownCloud's journal at the top of the folder: ".sync_HEX.db", "._sync_HEX.db"
// and the database's "-wal" and "-shm" beside it.
bool is_sync_journal(std::string_view low) {
  if (!starts(low, ".sync_") && !starts(low, "._sync_")) return false;
  return ends(low, ".db") || ends(low, ".db-wal") || ends(low, ".db-shm");
}

// The part of a conflict copy's name between the stem and the extension of the file it copies.
bool is_conflict_middle(std::string_view mid) {
  if (starts(mid, ".sync-conflict-")) return true;
  if (!starts(mid, " (") || !ends(mid, ")")) return false;
  return mid.find("conflicted copy") != std::string_view::npos || starts(mid, " (case conflict");
}

}  // namespace

bool is_sync_marker(std::string_view name) {
  const std::string low = lower(name);
  for (const auto& m : MARKERS)
    if (low == m.name) return true;
  return is_sync_journal(low);
}

bool is_sync_temporary(std::string_view name) {
  const std::string low = lower(name);
  // Each head has 11 characters and the tail 4, so more than 15 means something stands between
  // them. Without this ".syncthing.tmp" would pass, its second dot counted in both.
  return (starts(low, ".syncthing.") && ends(low, ".tmp") && low.size() > 15) ||
         (starts(low, "~syncthing~") && ends(low, ".tmp") && low.size() > 15);
}

bool is_conflict_copy_of(std::string_view name, std::string_view of) {
  const std::string low = lower(name), base = lower(of);
  const size_t dot = base.find_last_of('.');
  // A leading dot starts no extension: ".profile" is all stem. For "report.txt" the stem is
  // "report" and the extension ".txt", so "report (conflicted copy).txt" leaves " (conflicted
  // copy)" as the middle.
  const std::string_view stem =
      std::string_view(base).substr(0, dot == std::string::npos || dot == 0 ? base.size() : dot);
  const std::string_view ext = std::string_view(base).substr(stem.size());
  // The name must be longer than the original, which keeps stem and extension from overlapping and
  // the length below from wrapping.
  if (low.size() <= base.size() || !starts(low, stem) || !ends(low, ext)) return false;
  return is_conflict_middle(
      std::string_view(low).substr(stem.size(), low.size() - stem.size() - ext.size()));
}

// Without the original's name there is no stem to cut off, so the patterns count anywhere in the
// name.
bool is_conflict_copy(std::string_view name) {
  const std::string low = lower(name);
  if (low.find(".sync-conflict-") != std::string::npos) return true;
  return low.find(" conflicted copy") != std::string::npos ||
         low.find("(conflicted copy") != std::string::npos ||
         low.find("(case conflict") != std::string::npos;
}

std::optional<std::string> sync_root_above(const std::string& dir) {
  std::string at = pf::absolute(dir);
  // Looks at the folder itself first, so the nearest marked folder decides. The climb ends at a
  // folder that is its own parent, or after 64 levels.
  for (int up = 0; up < 64; ++up) {
    for (const auto& m : MARKERS) {
      if (m.name == ".stignore" || m.name == ".stversions" || m.name == ".dropbox.cache" ||
          m.name == ".dropbox.attr")
        continue;  // only what a tool keeps at every folder it syncs names that folder
      if (pf::status_or_none(pf::join(at, std::string(m.name))).kind != pf::Kind::none)
        return std::string(m.tool);
    }
    const std::string next = pf::parent(at);
    if (next.empty() || next == at) break;
    at = next;
  }
  return std::nullopt;
}

}  // namespace fk
