// The main window for a test from outside through the desktop's accessibility bus: it ends
// with code 0 and prints what was asked, and the wipe option as the settings file holds it,
// as soon as the folder picker is asked for.
#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>

#include "fennik/app.h"
#include "fk_core/settings.h"

namespace {

class ReportingOps : public fk::app::FakeOps {
 public:
  std::string ask_dir(QWidget* parent, const std::string& title) override {
    FakeOps::ask_dir(parent, title);
    std::printf("asked: %s\n", title.c_str());
    std::printf("wipe in the settings file: %s\n", fk::load_settings().wipe ? "on" : "off");
    std::fflush(stdout);
    QCoreApplication::exit(0);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QTemporaryDir tmp;
  qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8());
  QWidget root;
  fk::app::FKApp app(&root, std::make_shared<ReportingOps>(), true, fk::ScryptParams{1024, 8, 1});
  root.show();
  std::printf("window shown\n");
  std::fflush(stdout);
  return QApplication::exec() == 0 ? 0 : 1;
}
