// The system seam on real files.
#include "fk_core/platform/platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fk_core/attrs.h"

#include "fk_core/errors.h"
#include "mounts.h"
#include "test_util.h"

namespace fk::platform {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// A dot name reads as hidden and a missing path as 0, which differs from ATTR_NORMAL. The link is
// compared through a mask, so other bits may be set beside the reparse bit.
TEST(Platform, AttributeWord) {
  TempDir d;
  write_file(d / "plain.txt", "x");
  write_file(d / ".hidden", "x");
  fs::create_directory(d / "sub");
  fs::create_symlink(d / "plain.txt", d / "link");
  EXPECT_EQ(get_attrs((d / "plain.txt").string()), ATTR_NORMAL);
  EXPECT_EQ(get_attrs((d / ".hidden").string()), ATTR_HIDDEN);
  EXPECT_EQ(get_attrs((d / "sub").string()), ATTR_DIRECTORY);
  EXPECT_EQ(get_attrs((d / "link").string()) & ATTR_REPARSE_POINT, ATTR_REPARSE_POINT);
  EXPECT_EQ(get_attrs((d / "missing").string()), 0u);

  // The hidden bit is dropped here: hiding follows from the leading dot of the name, and setting
  // attributes does not rename the file. Read-only takes the write permission from owner, group
  // and others alike.
  set_attrs((d / "plain.txt").string(), ATTR_READONLY | ATTR_HIDDEN);
  EXPECT_EQ(get_attrs((d / "plain.txt").string()), ATTR_READONLY);
  EXPECT_EQ(fs::status(d / "plain.txt").permissions() &
                (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  set_attrs((d / "plain.txt").string(), ATTR_NORMAL);
  EXPECT_EQ(get_attrs((d / "plain.txt").string()), ATTR_NORMAL);
  // A link is never changed through.
  set_attrs((d / "link").string(), ATTR_READONLY);
  EXPECT_EQ(get_attrs((d / "plain.txt").string()), ATTR_NORMAL);
}

TEST(Platform, CreateFileRefusesAPlantedLink) {
  TempDir d, outside;
  write_file(outside / "victim", "keep");
  fs::create_symlink(outside / "victim", d / "name");
  // Following the link would truncate or overwrite a file outside the folder, so an existing link
  // makes the call fail, and reading refuses it as well.
  EXPECT_THROW(create_file((d / "name").string()), OsError);
  EXPECT_EQ(read_file(outside / "victim"), "keep");
  EXPECT_THROW(open_read((d / "name").string()), OsError);
}

TEST(Platform, DirNeverLeavesItsTree) {
  TempDir d, outside;
  fs::create_symlink(outside.path(), d / "docs");
  // The steps below name one entry at a time relative to an open folder. A link in that place
  // raises LinkInTheWay, even though this one leads to a real folder.
  Dir root = Dir::open(d.str());
  EXPECT_THROW(root.child("docs", true), Dir::LinkInTheWay);
  EXPECT_THROW(root.create_file("docs"), Dir::LinkInTheWay);
  Dir made = root.child("new", true);
  File f = made.create_file("a.txt");
  f.write("hi", 2);
  f.close();
  made.rename("a.txt", "b.txt");
  EXPECT_EQ(read_file(d / "new/b.txt"), "hi");
  EXPECT_EQ(made.kind_of("b.txt"), Kind::file);
  EXPECT_EQ(made.kind_of("none"), Kind::none);
  EXPECT_EQ(root.kind_of("docs"), Kind::link);
  write_file(d / "file", "");
  // A plain file where a folder is wanted is an error too; it is not replaced.
  EXPECT_THROW(root.child("file", true), OsError);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(Platform, AHeldFolderIsBusyForAnyOtherHolder) {
  TempDir d;
  // The hold belongs to the thread: the same thread may take it again, while a second thread gets
  // FolderBusy even within one process.
  const FolderLock held = FolderLock::acquire(d.str());
  { const FolderLock again = FolderLock::acquire(d.str()); }  // the same thread: taken again
  std::string other;
  // The join comes before other is read, so the two threads do not race for it. Each outcome has
  // its own word, which makes a wrong exception visible in the failure message.
  std::thread([&] {
    try {
      FolderLock::acquire(d.str());
      other = "taken";
    } catch (const FolderBusy&) {
      other = "busy";
    } catch (...) {
      other = "other";
    }
  }).join();
  EXPECT_EQ(other, "busy");
}

TEST(Platform, ReplaceTimesAndStatus) {
  TempDir d;
  write_file(d / "a", "new");
  write_file(d / "b", "old");
  replace((d / "a").string(), (d / "b").string());
  EXPECT_EQ(read_file(d / "b"), "new");
  EXPECT_FALSE(fs::exists(d / "a"));
  // The access time comes first, then the modification time. The fractions .25 and .5 are exact in
  // binary, so the round trip can be compared closely.
  set_times((d / "b").string(), 1000000000.25, 1234567890.5);
  Status s = status((d / "b").string());
  EXPECT_EQ(s.kind, Kind::file);
  EXPECT_EQ(s.size, 3u);
  EXPECT_DOUBLE_EQ(s.mtime, 1234567890.5);
  EXPECT_DOUBLE_EQ(s.atime, 1000000000.25);
  EXPECT_EQ(status((d / "none").string()).kind, Kind::none);
}

TEST(Platform, Paths) {
  EXPECT_EQ(join("/a", "b"), "/a/b");
  EXPECT_EQ(join("/", "b"), "/b");
  EXPECT_EQ(parent("/a/b"), "/a");
  EXPECT_EQ(parent("/a"), "/");
  EXPECT_EQ(file_name("/a/b.txt"), "b.txt");
  // Worked out from the text alone: the dot goes, b is cancelled by the two dots after it, and the
  // trailing slashes fall away. At the root there is nothing left to cancel, so /.. stays /.
  EXPECT_EQ(absolute("/a/./b/../c//"), "/a/c");
  EXPECT_EQ(absolute("/.."), "/");
  EXPECT_TRUE(is_inside("/a/b", "/a"));
  // A folder is not inside itself, and a shared prefix is not enough: /ab begins with /a but is a
  // sibling of it.
  EXPECT_FALSE(is_inside("/a", "/a"));
  EXPECT_FALSE(is_inside("/ab", "/a"));
  EXPECT_TRUE(is_inside("/x", "/"));
  EXPECT_TRUE(same_path("/a/b/", "/a/./b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_EQ(native_rel("a\\b/c"), "a/b/c");
  EXPECT_EQ(mount_point_of("/proc/self"), "/proc");
  EXPECT_EQ(mount_point_of("/"), "/");
  EXPECT_TRUE(is_whole_drive("/"));
  EXPECT_FALSE(is_whole_drive("/proc"));  // not a block device
  EXPECT_FALSE(is_whole_drive("/usr"));
}

TEST(Platform, Environment) {
  test::ScopedEnv h("HOME", "/home/someone");
  // An empty variable counts as unset, so the path falls back to .config under HOME.
  test::ScopedEnv c("XDG_CONFIG_HOME", "");
  EXPECT_EQ(config_home(), "/home/someone/.config");
  test::ScopedEnv d("XDG_DATA_HOME", "/data");
  EXPECT_EQ(data_home(), "/data");
  EXPECT_FALSE(exe_dir().empty());
  EXPECT_GT(free_bytes("/"), 0);
  // -1 stands for unknown, which callers must keep apart from a full disk with 0 bytes free.
  EXPECT_EQ(free_bytes("/does/not/exist"), -1);
}

TEST(Platform, WhereLinksLead) {
  TempDir d;
  fs::create_directories(d / "real/sub");
  fs::create_directory_symlink("real", d / "rel");
  // A link to a link: abs leads to rel, and rel leads to real by a relative target, which has to
  // be read from the folder holding the link.
  fs::create_symlink(d / "rel", d / "abs");
  fs::create_symlink("nowhere/file", d / "dangling");
  fs::create_symlink("loop", d / "loop");
  const std::string real = resolved(d.str());  // the temporary folder itself may lie on a link
  EXPECT_EQ(resolved((d / "abs/sub").string()), real + "/real/sub");
  EXPECT_EQ(resolved((d / "missing").string()), (d / "missing").string());  // lexical then
  // link_end follows the chain at the end of the path but leaves the folders above as written,
  // hence d.str() here and not real. A target that does not exist is still named, while a loop has
  // no end and throws.
  EXPECT_EQ(link_end((d / "abs").string()), d.str() + "/real");
  EXPECT_EQ(link_end((d / "real/sub").string()), (d / "real/sub").string());
  EXPECT_EQ(link_end((d / "dangling").string()), d.str() + "/nowhere/file");
  EXPECT_THROW(link_end((d / "loop").string()), OsError);
}

// A file system that reports no size at all has no free-space figure: unknown, not zero, so
// that nothing refuses to lock for want of space there.
TEST(Platform, FreeSpaceOfAFileSystemWithoutSize) {
  // Mounting needs rights the test may not have; the text returned gives the reason for skipping.
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  TempDir d;
  fs::create_directories(d / "ram");
  fs::create_directories(d / "tmp");
  ASSERT_EQ(::mount("ramfs", (d / "ram").c_str(), "ramfs", 0, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", (d / "tmp").c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_EQ(free_bytes((d / "ram").string()), -1);
  EXPECT_GT(free_bytes((d / "tmp").string()), 0);  // a size of its own: a figure
  // The mount option size=1m is 1 << 20 bytes, the most that can be free.
  EXPECT_LE(free_bytes((d / "tmp").string()), 1 << 20);
  ::umount2((d / "ram").c_str(), MNT_DETACH);
  ::umount2((d / "tmp").c_str(), MNT_DETACH);
}

// A child that has switched them off: no core file, no dumping, and no way back.
TEST(Platform, CoreDumpsForbidden) {
  // The change cannot be undone in a process without privileges, so it is made in a child and the
  // test program keeps its own limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Raised first, so that the zeros found later come from forbid_core_dumps and not from limits
    // that were already zero.
    struct rlimit lots {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &lots);  // as much as this account may have
    // Each failed check sets its own bit and the sum becomes the exit code: 6, for instance, means
    // the process is still dumpable and the limit is not zero.
    int bad = 0;
    if (!forbid_core_dumps()) bad |= 1;
    if (::prctl(PR_GET_DUMPABLE) != 0) bad |= 2;
    struct rlimit now {};
    ::getrlimit(RLIMIT_CORE, &now);
    if (now.rlim_cur != 0 || now.rlim_max != 0) bad |= 4;
    struct rlimit back {1 << 20, 1 << 20};
    // Root may raise a hard limit again, so this check applies to other accounts only.
    if (::geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &back) == 0) bad |= 8;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace fk::platform

namespace fk {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(Attributes, CoreNamesOverThePlatform) {
  TempDir d;
  write_file(d / "plain.txt", "x");
  fs::create_directory(d / ".dir");
  fs::create_symlink(d / "plain.txt", d / "file-link");
  fs::create_directory_symlink(d / ".dir", d / "dir-link");
  EXPECT_EQ(inside::get_attrs((d / "plain.txt").string()), ATTR_NORMAL);
  // The bits add up: a folder with a dot name is both a directory and hidden.
  EXPECT_EQ(inside::get_attrs((d / ".dir").string()), ATTR_DIRECTORY | ATTR_HIDDEN);
  EXPECT_EQ(inside::get_attrs((d / "missing").string()), 0u);
  const struct {
    std::string name;
    bool link;
  } cases[] = {{"plain.txt", false}, {".dir", false},     {"file-link", true},
               {"dir-link", true},   {"missing", false}};
  // A link counts as one whether it leads to a file or to a folder, and a missing path is simply
  // not a link.
  for (const auto& c : cases) EXPECT_EQ(inside::is_link((d / c.name).string()), c.link) << c.name;

  inside::set_attrs((d / "plain.txt").string(), ATTR_READONLY);
  EXPECT_EQ(inside::get_attrs((d / "plain.txt").string()), ATTR_READONLY);
  // Had the link been followed, the target would have lost its read-only bit, which the next line
  // rules out.
  inside::set_attrs((d / "file-link").string(), ATTR_NORMAL);  // never through a link
  EXPECT_EQ(inside::get_attrs((d / "plain.txt").string()), ATTR_READONLY);
  inside::set_attrs((d / "plain.txt").string(), ATTR_NORMAL);
  EXPECT_EQ(inside::get_attrs((d / "plain.txt").string()), ATTR_NORMAL);
  inside::set_attrs((d / "missing").string(), ATTR_READONLY);  // ignored
}

}  // namespace
}  // namespace fk
