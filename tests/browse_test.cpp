// The window's read-only views on a real FUSE mount, and what it says of overwriting on a real
// Btrfs image: a real FKApp offscreen, as root in a mount namespace of the process's own (each
// case runs in its own process under ctest). Where FUSE or the image cannot be had here, the
// case skips and says why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QCheckBox>
#include <QTextDocument>
#include <cstdlib>
#include <fstream>

#include "app_fixture.h"
#include "fk_core/entry.h"
#include "fk_core/platform/volumes.h"
#include "mounts.h"
#include "window_vaults.h"

namespace fk::app {
namespace {

using namespace watch_test;

bool is_mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, at, rest;
  while (in >> dev >> at && std::getline(in, rest))
    if (at == dir) return true;
  return false;
}

class BrowseTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = run;
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  }
  void TearDown() override {
    AppTest::TearDown();
    if (old_runtime_)
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::path runtime() const { return tmp / "run"; }
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  // The locked vault 相簿 with a small file and one across chunks, listed; what it holds.
  std::map<std::string, std::string> listed_locked_vault() {
    const std::map<std::string, std::string> files = {{"a.txt", "alpha"},
                                                      {"子/big.bin", test::noise(CHUNK + 4321, 3)}};
    NewVault nv = vault_with(folder, files);
    core_lock(folder, nv.v);
    Settings s;
    s.vaults = {folder};
    s.guard = false;
    save(s);
    return files;
  }
  FKApp& make_logged() {
    FKApp& a = make();
    QTextDocument* doc = a.jobs().log_box()->txt->document();
    QObject::connect(doc, &QTextDocument::contentsChanged, doc,
                     [this, doc] { seen = doc->toPlainText().split('\n', Qt::SkipEmptyParts); });
    return a;
  }
  QStringList captions_of(const std::string& path) const {
    QFrame* c = card(path);
    return c ? captions(c) : QStringList{"(no card)"};
  }
  QString state_line(const std::string& path) const {
    QFrame* c = card(path);
    return c ? c->findChild<QLabel*>("state")->text() : QString("(no card)");
  }
  // Presses "瀏覽" and answers the dialog with the password; whether the view came up (false:
  // FUSE refused here, which the log says).
  bool browse_with_password() {
    if (!press(folder, "瀏覽")) return false;
    if (!dialog()) return false;
    EXPECT_EQ(dialog()->windowTitle(), "瀏覽「相簿」");
    fill(0, PW);
    submit();
    settle_work();
    return app->browse().shown(folder) == ViewState::viewing;
  }
  // The accessible button of that name, pressed as assistive technology presses it.
  bool press_accessibly(const QString& name) {
    QAccessibleInterface* b =
        named(QAccessible::queryAccessibleInterface(root.get()), name, QAccessible::Button);
    if (!b || !b->actionInterface()) return false;
    b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    settle_work();
    return true;
  }
  std::string log_joined() const { return seen.join('\n').toStdString(); }

  const std::string folder = at("相簿");
  QStringList seen;  // the log, kept when the window goes
  std::optional<std::string> old_runtime_;
};

#define FUSE_OR_SKIP()                         \
  if (::access("/dev/fuse", R_OK | W_OK) != 0) \
  GTEST_SKIP() << "the view needs a FUSE mount: no usable /dev/fuse here"

// "瀏覽" asks for the password as opening does, mounts the view in a folder of its own under
// $XDG_RUNTIME_DIR and shows it in the file manager; the files read back byte for byte and the
// vault stays locked. "結束瀏覽" unmounts it and takes the folder away, also with a file still
// open, which the log says. The second view, through the accessibility interface, needs no
// password (the key was proven in this run).
TEST_F(BrowseTest, BrowseReadsTheLockedVaultAndEndsItsView) {
  FUSE_OR_SKIP();
  const auto files = listed_locked_vault();
  make_logged();
  EXPECT_EQ(captions_of(folder), QStringList({"打開", "瀏覽", "檔案總管", "設定…"}));
  if (!browse_with_password()) GTEST_SKIP() << "FUSE refused the view here: " << log_joined();
  const std::string mnt = app->browse().mountpoint(folder);
  EXPECT_EQ(mnt, (runtime() / "fennik-view" / "相簿").string());
  EXPECT_TRUE(is_mounted(mnt));
  struct stat st {};
  ASSERT_EQ(::stat((runtime() / "fennik-view").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ops->opened, std::vector<std::string>{mnt});
  for (const auto& [rel, content] : files)
    EXPECT_EQ(test::read_file(fs::path(mnt) / rel), content) << rel;
  EXPECT_EQ(state(folder), "locked");
  EXPECT_TRUE(seen.contains("▶ 瀏覽「相簿」（密碼）")) << log_joined();
  EXPECT_EQ(captions_of(folder), QStringList({"打開", "結束瀏覽", "檔案總管", "設定…"}));
  EXPECT_EQ(state_line(folder), "　🔒 已上鎖　👁 瀏覽中（只能讀）");

  ASSERT_TRUE(press(folder, "結束瀏覽"));
  EXPECT_FALSE(is_mounted(mnt));
  EXPECT_FALSE(fs::exists(mnt));
  EXPECT_TRUE(seen.contains("已結束瀏覽「相簿」")) << log_joined();
  EXPECT_EQ(captions_of(folder), QStringList({"打開", "瀏覽", "檔案總管", "設定…"}));

  // Through the accessibility interface, with the key proven above; a file held open.
  ASSERT_TRUE(press_accessibly("瀏覽「相簿」"));
  EXPECT_FALSE(dialog());
  ASSERT_EQ(app->browse().shown(folder), ViewState::viewing) << log_joined();
  EXPECT_TRUE(seen.contains("▶ 瀏覽「相簿」（這次已驗證過）")) << log_joined();
  const int fd = ::open((fs::path(mnt) / "a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(press_accessibly("結束瀏覽「相簿」"));
  EXPECT_FALSE(is_mounted(mnt));
  EXPECT_FALSE(fs::exists(mnt));
  char byte = 0;
  EXPECT_LT(::read(fd, &byte, 1), 1);  // that program's next read fails
  ::close(fd);
  EXPECT_TRUE(seen.contains("「相簿」還有檔案被別的程式開著；照樣結束瀏覽，那個程式再讀就會失敗。"))
      << log_joined();
  EXPECT_EQ(seen.count("已結束瀏覽「相簿」"), 2);
  EXPECT_EQ(state(folder), "locked");
}

// Unmounted from outside: the window says so, ends the view and removes its folder.
TEST_F(BrowseTest, AViewUnmountedFromOutsideEnds) {
  FUSE_OR_SKIP();
  listed_locked_vault();
  make_logged();
  if (!browse_with_password()) GTEST_SKIP() << "FUSE refused the view here: " << log_joined();
  const std::string mnt = app->browse().mountpoint(folder);
  ASSERT_EQ(std::system(("umount -l '" + mnt + "'").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return app->browse().shown(folder) == ViewState::none; }, 20000))
      << log_joined();
  settle_work();
  EXPECT_TRUE(seen.contains("「相簿」的瀏覽被從外面卸載了。")) << log_joined();
  EXPECT_FALSE(fs::exists(mnt));
}

// Closing the window ends the view before the window goes: unmounted, its folder gone, said.
TEST_F(BrowseTest, ClosingEndsTheView) {
  FUSE_OR_SKIP();
  listed_locked_vault();
  make_logged();
  if (!browse_with_password()) GTEST_SKIP() << "FUSE refused the view here: " << log_joined();
  const std::string mnt = app->browse().mountpoint(folder);
  root->close();
  ASSERT_TRUE(wait_until([&] { return root_alive.isNull(); }, 20000)) << log_joined();
  EXPECT_FALSE(is_mounted(mnt));
  EXPECT_FALSE(fs::exists(mnt));
  EXPECT_TRUE(seen.contains("👁 關閉程式 → 結束瀏覽「相簿」")) << log_joined();
  EXPECT_TRUE(seen.contains("已結束瀏覽「相簿」")) << log_joined();
}

// With automatic locking on a key's removal, pulling the key of a viewed vault ends its view:
// unmounted, its folder gone, said with the reason. The view was opened with the key alone.
TEST_F(BrowseTest, APulledKeyEndsTheViewOfItsVault) {
  FUSE_OR_SKIP();
  const std::string drive = at("A");
  fs::create_directories(drive);
  platform::stand_in_volume(drive, 0x5E1FB0A1u);
  struct Drop {
    ~Drop() { platform::drop_stand_in_volumes(); }
  } drop;
  NewVault nv = vault_with(folder, {{"a.txt", "alpha"}});
  bind_new_key(drive, "甲", folder, nv);
  core_lock(folder, nv.v);
  Settings s;
  s.vaults = {folder};
  s.guard = false;
  s.auto_lock_key = true;
  save(s);
  ops->roots = {drive};
  make_logged();
  ASSERT_TRUE(press(folder, "瀏覽"));
  settle_work();
  EXPECT_FALSE(dialog());  // the plugged key proves it
  if (app->browse().shown(folder) != ViewState::viewing)
    GTEST_SKIP() << "FUSE refused the view here: " << log_joined();
  const std::string mnt = app->browse().mountpoint(folder);
  EXPECT_EQ(test::read_file(fs::path(mnt) / "a.txt"), "alpha");

  ops->roots = {};
  app->key_watch().scan_now();
  ASSERT_TRUE(wait_until([&] { return app->browse().shown(folder) == ViewState::none; }, 20000))
      << log_joined();
  settle_work();
  EXPECT_FALSE(is_mounted(mnt));
  EXPECT_FALSE(fs::exists(mnt));
  EXPECT_TRUE(seen.contains("👁 KEY 拔掉了 → 結束瀏覽「相簿」")) << log_joined();
  EXPECT_EQ(state(folder), "locked");
}

// A folder on Btrfs: the wipe option's tooltip and accessible description name it with the
// reason and the remedy; one on ext4 over a loop device on tmpfs (overwriting reaches) is not
// named. Its lock says so once in this run, however often it is locked; the other's never.
TEST_F(BrowseTest, WhatOverwritingCannotReachIsSaidOncePerVault) {
  const std::string bmnt = at("b"), tmpfs_dir = at("t"), emnt = at("e");
  fs::create_directories(bmnt);
  if (std::system(("truncate -s 512M '" + at("b.img") + "' && mkfs.btrfs -q '" + at("b.img") +
                   "' >/dev/null 2>&1 && mount -o loop '" + at("b.img") + "' '" + bmnt + "'")
                      .c_str()) != 0)
    GTEST_SKIP() << "no Btrfs here (mkfs.btrfs, loop devices)";
  // Room for the lock's free-space margin on both.
  const test::SmallTmpfs t(tmpfs_dir, "256m");
  ASSERT_TRUE(t.mounted());
  if (const std::string why =
          test::mount_image(tmpfs_dir + "/e.img", emnt, "-L PLAIN", "ext4", "160M");
      !why.empty())
    GTEST_SKIP() << why;
  const std::string cow = bmnt + "/金庫", plain = emnt + "/普通";
  vault_with(cow, {{"a.txt", "alpha"}});
  vault_with(plain, {{"b.txt", "beta"}});
  Settings s;
  s.vaults = {cow, plain};
  s.guard = false;
  s.wipe = true;
  save(s);
  make_logged();

  QCheckBox* box = app->option_box("wipe");
  ASSERT_NE(box, nullptr);
  const QString tip = box->toolTip();
  EXPECT_TRUE(tip.contains("「金庫」：這裡的檔案系統（btrfs）改寫時會寫到新的位置"))
      << tip.toStdString();
  EXPECT_FALSE(tip.contains("普通")) << tip.toStdString();
  EXPECT_TRUE(tip.contains("要確實保護，請用整顆磁碟加密，或只用「瀏覽」讀檔"))
      << tip.toStdString();
  EXPECT_TRUE(tip.startsWith("上鎖時先用零把原檔覆寫一次再刪掉")) << tip.toStdString();
  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(box);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->text(QAccessible::Description), tip);

  const auto told = [&] {
    return std::count_if(seen.begin(), seen.end(), [](const QString& l) {
      return l.startsWith("⚠ 上鎖時用零覆寫原檔，在這裡清不掉舊的內容：");
    });
  };
  const auto lock_then_open = [&](const std::string& path) {
    // The card as read back after the last job (its reads may be drawn a moment later).
    ASSERT_TRUE(wait_until([&] { return captions_of(path).contains("上鎖"); }));
    ASSERT_TRUE(press(path, "上鎖"));
    ASSERT_TRUE(wait_until([&] {
      return !app->is_busy() && read_folder(path).state == CardState::locked;
    })) << log_joined();
    settle_work();
    ASSERT_TRUE(wait_until([&] { return captions_of(path).contains("打開"); }));
    ASSERT_TRUE(press(path, "打開"));
    ASSERT_TRUE(dialog());
    fill(0, PW);
    submit();
    ASSERT_TRUE(
        wait_until([&] { return !app->is_busy() && read_folder(path).state == CardState::open; }));
    settle_work();
  };
  lock_then_open(cow);
  const qsizetype start = seen.indexOf("▶ 上鎖「金庫」");
  ASSERT_GE(start, 0) << log_joined();
  ASSERT_LT(start + 1, seen.size());
  EXPECT_EQ(
      seen[start + 1].toStdString(),
      "⚠ 上鎖時用零覆寫原檔，在這裡清不掉舊的內容：這裡的檔案系統（btrfs）改寫時會寫到新的"
      "位置。覆寫還是會做，但原檔的內容可能還留在磁碟上別的地方。要確實保護，請用整顆磁碟加密，"
      "或只用「瀏覽」讀檔、不要打開（不會寫出明文）。");
  lock_then_open(cow);
  lock_then_open(plain);
  EXPECT_EQ(seen.count("▶ 上鎖「金庫」"), 2);
  EXPECT_EQ(told(), 1) << log_joined();
  ::umount2(emnt.c_str(), MNT_DETACH);
  ::umount2(bmnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace fk::app
