// The deletion guard, tried by an ordinary user: root is not stopped by permission bits, so
// the attempts run in forked children that drop to the unprivileged user "nobody".
#include "fk_core/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fk_core/folder.h"
#include "fk_core/vault_store.h"
#include "mounts.h"
#include "test_util.h"

namespace fk {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Serves as both user id and group id, in as_nobody() and in chown_tree().
constexpr uid_t NOBODY = 65534;
// Exit code by which a child says it could not set up its case. It lies above 63, the highest
// value the attempts' bits can add up to, so the two cannot be confused.
constexpr int SKIP = 77;

// Runs `body` in a child as the user nobody; returns its exit code.
int as_nobody(const std::function<int()>& body) {
  // The child works on a copy of the test's memory: what `body` changes in captured variables is
  // lost, and only files and the exit code reach the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user id is no longer root's, setgid() would be refused.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(SKIP);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128, so a crash never passes for the 0 of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// lchown() changes a link itself, not what it points to. A failed change is ignored here.
void chown_tree(const fs::path& root, uid_t uid) {
  (void)!::lchown(root.c_str(), uid, uid);
  for (auto& e : fs::recursive_directory_iterator(root))
    (void)!::lchown(e.path().c_str(), uid, uid);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Keeps the permission, set-id and sticky bits and drops the file type, so results compare
  // directly with values such as 0444.
  return st.st_mode & 07777;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ::chmod(root.path().c_str(), 0755);
    write_file(root / "v/a.txt", "alpha");
    write_file(root / "v/sub/b.txt", "bravo");
    vault.emplace(create_vault(folder(), "abcd1234", ScryptParams{test::TEST_N, 8, 1}));
    if (!guard_supported(folder())) GTEST_SKIP() << "no user extended attributes here";
  }
  std::string folder() const { return (root / "v").string(); }
  TempDir root;
  // Optional because the vault can only be made in SetUp(), once the folder has its files; it
  // stays empty when the test is skipped before that.
  std::optional<NewVault> vault;
};

TEST_F(GuardTest, AGuardedVaultCannotBeDeletedOrChangedByItsOwner) {
  chown_tree(root.path(), NOBODY);
  // The owner locks with protection.
  ASSERT_EQ(as_nobody([&] {
              LockOptions opt;
              opt.protect = true;
              LockResult r = lock_folder(folder(), vault->v, opt);
              const bool guarded = r.guard.kind == GuardOutcome::Kind::applied;
              return guarded && state(folder()) == "locked" ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(is_guarded(folder()));
  const std::string entry = locked_entries(folder()).front();

  // Each attempt that succeeds sets a bit.
  auto attempts = [&] {
    // The exit code tells which attempts worked: 9, for example, means the entry was deleted (1)
    // and a new file created (8).
    int got_through = 0;
    if (::unlink(entry.c_str()) == 0) got_through |= 1;
    if (::unlink(vault_path(folder()).c_str()) == 0) got_through |= 2;
    // Opened without O_TRUNC, so a successful open is counted without emptying the entry the later
    // attempts use.
    int fd = ::open(entry.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0) {
      got_through |= 4;
      ::close(fd);
    }
    fd = ::open((folder() + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) {
      got_through |= 8;
      ::close(fd);
    }
    // With an error code remove_all() reports a refusal there instead of throwing, so the
    // remaining attempt still runs.
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (!fs::exists(folder())) got_through |= 16;
    // Renaming needs write permission on the folder, not on the file, so this tries the folder's
    // protection.
    if (::rename(entry.c_str(), (folder() + "/renamed.fkk").c_str()) == 0) got_through |= 32;
    return got_through;
  };
  EXPECT_EQ(as_nobody(attempts), 0);
  EXPECT_EQ(state(folder()), "locked");

  // The program's own saves pass through the guard and leave it in place.
  ASSERT_EQ(as_nobody([&] {
              set_password(folder(), vault->v, vault->priv, "New-pass-2",
                           ScryptParams{test::TEST_N, 8, 1});
              return is_guarded(folder()) ? 0 : 1;
            }),
            0);
  // Loaded afresh from disk, since the password was changed in a child and the parent's vault->v
  // does not show it.
  EXPECT_EQ(unlock_password(load_vault(folder()), "New-pass-2"), vault->priv);

  // Opening lifts it: the owner can create and delete again.
  ASSERT_EQ(as_nobody([&] {
              OpenResult r = unlock_folder(folder(), vault->v, vault->priv);
              if (!r.errors.empty() || is_guarded(folder())) return 1;
              const std::string f = folder() + "/new.txt";
              int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0644);
              if (fd < 0) return 2;
              ::close(fd);
              // Each failure has its own code: 1 for opening errors or a guard left on, 2 for a
              // refused creation, 3 for a refused deletion.
              return ::unlink(f.c_str()) == 0 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(test::read_file(root / "v/sub/b.txt"), "bravo");
}

TEST_F(GuardTest, APartlyLockedFolderIsNeverGuarded) {
  // A third file beside a.txt and sub/b.txt, so that stopping early leaves files unlocked.
  write_file(root / "v/c.txt", "charlie");
  LockOptions opt;
  opt.protect = true;
  bool one_done = false;  // stop once the first file is through
  opt.progress = [&](uint64_t, uint64_t) { one_done = true; };
  opt.cancel = [&] { return one_done; };
  LockResult r = lock_folder(folder(), vault->v, opt);
  EXPECT_EQ(r.guard.kind, GuardOutcome::Kind::not_tried);
  EXPECT_FALSE(is_guarded(folder()));
  EXPECT_EQ(state(folder()), "partial");
  LockResult plain = lock_folder(folder(), vault->v);  // protection not asked for
  EXPECT_EQ(plain.guard.kind, GuardOutcome::Kind::not_tried);
  EXPECT_FALSE(is_guarded(folder()));
}

TEST_F(GuardTest, LiftingGivesBackExactlyWhatWasTaken) {
  lock_folder(folder(), vault->v);
  const std::string entry = locked_entries(folder()).front();
  ::chmod(entry.c_str(), 0664);
  // Taken after the entry was set to 0664, so there are group write and others' read bits whose
  // return can be checked.
  const mode_t folder_mode = mode_of(folder()), entry_mode = mode_of(entry),
               vault_mode = mode_of(vault_path(folder()));
  EXPECT_EQ(guard(folder()), std::nullopt);
  // Were the second call to record the modes afresh, it would note the read-only ones, and lifting
  // would leave the entry at 0444.
  EXPECT_EQ(guard(folder()), std::nullopt);  // twice: one record
  EXPECT_EQ(mode_of(entry), 0444u);
  EXPECT_EQ(mode_of(folder()) & 0222, 0u);
  // Someone else takes the read permission of others away while it is guarded: that stays.
  ::chmod(entry.c_str(), 0440);
  unguard(folder());
  EXPECT_FALSE(is_guarded(folder()));
  EXPECT_EQ(mode_of(folder()), folder_mode);
  // Lifting adds back the write bits taken, not the whole old mode: 0440 becomes 0660, which is
  // 0664 without others' read.
  EXPECT_EQ(mode_of(entry), entry_mode & ~0004u);
  EXPECT_EQ(mode_of(vault_path(folder())), vault_mode);
  unguard(folder());  // nothing to lift: nothing changes
  EXPECT_EQ(mode_of(folder()), folder_mode);
}

TEST(GuardUnsupported, AFileSystemWithoutUserAttributesLocksNormally) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir root;
  const std::string mnt = (root / "ram").string();
  fs::create_directories(mnt);
  // The mount is made in a child so that the private namespace does not touch the test process.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!test::private_mounts().empty() ||
        ::mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr) != 0)
      ::_exit(SKIP);
    const std::string v = mnt + "/v";
    fs::create_directories(v);
    write_file(v + "/a.txt", "alpha");
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    // Where ramfs does take user attributes, the refusal can't be provoked and the case is
    // skipped.
    if (guard_supported(v)) ::_exit(SKIP);
    LockOptions opt;
    opt.protect = true;
    LockResult r = lock_folder(v, made.v, opt);
    // A refused guard must not fail the locking: the reason is reported, yet the one file is
    // locked.
    const bool ok =
        r.guard ==
            GuardOutcome{
                GuardOutcome::Kind::refused,
                "這顆磁碟不是 NTFS（例如 FAT32／exFAT 隨身碟），沒有權限功能，擋不了刪除"} &&
        state(v) == "locked" && !is_guarded(v) && r.files == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  // Skipping has to be declared here, as a GTEST_SKIP() in the child would not reach the parent's
  // test result.
  if (code == SKIP) GTEST_SKIP() << "cannot mount ramfs in a private mount namespace here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace fk
