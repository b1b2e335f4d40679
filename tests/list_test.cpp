// The vault list with many vaults: a real FKApp offscreen with real vault folders, at two zooms.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "app_fixture.h"
#include "fk_core/folder_lock.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;

using ListTest = AppTest;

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
      QCoreApplication::processEvents();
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
      const std::map<std::string, QRect> now = {
          {"log", a.log->geometry()},
          {"footer", a.footer->geometry()},
          {"option", a.vars.at("guard")->geometry()},
          {"progress", a.prog_box->geometry()}};
      if (n == 1) below = now;
      for (const auto& [what, r] : now) EXPECT_EQ(r, below.at(what)) << what;

      QScrollBar* bar = a.list->verticalScrollBar();
      const int content = a.list_box->height();
      EXPECT_EQ(bar->isVisible(), content > a.list->viewport()->height());
      if (n == 50) {
        ASSERT_TRUE(bar->isVisible());
        QWheelEvent wheel(QPointF(50, 50), a.list->viewport()->mapToGlobal(QPointF(50, 50)),
                          QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(a.list->viewport(), &wheel);
        EXPECT_GT(bar->value(), 0);
        // The keys too, while the list has the focus.
        bar->setValue(0);
        a.list->setFocus();
        QTest::keyClick(a.list, Qt::Key_PageDown);
        EXPECT_EQ(bar->value(), bar->pageStep());
        QTest::keyClick(a.list, Qt::Key_Down);
        EXPECT_EQ(bar->value(), bar->pageStep() + bar->singleStep());
        QTest::keyClick(a.list, Qt::Key_PageUp);
        QTest::keyClick(a.list, Qt::Key_Up);
        EXPECT_EQ(bar->value(), 0);
      }
    }
  }
}

}  // namespace
}  // namespace fk::app
