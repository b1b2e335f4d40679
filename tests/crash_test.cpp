// A process that dies anywhere while locking or opening loses nothing: the operation is run in
// a child process that kills itself with SIGKILL at a chosen moment, then completed in this
// process, and the folder must open back to exactly the original files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fk_core/entry.h"
#include "fk_core/folder.h"
#include "fk_core/platform/faults.h"
#include "fk_core/vault_store.h"
#include "test_util.h"
#include "tree.h"

namespace fk {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

int g_kill_at = 0;
int g_calls = 0;
const char* g_kill_where = nullptr;

void count_and_maybe_die() {
  if (++g_calls == g_kill_at) ::raise(SIGKILL);
}

void on_checkpoint(const char* where) {
  if (g_kill_where && std::string(where) == g_kill_where) count_and_maybe_die();
}

// Runs `op` in a child that dies at the k-th progress call (where == nullptr) or the k-th
// checkpoint named `where`. Returns true when the child was killed, false when it finished.
bool run_killed(const std::function<void(const Progress&)>& op, int k, const char* where) {
  pid_t pid = ::fork();
  if (pid == 0) {
    g_kill_at = k;
    g_calls = 0;
    g_kill_where = where;
    platform::FaultPlan plan;
    plan.on_checkpoint(on_checkpoint);
    Progress progress = [&](uint64_t, uint64_t) {
      if (!where) count_and_maybe_die();
    };
    op(progress);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool skipped(const std::string& name) {
  // Our own files, and entries cut off while being written (left alone by design).
  return name == VAULT_FILE || name == README || name.ends_with(".fkk.tmp");
}

class CrashTest : public ::testing::Test {
 protected:
  std::unique_ptr<TempDir> dir;
  std::optional<NewVault> vault;
  test::Tree original;

  void fresh() {
    dir = std::make_unique<TempDir>();
    vault = create_vault(dir->str(), "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    for (int i = 0; i < 6; ++i)
      write_file(dir->path() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"),
                 std::string(100 + i, static_cast<char>('a' + i)));
    std::string big(3 * CHUNK + 77, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    write_file(dir->path() / "d1/deeper/big.bin", big);
    write_file(dir->path() / ".hidden", "h");
    write_file(dir->path() / "empty", "");
    fs::create_directories(dir->path() / "emptydir");
    original = test::snapshot(dir->path(), skipped);
  }

  void lock_here(const Progress& p = {}) {
    LockOptions opt;
    opt.progress = p;
    lock_folder(dir->str(), vault->v, opt);
  }
  void open_here(const Progress& p = {}) {
    OpenOptions opt;
    opt.progress = p;
    unlock_folder(dir->str(), vault->v, vault->priv, opt);
  }
  void expect_original(const std::string& what) {
    EXPECT_EQ(test::snapshot(dir->path(), skipped), original) << what;
    EXPECT_EQ(state(dir->str()), "open") << what;
  }
};

TEST_F(CrashTest, KilledWhileLocking) {
  struct Point {
    int k;
    const char* where;
  };
  std::vector<Point> points;
  for (int k = 1; k <= 12; ++k) points.push_back({k, nullptr});
  for (int k = 1; k <= 3; ++k) points.push_back({k, "entry-in-place"});
  for (const auto& pt : points) {
    fresh();
    const std::string what =
        std::string(pt.where ? pt.where : "progress") + " #" + std::to_string(pt.k);
    EXPECT_TRUE(run_killed([&](const Progress& p) { lock_here(p); }, pt.k, pt.where)) << what;
    lock_here();
    EXPECT_EQ(state(dir->str()), "locked") << what;
    open_here();
    expect_original(what);
  }
}

TEST_F(CrashTest, KilledWhileOpening) {
  struct Point {
    int k;
    const char* where;
  };
  std::vector<Point> points;
  for (int k = 1; k <= 12; ++k) points.push_back({k, nullptr});
  for (int k = 1; k <= 3; ++k) points.push_back({k, "plain-in-place"});
  for (const auto& pt : points) {
    fresh();
    lock_here();
    const std::string what =
        std::string(pt.where ? pt.where : "progress") + " #" + std::to_string(pt.k);
    EXPECT_TRUE(run_killed([&](const Progress& p) { open_here(p); }, pt.k, pt.where)) << what;
    open_here();
    expect_original(what);
  }
}

TEST_F(CrashTest, KilledTwice) {
  // Locking dies, opening of the half-locked folder dies, then both are completed.
  fresh();
  EXPECT_TRUE(run_killed([&](const Progress& p) { lock_here(p); }, 1, "entry-in-place"));
  EXPECT_TRUE(run_killed([&](const Progress& p) { open_here(p); }, 1, "plain-in-place"));
  open_here();
  lock_here();
  open_here();
  expect_original("twice");
}

}  // namespace
}  // namespace fk
