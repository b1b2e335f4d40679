#include "fennik/gui_relay.h"

#include <QCoreApplication>

namespace fk::app {

namespace {
const QEvent::Type POKE = static_cast<QEvent::Type>(QEvent::registerEventType());
}

void GuiRelay::poke() {
  // Made before the release below, so that the GUI thread's reading of it is ordered too.
  auto* e = new QEvent(POKE);
  { std::lock_guard lock(mu_); }
  QCoreApplication::postEvent(this, e);
}

bool GuiRelay::event(QEvent* e) {
  { std::lock_guard lock(mu_); }
  if (e->type() != POKE) return QObject::event(e);
  fn_();
  return true;
}

}  // namespace fk::app
