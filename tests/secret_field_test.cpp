// The password and PIN fields of the open and create dialogs, offscreen: the eye shows what is
// typed on the drawn pixels only, and the Caps Lock line, where the platform does not tell Caps
// Lock (offscreen), follows the letters typed.
#include "fennik/secret_field.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QTest>

#include "app_fixture.h"
#include "fk_core/vault_store.h"
#include "ui_kit/accessible.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;

const char* const CAPS = "⚠ 大寫鎖定（Caps Lock）開著";

// Every text the window's announcer was given to speak, in order.
class Announcements : public QObject {
 public:
  Announcements() { qApp->installEventFilter(this); }
  ~Announcements() override { qApp->removeEventFilter(this); }
  QStringList said;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show && o->objectName() == "ui_announcer")
      said << static_cast<QWidget*>(o)->accessibleName();
    return false;
  }
};

class SecretFieldTest : public AppTest {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  // A listed vault at `name` with the password "Good-pass-1", locked.
  std::string locked_vault(const std::string& name) {
    const std::string folder = at(name);
    fs::create_directories(folder);
    test::write_file(fs::path(folder) / "a.txt", "alpha");
    NewVault nv = create_vault(folder, "Good-pass-1", SMALL);
    LockOptions opt;
    opt.wipe = false;
    lock_folder(folder, nv.v, opt);
    Settings s;
    s.vaults = {folder};
    s.guard = false;
    save(s);
    return folder;
  }
  // What a window manager does with a new dialog (the offscreen platform does not): it becomes
  // the active window, its first field keeping the keyboard.
  void activate() const {
    QApplication::setActiveWindow(dialog());
    app->dialog().fields[0]->setFocus();
  }
  static QImage pixels(QWidget* w) {
    QApplication::processEvents();
    return w->grab().toImage();
  }
  // The Caps Lock lines of the dialog, one per field in the fields' order.
  std::vector<QLabel*> caps_lines() const {
    std::vector<QLabel*> out;
    for (auto* l : dialog()->findChildren<QLabel*>("caps_lock")) out.push_back(l);
    return out;
  }
  // Which fields' lines show, as "0110".
  QString shown() const {
    QString out;
    for (QLabel* l : caps_lines()) out += l->isHidden() ? '0' : '1';
    return out;
  }
};

// The eye over the open dialog's field, toggled through assistive technology: the drawn field
// shows the characters (two texts of one length, alike while masked, differ once shown) while
// the field stays a password field whose accessible text is masked. A click on the eye leaves
// the keyboard in the field; the window losing the focus or hiding turns the eye off.
TEST_F(SecretFieldTest, EyeShowsWhatIsTypedOnTheScreenOnly) {
  const std::string folder = locked_vault("相片");
  FKApp& a = make();
  ASSERT_TRUE(press(folder, "打開"));
  ASSERT_TRUE(dialog());
  activate();
  ui::Entry* field = a.dialog().fields[0];
  auto eyes = dialog()->findChildren<ui::EyeButton*>();
  ASSERT_EQ(eyes.size(), 1);
  ui::EyeButton* eye = eyes[0];
  EXPECT_TRUE(eye->isVisible());
  EXPECT_TRUE(field->geometry().contains(eye->geometry()));  // over the field's right end
  EXPECT_EQ(QApplication::focusWidget(), field);

  field->setText("abcdefgh");
  const QImage masked_a = pixels(field);
  field->setText("zyxwvuts");
  const QImage masked_z = pixels(field);
  EXPECT_EQ(masked_a, masked_z);  // eight masks either way

  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(eye);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->role(), QAccessible::Button);
  EXPECT_EQ(acc->text(QAccessible::Name), "顯示輸入的內容");
  EXPECT_TRUE(acc->state().checkable);
  EXPECT_FALSE(acc->state().checked);
  ASSERT_NE(acc->actionInterface(), nullptr);
  acc->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(eye->isChecked());
  EXPECT_TRUE(acc->state().checked);
  EXPECT_TRUE(acc->state().pressed);
  EXPECT_TRUE(field->revealed());

  const QImage shown_z = pixels(field);
  field->setText("abcdefgh");
  const QImage shown_a = pixels(field);
  EXPECT_NE(shown_a, masked_a);
  EXPECT_NE(shown_a, shown_z);  // the characters themselves are drawn

  // To assistive technology it is the password field it was.
  QAccessibleInterface* text = QAccessible::queryAccessibleInterface(field);
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(text->state().passwordEdit);
  EXPECT_FALSE(text->text(QAccessible::Value).contains("abc"));
  ASSERT_NE(text->textInterface(), nullptr);
  EXPECT_FALSE(text->textInterface()->text(0, 8).contains("abc"));
  EXPECT_EQ(ui::secret_mask(field), QChar(0x25CF));

  // A click on the eye: off, the masks again, the keyboard still in the field.
  QTest::mouseClick(eye, Qt::LeftButton);
  EXPECT_FALSE(field->revealed());
  EXPECT_EQ(pixels(field), masked_a);
  EXPECT_EQ(QApplication::focusWidget(), field);

  // The window losing the focus, then hiding: off each time.
  eye->click();
  ASSERT_TRUE(field->revealed());
  QEvent away(QEvent::WindowDeactivate);
  QApplication::sendEvent(dialog(), &away);
  EXPECT_FALSE(eye->isChecked());
  EXPECT_FALSE(field->revealed());
  eye->click();
  ASSERT_TRUE(field->revealed());
  dialog()->hide();
  EXPECT_FALSE(field->revealed());
  dialog()->close();
  settle();
}

// Offscreen nothing tells Caps Lock, so the letters do, in the create dialog's four fields: an
// upper-case letter without Shift shows the line under the focused field, and it is announced
// once; more letters, digits and signs keep it without a second announcement; the focus moving
// on takes the line along; a lower-case letter without Shift (or an upper-case one with Shift)
// hides it; Caps Lock pressed hides it until a letter says again; the window activated anew
// forgets what the letters said.
TEST_F(SecretFieldTest, CapsLockLineFromTheLettersTyped) {
  ASSERT_FALSE(caps_lock_state()) << "the offscreen platform tells no keyboard state";
  const std::string folder = at("文件");
  fs::create_directories(folder);
  FKApp& a = make();
  ops->dir = folder;
  a.new_button()->_on_click();
  ASSERT_TRUE(dialog());
  activate();
  ASSERT_EQ(a.dialog().fields.size(), 4u);
  ASSERT_EQ(caps_lines().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Each line right under its own field.
    caps_lines()[i]->show();
    QApplication::processEvents();
    const QRect f = a.dialog().fields[i]->geometry();
    EXPECT_EQ(caps_lines()[i]->geometry().top(), f.bottom() + 1) << i;
    EXPECT_EQ(caps_lines()[i]->x(), f.x()) << i;
    EXPECT_EQ(caps_lines()[i]->text(), CAPS);
    caps_lines()[i]->hide();
  }
  Announcements heard;
  ui::Entry* first = a.dialog().fields[0];
  ui::Entry* second = a.dialog().fields[1];
  EXPECT_EQ(shown(), "0000");

  QTest::keyClick(first, 'A');
  EXPECT_EQ(shown(), "1000");
  EXPECT_EQ(heard.said, QStringList({CAPS}));
  for (char c : {'B', '1', '#'}) QTest::keyClick(first, c);
  QTest::keyClick(first, 'c', Qt::ShiftModifier);
  EXPECT_EQ(shown(), "1000");
  second->setFocus();
  EXPECT_EQ(shown(), "0100");
  EXPECT_EQ(heard.said.size(), 1);

  QTest::keyClick(second, 'b');
  EXPECT_EQ(shown(), "0000");
  QTest::keyClick(second, 'Q');
  EXPECT_EQ(shown(), "0100");
  QTest::keyClick(second, 'Q', Qt::ShiftModifier);
  EXPECT_EQ(shown(), "0000");
  QTest::keyClick(second, 'Z');
  EXPECT_EQ(shown(), "0100");
  EXPECT_EQ(heard.said, QStringList({CAPS, CAPS, CAPS}));  // on again after off: said again
  QTest::keyClick(second, Qt::Key_CapsLock);
  EXPECT_EQ(shown(), "0000");
  QTest::keyClick(second, 'Z');
  EXPECT_EQ(shown(), "0100");

  QEvent back(QEvent::WindowActivate);
  QApplication::sendEvent(dialog(), &back);
  EXPECT_EQ(shown(), "0000");
  dialog()->close();
  settle();
}

// The open dialog's one field has the same line.
TEST_F(SecretFieldTest, CapsLockLineInTheOpenDialog) {
  const std::string folder = locked_vault("相片");
  FKApp& a = make();
  ASSERT_TRUE(press(folder, "打開"));
  activate();
  ui::Entry* field = a.dialog().fields[0];
  ASSERT_EQ(caps_lines().size(), 1u);
  QTest::keyClick(field, 'P');
  EXPECT_EQ(shown(), "1");
  QTest::keyClick(field, 'p');
  EXPECT_EQ(shown(), "0");
  dialog()->close();
  settle();
}

}  // namespace
}  // namespace fk::app
