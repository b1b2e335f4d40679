// Closing: ending the program, with the open vaults offered to be locked first.
#include "fennik/closing.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include "fennik/app.h"
#include "fennik/asker.h"
#include "fennik/jobs.h"
#include "fennik/vault_list.h"

namespace fk::app {

Closing::Closing(QObject* ctx, QWidget* root, Jobs& jobs, VaultList& list,
                 const std::shared_ptr<Asker>& ask, Hooks hooks)
    : ctx_(ctx), root_(root), jobs_(jobs), list_(list), ask_(ask), hooks_(std::move(hooks)) {}

namespace {
const char* const BUSY_LINE =
    QT_TRANSLATE_NOOP("FKApp", "正在加密／解密，請等它做完（或按「停止」）再關。");
}

void Closing::request(bool may_hide) {
  if (ended_) return;
  // Kept in the tray: nothing ends, a job under way goes on, and so do the watches.
  if (may_hide && keep_ && keep_()) {
    if (root_) root_->hide();
    return;
  }
  if (jobs_.busy()) {
    jobs_.log(log_text(FKApp::tr(BUSY_LINE)), LogTag::warn);
    return;
  }
  // What the folders hold now, read on the worker: the question names exactly the open ones.
  // A second request while they are read is the same request.
  if (reading_) return;
  reading_ = true;
  list_.read_all_then([this] {
    reading_ = false;
    close_with(list_.open_folders());
  });
}

void Closing::close_with(const std::vector<std::string>& open) {
  if (ended_) return;
  if (jobs_.busy()) {
    jobs_.log(log_text(FKApp::tr(BUSY_LINE)), LogTag::warn);
    return;
  }
  if (!open.empty()) {
    QStringList lines;
    for (const auto& path : open) lines << QString::fromStdString(path);
    const QString text =
        FKApp::tr("這些加密資料夾現在是打開的（裡面是一般檔案）：\n\n%1\n\n要先全部上鎖再關嗎？")
            .arg(lines.join('\n'));
    const Answer a = ask_->yes_no_cancel(root_, FKApp::tr("還有打開的資料夾"), text);
    if (a == Answer::cancel || ended_) return;
    // The question let the timers run: a plugged or pulled key may have started a job
    // meanwhile, and the program must not end under it.
    if (jobs_.busy()) {
      jobs_.log(log_text(FKApp::tr(BUSY_LINE)), LogTag::warn);
      return;
    }
    if (a == Answer::yes) {
      lock_all_then_quit(open);
      return;
    }
  }
  quit();
}

void Closing::lock_all_then_quit(std::vector<std::string> paths) {
  if (paths.empty()) {
    quit();
    return;
  }
  const std::string first = paths.front();
  paths.erase(paths.begin());
  // Called after the lock has reported, whatever its outcome; never when it did not start,
  // and then the chain ends here with the program still running.
  hooks_.lock(first, [this, rest = std::move(paths)] { lock_all_then_quit(rest); });
}

bool Closing::end_session() {
  // The session manager waits for the answer now: asked from the states as last read (every
  // job's end and every change of the keys reads them again).
  if (ended_) return true;
  if (jobs_.busy()) {
    jobs_.log(log_text(FKApp::tr(BUSY_LINE)), LogTag::warn);
    return false;
  }
  close_with(list_.open_folders());
  return ended_;
}

void Closing::watch_session() {
  // The desktop session ending asks the program as closing the window does; while the
  // program stays (a job, a cancelled question, a chain of locks), the logout waits for it.
  QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, ctx_,
                   [this](QSessionManager& manager) {
                     hooks_.safely([&] {
                       if (!manager.allowsInteraction()) {
                         // No question may be shown: the session ends only when nothing is open or
                         // running.
                         if (!ended_ && !jobs_.busy() && list_.open_folders().empty())
                           quit();
                         else if (!ended_)
                           manager.cancel();
                         return;
                       }
                       if (!end_session()) manager.cancel();
                       manager.release();
                     });
                   });
}

void Closing::quit() {
  if (ended_) return;
  ended_ = true;
  // The timers stop, the queued actions are dropped and each cached private key is wiped.
  hooks_.ending();
  // Deleted once the current event is handled: the close request of the window itself or a
  // job's done handler may be what called this. A view still mounted goes first: its unmount
  // runs on the worker and says in the log how it went.
  auto go = [root = root_] {
    if (root) root->deleteLater();
  };
  if (hooks_.end_views)
    hooks_.end_views(go);
  else
    go();
}

}  // namespace fk::app
