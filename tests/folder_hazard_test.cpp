// What others do to a vault folder while it is locked or opened, and what users keep in it that
// looks like the program's own: nothing may be lost, exposed or written outside the folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "fk_core/entry.h"
#include "fk_core/entry_restore.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/folder_lock.h"
#include "fk_core/guard.h"
#include "fk_core/platform/faults.h"
#include "fk_core/vault_store.h"
#include "mounts.h"
#include "record_edit.h"
#include "test_util.h"
#include "tree.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

bool is_ours(const std::string& name) { return name == VAULT_FILE || name == README; }

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

class HazardTest : public ::testing::Test {
 protected:
  TempDir dir;
  NewVault vault = create_vault(dir.str(), "abcd1234", ScryptParams{test::TEST_N, 8, 1});
  std::vector<std::pair<std::string, LogTag>> logged;

  std::string folder() const { return dir.str(); }
  fs::path at(const std::string& rel) const { return dir / rel; }
  test::Tree plain_tree() const { return test::snapshot(dir.path(), is_ours); }

  LockResult lock(Progress progress = {}) {
    LockOptions opt;
    opt.log = [&](const std::string& t, LogTag tag) { logged.emplace_back(t, tag); };
    opt.progress = std::move(progress);
    return lock_folder(folder(), vault.v, opt);
  }
  OpenResult open() {
    OpenOptions opt;
    opt.log = [&](const std::string& t, LogTag tag) { logged.emplace_back(t, tag); };
    return unlock_folder(folder(), vault.v, vault.priv, opt);
  }
};

// Runs `work` in a child process with an exFAT volume mounted through FUSE (as sticks are
// mounted here) at the folder it is given, in a mount namespace of its own, and returns the
// child's exit code: 77 when no such volume can be made here. What `work` made is gone by the
// time the volume is unmounted; the FUSE daemon lives in that namespace and ends with the mount.
int on_exfat(const std::function<int(const std::string& mnt)>& work) {
  TempDir root;
  const std::string img = (root / "stick.img").string(), mnt = (root / "stick").string();
  fs::create_directories(mnt);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!test::private_mounts().empty()) ::_exit(77);
    const std::string cmd = "truncate -s 32M '" + img + "' && mkfs.exfat '" + img +
                            "' >/dev/null 2>&1 && mount -t exfat-fuse -o loop '" + img + "' '" +
                            mnt + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ::_exit(77);
    const int code = work(mnt);
    if (::umount2(mnt.c_str(), 0) != 0) ::umount2(mnt.c_str(), MNT_DETACH);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// ---- one operation at a time ---------------------------------------------------------------

// A second process holds the folder (as a lock or an open in progress would): every operation
// that changes the folder refuses at once and changes nothing; once that process is gone, the
// folder is free again.
TEST_F(HazardTest, AnotherProcessHoldingTheFolderMakesEveryChangeWait) {
  write_file(at("a.txt"), "a");
  write_file(at("sub/b.txt"), "b");
  const test::Tree before = plain_tree();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    const platform::FolderLock held = hold_folder(folder());
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  EXPECT_THROW(lock(), FolderBusy);
  EXPECT_THROW(open(), FolderBusy);
  EXPECT_THROW(save_vault(folder(), vault.v), FolderBusy);
  EXPECT_EQ(guard(folder()), FolderBusy().what());
  EXPECT_FALSE(is_guarded(folder()));
  EXPECT_EQ(plain_tree(), before);
  EXPECT_EQ(state(folder()), "open");

  ::kill(pid, SIGKILL);  // the system lets go of a holder that dies
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(lock().errors.empty());
  EXPECT_EQ(state(folder()), "locked");
}

// Opening started by another process in the middle of a lock: one of them works, the other
// refuses, and whatever the interleaving nothing is lost. (Without the hold, opening found
// plain files not yet wiped, took their new entries for done and removed them.)
TEST_F(HazardTest, LockAndOpenAtOnceLoseNothing) {
  for (int i = 0; i < 600; ++i)
    write_file(at("d" + std::to_string(i % 12) + "/f" + std::to_string(i)), test::noise(512, i));
  const test::Tree before = plain_tree();
  for (int round = 0; round < 3; ++round) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      char c;
      if (::read(go[0], &c, 1) == 1) {
        try {
          (void)unlock_folder(folder(), vault.v, vault.priv);
        } catch (const FolderBusy&) {
        }
      }
      ::_exit(0);
    }
    bool started = false;
    try {
      (void)lock([&](uint64_t done, uint64_t total) {
        if (!started && done * 3 >= total) {
          started = true;
          (void)!::write(go[1], "x", 1);
        }
      });
    } catch (const FolderBusy&) {
    }
    ::close(go[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(go[0]);
    (void)unlock_folder(folder(), vault.v, vault.priv);
    const test::Tree after = plain_tree();
    std::string lost;
    for (const auto& [name, item] : before)
      if (!after.count(name) || !(after.at(name) == item)) lost += name + " ";
    ASSERT_EQ(lost, "") << "round " << round;
  }
}

// The same thread may hold a folder it holds (an operation inside an operation); another
// thread of the same process may not.
TEST_F(HazardTest, HoldingIsPerThread) {
  const platform::FolderLock outer = hold_folder(folder());
  EXPECT_NO_THROW({ const platform::FolderLock inner = hold_folder(folder()); });
  std::atomic<int> outcome{0};
  std::thread other([&] {
    try {
      (void)hold_folder(folder());
      outcome = 1;
    } catch (const FolderBusy&) {
      outcome = 2;
    }
  });
  other.join();
  EXPECT_EQ(outcome, 2);
}

// ---- hard links ----------------------------------------------------------------------------

// A file with another name keeps its content under that name: only the vault's name goes, and
// a "warn" line says so. Two names inside the vault, locked in different batches, both come back.
TEST_F(HazardTest, HardLinkedFilesAreNotOverwritten) {
  TempDir outside;
  write_file(outside / "kept.txt", "outside content");
  ASSERT_EQ(::link((outside / "kept.txt").c_str(), at("linked.txt").c_str()), 0);
  write_file(at("a/first.txt"), "shared inside");
  // Enough files between the two inside names that they fall into different batches.
  for (int i = 0; i < 300; ++i) write_file(at("m/" + std::to_string(i)), "x");
  fs::create_directories(at("z"));
  ASSERT_EQ(::link(at("a/first.txt").c_str(), at("z/second.txt").c_str()), 0);
  const test::Tree before = plain_tree();

  LockResult r = lock();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(state(folder()), "locked");
  EXPECT_EQ(read_file(outside / "kept.txt"), "outside content");
  std::vector<std::string> warned;
  for (const auto& [text, tag] : logged)
    if (tag == LogTag::warn) warned.push_back(text.substr(0, text.find("：")));
  // linked.txt, and the first of the two inside names (the second is alone by then).
  EXPECT_EQ(warned, (std::vector<std::string>{"⚠ linked.txt", "⚠ a/first.txt"}));

  EXPECT_TRUE(open().errors.empty());
  EXPECT_EQ(read_file(at("linked.txt")), "outside content");
  EXPECT_EQ(read_file(at("a/first.txt")), "shared inside");
  EXPECT_EQ(read_file(at("z/second.txt")), "shared inside");
  EXPECT_EQ(plain_tree(), before);
}

// ---- links swapped in while locking ------------------------------------------------------

// A sub-folder replaced by a link to an outside folder between two steps of locking: nothing
// outside is read, wiped or deleted.
TEST_F(HazardTest, AFolderSwappedForALinkLeadsNowhereElse) {
  TempDir outside;
  write_file(outside / "a.txt", "outside a");
  write_file(outside / "b.txt", "outside b");
  write_file(at("first.bin"), test::noise(2 * CHUNK, 1));
  write_file(at("sub/a.txt"), "inside a");
  write_file(at("sub/b.txt"), "inside b");
  bool swapped = false;
  LockResult r = lock([&](uint64_t, uint64_t) {
    if (swapped) return;
    swapped = true;
    fs::rename(at("sub"), at("moved"));
    fs::create_directory_symlink(outside.path(), at("sub"));
  });
  EXPECT_EQ(read_file(outside / "a.txt"), "outside a");
  EXPECT_EQ(read_file(outside / "b.txt"), "outside b");
  ASSERT_EQ(r.errors.size(), 3u);  // sub/a.txt, sub/b.txt and the folder sub
  for (const auto& e : r.errors) EXPECT_EQ(e.reason, "這個位置在上鎖的時候被換成了連結，已略過");
  // The moved folder still holds the files as they were.
  EXPECT_EQ(read_file(at("moved/a.txt")), "inside a");
  EXPECT_EQ(read_file(at("moved/b.txt")), "inside b");
}

// The vault folder itself renamed and replaced by a link to another folder while it is locked
// or opened (with more sub-folders than an operation keeps open, so that directories are opened
// again on the way): nothing of the other folder is read, written or deleted, the operation
// ends with an error that says what happened, and the moved folder opens whole where it is now.
TEST_F(HazardTest, TheVaultFolderSwappedForALinkTouchesNothingElse) {
  TempDir outside, park;
  const int subs = 300;
  for (int i = 0; i < subs; ++i) {
    const std::string rel = "d" + std::to_string(i) + "/f.txt";
    write_file(at(rel), "inside " + std::to_string(i));
    write_file(outside / rel, "outside " + std::to_string(i));
  }
  const test::Tree inside_before = plain_tree();
  const test::Tree outside_before = test::snapshot(outside.path(), is_ours);
  const fs::path moved = park / "moved";
  auto swap_once = [&, swapped = false](uint64_t, uint64_t) mutable {
    if (swapped) return;
    swapped = true;
    fs::rename(dir.path(), moved);
    fs::create_directory_symlink(outside.path(), dir.path());
  };
  auto swap_back = [&] {
    fs::remove(dir.path());
    fs::rename(moved, dir.path());
  };

  EXPECT_THROW(lock(swap_once), FolderMoved);
  EXPECT_EQ(test::snapshot(outside.path(), is_ours), outside_before);
  swap_back();
  EXPECT_TRUE(lock().errors.empty());
  EXPECT_EQ(state(folder()), "locked");

  OpenOptions opt;
  opt.progress = swap_once;
  EXPECT_THROW(unlock_folder(folder(), vault.v, vault.priv, opt), FolderMoved);
  EXPECT_EQ(test::snapshot(outside.path(), is_ours), outside_before);
  swap_back();
  EXPECT_TRUE(open().errors.empty());
  EXPECT_EQ(plain_tree(), inside_before);
}

// The vault folder moved away and another folder put at its path between the moment an
// operation holds the folder and the moment it opens it: the operation ends with FolderMoved
// and changes neither folder.
TEST_F(HazardTest, TheHeldFolderSwappedBeforeItIsOpenedEndsTheOperation) {
  write_file(at("a.txt"), "inside");
  TempDir park;
  const fs::path moved = park / "moved", other = park / "other";
  write_file(other / "b.txt", "another folder's");
  fs::copy_file(at(std::string(VAULT_FILE)), other / std::string(VAULT_FILE));
  auto swap_at_hold = [&](const char* where) {
    if (std::string(where) != "folder-held") return;
    fs::rename(dir.path(), moved);
    fs::rename(other, dir.path());
  };
  auto swap_back = [&] {
    fs::rename(dir.path(), other);
    fs::rename(moved, dir.path());
  };
  const test::Tree inside_before = plain_tree();
  const test::Tree other_before = test::snapshot(other, is_ours);
  {
    platform::FaultPlan plan;
    plan.on_checkpoint(swap_at_hold);
    EXPECT_THROW(lock(), FolderMoved);
  }
  swap_back();
  EXPECT_EQ(plain_tree(), inside_before);
  EXPECT_EQ(test::snapshot(other, is_ours), other_before);
  ASSERT_TRUE(lock().errors.empty());
  {
    platform::FaultPlan plan;
    plan.on_checkpoint(swap_at_hold);
    EXPECT_THROW(open(), FolderMoved);
  }
  swap_back();
  EXPECT_EQ(test::snapshot(other, is_ours), other_before);
  EXPECT_EQ(state(folder()), "locked");
}

// An entry of another vault that has the same key pair (a vault file copied and given a new
// id) does not open: the entry is bound to its vault's id. It is reported, kept, and nothing
// is written.
TEST_F(HazardTest, AnEntryOfAnotherVaultWithTheSameKeysDoesNotOpen) {
  TempDir other_dir;
  const VaultRecord other =
      fk::testing::edited(vault.v, [](Json& j) { j["id"] = "ffeeddccbbaa99887766554433221100"; });
  ASSERT_NE(other.id(), vault.v.id());
  write_file(at("a.txt"), "from the first vault");
  ASSERT_TRUE(lock().errors.empty());
  const std::vector<std::string> entries = locked_entries(folder());
  ASSERT_EQ(entries.size(), 1u);
  const fs::path moved = other_dir / fs::path(entries[0]).filename();
  fs::rename(entries[0], moved);
  OpenOptions opt;
  const OpenResult o = unlock_folder(other_dir.str(), other, vault.priv, opt);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].reason.find("不屬於這個資料夾"), std::string::npos) << o.errors[0].reason;
  EXPECT_EQ(o.files, 0u);
  EXPECT_TRUE(fs::exists(moved));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(other_dir.path()))
    if (e.path().filename() != std::string(README)) names.push_back(e.path().filename().string());
  // The entry alone (and the read-me beside it): nothing written back, no partial file.
  EXPECT_EQ(names, std::vector<std::string>{moved.filename().string()});
}

// Paths longer than the system's path limit lock and open in full: every step goes through
// directory descriptors.
TEST_F(HazardTest, ATreeDeeperThanThePathLimitLocksAndOpens) {
  const std::string name(200, 'd');
  const int levels = 25;  // about 5,000 bytes of path
  int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  int f = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  ::close(f);
  ::close(fd);
  auto read_deep = [&] {
    int d = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && d >= 0; ++i) {
      int next = ::openat(d, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(d);
      d = next;
    }
    if (d < 0) return std::string("(missing)");
    char buf[16] = {};
    int ff = ::openat(d, "deep.txt", O_RDONLY);
    ssize_t n = ff >= 0 ? ::read(ff, buf, sizeof buf) : -1;
    if (ff >= 0) ::close(ff);
    ::close(d);
    return n < 0 ? std::string("(missing)") : std::string(buf, static_cast<size_t>(n));
  };

  LockResult r = lock();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.files, 1u);
  EXPECT_EQ(r.dirs, static_cast<uint64_t>(levels));
  EXPECT_EQ(state(folder()), "locked");
  OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(o.files, 1u);
  EXPECT_EQ(read_deep(), "deep");
  EXPECT_EQ(state(folder()), "open");
}

// A tree deeper than the number of files a process may have open locks and opens in full: no
// step holds a descriptor for every level on the way.
TEST_F(HazardTest, ATreeDeeperThanTheDescriptorLimitLocksAndOpens) {
  const int levels = 1100;
  auto deepest = [&](bool make) {
    int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      if (make) ::mkdirat(fd, "d", 0755);
      const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    return fd;
  };
  int fd = deepest(true);
  ASSERT_GE(fd, 0);
  const int f = ::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  ::close(f);
  ::close(fd);
  write_file(at("top.txt"), "top");

  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const LockResult r = lock();
  const std::string after_lock = state(folder());
  const OpenResult o = open();
  ::setrlimit(RLIMIT_NOFILE, &was);

  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.files, 2u);
  EXPECT_EQ(r.dirs, static_cast<uint64_t>(levels));
  EXPECT_EQ(after_lock, "locked");
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(o.files, 2u);
  EXPECT_EQ(read_file(at("top.txt")), "top");
  fd = deepest(false);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  const int g = ::openat(fd, "deep.txt", O_RDONLY);
  EXPECT_EQ(g >= 0 ? ::read(g, buf, sizeof buf) : -1, 4);
  EXPECT_EQ(std::string(buf), "deep");
  if (g >= 0) ::close(g);
  ::close(fd);
}

// ---- files changed while locking -----------------------------------------------------------

// A file rewritten in place (same size) after it was encrypted keeps the new writes and stays
// plain; a file created meanwhile stays plain too; the folder ends partial and says so.
TEST_F(HazardTest, FilesChangedOrAddedWhileLockingStayPlain) {
  write_file(at("a/doc.txt"), "version 1");
  write_file(at("b/big.bin"), test::noise(2 * CHUNK, 3));
  bool touched = false;
  LockResult r = lock([&](uint64_t, uint64_t) {
    // Called after a.txt's only chunk, before the batch is wiped.
    if (touched) return;
    touched = true;
    std::fstream f(at("a/doc.txt"), std::ios::in | std::ios::out | std::ios::binary);
    f << "version 2";
    write_file(at("new.txt"), "new");
  });
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].item, "a/doc.txt");
  EXPECT_EQ(r.errors[0].reason, "檔案在加密的時候被改動了");
  EXPECT_EQ(read_file(at("a/doc.txt")), "version 2");
  EXPECT_EQ(r.files, 1u);
  EXPECT_EQ(r.state, FolderState::partial);
  EXPECT_EQ(r.plain_left, 2u);
  EXPECT_EQ(state(folder()), "partial");
  EXPECT_EQ(locked_entries(folder()).size(), 2u);  // big.bin and the emptied folder b

  EXPECT_TRUE(open().errors.empty());
  EXPECT_EQ(read_file(at("a/doc.txt")), "version 2");
  EXPECT_FALSE(fs::exists(at("a/doc (1).txt")));
  EXPECT_EQ(read_file(at("b/big.bin")), test::noise(2 * CHUNK, 3));
}

// A file that another program saves at a place while opening writes a file back there keeps
// its content: the file from the vault takes a numbered name instead of replacing it.
TEST_F(HazardTest, AFileSavedAtItsPlaceWhileOpeningIsNeverReplaced) {
  write_file(at("a.txt"), "from the vault");
  ASSERT_TRUE(lock().errors.empty());
  OpenResult o;
  {
    platform::FaultPlan plan;  // only for its checkpoints: the moment just before the move
    plan.on_checkpoint([&](const char* where) {
      if (std::string(where) == "part-written" && !fs::exists(at("a.txt")))
        write_file(at("a.txt"), "saved meanwhile");
    });
    o = open();
  }
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(read_file(at("a.txt")), "saved meanwhile");
  EXPECT_EQ(read_file(at("a (1).txt")), "from the vault");
  ASSERT_EQ(o.renamed.size(), 1u);
  EXPECT_EQ(o.renamed[0], std::make_pair(std::string("a.txt"), std::string("a (1).txt")));
}

// On exFAT through FUSE a file gets a new inode number each time it comes back into the
// kernel's cache: made to forget every file just before its plain name goes (and so after the
// files before it were renamed for wiping), locking must still know each file for the one it
// read, wipe it, and open it back. Inode numbers said "changed" here and left them plain.
TEST(UnstableInodes, ExfatThroughFuseLocksWhenTheKernelForgetsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const int code = on_exfat([&](const std::string& mnt) {
    int result = 0;
    {
      const std::string v = mnt + "/v";
      fs::create_directories(v);
      std::map<std::string, std::string> files;
      for (int i = 0; i < 6; ++i)
        files[(i % 2 ? "sub/f" : "f") + std::to_string(i) + ".txt"] = test::noise(100 + i, i);
      files["sub/deeper/big.bin"] = test::noise(CHUNK + 7, 9);
      for (const auto& [rel, content] : files) write_file(v + "/" + rel, content);
      write_file(mnt + "/probe", "p");
      NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
      auto ino_of = [](const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
      };
      bool forgot = true, renumbered = false;
      LockResult r;
      {
        platform::FaultPlan plan;
        plan.on_checkpoint([&](const char* where) {
          if (std::string(where) != "entry-in-place") return;
          // Asked again until the kernel lets go: on a busy machine one request may not reach
          // the files yet.
          const auto before = ino_of(mnt + "/probe");
          for (int tries = 0; tries < 50; ++tries) {
            int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
            forgot = forgot && fd >= 0 && ::write(fd, "2", 1) == 1;
            if (fd >= 0) ::close(fd);
            if (ino_of(mnt + "/probe") != before) {
              renumbered = true;
              break;
            }
            ::usleep(20000);
          }
        });
        r = lock_folder(v, made.v);
      }
      if (!forgot || !renumbered) {
        result = 78;
      } else {
        bool ok = r.errors.empty() && r.files == files.size() && r.state == FolderState::locked;
        for (const auto& e : r.errors)
          std::fprintf(stderr, "%s: %s\n", e.item.c_str(), e.reason.c_str());
        for (const auto& [rel, content] : files) ok = ok && !fs::exists(v + "/" + rel);
        OpenResult o = unlock_folder(v, made.v, made.priv);
        ok = ok && o.errors.empty();
        for (const auto& [rel, content] : files) ok = ok && read_file(v + "/" + rel) == content;
        result = ok ? 0 : 1;
      }
    }
    return result;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount exFAT through FUSE here";
  if (code == 78) GTEST_SKIP() << "the kernel cannot be made to forget files here";
  EXPECT_EQ(code, 0);
}

// exFAT through FUSE keeps neither inode numbers nor times finer than the file system's: a
// program that rewrites a file in place at the same size while the lock runs, and leaves its
// time in the same second, looks like the file that was read. Each file is rewritten that way
// once its entry is in place and before its plain name goes: every one must stay plain, with
// the new content and the changed-file line, and the vault must open none of them over it.
TEST(UnstableInodes, ExfatFileRewrittenAtTheSameSizeAndSecondStaysPlain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const int code = on_exfat([&](const std::string& mnt) {
    const std::string v = mnt + "/v";
    fs::create_directories(v);
    std::map<std::string, std::string> files = {{"a.txt", test::noise(300, 1)},
                                                {"sub/b.bin", test::noise(CHUNK + 9, 2)}};
    for (const auto& [rel, content] : files) write_file(v + "/" + rel, content);
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    std::map<std::string, std::string> newer;
    bool rewritten = false;
    LockResult r;
    {
      platform::FaultPlan plan;
      plan.on_checkpoint([&](const char* where) {
        if (std::string(where) != "entry-in-place" || rewritten) return;
        rewritten = true;
        for (const auto& [rel, content] : files) {
          const std::string p = v + "/" + rel;
          struct stat st {};
          ::stat(p.c_str(), &st);
          std::string other = content;
          for (size_t i = 0; i < other.size(); i += 4096) other[i] = static_cast<char>(~other[i]);
          const int fd = ::open(p.c_str(), O_WRONLY);  // in place, no truncation
          if (fd < 0 || ::pwrite(fd, other.data(), other.size(), 0) !=
                            static_cast<ssize_t>(other.size()))
            std::fprintf(stderr, "rewrite of %s failed\n", rel.c_str());
          const struct timespec times[2] = {st.st_atim, st.st_mtim};
          ::futimens(fd, times);
          ::close(fd);
          newer[rel] = other;
        }
      });
      r = lock_folder(v, made.v);
    }
    bool ok = rewritten && r.errors.size() == files.size();
    for (const auto& e : r.errors) {
      std::fprintf(stderr, "%s: %s\n", e.item.c_str(), e.reason.c_str());
      ok = ok && e.reason == "檔案在加密的時候被改動了";
    }
    for (const auto& [rel, content] : newer) {
      const bool kept = fs::exists(v + "/" + rel) && read_file(v + "/" + rel) == content;
      if (!kept) std::fprintf(stderr, "%s: the newer content is gone\n", rel.c_str());
      ok = ok && kept;
    }
    OpenResult o = unlock_folder(v, made.v, made.priv);
    for (const auto& [rel, content] : newer) ok = ok && read_file(v + "/" + rel) == content;
    return ok && o.errors.empty() ? 0 : 1;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount exFAT through FUSE here";
  EXPECT_EQ(code, 0);
}

// exFAT through FUSE renames only by replacing and has no hard links: a file another program
// saves at a written-back file's place while opening moves it there is never replaced. Saved
// after the place was found free and before the move, it keeps the place and its content; the
// vault's copy takes a numbered name.
TEST(UnstableInodes, ExfatOpeningNeverReplacesAFileSavedAtThePlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const int code = on_exfat([&](const std::string& mnt) {
    const std::string v = mnt + "/v";
    fs::create_directories(v);
    write_file(v + "/notes.txt", "the vault's notes");
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    if (!lock_folder(v, made.v).errors.empty()) return 2;
    bool saved = false;
    OpenResult o;
    {
      platform::FaultPlan plan;
      plan.on_checkpoint([&](const char* where) {
        if (std::string(where) != "destination-held" || saved) return;
        saved = true;
        // Another program saves its notes the usual way: created or truncated, then written.
        const int fd = ::open((v + "/notes.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string text = "another program's notes";
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
          std::fprintf(stderr, "the other program could not save\n");
        ::close(fd);
      });
      o = unlock_folder(v, made.v, made.priv);
    }
    bool ok = saved && o.errors.empty() &&
              read_file(v + "/notes.txt") == "another program's notes" &&
              read_file(v + "/notes (1).txt") == "the vault's notes" && o.renamed.size() == 1;
    if (!ok)
      std::fprintf(stderr, "saved %d, errors %zu, notes.txt: %s\n", saved, o.errors.size(),
                   read_file(v + "/notes.txt").c_str());
    return ok ? 0 : 1;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount exFAT through FUSE here";
  EXPECT_EQ(code, 0);
}

// exFAT keeps no notes: an opening cut off there leaves partial files that only its record of
// them tells from a user's. The next locking wipes them (never encrypts them) and the folder
// opens back to exactly what it held, with nothing of the record left; a user's file at a
// partial name is kept all the same.
TEST(UnstableInodes, ExfatPartialFilesOfACutOpeningAreKnown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const int code = on_exfat([&](const std::string& mnt) {
    const std::string v = mnt + "/v";
    fs::create_directories(v);
    const std::map<std::string, std::string> files = {{"doc.bin", test::noise(3000, 5)},
                                                       {"sub/x.txt", "x"}};
    for (const auto& [rel, content] : files) write_file(v + "/" + rel, content);
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    if (!lock_folder(v, made.v).errors.empty()) return 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
      platform::FaultPlan plan;
      plan.on_checkpoint([](const char* where) {
        if (std::string(where) == "part-written") ::raise(SIGKILL);
      });
      (void)unlock_folder(v, made.v, made.priv);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status) || !fs::exists(v + "/doc.bin.~fkpart")) return 3;
    write_file(v + "/sub/mine.~fkpart", "a user's own");
    const LockResult r = lock_folder(v, made.v);
    bool ok = r.errors.empty() && r.files == 1 && state(v) == "locked" &&
              !fs::exists(v + "/doc.bin.~fkpart") && !fs::exists(v + "/sub/x.txt.~fkpart");
    const OpenResult o = unlock_folder(v, made.v, made.priv);
    ok = ok && o.errors.empty() && o.renamed.empty() && state(v) == "open";
    for (const auto& [rel, content] : files) ok = ok && read_file(v + "/" + rel) == content;
    ok = ok && read_file(v + "/sub/mine.~fkpart") == "a user's own";
    for (const auto& e : fs::recursive_directory_iterator(v)) {
      const std::string name = e.path().filename().string();
      if (name == "mine.~fkpart" || name == VAULT_FILE) continue;
      if (name.ends_with(".~fkpart") || name.find(".parts") != std::string::npos) {
        std::fprintf(stderr, "left behind: %s\n", e.path().c_str());
        ok = false;
      }
    }
    if (!ok)
      std::fprintf(stderr, "lock: %zu errors, %llu files; open: %zu errors, %zu renamed\n",
                   r.errors.size(), static_cast<unsigned long long>(r.files), o.errors.size(),
                   o.renamed.size());
    return ok ? 0 : 1;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount exFAT through FUSE here";
  EXPECT_EQ(code, 0);
}

// ---- names ---------------------------------------------------------------------------------

// Names that fill a directory entry (255 bytes) lock and open back; the partial file beside
// them takes a shortened name.
TEST_F(HazardTest, LongestNamesComeBack) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "資";  // 255 bytes
  const std::string ascii(255, 'n');
  const std::string mid(249, 'm');
  write_file(at(cjk), "cjk");
  write_file(at("sub/" + ascii), "ascii");
  write_file(at(mid), "mid");
  const test::Tree before = plain_tree();
  EXPECT_TRUE(lock().errors.empty());
  OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(plain_tree(), before);
  EXPECT_EQ(state(folder()), "open");
}

TEST(PartName, FitsInOneDirectoryEntry) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "資";
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"a.txt", "a.txt.~fkpart"},
      {std::string(247, 'x'), std::string(247, 'x') + ".~fkpart"},
      {std::string(248, 'x'), std::string(247, 'x') + ".~fkpart"},
      {std::string(255, 'x'), std::string(247, 'x') + ".~fkpart"},
      // 82 characters of 3 bytes: 246 bytes, never half a character.
      {cjk, cjk.substr(0, 246) + ".~fkpart"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside::part_name(c.name), c.want) << c.name.size();
    EXPECT_LE(inside::part_name(c.name).size(), 255u);
  }
}

// Names ending in the partial suffix are the program's only where it left them: the partial
// files of an opening that died are wiped by the next locking, while a user's files named so
// (one saved, while the folder was locked, just where opening writes its partial file, and
// one anywhere else) are never written over, and lock and open like any file.
TEST_F(HazardTest, PartialNamesAreTheProgramsOnlyWhereItLeftThem) {
  TempDir aside;
  write_file(at("a.txt"), "a");
  write_file(at("sub/b.txt"), "b");
  write_file(at("mine.~fkpart"), "a user's own");
  write_file(at("a.txt.~fkpart"), "saved while locked");
  const test::Tree expected = plain_tree();
  fs::rename(at("a.txt.~fkpart"), aside / "saved");
  const LockResult r = lock();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(state(folder()), "locked");
  fs::rename(aside / "saved", at("a.txt.~fkpart"));

  // An opening that dies once its partial files are written, before the first is in place.
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::FaultPlan plan;
    plan.on_checkpoint([](const char* where) {
      if (std::string(where) == "part-written") ::raise(SIGKILL);
    });
    (void)unlock_folder(folder(), vault.v, vault.priv);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read_file(at("a.txt.~fkpart")), "saved while locked");

  const LockResult again = lock();
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(state(folder()), "locked");
  const OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_TRUE(o.renamed.empty());
  EXPECT_EQ(plain_tree(), expected);
}

// The note that binds a written-back file to its entry, as the file carries it ("" for none).
std::string note_on(const fs::path& p) {
  char buf[4096];
  const ssize_t n = ::lgetxattr(p.c_str(), "user.fennik.made", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A copy of a file with its bytes, times and maker's note, as cp -a or rsync -aX make one.
void copy_with_note(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  write_file(to, read_file(from));
  const std::string note = note_on(from);
  ASSERT_FALSE(note.empty()) << from;
  ASSERT_EQ(::lsetxattr(to.c_str(), "user.fennik.made", note.data(), note.size(), 0), 0);
  struct stat st = stat_of(from);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// An opening of the fixture's folder that dies (SIGKILL) at the checkpoint `where`.
void open_killed_at(const std::string& folder, const NewVault& vault, const std::string& where) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::FaultPlan plan;
    plan.on_checkpoint([&](const char* at) {
      if (where == at) ::raise(SIGKILL);
    });
    (void)unlock_folder(folder, vault.v, vault.priv);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Plain copies of a locked vault's files, put back at their places with the same bytes and
// times (as a sync tool brings back stale copies before it deletes them), are someone else's:
// opening keeps them untouched and writes each entry's content beside it under a numbered
// name, deleting no entry for a file it did not write. Every byte of both stays.
TEST_F(HazardTest, PlainCopiesBesideTheEntriesAreNotTheOpeningsOwn) {
  write_file(at("a.txt"), "alpha");
  write_file(at("sub/b.bin"), test::noise(5000, 4));
  const test::Tree before = plain_tree();
  TempDir aside;
  for (const char* rel : {"a.txt", "sub/b.bin"}) {
    fs::create_directories((aside / rel).parent_path());
    fs::copy_file(at(rel), aside / rel);
    const struct stat st = stat_of(at(rel));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (aside / rel).c_str(), times, 0), 0);
  }
  ASSERT_TRUE(lock().errors.empty());
  for (const char* rel : {"a.txt", "sub/b.bin"}) {
    fs::create_directories(at(rel).parent_path());
    fs::copy_file(aside / rel, at(rel));
    const struct stat st = stat_of(aside / rel);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
  }
  const OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(o.files, 2u);
  ASSERT_EQ(o.renamed.size(), 2u);
  EXPECT_EQ(state(folder()), "open");
  test::Tree want = before;
  want["a (1).txt"] = before.at("a.txt");
  want["sub/b (1).bin"] = before.at("sub/b.bin");
  EXPECT_EQ(plain_tree(), want);
}

// An opening of the program's own that died after its files reached their places, before
// their entries went, still finishes without a duplicate: each file it left is bound to its
// entry by its maker's note. Once the entries are gone, no file keeps a note.
TEST_F(HazardTest, AnInterruptedOpeningFinishesWithoutDuplicates) {
  write_file(at("a.txt"), "alpha");
  write_file(at("sub/b.bin"), test::noise(5000, 4));
  const test::Tree before = plain_tree();
  ASSERT_TRUE(lock().errors.empty());
  open_killed_at(folder(), vault, "plain-in-place");
  EXPECT_FALSE(note_on(at("a.txt")).empty());  // in place, its entry still there
  const OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_TRUE(o.renamed.empty());
  EXPECT_EQ(state(folder()), "open");
  EXPECT_EQ(plain_tree(), before);
  EXPECT_EQ(note_on(at("a.txt")), "");
  EXPECT_EQ(note_on(at("sub/b.bin")), "");
}

// A note that no longer reads as JSON binds nothing, though every member it had is still there:
// the file it is on is a user's, kept, and the entry's content comes back beside it.
TEST_F(HazardTest, ANoteThatIsNoLongerJsonBindsNothing) {
  const struct {
    const char* what;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"cut off", [](std::string n) { return n.substr(0, n.size() - 1); }},
      {"followed by more", [](std::string n) { return n + " {}"; }},
      {"a number out of range", [](std::string n) { return n.insert(n.size() - 1, ", \"x\": 1e999"); }},
      {"not UTF-8", [](std::string n) { return n.insert(n.size() - 1, ", \"x\": \"\xff\""); }},
      {"nested too deep",
       [](std::string n) {
         return n.insert(n.size() - 1, ", \"x\": " + std::string(40, '[') + std::string(40, ']'));
       }},
  };
  write_file(at("a.txt"), "alpha");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(lock().errors.empty());
    open_killed_at(folder(), vault, "plain-in-place");
    const std::string note = c.damage(note_on(at("a.txt")));
    ASSERT_EQ(::lsetxattr(at("a.txt").c_str(), "user.fennik.made", note.data(), note.size(), 0), 0);
    const OpenResult o = open();
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.renamed, (std::vector<std::pair<std::string, std::string>>{{"a.txt", "a (1).txt"}}));
    EXPECT_EQ(read_file(at("a.txt")), "alpha");
    EXPECT_EQ(read_file(at("a (1).txt")), "alpha");
    fs::remove(at("a (1).txt"));
  }
}

// A partial file an opening left is the program's only as that very file: a copy of it
// (anywhere, under any name, with its note), the partial file moved, or the partial file edited
// in place is a user's file, locked like any other and opened back; and on opening, a user's
// file at a partial name that carries a copied note is left alone.
TEST_F(HazardTest, CopiedMovedOrEditedPartialFilesAreTheUsers) {
  write_file(at("a.txt"), "alpha");
  write_file(at("b.txt"), "bravo");
  write_file(at("c.txt"), "charlie");
  write_file(at("d.txt"), "delta");
  ASSERT_TRUE(lock().errors.empty());
  open_killed_at(folder(), vault, "part-written");
  for (const char* name : {"a", "b", "c", "d"})
    ASSERT_TRUE(fs::exists(at(std::string(name) + ".txt.~fkpart"))) << name;
  // a: edited in place; b: copied into a sub-folder and, renamed, beside it, and left as it is
  // (the program's own, wiped by the next locking); c: moved into a sub-folder; d: copied
  // aside and taken away.
  write_file(at("a.txt.~fkpart"), "alpha, edited");
  copy_with_note(at("b.txt.~fkpart"), at("copies/b.txt.~fkpart"));
  copy_with_note(at("b.txt.~fkpart"), at("draft.~fkpart"));
  fs::create_directories(at("moved"));
  fs::rename(at("c.txt.~fkpart"), at("moved/c.txt.~fkpart"));
  TempDir aside;
  copy_with_note(at("d.txt.~fkpart"), aside / "d");
  fs::remove(at("d.txt.~fkpart"));
  const LockResult r = lock();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.files, 4u);  // a's partial file, the three copies; b's own partial file wiped
  EXPECT_EQ(state(folder()), "locked");
  // While it is locked, a user saves a file where opening writes d.txt's partial file, with
  // a note copied from a real one.
  write_file(at("d.txt.~fkpart"), "a user's notes on d");
  const std::string note = note_on(aside / "d");
  ASSERT_EQ(
      ::lsetxattr(at("d.txt.~fkpart").c_str(), "user.fennik.made", note.data(), note.size(), 0),
      0);
  const OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_TRUE(o.renamed.empty());
  EXPECT_EQ(state(folder()), "open");
  EXPECT_EQ(read_file(at("a.txt")), "alpha");
  EXPECT_EQ(read_file(at("a.txt.~fkpart")), "alpha, edited");
  EXPECT_EQ(read_file(at("b.txt")), "bravo");
  EXPECT_EQ(read_file(at("copies/b.txt.~fkpart")), "bravo");
  EXPECT_EQ(read_file(at("draft.~fkpart")), "bravo");
  EXPECT_EQ(read_file(at("c.txt")), "charlie");
  EXPECT_EQ(read_file(at("moved/c.txt.~fkpart")), "charlie");
  EXPECT_EQ(read_file(at("d.txt")), "delta");
  EXPECT_EQ(read_file(at("d.txt.~fkpart")), "a user's notes on d");
  EXPECT_FALSE(fs::exists(at("b.txt.~fkpart")));
}

// A user's file named like the vault file's temporary name is content like any other, and
// saving the vault file never writes into it.
TEST_F(HazardTest, AUserFileAtTheVaultFilesTemporaryNameIsContent) {
  const std::string temp = std::string(VAULT_FILE) + ".tmp";
  write_file(at(temp), "a user's notes");
  write_file(at("a.txt"), "a");
  const test::Tree before = plain_tree();
  save_vault(folder(), vault.v);
  EXPECT_EQ(read_file(at(temp)), "a user's notes");
  EXPECT_EQ(load_vault(folder()), vault.v);
  const LockResult r = lock();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.files, 2u);
  EXPECT_EQ(r.state, FolderState::locked);
  save_vault(folder(), vault.v);
  EXPECT_TRUE(open().errors.empty());
  EXPECT_EQ(plain_tree(), before);
  EXPECT_EQ(load_vault(folder()), vault.v);
}

// On exFAT (through FUSE, as sticks are mounted here) a name with a character it does not take
// cannot come back: its entry stays, with the reason in words. Two names that differ in case
// only both come back, the second under a numbered name, even when their contents are the same.
TEST(ExfatNames, RefusedCharactersAndNamesDifferingInCase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const int code = on_exfat([&](const std::string& mnt) {
    int result = 0;
    {
      const std::string v = mnt + "/v";
      fs::create_directories(v);
      const NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
      write_file(v + "/src", "same");
      int n = 0;
      for (const char* rel : {"a?b.txt", "A.txt", "a.txt"}) {
        const Json meta = {{"t", "f"}, {"p", rel}, {"sz", 4}, {"mt", 1.5e9}, {"a", 0}};
        encrypt_entry(made.v, v + "/" + std::string(23, 'a') + std::to_string(n++) + ".fkk",
                      meta, v + "/src");
      }
      fs::remove(v + "/src");
      const OpenResult o = unlock_folder(v, made.v, made.priv);
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(v)) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      std::vector<std::string> want = {std::string(23, 'a') + "0.fkk", "A.txt",
                                       std::string(README), std::string(VAULT_FILE),
                                       "a (1).txt"};
      std::sort(want.begin(), want.end());
      const bool ok = o.files == 2 && o.errors.size() == 1 &&
                      o.errors[0].reason ==
                          "這個名稱含有這個磁碟不接受的字元（例如 ? * \" < > |），無法在這裡還原，"
                          "加密檔留著" &&
                      o.renamed.size() == 1 && names == want &&
                      read_file(v + "/a (1).txt") == "same";
      if (!ok) {
        for (const auto& e : o.errors)
          std::fprintf(stderr, "error %s: %s\n", e.item.c_str(), e.reason.c_str());
        for (const auto& name : names) std::fprintf(stderr, "name %s\n", name.c_str());
        result = 1;
      }
    }
    return result;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount exFAT through FUSE here";
  EXPECT_EQ(code, 0);
}

// A user's files carrying the read-me's name or an entry's extension are content.
TEST_F(HazardTest, UserFilesWithTheProgramsNamesAreContent) {
  write_file(at(std::string(README)), "my own notes");
  write_file(at("notes.fkk"), "not an entry");
  write_file(at("backup.fkk.tmp"), "not an entry either");
  write_file(at("sub/x.txt"), "x");
  EXPECT_EQ(state(folder()), "open");
  const test::Tree before = test::snapshot(dir.path(), [](const std::string& n) {
    return n == VAULT_FILE;
  });

  LockResult r = lock();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.files, 4u);
  EXPECT_EQ(state(folder()), "locked");
  EXPECT_FALSE(fs::exists(at("notes.fkk")));
  // The read-me that now stands there is the program's own.
  EXPECT_EQ(read_file(at(std::string(README))), "\xEF\xBB\xBF" + README_TEXT);

  OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_TRUE(o.renamed.empty());
  EXPECT_EQ(test::snapshot(dir.path(), [](const std::string& n) { return n == VAULT_FILE; }),
            before);
  EXPECT_EQ(state(folder()), "open");
}

// Entries of directories arrive under their names by a rename, like those of files: a cut
// never leaves a broken entry. A cut-off entry left by an interrupted locking is removed by
// the next operation; a user's file with a similar name is not.
TEST_F(HazardTest, CutOffEntriesNeverStay) {
  write_file(at("a/b/f.txt"), "f");
  int fd = ::inotify_init1(IN_NONBLOCK);
  ::inotify_add_watch(fd, dir.path().c_str(), IN_MOVED_TO | IN_CREATE);
  ASSERT_TRUE(lock().errors.empty());
  int renamed_in = 0, created_as_entry = 0;
  alignas(struct inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      const std::string name = ev->len ? ev->name : "";
      if (name.ends_with(".fkk")) ((ev->mask & IN_MOVED_TO) ? renamed_in : created_as_entry)++;
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  ::close(fd);
  EXPECT_EQ(renamed_in, 3);  // the file and its two folders
  EXPECT_EQ(created_as_entry, 0);

  const std::string cut = "0123456789abcdef01234567.fkk.tmp";
  const std::string empty_cut = "89abcdef0123456701234567.fkk.tmp";
  write_file(at(cut), std::string(reinterpret_cast<const char*>(FILE_MAGIC.data()), 8) + "rest");
  write_file(at(empty_cut), "");
  write_file(at("mine.fkk.tmp"), "user data");
  EXPECT_TRUE(open().errors.empty());
  EXPECT_FALSE(fs::exists(at(cut)));
  EXPECT_FALSE(fs::exists(at(empty_cut)));
  EXPECT_EQ(read_file(at("mine.fkk.tmp")), "user data");
  write_file(at(cut), std::string(reinterpret_cast<const char*>(FILE_MAGIC.data()), 8));
  EXPECT_TRUE(lock().errors.empty());
  EXPECT_FALSE(fs::exists(at(cut)));
  EXPECT_TRUE(open().errors.empty());
  EXPECT_EQ(read_file(at("mine.fkk.tmp")), "user data");
}

// ---- permissions and owners ------------------------------------------------------------------

// Permission bits come back as they were (never set-user-id or set-group-id), read-only
// folders included; owners come back when the opener may give files away, and only the
// folder's owner does.
TEST_F(HazardTest, PermissionsAndOwnersComeBack) {
  write_file(at("private/secret.txt"), "s");
  write_file(at("run.sh"), "#!/bin/sh\n");
  write_file(at("shared/readme.txt"), "r");
  write_file(at("setuid"), "x");
  // Only the superuser can take files out of a folder without write permission.
  const bool root = ::geteuid() == 0;
  if (root) write_file(at("frozen/inside.txt"), "i");
  ::chmod(at("private").c_str(), 0700);
  ::chmod(at("private/secret.txt").c_str(), 0600);
  ::chmod(at("run.sh").c_str(), 0755);
  ::chmod(at("shared").c_str(), 01777);
  ::chmod(at("shared/readme.txt").c_str(), 0644);
  ::chmod(at("setuid").c_str(), 06755);
  if (root) ::chmod(at("frozen").c_str(), 0555);
  if (root) {
    ASSERT_EQ(::chown(at("shared/readme.txt").c_str(), 65534, 65534), 0);
  }

  ::umask(0);  // a careless umask must not widen what comes back
  ASSERT_TRUE(lock().errors.empty());
  OpenResult o = open();
  ::umask(022);
  EXPECT_TRUE(o.errors.empty());
  const struct {
    const char* rel;
    unsigned mode;
  } want[] = {{"private", 0700}, {"private/secret.txt", 0600}, {"run.sh", 0755},
              {"shared", 01777}, {"shared/readme.txt", 0644},  {"setuid", 0755},
              {"frozen", 0555},  {"frozen/inside.txt", 0644}};
  for (const auto& w : want)
    if (root || std::string(w.rel).rfind("frozen", 0) != 0) {
      EXPECT_EQ(stat_of(at(w.rel)).st_mode & 07777, w.mode) << w.rel;
    }
  if (root) {
    EXPECT_EQ(read_file(at("frozen/inside.txt")), "i");
    // Another user's file goes to the folder's owner (see PlantedEntriesChooseNoOwner).
    EXPECT_EQ(stat_of(at("shared/readme.txt")).st_uid, 0u);
    EXPECT_EQ(stat_of(at("shared/readme.txt")).st_gid, 0u);
    EXPECT_EQ(stat_of(at("run.sh")).st_uid, 0u);
    ::chmod(at("frozen").c_str(), 0755);
  }
}

// Anyone who can read the vault file and write into the locked folder can add entries, and
// the owners they record: opening as the superuser gives back only the vault folder's owner,
// with the folder's group or a group of that owner's. Any other recorded owner is replaced by
// the folder's owner and group, with a warning that names the item.
TEST_F(HazardTest, PlantedEntriesChooseNoOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // The folder belongs to daemon (uid 1, group 1) with the root group (0).
  ASSERT_EQ(::chown(folder().c_str(), 1, 0), 0);
  const struct {
    const char* rel;
    bool dir;
    uint32_t uid, gid;  // recorded
    uint32_t want_uid, want_gid;
    bool warned;
  } cases[] = {
      {"own.txt", false, 1, 1, 1, 1, false},               // the owner and its own group
      {"folder-group.txt", false, 1, 0, 1, 0, false},      // the owner and the folder's group
      {"nobody.txt", false, 65534, 65534, 1, 0, true},     // another user
      {"root.txt", false, 0, 0, 1, 0, true},               // the superuser itself
      {"foreign-group.txt", false, 1, 65534, 1, 0, true},  // the owner, not its group
      {"d", true, 65534, 65534, 1, 0, true},               // a folder
  };
  write_file(dir / "src", "x");
  int n = 0;
  for (const auto& c : cases) {
    Json meta = {{"t", c.dir ? "d" : "f"}, {"p", c.rel}, {"mt", 1.5e9}, {"a", 0}};
    meta["m"] = 0777;
    meta["u"] = c.uid;
    meta["g"] = c.gid;
    if (!c.dir) meta["sz"] = 1;
    const std::string entry =
        (dir / (std::string(23, 'a') + std::to_string(n++) + ".fkk")).string();
    if (c.dir)
      encrypt_entry(vault.v, entry, meta, std::nullopt);
    else
      encrypt_entry(vault.v, entry, meta, (dir / "src").string());
  }
  fs::remove(dir / "src");
  OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  std::vector<std::string> warnings;
  for (const auto& [text, tag] : logged)
    if (tag == LogTag::warn) warnings.push_back(text);
  size_t warned = 0;
  for (const auto& c : cases) {
    const struct stat st = stat_of(at(c.rel));
    EXPECT_EQ(st.st_uid, c.want_uid) << c.rel;
    EXPECT_EQ(st.st_gid, c.want_gid) << c.rel;
    EXPECT_EQ(st.st_mode & 07777, 0777u) << c.rel;
    const std::string line = std::string("⚠ ") + c.rel + "：加密檔記的擁有者（uid " +
                             std::to_string(c.uid) + "，gid " + std::to_string(c.gid) +
                             "）不是這個資料夾的擁有者，沒有還原，改給資料夾的擁有者";
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), line), c.warned ? 1 : 0) << c.rel;
    warned += c.warned;
  }
  EXPECT_EQ(warnings.size(), warned);
}

// Entries written by a program that keeps no permissions open private to the owner.
TEST_F(HazardTest, EntriesWithoutPermissionsOpenPrivate) {
  ::umask(0);
  Json file = {{"t", "f"}, {"p", "d/a.txt"}, {"sz", 1}, {"mt", 1.5e9}, {"a", 128}};
  Json ro = {{"t", "f"}, {"p", "ro.txt"}, {"sz", 1}, {"mt", 1.5e9}, {"a", 1}};
  Json folder_rec = {{"t", "d"}, {"p", "d"}, {"mt", 1.5e9}, {"a", 16}};
  write_file(dir / "src", "x");
  encrypt_entry(vault.v, (dir / "aaaaaaaaaaaaaaaaaaaaaaaa.fkk").string(), file, (dir / "src").string());
  encrypt_entry(vault.v, (dir / "bbbbbbbbbbbbbbbbbbbbbbbb.fkk").string(), ro, (dir / "src").string());
  encrypt_entry(vault.v, (dir / "cccccccccccccccccccccccc.fkk").string(), folder_rec, std::nullopt);
  fs::remove(dir / "src");
  OpenResult o = open();
  ::umask(022);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(stat_of(at("d")).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(at("d/a.txt")).st_mode & 07777, 0600u);
  EXPECT_EQ(stat_of(at("ro.txt")).st_mode & 07777, 0400u);
}

// A file comes back with exactly its recorded bits (and, as the superuser, its recorded group),
// whatever the creation mask, and also where the folder decides otherwise for a new file: a
// default access list (which takes the mask's place) or a set-group bit (which gives the
// folder's group). As the superuser and as an ordinary user, who owns what it writes back.
TEST(RecordedBits, ComeBackWhateverTheMaskAndTheFoldersAccessList) {
  constexpr uid_t NOBODY = 65534;
  // user::rwx group::r-x other::--- as the kernel takes it (version 2, then tag, bits, id).
  const auto no_others_acl = [] {
    std::vector<uint8_t> a;
    auto put32 = [&](uint32_t x) {
      for (int i = 0; i < 4; ++i) a.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto entry = [&](uint16_t tag, uint16_t bits) {
      a.push_back(static_cast<uint8_t>(tag));
      a.push_back(static_cast<uint8_t>(tag >> 8));
      a.push_back(static_cast<uint8_t>(bits));
      a.push_back(0);
      put32(0xffffffffu);
    };
    put32(2);
    entry(0x01, 7);  // the owner
    entry(0x04, 5);  // the group
    entry(0x20, 0);  // others
    return a;
  }();
  const struct {
    const char* rel;
    unsigned mode;
  } files[] = {{"a.txt", 0644}, {"d/b.txt", 0664}, {"run.sh", 0755}, {"private.txt", 0600}};
  enum Folder { plain, acl, set_group };
  for (const bool as_root : {true, false})
    for (const Folder kind : {plain, acl, set_group})
      for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        if (kind == set_group && !as_root) continue;  // the group would be nobody's own
        SCOPED_TRACE(std::string(as_root ? "superuser" : "nobody") +
                     (kind == acl         ? ", default access list"
                      : kind == set_group ? ", set-group folder"
                                          : "") +
                     ", mask 0" + std::to_string(mask / 8 % 8) + std::to_string(mask % 8));
        TempDir dir;
        const std::string v = (dir / "v").string();
        fs::create_directories(v + "/d");
        for (const auto& f : files) {
          write_file(v + "/" + f.rel, f.rel);
          ASSERT_EQ(::chmod((v + "/" + f.rel).c_str(), f.mode), 0);
        }
        if (!as_root) {
          (void)!::lchown(dir.str().c_str(), NOBODY, NOBODY);
          (void)!::lchown(v.c_str(), NOBODY, NOBODY);
          for (auto& e : fs::recursive_directory_iterator(v))
            (void)!::lchown(e.path().c_str(), NOBODY, NOBODY);
        }
        // The whole round in a child: the mask is the process's, and the user may change.
        const pid_t pid = ::fork();
        if (pid == 0) {
          if (!as_root && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) ::_exit(77);
          NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
          if (!lock_folder(v, made.v).errors.empty()) ::_exit(10);
          if (kind == acl && ::setxattr(v.c_str(), "system.posix_acl_default", no_others_acl.data(),
                                        no_others_acl.size(), 0) != 0)
            ::_exit(77);
          if (kind == set_group &&
              (::chown(v.c_str(), 0, NOBODY) != 0 || ::chmod(v.c_str(), 02755) != 0))
            ::_exit(77);
          ::umask(mask);
          if (!unlock_folder(v, made.v, made.priv).errors.empty()) ::_exit(11);
          int wrong = 0;
          for (const auto& f : files) {
            struct stat st {};
            const gid_t group = as_root ? 0 : NOBODY;
            if (::lstat((v + "/" + f.rel).c_str(), &st) != 0 || (st.st_mode & 07777) != f.mode ||
                st.st_gid != group) {
              std::fprintf(stderr, "%s: %o group %u, want %o group %u\n", f.rel, st.st_mode & 07777,
                           st.st_gid, f.mode, group);
              ++wrong;
            }
          }
          ::_exit(wrong == 0 ? 0 : 12);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no other user or no access lists here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
}

// Opening as an ordinary user gives back a recorded group the user belongs to, on files and
// folders, and a folder's set-group bit with it: a group's members keep their access. A group
// the user is not in is not given (the kernel would refuse it), and no set-group bit follows.
TEST(RecordedBits, TheGroupComesBackForAMemberOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user in other groups";
  constexpr uid_t NOBODY = 65534;
  constexpr gid_t TEAM = 100, OTHER = 4242;
  TempDir dir;
  const std::string v = (dir / "v").string();
  fs::create_directories(v + "/team");
  fs::create_directories(v + "/elsewhere");
  write_file(v + "/shared.txt", "s");
  write_file(v + "/team/notes.txt", "n");
  write_file(v + "/foreign.txt", "f");
  struct Want {
    const char* rel;
    gid_t recorded;
    unsigned mode;
    gid_t gid_after;
    unsigned mode_after;
  } want[] = {{"shared.txt", TEAM, 0640, TEAM, 0640},
              {"team", TEAM, 02770, TEAM, 02770},
              {"team/notes.txt", TEAM, 0660, TEAM, 0660},
              {"foreign.txt", OTHER, 0640, NOBODY, 0640},
              {"elsewhere", OTHER, 02770, NOBODY, 0770}};
  (void)!::lchown(dir.str().c_str(), NOBODY, NOBODY);
  (void)!::lchown(v.c_str(), NOBODY, NOBODY);
  for (const auto& w : want) {
    ASSERT_EQ(::lchown((v + "/" + w.rel).c_str(), NOBODY, w.recorded), 0);
    ASSERT_EQ(::chmod((v + "/" + w.rel).c_str(), w.mode), 0);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {TEAM};
    if (::setgroups(1, groups) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
      ::_exit(77);
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    if (!lock_folder(v, made.v).errors.empty()) ::_exit(10);
    if (!unlock_folder(v, made.v, made.priv).errors.empty()) ::_exit(11);
    int wrong = 0;
    for (const auto& w : want) {
      struct stat st {};
      if (::lstat((v + "/" + w.rel).c_str(), &st) != 0 || st.st_gid != w.gid_after ||
          (st.st_mode & 07777) != w.mode_after) {
        std::fprintf(stderr, "%s: group %u %o, want group %u %o\n", w.rel, st.st_gid,
                     st.st_mode & 07777, w.gid_after, w.mode_after);
        ++wrong;
      }
    }
    ::_exit(wrong == 0 ? 0 : 12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become nobody in another group here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A sub-folder that cannot be listed keeps all it holds, and locking says so with the reason,
// once: not as files "added or changed while locking".
TEST(Unlisted, ASubFolderThatCannotBeListedIsReportedWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t NOBODY = 65534;
  TempDir dir;
  const std::string v = (dir / "v").string();
  write_file(v + "/a.txt", "a");
  write_file(v + "/closed/inside.txt", "kept");
  for (const std::string& p : {dir.str(), v, v + "/a.txt", v + "/closed", v + "/closed/inside.txt"})
    ASSERT_EQ(::lchown(p.c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod((v + "/closed").c_str(), 0300), 0);  // no listing, even for its owner
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(77);
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    std::vector<std::string> logged;
    LockOptions opt;
    opt.log = [&](const std::string& t, LogTag) { logged.push_back(t); };
    const LockResult r = lock_folder(v, made.v, opt);
    const bool ok = r.files == 1 && r.errors.size() == 1 && r.errors[0].item == "closed" &&
                    r.errors[0].reason.find("沒有權限") != std::string::npos &&
                    std::count(logged.begin(), logged.end(), "✘ closed：" + r.errors[0].reason) == 1 &&
                    r.plain_left == 0 && r.state == FolderState::partial;
    if (!ok)
      std::fprintf(stderr, "files %llu, errors %zu, plain left %llu\n",
                   static_cast<unsigned long long>(r.files), r.errors.size(),
                   static_cast<unsigned long long>(r.plain_left));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod((v + "/closed").c_str(), 0700);
  EXPECT_EQ(read_file(v + "/closed/inside.txt"), "kept");
}

// ---- sparse files --------------------------------------------------------------------------

// A sparse file is wiped where it holds data only, and comes back sparse. On a small real
// file system, filling its holes with zeros would not fit.
TEST(SparseFiles, WipedWhereTheyHoldDataAndOpenedSparse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const int code = test::in_child_on_small_tmpfs("48m", [&](const std::string& mnt) {
    const std::string v = mnt + "/v";
    fs::create_directories(v);
    // 32 MiB long, 8 KiB of data in two places.
    const std::string data = test::noise(4096, 5);
    {
      int fd = ::open((v + "/disk.img").c_str(), O_WRONLY | O_CREAT, 0644);
      bool wrote = ::pwrite(fd, data.data(), data.size(), 1 << 20) == 4096 &&
                   ::pwrite(fd, data.data(), data.size(), (32 << 20) - 4096) == 4096;
      ::close(fd);
      if (!wrote) ::_exit(2);
    }
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    LockResult r = lock_folder(v, made.v);
    if (!r.errors.empty() || state(v) != "locked") ::_exit(3);
    OpenResult o = unlock_folder(v, made.v, made.priv);
    if (!o.errors.empty()) ::_exit(4);
    std::string back = read_file(v + "/disk.img");
    std::string want(32u << 20, '\0');
    std::memcpy(want.data() + (1 << 20), data.data(), 4096);
    std::memcpy(want.data() + (32 << 20) - 4096, data.data(), 4096);
    if (back != want) ::_exit(5);
    struct stat st {};
    ::stat((v + "/disk.img").c_str(), &st);
    return st.st_blocks * 512 <= 64 * 1024 ? 0 : 6;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
  EXPECT_EQ(code, 0);
}

// ---- overlayfs --------------------------------------------------------------------------------

// A vault on overlayfs whose folders lie in the lower layer (a container's image, a live
// system): such a folder cannot be renamed (EXDEV, without redirect_dir), yet every one of them
// is locked and goes, and the folder opens back as it was.
TEST(Overlay, FoldersOfTheLowerLayerAreLockedAndGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  const int code = test::in_child_on_small_tmpfs("64m", [&](const std::string& mnt) {
    for (const char* d : {"/lower/v/a/b", "/lower/v/c", "/lower/v/empty", "/upper", "/work",
                          "/merged"})
      fs::create_directories(mnt + d);
    write_file(mnt + "/lower/v/a/b/deep.txt", "deep");
    write_file(mnt + "/lower/v/a/one.bin", test::noise(70000, 9));
    write_file(mnt + "/lower/v/c/two.txt", "two");
    write_file(mnt + "/lower/v/top.txt", "top");
    const std::string opts = "lowerdir=" + mnt + "/lower,upperdir=" + mnt +
                             "/upper,workdir=" + mnt + "/work,redirect_dir=off";
    if (::mount("overlay", (mnt + "/merged").c_str(), "overlay", 0, opts.c_str()) != 0)
      return 77;
    const std::string v = mnt + "/merged/v";
    // What the lower layer gives: its folders cannot be moved.
    if (::rename((v + "/c").c_str(), (v + "/c2").c_str()) == 0 || errno != EXDEV) return 78;
    const test::Tree before = test::snapshot(v, [](const std::string&) { return false; });
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    const LockResult r = lock_folder(v, made.v);
    if (!r.errors.empty()) {
      for (const auto& e : r.errors) std::fprintf(stderr, "%s: %s\n", e.item.c_str(), e.reason.c_str());
      return 2;
    }
    if (r.files != 4 || r.dirs != 4 || state(v) != "locked") return 3;
    for (auto& e : fs::directory_iterator(v))
      if (e.is_directory()) return 4;
    const OpenResult o = unlock_folder(v, made.v, made.priv);
    if (!o.errors.empty() || o.files != 4 || state(v) != "open") return 5;
    const auto ours = [](const std::string& n) { return n == VAULT_FILE; };
    return test::snapshot(v, ours) == before ? 0 : 6;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs and an overlayfs in a private namespace here";
  if (code == 78) GTEST_SKIP() << "this kernel's overlayfs moves lower folders (redirect_dir)";
  EXPECT_EQ(code, 0) << "the first step that failed";
}

// ---- one bad entry is one failed item --------------------------------------------------------

// Entries that are not entries, or whose metadata authenticates but has the wrong shape, or
// whose key the library refuses: each is that entry's error, naming it, in opening and in the
// integrity check alike; every other entry opens.
TEST_F(HazardTest, EachBadEntryFailsAlone) {
  write_file(at("good/one.txt"), "one");
  write_file(at("two.txt"), "two");
  ASSERT_TRUE(lock().errors.empty());
  auto sealed = [&](const std::string& name, const Json& meta) {
    encrypt_entry(vault.v, (dir / name).string(), meta, std::nullopt);
  };
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"a00000000000000000000000.fkk", [&](const std::string& n) { fs::create_directory(at(n)); },
       "不是加密檔：a00000000000000000000000.fkk"},
      {"a10000000000000000000000.fkk",
       [&](const std::string& n) { fs::create_symlink("/etc/passwd", at(n)); },
       "不是加密檔：a10000000000000000000000.fkk"},
      {"a20000000000000000000000.fkk",
       [&](const std::string& n) { ::mkfifo(at(n).c_str(), 0600); },
       "不是加密檔：a20000000000000000000000.fkk"},
      {"a30000000000000000000000.fkk",
       [&](const std::string& n) { sealed(n, {{"t", "f"}, {"p", "x.txt"}, {"sz", "3"}}); },
       "加密檔記的資料格式不對：a30000000000000000000000.fkk"},
      {"a40000000000000000000000.fkk",
       [&](const std::string& n) { sealed(n, {{"t", "f"}, {"p", "w.txt"}, {"sz", {1}}}); },
       "加密檔記的資料格式不對：a40000000000000000000000.fkk"},
      {"a50000000000000000000000.fkk",
       [&](const std::string& n) { sealed(n, {{"t", "f"}, {"p", "y.txt"}, {"sz", 0}, {"mt", "x"}}); },
       "加密檔記的資料格式不對：a50000000000000000000000.fkk"},
      {"a60000000000000000000000.fkk",
       [&](const std::string& n) {
         sealed(n, {{"t", "f"}, {"p", "z.txt"}, {"sz", 0}});
         std::string b = read_file(at(n));
         std::fill(b.begin() + 8, b.begin() + 40, '\0');
         write_file(at(n), b);
       },
       "加密檔被改過或不屬於這個資料夾：a60000000000000000000000.fkk"},
  };
  for (const auto& c : cases) c.make(c.name);

  for (const auto& c : cases) {
    try {
      verify_entry(vault.priv, vault.v, (dir / c.name).string());
      ADD_FAILURE() << c.name << " passed the check";
    } catch (const VaultError& e) {
      EXPECT_EQ(e.what(), c.reason);
    }
  }
  OpenResult o = open();
  EXPECT_EQ(o.files, 2u);
  ASSERT_EQ(o.errors.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(o.errors[i].item, cases[i].name);
    EXPECT_EQ(o.errors[i].reason, cases[i].reason);
  }
  EXPECT_EQ(read_file(at("good/one.txt")), "one");
  EXPECT_EQ(read_file(at("two.txt")), "two");
}

// Opening learns each entry's head once, while sorting directories before files, and writes
// the entries back later. An entry changed in between is judged by what it is then: a new
// entry opens as itself, a damaged one fails alone and stays.
TEST_F(HazardTest, EntriesChangedAfterSortingAreJudgedAsTheyAreThen) {
  const std::vector<std::string> names = {"new.txt", "garbage.txt", "chunk.txt", "same.txt"};
  for (const auto& n : names) write_file(at("d/" + n), "old content of " + n);
  ASSERT_TRUE(lock().errors.empty());
  std::map<std::string, std::string> entry_of;  // recorded name -> entry path
  for (const auto& e : locked_entries(folder())) {
    const Json meta = entry_meta(vault.priv, vault.v, e);
    if (meta["t"] == "f") entry_of[fs::path(meta["p"].get<std::string>()).filename()] = e;
  }
  ASSERT_EQ(entry_of.size(), names.size());

  const std::string src = (dir.path().parent_path() / "changed-src").string();
  write_file(src, "a longer, different content written after sorting");
  const struct {
    std::string name;
    std::function<void(const std::string& entry)> change;
    std::string content;  // expected afterwards; empty when the entry must fail and stay
    std::string reason;
  } cases[] = {
      {"new.txt",
       [&](const std::string& e) {
         Json m = entry_meta(vault.priv, vault.v, e);
         m["sz"] = fs::file_size(src);
         encrypt_entry(vault.v, e, m, src);
       },
       "a longer, different content written after sorting", ""},
      {"garbage.txt",
       [&](const std::string& e) {
         std::string b = read_file(e);
         std::fill(b.begin() + 8, b.end(), 'x');
         write_file(e, b);
       },
       "", ""},
      {"chunk.txt",
       [&](const std::string& e) {
         std::string b = read_file(e);
         b[b.size() - 3] ^= 1;
         write_file(e, b);
       },
       "", "加密檔內容被改過或不完整：d/chunk.txt"},
      {"same.txt", [](const std::string&) {}, "old content of same.txt", ""},
  };
  {
    platform::FaultPlan plan;
    bool changed = false;
    plan.on_checkpoint([&](const char* where) {
      if (std::string(where) != "entries-sorted" || changed) return;
      changed = true;
      for (const auto& c : cases) c.change(entry_of.at(c.name));
    });
    const OpenResult o = open();
    ASSERT_TRUE(changed);
    std::map<std::string, std::string> failed;  // entry path -> reason
    for (const auto& e : o.errors) failed[(dir / e.item).string()] = e.reason;
    for (const auto& c : cases) {
      const std::string& e = entry_of.at(c.name);
      if (c.content.empty()) {
        EXPECT_TRUE(failed.count(e)) << c.name;
        if (!c.reason.empty()) {
          EXPECT_EQ(failed[e], c.reason);
        }
        EXPECT_TRUE(fs::exists(e)) << c.name;
        EXPECT_FALSE(fs::exists(at("d/" + c.name))) << c.name;
      } else {
        EXPECT_FALSE(failed.count(e)) << c.name << ": " << failed[e];
        EXPECT_EQ(read_file(at("d/" + c.name)), c.content);
        EXPECT_FALSE(fs::exists(e)) << c.name;
      }
    }
    EXPECT_EQ(o.files, 2u);
    EXPECT_EQ(o.errors.size(), 2u);
  }
  fs::remove(src);
}

// ---- a folder that cannot be listed ---------------------------------------------------------

TEST_F(HazardTest, AFolderThatCannotBeListedIsAnError) {
  const std::string gone = (dir / "nope").string();
  EXPECT_THROW(lock_folder(gone, vault.v), OsError);
  EXPECT_THROW(unlock_folder(gone, vault.v, vault.priv), OsError);
}

}  // namespace
}  // namespace fk
