// The power goes at every call of a lock and of an open; each kind of call fails at every
// position. A fault plan (fk_core/platform/faults.h) undoes whatever was not forced to disk
// when the power goes, so these tests see a missing or misplaced sync that a killed process
// never shows. After each cut or failure the same operation runs again, and the folder must
// open back to exactly the tree it held, with nothing lost and nothing left behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include "fk_core/durable.h"
#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"
#include "test_util.h"
#include "tree.h"

namespace fk {
namespace {

using platform::Call;
using platform::FaultPlan;

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
namespace pf = platform;

// ---- the plan's own model of a disk ----------------------------------------------------------

// What comes back after a cut, for each way of leaving a file: a name is forced by syncing its
// directory after it changed, data by syncing the file.
TEST(FaultPlanModel, WhatACutKeeps) {
  struct Case {
    const char* what;
    std::function<void(const pf::Dir&)> work;
    std::map<std::string, std::string> after;  // name -> content; the rest of the folder is gone
  };
  const Case cases[] = {
      {"created, written, never forced",
       [](const pf::Dir& d) { d.create_file("n").write("new", 3); },
       {{"old", "old data"}}},
      {"data forced, name not",
       [](const pf::Dir& d) {
         pf::File f = d.create_file("n");
         f.write("new", 3);
         f.sync_data();
       },
       {{"old", "old data"}}},
      {"name forced, data not",
       [](const pf::Dir& d) {
         pf::File f = d.create_file("n");
         f.write("new", 3);
         d.sync();
       },
       {{"old", "old data"}, {"n", ""}}},
      {"the whole file system forced, then more data",
       [](const pf::Dir& d) {
         pf::File f = d.create_file("n");
         f.write("new", 3);
         d.rename("old", "was old");
         d.sync_fs();
         f.write(" and more", 9);
       },
       {{"was old", "old data"}, {"n", "new"}}},
      {"data forced, then name, then more data",
       [](const pf::Dir& d) {
         pf::File f = d.create_file("n");
         f.write("new", 3);
         f.sync_data();
         d.sync();
         f.write(" and more", 9);
       },
       {{"old", "old data"}, {"n", "new"}}},
      {"an old file overwritten, not forced",
       [](const pf::Dir& d) { d.open_read_write("old").write("OLD", 3); },
       {{"old", "old data"}}},
      {"an old file overwritten and forced",
       [](const pf::Dir& d) {
         pf::File f = d.open_read_write("old");
         f.write("OLD", 3);
         f.sync_data();
       },
       {{"old", "OLD data"}}},
      {"renamed, not forced",
       [](const pf::Dir& d) { d.rename("old", "moved"); },
       {{"old", "old data"}}},
      {"renamed and forced",
       [](const pf::Dir& d) {
         d.rename("old", "moved");
         d.sync();
       },
       {{"moved", "old data"}}},
      {"renamed onto another, not forced",
       [](const pf::Dir& d) {
         pf::File f = d.create_file("n");
         f.write("new", 3);
         f.sync_data();
         d.sync();
         d.rename("n", "old");
       },
       {{"old", "old data"}, {"n", "new"}}},
      {"deleted, not forced",
       [](const pf::Dir& d) { d.remove_file("old"); },
       {{"old", "old data"}}},
      {"overwritten, forced, deleted, not forced",
       [](const pf::Dir& d) {
         pf::File f = d.open_read_write("old");
         f.write("XXXXXXXX", 8);
         f.sync_data();
         d.remove_file("old");
       },
       {{"old", "XXXXXXXX"}}},
      {"deleted and forced",
       [](const pf::Dir& d) {
         d.remove_file("old");
         d.sync();
       },
       {}},
      {"a folder made, a file forced in it, the folder's name not",
       [](const pf::Dir& d) {
         pf::Dir sub = d.child("sub", true);
         pf::File f = sub.create_file("in");
         f.write("x", 1);
         f.sync_data();
         sub.sync();
       },
       {{"old", "old data"}}},
      {"a folder removed, not forced",
       [](const pf::Dir& d) {
         (void)d.child("sub", true);
         d.sync();
         d.remove_dir("sub");
       },
       {{"old", "old data"}, {"sub/", ""}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "old", "old data");
    ::chmod((dir / "old").c_str(), 0640);
    struct stat before {};
    ::stat((dir / "old").c_str(), &before);
    {
      FaultPlan plan;
      c.work(pf::Dir::open(dir.str()));
      plan.cut_now();
      EXPECT_THROW(pf::Dir::open(dir.str()).create_file("late"), platform::PowerCut) << c.what;
      plan.power_on();
    }
    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      now[e.is_directory() ? name + "/" : name] = e.is_directory() ? "" : read_file(e.path());
    }
    EXPECT_EQ(now, c.after) << c.what;
    if (c.after.count("old") && c.after.at("old") == "old data") {
      struct stat after {};
      ::stat((dir / "old").c_str(), &after);
      EXPECT_EQ(after.st_mode & 07777, 0640u) << c.what;
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what;
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
    }
  }
}

TEST(FaultPlanModel, FailuresCutsAndSkips) {
  TempDir dir;
  FaultPlan plan;
  const pf::Dir d = pf::Dir::open(dir.str());
  // The second write fails with the chosen error, and only that one.
  plan.fail(Call::write, 2, std::errc::no_space_on_device);
  pf::File f = d.create_file("a");
  f.write("1", 1);
  try {
    f.write("2", 1);
    ADD_FAILURE() << "the second write went through";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  f.write("3", 1);
  EXPECT_EQ(read_file(dir / "a"), "13");
  EXPECT_EQ(plan.calls(Call::write), 3u);
  EXPECT_EQ(plan.calls(Call::create), 1u);
  // A skipped sync forces nothing.
  plan.skip_sync(1);
  f.sync_data();
  d.sync();
  EXPECT_EQ(plan.syncs(),
            (std::vector<std::string>{"data " + (dir / "a").string() + " (skipped)",
                                      "dir " + dir.str()}));
  // A file deleted while holding data never forced is listed.
  d.remove_file("a");
  EXPECT_EQ(plan.deleted_unforced(), std::vector<std::string>{(dir / "a").string()});
  // The power goes at the chosen call and stays off.
  plan.cut_at(plan.calls() + 2);
  pf::File g = d.create_file("b");
  EXPECT_THROW(g.write("x", 1), platform::PowerCut);
  EXPECT_THROW(d.rename("b", "c"), platform::PowerCut);
  EXPECT_TRUE(plan.power_off());
  plan.power_on();
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(plan.calls(), 0u);
}

// ---- folder operations -----------------------------------------------------------------------

bool only_vault(const std::string& name) { return name == VAULT_FILE; }

// A small tree with what can go wrong: nested folders, an empty file and folder, a file over
// one chunk, a read-only file and names that are not ASCII.
// The plan decides what lasts, so the disk under the trees does not matter: a file system in
// memory, mounted in a mount namespace of this process's own (thousands of trees come and
// go, and deleting is slow on a disk mounted with discard), or /tmp where none can be had.
std::string scratch_base() {
  static const std::string base = [] {
    static std::string dir = test::make_temp_dir().string();
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m") == 0) {
      std::atexit([] {
        ::umount2(dir.c_str(), MNT_DETACH);
        ::rmdir(dir.c_str());
      });
      return dir;
    }
    ::rmdir(dir.c_str());
    return std::string("/tmp");
  }();
  return base;
}

// Permission bits of every item below `root` (the vault file left out).
std::map<std::string, unsigned> modes_of(const fs::path& root) {
  std::map<std::string, unsigned> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel == VAULT_FILE) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[rel] = st.st_mode & 07777;
  }
  return out;
}

struct SmallTree {
  std::unique_ptr<TempDir> dir;
  std::optional<NewVault> vault;
  test::Tree original;
  std::map<std::string, unsigned> original_modes;

  SmallTree() {
    dir = std::make_unique<TempDir>(scratch_base());
    vault = create_vault(dir->str(), "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    write_file(at("a/b/c/deep.txt"), "deep down");
    write_file(at("a/b/big.bin"), test::noise(CHUNK + 4097, 3));
    write_file(at("a/empty"), "");
    write_file(at("報告 ✓/筆記.txt"), "中文內容");
    write_file(at("read-only.txt"), "keep me");
    ::chmod(at("read-only.txt").c_str(), 0444);
    write_file(at("top.txt"), "top");
    fs::create_directories(at("a/nothing here"));
    // Permissions that keep the owner out are given last, after everything below is back.
    fs::create_directories(at("a/closed"));
    ::chmod(at("a/closed").c_str(), 0500);
    original = test::snapshot(dir->path(), only_vault);
    original_modes = modes_of(dir->path());
  }
  fs::path at(const std::string& rel) const { return *dir / rel; }
  std::string folder() const { return dir->str(); }

  LockResult lock() const { return lock_folder(folder(), vault->v); }
  OpenResult open() const { return unlock_folder(folder(), vault->v, vault->priv); }

  // "" when the folder holds exactly entries, the vault file and the read-me.
  std::string check_locked() const {
    if (state(folder()) != "locked") return "state " + state(folder());
    for (const auto& e : fs::directory_iterator(dir->path())) {
      const std::string name = e.path().filename().string();
      if (name == VAULT_FILE || name == README) continue;
      if (!(e.is_regular_file() && name.size() == 28 && name.ends_with(".fkk")))
        return "left behind: " + name;
    }
    return "";
  }

  // "" when the folder holds exactly the original tree again (and the vault file): contents,
  // permissions and, unless `times` is false, modification times of files.
  std::string check_original(bool times = true) const {
    test::Tree now = test::snapshot(dir->path(), only_vault);
    const std::map<std::string, unsigned> modes = modes_of(dir->path());
    if (!times)
      for (auto& [rel, item] : now)
        if (original.count(rel)) item.mtime = original.at(rel).mtime;
    if (now == original && modes == original_modes) return "";
    std::string diff;
    for (const auto& [rel, item] : original) {
      auto it = now.find(rel);
      if (it == now.end())
        diff += " lost " + rel + ";";
      else if (!(it->second == item))
        diff += " changed " + rel + ";";
      else if (modes.count(rel) && modes.at(rel) != original_modes.at(rel))
        diff += " permissions of " + rel + ";";
    }
    for (const auto& [rel, item] : now)
      if (!original.count(rel)) diff += " left behind " + rel + ";";
    return diff;
  }
};

std::string describe(const std::vector<ItemError>& errors) {
  std::string out;
  for (const auto& e : errors) out += " " + e.item + ": " + e.reason + ";";
  return out;
}

enum class Op { lock, open };

// One run: `op` on a fresh small tree (locked first for an open), all under one plan, so that
// no step waits for a real disk.
// Which directories the system wrote out on its own before the power went, in its own order:
// none, only the folder itself, or every one but the folder. Entries and the top-level items
// live in the folder, everything else below it, so these are the orders that matter.
// `all_but`: every directory but one, for showing what one directory's forced write is for.
// `data`: the data of every file, whatever was forced, and no names: what the system writes out
// on its own in between its commits of names.
enum class WrittenBack { none, folder, below, data, all_but };
using Way = BatchForcer::Way;

// The way batches are forced, chosen for one run and given back to the file system after it.
struct WayForRun {
  explicit WayForRun(Way way) { BatchForcer::choose_way_for_tests(way); }
  ~WayForRun() { BatchForcer::choose_way_for_tests(std::nullopt); }
};

struct Run {
  Op op = Op::lock;
  uint64_t cut = 0;   // the call the power goes at; 0: just after the operation returned
  uint64_t skip = 0;  // the forced write left out; 0: none
  bool then_open = false;  // after the cut, open at once instead of running `op` again
  WrittenBack back = WrittenBack::none;
  std::string except = {};  // for all_but: the directory not written back, below the folder
                            // ("" for the folder itself, else "/a/b")
  Way way = Way::whole_fs;
};

struct Outcome {
  std::string bad;                // "" when the tree came back whole with nothing left behind
  std::vector<std::string> calls;  // what the first run called, when it was not cut
  std::string folder;
};

// The power goes during (or right after) the operation and comes back; then the same
// operation runs again (or the folder is opened) and the folder must open back to exactly the
// tree it held.
Outcome cut_and_rerun(const Run& run) {
  Outcome out;
  WayForRun way(run.way);
  FaultPlan plan;
  SmallTree t;
  out.folder = t.folder();
  if (run.op == Op::open && !t.lock().errors.empty()) return {"the first lock failed", {}, ""};
  plan.settle();
  if (run.cut) plan.cut_at(run.cut);
  if (run.skip) plan.skip_sync(run.skip);
  bool returned = false;  // the operation reported what it did before the power went
  try {
    const std::vector<ItemError> errors =
        run.op == Op::lock ? t.lock().errors : t.open().errors;
    if (!errors.empty()) out.bad = "errors without a fault:" + describe(errors);
    out.calls = plan.call_log();
    returned = true;
    plan.cut_now();
  } catch (const platform::PowerCut&) {
  }
  if (!plan.deleted_unforced().empty())
    out.bad += " deleted with data never forced: " + plan.deleted_unforced().front();
  const std::string folder = t.folder();
  try {
    switch (run.back) {
      case WrittenBack::none:
        plan.power_on();
        break;
      case WrittenBack::folder:
        plan.power_on([&](const std::string& d) { return d == folder; });
        break;
      case WrittenBack::below:
        plan.power_on([&](const std::string& d) { return d != folder; });
        break;
      case WrittenBack::data:
        plan.power_on({}, true);
        break;
      case WrittenBack::all_but:
        plan.power_on([&](const std::string& d) { return d != folder + run.except; });
        break;
    }
  } catch (const std::logic_error& e) {
    return {e.what(), {}, folder};
  }
  if (!out.bad.empty()) return out;
  auto fail = [&](std::string what) {
    out.bad = std::move(what);
    return out;
  };
  // What an operation reported as done lasts: right after it returned, the folder is as it
  // said, before anything runs again.
  if (returned && run.op == Op::lock) {
    if (std::string bad = t.check_locked(); !bad.empty())
      return fail("after a lock that reported success: " + bad);
  } else if (returned) {
    if (state(t.folder()) != "open")
      return fail("after an open that reported success: state " + state(t.folder()));
    if (std::string bad = t.check_original(); !bad.empty())
      return fail("after an open that reported success:" + bad);
  }
  if (run.op == Op::lock && !run.then_open) {
    LockResult again = t.lock();
    if (!again.errors.empty()) return fail("locking again:" + describe(again.errors));
    if (std::string bad = t.check_locked(); !bad.empty()) return fail("after locking again: " + bad);
  } else if (run.op == Op::open) {
    OpenResult again = t.open();
    if (!again.errors.empty()) return fail("opening again:" + describe(again.errors));
    if (!again.renamed.empty()) return fail("opening again renamed " + again.renamed[0].second);
    if (state(t.folder()) != "open") return fail("opened again to state " + state(t.folder()));
    return fail(t.check_original());
  }
  OpenResult opened = t.open();
  if (!opened.errors.empty()) return fail("opening:" + describe(opened.errors));
  if (!opened.renamed.empty()) return fail("opening renamed " + opened.renamed[0].second);
  if (state(t.folder()) != "open") return fail("opened to state " + state(t.folder()));
  return fail(t.check_original());
}

// The calls of one uncut run. FK_SHOW_CALLS=1 lists them by number, to tell what a failing
// cut cut.
std::vector<std::string> calls_of(Op op, Way way, std::string* folder = nullptr) {
  const Outcome o = cut_and_rerun({op, 0, 0, false, WrittenBack::none, "", way});
  EXPECT_EQ(o.bad, "");
  if (std::getenv("FK_SHOW_CALLS") && !o.calls.empty())
    for (size_t i = 0; i < o.calls.size(); ++i) std::printf("%4zu %s\n", i + 1, o.calls[i].c_str());
  if (folder) *folder = o.folder;
  return o.calls;
}

const char* name_of(WrittenBack b) {
  return b == WrittenBack::none     ? "nothing written back"
         : b == WrittenBack::folder ? "the folder written back"
         : b == WrittenBack::below  ? "all below the folder written back"
         : b == WrittenBack::data   ? "the files' data written back"
                                    : "all but that directory written back";
}

std::string name_of(Way way) { return way == Way::whole_fs ? "WholeFs" : "EachFile"; }

void cut_at_every_call(Op op, bool then_open, WrittenBack back, Way way) {
  const uint64_t n = calls_of(op, way).size();
  ASSERT_GT(n, 30u);
  for (uint64_t k = 1; k <= n + 1; ++k)  // n + 1: the power goes just after the operation
    EXPECT_EQ(cut_and_rerun({op, k, 0, then_open, back, "", way}).bad, "")
        << "power cut at call " << k << ", " << name_of(back);
}

// Each way a batch is made durable (the whole file system at once, or each file), with each
// order in which the system may have written things out on its own.
class PowerCut : public ::testing::TestWithParam<std::tuple<WrittenBack, Way>> {
 protected:
  void cut(Op op, bool then_open) {
    cut_at_every_call(op, then_open, std::get<0>(GetParam()), std::get<1>(GetParam()));
  }
};

TEST_P(PowerCut, AtEveryCallOfALock) { cut(Op::lock, false); }

TEST_P(PowerCut, AtEveryCallOfAnOpen) { cut(Op::open, false); }

// The machine lost power while locking; once it is back, the user opens the folder.
TEST_P(PowerCut, AtEveryCallOfALockThenOpened) { cut(Op::lock, true); }

INSTANTIATE_TEST_SUITE_P(
    , PowerCut,
    ::testing::Combine(::testing::Values(WrittenBack::none, WrittenBack::folder, WrittenBack::below,
                                         WrittenBack::data),
                       ::testing::Values(Way::whole_fs, Way::each_file)),
    [](const auto& param_info) {
      const WrittenBack back = std::get<0>(param_info.param);
      return name_of(std::get<1>(param_info.param)) + (back == WrittenBack::none     ? "NothingBack"
                                                       : back == WrittenBack::folder ? "FolderBack"
                                                       : back == WrittenBack::below  ? "BelowBack"
                                                                                     : "DataBack");
    });

// Every forced write of a lock and of an open is needed: with any one of them left out, some
// cut loses or damages a file, brings back one that should be gone, or leaves a wipe's zeros in
// memory only (a file deleted with data never forced). Cuts before the left-out write behave
// as without the skip, so each sweep starts right after it.
//
// One forced write of each may be beyond what the plan can see: the last forced write before
// the final one in a lock when it is one of the folder alone (for the entries of the top-level
// folders), and the forced write of the folder before the final one in an open when each
// directory is forced on its own. What depends
// on each is itself a change of the folder (the top-level folders' removal; the entries'
// deletion), and the plan keeps or loses a directory's changes as one, as a journaling file
// system does. They stay for file systems that write one directory's changes out of order.
void every_forced_write_counts(Op op, Way way) {
  std::string folder;
  const std::vector<std::string> calls = calls_of(op, way, &folder);
  const std::string folder_sync = "sync_dir " + folder;
  // The last forced write is the one that makes what the operation reports last; the one the
  // plan cannot see comes before it.
  uint64_t last = 0;
  for (uint64_t at = 1; at <= calls.size(); ++at)
    if (calls[at - 1].starts_with("sync_")) last = at;
  uint64_t beyond = 0;  // the call of the one forced write the plan cannot see
  for (uint64_t at = 1; at < last; ++at) {
    if (calls[at - 1] == folder_sync) beyond = at;
    if (calls[at - 1].starts_with("sync_fs ")) beyond = 0;  // forces more than the folder
  }
  uint64_t s = 0;
  for (uint64_t at = 1; at <= calls.size(); ++at) {
    if (!calls[at - 1].starts_with("sync_")) continue;
    ++s;
    // The directory a skipped directory sync was for, as the runs of the sweep name it.
    const std::string synced = calls[at - 1].starts_with("sync_dir ")
                                   ? calls[at - 1].substr(std::string("sync_dir ").size())
                                   : "";
    std::string found;
    for (uint64_t k = at + 1; k <= calls.size() + 1 && found.empty(); ++k) {
      for (WrittenBack back : {WrittenBack::none, WrittenBack::folder, WrittenBack::below,
                               WrittenBack::data, WrittenBack::all_but}) {
        if (back == WrittenBack::all_but && synced.empty()) continue;
        // Each run has a folder of its own: the same directory is named below it.
        const std::string except = synced.empty() ? "" : synced.substr(folder.size());
        const std::string bad = cut_and_rerun({op, k, s, false, back, except, way}).bad;
        if (!bad.empty()) {
          found = "cut at " + std::to_string(k) + ", " + name_of(back) + ":" + bad;
          break;
        }
      }
    }
    if (std::getenv("FK_SHOW_CALLS"))
      std::printf("without %s (call %lu): %s\n", calls[at - 1].c_str(),
                  static_cast<unsigned long>(at), found.empty() ? "no cut fails" : found.c_str());
    if (at == beyond)
      EXPECT_EQ(found, "") << "the plan now sees what " << calls[at - 1] << " is for";
    else
      EXPECT_NE(found, "") << "no cut needs " << calls[at - 1] << " (call " << at << ")";
  }
  EXPECT_GE(s, 2u);
}

class ForcedWrites : public ::testing::TestWithParam<Way> {};

TEST_P(ForcedWrites, EveryOneOfALockCounts) { every_forced_write_counts(Op::lock, GetParam()); }

TEST_P(ForcedWrites, EveryOneOfAnOpenCounts) { every_forced_write_counts(Op::open, GetParam()); }

INSTANTIATE_TEST_SUITE_P(, ForcedWrites, ::testing::Values(Way::whole_fs, Way::each_file),
                         [](const auto& param_info) { return name_of(param_info.param); });

// More files in a batch than are kept open for forcing one by one: those forced early count as
// forced too, and none is left out. The power goes right after the lock and again right after
// the open; each runs again once it is back (as after any cut), and every file must be there as
// it was.
TEST(ForcedEarly, ABatchLargerThanTheFilesKeptOpen) {
  WayForRun way(Way::each_file);
  FaultPlan plan;
  const auto dir = std::make_unique<TempDir>(scratch_base());
  const NewVault vault = create_vault(dir->str(), "abcd1234", ScryptParams{test::TEST_N, 8, 1});
  for (int i = 0; i < 300; ++i)
    write_file(*dir / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)),
               test::noise(100 + static_cast<size_t>(i), static_cast<unsigned>(i)));
  const test::Tree original = test::snapshot(dir->path(), only_vault);
  plan.settle();

  ASSERT_TRUE(lock_folder(dir->str(), vault.v).errors.empty());
  plan.cut_now();
  plan.power_on();
  ASSERT_TRUE(lock_folder(dir->str(), vault.v).errors.empty());
  EXPECT_EQ(state(dir->str()), "locked");
  ASSERT_TRUE(unlock_folder(dir->str(), vault.v, vault.priv).errors.empty());
  plan.cut_now();
  plan.power_on();
  const OpenResult again = unlock_folder(dir->str(), vault.v, vault.priv);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_TRUE(again.renamed.empty());
  EXPECT_EQ(state(dir->str()), "open");
  EXPECT_EQ(test::snapshot(dir->path(), only_vault), original);
}

// ---- injected failures ---------------------------------------------------------------------

// The error each kind of call fails with: a full disk where something is written, a refusal
// where a name or an attribute changes.
std::errc error_for(Call kind) {
  switch (kind) {
    case Call::create:
    case Call::write:
    case Call::sync_file:
    case Call::sync_dir:
    case Call::sync_fs:
      return std::errc::no_space_on_device;
    default:
      return std::errc::permission_denied;
  }
}

// The nth call of `kind` fails during a lock (or an open) of the small tree. Every file stays
// whole; every item reported carries the reason of the injected error; a run that reports
// nothing did all its work; and the next run completes it. "" when all of that holds.
std::string fail_and_rerun(Op op, Call kind, uint64_t nth, Way way) {
  WayForRun chosen(way);
  FaultPlan plan;
  SmallTree t;
  if (op == Op::open && !t.lock().errors.empty()) return "the first lock failed";
  plan.settle();
  const std::errc err = error_for(kind);
  const std::string reason = item_reason(OsError(static_cast<int>(err), "x"));
  plan.fail(kind, nth, err);
  std::vector<ItemError> errors;
  bool ended = false;
  try {
    errors = op == Op::lock ? t.lock().errors : t.open().errors;
  } catch (const std::system_error& e) {
    if (e.code() != err) return std::string("ended by another error: ") + e.what();
    ended = true;
  }
  for (const auto& e : errors) {
    if (e.reason != reason) return "reason for " + e.item + ": " + e.reason;
    const bool known = op == Op::lock ? t.original.count(e.item) > 0
                                      : e.item.size() == 28 && e.item.ends_with(".fkk");
    if (!known) return "an error for " + e.item;
  }
  for (const auto& [rel, item] : t.original) {
    if (item.kind != 'f' || !fs::exists(t.at(rel))) continue;
    if (read_file(t.at(rel)) != item.content) return "damaged in place: " + rel;
  }
  // Two failures are not worth failing an item for, by design: a time that cannot be set on
  // a written-back file, and a read-me that cannot be deleted.
  const bool times_may_differ = op == Op::open && kind == Call::set_times;
  if (op == Op::open && kind == Call::remove && state(t.folder()) == "open")
    (void)fs::remove(t.at(std::string(README)));
  if (!ended && errors.empty()) {
    // Nothing reported: nothing may be left undone.
    if (op == Op::lock) {
      if (std::string bad = t.check_locked(); !bad.empty()) return "reported nothing, yet " + bad;
    } else if (std::string bad = t.check_original(!times_may_differ); !bad.empty()) {
      return "reported nothing, yet" + bad;
    }
  }
  if (op == Op::lock) {
    LockResult again = t.lock();
    if (!again.errors.empty()) return "locking again:" + describe(again.errors);
    if (std::string bad = t.check_locked(); !bad.empty()) return "after locking again: " + bad;
  }
  OpenResult opened = t.open();
  if (!opened.errors.empty()) return "opening:" + describe(opened.errors);
  if (!opened.renamed.empty()) return "opening renamed " + opened.renamed[0].second;
  if (state(t.folder()) != "open") return "opened to state " + state(t.folder());
  return t.check_original(!times_may_differ);
}

void fail_at_every_position(Op op, Way way) {
  std::map<Call, uint64_t> count;
  for (const auto& c : calls_of(op, way))
    for (Call kind : platform::ALL_CALLS)
      if (c.starts_with(std::string(platform::call_name(kind)) + " ")) ++count[kind];
  for (Call kind : platform::ALL_CALLS)
    for (uint64_t nth = 1; nth <= count[kind]; ++nth)
      EXPECT_EQ(fail_and_rerun(op, kind, nth, way), "")
          << platform::call_name(kind) << " #" << nth << " failing";
}

class InjectedFailure : public ::testing::TestWithParam<Way> {};

TEST_P(InjectedFailure, EveryCallOfALockFailingOnce) {
  fail_at_every_position(Op::lock, GetParam());
}

TEST_P(InjectedFailure, EveryCallOfAnOpenFailingOnce) {
  fail_at_every_position(Op::open, GetParam());
}

INSTANTIATE_TEST_SUITE_P(, InjectedFailure, ::testing::Values(Way::whole_fs, Way::each_file),
                         [](const auto& param_info) { return name_of(param_info.param); });

}  // namespace
}  // namespace fk
