// Desktop notifications (the freedesktop Notifications service on the session bus), for when a
// job ends and the user is not looking at the window.
//
// Threads: GUI thread; it does not wait for the service.
#pragma once

#include <QString>

namespace fk::app {

// Sends one notification titled `title` with `body`, without waiting for an answer: when no
// session bus or no notification service is there, nothing happens.
void send_desktop_notification(const QString& title, const QString& body);

}  // namespace fk::app
