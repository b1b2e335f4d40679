// FKApp: the settings dialog of one vault.
#include "fennik/app.h"

namespace fk::app {

void FKApp::_later(const QString& what) {
  _qlog(("「" + what + "」還沒做好，之後的版本才有。").toStdString(), "dim");
}

void FKApp::vault_settings(const std::string&) {
  if (busy) return;
  _later(QStringLiteral("設定…"));
}

}  // namespace fk::app
