// Desktop notifications at the end of a job, against a real session bus (the test runs under
// dbus-run-session) with a stand-in notification service that records every call.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTest>

#include "fennik/app.h"
#include "test_util.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {
namespace {

// Answers org.freedesktop.Notifications.Notify as a notification daemon does and keeps the
// arguments of each call.
class Recorder : public QDBusVirtualObject {
 public:
  struct Call {
    QString app, icon, title, body;
  };
  std::vector<Call> calls;

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.member() != QLatin1String("Notify")) return false;
    const QList<QVariant> a = m.arguments();
    if (a.size() != 8) return false;
    calls.push_back({a[0].toString(), a[2].toString(), a[3].toString(), a[4].toString()});
    bus.send(m.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
    return true;
  }
};

TEST(Notify, JobEndsTheUserIsNotWatchingAreAnnounced) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  test::TempDir tmp;
  ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  ui::set_zoom(1.0);
  ui::init_scaling_dpi(96);
  auto root = std::make_unique<QWidget>();
  FKApp app(root.get(), std::make_shared<FakeOps>(tmp.str()), true,
            ScryptParams{test::TEST_N, 8, 1}, false,
            Extras{ScreenInfo{QSize(1920, 1080), 96}, std::make_shared<ScriptedAsker>()});
  root->show();
  QWidget other;  // another program's window, to take the focus from ours
  other.show();

  auto job = [&](const std::string& line, bool automatic) {
    app.jobs().set_next_automatic(automatic);
    app.jobs().run(
        "x", [](const Progress&, const CancelFn&) { return JobResult{}; },
        [&app, line](std::optional<JobResult>, std::exception_ptr) {
          app.jobs().log(line, LogTag::ok);
          app.jobs().log("second line", LogTag::warn);
        });
  };
  auto activate = [](QWidget* w) {
    w->activateWindow();
    return QTest::qWaitForWindowActive(w);
  };

  // No notification service on the bus: the end passes without a word and nothing hangs.
  ASSERT_TRUE(activate(&other));
  job("✅ nobody listens", false);
  EXPECT_TRUE(app.jobs().log_box()->txt->toPlainText().contains("nobody listens"));

  Recorder rec;
  ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/Notifications", &rec));
  ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));

  ASSERT_TRUE(activate(root.get()));
  job("✅ watched", false);                 // the user saw it end: no notification
  ASSERT_TRUE(activate(&other));
  job("✅ while away", false);              // ended behind another window
  ASSERT_TRUE(activate(root.get()));
  job("✅ started by a key", true);         // automatic: announced even while watched
  ASSERT_TRUE(QTest::qWaitFor([&] { return rec.calls.size() >= 2; }, 10000));
  QTest::qWait(200);  // a call for the watched job would have come before these
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].body, "✅ while away");
  EXPECT_EQ(rec.calls[1].body, "✅ started by a key");
  for (const auto& c : rec.calls) {
    EXPECT_EQ(c.title, APP_NAME);
    EXPECT_EQ(c.app, APP_NAME);
    EXPECT_EQ(c.icon, "io.github.zorvan.fennik");
  }
  bus.unregisterService("org.freedesktop.Notifications");
  bus.unregisterObject("/org/freedesktop/Notifications");
}

}  // namespace
}  // namespace fk::app

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
