#include "fk_core/eligibility.h"

#include <algorithm>
#include <vector>

#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"
#include "fk_core/vault_name.h"

namespace fk {
namespace {

namespace pf = platform;

bool equals_or_contains(const std::string& folder, const std::string& protected_dir) {
  return folder == protected_dir || pf::is_inside(protected_dir, folder);
}

bool holds_vault_file(const std::string& dir) {
  return pf::status_or_none(pf::join(dir, std::string(VAULT_FILE))).kind == pf::Kind::file;
}

// Depth-first, top-down walk below `dir` that does not cross links; returns the relative path
// of the first sub-folder holding an entry named like the vault file.
std::optional<std::string> nested_vault(const std::string& dir, const std::string& rel) {
  std::vector<pf::DirEntry> entries;
  try {
    entries = pf::list_dir(dir);
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or vanished: skipped without a message
  }
  std::sort(entries.begin(), entries.end(),
            [](const pf::DirEntry& a, const pf::DirEntry& b) { return a.name < b.name; });
  if (!rel.empty()) {
    for (const auto& e : entries)
      if (e.kind != pf::Kind::dir && e.name == VAULT_FILE) return rel;
  }
  for (const auto& e : entries) {
    if (e.kind != pf::Kind::dir) continue;
    std::string sub_rel = rel.empty() ? e.name : pf::join(rel, e.name);
    if (auto hit = nested_vault(pf::join(dir, e.name), sub_rel)) return hit;
  }
  return std::nullopt;
}

// A protected folder as written and where it really leads, when that differs.
std::vector<std::string> both_forms(const std::string& path) {
  std::vector<std::string> forms{inside::norm(path)};
  if (std::string real = pf::resolved(path); real != forms[0]) forms.push_back(std::move(real));
  return forms;
}

// Whether `f` lies on a drive of its own mounted below `protected_dir`: a stick under
// /run/media/USER is another file system than /run, and what /run protects is /run's own.
// Only a block-device file system counts, so that the system's own mounts below its folders
// (/run/user/ID, /dev/shm, /sys/fs/cgroup) stay protected.
bool on_own_drive_below(const std::string& f, const std::string& protected_dir) {
  const std::string mount = pf::mount_point_of(f);
  return pf::is_inside(mount, protected_dir) && pf::is_whole_drive(mount);
}

// Rules 2 to 5 on one absolute form of the folder.
std::string path_problem(const std::string& f, const std::optional<std::string>& exe_dir) {
  if (pf::is_whole_drive(f)) return translate("folders", "不能整顆磁碟加密，請選一個資料夾。");
  // A folder bound here from elsewhere: the vault belongs where the folder itself is.
  if (const std::optional<std::string> from = pf::bound_folder(f)) {
    if (from->empty())
      return translate("folders",
                       "這個資料夾是別的資料夾用 bind mount 掛到這裡的，請直接選原本那個資料夾。");
    return fill(
        translate("folders", "這個資料夾是「%1」用 bind mount 掛到這裡的，請直接選「%1」。"),
        {*from});
  }

  for (const auto& sys : pf::system_folders()) {
    for (const std::string& p : both_forms(sys)) {
      if (equals_or_contains(f, p))
        return translate("folders", "這是系統或使用者設定的資料夾（或包含它），不能加密。");
      if (pf::is_inside(f, p) && !on_own_drive_below(f, p))
        return translate("folders", "系統資料夾裡面的東西不能加密。");
    }
  }
  for (const auto& user : pf::user_folders()) {
    for (const std::string& p : both_forms(user))
      if (equals_or_contains(f, p))
        return translate("folders", "這是系統或使用者設定的資料夾（或包含它），不能加密。");
  }

  if (exe_dir && !exe_dir->empty()) {
    for (const std::string& e : both_forms(*exe_dir))
      if (e == f || pf::is_inside(e, f))
        return translate("folders", "這個資料夾裡有本程式自己，不能加密（鎖了就打不開了）。");
  }

  const std::string top = pf::mount_point_of(f);
  for (std::string up = f; up != top && up != "/";) {
    up = pf::parent(up);
    if (holds_vault_file(up)) return translate("folders", "上層資料夾已經是加密資料夾了。");
  }
  return "";
}

}  // namespace

std::string inside::norm(const std::string& path) { return pf::absolute(path); }

std::string folder_problem(const std::string& folder, const std::optional<std::string>& exe_dir) {
  if (folder.empty() || !pf::is_dir_target(folder))
    return translate("folders", "找不到這個資料夾。");
  // The rules judge the path as typed and the place it really leads to (through links on the
  // way): a link to the home folder is the home folder. Either refusal refuses.
  const std::string f = inside::norm(folder);
  const std::string real = pf::resolved(folder);
  if (auto why = path_problem(f, exe_dir); !why.empty()) return why;
  if (real != f)
    if (auto why = path_problem(real, exe_dir); !why.empty()) return why;

  if (auto rel = nested_vault(real, ""))
    return fill(translate("folders", "裡面已經有加密資料夾（%1），不能再包一層。"), {*rel});
  return "";
}

}  // namespace fk
