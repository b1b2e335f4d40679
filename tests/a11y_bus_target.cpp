// A small window for a test that listens on the desktop's accessibility bus: a plain field
// named "名稱", a masked one named "密碼", and a button "輸入". Pressing the button types, as a
// user's keyboard would, the plain text into the plain field and then each secret into the
// masked field, clearing it in every way the program's dialogs and a user do between them, then
// announces "密碼不對。"; at the end the button is renamed "完成".
// Usage: a11y_bus_target PLAIN SECRET...
#include <QApplication>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <cstdio>

#include "ui_kit/accessible.h"
#include "key_events.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace {

using fk::test::key;

// Typing goes to the field that has the focus, as a user's would.
void type_in(QLineEdit* field, const QString& text) {
  field->setFocus();
  fk::test::type_in(field, text);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: a11y_bus_target PLAIN SECRET...\n");
    return 3;
  }
  const QString plain_text = QString::fromLocal8Bit(argv[1]);
  QStringList secrets;
  for (int i = 2; i < argc; ++i) secrets << QString::fromLocal8Bit(argv[i]);

  ui::init_scaling_dpi(96);
  ui::install_accessibility();
  QWidget win;
  win.setWindowTitle("a11y");
  auto* form = new QFormLayout(&win);
  auto* plain = new ui::Entry(&win);
  auto* secret = new ui::Entry(&win, {}, 24, QChar(0x25CF));
  auto* plain_label = new QLabel("名稱", &win);
  auto* secret_label = new QLabel("密碼", &win);
  plain_label->setBuddy(plain);
  secret_label->setBuddy(secret);
  form->addRow(plain_label, plain);
  form->addRow(secret_label, secret);
  ui::Btn* go = nullptr;
  go = new ui::Btn(&win, "輸入", [&] {
    // Later, so that the press over the bus is answered before the typing starts.
    QTimer::singleShot(0, &win, [&] {
      type_in(plain, plain_text);
      for (const QString& s : secrets) {
        type_in(secret, s);
        secret->clear();  // a wrong password: the dialog empties the field
        type_in(secret, s);
        key(secret, Qt::Key_A, Qt::ControlModifier);
        key(secret, Qt::Key_Backspace);  // the user selects all and deletes
        type_in(secret, s);
        for (int i = 0; i < 3; ++i) key(secret, Qt::Key_Backspace);
        secret->set_text(s);
        secret->set_text(s + s);  // replaced as a whole
        secret->set_text({});
      }
      ui::announce(secret, "密碼不對。");
      go->set_text("完成");
    });
  });
  form->addRow(go);
  win.show();
  win.activateWindow();
  return QApplication::exec();
}
