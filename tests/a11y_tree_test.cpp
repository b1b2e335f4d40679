// What a screen reader finds in the main window: the accessibility tree of a real FKApp with
// vaults in every state, printed role and name per line (the test's output is the dump), and
// checked for a name on every control a user needs.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QMetaEnum>
#include <QTest>
#include <QTextStream>
#include <iostream>
#include <vector>

#include "app_fixture.h"
#include "fennik/samples.h"
#include "fk_core/platform/platform.h"
#include "fk_core/views.h"

namespace fk::app {
namespace {

QString role_name(QAccessible::Role r) {
  return QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(r));
}

// One line per object: indent, role, name and, when there is one, the description and value.
void dump(QAccessibleInterface* at, int depth, QStringList& out) {
  if (!at || !at->isValid() || at->state().invisible) return;
  QString line = QString(depth * 2, ' ') + role_name(at->role()) + " \"" +
                 at->text(QAccessible::Name) + "\"";
  if (const QString d = at->text(QAccessible::Description); !d.isEmpty()) line += " — " + d;
  if (QAccessibleValueInterface* v = at->valueInterface())
    line += " = " + v->currentValue().toString();
  out << line;
  for (int i = 0; i < at->childCount(); ++i) dump(at->child(i), depth + 1, out);
}

using A11yTreeTest = AppTest;

TEST_F(A11yTreeTest, EveryControlOfTheMainWindowIsNamed) {
  const Samples samples = make_samples(tmp.str(), SMALL);
  Settings s;
  s.vaults = samples.all();
  save(s);
  FKApp& a = make();
  a.jobs().set_busy(true, QStringLiteral("正在上鎖「文件」"));  // the progress row shows
  a.jobs().draw_bar(1, 4);
  QCoreApplication::processEvents();  // the new cards show

  QAccessibleInterface* top = QAccessible::queryAccessibleInterface(root.get());
  ASSERT_NE(top, nullptr);
  QStringList lines;
  dump(top, 0, lines);
  std::cout << lines.join('\n').toStdString() << std::endl;

  // The window by its title.
  EXPECT_EQ(top->role(), QAccessible::Window);
  EXPECT_EQ(top->text(QAccessible::Name), APP_TITLE());
  // The list, and in it each card: an item named by the folder, described by its state, whose
  // buttons name the folder. The list's items are the cards, in their order, and each card's
  // parent is the list.
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(a.vault_list().scroll_list());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role(), QAccessible::List);
  EXPECT_EQ(list->text(QAccessible::Name), "加密資料夾清單");
  EXPECT_TRUE(lines.join('\n').contains("List \"加密資料夾清單\"")) << "not under the window";
  const std::vector<QFrame*> shown = cards();
  ASSERT_EQ(list->childCount(), static_cast<int>(shown.size()));
  for (int i = 0; i < list->childCount(); ++i) {
    QAccessibleInterface* item = list->child(i);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->object(), shown[static_cast<size_t>(i)]);
    EXPECT_EQ(item->parent(), list);
    EXPECT_EQ(list->indexOfChild(item), i);
    const QPoint middle = item->rect().center();
    EXPECT_EQ(list->childAt(middle.x(), middle.y()), item);
  }
  const struct {
    std::string path;
    CardState state;
    QStringList buttons;
  } cases[] = {
      {samples.locked,
       CardState::locked,
       {"打開「相片」", "瀏覽「相片」", "檔案總管「相片」", "設定「相片」"}},
      {samples.open, CardState::open, {"上鎖「文件」", "檔案總管「文件」", "設定「文件」"}},
      {samples.partial,
       CardState::partial,
       {"打開「報告　草稿」", "上鎖「報告　草稿」", "檔案總管「報告　草稿」",
        "設定「報告　草稿」"}},
      {samples.empty, CardState::empty, {"上鎖「空的」", "檔案總管「空的」", "設定「空的」"}},
      {samples.missing, CardState::missing, {"從清單移除「舊硬碟」"}},
  };
  for (const auto& [path, state, buttons] : cases) {
    SCOPED_TRACE(path);
    QFrame* c = card(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->property("state").toString(), card_state_name(state));
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(c);
    EXPECT_EQ(group->role(), QAccessible::ListItem);
    EXPECT_EQ(group->text(QAccessible::Name), QString::fromStdString(platform::file_name(path)));
    EXPECT_EQ(group->text(QAccessible::Description), state_look(state).text);
    QStringList names;
    for (auto* b : c->findChildren<ui::Btn*>())
      names << QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name);
    EXPECT_EQ(names, buttons);
    EXPECT_NE(named(top, buttons[0], QAccessible::Button), nullptr) << "not under the window";
  }
  // The progress bar with its value, the log, the zoom buttons, the two buttons at the top,
  // the stop button and every option box: all in the tree under their names.
  QAccessibleInterface* bar = named(top, "進度", QAccessible::ProgressBar);
  ASSERT_NE(bar, nullptr);
  ASSERT_NE(bar->valueInterface(), nullptr);
  EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 25);
  EXPECT_NE(named(top, "紀錄", QAccessible::Grouping), nullptr);
  for (const char* b : {"＋ 加密一個資料夾…", "加入已加密的資料夾…", "停止", "放大字體", "縮小字體"})
    EXPECT_NE(named(top, b, QAccessible::Button), nullptr) << b;
  for (auto* box : a.body()->findChildren<QCheckBox*>())
    EXPECT_NE(named(top, box->text(), QAccessible::CheckBox), nullptr) << box->text().toStdString();
  // Nothing a user can act on goes without a name.
  QStringList unnamed;
  for (const QString& l : lines)
    if ((l.contains("Button ") || l.contains("CheckBox ") || l.contains("ProgressBar ") ||
         l.contains("Grouping ") || l.contains("List")) &&
        l.contains("\"\""))
      unnamed << l;
  EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join('\n').toStdString();
  a.jobs().set_busy(false);
}

// What a screen reader hears in the dialogs: the open dialog's two modes as a choice that says
// which one is on, the create dialog's password field described by its strength line, and each
// "撤銷" of the settings naming the key it revokes.
TEST_F(A11yTreeTest, DialogsSayWhichModeWhatStrengthAndWhichKey) {
  const Samples samples = make_samples(tmp.str(), SMALL);
  Settings s;
  s.vaults = samples.all();
  save(s);
  FKApp& a = make();
  a.set_live_session(false);

  auto locked = std::make_shared<VaultRecord>(load_vault(samples.locked));  // with a PIN
  a.open_lock().ask_secret(samples.locked, locked, QStringLiteral("打開「相片」"),
                           [](const SecretBytes&, OpenedVia) {});
  QAccessibleInterface* dlg = QAccessible::queryAccessibleInterface(dialog());
  QAccessibleInterface* pin = named(dlg, "PIN", QAccessible::Button);
  QAccessibleInterface* pw = named(dlg, "密碼", QAccessible::Button);
  ASSERT_NE(pin, nullptr);
  ASSERT_NE(pw, nullptr);
  auto modes = [&] {
    const QAccessible::State p = pin->state(), w = pw->state();
    return std::vector<bool>{bool(p.checkable), bool(p.checked), bool(w.checkable),
                             bool(w.checked)};
  };
  EXPECT_EQ(modes(), (std::vector<bool>{true, true, true, false}));  // the PIN first
  pw->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(modes(), (std::vector<bool>{true, false, true, true}));
  pin->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(modes(), (std::vector<bool>{true, true, true, false}));
  // The other buttons are no choice.
  QAccessibleInterface* ok = named(dlg, "確定", QAccessible::Button);
  ASSERT_NE(ok, nullptr);
  EXPECT_FALSE(ok->state().checkable);
  dialog()->close();
  settle();

  a.create_flow().create_dialog(samples.open, 2, 1, 3001);
  QLabel* strength = dialog()->findChild<QLabel*>("strength");
  ASSERT_NE(strength, nullptr);
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(a.dialog().fields[0]);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(QAccessible::Description), "");
  for (const char* typed : {"abcdefgh1", "-Xy9!kq#Zt77"}) {
    a.dialog().fields[0]->clear();
    QTest::keyClicks(a.dialog().fields[0], QString::fromUtf8(typed));
    SCOPED_TRACE(typed);
    EXPECT_FALSE(strength->text().isEmpty());
    EXPECT_EQ(field->text(QAccessible::Description), strength->text());
  }
  QTest::keyClick(a.dialog().fields[0], Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(a.dialog().fields[0], Qt::Key_Backspace);  // emptied: nothing to say
  EXPECT_EQ(strength->text(), "");
  EXPECT_EQ(field->text(QAccessible::Description), "");
  dialog()->close();
  settle();

  // Two keys, one without a label of its own.
  a.settings_flow().settings_dialog(samples.locked, locked, SecretBytes());
  settle_work();
  QStringList want;
  for (const KeyWrap& k : locked->keys())
    want << QString::fromStdString("撤銷「" + k.name() + "」");
  ASSERT_EQ(want.size(), 2);
  QStringList revokes;
  for (auto* b : dialog()->findChildren<ui::Btn*>())
    if (b->_text == "撤銷")
      revokes << QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name);
  EXPECT_EQ(revokes, want);
  QAccessibleInterface* settings = QAccessible::queryAccessibleInterface(dialog());
  for (const QString& name : want) EXPECT_NE(named(settings, name, QAccessible::Button), nullptr);
  dialog()->close();
  settle();
}

}  // namespace
}  // namespace fk::app
