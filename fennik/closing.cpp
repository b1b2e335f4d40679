// FKApp: closing the window.
#include <QTimer>
#include <QWidget>

#include "fennik/app.h"

namespace fk::app {

void FKApp::_on_close() {
  if (busy) {
    _qlog("正在加密／解密，請等它做完（或按「停止」）再關。", "warn");
    return;
  }
  quit();
}

void FKApp::quit() {
  if (_pump_job) _pump_job->stop();
  if (_key_job) _key_job->stop();
  privs.clear();
  if (root) root->deleteLater();
}

}  // namespace fk::app
