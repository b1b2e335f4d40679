// fennik: the desktop program.
#include <QApplication>
#include <cstdio>

#include "fennik/app.h"
#include "fennik/language.h"
#include "fennik/raise_channel.h"
#include "fennik/start.h"
#include "fk_core/crypto.h"
#include "fk_core/errors.h"
#include "fk_core/platform/instance.h"
#include "fk_core/platform/platform.h"

namespace {

int run(int argc, char** argv) {
  // Before any secret exists: no core files, no attaching, secrets on locked pages (when the
  // system allows it; cached private keys live there for the whole run).
  fk::platform::forbid_core_dumps();
  // The window checks passwords and PINs many times in one run: scrypt's work area on huge
  // pages, kept between checks (before OpenSSL's first allocation).
  (void)fk::use_huge_pages_for_crypto(true);
  (void)fk::keep_secrets_in_memory();
  using namespace fk::app;
  if (wants_selftest(argc, argv)) return run_selftest(argc, argv);
  if (!display_problem().isEmpty()) {
    // Said in the session's language: the catalogs need an application, one without a window.
    QCoreApplication core(argc, argv);
    (void)fk::lang::install(fk::lang::from_environment());
    std::fprintf(stderr, "%s\n", display_problem().toLocal8Bit().constData());
    return 4;
  }
  QApplication qapp(argc, argv);
  // The window's class is the program's name, as the menu entry's StartupWMClass says; the
  // desktop file name ties the window to that entry (and its icon) on Wayland.
  QApplication::setApplicationName(QStringLiteral("fennik"));
  QApplication::setDesktopFileName(QStringLiteral("io.github.zorvan.fennik"));
  // The session's language, for the program's texts and Qt's own, before anything is shown.
  (void)fk::lang::install(fk::lang::from_environment());
  const QString socket = QString::fromStdString(fk::platform::instance_socket_path());
  if (_already_running()) {
    // The running window comes forward; the message still says why nothing new opened.
    (void)ask_running_to_raise(socket);
    QtAsker ask;
    return refuse_second_start(ask);
  }
  auto* root = new QWidget;
  QObject::connect(root, &QObject::destroyed, &qapp, &QApplication::quit);
  auto* app = new FKApp(root);
  new RaiseListener(root, socket, [app](const std::function<void()>& act) { app->safely(act); });
  root->show();
  const int code = QApplication::exec();
  delete app;
  return code;
}

}  // namespace

// The last resort of the program: a failure that nothing else handled (the window's own last
// resorts keep it alive) is said on standard error and ends the program with 1, never an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "✘ %s\n", fk::failure_text(std::current_exception()).c_str());
  }
  return 1;
}
