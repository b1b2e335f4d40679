// Mounts seen as they happen: the mount table's change mark, and the window's watcher over it,
// with real mounts in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "fennik/mount_watch.h"
#include "fk_core/platform/mount_changes.h"
#include "mounts.h"

namespace fk {
namespace {

namespace fs = std::filesystem;

class MountWatchTest : public ::testing::Test {
 protected:
  // A skip here leaves `dir` empty, yet GoogleTest still runs TearDown, which is why that checks
  // for it.
  void SetUp() override {
    const std::string why = test::private_mounts();
    if (!why.empty()) GTEST_SKIP() << why;
    dir = fs::temp_directory_path() / ("fk_mount_watch_" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
  }
  void TearDown() override {
    // Detached before the removal, since a folder that is still a mount point cannot be removed.
    // For a folder with nothing mounted the call just fails, and that is ignored.
    for (const char* m : {"a", "b"}) ::umount2((dir / m).c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  void mount_tmpfs(const char* at) {
    ASSERT_EQ(::mount("none", (dir / at).c_str(), "tmpfs", 0, "size=1m"), 0);
  }
  fs::path dir;
};

TEST_F(MountWatchTest, TheTableSaysOnceThatItChanged) {
  platform::MountChanges table;
  EXPECT_FALSE(table.wait(0)) << "no change yet";
  mount_tmpfs("a");
  EXPECT_TRUE(table.wait(1000));
  // A successful wait uses up the change, so the same mount is not reported twice.
  EXPECT_FALSE(table.wait(0)) << "the change was taken";
  ASSERT_EQ(::umount((dir / "a").c_str()), 0);
  EXPECT_TRUE(table.wait(1000)) << "an unmount is a change too";
}

TEST_F(MountWatchTest, MountsCloseTogetherAreOneCallOnTheEventLoop) {
  // Qt keeps references to `argc` and `argv`, so both must outlive `app`.
  int argc = 1;
  char name[] = "mount_watch_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  int calls = 0;
  fk::app::MountWatch watch([&] { ++calls; }, nullptr, 100);
  ASSERT_TRUE(watch.active()) << watch.why_not().toStdString();

  // `want` is the total since the start, not the number of new calls. After at most 5 s the extra
  // 300 ms lets a surplus call arrive: a second one after settle(1) would make `calls` 2 and fail
  // the check.
  auto settle = [&](int want) {
    QElapsedTimer t;
    t.start();
    while (calls < want && t.elapsed() < 5000) QTest::qWait(10);
    QTest::qWait(300);  // and no more calls after it
  };
  QTest::qWait(200);
  EXPECT_EQ(calls, 0) << "nothing changed";
  mount_tmpfs("a");
  // No event loop runs between the two mounts, so the watcher cannot call back for the first
  // alone.
  mount_tmpfs("b");
  settle(1);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(::umount((dir / "b").c_str()), 0);
  settle(2);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace fk
