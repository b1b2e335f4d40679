// A real FKApp on a real window, offscreen: FakeOps, the scripted message boxes, small scrypt
// parameters, settings and the sealing key in a throw-away folder. Shared by the window's tests.
#pragma once

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QStringList>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fennik/app.h"
#include "test_util.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

// Readable texts in the failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) {
  *os << '{';
  for (const auto& s : l) *os << '"' << s.toStdString() << "\", ";
  *os << '}';
}

namespace ui {
// A button's kind by its name in the failure messages.
inline void PrintTo(BtnKind k, std::ostream* os) {
  *os << (k == BtnKind::primary ? "primary" : k == BtnKind::ghost ? "ghost" : "danger");
}
}  // namespace ui

namespace fk::app {

// A card's state by its name in the failure messages.
inline void PrintTo(CardState s, std::ostream* os) { *os << card_state_name(s); }

using test::TempDir;
inline const ScryptParams SMALL{test::TEST_N, 8, 1};

// The first accessible object under `at` with this name and role.
inline QAccessibleInterface* named(QAccessibleInterface* at, const QString& name,
                                   QAccessible::Role role) {
  if (!at) return nullptr;
  if (at->text(QAccessible::Name) == name && at->role() == role) return at;
  for (int i = 0; i < at->childCount(); ++i)
    if (auto* hit = named(at->child(i), name, role)) return hit;
  return nullptr;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    // The sealing key of a PIN in the data folder above, never in a desktop keyring.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    // No logind either: the machine's own sleep or screen lock must not lock the tests' vaults.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "", 1);
    ui::set_zoom(1.0);
    ui::init_scaling_dpi(96);
    ops = std::make_shared<FakeOps>(tmp.str());
    ask = std::make_shared<ScriptedAsker>();
  }
  void TearDown() override {
    app.reset();
    if (!root_alive) (void)root.release();  // quit destroyed it
    root.reset();
    ui::set_zoom(1.0);
    ui::init_scaling_dpi(96);
  }
  FKApp& make(bool sync = true, ScreenInfo screen = {QSize(1920, 1080), 96}) {
    root = std::make_unique<QWidget>();
    root_alive = root.get();
    app = std::make_unique<FKApp>(root.get(), ops, sync, SMALL, true, Extras{screen, ask});
    root->show();
    settle_work();  // the first scan of the keys
    return *app;
  }
  // Spins the event loop until `done` holds; false when it did not within `ms`.
  static bool wait_until(const std::function<bool()>& done, int ms = 60000) {
    return QTest::qWaitFor(done, ms);
  }
  // Until the checks, keyring calls and scans the window started on its worker came back.
  void settle_work() const {
    ASSERT_TRUE(wait_until([&] { return app->worker().busy() == 0; })) << "the worker never ended";
  }
  static void save(const Settings& s) { ASSERT_TRUE(save_settings(s)); }
  QString log_text() const { return app->jobs().log_box()->txt->toPlainText(); }
  // The log's lines written since `from` lines.
  QStringList log_lines(qsizetype from = 0) const {
    QStringList all = log_text().split('\n');
    if (!all.isEmpty() && all.back().isEmpty()) all.pop_back();
    return all.mid(from);
  }
  std::vector<QFrame*> cards() const {
    std::vector<QFrame*> out;
    for (auto* c : app->vault_list().cards_box()->findChildren<QFrame*>("card", Qt::FindDirectChildrenOnly))
      out.push_back(c);
    return out;
  }
  QFrame* card(const std::string& path) const {
    for (QFrame* c : cards())
      if (c->property("path").toString().toStdString() == path) return c;
    return nullptr;
  }
  // Presses the button with this caption on the card of `path`; false when there is none.
  bool press(const std::string& path, const QString& caption) const {
    QFrame* c = card(path);
    if (!c) return false;
    for (auto* b : c->findChildren<ui::Btn*>())
      if (b->_text == caption) {
        b->_on_click();
        settle_work();
        return true;
      }
    return false;
  }

  // The dialog recorded in dlg_, its message line, its buttons.
  QDialog* dialog() const { return app->dialog().win; }
  QLabel* message() const { return dialog() ? dialog()->findChild<QLabel*>("message") : nullptr; }
  QString message_text() const { return message() ? message()->text() : QString("(no dialog)"); }
  ui::Btn* dialog_button(const QString& caption) const {
    if (!dialog()) return nullptr;
    for (auto* b : dialog()->findChildren<ui::Btn*>())
      if (b->_text == caption) return b;
    return nullptr;
  }
  void fill(size_t field, const QString& text) const {
    app->dialog().fields.at(field)->setText(text);
  }
  // Acts as the self-check does: through the record, on a copy of the action.
  // Waits for what it started on the worker.
  void submit() const {
    auto act = app->dialog().act;
    act();
    settle_work();
  }
  // Lets closed dialogs go.
  static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  TempDir tmp;
  std::shared_ptr<FakeOps> ops;
  std::shared_ptr<ScriptedAsker> ask;
  std::unique_ptr<QWidget> root;
  QPointer<QWidget> root_alive;
  std::unique_ptr<FKApp> app;
};

// Three sparse files of 33 MiB (they take no room) in `folder`: each fills a batch of the
// engine on its own, so a lock of them can be stopped between files.
inline void three_batch_sized_files(const std::string& folder) {
  for (const char* name : {"1.bin", "2.bin", "3.bin"}) {
    { std::ofstream(std::filesystem::path(folder) / name); }
    std::filesystem::resize_file(std::filesystem::path(folder) / name, 33u << 20);
  }
}

// A key file on `root` whose `label` is `label` as it stands, any JSON value, as anyone may
// write it; usable on its drive, as the check does not cover the label. Returns its key id.
inline std::string key_file_labelled(const std::string& root, const Json& label) {
  auto [path, rec] = create_key(root, "x");
  rec["label"] = label;
  test::write_file(path, json_file_text(rec));
  return rec["kid"].get<std::string>();
}

inline QStringList captions(QWidget* w) {
  QStringList out;
  for (auto* b : w->findChildren<ui::Btn*>()) out << b->_text;
  return out;
}

inline bool all_disabled(QWidget* w) {
  for (auto* b : w->findChildren<ui::Btn*>())
    if (b->_enabled) return false;
  return true;
}

}  // namespace fk::app
