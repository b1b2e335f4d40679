#include "fk_core/eligibility.h"

#include <algorithm>
#include <vector>

#include "fk_core/platform/platform.h"
#include "fk_core/vault.h"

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

}  // namespace

std::string _norm(const std::string& path) { return pf::absolute(path); }

std::string folder_problem(const std::string& folder, const std::optional<std::string>& exe_dir) {
  if (folder.empty() || !pf::is_dir_target(folder)) return "找不到這個資料夾。";
  const std::string f = _norm(folder);
  if (pf::is_whole_drive(f)) return "不能整顆磁碟加密，請選一個資料夾。";

  for (const auto& sys : pf::system_folders()) {
    const std::string p = _norm(sys);
    if (equals_or_contains(f, p)) return "這是系統或使用者設定的資料夾（或包含它），不能加密。";
    if (pf::is_inside(f, p)) return "系統資料夾裡面的東西不能加密。";
  }
  for (const auto& user : pf::user_folders()) {
    if (equals_or_contains(f, _norm(user)))
      return "這是系統或使用者設定的資料夾（或包含它），不能加密。";
  }

  if (exe_dir && !exe_dir->empty()) {
    const std::string e = _norm(*exe_dir);
    if (e == f || pf::is_inside(e, f))
      return "這個資料夾裡有本程式自己，不能加密（鎖了就打不開了）。";
  }

  const std::string top = pf::mount_point_of(f);
  for (std::string up = f; up != top && up != "/";) {
    up = pf::parent(up);
    if (holds_vault_file(up)) return "上層資料夾已經是加密資料夾了。";
  }

  if (auto rel = nested_vault(f, "")) return "裡面已經有加密資料夾（" + *rel + "），不能再包一層。";
  return "";
}

}  // namespace fk
