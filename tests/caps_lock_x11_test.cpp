// Caps Lock under a real X server (run under xvfb-run with the xcb platform): the create
// dialog's fields take the state from the server's locked modifiers, locked and unlocked by
// another client as a second keyboard or xdotool would, and not from the letters typed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "app_fixture.h"
#include "fennik/secret_field.h"

// After Qt's headers: Xlib's names (KeyPress, None…) would clash with Qt's.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace fk::app {
namespace {

namespace fs = std::filesystem;

// Another client of the same server, locking and unlocking Caps Lock.
class OtherClient {
 public:
  OtherClient() : d_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (!d_) return;
    set(false);
    XCloseDisplay(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }
  void set(bool locked) {
    XkbLockModifiers(d_, XkbUseCoreKbd, LockMask, locked ? LockMask : 0);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

class CapsLockX11Test : public AppTest {};

TEST_F(CapsLockX11Test, TheServersLockStateShowsTheLine) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb")
      << "run under an X server with the xcb platform";
  OtherClient other;
  ASSERT_TRUE(other) << "no X display";
  other.set(false);
  ASSERT_EQ(caps_lock_state(), std::optional<bool>(false));

  const std::string folder = (tmp / "文件").string();
  fs::create_directories(folder);
  FKApp& a = make();
  ops->dir = folder;
  a.new_button()->_on_click();
  ASSERT_TRUE(dialog());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog()));
  QApplication::setActiveWindow(dialog());
  ui::Entry* first = a.dialog().fields[0];
  ui::Entry* second = a.dialog().fields[1];
  first->setFocus();
  const auto lines = dialog()->findChildren<QLabel*>("caps_lock");
  ASSERT_EQ(lines.size(), 4);
  auto shown = [&] {
    QString out;
    for (QLabel* l : lines) out += l->isHidden() ? '0' : '1';
    return out;
  };
  auto becomes = [&](const QString& want) {
    (void)QTest::qWaitFor([&] { return shown() == want; }, 10000);
    return shown();
  };

  // Unlocked: an upper-case letter typed without Shift does not say otherwise.
  QTest::keyClick(first, 'A');
  EXPECT_EQ(shown(), "0000");

  // Locked by the other client: the line under the focused field, which follows the focus.
  other.set(true);
  EXPECT_EQ(caps_lock_state(), std::optional<bool>(true));
  EXPECT_EQ(becomes("1000"), "1000");
  QTest::keyClick(first, 'a');  // a lower-case letter does not say otherwise either
  EXPECT_EQ(shown(), "1000");
  second->setFocus();
  EXPECT_EQ(becomes("0100"), "0100");

  // Unlocked again: gone.
  other.set(false);
  EXPECT_EQ(becomes("0000"), "0000");
  dialog()->close();
  settle();
}

}  // namespace
}  // namespace fk::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
