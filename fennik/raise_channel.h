// A second start of the program brings the running window forward.
//
// The running instance listens on a local socket beside its instance lock (only its user may
// connect, and a peer of another user is hung up on unread). A second start connects, and the
// running one raises its window and answers, so that the second start knows it was heard
// before it shows its own message and ends. Nothing is read from the peer: the connection alone
// is the request, so there is nothing to parse.
//
// Threads: GUI thread only. Lifetime: the listener is a child of the window it raises.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLocalServer;
class QWidget;

namespace fk::app {

class RaiseListener : public QObject {
 public:
  // Listens at `path` (the instance's socket; a stale one is replaced: the caller holds the
  // instance lock) and raises `window` on each request. `guard` runs each reaction, so that a
  // failure is logged and the program goes on.
  RaiseListener(QWidget* window, const QString& path,
                std::function<void(const std::function<void()>&)> guard);
  // Whether it listens: false when the socket could not be made (then a second start only
  // shows its message).
  bool listening() const;

 private:
  void take_connections();

  QWidget* window_;
  QLocalServer* server_;
  std::function<void(const std::function<void()>&)> guard_;
};

// Brings `window` to the front of the desktop, restored when it was minimised.
void bring_forward(QWidget* window);

// The second start's side: asks the instance listening at `path` to raise its window; true
// when it answered within `wait_ms`.
bool ask_running_to_raise(const QString& path, int wait_ms = 2000);

}  // namespace fk::app
