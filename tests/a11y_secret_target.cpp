// The main window with its real open dialog, for a test that listens on the desktop's
// accessibility bus: a locked vault whose password is the last argument, the dialog asking for
// it, and beside the window a small control window with a plain field "名稱" and a button
// "輸入". Pressing the button types, as a user's keyboard would, the plain text into the plain
// field and then into the dialog's password field each wrong password, submitted with Enter
// (the dialog says "密碼不對。" and empties the field), typed again and cleared by the user, and
// last the right password, all with the field's eye on: what is typed shows on the screen. At
// the end the button is renamed "完成".
// Usage: a11y_secret_target PLAIN WRONG... RIGHT
#include <QApplication>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "fennik/app.h"
#include "fk_core/folder_lock.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"
#include "key_events.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace {

using fk::test::key;
using fk::test::type_in;

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: a11y_secret_target PLAIN WRONG... RIGHT\n");
    return 3;
  }
  const QString plain_text = QString::fromLocal8Bit(argv[1]);
  QStringList wrong;
  for (int i = 2; i < argc - 1; ++i) wrong << QString::fromLocal8Bit(argv[i]);
  const QString right = QString::fromLocal8Bit(argv[argc - 1]);

  QTemporaryDir tmp;
  if (!tmp.isValid()) return 1;
  qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (tmp.path() + "/data").toUtf8());
  const fk::ScryptParams prm{1024, 8, 1};
  const std::string folder = (tmp.path() + "/相片").toStdString();
  fk::platform::make_dir(folder);
  fk::NewVault nv = fk::create_vault(folder, right.toStdString(), prm);
  fk::LockOptions lock;
  lock.wipe = false;
  fk::lock_folder(folder, nv.v, lock);
  fk::Settings s;
  s.vaults = {folder};
  s.guard = false;
  if (!fk::save_settings(s)) return 1;

  QWidget root;
  fk::app::FKApp app(&root, std::make_shared<fk::app::FakeOps>(tmp.path().toStdString()), true,
                     prm, false);
  root.show();

  QWidget control;
  control.setWindowTitle("a11y");
  auto* form = new QFormLayout(&control);
  auto* plain = new ui::Entry(&control);
  auto* plain_label = new QLabel("名稱", &control);
  plain_label->setBuddy(plain);
  form->addRow(plain_label, plain);
  ui::Btn* go = nullptr;
  int status = 0;
  go = new ui::Btn(&control, "輸入", [&] {
    // Later, so that the press over the bus is answered before the typing starts.
    QTimer::singleShot(0, &control, [&] {
      type_in(plain, plain_text);
      auto field = [&]() -> QWidget* {
        return app.dialog() && !app.dialog().fields.empty() ? app.dialog().fields[0].data()
                                                            : nullptr;
      };
      // The eye pressed as a user would; it must stay on through all the typing.
      auto eye = [&]() -> ui::EyeButton* {
        QWidget* f = field();
        return f ? f->window()->findChild<ui::EyeButton*>() : nullptr;
      };
      auto revealed = [&] {
        auto* e = qobject_cast<ui::Entry*>(field());
        if (!e || !e->revealed()) status = 1;
      };
      if (eye()) {
        eye()->click();
      } else {
        status = 1;
      }
      auto settle = [&] {
        return QTest::qWaitFor([&] { return app.worker().busy() == 0; }, 30000);
      };
      for (const QString& w : wrong) {
        if (!field()) break;
        type_in(field(), w);
        revealed();
        key(field(), Qt::Key_Return);  // wrong: the dialog empties the field
        if (!settle()) status = 1;
        if (!field()) break;
        type_in(field(), w);
        revealed();
        key(field(), Qt::Key_A, Qt::ControlModifier);
        key(field(), Qt::Key_Backspace);  // the user selects all and deletes
        type_in(field(), w);
        revealed();
        for (int i = 0; i < 3; ++i) key(field(), Qt::Key_Backspace);
        key(field(), Qt::Key_A, Qt::ControlModifier);
        key(field(), Qt::Key_Delete);
      }
      // The right one typed last stays in the field: the dialog stays, so that the listener,
      // which asks for an event's source when it hears it, still finds the field.
      if (field()) {
        type_in(field(), right);
        revealed();
      } else {
        status = 1;
      }
      std::printf("%s\n", status ? "failed" : "typed");
      std::fflush(stdout);
      go->set_text("完成");
    });
  });
  form->addRow(go);
  control.show();

  app.open_lock().open(folder);  // the dialog, asking for the password
  if (!app.dialog()) return 1;
  const int loop = QApplication::exec();
  return loop ? loop : status;
}
