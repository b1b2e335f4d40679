// FKApp: opening and locking a vault from its card.
#include "fennik/app.h"

namespace fk::app {

void FKApp::_later(const QString& what) {
  _qlog(("「" + what + "」還沒做好，之後的版本才有。").toStdString(), "dim");
}

void FKApp::open_vault(const std::string&) {
  if (busy) return;
  _later(QStringLiteral("打開"));
}

void FKApp::lock_vault(const std::string&) {
  if (busy) return;
  _later(QStringLiteral("上鎖"));
}

}  // namespace fk::app
