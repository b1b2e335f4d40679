/*
 * Builds a single Notify call and queues it on the session bus, giving up silently when the bus is
 * not connected.
 */
#include "fennik/notify.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "fennik/app.h"

namespace fk::app {

void send_desktop_notification(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage m = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("io.github.zorvan.fennik"));
  // Order and types must match Notify's signature: 0u is unsigned and replaces no earlier
  // notification, the empty list offers no actions, and -1 leaves the timeout to the service.
  m << app_name() << 0u << QStringLiteral("io.github.zorvan.fennik") << title << body
    << QStringList() << hints << -1;
  // send() awaits no reply: the GUI thread never blocks on the bus.
  bus.send(m);
}

}  // namespace fk::app
