// FKApp: closing the window. An open vault holds plain files, so closing offers to lock the open
// ones first, one after another; the program ends only when no job runs.
#include <QGuiApplication>
#include <QSessionManager>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "fennik/app.h"

namespace fk::app {

namespace {
const char* const BUSY_LINE =
    QT_TRANSLATE_NOOP("FKApp", "正在加密／解密，請等它做完（或按「停止」）再關。");
}

void FKApp::_on_close() {
  if (_ended) return;
  if (_jobs.busy()) {
    _qlog(log_text(tr(BUSY_LINE)), LogTag::warn);
    return;
  }
  // What the folders hold now, read on the worker: the question names exactly the open ones.
  // A second request while they are read is the same request.
  if (_close_reading) return;
  _close_reading = true;
  _list.read_all_then([this] {
    _close_reading = false;
    _close_with(_list.open_folders());
  });
}

void FKApp::_close_with(const std::vector<std::string>& open) {
  if (_ended) return;
  if (_jobs.busy()) {
    _qlog(log_text(tr(BUSY_LINE)), LogTag::warn);
    return;
  }
  if (!open.empty()) {
    QStringList lines;
    for (const auto& path : open) lines << QString::fromStdString(path);
    const QString text =
        tr("這些加密資料夾現在是打開的（裡面是一般檔案）：\n\n%1\n\n要先全部上鎖再關嗎？")
            .arg(lines.join('\n'));
    const Answer a = ask->yes_no_cancel(root, tr("還有打開的資料夾"), text);
    if (a == Answer::cancel || _ended) return;
    // The question let the timers run: a plugged or pulled key may have started a job
    // meanwhile, and the program must not end under it.
    if (_jobs.busy()) {
      _qlog(log_text(tr(BUSY_LINE)), LogTag::warn);
      return;
    }
    if (a == Answer::yes) {
      _lock_all_then_quit(open);
      return;
    }
  }
  quit();
}

void FKApp::_lock_all_then_quit(std::vector<std::string> paths) {
  if (paths.empty()) {
    quit();
    return;
  }
  const std::string first = paths.front();
  paths.erase(paths.begin());
  // Called after the lock has reported, whatever its outcome; never when it did not start,
  // and then the chain ends here with the program still running.
  lock_vault(first, [this, rest = std::move(paths)] { _lock_all_then_quit(rest); });
}

bool FKApp::_end_session() {
  // The session manager waits for the answer now: asked from the states as last read (every
  // job's end and every change of the keys reads them again).
  if (_ended) return true;
  if (_jobs.busy()) {
    _qlog(log_text(tr(BUSY_LINE)), LogTag::warn);
    return false;
  }
  _close_with(_list.open_folders());
  return _ended;
}

void FKApp::_watch_session() {
  // The desktop session ending asks the program as closing the window does; while the
  // program stays (a job, a cancelled question, a chain of locks), the logout waits for it.
  connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    _safely([&] {
      if (!manager.allowsInteraction()) {
        // No question may be shown: the session ends only when nothing is open or running.
        if (!_ended && !_jobs.busy() && _list.open_folders().empty())
          quit();
        else if (!_ended)
          manager.cancel();
        return;
      }
      if (!_end_session()) manager.cancel();
      manager.release();
    });
  });
}

void FKApp::quit() {
  if (_ended) return;
  _ended = true;
  if (_key_job) _key_job->stop();
  pending.clear();
  // Each cached private key is wiped as it goes.
  privs.clear();
  // Deleted once the current event is handled: the close request of the window itself or a
  // job's done handler may be what called this.
  if (root) root->deleteLater();
}

}  // namespace fk::app
