// What the window shows of a job while it runs and after it: the files done of all and the time
// left in the progress row, the check of a vault's entries, and the list of the files that went
// wrong. A real FKApp offscreen, real vault folders, real jobs.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app_fixture.h"
#include "fennik/format.h"
#include "fk_core/entry.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"
#include "tree.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const char* const PW = "Good-pass-1";

// A vault of `n` small files at its top, with the password PW.
NewVault vault_of(const std::string& folder, int n) {
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i)
    write_file(fs::path(folder) / ("f" + std::to_string(i) + ".txt"), std::string(100 + i, 'x'));
  return create_vault(folder, PW, SMALL);
}

// ---- the estimate (its texts: core_texts_test.cpp) -------------------------------------------

TEST(TimeLeftTest, NothingInTheFirstSecondsThenTheWorkLeftAtItsRate) {
  TimeLeft est;
  EXPECT_EQ(est.update(100.0, 0, 1000), std::nullopt);
  EXPECT_EQ(est.update(101.0, 10, 1000), std::nullopt);
  EXPECT_EQ(est.update(102.9, 29, 1000), std::nullopt);  // under three seconds
  // 10 a second since the start: 970 left take 97 s.
  ASSERT_NE(est.update(103.0, 30, 1000), std::nullopt);
  EXPECT_DOUBLE_EQ(*est.update(103.0, 30, 1000), 97.0);
  // The same rate goes on: the estimate follows it exactly.
  EXPECT_DOUBLE_EQ(*est.update(113.0, 130, 1000), 87.0);
  // One slow second moves the rate a fifth of the way only.
  const double after_stall = *est.update(114.0, 130, 1000);
  EXPECT_DOUBLE_EQ(after_stall, 870.0 / 8.0);
  // Nothing moved from the start: no estimate, however long it waits.
  TimeLeft idle;
  (void)idle.update(0, 0, 10);
  EXPECT_EQ(idle.update(60, 0, 10), std::nullopt);
}

// ---- the window --------------------------------------------------------------------------------

// A clock for the jobs' progress that moves a quarter of a second at each reading and holds the
// job's thread at the readings given, until the test lets it go on.
class GatedClock {
 public:
  explicit GatedClock(std::vector<uint64_t> gates) : gates_(std::move(gates)) {}
  double operator()() {
    const uint64_t n = ++calls_;
    std::unique_lock lock(mu_);
    if (at_ < gates_.size() && n == gates_[at_]) {
      held_ = true;
      cv_.wait(lock, [&] { return !held_; });
      ++at_;
    }
    return static_cast<double>(n) * 0.25;
  }
  bool held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // No more holds, and the one in force let go: a failed check must not leave the job held.
  void open() {
    {
      std::lock_guard lock(mu_);
      at_ = gates_.size();
    }
    release();
  }

 private:
  std::vector<uint64_t> gates_;
  std::atomic<uint64_t> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t at_ = 0;
  bool held_ = false;
};

class JobProgressTest : public AppTest {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  void list(const std::vector<std::string>& folders) {
    Settings s;
    s.vaults = folders;
    s.wipe = false;
    save(s);
  }
  void wait_idle() {
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    settle_work();
  }
  QString row_text() const { return app->jobs().progress_label()->text(); }
  // The dialog of this object name among the window's top-level widgets.
  static QDialog* top_dialog(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->objectName() == name && d->isVisible())
        return d;
    return nullptr;
  }
  static void press(QAccessibleInterface* button) {
    ASSERT_NE(button, nullptr);
    button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  }
};

// A lock of 2,000 files: the row counts them as it goes, and says the time left only once the
// job has run a few seconds (of the clock the jobs are given), smoothed as it goes on.
TEST_F(JobProgressTest, TheRowCountsFilesAndSaysTheTimeLeftOfALockOf2000Files) {
  const std::string folder = at("相片");
  (void)vault_of(folder, 2000);
  list({folder});
  FKApp& a = make(false);
  // Each file reports its bytes and then its count: two readings a file. The first holds the
  // job before a second has passed, the second after some 100 s.
  auto clock = std::make_shared<GatedClock>(std::vector<uint64_t>{3, 400});
  a.jobs().set_clock([clock] { return (*clock)(); });
  struct Open {
    std::shared_ptr<GatedClock> c;
    ~Open() { c->open(); }
  } open_at_end{clock};
  a.open_lock().lock(folder);
  const QRegularExpression count(QStringLiteral("　(\\d+)／2000 個檔案"));
  auto counted = [&] {
    const QRegularExpressionMatch m = count.match(row_text());
    return m.hasMatch() ? m.captured(1).toInt() : -1;
  };

  ASSERT_TRUE(wait_until([&] { return clock->held(); }));
  ASSERT_TRUE(wait_until([&] { return counted() >= 0; })) << row_text().toStdString();
  EXPECT_TRUE(row_text().startsWith("正在上鎖「相片」…")) << row_text().toStdString();
  EXPECT_LT(counted(), 2000);
  EXPECT_FALSE(row_text().contains("還要約")) << row_text().toStdString();
  const int first = counted();
  clock->release();

  ASSERT_TRUE(wait_until([&] { return clock->held(); }));
  ASSERT_TRUE(wait_until([&] { return row_text().contains("還要約"); }))
      << row_text().toStdString();
  EXPECT_GT(counted(), first);
  EXPECT_LT(counted(), 2000);
  // Sizes, files, time left, in that order, each after an ideographic space.
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("…　\\S+ \\S+／\\S+ \\S+　\\d+／2000 個檔案　還要約 \\d+ "))
          .match(row_text())
          .hasMatch())
      << row_text().toStdString();
  clock->release();
  wait_idle();
  EXPECT_EQ(state(folder), "locked");
  EXPECT_TRUE(log_text().contains("✅ 已上鎖「相片」：2000 個檔案")) << log_text().toStdString();
  EXPECT_EQ(row_text(), "");
}

// The check of a locked vault from its settings, pressed through the accessibility interface:
// a damaged entry and one of another vault are named in the log and in the list of failures;
// the sound ones are not.
TEST_F(JobProgressTest, TheCheckFromTheSettingsNamesADamagedAndAForeignEntry) {
  const std::string folder = at("v"), other = at("別的");
  const NewVault nv = vault_of(folder, 4);
  lock_folder(folder, nv.v);
  const NewVault ov = vault_of(other, 1);
  lock_folder(other, ov.v);
  std::vector<std::string> entries = locked_entries(folder);
  ASSERT_EQ(entries.size(), 4u);
  const std::string damaged = entries[1];
  std::string bytes = read_file(damaged);
  bytes[bytes.size() - 20] = static_cast<char>(bytes[bytes.size() - 20] ^ 1);  // the last chunk
  platform::set_attrs(damaged, platform::ATTR_NORMAL);
  write_file(damaged, bytes);
  const std::string foreign_name = "0000foreign.fkk";
  fs::copy_file(locked_entries(other)[0], fs::path(folder) / foreign_name);
  list({folder});
  FKApp& a = make();

  // The settings of a locked vault offer the check once the key is proven.
  ASSERT_TRUE(AppTest::press(folder, "設定…"));
  fill(0, PW);
  submit();
  QDialog* settings = top_dialog("settings_dialog");
  ASSERT_NE(settings, nullptr);
  QAccessibleInterface* check =
      named(QAccessible::queryAccessibleInterface(settings), "檢查", QAccessible::Button);
  press(check);
  settle_work();
  settle();
  EXPECT_EQ(top_dialog("settings_dialog"), nullptr);  // closed: the job shows in the window

  const QStringList lines = log_lines();
  EXPECT_TRUE(lines.contains("▶ 檢查「v」")) << lines.join('\n').toStdString();
  const QString damaged_name = QString::fromStdString(platform::file_name(damaged));
  int named_lines = 0;
  for (const QString& l : lines)
    if (l.startsWith("✘ " + damaged_name + "：") || l.startsWith("✘ 0000foreign.fkk："))
      ++named_lines;
  EXPECT_EQ(named_lines, 2) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.back(), "⚠ 已檢查「v」：2 個加密檔有問題（共 5 個）");
  std::set<std::string> failed;
  for (const ItemError& e : a.jobs().failures()) failed.insert(e.item);
  EXPECT_EQ(failed, (std::set<std::string>{platform::file_name(damaged), foreign_name}));
  EXPECT_EQ(state(folder), "locked");  // nothing was written back
  EXPECT_EQ(read_file(damaged), bytes);

  // The same two in the list, through the row's "詳細…".
  EXPECT_EQ(row_text(), "⚠ 有問題的加密檔：2 個");
  press(named(QAccessible::queryAccessibleInterface(root.get()), "詳細…", QAccessible::Button));
  QDialog* list_dlg = a.jobs().failures_dialog();
  ASSERT_NE(list_dlg, nullptr);
  auto* table = list_dlg->findChild<QTableWidget*>("failure_list");
  ASSERT_NE(table, nullptr);
  std::set<std::string> shown;
  for (int r = 0; r < table->rowCount(); ++r) shown.insert(table->item(r, 0)->text().toStdString());
  EXPECT_EQ(shown, failed);
  list_dlg->close();
  settle();

  // A check of a sound vault lists nothing and offers no "詳細…".
  for (const std::string& e : locked_entries(folder))
    if (e == damaged || platform::file_name(e) == foreign_name) {
      platform::set_attrs(e, platform::ATTR_NORMAL);
      fs::remove(e);
    }
  a.open_lock().check(folder, nv.v, nv.priv);
  EXPECT_EQ(log_lines().back(), "✅ 已檢查「v」：3 個加密檔都完好");
  EXPECT_TRUE(a.jobs().failures().empty());
  EXPECT_FALSE(a.jobs().details_button()->isVisible());
}

// A lock in which three files fail: "詳細…" lists the three with their reasons, as the log
// named them, copyable with its button and with Ctrl+C, by keyboard and through accessibility;
// the list stays until the next job, which takes it away.
TEST_F(JobProgressTest, ThreeFailedFilesAreListedUntilTheNextJob) {
  const std::string folder = at("v");
  (void)vault_of(folder, 6);
  list({folder});
  FKApp& a = make();
  {
    // The entries of the next three files cannot be made.
    platform::FaultPlan plan;
    for (uint64_t nth : {1, 2, 3})
      plan.fail(platform::Call::create, nth, std::errc::no_space_on_device);
    a.open_lock().lock(folder);
  }
  const QStringList lines = log_lines();
  QStringList err_lines;
  for (const QString& l : lines)
    if (l.startsWith("✘ ")) err_lines << l;
  ASSERT_EQ(err_lines.size(), 3) << lines.join('\n').toStdString();
  // Not held by another program: each is named with its own reason.
  EXPECT_TRUE(lines.contains("⚠ 3 個沒鎖成功，還是一般檔案：")) << lines.join('\n').toStdString();

  ui::Btn* details = a.jobs().details_button();
  ASSERT_TRUE(details->isVisible());
  EXPECT_EQ(row_text(), "⚠ 沒鎖成功的檔案：3 個");
  // After the log in the keyboard's order: the stop button's place.
  details->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(details, Qt::Key_Space);
  QDialog* dlg = a.jobs().failures_dialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->focusWidget(), dlg->findChild<QTableWidget*>("failure_list")) << "the list first";
  QAccessibleInterface* list =
      named(QAccessible::queryAccessibleInterface(dlg), "沒鎖成功的檔案", QAccessible::Table);
  ASSERT_NE(list, nullptr) << "the list is a table with the dialog's title as its name";
  ASSERT_NE(list->tableInterface(), nullptr);
  EXPECT_EQ(list->tableInterface()->rowCount(), 3);
  EXPECT_EQ(list->tableInterface()->columnCount(), 2);
  QStringList from_table;
  for (int r = 0; r < 3; ++r) {
    const QString file = list->tableInterface()->cellAt(r, 0)->text(QAccessible::Name);
    const QString why = list->tableInterface()->cellAt(r, 1)->text(QAccessible::Name);
    EXPECT_FALSE(why.isEmpty());
    from_table << "✘ " + file + "：" + why;
    EXPECT_TRUE(fs::exists(fs::path(folder) / file.toStdString()))
        << "still plain: " << file.toStdString();
  }
  EXPECT_EQ(from_table, err_lines);

  // The button copies all three; Ctrl+C in the list the row chosen.
  QGuiApplication::clipboard()->clear();
  press(named(QAccessible::queryAccessibleInterface(dlg), "複製", QAccessible::Button));
  QStringList copied = QGuiApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(copied.size(), 3);
  for (int r = 0; r < 3; ++r) EXPECT_EQ("✘ " + copied[r].replace('\t', "："), err_lines[r]);
  auto* table = dlg->findChild<QTableWidget*>("failure_list");
  table->setFocus(Qt::OtherFocusReason);
  table->selectRow(1);
  QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ("✘ " + QGuiApplication::clipboard()->text().trimmed().replace('\t', "："),
            err_lines[1]);
  QTest::keyClick(table, Qt::Key_Escape);
  settle();
  EXPECT_EQ(a.jobs().failures_dialog(), nullptr);

  // Kept through a new body of the window (a zoom).
  a.zoom(0.1);
  EXPECT_TRUE(a.jobs().details_button()->isVisible());
  EXPECT_EQ(a.jobs().failures().size(), 3u);
  // The next job, which fails nothing, takes it away.
  a.open_lock().lock(folder);
  EXPECT_TRUE(a.jobs().failures().empty());
  EXPECT_FALSE(a.jobs().details_button()->isVisible());
  EXPECT_EQ(state(folder), "locked");
}

}  // namespace
}  // namespace fk::app
