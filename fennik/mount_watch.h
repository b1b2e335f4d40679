// Mounts and unmounts, seen as they happen, so that a plugged or pulled stick is acted on at
// once; the key watcher's two-second poll stays as the fallback for what this cannot see.
#pragma once

#include <QBasicTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace fk::platform {
class MountChanges;
}

namespace fk::app {

// Lives on the GUI thread and is used only there. Several changes in a short time (a stick with
// two volumes, a desktop that mounts and then remounts) become one call of `changed`,
// `settle_ms` after the first, on the GUI thread.
class MountWatch : public QObject {
 public:
  MountWatch(std::function<void()> changed, QObject* parent = nullptr, int settle_ms = 50);
  ~MountWatch() override;

  // False when the mount table cannot be watched here (no /proc); `why_not()` says why, and
  // then only the poll sees plugs.
  bool active() const { return notifier_ != nullptr; }
  QString why_not() const { return why_not_; }

 protected:
  void timerEvent(QTimerEvent* e) override;

 private:
  // The notifier waits on the table's descriptor: the table outlives it.
  std::unique_ptr<platform::MountChanges> table_;
  QSocketNotifier* notifier_ = nullptr;  // a child
  QBasicTimer settle_;  // no object of its own: the window's timers stay its own
  int settle_ms_;
  QString why_not_;
  std::function<void()> changed_;
};

}  // namespace fk::app
