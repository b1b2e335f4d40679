#include "fennik/start.h"

#include <QCoreApplication>
#include <QWidget>
#include <cstdio>
#include <cstring>

#include "fennik/app.h"
#include "fk_core/platform/instance.h"
#include "ui_kit/theme.h"

namespace fk::app {

bool wants_selftest(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--selftest") == 0) return true;
  return false;
}

bool _already_running() { return platform::another_instance_running(); }

int refuse_second_start(Asker& ask) {
  // Hidden, only to own the box: it stands where the window opens, so that the box comes up
  // over the window, not in a corner of the screen.
  QWidget owner;
  ui::center_window(&owner, 860, 820);
  ask.info(&owner, app_name(), QCoreApplication::translate("FKApp", ALREADY_OPEN_SOURCE));
  return 0;
}

QString display_problem() {
  const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
  // A platform named explicitly, such as offscreen, passes without looking at DISPLAY or
  // WAYLAND_DISPLAY, since it may need neither.
  if (!platform.isEmpty()) return {};
  if (!qEnvironmentVariable("DISPLAY").isEmpty() ||
      !qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty())
    return {};
  return QCoreApplication::translate(
      "FKApp",
      "fennik: 沒有可以開視窗的螢幕（DISPLAY 和 WAYLAND_DISPLAY 都沒設定）。\n"
      "在桌面環境裡執行，或用虛擬螢幕：xvfb-run -a tools/dev.sh run\n"
      "（需要 xvfb 套件；或從有桌面的電腦用 ssh -X 連進來）");
}

}  // namespace fk::app
