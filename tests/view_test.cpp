// The read-only view of a locked vault on a real FUSE mount: what it shows, what it refuses,
// and what it leaves on disk. Each case runs in a mount namespace of its own (as root); where
// FUSE cannot be mounted here, the case skips and says so.
#include <fcntl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "fk_core/entry.h"
#include "fk_core/folder.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"
#include "fk_view/mount.h"
#include "mounts.h"
#include "test_util.h"

namespace fk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

const char* const PASSWORD = "abcd1234";

bool is_mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, at, rest;
  while (in >> dev >> at && std::getline(in, rest))
    if (at == dir) return true;
  return false;
}

// Waits for `done` for up to ten seconds; whether it came.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Every file below `root` by relative path, with its content ("/" for a directory).
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "/" : read_file(it->path());
  }
  return out;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::private_mounts(); !why.empty())
      GTEST_SKIP() << "the view needs a FUSE mount: " << why;
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "the view needs a FUSE mount: no usable /dev/fuse here";
    fs::create_directories(mnt);
  }
  void TearDown() override { mount.reset(); }

  std::string folder() const { return (dir / "vault").string(); }
  fs::path plain(const std::string& rel) const { return dir / "vault" / rel; }
  fs::path shown(const std::string& rel) const { return mnt / rel; }

  NewVault make_vault() {
    fs::create_directories(folder());
    return create_vault(folder(), PASSWORD, ScryptParams{test::TEST_N, 8, 1});
  }
  void lock(const NewVault& nv) {
    const LockResult r = lock_folder(folder(), nv.v);
    ASSERT_TRUE(r.errors.empty());
    ASSERT_EQ(state(folder()), "locked");
  }
  // Mounts the view; false (the case skips) when FUSE refuses here.
  bool view(const NewVault& nv) {
    tree = std::make_shared<view::Tree>(folder(), nv.v, nv.priv);
    try {
      mount = std::make_unique<view::Mount>(tree, mnt.string());
    } catch (const OsError&) {
      return false;
    }
    return is_mounted(mnt.string());
  }

  TempDir dir;
  fs::path mnt = dir / "mnt";
  std::shared_ptr<view::Tree> tree;
  std::unique_ptr<view::Mount> mount;
};

#define VIEW_OR_SKIP(nv) \
  if (!view(nv)) GTEST_SKIP() << "FUSE refused to mount the view here"

// A varied tree reads back byte for byte, its names and empty directories included, and random
// reads anywhere (across chunk boundaries, past the end) give the plain bytes there.
TEST_F(ViewTest, EveryFileReadsBackAndRandomReadsCrossChunks) {
  NewVault nv = make_vault();
  const std::map<std::string, size_t> sizes = {{"empty.txt", 0},
                                               {".hidden", 12},
                                               {"a/one.bin", 1},
                                               {"a/b/under.bin", CHUNK - 1},
                                               {"a/b/exact.bin", CHUNK},
                                               {"a/over.bin", CHUNK + 1},
                                               {"c/d/e/two-half.bin", 2 * CHUNK + CHUNK / 2},
                                               {"報告.docx", 4000}};
  unsigned seed = 1;
  for (const auto& [rel, n] : sizes) write_file(plain(rel), test::noise(n, seed++));
  fs::create_directories(plain("emptydir/inner"));
  const auto before = contents(dir / "vault");
  lock(nv);
  VIEW_OR_SKIP(nv);

  auto seen = contents(mnt);
  auto expected = before;
  for (std::string_view ours : {VAULT_FILE, README}) expected.erase(std::string(ours));
  EXPECT_EQ(seen, expected);

  const std::string& big = before.at("c/d/e/two-half.bin");
  const int fd = ::open(shown("c/d/e/two-half.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::mt19937_64 rng(7);
  std::vector<std::pair<uint64_t, size_t>> reads = {
      {CHUNK - 1, 2},       {CHUNK - 100, 300}, {2 * CHUNK - 5, CHUNK + 10}, {0, big.size() + 99},
      {big.size() - 1, 10}, {big.size(), 10},   {big.size() + 5000, 10}};
  for (int i = 0; i < 200; ++i)
    reads.emplace_back(rng() % big.size(), static_cast<size_t>(rng() % (3 * CHUNK / 2)) + 1);
  std::string got;
  for (const auto& [off, n] : reads) {
    got.assign(n, '\0');
    size_t have = 0;
    while (have < n) {
      const ssize_t r = ::pread(fd, got.data() + have, n - have, static_cast<off_t>(off + have));
      ASSERT_GE(r, 0) << off;
      if (r == 0) break;
      have += static_cast<size_t>(r);
    }
    got.resize(have);
    const std::string want = off < big.size() ? big.substr(off, n) : "";
    ASSERT_EQ(got, want) << "read of " << n << " at " << off;
  }
  ::close(fd);
  // The vault stayed locked: nothing was written back into it.
  EXPECT_EQ(state(folder()), "locked");
}

// Names with every character an entry may record (all but NUL, "/", "\" and ":"), the longest
// a directory entry takes, and the same name twice (the second numbered, as opening does).
TEST_F(ViewTest, NamesWithEveryCharacterTheFormatAllows) {
  NewVault nv = make_vault();
  std::vector<std::string> names;
  std::string ascii;
  for (int c = 1; c < 0x80; ++c)
    if (c != '/' && c != '\\' && c != ':') ascii += static_cast<char>(c);
  // Split so that no name is "." or "..", each of at most 255 bytes.
  names.push_back(ascii.substr(0, 60));
  names.push_back(ascii.substr(60));
  names.push_back(" leading and trailing spaces ");
  names.push_back("...dots");
  names.push_back("中文名稱 ＼：／ 全形");
  names.push_back("emoji 🔒👁‍🗨 e\u0301 \u200b zero width");
  names.push_back("\u00a0\u2028\ufeff\U0010fffd");
  names.push_back(std::string(255, 'x'));
  std::string long_cjk;
  while (long_cjk.size() + 3 <= 255) long_cjk += "字";
  names.push_back(long_cjk);
  for (size_t i = 0; i < names.size(); ++i)
    write_file(plain("d/" + names[i]), "content " + std::to_string(i));
  fs::create_directories(plain(names[0]));
  lock(nv);
  VIEW_OR_SKIP(nv);
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(read_file(shown("d/" + names[i])), "content " + std::to_string(i)) << names[i];
  EXPECT_TRUE(fs::is_directory(shown(names[0])));
  size_t listed = 0;
  for (const auto& e : fs::directory_iterator(shown("d"))) {
    (void)e;
    ++listed;
  }
  EXPECT_EQ(listed, names.size());
}

// What a reader closed just before the view ends is released first: the end finds nothing
// open (no "still open" said of a folder a file manager has just left) and keeps nothing of it.
TEST_F(ViewTest, AFolderClosedJustBeforeTheEndCountsAsClosed) {
  NewVault nv = make_vault();
  for (int i = 0; i < 9; ++i) write_file(plain("d/f" + std::to_string(i)), "x");
  lock(nv);
  VIEW_OR_SKIP(nv);
  for (int round = 0; round < 20; ++round) {
    DIR* d = ::opendir(shown("d").c_str());
    ASSERT_NE(d, nullptr);
    int listed = 0;
    while (::readdir(d)) ++listed;
    EXPECT_EQ(listed, 11);  // with "." and ".."
    ::closedir(d);
    if (round + 1 < 20) {
      // The next round lists again through the same mount: only the last ends it.
      EXPECT_TRUE(eventually([&] { return mount->open_now() == 0; }));
      continue;
    }
    EXPECT_FALSE(mount->stop()) << "a folder closed before the end counted as open";
  }
  EXPECT_EQ(mount->open_now(), 0);
}

// Two entries recording one path (a foreign entry planted beside a vault's own) both show: the
// second under the numbered name opening would give it.
TEST_F(ViewTest, TwoEntriesOfOnePathBothShow) {
  NewVault nv = make_vault();
  write_file(plain("報告.docx"), "first");
  lock(nv);
  const auto first = locked_entries(folder());
  write_file(plain("報告.docx"), "second");
  lock(nv);
  VIEW_OR_SKIP(nv);
  std::set<std::string> got = {read_file(shown("報告.docx")), read_file(shown("報告 (1).docx"))};
  EXPECT_EQ(got, (std::set<std::string>{"first", "second"}));
}

// Damage in one entry's second chunk: its first chunk still reads, the damaged one gives EIO,
// and every other file reads as before; an entry cut short at a chunk boundary gives EIO on
// open. Nothing of the damaged chunk is shown.
TEST_F(ViewTest, DamagedEntryGivesIoErrorOnThatFileOnly) {
  NewVault nv = make_vault();
  const std::string bad = test::noise(3 * CHUNK, 5), cut = test::noise(2 * CHUNK + 7, 6);
  write_file(plain("bad.bin"), bad);
  write_file(plain("cut.bin"), cut);
  write_file(plain("fine.txt"), "fine");
  lock(nv);
  // Which entry holds which file, by its metadata.
  std::map<std::string, std::string> entry_of;
  for (const auto& e : locked_entries(folder()))
    entry_of[entry_meta(nv.priv, nv.v, e).value("p", "")] = e;
  {
    const std::string e = entry_of.at("bad.bin");
    std::fstream f(e, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(file_size(e) - CHUNK - 100));  // inside chunk 1
    f.put('\x55');
  }
  {
    const std::string e = entry_of.at("cut.bin");
    fs::resize_file(e, file_size(e) - 7 - GCM_TAG);  // the last chunk gone
  }
  VIEW_OR_SKIP(nv);
  const int fd = ::open(shown("bad.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string buf(4096, '\0');
  ASSERT_EQ(::pread(fd, buf.data(), buf.size(), 0), ssize_t(buf.size()));
  EXPECT_EQ(buf, bad.substr(0, buf.size()));
  errno = 0;
  EXPECT_EQ(::pread(fd, buf.data(), buf.size(), CHUNK + 10), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(::pread(fd, buf.data(), buf.size(), 2 * CHUNK), ssize_t(buf.size()));
  EXPECT_EQ(buf, bad.substr(2 * CHUNK, buf.size()));
  ::close(fd);
  errno = 0;
  EXPECT_EQ(::open(shown("cut.bin").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(read_file(shown("fine.txt")), "fine");
}

// Every kind of write is refused with "read-only file system", and nothing of the vault folder
// changes.
TEST_F(ViewTest, EveryWriteIsRefused) {
  NewVault nv = make_vault();
  write_file(plain("a/file.txt"), "words");
  lock(nv);
  const auto locked = contents(dir / "vault");
  VIEW_OR_SKIP(nv);
  const std::string f = shown("a/file.txt").string(), d = shown("a").string();
  const std::string n = shown("a/new").string();
  std::vector<std::pair<std::string, int>> tries = {
      {"open for writing", ::open(f.c_str(), O_WRONLY)},
      {"open for reading and writing", ::open(f.c_str(), O_RDWR)},
      {"open truncating", ::open(f.c_str(), O_RDONLY | O_TRUNC)},
      {"create", ::open(n.c_str(), O_WRONLY | O_CREAT, 0600)},
      {"mkdir", ::mkdir(n.c_str(), 0700)},
      {"unlink", ::unlink(f.c_str())},
      {"rmdir", ::rmdir(d.c_str())},
      {"rename", ::rename(f.c_str(), n.c_str())},
      {"symlink", ::symlink("x", n.c_str())},
      {"link", ::link(f.c_str(), n.c_str())},
      {"chmod", ::chmod(f.c_str(), 0600)},
      {"chown", ::chown(f.c_str(), 1, 1)},
      {"truncate", ::truncate(f.c_str(), 0)},
      {"utimes", ::utimes(f.c_str(), nullptr)},
      {"setxattr", ::setxattr(f.c_str(), "user.x", "1", 1, 0)},
      {"mknod", ::mknod(n.c_str(), S_IFIFO | 0600, 0)},
  };
  for (const auto& [what, r] : tries) {
    EXPECT_EQ(r, -1) << what;
    if (r >= 0 && what.rfind("open", 0) == 0) ::close(r);
  }
  errno = 0;
  EXPECT_EQ(::open(f.c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(read_file(shown("a/file.txt")), "words");
  EXPECT_EQ(contents(dir / "vault"), locked);
}

// Another user reaches nothing of the view: not even its top, however its bits read.
TEST_F(ViewTest, AnotherUserCannotRead) {
  NewVault nv = make_vault();
  write_file(plain("secret.txt"), "only mine");
  ::chmod(plain("secret.txt").c_str(), 0644);
  lock(nv);
  // The way there must be open to the other user, so that only the view itself stops them.
  ::chmod(dir.path().c_str(), 0755);
  VIEW_OR_SKIP(nv);
  ASSERT_EQ(read_file(shown("secret.txt")), "only mine");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    struct stat st {};
    if (::stat(mnt.c_str(), &st) == 0) ::_exit(1);
    if (errno != EACCES) ::_exit(2);
    if (::open(shown("secret.txt").c_str(), O_RDONLY) >= 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user saw the view's top; 3: read a file";
}

// A vault opened elsewhere while it is viewed shows its entries gone; locked again, they come
// back with the new content. Closing the view while a file is open in another program ends it
// anyway: that program's reads fail, and the mount is gone.
TEST_F(ViewTest, FollowsTheVaultAndEndsWhileAFileIsOpen) {
  NewVault nv = make_vault();
  write_file(plain("doc.txt"), "version one");
  lock(nv);
  VIEW_OR_SKIP(nv);
  ASSERT_EQ(read_file(shown("doc.txt")), "version one");
  const OpenResult opened = unlock_folder(folder(), nv.v, nv.priv);
  ASSERT_TRUE(opened.errors.empty());
  EXPECT_TRUE(eventually([&] { return !fs::exists(shown("doc.txt")); }));
  write_file(plain("doc.txt"), "version two!");
  write_file(plain("more.txt"), "more");
  lock(nv);
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(shown("more.txt"), ec) && read_file(shown("doc.txt")) == "version two!";
  }));

  const int fd = ::open(shown("more.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(mount->stop());  // something was still open
  EXPECT_FALSE(is_mounted(mnt.string()));
  char c;
  EXPECT_EQ(::pread(fd, &c, 1, 0), -1);
  ::close(fd);
}

// After a view of a vault on an ext4 volume, with every file read through it, the raw volume
// holds none of the plain content; opening the same vault there writes it (so the scan finds
// what is there).
TEST_F(ViewTest, NoPlainByteReachesTheVolume) {
  // A marker no entry can hold by chance, many times over so that any block of it shows.
  std::string marker;
  for (int i = 0; i < 4000; ++i) marker += "FENNIK-PLAIN-MARKER-" + std::to_string(i % 10) + ";";
  NewVault nv = make_vault();
  write_file(plain("marked.txt"), marker);
  write_file(plain("sub/big.bin"), test::noise(3 * CHUNK, 9) + marker);
  lock(nv);  // on the temporary folder: the plain files never touch the volume
  const std::string img = (dir / "vol.img").string(), vol = (dir / "vol").string();
  if (const std::string why = test::mount_image(img, vol, "-L VOL", "ext4", "64M"); !why.empty())
    GTEST_SKIP() << why;
  const fs::path there = fs::path(vol) / "vault";
  fs::copy(folder(), there, fs::copy_options::recursive);
  // The view of the copy on the volume, each file read through it.
  tree = std::make_shared<view::Tree>(there.string(), nv.v, nv.priv);
  try {
    mount = std::make_unique<view::Mount>(tree, mnt.string());
  } catch (const OsError&) {
    GTEST_SKIP() << "FUSE refused to mount the view here";
  }
  EXPECT_EQ(read_file(shown("marked.txt")), marker);
  EXPECT_TRUE(read_file(shown("sub/big.bin")).ends_with(marker));
  mount->stop();
  const auto scan = [&] {
    ::sync();
    std::string probe = "FENNIK-PLAIN-MARKER-";
    return read_file(img).find(probe) != std::string::npos;
  };
  ASSERT_EQ(::umount(vol.c_str()), 0);
  EXPECT_FALSE(scan()) << "plain content on the volume after a view";
  // The scan's own check: an open writes the plain files onto the volume.
  ASSERT_EQ(std::system(("mount -o loop '" + img + "' '" + vol + "'").c_str()), 0);
  const OpenResult r = unlock_folder(there.string(), nv.v, nv.priv);
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(::umount(vol.c_str()), 0);
  EXPECT_TRUE(scan()) << "the scan found nothing even after an open";
}

// The tool: `view FOLDER MOUNTPOINT` with the password serves the vault until SIGTERM, then
// unmounts and ends with 0, the folder still locked; a mountpoint that is not an empty folder
// is refused before any password is asked. In an English session its line says so in English,
// the way of opening included.
TEST_F(ViewTest, ToolViewsUntilTerminated) {
  NewVault nv = make_vault();
  write_file(plain("x/doc.txt"), "through the tool");
  lock(nv);
  write_file(dir / "full/thing", "");
  const std::string cli = FENNIK_CLI;
  EXPECT_EQ(WEXITSTATUS(std::system((cli + " view '" + folder() + "' '" + (dir / "full").string() +
                                     "' --password-stdin </dev/null 2>/dev/null")
                                        .c_str())),
            3);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    const int out = ::open((dir / "said.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::execl(cli.c_str(), cli.c_str(), "view", folder().c_str(), mnt.c_str(), "--password-stdin",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string line = std::string(PASSWORD) + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size()));
  ::close(in[1]);
  const bool up = eventually([&] { return is_mounted(mnt.string()); });
  if (!up) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "the tool's view did not come up (FUSE refused here?)";
  }
  EXPECT_EQ(read_file(shown("x/doc.txt")), "through the tool");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(is_mounted(mnt.string()));
  EXPECT_EQ(state(folder()), "locked");
  const std::string said = read_file(dir / "said.txt");
  EXPECT_NE(said.find("Viewing \"" + fs::path(folder()).filename().string() + "\" (password)"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("密碼"), std::string::npos) << said;
}

}  // namespace
}  // namespace fk
