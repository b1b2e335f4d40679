#include "fennik/mount_watch.h"

#include <QSocketNotifier>
#include <QTimerEvent>
#include <exception>
#include <utility>

#include "fk_core/platform/mount_changes.h"

namespace fk::app {

MountWatch::MountWatch(std::function<void()> changed, QObject* parent, int settle_ms)
    : QObject(parent), settle_ms_(settle_ms), changed_(std::move(changed)) {
  try {
    table_ = std::make_unique<platform::MountChanges>();
  } catch (const std::exception& e) {
    why_not_ = QString::fromStdString(e.what());
    return;
  }
  // The event loop's poll takes the kernel's mark; all that is left to do is to say so.
  notifier_ = new QSocketNotifier(table_->fd(), QSocketNotifier::Exception, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    if (!settle_.isActive()) settle_.start(settle_ms_, this);
  });
}

void MountWatch::timerEvent(QTimerEvent* e) {
  if (e->timerId() != settle_.timerId()) return QObject::timerEvent(e);
  settle_.stop();
  changed_();
}

MountWatch::~MountWatch() {
  // The notifier goes before the descriptor it waits on is closed.
  delete notifier_;
  notifier_ = nullptr;
}

}  // namespace fk::app
