// The whole program by keyboard alone: a real FKApp offscreen with the real message boxes, real
// vault folders and real jobs, driven only by Tab, Shift+Tab, Space, Enter, Escape and typed
// text sent to whatever has the focus. No button is clicked and no action is called.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app_fixture.h"
#include "fennik/asker.h"
#include "fk_core/folder_lock.h"
#include "fk_core/pin.h"
#include "fk_core/vault_store.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;

const char* const PW = "Good-pass-1";
const char* const PIN = "135790";

// What assistive technology calls a control: how the walk names the controls it meets.
QString name_of(QWidget* w) {
  if (!w) return QStringLiteral("(nothing)");
  if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w)) {
    const QString n = a->text(QAccessible::Name);
    if (!n.isEmpty()) return n;
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  return QString::fromLatin1(w->metaObject()->className());
}

// What the desktop's window manager does and the offscreen platform does not: a window that
// appears becomes the active one, and when it goes the window below it is active again.
class WindowManager : public QObject {
 public:
  WindowManager() { qApp->installEventFilter(this); }
  ~WindowManager() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!o->isWidgetType()) return false;
    auto* w = static_cast<QWidget*>(o);
    if (!w->isWindow() || (w->windowType() != Qt::Window && w->windowType() != Qt::Dialog))
      return false;
    if (e->type() == QEvent::Show) {
      QApplication::setActiveWindow(w);
    } else if (e->type() == QEvent::Hide && w->parentWidget()) {
      QWidget* below = QApplication::activeModalWidget();
      if (!below || below == w) below = w->parentWidget()->window();
      QTimer::singleShot(0, below, [below] { QApplication::setActiveWindow(below); });
    }
    return false;
  }
};

class KeyboardTest : public AppTest {
 protected:
  // The window with Qt's own message boxes, which the keyboard answers.
  FKApp& make_real() {
    root = std::make_unique<QWidget>();
    root_alive = root.get();
    app = std::make_unique<FKApp>(root.get(), ops, true, SMALL, true,
                                  Extras{ScreenInfo{QSize(1920, 1080), 96},
                                         std::make_shared<QtAsker>()});
    root->show();
    EXPECT_TRUE(active(root.get()));
    settle_work();
    return *app;
  }
  // The widget that has the keyboard, or the active window when nothing in it has.
  static QWidget* target() {
    if (QWidget* w = QApplication::focusWidget()) return w;
    return QApplication::activeWindow();
  }
  // One key to whatever has the focus; then what it started on the worker comes back.
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* w = target();
    ASSERT_NE(w, nullptr) << "nothing has the keyboard";
    QTest::keyClick(w, k, mods);
    settle_work();
    QCoreApplication::processEvents();  // as the event loop runs between a user's keys
  }
  void type(const QString& text) {
    QWidget* w = target();
    ASSERT_NE(w, nullptr) << "nothing has the keyboard";
    QTest::keyClicks(w, text);
  }
  // Tab until the focused control is called `name`; every control met on the way is kept in
  // `met`. False when a whole round of the window did not reach it.
  bool tab_to(const QString& name, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    met.clear();
    for (int i = 0; i < 80; ++i) {
      if (name_of(QApplication::focusWidget()) == name) return true;
      QWidget* w = target();
      if (!w) return false;
      QCoreApplication::processEvents();
      QTest::keyClick(w, Qt::Key_Tab, mods);
      met << name_of(QApplication::focusWidget());
    }
    return false;
  }
  // The controls one round of Tab visits, from the one focused now.
  QStringList round() {
    QStringList out;
    QWidget* first = QApplication::focusWidget();
    for (int i = 0; i < 80; ++i) {
      QCoreApplication::processEvents();
      out << name_of(QApplication::focusWidget());
      QTest::keyClick(target(), Qt::Key_Tab);
      if (QApplication::focusWidget() == first) break;
    }
    return out;
  }
  static bool active(QWidget* w) {
    return w && QTest::qWaitFor([w] { return w->isActiveWindow(); }, 5000);
  }

  WindowManager wm;
  QStringList met;
};

TEST_F(KeyboardTest, CreateOpenLockSettingsAndCloseWithTheKeyboardAlone) {
  const std::string folder = (tmp / "相片").string();
  fs::create_directories(folder);
  test::write_file(fs::path(folder) / "a.txt", "alpha");
  Settings s;
  s.wipe = false;
  s.guard = false;
  save(s);
  ops->dir = folder;
  FKApp& a = make_real();

  // The main window, empty: one round of Tab reaches every control in reading order.
  QStringList options;
  for (auto* box : a.body()->findChildren<QCheckBox*>()) {
    // No tray offscreen: its box is off, and Tab passes it.
    if (box->objectName() == "keep_in_tray") {
      EXPECT_FALSE(box->isEnabled());
      continue;
    }
    options << box->text();
    // The idle box's minutes come right after it.
    if (box->objectName() == "idle_lock_minutes") options << "閒置幾分鐘後自動上鎖";
  }
  ASSERT_EQ(options.size(), 8);
  key(Qt::Key_Tab);
  ASSERT_TRUE(tab_to("＋ 加密一個資料夾…")) << met.join(" | ").toStdString();
  EXPECT_EQ(round(), QStringList({"＋ 加密一個資料夾…", "加入已加密的資料夾…", "加密資料夾清單"})
                         << options << QStringList({"紀錄", "放大字體", "縮小字體"}));

  // The zoom buttons keep the keyboard through the window's rebuild.
  ASSERT_TRUE(tab_to("放大字體"));
  key(Qt::Key_Space);
  EXPECT_DOUBLE_EQ(ui::USER_ZOOM, 1.1);
  EXPECT_EQ(name_of(QApplication::focusWidget()), "放大字體");
  key(Qt::Key_Tab);
  key(Qt::Key_Return);
  EXPECT_DOUBLE_EQ(ui::USER_ZOOM, 1.0);
  EXPECT_EQ(name_of(QApplication::focusWidget()), "縮小字體");
  ASSERT_TRUE(tab_to("＋ 加密一個資料夾…")) << met.join(" | ").toStdString();

  // Create: Space on the encrypt button, the folder picker answers, the dialog takes the
  // keyboard in its first field; Tab goes through the fields, each field's eye after it, and
  // the box; Space on an eye shows what is typed and hides it again; Enter creates.
  ASSERT_EQ(name_of(QApplication::focusWidget()), "＋ 加密一個資料夾…");
  key(Qt::Key_Space);
  ASSERT_TRUE(a.dialog());
  QDialog* create = a.dialog().win;
  ASSERT_TRUE(active(create));
  EXPECT_EQ(QApplication::focusWidget(), a.dialog().fields[0].data());
  for (const char* text : {PW, PW, PIN, PIN}) {
    ui::Entry* field = qobject_cast<ui::Entry*>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr);
    type(QString::fromUtf8(text));
    key(Qt::Key_Tab);
    EXPECT_EQ(name_of(QApplication::focusWidget()), "顯示輸入的內容");
    key(Qt::Key_Space);
    EXPECT_TRUE(field->revealed());
    key(Qt::Key_Space);
    EXPECT_FALSE(field->revealed());
    key(Qt::Key_Tab);
  }
  EXPECT_EQ(QApplication::focusWidget(), a.dialog().flag.data());  // 建好馬上上鎖, ticked
  EXPECT_EQ(round(), QStringList({"建好馬上上鎖", "建立", "取消"}) <<
            [&] {
              QStringList fields;
              for (auto& f : a.dialog().fields) fields << name_of(f) << "顯示輸入的內容";
              return fields;
            }());
  key(Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return !a.dialog() && !a.is_busy(); }));
  ASSERT_EQ(a.vaults(), std::vector<std::string>{folder});
  EXPECT_EQ(state(folder), "locked");

  // The main window again: each card button says which vault it acts on.
  ASSERT_TRUE(active(root.get()));
  ASSERT_TRUE(tab_to("＋ 加密一個資料夾…")) << met.join(" | ").toStdString();
  EXPECT_EQ(round().mid(0, 6), QStringList({"＋ 加密一個資料夾…", "加入已加密的資料夾…",
                                           "加密資料夾清單", "打開「相片」", "瀏覽「相片」",
                                           "檔案總管「相片」"}));

  // Open with the password: the dialog starts in PIN mode; Shift+Tab from the field reaches
  // the 密碼 mode button. A wrong password is said and the field emptied; the right one opens.
  ASSERT_TRUE(tab_to("打開「相片」")) << met.join(" | ").toStdString();
  key(Qt::Key_Return);
  ASSERT_TRUE(a.dialog());
  ASSERT_TRUE(active(a.dialog().win));
  EXPECT_EQ(QApplication::focusWidget(), a.dialog().fields[0].data());
  key(Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(name_of(QApplication::focusWidget()), "密碼");
  key(Qt::Key_Space);
  EXPECT_EQ(QApplication::focusWidget(), a.dialog().fields[0].data());  // the mode moved it back
  type("not-the-password");
  key(Qt::Key_Return);
  ASSERT_TRUE(a.dialog());
  EXPECT_EQ(message_text(), "密碼不對。");
  EXPECT_EQ(a.dialog().fields[0]->QLineEdit::text(), "");
  EXPECT_EQ(QApplication::focusWidget(), a.dialog().fields[0].data());
  type(PW);
  key(Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return !a.dialog() && !a.is_busy(); }));
  EXPECT_EQ(state(folder), "open");
  EXPECT_NE(log_text().indexOf("（密碼）"), -1) << log_text().toStdString();

  // Lock: Space on the card's lock button.
  ASSERT_TRUE(active(root.get()));
  ASSERT_TRUE(tab_to("上鎖「相片」")) << met.join(" | ").toStdString();
  key(Qt::Key_Space);
  ASSERT_TRUE(wait_until([&] { return !a.is_busy(); }));
  EXPECT_EQ(state(folder), "locked");
  // The card was drawn anew: its new first button has the keyboard, not some other control.
  EXPECT_EQ(name_of(QApplication::focusWidget()), "打開「相片」");

  // Open with the PIN: the dialog's own mode; Escape first leaves it unopened.
  ASSERT_TRUE(tab_to("打開「相片」")) << met.join(" | ").toStdString();
  key(Qt::Key_Return);
  ASSERT_TRUE(a.dialog());
  key(Qt::Key_Escape);
  settle();
  EXPECT_FALSE(a.dialog());
  EXPECT_EQ(state(folder), "locked");
  ASSERT_TRUE(active(root.get()));
  ASSERT_TRUE(tab_to("打開「相片」")) << met.join(" | ").toStdString();
  key(Qt::Key_Return);
  ASSERT_TRUE(a.dialog());
  ASSERT_TRUE(active(a.dialog().win));
  type(PIN);
  key(Qt::Key_Return);
  ASSERT_TRUE(wait_until([&] { return !a.dialog() && !a.is_busy(); }));
  EXPECT_EQ(state(folder), "open");
  EXPECT_NE(log_text().indexOf("（PIN）"), -1) << log_text().toStdString();

  // Settings: the key is known from the open, so the dialog comes at once. A new PIN through
  // the ask-twice window: Enter in its first field moves on, in the second confirms. Escape
  // closes the settings.
  ASSERT_TRUE(active(root.get()));
  ASSERT_TRUE(tab_to("設定「相片」")) << met.join(" | ").toStdString();
  key(Qt::Key_Return);
  ASSERT_TRUE(a.dialog());
  QDialog* settings = a.dialog().win;
  ASSERT_TRUE(active(settings));
  ASSERT_TRUE(tab_to("改 PIN…")) << met.join(" | ").toStdString();
  auto asked = std::make_shared<QStringList>();
  QTimer::singleShot(0, app.get(), [this, asked] {
    const AskRecord& ask_twice = app->settings_flow().ask_record();
    if (!ask_twice || !active(ask_twice.win)) {
      *asked << "no window";
      return;
    }
    *asked << name_of(QApplication::focusWidget());
    QTest::keyClicks(target(), "246813");
    QTest::keyClick(target(), Qt::Key_Return);
    *asked << name_of(QApplication::focusWidget());
    QTest::keyClicks(target(), "246813");
    QTest::keyClick(target(), Qt::Key_Return);
    *asked << (ask_twice ? "open" : "gone");
  });
  key(Qt::Key_Space);
  settle_work();
  ASSERT_EQ(asked->size(), 3) << asked->join(" | ").toStdString();
  EXPECT_EQ(asked->at(2), "gone");
  EXPECT_NE(asked->at(0), asked->at(1));  // the first field, then the second
  {
    VaultRecord v = load_vault(folder);
    EXPECT_NO_THROW(unlock_pin(folder, v, "246813"));
  }
  ASSERT_TRUE(active(settings));
  key(Qt::Key_Escape);
  settle();
  EXPECT_FALSE(a.dialog());

  // Closing with the folder open: the question's buttons by Tab, Space on 是 locks and ends.
  ASSERT_TRUE(active(root.get()));
  auto answered = std::make_shared<QString>();
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&look, answered, this] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || !active(box)) return;
    look.stop();
    if (!tab_to("是")) {
      *answered = "not reached: " + met.join(" | ");
      box->reject();
      return;
    }
    *answered = name_of(QApplication::focusWidget());
    QTest::keyClick(target(), Qt::Key_Space);
  });
  look.start(20);
  root->close();  // what the window manager sends for Alt+F4 or the title bar's button
  settle_work();  // the folders are read, then the question is answered
  look.stop();
  EXPECT_EQ(*answered, "是");
  ASSERT_TRUE(wait_until([&] { return a.ended() && !a.is_busy(); }));
  EXPECT_EQ(state(folder), "locked");
}

}  // namespace
}  // namespace fk::app
