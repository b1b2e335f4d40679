// FKApp: the plugged USB keys. Two seconds after each scan, or at once when asked (scan_soon),
// the drives are searched for key files on the worker; back on the GUI thread, when the set of
// usable keys changed, the vaults they know are added to the list, the change is logged, and
// automatic opens and locks are queued and run one after another while no job runs.
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <iterator>
#include <variant>

#include "fennik/app.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/views.h"
#include "ui_kit/theme.h"

namespace fk::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The key ids of the vault's key entries.
std::set<std::string> vault_kids(const Record& v) {
  const std::vector<std::string> ids = VaultView(v).key_ids();
  return {ids.begin(), ids.end()};
}

bool shares(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.count(x) != 0; });
}

}  // namespace

KeyScan read_keys(Ops& ops, std::optional<std::set<std::string>> since,
                  const std::vector<std::string>& listed) {
  KeyScan scan;
  scan.found = ops.key_files();
  scan.since = std::move(since);
  std::vector<PluggedKey> fresh;
  std::set<std::string> now;
  for (const auto& k : scan.found) {
    if (!k.secret) continue;
    now.insert(KeyFileView(k.record).kid());
    if (!(scan.since && scan.since->count(KeyFileView(k.record).kid()))) fresh.push_back(k);
  }
  if (!fresh.empty()) scan.folders = find_vaults_from_keys(fresh, ops.drives());
  // A change of the usable keys is acted on by the folders' states: read here, off the GUI
  // thread, for every folder the window will have listed. The first scan with no key plugged
  // changes nothing (the window reads its folders at start on its own).
  if (scan.since ? *scan.since != now : !now.empty()) {
    for (const auto& path : listed) scan.states.try_emplace(path, read_folder(path));
    for (const auto& path : scan.folders) scan.states.try_emplace(path, read_folder(path));
  }
  return scan;
}

void FKApp::poll_keys() { scan_soon(); }

void FKApp::scan_soon() {
  if (_ended || !root) return;
  if (_scanning) {
    _scan_again = true;
    return;
  }
  _scanning = true;
  _scan_again = false;
  if (_key_job) _key_job->stop();
  // What was asked to run after a scan that starts from now on waits for this one.
  std::vector<std::function<void()>> waiting = std::exchange(_after_scan, {});
  _work.run(
      this,
      [ops = ops, since = kids, listed = _list.vaults(),
       seq = _list.next_read()]() -> std::variant<KeyScan, std::string> {
        try {
          KeyScan scan = read_keys(*ops, since, listed);
          scan.seq = seq;
          return scan;
        } catch (const std::exception& e) {
          return std::string(e.what());
        } catch (...) {
          return failure_text(std::current_exception());
        }
      },
      [this, waiting = std::move(waiting)](std::variant<KeyScan, std::string> r) mutable {
        _scanning = false;
        if (_ended || !root) return;
        bool taken = false;
        try {
          if (auto* why = std::get_if<std::string>(&r))
            _qlog(log_text(tr("讀 KEY 時出錯：%1"), {*why}), LogTag::err);
          else if (std::get<KeyScan>(r).since != kids)
            _scan_again = true;  // compared with a set of keys that has changed since: again
          else {
            _take_scan(std::move(std::get<KeyScan>(r)));
            taken = true;
          }
        } catch (const std::exception& e) {
          _qlog(log_text(tr("讀 KEY 時出錯：%1"), {e.what()}), LogTag::err);
        } catch (...) {
          _qlog(log_text(tr("讀 KEY 時出錯：%1"), {failure_text(std::current_exception())}), LogTag::err);
        }
        // What waited for this scan runs once it was taken in; else it waits for the next one.
        if (taken)
          for (const auto& then : waiting) _safely(then);
        else
          _after_scan.insert(_after_scan.begin(), std::make_move_iterator(waiting.begin()),
                             std::make_move_iterator(waiting.end()));
        // An action of this scan may have ended the program.
        if (!root || _ended) return;
        if (_scan_again) {
          scan_soon();
          return;
        }
        // The period counts from the end of this scan.
        if (!_key_job) {
          _key_job = new QTimer(this);
          _key_job->setSingleShot(true);
          connect(_key_job, &QTimer::timeout, this,
                  [this] { _safely([this] { poll_keys(); }); });
        }
        _key_job->start(_key_poll_ms);
      });
}

void FKApp::scan_keys() {
  const uint64_t seq = _list.next_read();
  KeyScan scan = read_keys(*ops, kids, _list.vaults());
  scan.seq = seq;
  _take_scan(std::move(scan));
}

void FKApp::_take_scan(KeyScan scan) {
  std::vector<PluggedKey> found = std::move(scan.found);
  std::set<std::string> now;
  for (const auto& k : found)
    if (k.secret) now.insert(KeyFileView(k.record).kid());
  const std::optional<std::set<std::string>> old = std::exchange(kids, now);
  keys = std::move(found);
  // Only the usable keys count: a copy plugged or pulled, or a key moved to another drive
  // between two scans, is no change, and then nothing is read, written or acted on. The key
  // line still says what is plugged now.
  if (old && *old == now) {
    _render_keys();
    return;
  }

  std::set<std::string> added, removed;
  if (!old) {
    added = now;
  } else {
    std::set_difference(now.begin(), now.end(), old->begin(), old->end(),
                        std::inserter(added, added.end()));
    std::set_difference(old->begin(), old->end(), now.begin(), now.end(),
                        std::inserter(removed, removed.end()));
  }

  for (const auto& folder : scan.folders)
    if (_list.add_path(folder, true)) _qlog(log_text(tr("從 KEY 找到加密資料夾：%1"), {folder}), LogTag::ok);
  // In the order the keys were found, each once.
  std::set<std::string> told;
  for (const auto& k : keys) {
    const std::string id = KeyFileView(k.record).kid();
    if (added.count(id) && told.insert(id).second)
      _qlog(log_text(tr("🔑 插上 KEY（%1）"), {_key_label(id)}), LogTag::ok);
  }
  for (size_t i = 0; i < removed.size(); ++i) _qlog(log_text(tr("🔑 KEY 拔掉了")), LogTag::dim);

  // The states as the scan read them; a folder listed since (by hand, while the scan ran) is
  // read on its own and left to the next change of the keys.
  for (const auto& folder : _list.vaults()) {
    const auto read = scan.states.find(folder);
    if (read == scan.states.end()) continue;
    const std::optional<Record>& v = read->second.v;
    const std::string& st = read->second.st;
    if (!v) continue;
    const std::set<std::string> ids = vault_kids(*v);
    if (s.auto_open_key && shares(ids, added) && (st == "locked" || st == "partial"))
      pending.emplace_back(KeyAction::open, folder);
    if (s.auto_lock_key && shares(ids, removed) &&
        (st == "open" || st == "partial" || st == "empty"))
      pending.emplace_back(KeyAction::lock, folder);
  }
  _render_keys();
  _list.take_states(scan.states, scan.seq);
  _list.render();
  _run_pending();
}

void FKApp::_run_pending() {
  while (!pending.empty() && !_jobs.busy() && !_ended) {
    const auto [kind, folder] = pending.front();
    pending.erase(pending.begin());
    // The job an action starts is the key's doing, not the user's: its end is announced.
    if (kind == KeyAction::open) {
      _qlog(log_text(tr("插上 KEY → 自動打開：%1"), {folder}), LogTag::cmd);
      _jobs.set_next_automatic(true);
      open_vault(folder, false);
    } else {
      _qlog(log_text(tr("KEY 拔掉 → 自動上鎖：%1"), {folder}), LogTag::cmd);
      _jobs.set_next_automatic(true);
      lock_vault(folder);
    }
    // An action that started no job leaves nothing for the next one, which may be the user's.
    _jobs.set_next_automatic(false);
  }
}

void FKApp::_render_keys() {
  if (!key_line) return;
  // Called after every scan: the line is set only when its text changes, so that a scan that
  // found what the last one did costs no restyle and no repaint.
  auto show = [this](const QString& text, const char* color) {
    if (key_line->text() == text) return;
    key_line->setText(text);
    key_line->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  };
  if (keys.empty()) {
    show(tr("🔑 沒有插著 USB KEY"), ui::TEXT_FAINT);
    return;
  }
  QStringList parts;
  for (const auto& k : keys) {
    const std::string root_dir = platform::parent(platform::parent(k.path));
    QString part =
        tr("%1「%2」").arg(qs(platform::drive_letter(root_dir)), qs(KeyFileView(k.record).label()));
    if (!k.secret) part += tr("✘ 不是原本那支隨身碟（KEY 被複製過去，不能用）");
    parts << part;
  }
  show(tr("🔑 插著的 KEY：%1").arg(parts.join(tr("、"))), ui::GREEN);
}

std::string FKApp::_key_label(const std::string& kid) {
  for (const auto& k : keys) {
    if (KeyFileView(k.record).kid() != kid) continue;
    const std::string label = KeyFileView(k.record).label();
    return label.empty() ? kid : label;
  }
  return kid;
}

}  // namespace fk::app
