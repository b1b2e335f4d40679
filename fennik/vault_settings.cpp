// FKApp: the settings dialog of one vault.
#include "fennik/app.h"

namespace fk::app {

void FKApp::vault_settings(const std::string&) {
  if (busy) return;
  _later(QStringLiteral("設定…"));
}

}  // namespace fk::app
