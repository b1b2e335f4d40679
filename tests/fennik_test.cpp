// The desktop program on the offscreen platform: a real FKApp on a real window, FakeOps, real
// vault folders, real worker threads, settings in a throw-away config folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <latch>
#include <semaphore>
#include <thread>

#include "app_fixture.h"
#include "fennik/app.h"
#include "fennik/language.h"
#include "fennik/raise_channel.h"
#include "fennik/samples.h"
#include "fennik/session_lock.h"
#include "fennik/start.h"
#include "fennik/vault_flow.h"
#include "fk_core/errors.h"
#include "fk_core/guard.h"
#include "fk_core/pin.h"
#include "fk_core/platform/instance.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"
#include "mounts.h"
#include "test_util.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {
namespace {

TEST(FmtSize, Table) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0 B"},
                                                    {1023, "1023 B"},
                                                    {1024, "1.0 KB"},
                                                    {1536, "1.5 KB"},
                                                    {1048575, "1024.0 KB"},
                                                    {67108864, "64.0 MB"},
                                                    {5ull << 40, "5120.0 GB"}};
  for (auto [n, text] : cases) EXPECT_EQ(fmt_size(n), text) << n;
}

// The lock summary: item errors, files left plain by a lock that ran while the folder was
// being filled, and the guard line only when every file was locked.
TEST(LockSummary, PlainFilesLeftAreCounted) {
  auto tags = [](const std::vector<LogLine>& lines) {
    std::string out;
    for (const auto& l : lines) out += l.text.substr(0, l.text.find("：")) + "|";
    return out;
  };
  LockResult clean;
  clean.files = 3;
  clean.state = FolderState::locked;
  clean.guard.kind = GuardOutcome::Kind::applied;
  auto lines = lock_summary("V", clean, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].tag, LogTag::ok);  // guarded

  LockResult added = clean;
  added.state = FolderState::partial;
  added.plain_left = 2;
  added.guard.kind = GuardOutcome::Kind::not_tried;
  lines = lock_summary("V", added, false);
  ASSERT_EQ(lines.size(), 2u) << tags(lines);
  EXPECT_NE(lines[1].text.find("還有 2 個一般檔案沒上鎖"), std::string::npos) << lines[1].text;
  EXPECT_EQ(lines[1].tag, LogTag::warn);

  // Every file left plain already has its error line: no second count.
  LockResult failed = added;
  const std::string held = item_reason(OsError(EBUSY, "/v/a"));
  failed.errors = {{"a", held}, {"b", item_reason(OsError(EACCES, "/v/b"))}};
  lines = lock_summary("V", failed, false);
  ASSERT_EQ(lines.size(), 2u) << tags(lines);
  EXPECT_NE(lines[1].text.find("2 個沒鎖成功"), std::string::npos);
  EXPECT_NE(lines[1].text.find("關掉用到它們的程式"), std::string::npos);

  // What closing programs would not mend is named item by item with its own reason.
  failed.errors = {{"a", held}, {"sub", item_reason(OsError(EXDEV, "/v/sub"))}, {"c", "壞了"}};
  lines = lock_summary("V", failed, false);
  ASSERT_EQ(lines.size(), 5u) << tags(lines);
  EXPECT_NE(lines[1].text.find("1 個沒鎖成功"), std::string::npos) << lines[1].text;
  EXPECT_EQ(lines[2].text, "⚠ 2 個沒鎖成功，還是一般檔案：");
  EXPECT_EQ(lines[3].text, "　sub：這個檔案系統不能在原處改名（例如 overlayfs 的下層）");
  EXPECT_EQ(lines[4].text, "　c：壞了");
}

TEST(TrimWhite, EveryKindOfWhiteSpaceAtTheEnds) {
  // Trimming has to work on whole UTF-8 sequences. The ideographic space is the three bytes E3 80
  // 80; with only E3 80 at the end nothing matches, so trimming stops there and the ordinary space
  // in front of the cut bytes stays too. A0 ends the no-break space C2 A0 but is no space alone.
  // That literal is split in two because a hex escape would otherwise swallow the digits after it.
  const std::pair<std::string, std::string> cases[] = {
      {" 135790\t", "135790"},
      {"\u3000135790\u3000", "135790"},              // ideographic space
      {"\u00a0\u2003135790\u202f\u205f", "135790"},  // no-break, em, narrow, math spaces
      {"\u1680\u2028\u2029\u0085\r\n135790\v\f", "135790"},
      {"\u200b135790\u200b", "\u200b135790\u200b"},  // zero width space is no white space
      {"1 3\u30005", "1 3\u30005"},                  // inside stays
      {"\u3000\u3000", ""},
      {"", ""},
      {"135790 \xe3\x80", "135790 \xe3\x80"},  // a cut sequence ends it
      {"\xa0"
       "135790",
       "\xa0"
       "135790"},  // a stray byte is no space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white(in), out) << in;
}

// A new password or PIN typed twice, as the settings dialog and the tool both check it: the rule
// of the first entry first, then the two entries compared as typed (the PIN's rule on the entry
// without white space at its ends).
TEST(NewSecretChecks, RuleFirstThenTheTwoEntriesAsTyped) {
  // The expected texts come from the rule functions themselves, so the table checks which rule
  // answers first and does not depend on its wording.
  const std::string weak = password_problem("short"), easy = pin_problem("123456");
  const struct {
    // Chooses the function under test: new_pin_problem when true, new_password_problem when false.
    // A space at the end is part of a password but is ignored by the PIN's rule.
    bool pin;
    std::string first, again, expect;
  } cases[] = {
      {false, "short", "other", weak},  // the rule before the mismatch
      {false, "Newpass-22", "Newpass-23", std::string(TWICE_MISMATCH)},
      {false, "Newpass-22", "Newpass-22", ""},
      {false, "Newpass-22 ", "Newpass-22", std::string(TWICE_MISMATCH)},
      {true, "123456", "654321", easy},
      {true, "135790", "135791", std::string(TWICE_MISMATCH)},
      {true, " 135790", "135790", std::string(TWICE_MISMATCH)},  // compared as typed
      {true, " 135790 ", " 135790 ", ""},
      {true, "135790", "135790", ""},
  };
  for (const auto& c : cases) {
    const std::string got =
        c.pin ? new_pin_problem(c.first, c.again) : new_password_problem(c.first, c.again);
    EXPECT_EQ(got, c.expect) << c.first << " / " << c.again;
  }
}

// The kinds a caller must tell apart are distinct types under one base; a busy folder is none
// of the vault's errors, and a link in the way is one of the program's own.
TEST(ErrorKinds, DistinctUnderOneBase) {
  // Checked while compiling, so a change in the hierarchy stops the build. The common base is what
  // lets one handler for Error take all of these kinds.
  static_assert(std::is_base_of_v<Error, WrongSecret> && std::is_base_of_v<Error, VaultError> &&
                std::is_base_of_v<Error, FolderBusy> && std::is_base_of_v<Error, RuleError> &&
                std::is_base_of_v<Error, ForeignKey> && std::is_base_of_v<Error, OsError> &&
                std::is_base_of_v<Error, NotTouched> && std::is_base_of_v<Error, Interrupted> &&
                std::is_base_of_v<Error, CryptoError> && std::is_base_of_v<Error, LinkInTheWay>);
  // If FolderBusy were a VaultError, a handler for damaged vaults would also catch a folder that
  // is merely in use.
  static_assert(!std::is_base_of_v<VaultError, FolderBusy>);
  static_assert(!std::is_base_of_v<std::system_error, FolderBusy>);
  static_assert(!std::is_base_of_v<VaultError, WrongSecret>);
  // Three groups: the program's own errors show their text as it is, other std::exception types
  // get the "unexpected" prefix before theirs, and a thrown int or a null pointer has no text to
  // add. The null case needs its own treatment, because rethrowing a null exception_ptr is
  // undefined.
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(FolderBusy()), FolderBusy().what()},
      {std::make_exception_ptr(VaultError("壞了")), "壞了"},
      {std::make_exception_ptr(LinkInTheWay()), LinkInTheWay().what()},
      {std::make_exception_ptr(std::runtime_error("lib")), "預料之外的錯誤：lib"},
      {std::make_exception_ptr(42), "預料之外的錯誤"},
      {nullptr, "預料之外的錯誤"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(failure_text(e), text);
}

// Month and day are printed without padding, 2025-3-7 and not 2025-03-07, and an invalid date
// gives no suffix at all.
TEST(Title, BuildDateWithoutLeadingZeros) {
  EXPECT_EQ(build_suffix_for(QDate(2025, 3, 7)), "　更新:2025-3-7");
  EXPECT_EQ(build_suffix_for(QDate()), "");
  // The running executable is this test program, so the title is compared with the day its own
  // file was last modified.
  const QDate exe = QFileInfo(QCoreApplication::applicationFilePath()).lastModified().date();
  EXPECT_EQ(APP_TITLE(), APP_NAME + build_suffix_for(exe));
  // Compares with the literal name, since the line above would still pass if APP_NAME itself were
  // changed.
  EXPECT_TRUE(APP_TITLE().startsWith("Zorvan-資料夾加密　更新:"));
}

TEST(Throttle, AboutTenASecondAndAlwaysTheLast) {
  double now = 1000;
  // The clock is passed in and reads `now` by reference, so the test moves time by assigning to it
  // and needs no waiting.
  ProgressThrottle t([&] { return now; });
  int passed = 0;
  const uint64_t total = 3000;
  // One call per simulated millisecond for three seconds. At about ten a second some 30 of the
  // 3000 get through; the bounds of 29 and 31 leave room for rounding in the times and for the
  // last call, which passes whatever the time.
  for (uint64_t ms = 1; ms <= total; ++ms) {
    now = 1000 + static_cast<double>(ms) / 1000;
    passed += t.pass(ms, total);
  }
  EXPECT_GE(passed, 29);
  EXPECT_LE(passed, 31);
  // A second throttle on the same clock, which now stands still: what passes here passes because
  // it is the first or the last, not because time went by.
  ProgressThrottle first([&] { return now; });
  EXPECT_TRUE(first.pass(1, 10));   // the first gets through
  EXPECT_FALSE(first.pass(2, 10));  // no time passed
  EXPECT_TRUE(first.pass(10, 10));  // the final one always
}

TEST_F(AppTest, ConstructionFitsTheScreen) {
  // The sizes are 860x820, and 760x600 at least, times the fitted zoom: at 1.17 that is 1006x959
  // and 889x702. The window is centred across, (1920 - 1006) / 2 = 457, and sits 30 above the
  // middle: (1080 - 820) / 2 - 30 = 100 in the last case.
  struct Case {
    QSize screen;
    double stored;
    double zoom;
    QRect geometry;
    QSize minimum;
  } cases[] = {
      {{1366, 768}, 1.0, 0.8, {339, 26, 688, 656}, {608, 480}},
      {{1920, 1080}, 1.3, 1.17, {457, 30, 1006, 959}, {889, 702}},
      {{1920, 1080}, 1.0, 1.0, {530, 100, 860, 820}, {760, 600}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.zoom = c.stored;
    save(s);
    // The zoom is a global that outlives the window, so it is put back before each case; otherwise
    // the fitted value of the case before would carry over.
    ui::set_zoom(1.0);
    FKApp& a = make(true, {c.screen, 96});
    EXPECT_NEAR(ui::USER_ZOOM, c.zoom, 1e-9) << c.screen.width();
    EXPECT_EQ(a.fitted(), c.geometry) << c.screen.width();
    EXPECT_EQ(root->minimumSize(), c.minimum) << c.screen.width();
    EXPECT_EQ(load_settings().zoom, c.stored);  // the fitted zoom is not written
    app.reset();
  }
  FKApp& a = make();
  EXPECT_EQ(root->windowTitle(), APP_TITLE());
  EXPECT_FALSE(root->windowIcon().isNull());
  EXPECT_EQ(a.footer_line()->text(), QString::fromStdString("設定檔：" + settings_path()));
  EXPECT_TRUE(cards().empty());
  const auto labels = a.vault_list().cards_box()->findChildren<QLabel*>();
  // The list is empty, so its box holds one label and no card: the hint, in two lines.
  ASSERT_EQ(labels.size(), 1);
  EXPECT_TRUE(labels[0]->text().startsWith("還沒有加密資料夾。"));
  EXPECT_EQ(labels[0]->text().count('\n'), 1);
  EXPECT_EQ(a.key_watch().line()->text(), "🔑 沒有插著 USB KEY");
  EXPECT_EQ(a.option_boxes().size(), 4u);
  EXPECT_TRUE(a.option_box("wipe")->isChecked());
  EXPECT_FALSE(a.option_box("auto_open_key")->isChecked());
  EXPECT_FALSE(a.jobs().stop_button()->isVisible());
  EXPECT_FALSE(a.jobs().bar()->isVisible());
}

// The first of equal paths keeps its place and the order is unchanged. "/x/A" stays beside "/x/a"
// because names differ by case.
TEST_F(AppTest, DuplicatePathsInTheSettingsAreListedOnce) {
  Settings s;
  s.vaults = {"/x/a", "/x/b", "/x/a", "/x/A"};
  save(s);
  EXPECT_EQ(make().vaults(), (std::vector<std::string>{"/x/a", "/x/b", "/x/A"}));
}

TEST_F(AppTest, JobOnAWorkerThread) {
  FKApp& a = make(false);
  // The gates stop the worker at two points, so this thread can look at the window while the job
  // is surely still running.
  std::binary_semaphore gate1{0}, gate2{0};
  // Atomic, as the worker writes it and the test's thread reads it.
  std::atomic<bool> saw_stop{false};
  std::vector<std::string> events;
  a.jobs().run(
      "正在上鎖「相　片」",
      [&](const Progress& progress, const CancelFn& stop) -> JobResult {
        a.jobs().log("✘ 一：存取被拒", LogTag::err);
        // 1610612736 is 1.5 * 2^30 and 3435973837 is 3.2 * 2^30 rounded up, which gives the "1.5
        // GB／3.2 GB" checked below.
        progress(1610612736, 3435973837);
        // Holds the worker until the stop button has been pressed. Without it stop() could be
        // asked too early and saw_stop would depend on timing.
        gate1.acquire();
        saw_stop = stop();
        // The job goes on after it has seen the stop: stopping is a request that the job itself
        // must act on, and progress may still arrive after it.
        progress(3435973837, 3435973837);
        a.jobs().log("✘ 二：存取被拒", LogTag::err);
        // Keeps the job from ending before the full bar and its text have been checked, since the
        // end of the job clears both.
        gate2.acquire();
        LockResult r;
        r.files = 3;
        return r;
      },
      [&](std::optional<JobResult> r, std::exception_ptr failure) {
        // Records whether the window was idle again by the time the callback ran, which is what a
        // callback needs in order to start another job.
        events.push_back(a.is_busy() ? "done while busy" : "done");
        EXPECT_FALSE(failure);
        ASSERT_TRUE(r && std::holds_alternative<LockResult>(*r));
        EXPECT_EQ(std::get<LockResult>(*r).files, 3u);
        a.jobs().log("✅ 已上鎖", LogTag::ok);
      });
  // No event has been handled since run() was called, so these states were set by run() itself and
  // not by news from the worker.
  EXPECT_TRUE(a.is_busy());
  EXPECT_FALSE(a.new_button()->_enabled);
  EXPECT_TRUE(a.add_button()->_enabled);
  EXPECT_TRUE(a.jobs().bar()->isVisible());
  EXPECT_TRUE(a.jobs().stop_button()->isVisible());
  EXPECT_EQ(a.jobs().progress_label()->text(), "正在上鎖「相　片」…");
  // qWaitFor keeps the event loop turning while it waits. Simply sleeping here would block the
  // thread that has to update the label.
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.jobs().progress_label()->text().contains("／"); }, 10000));
  EXPECT_EQ(a.jobs().progress_label()->text(), "正在上鎖「相　片」…　1.5 GB／3.2 GB");
  EXPECT_GT(a.jobs().bar()->filled_width(), 0);

  // The stopping text replaces the job's name at once and drops the figures; they come back behind
  // it with the next progress.
  a.jobs().stop_button()->_on_click();
  EXPECT_EQ(a.jobs().progress_label()->text(), "停止中…（做完目前這個檔案就停）");
  gate1.release();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return a.jobs().progress_label()->text() == "停止中…（做完目前這個檔案就停）　3.2 GB／3.2 GB"; },
      10000));
  EXPECT_EQ(a.jobs().bar()->filled_width(), a.jobs().bar()->width());
  gate2.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.is_busy(); }, 10000));
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(events, std::vector<std::string>{"done"});
  // The worker's lines stand before the line logged by the callback, in the order they were
  // logged, although they come from two threads.
  EXPECT_EQ(log_text(), "✘ 一：存取被拒\n✘ 二：存取被拒\n✅ 已上鎖\n");
  EXPECT_EQ(a.jobs().progress_label()->text(), "");
  EXPECT_FALSE(a.jobs().bar()->isVisible());
  EXPECT_FALSE(a.jobs().stop_button()->isVisible());
  EXPECT_TRUE(a.new_button()->_enabled);
  EXPECT_TRUE(a.jobs().stopped());  // until the next job starts
}

TEST_F(AppTest, FailingJobAndADoneThatStartsAnother) {
  FKApp& a = make(false);
  // Keeps the second job running until its state in the window has been checked.
  std::binary_semaphore gate{0};
  // Hides the function failure_text inside this test, so the message is taken from what() instead.
  std::string failure_text;
  bool second_started_busy = false;
  a.jobs().run(
      "正在打開「相片」",
      [](const Progress&, const CancelFn&) -> JobResult { throw VaultError("壞掉的加密檔"); },
      [&](std::optional<JobResult> r, std::exception_ptr failure) {
        EXPECT_FALSE(r);
        try {
          // The exception was thrown on the worker. Rethrowing the pointer here brings back the
          // original object with its message.
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          failure_text = e.what();
        }
        // The window must already be idle inside the callback, or the run() below would meet a job
        // still under way.
        EXPECT_FALSE(a.is_busy());
        EXPECT_TRUE(a.new_button()->_enabled);
        a.jobs().run(
            "正在上鎖「文件」",
            [&](const Progress&, const CancelFn&) -> JobResult {
              gate.acquire();
              return std::monostate{};
            },
            [](std::optional<JobResult>, std::exception_ptr) {});
        // run() returns while the new worker waits at the gate, so this sees the second job as
        // started and not yet finished.
        second_started_busy = a.is_busy() && a.jobs().stop_button()->isVisible();
      });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !failure_text.empty(); }, 10000));
  EXPECT_EQ(failure_text, "壞掉的加密檔");
  EXPECT_TRUE(second_started_busy);
  EXPECT_EQ(a.jobs().progress_label()->text(), "正在上鎖「文件」…");
  gate.release();
  // The second job must end before the test returns, because it uses `gate`, which lives on this
  // function's stack.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.is_busy(); }, 10000));
}

TEST_F(AppTest, SyncJobHasRunItsDoneWhenRunReturns) {
  FKApp& a = make(true);
  bool done = false;
  a.jobs().run(
      "正在上鎖「x」",
      [](const Progress& p, const CancelFn&) -> JobResult {
        p(5, 10);
        return std::monostate{};
      },
      [&](std::optional<JobResult>, std::exception_ptr) { done = true; });
  // No event loop turns between run() and this line, so the callback can only have been called
  // inside run().
  EXPECT_TRUE(done);
  EXPECT_FALSE(a.is_busy());
}

// A listed vault whose vault file nests a member a hundred thousand levels deep starts the
// window like any damaged one: its card shows what an unreadable vault file shows, and the
// window goes on (reading it used to overflow the stack at every start).
TEST_F(AppTest, AVaultFileNestedDeepIsShownAsDamaged) {
  Settings s;
  for (const char* name : {"深", "壞的"}) {
    const std::string folder = (tmp / name).string();
    platform::make_dir(folder);
    s.vaults.push_back(folder);
  }
  write_text(s.vaults[1] + "/" + std::string(VAULT_FILE), "{not json");
  write_text(s.vaults[0] + "/" + std::string(VAULT_FILE),
             R"({"magic": "ZVFK", "v": 1, "id": "00112233445566778899aabbccddeeff", "pin": )" +
                 std::string(100000, '[') + std::string(100000, ']') + "}");
  save(s);
  make();
  ASSERT_EQ(cards().size(), 2u);
  QFrame* deep = card(s.vaults[0]);
  QFrame* damaged = card(s.vaults[1]);
  ASSERT_TRUE(deep && damaged);
  EXPECT_EQ(deep->property("state").toString(), damaged->property("state").toString());
  EXPECT_EQ(deep->findChild<QLabel*>("state")->text(),
            damaged->findChild<QLabel*>("state")->text());
  QTest::qWait(200);
  EXPECT_EQ(cards().size(), 2u);
}

TEST_F(AppTest, CardsInEveryStateWithBadgesAndButtons) {
  const Samples smp = make_samples(tmp.str(), SMALL);
  Settings s;
  s.vaults = smp.all();
  const std::string damaged = (tmp / "壞的").string();
  platform::make_dir(damaged);
  write_text(damaged + "/" + std::string(VAULT_FILE), "{not json");
  s.vaults.push_back(damaged);
  save(s);
  ops->roots = {smp.usb};
  FKApp& a = make();
  const auto list = cards();
  ASSERT_EQ(list.size(), 6u);
  struct Expect {
    const char* state;
    const char* state_text;
    const char* color;
    QStringList buttons;
    const char* badges;  // nullptr: no badge line
  } expect[] = {
      {"locked",
       "🔒 已上鎖",
       ui::GOLD,
       {"打開", "瀏覽", "檔案總管", "設定…"},
       "密碼 ✔　PIN ✔　KEY 2 支　🛡 防刪除　🔑 插著能開的 KEY"},
      {"open",
       "🔓 已打開（裡面是一般檔案）",
       ui::GREEN,
       {"上鎖", "檔案總管", "設定…"},
       "密碼 ✔　PIN —　KEY 0 支"},
      {"partial",
       "⚠ 只鎖了一部分（有檔案沒鎖成功，再按一次上鎖）",
       ui::WARN,
       {"打開", "上鎖", "檔案總管", "設定…"},
       "密碼 ✔　PIN —　KEY 0 支"},
      {"empty",
       "🔓 已打開（空的）",
       ui::GREEN,
       {"上鎖", "檔案總管", "設定…"},
       "密碼 ✔　PIN —　KEY 0 支"},
      {"missing", "找不到（磁碟沒接上？）", ui::TEXT_FAINT, {"從清單移除"}, nullptr},
      {"missing", "找不到（磁碟沒接上？）", ui::TEXT_FAINT, {"從清單移除"}, nullptr},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]->property("state").toString(), expect[i].state);
    auto* st = list[i]->findChild<QLabel*>("state");
    EXPECT_EQ(st->text(), QString("　") + expect[i].state_text);
    EXPECT_TRUE(st->styleSheet().contains(expect[i].color));
    EXPECT_EQ(captions(list[i]), expect[i].buttons);
    auto* badges = list[i]->findChild<QLabel*>("badges");
    if (expect[i].badges)
      EXPECT_EQ(badges ? badges->text() : "", expect[i].badges);
    else
      EXPECT_EQ(badges, nullptr);
  }
  const auto kinds = list[2]->findChildren<ui::Btn*>();
  EXPECT_EQ(kinds[0]->_kind, ui::BtnKind::primary);
  EXPECT_EQ(kinds[1]->_kind, ui::BtnKind::ghost);
  EXPECT_EQ(a.key_watch().line()->text(), "🔑 插著的 KEY：USB1「工作」");

  // While a job runs every card button is disabled, and enabled again afterwards.
  a.jobs().set_busy(true, "正在上鎖「文件」");
  for (auto* c : cards()) EXPECT_TRUE(all_disabled(c));
  a.jobs().set_busy(false);
  for (auto* c : cards())
    for (auto* b : c->findChildren<ui::Btn*>()) EXPECT_TRUE(b->_enabled);

  // 設定… of a vault whose key is plugged opens its settings at once; 檔案總管 reaches the ops.
  cards()[0]->findChildren<ui::Btn*>()[3]->_on_click();
  ASSERT_TRUE(a.dialog());
  EXPECT_EQ(a.dialog().win->windowTitle(), "設定：相片");
  a.dialog().win->close();
  settle();
  cards()[1]->findChildren<ui::Btn*>()[1]->_on_click();
  EXPECT_EQ(ops->opened, std::vector<std::string>{smp.open});
}

// Folder names and paths are text: one that looks like markup shows every character.
TEST_F(AppTest, CardsShowNamesAsTyped) {
  const std::string folder = (tmp / "<b>x&amp;").string();
  platform::make_dir(folder);
  create_vault(folder, "Good-pass-1", SMALL);
  Settings s;
  s.vaults = {folder};
  save(s);
  make();
  ASSERT_EQ(cards().size(), 1u);
  for (const QString& shown : {QStringLiteral("<b>x&amp;"), QString::fromStdString(folder)}) {
    QLabel* label = nullptr;
    for (auto* l : cards()[0]->findChildren<QLabel*>())
      if (l->text() == shown) label = l;
    ASSERT_NE(label, nullptr) << shown.toStdString();
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << shown.toStdString();
    // As markup the text would be drawn as "x&" alone, narrower than the whole of it. (The
    // width it asks for: a card's line may be cut short, never below its minimum.)
    const int whole = QFontMetrics(label->font()).horizontalAdvance(shown);
    EXPECT_GE(label->sizeHint().width(), whole) << shown.toStdString();
  }
}

TEST_F(AppTest, KeyLineAndKeyLabels) {
  FKApp& a = make();
  // Builds a key as if it had been read from a drive. Without a label the record has no such
  // field, and without `usable` there is no secret, which the key line reports as a copied key.
  auto key = [](const std::string& path, const std::string& kid, const std::string& label,
                bool usable) {
    PluggedKey k{path, Json::object(), std::nullopt};
    k.record["kid"] = kid;
    if (!label.empty()) k.record["label"] = label;
    if (usable) k.secret = SecretBytes(std::string(32, 'k'));
    return k;
  };
  // The drive's name is taken from the path, two levels above the key file:
  // ".../E/ZorvanFennik/k1.fkkey" shows as E. The third key has no label, so the line shows empty
  // brackets for it.
  a.key_watch().show_keys({key("/media/u/E/ZorvanFennik/k1.fkkey", "k1", "工作", true),
                           key("/media/u/F/ZorvanFennik/k2.fkkey", "k2", "家裡", false),
                           key("/media/u/G/ZorvanFennik/k3.fkkey", "k3", "", true)});
  EXPECT_EQ(
      a.key_watch().line()->text(),
      "🔑 插著的 KEY：E「工作」、F「家裡」✘ 不是原本那支隨身碟（KEY 被複製過去，不能用）、G「」");
  EXPECT_TRUE(a.key_watch().line()->styleSheet().contains(ui::GREEN));
  // A key that has a label is named by it. One without a label, like k3, and one that is not
  // plugged, like "gone", are named by their id.
  EXPECT_EQ(a.key_watch().label_of("k1"), "工作");
  EXPECT_EQ(a.key_watch().label_of("k3"), "k3");
  EXPECT_EQ(a.key_watch().label_of("gone"), "gone");
}

TEST_F(AppTest, AddPathSamenessAndForget) {
  FKApp& a = make();
  const std::string base = tmp.str() + "/相　片";
  EXPECT_TRUE(a.vault_list().add_path(base));
  EXPECT_TRUE(log_text().endsWith("加入清單：" + QString::fromStdString(base) + "\n"));
  const QString before = log_text();
  // Each spelling comes down to the same path: a slash or two at the end, "//./" in the middle,
  // and "x/.." around a folder that was never created, so the comparison cannot depend on the
  // disk.
  for (const std::string& same :
       {base + "/", base + "//", tmp.str() + "//./相　片", tmp.str() + "/x/../相　片/."}) {
    EXPECT_FALSE(a.vault_list().add_path(same)) << same;
  }
  EXPECT_EQ(log_text(), before);  // nothing logged for a path listed already
  EXPECT_TRUE(a.vault_list().add_path(tmp.str() + "/Docs", true));
  EXPECT_TRUE(a.vault_list().add_path(tmp.str() + "/docs", true));  // names are compared exactly
  EXPECT_EQ(log_text(), before);                       // quiet
  // The list is written to the settings as it changes, also when the adding was quiet.
  EXPECT_EQ(load_settings().vaults, a.vaults());
  ASSERT_EQ(a.vaults().size(), 3u);

  // Answering no must leave the list untouched; the same call with yes below takes the entry out
  // of the window, the settings and the cards.
  ask->answers = {Answer::no};
  a.vault_list().forget(base);
  EXPECT_EQ(a.vaults().size(), 3u);
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].title, "從清單移除");
  EXPECT_TRUE(
      ask->shown[0].text.startsWith("只是從這個清單拿掉，不會解密、也不會刪除任何檔案。\n"));
  EXPECT_TRUE(ask->shown[0].text.endsWith("\n\n" + QString::fromStdString(base)));
  ask->answers = {Answer::yes};
  a.vault_list().forget(base);
  EXPECT_EQ(a.vaults().size(), 2u);
  EXPECT_EQ(load_settings().vaults, a.vaults());
  EXPECT_EQ(cards().size(), 2u);
}

// The last resort: a failure that nothing handled, thrown from a button's command, a timer's
// callback or Enter in a dialog, becomes an err line, and the window goes on.
TEST_F(AppTest, AnUnhandledFailureIsLoggedAndTheWindowGoesOn) {
  FKApp& a = make();
  const qsizetype from = log_lines().size();
  // The button has the window as its parent but lives on the stack. It is destroyed at the end of
  // the test, before the fixture's window, and so is not deleted twice.
  ui::Btn thrower(root.get(), "x", [] { throw std::runtime_error("壞掉的按鈕"); });
  thrower._on_click();
  // One of the program's own errors, so its line carries the error's text without the "unexpected"
  // prefix that the other two get.
  ui::Btn ours(root.get(), "y", [] { throw FolderBusy(); });
  ours._on_click();
  // A timer's callback is not a button's command and has to go through safely() itself, as an
  // exception must not escape into Qt's event loop.
  QTimer::singleShot(0, &a, [&a] { a.safely([] { throw 7; }); });
  QTest::qWait(50);
  EXPECT_EQ(log_lines(from),
            QStringList({"✘ 預料之外的錯誤：壞掉的按鈕",
                         "✘ " + QString::fromStdString(FolderBusy().what()), "✘ 預料之外的錯誤"}));
  EXPECT_TRUE(root_alive);
  // The window still works: a toggle after it is saved.
  a.option_box("wipe")->click();
  // The option starts switched on, so one click saves it as off.
  EXPECT_FALSE(load_settings().wipe);
}

TEST_F(AppTest, ExploreFailureIsLogged) {
  // The real file manager's door, which refuses a folder that is not there.
  root = std::make_unique<QWidget>();
  // Follows the new window, since this test builds its own instead of calling make(), which would
  // use the fake ops.
  root_alive = root.get();
  app = std::make_unique<FKApp>(root.get(), std::make_shared<RealOps>(), true, SMALL, false,
                                Extras{ScreenInfo{QSize(1920, 1080), 96}, ask});
  app->explore(tmp.str() + "/不存在");
  EXPECT_TRUE(log_text().startsWith("打不開檔案總管："));
}

TEST_F(AppTest, ZoomLimitsAndRebuildDuringAJob) {
  Settings s;
  s.zoom = 1.6;
  s.vaults = {tmp.str() + "/不在"};
  save(s);
  FKApp& a = make(true, {QSize(2560, 1600), 96});
  EXPECT_DOUBLE_EQ(ui::USER_ZOOM, 1.6);
  // With the file gone, a write by the zoom below would show up as a new file.
  std::filesystem::remove(settings_path());
  // A QPointer becomes null when its widget is deleted, so a new body that happens to get the old
  // address cannot be mistaken for the old one.
  QPointer<QWidget> old = a.body();
  a.zoom(ui::ZOOM_STEP);
  EXPECT_EQ(a.body(), old);                                // nothing rebuilt
  EXPECT_FALSE(std::filesystem::exists(settings_path()));  // nothing written

  a.jobs().log("第一行", LogTag::ok);
  a.jobs().set_busy(true, "正在上鎖「相　片」");
  a.jobs().draw_bar(1, 2);
  // One step down from the upper limit, 1.6 to 1.5. This does rebuild the body, in the middle of a
  // job, so the log, the cards, the bar and the disabled buttons must all be carried over to the
  // new widgets.
  a.zoom(-ui::ZOOM_STEP);
  EXPECT_NE(a.body(), old);
  EXPECT_DOUBLE_EQ(load_settings().zoom, 1.5);
  EXPECT_EQ(log_text(), "第一行\n");
  EXPECT_EQ(cards().size(), 1u);
  // isVisibleTo asks whether the widget would show once its window does, so the answer does not
  // depend on the window being on screen.
  EXPECT_TRUE(a.jobs().bar()->isVisibleTo(root.get()));
  EXPECT_TRUE(a.jobs().stop_button()->isVisibleTo(root.get()));
  EXPECT_EQ(a.jobs().progress_label()->text(), "正在上鎖「相　片」…");
  EXPECT_FALSE(a.new_button()->_enabled);
  EXPECT_TRUE(all_disabled(cards()[0]));
  EXPECT_DOUBLE_EQ(a.jobs().bar()->fraction(), 0.5);
  a.jobs().set_busy(false);

  // Sets the lower limit directly. A step down from there must keep the body, as the step up from
  // 1.6 did.
  ui::set_zoom(0.8);
  old = a.body();
  a.zoom(-ui::ZOOM_STEP);
  EXPECT_EQ(a.body(), old);
}

// Zooming in to the largest text on a screen of 1920 x 1080 grows the window within the screen,
// and whatever the window cannot hold scrolls: every option box shows its whole text and a
// whole card is in view. A restart fits the zoom to the screen for its run, and stays whole too.
TEST_F(AppTest, ZoomGrowsTheWindowWithinTheScreen) {
  const Samples smp = make_samples(tmp.str(), SMALL);
  Settings s;
  s.vaults = smp.all();
  save(s);
  const QSize screen(1920, 1080);
  auto whole = [&](FKApp& a, const char* when) {
    SCOPED_TRACE(when);
    QTest::qWait(50);
    const QRect win = root->geometry();
    EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(win)) << win.x() << "," << win.y() << " "
                                                          << win.width() << "x" << win.height();
    for (const auto& [key, box] : a.option_boxes()) {
      EXPECT_GE(box->width(), box->sizeHint().width()) << key;
      // In the window, or brought into view by scrolling it.
      EXPECT_TRUE(box->isVisibleTo(root.get())) << key;
    }
    ui::ScrollList* list = a.vault_list().scroll_list();
    ASSERT_FALSE(cards().empty());
    EXPECT_GE(list->viewport()->height(), cards()[0]->height());
    EXPECT_GE(list->viewport()->width(), cards()[0]->width());
  };
  FKApp* a = &make(true, {screen, 96});
  const QSize before = root->size();
  while (ui::USER_ZOOM < ui::ZOOM_MAX - 0.001) a->zoom(ui::ZOOM_STEP);
  EXPECT_DOUBLE_EQ(load_settings().zoom, 1.6);
  EXPECT_GT(root->width(), before.width());
  EXPECT_GT(root->height(), before.height());
  whole(*a, "zoomed in");
  const QSize grown = root->size();

  // A restart fits the window to the screen for the run (1.6 × 960 / 1312), keeping the
  // user's zoom in the settings, and the window stays whole.
  app.reset();
  root.reset();
  a = &make(true, {screen, 96});
  EXPECT_NEAR(ui::USER_ZOOM, 1.17, 1e-9);
  EXPECT_DOUBLE_EQ(load_settings().zoom, 1.6);
  EXPECT_LE(root->height(), grown.height());
  whole(*a, "restarted");
}

// The real message box of a second start: in the window's dark colours, not the system's
// light ones, and centred where the window stands, not in the screen's corner.
TEST(SecondStart, TheBoxIsDarkAndOverTheWindow) {
  QRect at;
  QColor face, text;
  bool seen = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    look.stop();
    seen = true;
    at = box->frameGeometry();
    const QImage shot = box->grab().toImage();
    face = shot.pixelColor(2, 2);
    for (QLabel* l : box->findChildren<QLabel*>())
      if (l->text().contains("已經開著了")) text = l->palette().color(l->foregroundRole());
    box->accept();
  });
  look.start(20);
  QtAsker ask;
  EXPECT_EQ(refuse_second_start(ask), 0);
  look.stop();
  ASSERT_TRUE(seen);
  EXPECT_EQ(face, QColor(ui::BG));
  EXPECT_EQ(text, QColor(ui::TEXT));
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect window = ui::center_rect(860, 820, screen->size());
  EXPECT_LE((at.center() - window.center()).manhattanLength(), 40)
      << at.center().x() << "," << at.center().y() << " vs " << window.center().x() << ","
      << window.center().y();
}

TEST_F(AppTest, OptionTogglesAndTheGuardOverRealVaults) {
  const Samples smp = make_samples(tmp.str(), SMALL);
  // Takes the guard off the sample first, so that finding it guarded after make() proves that the
  // start put it back.
  unguard(smp.locked);
  Settings s;
  s.vaults = smp.all();
  save(s);
  FKApp& a = make();
  // At start the guard is brought in line without a word.
  EXPECT_TRUE(is_guarded(smp.locked));
  EXPECT_EQ(log_text(), "");

  a.option_box("wipe")->click();
  EXPECT_FALSE(load_settings().wipe);
  EXPECT_EQ(log_text(), "⚠ 已關閉覆寫清除：上鎖會快一點，但原檔用救援軟體可能救得回來。\n");
  a.option_box("wipe")->click();
  EXPECT_TRUE(load_settings().wipe);
  // Still the one warning from switching it off: switching the overwriting on again says nothing.
  EXPECT_EQ(log_text().count('\n'), 1);

  // The guards are changed on the worker.
  a.option_box("guard")->click();
  // The toggle returns before the worker is done, so the folder and the log may be looked at only
  // after this wait.
  settle_work();
  EXPECT_FALSE(load_settings().guard);
  EXPECT_FALSE(is_guarded(smp.locked));
  EXPECT_TRUE(log_text().endsWith("「相片」已取消防止刪除\n"));
  EXPECT_FALSE(cards()[0]->findChild<QLabel*>("badges")->text().contains("防刪除"));
  a.option_box("guard")->click();
  settle_work();
  EXPECT_TRUE(is_guarded(smp.locked));
  EXPECT_TRUE(log_text().endsWith("🛡 「相片」已防止刪除\n"));
  // The guard is for locked folders. The open and the partly locked one stay without it although
  // the option is on.
  EXPECT_FALSE(is_guarded(smp.open));
  EXPECT_FALSE(is_guarded(smp.partial));
  const int lines = static_cast<int>(log_text().count('\n'));
  a.vault_list().apply_guard_all(true);  // guarded already: nothing to say
  settle_work();
  EXPECT_EQ(log_text().count('\n'), lines);

  a.option_box("auto_open_key")->click();
  EXPECT_TRUE(load_settings().auto_open_key);
  // Takes the guard off again, as it would stand in the way of deleting the test's folder.
  unguard(smp.locked);
}

// Every option box of the window changed through its accessible Toggle action (a screen
// reader's or a switch device's way) changes its setting, in the file and in what the window
// does, and says in the log what Space says; Space then turns it back the same way.
TEST_F(AppTest, OptionBoxesFollowTheirStateHoweverItChanges) {
  const Samples smp = make_samples(tmp.str(), SMALL);
  Settings s;
  s.vaults = smp.all();
  s.auto_open_key = false;
  s.idle_lock_minutes = 0;
  save(s);
  FKApp& a = make();
  settle_work();
  ASSERT_TRUE(is_guarded(smp.locked));
  const auto watched = [&a] { return a.session_lock()->watch()->options(); };
  const struct {
    const char* key;
    std::function<bool(const Settings&)> stored;
    std::function<bool()> acts;     // what the window does follows the setting
    QStringList said_off, said_on;  // the log's lines when turned off, on
  } boxes[] = {
      {"auto_open_key",
       [](const Settings& x) { return x.auto_open_key; },
       [&] { return a.settings().auto_open_key; },
       {},
       {}},
      {"auto_lock_key",
       [](const Settings& x) { return x.auto_lock_key; },
       [&] { return a.settings().auto_lock_key; },
       {},
       {}},
      {"wipe",
       [](const Settings& x) { return x.wipe; },
       [&] { return a.settings().wipe; },
       {"⚠ 已關閉覆寫清除：上鎖會快一點，但原檔用救援軟體可能救得回來。"},
       {}},
      {"guard",
       [](const Settings& x) { return x.guard; },
       [&] { return is_guarded(smp.locked); },
       {"「相片」已取消防止刪除"},
       {"🛡 「相片」已防止刪除"}},
      {"lock_on_screen_lock",
       [](const Settings& x) { return x.lock_on_screen_lock; },
       [&] { return watched().screen_lock; },
       {},
       {}},
      {"lock_before_sleep",
       [](const Settings& x) { return x.lock_before_sleep; },
       [&] { return watched().sleep; },
       {},
       {}},
      {"idle_lock_minutes",
       [](const Settings& x) { return x.idle_lock_minutes > 0; },
       [&] { return watched().idle_minutes > 0; },
       {},
       {}},
  };
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.key);
    auto* box = a.body()->findChild<QCheckBox*>(b.key);
    if (!box) box = a.option_box(b.key);
    ASSERT_NE(box, nullptr);
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(box);
    ASSERT_NE(acc, nullptr);
    ASSERT_NE(acc->actionInterface(), nullptr);
    ASSERT_TRUE(
        acc->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
    const bool was = box->isChecked();
    ASSERT_EQ(b.stored(load_settings()), was);
    ASSERT_EQ(b.acts(), was);
    for (const char* how : {"Toggle", "Space"}) {
      SCOPED_TRACE(how);
      const bool now = !box->isChecked();
      const qsizetype from = log_lines().size();
      if (QString(how) == "Toggle")
        acc->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      else
        QTest::keyClick(box, Qt::Key_Space);
      settle_work();
      EXPECT_EQ(box->isChecked(), now);
      EXPECT_EQ(b.stored(load_settings()), now);
      EXPECT_EQ(b.acts(), now);
      // Each line as the end of one the log has (the guard's carry a mark before the name).
      const QStringList said = log_lines(from), wanted = now ? b.said_on : b.said_off;
      ASSERT_EQ(said.size(), wanted.size()) << said.join('\n').toStdString();
      for (qsizetype i = 0; i < said.size(); ++i)
        EXPECT_TRUE(said[i].endsWith(wanted[i])) << said[i].toStdString();
    }
  }
}

TEST_F(AppTest, SaveFailureIsReported) {
  FKApp& a = make();
  // The settings folder's place is taken by a file: nothing can be written there.
  write_text(platform::parent(settings_path()), "x");
  a.option_box("auto_lock_key")->click();
  EXPECT_EQ(log_text(), QString::fromStdString("設定存不起來（" + settings_path() + "）。\n"));
}

TEST_F(AppTest, EncryptButtonAsksForAFolder) {
  FKApp& a = make();
  // An empty answer stands for a cancelled picker. It must end quietly: the single box counted
  // below belongs to the /usr attempt.
  ops->dir = "";
  a.new_button()->_on_click();
  EXPECT_EQ(ops->asked, std::vector<std::string>{"選要加密的資料夾"});
  ops->dir = "/usr";
  a.new_button()->_on_click();
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].title, "不能加密這個資料夾");
  // This folder is not refused for its place but has no vault file, and adding, unlike encrypting,
  // needs one that is already there.
  ops->dir = tmp.str();
  a.add_button()->_on_click();
  ASSERT_EQ(ask->shown.size(), 2u);
  EXPECT_EQ(ask->shown[1].title, "不是加密資料夾");
  EXPECT_EQ(ask->shown[1].text, "這個資料夾裡沒有「Zorvan資料夾加密.vault」。");
}

// Searches the tree depth first and returns the first element whose name matches exactly, or null.
// A null child simply ends its branch.
QAccessibleInterface* find_named(QAccessibleInterface* at, const QString& name) {
  if (!at) return nullptr;
  if (at->text(QAccessible::Name) == name) return at;
  for (int i = 0; i < at->childCount(); ++i)
    if (auto* hit = find_named(at->child(i), name)) return hit;
  return nullptr;
}

TEST_F(AppTest, WindowThroughAccessibility) {
  FKApp& a = make();
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(root.get());
  EXPECT_EQ(window->text(QAccessible::Name), APP_TITLE());
  QAccessibleInterface* btn = find_named(window, "＋ 加密一個資料夾…");
  ASSERT_NE(btn, nullptr);
  EXPECT_EQ(btn->role(), QAccessible::Button);
  // The press is answered before the folder picker, which waits for the user, opens: the
  // picker comes once control is back in the event loop. So for the other folder button.
  btn->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(ops->asked.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(ops->asked.size(), 1u);
  QAccessibleInterface* add = find_named(window, "加入已加密的資料夾…");
  ASSERT_NE(add, nullptr);
  add->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(ops->asked.size(), 1u);
  QCoreApplication::processEvents();
  EXPECT_EQ(ops->asked.size(), 2u);
  // Disabled by the time it would run: nothing, as with a click.
  btn->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  a.jobs().set_busy(true, "x");
  QCoreApplication::processEvents();
  EXPECT_EQ(ops->asked.size(), 2u);
  btn = find_named(window, "＋ 加密一個資料夾…");
  EXPECT_TRUE(btn->state().disabled);
  btn->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QCoreApplication::processEvents();
  EXPECT_EQ(ops->asked.size(), 2u);
  a.jobs().set_busy(false);
}

// Whether any process holds a lock on the file, read from /proc/locks without taking it.
bool lock_held(const std::string& path) {
  struct stat st {};
  // A file that is not there yet counts as not locked, so the caller can keep asking while the
  // program starts.
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  // /proc/locks writes a file as major:minor:inode followed by a space. With the colon and the
  // space around it, inode 12 does not match 123 or 312.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

TEST_F(AppTest, SecondStartIsRefusedWhileTheFirstRuns) {
  // A runtime folder of the test's own, so its lock and socket do not meet those of a program
  // running in the real session. It is set before the environment is copied for the child, so both
  // processes use the same one.
  const std::string run = (tmp / "run").string();
  platform::make_dir(run);
  ::chmod(run.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  QProcess first;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  first.setProcessEnvironment(env);
  first.start(FENNIK_EXE, {});
  ASSERT_TRUE(first.waitForStarted());
  // Waits by looking at the lock only. Calling _already_running() too early could take the lock
  // for this process, and the started program would then be the second one.
  ASSERT_TRUE(QTest::qWaitFor([] { return lock_held(platform::instance_lock_path()); }, 30000));
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_TRUE(_already_running());

  // The running window can write no core file, and the memory for its secrets (the cached
  // private keys) is locked out of swap.
  const QString proc = QStringLiteral("/proc/%1/").arg(first.processId());
  // A file that cannot be read gives an empty string, so the match below fails and the test stops
  // there.
  auto read = [&](const char* name) {
    QFile f(proc + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  const QString limits = read("limits");
  // Captures the soft and the hard limit. Both must be 0, since a process may raise its soft limit
  // up to the hard one.
  const QRegularExpression core(QStringLiteral("Max core file size +(\\S+) +(\\S+)"));
  const auto c = core.match(limits);
  ASSERT_TRUE(c.hasMatch()) << limits.toStdString();
  EXPECT_EQ(c.captured(1), "0");
  EXPECT_EQ(c.captured(2), "0");
  const QString status = read("status");
  const auto lck = QRegularExpression(QStringLiteral("VmLck:\\s+(\\d+) kB")).match(status);
  ASSERT_TRUE(lck.hasMatch()) << status.toStdString();
  EXPECT_GE(lck.captured(1).toLong(), 1024) << status.toStdString();

  // The second start is heard: the running program answers that its window came forward.
  EXPECT_TRUE(
      ask_running_to_raise(QString::fromStdString(platform::instance_socket_path()), 30000));
  ScriptedAsker box;
  EXPECT_EQ(refuse_second_start(box), 0);
  ASSERT_EQ(box.shown.size(), 1u);
  EXPECT_EQ(box.shown[0].title, "Zorvan-資料夾加密");
  EXPECT_EQ(box.shown[0].text, "資料夾加密已經開著了（看看工作列）。");

  // The self-check is recognised anywhere among the arguments and runs beside the open window.
  QProcess selftest;
  selftest.setProcessEnvironment(env);
  selftest.start(FENNIK_EXE, {"x", "--selftest"});
  ASSERT_TRUE(selftest.waitForFinished(120000));
  const QString said = QString::fromUtf8(selftest.readAllStandardOutput());
  EXPECT_EQ(selftest.exitCode(), 0) << said.toStdString();
  EXPECT_TRUE(said.contains("項通過，0 項失敗")) << said.toStdString();

  first.terminate();
  ASSERT_TRUE(first.waitForFinished(30000));
  EXPECT_FALSE(_already_running());  // free again: this process holds it now
}

// The self-check with its throw-away folder on file systems that lack what some checks need:
// ramfs reports no free space, exFAT keeps no permissions, extended attributes or sparse files.
// Those checks are skipped with their reason; none fails.
TEST(SelfCheckElsewhere, ChecksAFileSystemCannotMakeAreSkipped) {
  // Mounting needs a mount namespace of the test's own; where the system does not grant one the
  // test is skipped with the reason.
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  test::TempDir scratch;
  const std::string at = (scratch / "fs").string();
  std::filesystem::create_directories(at);
  // Both the formatting tool and the FUSE driver are needed for exFAT. If either is missing only
  // that case is passed over.
  const bool exfat = std::system(
                         "command -v mkfs.exfat >/dev/null && command -v "
                         "mount.exfat-fuse >/dev/null") == 0;
  const struct {
    const char* fs;
    std::string mount;
    // The names of the checks expected to be skipped, in the order the self-check prints them,
    // because the two lists are compared as a whole.
    QStringList skipped;
  } cases[] = {
      {"tmpfs", "mount -t tmpfs none '" + at + "'", {}},
      {"ramfs",
       "mount -t ramfs none '" + at + "'",
       {"防止刪除：上鎖時加上，打開時解除", "空間不夠就不上鎖"}},
      {"exfat",
       "truncate -s 256M '" + at + ".img' && mkfs.exfat '" + at + ".img' >/dev/null && " +
           "mount.exfat-fuse \"$(losetup -f --show '" + at + ".img')\" '" + at +
           "' >/dev/null 2>&1",
       {"錯的 PIN 記一次，對的 PIN 打開並歸零", "防止刪除：上鎖時加上，打開時解除",
        "空間不夠就不上鎖"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fs);
    if (std::string(c.fs) == "exfat" && !exfat) continue;
    ASSERT_EQ(std::system(c.mount.c_str()), 0);
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Sends the child's throw-away folder to the file system just mounted.
    env.insert("TMPDIR", QString::fromStdString(at));
    run.setProcessEnvironment(env);
    run.start(FENNIK_EXE, {"--selftest"});
    // An EXPECT, so that a failure still reaches the unmounting at the end of the loop.
    EXPECT_TRUE(run.waitForFinished(300000));
    const QString said = QString::fromUtf8(run.readAllStandardOutput());
    EXPECT_EQ(run.exitCode(), 0) << said.toStdString();
    QStringList skipped;
    // A skipped check is printed as "－ name：略過…". mid(2) drops the mark and its space, and section
    // keeps what stands before the reason.
    for (const QString& line : said.split('\n'))
      if (line.startsWith("－ ")) skipped << line.mid(2).section(QStringLiteral("：略過"), 0, 0);
    EXPECT_EQ(skipped, c.skipped) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("0 項失敗"))) << said.toStdString();
    ::umount2(at.c_str(), MNT_DETACH);
    (void)std::system(("losetup -j '" + at + ".img' -O NAME -n | xargs -r -n1 losetup -d").c_str());
  }
}

// The real boxes speak the program's language: each kind with its buttons, and the answer of
// each button and of Escape.
TEST(QtAskerBoxes, ChineseButtonsAndTheirAnswers) {
  QtAsker ask;
  QWidget owner;
  QStringList seen;
  // Presses `press` (a button's text, or "" for Escape) on the next box that shows.
  auto answer_next = [&](const QString& press) {
    // Armed before the box is opened, because the box then blocks the caller in an event loop of
    // its own, where this timer fires. `press` is copied, as the reference would be dead by then.
    QTimer::singleShot(0, [&, press] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      QStringList texts;
      for (QAbstractButton* b : box->buttons()) texts << b->text();
      // The order of the buttons in a box depends on the platform's style, so the texts are sorted
      // before they are compared.
      texts.sort();
      seen << texts.join(',');
      for (QAbstractButton* b : box->buttons())
        if (!press.isEmpty() && b->text() == press) {
          b->click();
          return;
        }
      QTest::keyClick(box, Qt::Key_Escape);  // also when the button is missing: no hang
    });
  };
  const struct {
    const char* kind;
    QString press;
    QString buttons;
    // Escape counts as the answer that changes least: no where there are two buttons, cancel where
    // there are three.
    Answer expected;
  } cases[] = {
      {"yes_no", "是", "否,是", Answer::yes},
      {"yes_no", "否", "否,是", Answer::no},
      {"yes_no", "", "否,是", Answer::no},
      {"yes_no_cancel", "是", "取消,否,是", Answer::yes},
      {"yes_no_cancel", "否", "取消,否,是", Answer::no},
      {"yes_no_cancel", "取消", "取消,否,是", Answer::cancel},
      {"yes_no_cancel", "", "取消,否,是", Answer::cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.press.toStdString());
    seen.clear();
    answer_next(c.press);
    const Answer got = std::string_view(c.kind) == "yes_no" ? ask.yes_no(&owner, "t", "x")
                                                          : ask.yes_no_cancel(&owner, "t", "x");
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(seen, QStringList{c.buttons});
  }
  // The three plain messages share one signature, so they are called through member pointers. Each
  // has a single button.
  for (auto show : {&QtAsker::info, &QtAsker::warning, &QtAsker::error}) {
    seen.clear();
    answer_next("確定");
    (ask.*show)(&owner, "t", "x");
    EXPECT_EQ(seen, QStringList{"確定"});
  }
}

// A second start brings the running window forward, minimised or not, and is told so; with
// nothing listening it is told nothing, at once.
TEST(Start, ASecondStartRaisesTheWindow) {
  test::TempDir run;
  ::chmod(run.path().c_str(), 0700);
  const QString path = QString::fromStdString((run / "s.socket").string());
  EXPECT_FALSE(ask_running_to_raise(path, 500));
  // A user's file at the path is never taken away: the window then does not listen there.
  {
    test::write_file(run / "s.socket", "a user's file");
    QWidget other;
    RaiseListener refused(&other, path, [](const std::function<void()>& act) { act(); });
    EXPECT_FALSE(refused.listening());
    EXPECT_EQ(test::read_file(run / "s.socket"), "a user's file");
    std::filesystem::remove(run / "s.socket");
  }
  // The socket a program that died left there is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string p = (run / "s.socket").string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  QWidget window;
  window.show();
  window.setWindowState(Qt::WindowMinimized);
  int failures = 0;
  RaiseListener listener(&window, path, [&](const std::function<void()>& act) {
    try {
      act();
    } catch (...) {
      ++failures;
    }
  });
  ASSERT_TRUE(listener.listening());
  struct stat st {};
  ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "others may connect";
  // The second start waits for the answer; the listener answers from the event loop.
  std::atomic<int> answered{-1};
  std::thread second([&] { answered = ask_running_to_raise(path) ? 1 : 0; });
  const bool ended = QTest::qWaitFor([&] { return answered >= 0; }, 10000);
  second.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(answered, 1);
  EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(failures, 0);
}

// The folder picker starts in the home folder and speaks Chinese, with Qt's own translations.
TEST(Start, TheFolderPickerStartsAtHomeInChinese) {
  ASSERT_TRUE(fk::lang::install(fk::lang::Language::chinese)) << "qt6-translations-l10n is missing";
  test::TempDir home;
  const QByteArray keep = qgetenv("HOME");
  qputenv("HOME", QByteArray::fromStdString(home.path().string()));
  QString dir;
  QStringList buttons;
  // The picker blocks in ask_dir below, so its state is collected from this timer, which then
  // closes it. The rejection is what makes ask_dir return an empty string.
  QTimer::singleShot(0, [&] {
    auto* picker = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!picker) return;
    dir = picker->directory().absolutePath();
    for (auto* b : picker->findChildren<QAbstractButton*>())
      if (!b->text().isEmpty()) buttons << b->text();
    picker->reject();
  });
  RealOps ops;
  EXPECT_EQ(ops.ask_dir(nullptr, "選擇資料夾"), "");
  // Put back before the checks, so that HOME is right again for the tests that follow whatever
  // they find.
  qputenv("HOME", keep);
  EXPECT_EQ(dir.toStdString(), home.path().string());
  EXPECT_TRUE(buttons.contains("取消")) << buttons.join(',').toStdString();
  EXPECT_FALSE(buttons.contains("Cancel")) << buttons.join(',').toStdString();
}

TEST(Start, NoDisplayIsNamed) {
  // With all three variables gone there is no display to use, and the message must name a way out.
  // DISPLAY alone is enough to silence it. The platform is put back at the end, as later windows
  // and child processes rely on it.
  const QByteArray keep = qgetenv("QT_QPA_PLATFORM");
  qunsetenv("QT_QPA_PLATFORM");
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  EXPECT_TRUE(display_problem().contains("xvfb-run"));
  qputenv("DISPLAY", ":9");
  EXPECT_EQ(display_problem(), "");
  qunsetenv("DISPLAY");
  qputenv("QT_QPA_PLATFORM", keep);
}

}  // namespace
}  // namespace fk::app

int main(int argc, char** argv) {
  // Must come before the QApplication, whose constructor chooses the platform. The one application
  // object then serves all the tests, as no widget may be created without it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
