// FKApp: the plugged USB keys. Every two seconds the drives are searched for key files; when the
// set of usable keys changed, the vaults they know are added to the list, the change is logged,
// and automatic opens and locks are queued and run one after another while no job runs.
#include <QTimer>
#include <algorithm>

#include "fennik/app.h"
#include "fk_core/errors.h"
#include "fk_core/views.h"

namespace fk::app {

namespace {

// The key ids of the vault's key entries.
std::set<std::string> vault_kids(const Record& v) {
  const std::vector<std::string> ids = VaultView(v).key_ids();
  return {ids.begin(), ids.end()};
}

bool shares(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.count(x) != 0; });
}

}  // namespace

void FKApp::poll_keys() {
  if (_ended) return;
  try {
    scan_keys();
  } catch (const std::exception& e) {
    _qlog(std::string("讀 KEY 時出錯：") + e.what(), "err");
  } catch (...) {
    _qlog("讀 KEY 時出錯：" + failure_text(std::current_exception()), "err");
  }
  // The two seconds count from the end of this scan; none once the window is gone or the
  // program ends (an action of this scan may have ended it).
  if (!root || _ended) return;
  if (!_key_job) {
    _key_job = new QTimer(this);
    _key_job->setSingleShot(true);
    connect(_key_job, &QTimer::timeout, this, [this] { _safely([this] { poll_keys(); }); });
  }
  _key_job->start(2000);
}

void FKApp::scan_keys() {
  std::vector<PluggedKey> found = ops->key_files();
  std::set<std::string> now;
  for (const auto& k : found)
    if (k.secret) now.insert(KeyFileView(k.record).kid());
  const std::optional<std::set<std::string>> old = std::exchange(kids, now);
  keys = std::move(found);
  // Only the usable keys count: a copy plugged or pulled, or a key moved to another drive
  // between two scans, is no change, and then nothing is read or drawn.
  if (old && *old == now) return;

  std::set<std::string> added, removed;
  if (!old) {
    added = now;
  } else {
    std::set_difference(now.begin(), now.end(), old->begin(), old->end(),
                        std::inserter(added, added.end()));
    std::set_difference(old->begin(), old->end(), now.begin(), now.end(),
                        std::inserter(removed, removed.end()));
  }

  if (!added.empty()) {
    std::vector<PluggedKey> fresh;
    for (const auto& k : keys)
      if (added.count(KeyFileView(k.record).kid())) fresh.push_back(k);
    for (const auto& folder : find_vaults_from_keys(fresh, ops->drives()))
      if (add_path(folder, true)) _qlog("從 KEY 找到加密資料夾：" + folder, "ok");
  }
  // In the order the keys were found, each once.
  std::set<std::string> told;
  for (const auto& k : keys) {
    const std::string id = KeyFileView(k.record).kid();
    if (added.count(id) && told.insert(id).second)
      _qlog("🔑 插上 KEY（" + _key_label(id) + "）", "ok");
  }
  for (size_t i = 0; i < removed.size(); ++i) _qlog("🔑 KEY 拔掉了", "dim");

  for (const auto& folder : vaults) {
    const auto [v, st] = info(folder);
    if (!v) continue;
    const std::set<std::string> ids = vault_kids(*v);
    if (s.auto_open_key && shares(ids, added) && (st == "locked" || st == "partial"))
      pending.emplace_back("open", folder);
    if (s.auto_lock_key && shares(ids, removed) &&
        (st == "open" || st == "partial" || st == "empty"))
      pending.emplace_back("lock", folder);
  }
  _render_keys();
  render();
  _run_pending();
}

void FKApp::_run_pending() {
  while (!pending.empty() && !busy && !_ended) {
    const auto [kind, folder] = pending.front();
    pending.erase(pending.begin());
    // The job an action starts is the key's doing, not the user's: its end is announced.
    if (kind == "open") {
      _qlog("插上 KEY → 自動打開：" + folder, "cmd");
      _next_job_auto = true;
      open_vault(folder, false);
    } else {
      _qlog("KEY 拔掉 → 自動上鎖：" + folder, "cmd");
      _next_job_auto = true;
      lock_vault(folder);
    }
    // An action that started no job leaves nothing for the next one, which may be the user's.
    _next_job_auto = false;
  }
}

}  // namespace fk::app
