// The vault list with many vaults: a real FKApp offscreen with real vault folders, at two zooms.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QScrollBar>
#include <QTimer>
#include <QTest>
#include <QWheelEvent>

#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app_fixture.h"
#include "fk_core/folder_lock.h"
#include "fk_core/guard.h"
#include "fk_core/vault_store.h"
#include "fennik/samples.h"
#include "fuse_stick.h"
#include "mounts.h"
#include "window_vaults.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;
using watch_test::core_lock;
using watch_test::vault_with;
using test::FuseStick;
using test::Unanswering;

using ListTest = AppTest;

// Each state the core reads is a card state of its own under the core's name for it, and the
// card's "reading" is none of them; every state has a text and a colour of its own kind.
TEST(CardStateTest, EachFolderStateMapsToItsOwnCardState) {
  const FolderState folder[] = {FolderState::missing, FolderState::partial, FolderState::locked,
                                FolderState::open, FolderState::empty};
  std::set<CardState> seen{CardState::reading};
  std::set<QString> texts{state_look(CardState::reading).text};
  for (FolderState f : folder) {
    SCOPED_TRACE(state_name(f));
    const CardState c = card_state(f);
    EXPECT_TRUE(seen.insert(c).second) << "two folder states show as one";
    EXPECT_STREQ(card_state_name(c), state_name(f));
    EXPECT_NE(std::string(card_state_name(c)), "reading");
    texts.insert(state_look(c).text);
    EXPECT_FALSE(state_look(c).text.isEmpty());
    EXPECT_TRUE(ui::palette_color(state_look(c).color).isValid());
  }
  EXPECT_STREQ(card_state_name(CardState::reading), "reading");
  // "empty" and "open" are both opened, each with its own words.
  EXPECT_EQ(texts.size(), std::size(folder) + 1);
}

// Every card keeps the height its three lines and its buttons need, however many there are;
// the list scrolls, and the rows below it stay where they are with one vault.
TEST_F(ListTest, ManyVaultsScrollAndEachCardKeepsItsHeight) {
  std::vector<std::string> folders;
  for (int i = 0; i < 50; ++i) {
    const std::string folder = (tmp / ("資料夾 " + std::to_string(i))).string();
    fs::create_directories(folder);
    NewVault nv = create_vault(folder, "Good-pass-1", SMALL);
    if (i % 2) {
      LockOptions opt;
      opt.wipe = false;
      lock_folder(folder, nv.v, opt);
    }
    folders.push_back(folder);
  }
  for (double zoom : {1.0, 1.6}) {
    std::map<std::string, QRect> below;  // with one vault
    for (size_t n : {size_t(1), size_t(10), size_t(50)}) {
      SCOPED_TRACE(testing::Message() << "zoom " << zoom << ", " << n << " vaults");
      Settings s;
      s.zoom = zoom;
      s.guard = false;
      s.vaults.assign(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(n));
      save(s);
      app.reset();
      root.reset();
      FKApp& a = make(true, {QSize(2560, 1600), 96});
      ASSERT_DOUBLE_EQ(ui::USER_ZOOM, zoom);
      // The cards drawn as the reads of their folders came back, on the shown window: their
      // layouts run in the passes of the event loop that follow.
      QTest::qWait(50);
      ASSERT_EQ(cards().size(), n);
      for (QFrame* c : cards()) {
        EXPECT_EQ(c->height(), c->sizeHint().height());
        // The lines of the left part one below the other, none cut.
        int bottom = 0;
        for (auto* l : c->findChildren<QLabel*>()) {
          if (l->objectName() == "state") continue;  // beside the name
          EXPECT_GE(l->y(), bottom) << l->text().toStdString();
          EXPECT_GE(l->height(), l->sizeHint().height()) << l->text().toStdString();
          bottom = l->y() + l->height();
        }
        EXPECT_LE(bottom, c->height());
        for (auto* b : c->findChildren<ui::Btn*>()) EXPECT_LE(b->y() + b->height(), c->height());
      }
      const std::map<std::string, QRect> now = {{"log", a.jobs().log_box()->geometry()},
                                                {"footer", a.footer_line()->geometry()},
                                                {"option", a.option_box("guard")->geometry()},
                                                {"progress", a.jobs().progress_row()->geometry()}};
      if (n == 1) below = now;
      for (const auto& [what, r] : now) EXPECT_EQ(r, below.at(what)) << what;

      QScrollBar* bar = a.vault_list().scroll_list()->verticalScrollBar();
      const int content = a.vault_list().cards_box()->height();
      EXPECT_EQ(bar->isVisible(), content > a.vault_list().scroll_list()->viewport()->height());
      if (n == 50) {
        ASSERT_TRUE(bar->isVisible());
        QWheelEvent wheel(QPointF(50, 50), a.vault_list().scroll_list()->viewport()->mapToGlobal(QPointF(50, 50)),
                          QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(a.vault_list().scroll_list()->viewport(), &wheel);
        EXPECT_GT(bar->value(), 0);
        // The keys too, while the list has the focus.
        bar->setValue(0);
        a.vault_list().scroll_list()->setFocus();
        QTest::keyClick(a.vault_list().scroll_list(), Qt::Key_PageDown);
        EXPECT_EQ(bar->value(), bar->pageStep());
        QTest::keyClick(a.vault_list().scroll_list(), Qt::Key_Down);
        EXPECT_EQ(bar->value(), bar->pageStep() + bar->singleStep());
        QTest::keyClick(a.vault_list().scroll_list(), Qt::Key_PageUp);
        QTest::keyClick(a.vault_list().scroll_list(), Qt::Key_Up);
        EXPECT_EQ(bar->value(), 0);
      }
    }
  }
}

// A folder name far longer than the card is wide is cut short with "…" and said in full by its
// tooltip and to assistive technology; every card's buttons stay inside the list's viewport
// beside the scroll bar, at the zoom of a normal and of a large text, and bringing one into view
// (as Tab does) never moves the list sideways.
TEST_F(ListTest, ALongNameIsCutShortAndTheButtonsStayInView) {
  const Samples smp = make_samples(tmp.str(), SMALL);
  QString name;
  while (name.size() < 60) name += QStringLiteral("很長的資料夾名稱");
  name.truncate(60);
  const std::string longest = (tmp / name.toStdString()).string();
  fs::create_directories(longest);
  create_vault(longest, "Good-pass-1", SMALL);
  for (double zoom : {1.0, 1.6}) {
    SCOPED_TRACE(testing::Message() << "zoom " << zoom);
    Settings s;
    s.zoom = zoom;
    s.vaults = smp.all();
    s.vaults.insert(s.vaults.begin() + 1, longest);
    save(s);
    app.reset();
    root.reset();
    FKApp& a = make(true, {QSize(2560, 1600), 96});
    ASSERT_DOUBLE_EQ(ui::USER_ZOOM, zoom);
    QTest::qWait(50);
    ui::ScrollList* list = a.vault_list().scroll_list();
    ASSERT_EQ(cards().size(), 6u);
    ASSERT_TRUE(list->verticalScrollBar()->isVisible());
    QFrame* c = card(longest);
    ASSERT_TRUE(c);
    QLabel* shown = c->findChildren<QLabel*>().value(0);
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->text(), name);
    EXPECT_TRUE(shown->text().endsWith(QStringLiteral("…"))) << shown->text().toStdString();
    EXPECT_LE(shown->fontMetrics().horizontalAdvance(shown->text()), shown->width());
    EXPECT_EQ(shown->toolTip(), name);
    EXPECT_EQ(shown->accessibleDescription(), name);
    QWidget* view = list->viewport();
    for (QFrame* each : cards()) {
      EXPECT_LE(each->width(), view->width()) << each->property("path").toString().toStdString();
      for (auto* b : each->findChildren<ui::Btn*>()) {
        list->ensureWidgetVisible(b);
        EXPECT_EQ(list->horizontalScrollBar()->value(), 0) << b->accessibleName().toStdString();
        const QRect at(b->mapTo(view, QPoint(0, 0)), b->size());
        EXPECT_GE(at.left(), 0) << b->accessibleName().toStdString();
        EXPECT_LE(at.right(), view->width() - 1) << b->accessibleName().toStdString();
      }
    }
  }
}

// A listed folder on a stick that does not answer (an exFAT image served by exfat-fuse, its
// daemon stopped), beside a plain one. While it does not, the window serves its events: a timer
// fires, the other card is drawn and its button answers; the waiting card says it is being
// read and offers nothing. Once the stick answers, its card shows the folder's state.
TEST_F(ListTest, AFolderThatDoesNotAnswerHoldsUpNothingElse) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  FuseStick stick((tmp / "stick.img").string(), (tmp / "STICK").string());
  if (!stick.mounted()) GTEST_SKIP() << "no loop device or no exfat-fuse here";
  ASSERT_GT(stick.daemon(), 0);
  const std::string slow = (tmp / "STICK" / "慢").string(), fast = (tmp / "快").string();
  for (const std::string& folder : {slow, fast})
    core_lock(folder, vault_with(folder, {{"a.txt", "alpha"}}).v);
  Settings s;
  s.guard = false;
  s.vaults = {slow, fast};
  save(s);

  Unanswering still(stick.daemon());
  ASSERT_TRUE(still.stopped());
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(10);
  root = std::make_unique<QWidget>();
  root_alive = root.get();
  app = std::make_unique<FKApp>(root.get(), ops, true, SMALL, true,
                                Extras{ScreenInfo{QSize(1920, 1080), 96}, ask});
  root->show();
  const auto shown = [&](const std::string& path) {
    QFrame* c = card(path);
    return c ? c->property("state").toString().toStdString() : std::string("(none)");
  };
  const auto captions = [&](const std::string& path) {
    QStringList out;
    if (QFrame* c = card(path))
      for (auto* b : c->findChildren<ui::Btn*>()) out << b->_text;
    return out;
  };
  EXPECT_TRUE(wait_until([&] { return ticks >= 10 && shown(fast) == "locked"; }, 30000));
  EXPECT_FALSE(still.answered) << "the window waited for the stick";
  EXPECT_EQ(shown(slow), "reading");
  ASSERT_NE(card(slow), nullptr);
  EXPECT_EQ(card(slow)->findChild<QLabel*>("state")->text(), "　讀取中…");
  EXPECT_EQ(captions(slow), QStringList());
  ASSERT_NE(card(fast), nullptr);
  for (auto* b : card(fast)->findChildren<ui::Btn*>())
    if (b->_text == "檔案總管") b->_on_click();
  EXPECT_EQ(ops->opened, std::vector<std::string>{fast});

  still.go();
  EXPECT_TRUE(wait_until([&] { return shown(slow) == "locked"; }));
  EXPECT_TRUE(still.answered);
  EXPECT_EQ(captions(slow), QStringList({"打開", "瀏覽", "檔案總管", "設定…"}));
  ASSERT_NE(card(slow)->findChild<QLabel*>("badges"), nullptr);
  EXPECT_EQ(card(slow)->findChild<QLabel*>("state")->text(),
            QStringLiteral("　") + state_look(CardState::locked).text);
  settle_work();
}

// The guard option turned on while a listed locked folder's stick does not answer: the window
// goes on serving its events, the other folder is guarded and says so, and the stick's folder
// says what came of it once the stick answers. The system's cached names are dropped first, so
// that every look at the stick's folder has to ask the stick.
TEST_F(ListTest, TheGuardOptionWaitsForNoFolder) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  FuseStick stick((tmp / "stick.img").string(), (tmp / "STICK").string());
  if (!stick.mounted()) GTEST_SKIP() << "no loop device or no exfat-fuse here";
  ASSERT_GT(stick.daemon(), 0);
  const std::string slow = (tmp / "STICK" / "慢").string(), fast = (tmp / "快").string();
  for (const std::string& folder : {slow, fast})
    core_lock(folder, vault_with(folder, {{"a.txt", "alpha"}}).v);
  unguard(fast);
  Settings s;
  s.guard = false;
  s.vaults = {slow, fast};
  save(s);
  FKApp& a = make();
  const auto shown = [&](const std::string& path) {
    QFrame* c = card(path);
    return c ? c->property("state").toString().toStdString() : std::string("(none)");
  };
  ASSERT_TRUE(wait_until([&] { return shown(slow) == "locked" && shown(fast) == "locked"; }));
  const qsizetype before = log_lines().size();

  Unanswering still(stick.daemon());
  ASSERT_TRUE(still.stopped());
  if (!test::drop_cached_names())
    GTEST_SKIP() << "the system's cached names cannot be dropped here";
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(10);
  a.option_box("guard")->click();
  EXPECT_FALSE(still.answered) << "the window waited for the stick";
  EXPECT_TRUE(wait_until([&] { return ticks >= 10 && is_guarded(fast); }, 30000));
  EXPECT_FALSE(still.answered) << "the window waited for the stick";
  EXPECT_TRUE(wait_until([&] {
    return card(fast)->findChild<QLabel*>("badges")->text().contains("防刪除");
  }));
  EXPECT_EQ(log_lines(before), QStringList({"🛡 「快」已防止刪除"}));

  still.go();
  settle_work();
  // exFAT keeps no guard: the stick's folder says why, after the other.
  EXPECT_EQ(log_lines(before),
            QStringList({"🛡 「快」已防止刪除",
                         "「慢」防刪除沒加上：這顆磁碟不是 NTFS（例如 FAT32／exFAT 隨身碟），"
                         "沒有權限功能，擋不了刪除"}));
  EXPECT_FALSE(card(slow)->findChild<QLabel*>("badges")->text().contains("防刪除"));
  unguard(fast);
}

}  // namespace
}  // namespace fk::app
