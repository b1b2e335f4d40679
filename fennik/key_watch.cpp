// KeyWatch: the plugged USB keys, searched for on the worker, and what a change of them asks
// for (listing the vaults they name, the automatic opens and locks).
#include "fennik/key_watch.h"

#include <QLabel>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <variant>

#include "fennik/app.h"
#include "fennik/jobs.h"
#include "fennik/mount_watch.h"
#include "fennik/ops.h"
#include "fennik/worker.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/views.h"
#include "ui_kit/theme.h"

namespace fk::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The key ids of the vault's key entries.
std::set<std::string> vault_kids(const VaultRecord& v) {
  const std::vector<std::string> ids = v.key_ids();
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

KeyWatch::KeyWatch(QObject* ctx, const std::shared_ptr<Ops>& ops, Worker& work, Jobs& jobs,
                   VaultList& list, const Settings& s, Hooks hooks, int poll_ms)
    : ctx_(ctx),
      ops_(ops),
      work_(work),
      jobs_(jobs),
      list_(list),
      s_(s),
      hooks_(std::move(hooks)),
      poll_ms_(poll_ms) {}

KeyWatch::~KeyWatch() { stop(); }

void KeyWatch::start() {
  if (!mounts_) mounts_ = new MountWatch([this] { hooks_.safely([this] { scan_soon(); }); }, ctx_);
  scan_soon();
}

void KeyWatch::stop() {
  if (timer_) timer_->stop();
  pending_.clear();
  after_scan_.clear();
}

void KeyWatch::rescan(std::function<void()> then) {
  kids_.reset();
  if (then) after_scan_.push_back(std::move(then));
  // A search under way compared with the keys as they were: it is followed by another.
  scan_soon();
}

void KeyWatch::scan_soon() {
  if (hooks_.gone()) return;
  if (scanning_) {
    scan_again_ = true;
    return;
  }
  scanning_ = true;
  scan_again_ = false;
  if (timer_) timer_->stop();
  work_.run(
      ctx_,
      [ops = ops_, since = kids_, listed = list_.vaults(),
       seq = list_.next_read()]() -> std::variant<KeyScan, std::string> {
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
      [this](std::variant<KeyScan, std::string> r) {
        scanning_ = false;
        if (hooks_.gone()) return;
        try {
          if (auto* why = std::get_if<std::string>(&r))
            jobs_.log(log_text(FKApp::tr("讀 KEY 時出錯：%1"), {*why}), LogTag::err);
          else if (std::get<KeyScan>(r).since != kids_)
            scan_again_ = true;  // compared with a set of keys that has changed since: again
          else
            take(std::move(std::get<KeyScan>(r)));
        } catch (const std::exception& e) {
          jobs_.log(log_text(FKApp::tr("讀 KEY 時出錯：%1"), {e.what()}), LogTag::err);
        } catch (...) {
          jobs_.log(
              log_text(FKApp::tr("讀 KEY 時出錯：%1"), {failure_text(std::current_exception())}),
              LogTag::err);
        }
        // An action of this search may have ended the program.
        if (hooks_.gone()) return;
        if (scan_again_) {
          scan_soon();
          return;
        }
        for (auto& then : std::exchange(after_scan_, {})) hooks_.safely(then);
        if (hooks_.gone()) return;
        // The period counts from the end of this search.
        if (!timer_) {
          timer_ = new QTimer(ctx_);
          timer_->setSingleShot(true);
          QObject::connect(timer_, &QTimer::timeout, ctx_,
                           [this] { hooks_.safely([this] { scan_soon(); }); });
        }
        timer_->start(poll_ms_);
      });
}

void KeyWatch::scan_now() {
  const uint64_t seq = list_.next_read();
  KeyScan scan = read_keys(*ops_, kids_, list_.vaults());
  scan.seq = seq;
  take(std::move(scan));
}

void KeyWatch::take(KeyScan scan) {
  std::vector<PluggedKey> found = std::move(scan.found);
  std::set<std::string> now;
  for (const auto& k : found)
    if (k.secret) now.insert(KeyFileView(k.record).kid());
  const std::optional<std::set<std::string>> old = std::exchange(kids_, now);
  keys_ = std::move(found);
  // Only the usable keys count: a copy plugged or pulled, or a key moved to another drive
  // between two searches, is no change, and then nothing is read, written or acted on. The key
  // line still says what is plugged now.
  if (old && *old == now) {
    render();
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
    if (list_.add_path(folder, true))
      jobs_.log(log_text(FKApp::tr("從 KEY 找到加密資料夾：%1"), {folder}), LogTag::ok);
  // In the order the keys were found, each once.
  std::set<std::string> told;
  for (const auto& k : keys_) {
    const std::string id = KeyFileView(k.record).kid();
    if (added.count(id) && told.insert(id).second)
      jobs_.log(log_text(FKApp::tr("🔑 插上 KEY（%1）"), {label_of(id)}), LogTag::ok);
  }
  for (size_t i = 0; i < removed.size(); ++i)
    jobs_.log(log_text(FKApp::tr("🔑 KEY 拔掉了")), LogTag::dim);

  // The states as the search read them; a folder listed since (by hand, while the search ran)
  // is read on its own and left to the next change of the keys.
  for (const auto& folder : list_.vaults()) {
    const auto read = scan.states.find(folder);
    if (read == scan.states.end()) continue;
    const std::optional<VaultRecord>& v = read->second.v;
    const CardState st = read->second.state;
    if (!v) continue;
    const std::set<std::string> ids = vault_kids(*v);
    if (s_.auto_open_key && shares(ids, added) && holds_entries(st))
      pending_.emplace_back(Action::open, folder);
    if (s_.auto_lock_key && shares(ids, removed) && (holds_plain(st) || st == CardState::empty))
      pending_.emplace_back(Action::lock, folder);
    // A view writes nothing: it ends at once, whatever runs.
    if (s_.auto_lock_key && shares(ids, removed) && hooks_.unview) hooks_.unview(folder);
  }
  render();
  list_.take_states(scan.states, scan.seq);
  list_.render();
  run_pending();
}

void KeyWatch::run_pending() {
  while (!pending_.empty() && !jobs_.busy() && !hooks_.gone()) {
    const auto [kind, folder] = pending_.front();
    pending_.erase(pending_.begin());
    // The job an action starts is the key's doing, not the user's: its end is announced.
    if (kind == Action::open) {
      jobs_.log(log_text(FKApp::tr("插上 KEY → 自動打開：%1"), {folder}), LogTag::cmd);
      jobs_.set_next_automatic(true);
      hooks_.open(folder);
    } else {
      jobs_.log(log_text(FKApp::tr("KEY 拔掉 → 自動上鎖：%1"), {folder}), LogTag::cmd);
      jobs_.set_next_automatic(true);
      hooks_.lock(folder);
    }
    // An action that started no job leaves nothing for the next one, which may be the user's.
    jobs_.set_next_automatic(false);
  }
}

void KeyWatch::show_on(QLabel* line) {
  line_ = line;
  render();
}

void KeyWatch::show_keys(std::vector<PluggedKey> keys) {
  keys_ = std::move(keys);
  render();
}

void KeyWatch::render() {
  if (!line_) return;
  // Called after every search: the line is set only when its text changes, so that a search
  // that found what the last one did costs no restyle and no repaint.
  auto show = [this](const QString& text, const char* color) {
    if (line_->text() == text) return;
    line_->setText(text);
    line_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  };
  if (keys_.empty()) {
    show(FKApp::tr("🔑 沒有插著 USB KEY"), ui::TEXT_FAINT);
    return;
  }
  QStringList parts;
  for (const auto& k : keys_) {
    const std::string root_dir = platform::parent(platform::parent(k.path));
    QString part =
        FKApp::tr("%1「%2」")
            .arg(qs(platform::drive_letter(root_dir)), qs(KeyFileView(k.record).label()));
    if (!k.secret) part += FKApp::tr("✘ 不是原本那支隨身碟（KEY 被複製過去，不能用）");
    parts << part;
  }
  show(FKApp::tr("🔑 插著的 KEY：%1").arg(parts.join(FKApp::tr("、"))), ui::GREEN);
}

std::string KeyWatch::label_of(const std::string& kid) const {
  for (const auto& k : keys_) {
    if (KeyFileView(k.record).kid() != kid) continue;
    const std::string label = KeyFileView(k.record).label();
    return label.empty() ? kid : label;
  }
  return kid;
}

}  // namespace fk::app
