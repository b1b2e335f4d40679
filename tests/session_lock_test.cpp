// Locking on the desktop's signs of the user being away, and ending on the system's request:
// a real FKApp offscreen with real vault folders, on two private buses (dbus-daemon) that carry
// a small logind and screen saver (tests/session/fake_desktop.py).
#include "fennik/session_lock.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSpinBox>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <csignal>

#include "app_fixture.h"
#include "mounts.h"
#include "window_vaults.h"

namespace fk::app {
namespace {

using namespace watch_test;

// One private bus: a dbus-daemon of its own, ended with the object.
class Bus {
 public:
  Bus(const fs::path& dir) {
    daemon_.setProgram(QStringLiteral("dbus-daemon"));
    daemon_.setArguments({QStringLiteral("--config-file=" SESSION_TEST_DIR "/bus.conf"),
                          QStringLiteral("--address=unix:dir=") + QString::fromStdString(dir.string()),
                          QStringLiteral("--print-address=1"), QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile")});
    daemon_.start();
    if (daemon_.waitForReadyRead(10000))
      address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~Bus() {
    daemon_.terminate();
    daemon_.waitForFinished(5000);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  const QString& address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

class SessionLockTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fs::create_directories(tmp / "buses");
    system_ = std::make_unique<Bus>(tmp / "buses");
    session_ = std::make_unique<Bus>(tmp / "buses");
    ASSERT_FALSE(system_->address().isEmpty());
    ASSERT_FALSE(session_->address().isEmpty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_->address().toUtf8().constData(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().toUtf8().constData(), 1);
  }
  void TearDown() override {
    AppTest::TearDown();
    if (control_connected_) QDBusConnection::disconnectFromBus(QStringLiteral("control"));
    if (fake_.state() != QProcess::NotRunning) {
      fake_.terminate();
      fake_.waitForFinished(5000);
    }
    system_.reset();
    session_.reset();
  }

  // The fake logind and screen savers; `without` leaves parts out ("no-logind", "no-saver").
  void start_fake(const QStringList& without = {}) {
    fake_.setProcessChannelMode(QProcess::ForwardedChannels);
    fake_.start(QStringLiteral("/usr/bin/python3"),
                QStringList{QStringLiteral(SESSION_TEST_DIR "/fake_desktop.py"), system_->address(),
                            session_->address(), QString::fromStdString(events_file().string())} +
                    without);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events().contains("ready"); }, 20000))
        << "the fake desktop did not start";
  }
  fs::path events_file() const { return tmp / "events.txt"; }
  QStringList events() const {
    if (!fs::exists(events_file())) return {};
    return QString::fromStdString(test::read_file(events_file())).split('\n', Qt::SkipEmptyParts);
  }
  // Drives the fake: makes it emit a signal or change what it answers.
  void tell(const QString& method, const QVariantList& args = {}) {
    QDBusConnection c = QDBusConnection::connectToBus(session_->address(), QStringLiteral("control"));
    control_connected_ = true;
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("test.FakeDesktop"),
                                                    QStringLiteral("/control"),
                                                    QStringLiteral("test.FakeDesktop"), method);
    m.setArguments(args);
    const QDBusMessage r = c.call(m, QDBus::Block, 10000);
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
  }

  std::string at(const std::string& name) const { return (tmp / name).string(); }
  // Two open vaults and a locked one, listed; the options as given.
  void vaults(const std::function<void(Settings&)>& options = {}) {
    vault_with(one, {{"a.txt", "alpha"}});
    vault_with(two, {{"b.txt", "beta"}, {"sub/c.txt", "gamma"}});
    NewVault ns = vault_with(shut, {{"s.txt", "shut"}});
    core_lock(shut, ns.v);
    Settings s;
    s.vaults = {one, shut, two};
    s.guard = false;
    s.wipe = false;
    if (options) options(s);
    save(s);
  }
  FKApp& make(bool sync = true) {
    FKApp& a = AppTest::make(sync);
    QTextDocument* doc = a.jobs().log_box()->txt->document();
    QObject::connect(doc, &QTextDocument::contentsChanged, doc, [this, doc] {
      seen = doc->toPlainText().split('\n', Qt::SkipEmptyParts);
    });
    seen = doc->toPlainText().split('\n', Qt::SkipEmptyParts);
    return a;
  }
  // The listener has its answers: every subscription is in place.
  void wait_settled() {
    ASSERT_NE(app->session_lock(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->session_lock()->watch()->settled(); }, 10000));
  }
  bool both_locked() const {
    return app && info_state(one) == CardState::locked && info_state(two) == CardState::locked;
  }
  CardState info_state(const std::string& path) const { return read_folder(path).state; }
  qsizetype count(const QString& line) const { return seen.count(line); }
  // One of the three option boxes, by its settings key.
  QCheckBox* box(const char* key) const { return app->body()->findChild<QCheckBox*>(key); }

  const std::string one = at("一"), two = at("二"), shut = at("鎖");
  QStringList seen;  // the log, kept when the window goes
  std::unique_ptr<Bus> system_, session_;
  QProcess fake_;
  bool control_connected_ = false;
};

// Each sign locks every open vault, says why first, and asks nothing.
TEST_F(SessionLockTest, EachSignLocksTheOpenVaults) {
  const struct {
    const char* what;
    const char* method;
    QVariantList args;
    const char* reason;
  } signs[] = {
      {"org.freedesktop.ScreenSaver ActiveChanged", "SaverActive", {QString("fdo"), true},
       "螢幕鎖定 → 自動上鎖"},
      {"org.gnome.ScreenSaver ActiveChanged", "SaverActive", {QString("gnome"), true},
       "螢幕鎖定 → 自動上鎖"},
      {"the session's Lock", "LockSession", {}, "螢幕鎖定 → 自動上鎖"},
      {"PrepareForSleep", "Sleep", {true}, "睡眠 → 自動上鎖"},
  };
  start_fake();
  for (const auto& sign : signs) {
    SCOPED_TRACE(sign.what);
    vaults();
    make();
    wait_settled();
    ASSERT_EQ(info_state(one), CardState::open);
    tell(sign.method, sign.args);
    ASSERT_TRUE(QTest::qWaitFor([&] { return both_locked(); }, 20000)) << seen.join('\n').toStdString();
    EXPECT_EQ(info_state(shut), CardState::locked);
    EXPECT_TRUE(ask->shown.empty());
    const qsizetype why = seen.indexOf(sign.reason);
    ASSERT_GE(why, 0) << seen.join('\n').toStdString();
    EXPECT_EQ(seen.mid(why + 1, 1), QStringList{"▶ 上鎖「一」"});
    EXPECT_TRUE(seen.contains("▶ 上鎖「二」"));
    EXPECT_FALSE(seen.contains("▶ 上鎖「鎖」"));
    EXPECT_FALSE(root_alive.isNull());  // the program goes on
    if (QString(sign.method) == "Sleep") tell("Sleep", {false});
    AppTest::TearDown();
    fs::remove_all(one);
    fs::remove_all(two);
    fs::remove_all(shut);
  }
}

// A locked screen ends a read-only view (real FUSE, root in a mount namespace of the process's
// own) before the open vaults are locked: unmounted, its folder under $XDG_RUNTIME_DIR gone,
// said in the log. With nothing else open, the view alone is ended.
TEST_F(SessionLockTest, AScreenLockEndsTheViews) {
  if (const std::string why = test::private_mounts(); !why.empty())
    GTEST_SKIP() << "the view needs a FUSE mount: " << why;
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "the view needs a FUSE mount: no usable /dev/fuse here";
  const fs::path runtime = tmp / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  NewVault ns = vault_with(shut, {{"s.txt", "shut"}});
  core_lock(shut, ns.v);
  Settings s;
  s.vaults = {shut};
  s.guard = false;
  save(s);
  start_fake();
  FKApp& a = make();
  wait_settled();
  ASSERT_TRUE(press(shut, "瀏覽"));
  ASSERT_TRUE(dialog());
  fill(0, PW);
  submit();
  settle_work();
  if (a.browse().shown(shut) != ViewState::viewing)
    GTEST_SKIP() << "FUSE refused the view here: " << seen.join('\n').toStdString();
  const std::string mnt = a.browse().mountpoint(shut);
  EXPECT_EQ(test::read_file(fs::path(mnt) / "s.txt"), "shut");
  tell("LockSession");
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.browse().shown(shut) == ViewState::none; }, 20000))
      << seen.join('\n').toStdString();
  settle_work();
  EXPECT_FALSE(fs::exists(mnt));
  EXPECT_TRUE(seen.contains("👁 螢幕鎖定 → 結束瀏覽「鎖」")) << seen.join('\n').toStdString();
  EXPECT_TRUE(seen.contains("已結束瀏覽「鎖」")) << seen.join('\n').toStdString();
  EXPECT_EQ(state(shut), "locked");
  EXPECT_TRUE(ask->shown.empty());
  ::unsetenv("XDG_RUNTIME_DIR");
}

// A lock refused for want of room (its job's outcome) shows no box while nobody is at the
// screen: the refusal goes to the log, the other vaults are locked, and the next sign tries again.
TEST_F(SessionLockTest, ALockRefusedForWantOfRoomNeitherAsksNorStopsTheRound) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string small_fs = at("small");
  const test::SmallTmpfs small(small_fs, "32m");
  ASSERT_TRUE(small.mounted());
  const std::string cramped = small_fs + "/小";
  vault_with(cramped, {{"a.txt", "alpha"}});
  vault_with(two, {{"b.txt", "beta"}});
  Settings s;
  s.vaults = {cramped, two};
  s.guard = false;
  s.wipe = false;
  save(s);
  start_fake();
  make(false);  // jobs on their thread, as in the program: the refusal comes when the job ends
  wait_settled();
  const auto refusals = [&] {
    return std::count_if(seen.begin(), seen.end(),
                         [](const QString& l) { return l.startsWith("空間不夠："); });
  };

  tell("LockSession");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return info_state(two) == CardState::locked && !app->is_busy(); }, 20000))
      << seen.join('\n').toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return refusals() == 1; }, 5000)) << seen.join('\n').toStdString();
  EXPECT_TRUE(ask->shown.empty());
  EXPECT_EQ(info_state(cramped), CardState::open);

  tell("LockSession");
  EXPECT_TRUE(QTest::qWaitFor([&] { return refusals() == 2; }, 20000)) << seen.join('\n').toStdString();
  EXPECT_TRUE(ask->shown.empty());
  // Between rounds the window's own boxes are back.
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->asker() == ask; }, 5000));
}

// The idle time past the option's minutes locks, as the screen saver reports it (milliseconds).
TEST_F(SessionLockTest, IdleTimePastTheMinutesLocks) {
  start_fake();
  tell("SetIdle", {QVariant::fromValue(uint(11 * 60 * 1000))});
  vaults([](Settings& s) {
    s.lock_on_screen_lock = false;
    s.lock_before_sleep = false;
    s.idle_lock_minutes = 10;
  });
  make();
  ASSERT_TRUE(QTest::qWaitFor([&] { return both_locked(); }, 20000)) << seen.join('\n').toStdString();
  EXPECT_EQ(count("閒置 → 自動上鎖"), 1);
  EXPECT_TRUE(ask->shown.empty());
}

// The idle lock's minutes chosen beside its box: through the keyboard (typed and taken with
// Enter, stepped with the arrow key) and through assistive technology's value, each written to
// the settings file, shown in the box's text and listened for at once: the idle time the screen
// saver reports (11 minutes) locks as soon as the minutes fall under it. While the idle lock is
// off, the minutes only change what the box offers.
TEST_F(SessionLockTest, TheIdleMinutesChosenInTheWindow) {
  start_fake();
  tell("SetIdle", {QVariant::fromValue(uint(11 * 60 * 1000))});
  vaults([](Settings& s) {
    s.lock_on_screen_lock = false;
    s.lock_before_sleep = false;
    s.idle_lock_minutes = 0;
  });
  make();
  wait_settled();
  auto* spin = app->body()->findChild<QSpinBox*>("idle_minutes");
  ASSERT_NE(spin, nullptr);
  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(spin);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->text(QAccessible::Name), "閒置幾分鐘後自動上鎖");
  ASSERT_NE(acc->valueInterface(), nullptr);
  EXPECT_EQ(acc->valueInterface()->minimumValue().toInt(), 1);
  EXPECT_EQ(acc->valueInterface()->maximumValue().toInt(), 1440);
  EXPECT_EQ(spin->value(), 10);
  EXPECT_TRUE(spin->focusPolicy() & Qt::TabFocus);

  // Off: the minutes are what the box offers, nothing is written or listened for.
  acc->valueInterface()->setCurrentValue(20);
  EXPECT_EQ(box("idle_lock_minutes")->text(), "閒置 20 分鐘自動上鎖");
  EXPECT_EQ(load_settings().idle_lock_minutes, 0u);
  EXPECT_EQ(app->session_lock()->watch()->options().idle_minutes, 0u);
  box("idle_lock_minutes")->click();
  EXPECT_EQ(load_settings().idle_lock_minutes, 20u);
  EXPECT_EQ(app->session_lock()->watch()->options().idle_minutes, 20u);

  // Through assistive technology's value.
  acc->valueInterface()->setCurrentValue(15);
  EXPECT_EQ(spin->value(), 15);
  EXPECT_EQ(load_settings().idle_lock_minutes, 15u);
  EXPECT_EQ(box("idle_lock_minutes")->text(), "閒置 15 分鐘自動上鎖");
  EXPECT_EQ(app->session_lock()->watch()->options().idle_minutes, 15u);
  // The arrow key steps it.
  spin->setFocus(Qt::TabFocusReason);
  QTest::keyClick(spin, Qt::Key_Up);
  EXPECT_EQ(load_settings().idle_lock_minutes, 16u);
  EXPECT_EQ(app->session_lock()->watch()->options().idle_minutes, 16u);
  wait_settled();
  EXPECT_EQ(info_state(one), CardState::open);  // 11 minutes idle is not 16
  EXPECT_EQ(count("閒置 → 自動上鎖"), 0);

  // Typed: a number half typed is no choice yet; Enter takes it, and the lock follows at once.
  QTest::keyClick(spin, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(spin, Qt::Key_1);
  EXPECT_EQ(load_settings().idle_lock_minutes, 16u);
  QTest::keyClick(spin, Qt::Key_0);
  QTest::keyClick(spin, Qt::Key_Return);
  EXPECT_EQ(load_settings().idle_lock_minutes, 10u);
  EXPECT_EQ(box("idle_lock_minutes")->text(), "閒置 10 分鐘自動上鎖");
  ASSERT_TRUE(QTest::qWaitFor([&] { return both_locked(); }, 20000)) << seen.join('\n').toStdString();
  EXPECT_EQ(count("閒置 → 自動上鎖"), 1);

  // A new body (a zoom step) shows the chosen minutes.
  app->zoom(ui::ZOOM_STEP);
  EXPECT_EQ(app->body()->findChild<QSpinBox*>("idle_minutes")->value(), 10);
  EXPECT_EQ(box("idle_lock_minutes")->text(), "閒置 10 分鐘自動上鎖");
}

// The delay inhibitor: held while the option is on, released once the sleep's locks are done,
// taken again on waking; never taken with the option off.
TEST_F(SessionLockTest, TheSleepInhibitorIsHeldReleasedAndTakenAgain) {
  start_fake();
  vaults();
  make();
  ASSERT_TRUE(QTest::qWaitFor([&] { return events().contains("inhibit sleep delay"); }, 10000));
  wait_settled();
  EXPECT_TRUE(app->session_lock()->watch()->holds_sleep_inhibitor());
  EXPECT_FALSE(events().contains("released"));
  tell("Sleep", {true});
  ASSERT_TRUE(QTest::qWaitFor([&] { return events().contains("released"); }, 20000))
      << events().join('\n').toStdString();
  // Released only once both were locked.
  EXPECT_TRUE(both_locked()) << seen.join('\n').toStdString();
  EXPECT_FALSE(app->session_lock()->watch()->holds_sleep_inhibitor());
  tell("Sleep", {false});
  ASSERT_TRUE(QTest::qWaitFor([&] { return events().count("inhibit sleep delay") == 2; }, 10000))
      << events().join('\n').toStdString();
  wait_settled();
  EXPECT_TRUE(app->session_lock()->watch()->holds_sleep_inhibitor());

  // Turned off in the window: released, and a sleep is no lock request any more.
  box("lock_before_sleep")->click();
  EXPECT_FALSE(load_settings().lock_before_sleep);
  ASSERT_TRUE(QTest::qWaitFor([&] { return events().count("released") == 2; }, 10000))
      << events().join('\n').toStdString();
}

// An option that is off is not heard: its sign is followed by one that is on, whose lock shows
// that the first was handled and did nothing.
TEST_F(SessionLockTest, SignsOfOptionsThatAreOffAreNotHeard) {
  start_fake();
  const struct {
    const char* what;
    std::function<void(Settings&)> options;
    const char* method;
    QVariantList args;
    const char* then_method;
    QVariantList then_args;
    const char* not_said;
  } cases[] = {
      {"screen lock off", [](Settings& s) { s.lock_on_screen_lock = false; }, "SaverActive",
       {QString("fdo"), true}, "Sleep", {true}, "螢幕鎖定 → 自動上鎖"},
      {"sleep off", [](Settings& s) { s.lock_before_sleep = false; }, "Sleep", {true},
       "SaverActive", {QString("gnome"), true}, "睡眠 → 自動上鎖"},
      {"screen saver going away", {}, "SaverActive", {QString("fdo"), false}, "LockSession", {},
       "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qsizetype inhibits = events().count("inhibit sleep delay");
    vaults(c.options);
    make();
    wait_settled();
    tell(c.method, c.args);
    tell(c.then_method, c.then_args);
    ASSERT_TRUE(QTest::qWaitFor([&] { return both_locked(); }, 20000)) << seen.join('\n').toStdString();
    EXPECT_EQ(count(c.not_said), 0);
    qsizetype reasons = 0;
    for (const QString& l : seen) reasons += l.endsWith("→ 自動上鎖");
    EXPECT_EQ(reasons, 1) << seen.join('\n').toStdString();
    if (!load_settings().lock_before_sleep) {
      EXPECT_EQ(events().count("inhibit sleep delay"), inhibits);
    }
    tell("Sleep", {false});
    AppTest::TearDown();
    fs::remove_all(one);
    fs::remove_all(two);
    fs::remove_all(shut);
  }
}

// Services that are not there: each named once in the log, the window goes on; the options
// turned off and on again name nothing twice.
TEST_F(SessionLockTest, MissingServicesAreNamedOnce) {
  vaults([](Settings& s) { s.idle_lock_minutes = 5; });
  make();
  wait_settled();
  const QStringList named = {
      "找不到 org.freedesktop.login1（systemd-logind）：睡眠和工作階段鎖定不會自動上鎖。",
      "找不到螢幕保護程式（org.freedesktop.ScreenSaver、org.gnome.ScreenSaver）：螢幕鎖定只從 logind 得知。",
      "螢幕保護程式不提供閒置時間（GetSessionIdleTime）：閒置自動上鎖無法使用。",
  };
  for (const QString& line : named) EXPECT_EQ(count(line), 1) << line.toStdString();
  for (const char* key : {"lock_on_screen_lock", "lock_before_sleep", "idle_lock_minutes"}) {
    box(key)->click();
    box(key)->click();
  }
  wait_settled();
  for (const QString& line : named) EXPECT_EQ(count(line), 1) << line.toStdString();
  EXPECT_EQ(seen.size(), named.size()) << seen.join('\n').toStdString();
  EXPECT_EQ(info_state(one), CardState::open);
}

// The three option boxes under the window's four (its own map keeps its four): their texts, their state from the settings file, and
// the idle box offering the file's minutes.
TEST_F(SessionLockTest, TheOptionBoxes) {
  start_fake();  // something that tells a screen lock: its box can be used
  vaults([](Settings& s) {
    s.lock_on_screen_lock = false;
    s.idle_lock_minutes = 25;
  });
  make();
  const struct {
    const char* key;
    const char* text;
    bool checked;
  } boxes[] = {
      {"lock_on_screen_lock", "螢幕鎖定時自動上鎖", false},
      {"lock_before_sleep", "睡眠前自動上鎖", true},
      {"idle_lock_minutes", "閒置 25 分鐘自動上鎖", true},
  };
  EXPECT_EQ(app->option_boxes().size(), 4u);
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.key);
    QCheckBox* found = box(b.key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->text(), b.text);
    EXPECT_EQ(found->isChecked(), b.checked);
    EXPECT_TRUE(found->isVisible());
  }
  box("idle_lock_minutes")->click();
  EXPECT_EQ(load_settings().idle_lock_minutes, 0u);
  box("idle_lock_minutes")->click();
  EXPECT_EQ(load_settings().idle_lock_minutes, 25u);
  box("lock_on_screen_lock")->click();
  EXPECT_TRUE(load_settings().lock_on_screen_lock);
  EXPECT_TRUE(app->session_lock()->watch()->options().screen_lock);
  // A new body (a zoom step) shows the same.
  app->zoom(ui::ZOOM_STEP);
  EXPECT_EQ(box("idle_lock_minutes")->text(), "閒置 25 分鐘自動上鎖");
  EXPECT_TRUE(box("lock_on_screen_lock")->isChecked());

  // Without minutes in the file, the box offers ten.
  AppTest::TearDown();
  vaults([](Settings& s) { s.idle_lock_minutes = 0; });
  make();
  EXPECT_EQ(box("idle_lock_minutes")->text(), "閒置 10 分鐘自動上鎖");
  EXPECT_FALSE(box("idle_lock_minutes")->isChecked());
  box("idle_lock_minutes")->click();
  EXPECT_EQ(load_settings().idle_lock_minutes, 10u);
}

// The screen lock's box where nothing can tell a locked screen (neither logind nor a screen
// saver on the buses): off, ticked or not as the settings file says, with the reason for the
// pointer and for assistive technology; the file keeps its value. Where one of them is there,
// or comes later, the box is on as usual.
TEST_F(SessionLockTest, TheScreenLockBoxSaysWhenNothingCanTellALock) {
  const QString why =
      "這裡沒有東西會通知螢幕鎖定（找不到 systemd-logind 的工作階段，也找不到"
      "螢幕保護程式）：這個選項在這台電腦上不會作用。";
  const auto looked = [&] {
    return app->session_lock()->watch()->screen_lock_sources() !=
           SessionWatch::ScreenLockSources::unknown;
  };
  for (const bool ticked : {true, false}) {
    SCOPED_TRACE(ticked ? "ticked" : "not ticked");
    vaults([ticked](Settings& s) { s.lock_on_screen_lock = ticked; });
    make();
    ASSERT_TRUE(QTest::qWaitFor(looked, 10000));
    wait_settled();
    EXPECT_EQ(app->session_lock()->watch()->screen_lock_sources(),
              SessionWatch::ScreenLockSources::none);
    QCheckBox* b = box("lock_on_screen_lock");
    EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(b->isChecked(), ticked);
    EXPECT_EQ(b->toolTip(), why);
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(b);
    EXPECT_EQ(acc->text(QAccessible::Description), why);
    EXPECT_TRUE(acc->state().disabled);
    // A new body (a zoom step) shows it the same way; the file is as it was.
    app->zoom(ui::ZOOM_STEP);
    EXPECT_FALSE(box("lock_on_screen_lock")->isEnabled());
    EXPECT_EQ(box("lock_on_screen_lock")->toolTip(), why);
    EXPECT_EQ(box("lock_on_screen_lock")->isChecked(), ticked);
    EXPECT_EQ(load_settings().lock_on_screen_lock, ticked);
    EXPECT_TRUE(box("lock_before_sleep")->isEnabled());

    // A screen saver that starts after the window: the box is on again, as it was.
    fs::remove(events_file());
    start_fake({"no-logind"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return box("lock_on_screen_lock")->isEnabled(); }, 10000));
    EXPECT_EQ(box("lock_on_screen_lock")->toolTip(), "");
    EXPECT_EQ(box("lock_on_screen_lock")->accessibleDescription(), "");
    EXPECT_EQ(box("lock_on_screen_lock")->isChecked(), ticked);
    EXPECT_EQ(load_settings().lock_on_screen_lock, ticked);
    AppTest::TearDown();
    fake_.terminate();
    fake_.waitForFinished(5000);
    fs::remove_all(one);
    fs::remove_all(two);
    fs::remove_all(shut);
  }

  // Either source alone is enough.
  for (const char* without : {"no-logind", "no-saver"}) {
    SCOPED_TRACE(without);
    vaults();
    fs::remove(events_file());
    start_fake({without});
    make();
    ASSERT_TRUE(QTest::qWaitFor(looked, 10000));
    wait_settled();
    EXPECT_EQ(app->session_lock()->watch()->screen_lock_sources(),
              SessionWatch::ScreenLockSources::some);
    EXPECT_TRUE(box("lock_on_screen_lock")->isEnabled());
    EXPECT_EQ(box("lock_on_screen_lock")->toolTip(), "");
    AppTest::TearDown();
    fake_.terminate();
    fake_.waitForFinished(5000);
    fs::remove_all(one);
    fs::remove_all(two);
    fs::remove_all(shut);
  }
}

// SIGTERM while a job opens a big vault: the job is stopped cleanly, every open and partial
// vault is locked, and the program ends. A vault that cannot be locked is said in the log and on
// the desktop.
TEST_F(SessionLockTest, EndRequestStopsTheJobLocksAllAndEnds) {
  const std::string big = at("大");
  NewVault nb = vault_with(big, {});
  three_batch_sized_files(big);
  core_lock(big, nb.v);
  vaults();
  {
    Settings s = load_settings();
    s.vaults.push_back(big);
    save(s);
  }
  FKApp& a = make(false);
  // The notices of what stayed plain (a stopped job's end is told on the desktop too).
  std::vector<QString> notes;
  auto note = [&](const QString& title, const QString& body) {
    if (body.startsWith("結束時")) notes.push_back(title + "|" + body);
  };
  a.jobs().set_notifier(note);
  auto pause = std::make_unique<Pause>("plain-in-place");
  ASSERT_TRUE(press(big, "打開"));
  fill(0, PW);
  submit();
  ASSERT_TRUE(pause->wait_reached());
  ASSERT_TRUE(a.is_busy());
  std::raise(SIGTERM);
  // Handled on the GUI thread, when the loop runs: the stop is asked for first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.jobs().stopped(); }, 10000));
  pause->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { settle(); return root_alive.isNull(); }, 60000))
      << seen.join('\n').toStdString();
  EXPECT_TRUE(seen.contains("收到結束要求：先把打開的資料夾上鎖再結束。"));
  for (const auto& p : {one, two, big, shut})
    EXPECT_EQ(state(p), "locked") << p << "\n" << seen.join('\n').toStdString();
  EXPECT_TRUE(notes.empty()) << notes.front().toStdString();
  EXPECT_TRUE(ask->shown.empty());
  AppTest::TearDown();
  pause.reset();  // its fault plan goes with it
  fs::remove_all(one);
  fs::remove_all(two);

  // A vault with a file that cannot be removed (the immutable attribute) stays partly plain:
  // the rest is locked, and the one left plain is named.
  vault_with(one, {{"a.txt", "again"}, {"b.txt", "more"}});
  vault_with(two, {{"c.txt", "third"}});
  test::Frozen frozen(fs::path(one) / "a.txt");
  if (!frozen.ok()) GTEST_SKIP() << "no immutable attribute here";
  {
    Settings s = load_settings();
    s.vaults = {one, two};
    save(s);
  }
  FKApp& b = make();
  notes.clear();
  b.jobs().set_notifier(note);
  std::raise(SIGHUP);
  ASSERT_TRUE(QTest::qWaitFor([&] { settle(); return root_alive.isNull(); }, 60000))
      << seen.join('\n').toStdString();
  frozen.thaw();
  EXPECT_EQ(state(two), "locked") << seen.join('\n').toStdString();
  EXPECT_NE(state(one), "locked");
  EXPECT_TRUE(seen.contains(QString::fromStdString("結束時仍是打開的（裡面是一般檔案）：" + one)))
      << seen.join('\n').toStdString();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], APP_NAME + "|結束時沒能上鎖，仍是打開的：\n" + QString::fromStdString(one));
  EXPECT_TRUE(ask->shown.empty());
}

}  // namespace
}  // namespace fk::app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
