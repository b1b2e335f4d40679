// The tray's menu and closing the window into the tray: a real FKApp offscreen, real vault
// folders, real lock jobs. The offscreen platform has no tray: where one is needed it is taken
// as there (the icon itself is shown under a real X server with a tray host, tray_x11.sh).
#include "fennik/tray.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QTest>
#include <QTextDocument>

#include "app_fixture.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "window_vaults.h"

namespace fk::app {
namespace {

using namespace watch_test;

class TrayTest : public AppTest {
 protected:
  void TearDown() override {
    AppTest::TearDown();
    platform::drop_stand_in_volumes();
  }
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  // An open vault and a locked one, listed; the tray option as given.
  void vaults(bool keep_in_tray) {
    vault_with(open, {{"a.txt", "alpha"}});
    core_lock(shut, vault_with(shut, {{"s.txt", "shut"}}).v);
    Settings s;
    s.vaults = {open, shut};
    s.guard = false;
    s.wipe = false;
    s.keep_in_tray = keep_in_tray;
    save(s);
  }
  // The menu as a user reads it: each line's text, "—" for a separator, "(off)" after a line
  // that cannot be chosen.
  QStringList menu_lines() const {
    QStringList out;
    for (QAction* a : app->tray()->menu()->actions()) {
      if (!a->isVisible()) continue;
      if (a->isSeparator())
        out << "—";
      else
        out << a->text() + (a->isEnabled() ? "" : " (off)");
    }
    return out;
  }
  QAction* action(const char* name) const {
    return app->tray()->menu()->findChild<QAction*>(QString::fromUtf8(name));
  }
  QCheckBox* tray_box() const { return app->body()->findChild<QCheckBox*>("keep_in_tray"); }
  bool ended() {
    settle();
    return !root_alive;
  }
  void wait_idle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->is_busy(); }, 60000));
    settle_work();
  }
  const std::string open = at("一"), shut = at("鎖");
};

// The menu lists each vault with its state (lines to read, not to choose), then its commands;
// the tooltip counts the states. Lock all from the menu locks the open vault through the
// window's round of locks, as a job, and both then read as they are now.
TEST_F(TrayTest, TheMenuShowsTheStatesAndLocksAll) {
  vaults(false);
  FKApp& a = make(false);
  ASSERT_NE(a.tray(), nullptr);
  EXPECT_EQ(menu_lines(), QStringList({"一　🔓 已打開（裡面是一般檔案） (off)", "鎖　🔒 已上鎖 (off)",
                                       "—", "全部上鎖", "打開視窗", "—", "結束"}));
  EXPECT_EQ(a.tray()->tooltip(), "Zorvan-資料夾加密\n打開 1 個（裡面是一般檔案）、上鎖 1 個");
  EXPECT_EQ(a.tray()->menu()->accessibleName(), "Zorvan-資料夾加密");

  const qsizetype from = log_lines().size();
  action(Tray::LOCK_ALL)->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return read_folder(open).state == CardState::locked; }, 60000))
      << log_text().toStdString();
  wait_idle();
  const QStringList said = log_lines(from);
  ASSERT_FALSE(said.isEmpty());
  EXPECT_EQ(said.front(), "系統匣 → 全部上鎖");
  EXPECT_TRUE(said.contains("▶ 上鎖「一」")) << said.join('\n').toStdString();
  EXPECT_FALSE(said.contains("▶ 上鎖「鎖」"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu_lines().value(0) == "一　🔒 已上鎖 (off)"; }, 10000))
      << menu_lines().join(" | ").toStdString();
  EXPECT_EQ(a.tray()->tooltip(), "Zorvan-資料夾加密\n打開 0 個（裡面是一般檔案）、上鎖 2 個");
  EXPECT_FALSE(ended());

  // Nothing listed: no vault lines and no separator before the commands.
  a.vault_list().forget(open, false);
  a.vault_list().forget(shut, false);
  settle_work();
  EXPECT_EQ(menu_lines(), QStringList({"全部上鎖", "打開視窗", "—", "結束"}));
  EXPECT_EQ(a.tray()->tooltip(), "Zorvan-資料夾加密\n還沒有加密資料夾");
}

// Where the desktop has no tray, the option is not offered (its box off, with the reason for
// the pointer and for assistive technology), and closing ends the program as always, even when
// the settings file has the option on.
TEST_F(TrayTest, WithoutATrayTheOptionIsNotOfferedAndClosingEnds) {
  vaults(true);
  ask->answers = {Answer::no};
  FKApp& a = make();
  ASSERT_FALSE(a.tray()->available());
  EXPECT_EQ(a.tray()->icon(), nullptr);
  ASSERT_NE(tray_box(), nullptr);
  EXPECT_FALSE(tray_box()->isEnabled());
  EXPECT_TRUE(tray_box()->isChecked());  // the setting stays as the file has it
  const QString why = "這個桌面沒有系統匣：關閉視窗就會結束程式。";
  EXPECT_EQ(tray_box()->toolTip(), why);
  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(tray_box());
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->text(QAccessible::Description), why);
  EXPECT_TRUE(acc->state().disabled);

  root->close();
  settle_work();
  ASSERT_EQ(ask->shown.size(), 1u);  // the open vault is offered to be locked first
  EXPECT_EQ(ask->shown[0].title, "還有打開的資料夾");
  EXPECT_TRUE(ended());
  EXPECT_TRUE(load_settings().keep_in_tray);
}

// With a tray: the option's box is offered, and what it says decides what closing does. Off
// (the default), closing ends the program as always; on, the window is only hidden: no
// question, nothing locked, the key watch goes on (a key plugged afterwards is seen), the menu
// brings the window back, and its end asks about the open vault as closing does.
TEST_F(TrayTest, ClosingIntoTheTray) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept in the tray" : "the default");
    vaults(false);
    const std::string drive = at("隨身碟");
    fs::create_directories(drive);
    platform::stand_in_volume(drive, 0x7A7A0001u);
    ops->roots = {drive};
    ask->shown.clear();
    ask->answers = {Answer::no};
    root = std::make_unique<QWidget>();
    root_alive = root.get();
    // A short fallback period: the key plugged below is found without a mount event.
    app = std::make_unique<FKApp>(root.get(), ops, true, SMALL, true,
                                  Extras{ScreenInfo{QSize(1920, 1080), 96}, ask, 200});
    root->show();
    settle_work();
    FKApp& a = *app;
    a.tray()->pretend_available(true);
    ASSERT_TRUE(tray_box()->isEnabled());
    EXPECT_TRUE(tray_box()->toolTip().isEmpty());
    EXPECT_FALSE(tray_box()->isChecked());
    if (keep) {
      // Through the box's Toggle action, as a screen reader turns it on.
      QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(tray_box());
      ASSERT_NE(acc, nullptr);
      ASSERT_NE(acc->actionInterface(), nullptr);
      acc->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      ASSERT_TRUE(tray_box()->isChecked());
      EXPECT_TRUE(load_settings().keep_in_tray);
    }

    root->close();
    settle_work();
    if (!keep) {
      ASSERT_EQ(ask->shown.size(), 1u);
      EXPECT_TRUE(ended());
    } else {
      EXPECT_TRUE(ask->shown.empty());
      EXPECT_FALSE(ended());
      EXPECT_FALSE(a.ended());
      EXPECT_FALSE(root->isVisible());
      EXPECT_EQ(read_folder(open).state, CardState::open);
      // The key watch goes on behind the hidden window.
      ASSERT_TRUE(a.key_watch().keys().empty());
      NewVault nv = vault_with(at("新"), {{"n.txt", "new"}});
      bind_new_key(drive, "工作", at("新"), nv);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !a.key_watch().keys().empty(); }, 20000))
          << log_text().toStdString();
      EXPECT_TRUE(log_text().contains("🔑 插上 KEY（工作）")) << log_text().toStdString();

      action(Tray::SHOW_WINDOW)->trigger();
      EXPECT_TRUE(root->isVisible());
      root->close();  // hidden again
      EXPECT_FALSE(root->isVisible());
      action(Tray::END)->trigger();
      EXPECT_TRUE(root->isVisible());  // back for the question
      settle_work();
      ASSERT_EQ(ask->shown.size(), 1u) << "the end asks about the open vaults";
      EXPECT_EQ(ask->shown[0].title, "還有打開的資料夾");
      EXPECT_TRUE(ended());
    }
    AppTest::TearDown();
    platform::drop_stand_in_volumes();
    fs::remove_all(open);
    fs::remove_all(shut);
    fs::remove_all(drive);
    fs::remove_all(at("新"));
  }
}

}  // namespace
}  // namespace fk::app
