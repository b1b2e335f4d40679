#include "fennik/raise_channel.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <cstdio>

#include "fk_core/platform/instance.h"

namespace fk::app {

namespace {
const QByteArray RAISED = QByteArrayLiteral("raised\n");
}

RaiseListener::RaiseListener(QWidget* window, const QString& path,
                             std::function<void(const std::function<void()>&)> guard)
    : QObject(window), window_(window), server_(new QLocalServer(this)), guard_(std::move(guard)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Only a socket a window left behind goes: QLocalServer::removeServer, and listen() itself
  // (it moves its socket into place), would take any file there.
  if (!platform::clear_left_socket(path.toStdString())) {
    std::fprintf(stderr, "fennik: %s is not a socket of this program; a second start will not "
                         "bring this window forward\n", path.toLocal8Bit().constData());
    return;
  }
  if (!server_->listen(path)) return;
  connect(server_, &QLocalServer::newConnection, this,
          [this] { guard_([this] { take_connections(); }); });
}

bool RaiseListener::listening() const { return server_->isListening(); }

void RaiseListener::take_connections() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    if (!platform::peer_is_this_user(static_cast<int>(peer->socketDescriptor()))) {
      peer->abort();
      peer->deleteLater();
      continue;
    }
    bring_forward(window_);
    peer->write(RAISED);
    // Closes only after the pending answer has been written.
    peer->disconnectFromServer();
  }
}

void bring_forward(QWidget* window) {
  // Only the minimised bit is cleared, so a maximised window stays maximised.
  window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window->show();
  window->raise();
  window->activateWindow();
}

bool ask_running_to_raise(const QString& path, int wait_ms) {
  // The running program takes its lock before it listens: a second start in that moment finds
  // no one yet, and tries again until its time is up.
  QElapsedTimer since;
  since.start();
  QLocalSocket s;
  for (;;) {
    s.connectToServer(path);
    if (s.waitForConnected(wait_ms)) break;
    // Gives up when the next pause would use up the time: with 2000 ms, from 1900 ms on.
    if (since.elapsed() + 100 >= wait_ms) return false;
    QThread::msleep(100);
  }
  QByteArray got;
  // At least 1, because Qt takes -1 as waiting without limit.
  auto left = [&] { return static_cast<int>(std::max<qint64>(1, wait_ms - since.elapsed())); };
  while (got.size() < RAISED.size() && s.waitForReadyRead(left())) got += s.readAll();
  return got.startsWith(RAISED);
}

}  // namespace fk::app
