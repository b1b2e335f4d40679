/*
 * Puts the platform's guard on a folder and the files directly in it, or lifts it again, holding
 * the folder's lock while permissions change; guarding goes from the files to the folder, lifting
 * from the folder to the files.
 */
#include "fk_core/guard.h"

#include <vector>

#include "fk_core/errors.h"
#include "fk_core/folder_lock.h"
#include "fk_core/ignored.h"
#include "fk_core/platform/platform.h"

namespace fk {
namespace {

namespace pf = platform;

// Full paths of regular files only; sub-folders and what they hold are not included.
std::vector<std::string> top_level_files(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : pf::list_dir(folder))
    if (e.kind == pf::Kind::file) out.push_back(pf::join(folder, e.name));
  return out;
}

}  // namespace

bool guard_supported(const std::string& folder) { return pf::guard_supported(folder); }

bool is_guarded(const std::string& folder) { return pf::guard_recorded(folder); }

// Returns nullopt on success, otherwise the translated message to show.
std::optional<std::string> guard(const std::string& folder) {
  if (!guard_supported(folder))
    return translate("folders",
                     "這顆磁碟不是 NTFS（例如 FAT32／exFAT 隨身碟），沒有權限功能，擋不了刪除");
  std::vector<std::string> done;
  try {
    const platform::FolderLock held = hold_folder(folder);
    for (const auto& f : top_level_files(folder)) {
      pf::guard_apply(f);
      // Noted only once applied: if the third file throws std::system_error, the first two are
      // lifted again.
      done.push_back(f);
    }
    pf::guard_apply(folder);
    return std::nullopt;
  } catch (const std::system_error& e) {
    // Half a guard protects nothing: give back what was taken.
    for (const auto& f : done)
      ignore_failure("the guard's own failure is the one reported", [&] { pf::guard_lift(f); });
    return fill(translate("folders", "改不了權限（%1）"), {e.code().message()});
  } catch (const FolderBusy& e) {
    return e.what();
  } catch (const std::exception& e) {
    return fill(translate("folders", "改不了權限（%1）"), {e.what()});
  }
}

void unguard(const std::string& folder) {
  if (!is_guarded(folder)) return;
  const platform::FolderLock held = hold_folder(folder);
  pf::guard_lift(folder);  // first, so that the folder can be listed and written again
  // Listed afresh, so files added since guarding are lifted too.
  for (const auto& f : top_level_files(folder)) pf::guard_lift(f);
}

}  // namespace fk
