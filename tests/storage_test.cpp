// What overwriting can reach, on real volumes: a Btrfs image with and without a snapshot, an
// ext4 image on a loop device over a file on tmpfs, and ext4 on a device-mapper device over a
// loop device whose file lies on Btrfs. Root only, each in a mount namespace of its own.
#include "fk_core/platform/storage.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mounts.h"
#include "test_util.h"

namespace fk {
namespace {

namespace fs = std::filesystem;
using platform::overwrite_reach;

bool has(const platform::OverwriteReach& r, const std::string& part) {
  return std::find(r.chain.begin(), r.chain.end(), part) != r.chain.end();
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  }
  // A Btrfs image mounted at `mnt`; false when this system cannot make or mount one.
  bool btrfs(const fs::path& img, const fs::path& mnt) {
    fs::create_directories(mnt);
    return run("truncate -s 128M '" + img.string() + "' && mkfs.btrfs -q '" + img.string() +
               "' && mount -o loop '" + img.string() + "' '" + mnt.string() + "'");
  }
  test::TempDir dir;
};

TEST_F(StorageTest, BtrfsIsCopyOnWriteAndItsSnapshotsAreSeen) {
  const fs::path mnt = dir / "b";
  if (!btrfs(dir / "b.img", mnt)) GTEST_SKIP() << "no Btrfs here (mkfs.btrfs, loop devices)";
  ASSERT_TRUE(run("btrfs subvolume create '" + (mnt / "vol").string() + "'"));
  fs::create_directories(mnt / "vol/vault");
  auto r = overwrite_reach((mnt / "vol/vault").string());
  EXPECT_EQ(r.fs_type, "btrfs");
  EXPECT_TRUE(r.copy_on_write);
  EXPECT_FALSE(r.snapshots);
  EXPECT_FALSE(r.snapshots_unknown);
  EXPECT_FALSE(r.reaches());
  ASSERT_TRUE(run("btrfs subvolume snapshot '" + (mnt / "vol").string() + "' '" +
                  (mnt / "snap").string() + "'"));
  EXPECT_TRUE(overwrite_reach((mnt / "vol/vault").string()).snapshots);
  EXPECT_TRUE(overwrite_reach((mnt / "snap/vault").string()).snapshots);  // made from one
}

// The loop device's own flag says nothing of where its writes go: its backing file's file
// system (tmpfs, memory) decides, even with the loop device marked solid-state.
TEST_F(StorageTest, LoopDeviceIsFollowedToItsBackingFile) {
  const fs::path tmp = dir / "t", mnt = dir / "e";
  test::SmallTmpfs t(tmp.string(), "64m");
  ASSERT_TRUE(t.mounted());
  fs::create_directories(mnt);
  const std::string img = (tmp / "e.img").string();
  if (!run("truncate -s 32M '" + img + "' && mkfs.ext4 -q -F '" + img + "' && mount -o loop '" +
           img + "' '" + mnt.string() + "'"))
    GTEST_SKIP() << "loop devices are not available here";
  auto r = overwrite_reach(mnt.string());
  ASSERT_GE(r.chain.size(), 3u);
  EXPECT_EQ(r.chain[0], "ext4");
  EXPECT_EQ(r.chain[1].rfind("loop", 0), 0u) << r.chain[1];
  EXPECT_EQ(r.chain[2], "tmpfs");
  std::ofstream("/sys/block/" + r.chain[1] + "/queue/rotational") << "0\n";
  r = overwrite_reach(mnt.string());
  EXPECT_FALSE(r.solid_state);
  EXPECT_FALSE(r.copy_on_write);
  EXPECT_TRUE(r.reaches());
}

// ext4 on a device-mapper device over a loop device whose file lies on Btrfs: the Btrfs below
// still writes every change to new blocks.
TEST_F(StorageTest, DeviceMapperIsFollowedToTheDevicesBelow) {
  const fs::path bmnt = dir / "b", emnt = dir / "e";
  if (!btrfs(dir / "b.img", bmnt)) GTEST_SKIP() << "no Btrfs here (mkfs.btrfs, loop devices)";
  const std::string img = (bmnt / "inner.img").string();
  ASSERT_TRUE(run("truncate -s 32M '" + img + "'"));
  FILE* p = ::popen(("losetup -f --show '" + img + "' 2>/dev/null").c_str(), "r");
  char buf[64] = {};
  const bool got = p && std::fgets(buf, sizeof buf, p);
  if (p) ::pclose(p);
  if (!got) GTEST_SKIP() << "no loop device free here";
  std::string loop = buf;
  loop.erase(loop.find_last_not_of(" \n") + 1);
  const std::string name = "fk-test-" + std::to_string(::getpid());
  if (!run("echo '0 65536 linear " + loop + " 0' | dmsetup create " + name)) {
    run("losetup -d " + loop);
    GTEST_SKIP() << "no device-mapper here (dmsetup create failed)";
  }
  fs::create_directories(emnt);
  const bool mounted = run("mkfs.ext4 -q -F /dev/mapper/" + name + " && mount /dev/mapper/" + name +
                           " '" + emnt.string() + "'");
  platform::OverwriteReach r;
  if (mounted) r = overwrite_reach(emnt.string());
  ::umount2(emnt.c_str(), MNT_DETACH);
  run("dmsetup remove " + name);
  run("losetup -d " + loop);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(r.fs_type, "ext4");
  ASSERT_GE(r.chain.size(), 4u);
  EXPECT_EQ(r.chain[1].rfind("dm-", 0), 0u) << r.chain[1];
  EXPECT_EQ(r.chain[2], loop.substr(5));
  EXPECT_TRUE(has(r, "btrfs"));
  EXPECT_TRUE(r.copy_on_write);
  EXPECT_FALSE(r.reaches());
}

}  // namespace
}  // namespace fk
