// Locking and opening whole folders.
#include "fk_core/folder.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "fk_core/entry.h"
#include "fk_core/errors.h"
#include "fk_core/vault_store.h"
#include "mounts.h"
#include "test_util.h"
#include "tree.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The vault file stays in the folder while it is open and the read-me comes and goes with locking,
// so snapshots are given this test to keep both out of a before-and-after comparison.
bool is_ours(const std::string& name) { return name == VAULT_FILE || name == README; }

// GoogleTest builds a new fixture for each test, so a test starts with its own temporary folder,
// its own vault and an empty log.
class FolderTest : public ::testing::Test {
 protected:
  // Must stay declared above vault: members are initialised in this order, and create_vault writes
  // into this folder.
  TempDir dir;
  NewVault vault = create_vault(dir.str(), "abcd1234", ScryptParams{test::TEST_N, 8, 1});
  // Both lock() and open() append here and neither clears it, so a test that does both sees the
  // lines of both, in order.
  std::vector<std::pair<std::string, LogTag>> logged;

  std::string folder() const { return dir.str(); }
  fs::path at(const std::string& rel) const { return dir / rel; }

  // A hidden file in the top level, 2,097,275 bytes two levels down, exactly 2 x CHUNK one
  // level down, an empty file and an empty sub-folder.
  void make_scenario() {
    write_file(at(".hidden"), "hidden words");
    // No directory is made beforehand: write_file has to create "a/b" itself.
    write_file(at("a/b/big.bin"), test::noise(2097275, 1));
    // Exactly two chunks, so the data ends on a chunk boundary instead of in a shorter last chunk.
    write_file(at("a/two.bin"), test::noise(2 * CHUNK, 2));
    write_file(at("empty.txt"), "");
    fs::create_directories(at("emptydir"));
    // Comes after the write, which would set a new modification time. The fractions .125 and .5
    // are exact in binary, so rounding of the literals cannot blur a comparison.
    platform::set_times(at("a/two.bin").string(), 1500000000.125, 1500000000.5);
  }

  test::Tree plain_tree() const { return test::snapshot(dir.path(), is_ours); }

  // Callbacks left out are passed on empty, so lock_folder has to cope with empty ones. The log
  // lambda refers to this fixture and is only needed while the call runs.
  LockResult lock(bool wipe = true, CancelFn cancel = {}, Progress progress = {}) {
    LockOptions opt;
    opt.log = [&](const std::string& t, LogTag tag) { logged.emplace_back(t, tag); };
    opt.wipe = wipe;
    opt.cancel = std::move(cancel);
    opt.progress = std::move(progress);
    return lock_folder(folder(), vault.v, opt);
  }
  // Opening takes vault.priv as well, whereas locking above gets by with vault.v alone.
  OpenResult open(CancelFn cancel = {}) {
    OpenOptions opt;
    opt.log = [&](const std::string& t, LogTag tag) { logged.emplace_back(t, tag); };
    opt.cancel = std::move(cancel);
    return unlock_folder(folder(), vault.v, vault.priv, opt);
  }
  // The order is whatever the directory iterator yields, so callers may test names but not
  // positions.
  std::vector<std::string> top_names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  // Files and directories both get an entry, so the result compares with files plus dirs of a
  // LockResult.
  size_t count_entries() const { return locked_entries(folder()).size(); }
  // Searches sub-folders too, because an opened file is written at its own depth and a leftover
  // could lie beside it.
  bool any_partial() const {
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().string().ends_with(".~fkpart")) return true;
    return false;
  }
};

TEST_F(FolderTest, WholeFolderLocksAndOpensBackIdentically) {
  make_scenario();
  const test::Tree before = plain_tree();
  EXPECT_EQ(state(folder()), "open");
  uint64_t last_done = 0, last_total = 0;
  // Progress may repeat a value but must not go backwards, and the last report has to reach the
  // announced total.
  LockResult r = lock(true, {}, [&](uint64_t d, uint64_t t) {
    EXPECT_GE(d, last_done);
    last_done = d;
    last_total = t;
  });
  // The files are .hidden, a/b/big.bin, a/two.bin and empty.txt; the directories are a, a/b and
  // emptydir.
  EXPECT_EQ(r.files, 4u);
  EXPECT_EQ(r.dirs, 3u);
  // The 12 is the length of "hidden words"; empty.txt adds nothing to the bytes though it counts
  // as a file.
  EXPECT_EQ(r.bytes, 2097275u + 2 * CHUNK + 12);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.links.empty());
  EXPECT_EQ(r.guard.kind, GuardOutcome::Kind::not_tried);
  EXPECT_EQ(last_done, last_total);
  EXPECT_EQ(state(folder()), "locked");
  // Four files and three directories make seven entries.
  EXPECT_EQ(count_entries(), 7u);

  // Nothing plain is left: no plain name, no piece of plain content, no wiping name.
  const std::vector<std::string> secrets = {"hidden words",
                                            test::noise(2097275, 1).substr(5000, 64),
                                            test::noise(2 * CHUNK, 2).substr(7000, 64),
                                            "big.bin",
                                            "two.bin",
                                            "emptydir",
                                            "empty.txt",
                                            ".hidden"};
  for (auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    // A file about to be wiped is first renamed to a name starting with '~', so such a name here
    // would be a wipe that did not finish.
    EXPECT_NE(name[0], '~') << name;
    // The original directories must be gone as well: entries lie flat in the top level and the
    // tree lives on only inside them.
    EXPECT_TRUE(e.is_regular_file()) << name;
    const std::string content = read_file(e.path());
    // Plain names are searched for in the contents too, which would show an entry that stores its
    // path unencrypted.
    for (const auto& s : secrets) {
      EXPECT_EQ(name.find(s), std::string::npos) << name;
      EXPECT_EQ(content.find(s), std::string::npos) << name;
    }
  }
  // The file starts with the three-byte UTF-8 byte order mark, which README_TEXT itself does not
  // contain.
  EXPECT_EQ(read_file(at(std::string(README))), "\xEF\xBB\xBF" + README_TEXT);
  EXPECT_EQ(std::count(README_TEXT.begin(), README_TEXT.end(), '\n'), 7);

  OpenResult o = open();
  EXPECT_EQ(o.files, 4u);
  EXPECT_EQ(o.dirs, 3u);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_TRUE(o.renamed.empty());
  EXPECT_EQ(state(folder()), "open");
  // Once the last entry is opened, the read-me goes too.
  EXPECT_FALSE(fs::exists(at(std::string(README))));
  test::Tree after = plain_tree();
  // Writing files back changes their directories' times again: directories compare by kind.
  EXPECT_EQ(after, before);
  // Covers both runs: neither locking nor opening logs anything when no item fails.
  EXPECT_TRUE(logged.empty());
}

// Whole blocks of zeros come back as holes; a file that ends in them, or holds nothing else,
// still comes back with its whole size.
// The lock's start check is given the largest plain file from the lock's own walk. A refusal
// changes nothing, not even what a cut-off locking left in the top level (which the lock itself
// takes away); a check that passes is asked once and the lock goes on as without it.
TEST_F(FolderTest, TheStartCheckSeesTheLargestFileAndARefusalChangesNothing) {
  make_scenario();
  const std::string cut = "0123456789abcdef01234567.fkk.tmp";
  write_file(at(cut), "");
  const test::Tree before = plain_tree();
  for (const bool pass : {false, true}) {
    std::vector<uint64_t> asked;
    LockOptions opt;
    opt.starting = [&](uint64_t largest) {
      asked.push_back(largest);
      return pass;
    };
    const LockResult r = lock_folder(folder(), vault.v, opt);
    EXPECT_EQ(asked, std::vector<uint64_t>({2097275}));
    EXPECT_EQ(r.refused, !pass);
    if (!pass) {
      EXPECT_EQ(plain_tree(), before);
      EXPECT_EQ(state(folder()), "open");
      EXPECT_EQ(count_entries(), 0u);
    } else {
      EXPECT_TRUE(r.errors.empty());
      EXPECT_EQ(r.files, 4u);
      EXPECT_EQ(state(folder()), "locked");
      EXPECT_FALSE(fs::exists(at(cut)));
    }
  }
  EXPECT_TRUE(open().errors.empty());
  test::Tree back = before;
  back.erase(cut);
  EXPECT_EQ(plain_tree(), back);
}

// Whole blocks of zeros come back as holes; a file that ends in them, or holds nothing else,
// still comes back with its whole size.
TEST_F(FolderTest, RunsOfZerosComeBackWithTheirSize) {
  // Three blocks of 4096 bytes. In tail.bin the 5000 noise bytes end inside the second block, so
  // only the third and fourth are wholly zero and a short run of 904 zeros follows. In middle.bin
  // the five bytes of "start" shift the run, leaving two whole zero blocks between mixed ones.
  const std::string zeros(3 * 4096, '\0');
  const struct {
    const char* rel;
    std::string content;
  } cases[] = {
      {"tail.bin", test::noise(5000, 3) + zeros},
      {"only-zeros.bin", zeros},
      {"one-block.bin", zeros.substr(0, 4096)},
      {"head.bin", zeros + "end"},
      {"middle.bin", "start" + zeros + "end"},
      {"chunk-then-zeros.bin", test::noise(CHUNK, 4) + std::string(CHUNK + 4096, '\0')},
  };
  for (const auto& c : cases) write_file(at(c.rel), c.content);
  const test::Tree before = plain_tree();
  // Stops here on failure: a file that was not locked would still be plain, and the content checks
  // below would pass without an entry having been read.
  ASSERT_TRUE(lock().errors.empty());
  ASSERT_TRUE(open().errors.empty());
  for (const auto& c : cases) {
    // A hole at the end adds no written bytes, so the size has to be set explicitly; checking it
    // apart from the content shows that case clearly.
    EXPECT_EQ(fs::file_size(at(c.rel)), c.content.size()) << c.rel;
    EXPECT_EQ(read_file(at(c.rel)), c.content) << c.rel;
  }
  EXPECT_EQ(plain_tree(), before);
}

// A name opening could not give back as it is (one that is not UTF-8, or holds ":" or "\\")
// leaves that file or folder plain, with the reason; everything else is locked.
TEST_F(FolderTest, ANameThatCannotBeRecordedStaysPlain) {
  const std::vector<std::string> files = {"bad\xff.txt", "over\xc0\xaf.txt", "cut\xe5\xa0.txt",
                                          "a:b.txt", "back\\slash.txt"};
  for (const std::string& f : files) write_file(at("sub/" + f), f);
  fs::create_directories(at("empty\xed\xa0\x80"));
  write_file(at("sub/報告 2024.txt"), "kept as a name");
  const LockResult r = lock();
  const std::string reason = "這個名稱含有「:」、「\\」或無效的字元，加密後無法原樣還原，已略過";
  std::set<std::pair<std::string, std::string>> failed, expected;
  for (const ItemError& e : r.errors) failed.emplace(e.item, e.reason);
  for (const std::string& f : files) expected.emplace("sub/" + f, reason);
  expected.emplace("empty\xed\xa0\x80", reason);
  EXPECT_EQ(failed, expected);
  EXPECT_EQ(r.files, 1u);
  for (const std::string& f : files) EXPECT_EQ(read_file(at("sub/" + f)), f);
  EXPECT_TRUE(fs::is_directory(at("empty\xed\xa0\x80")));
  EXPECT_FALSE(fs::exists(at("sub/報告 2024.txt")));
  EXPECT_EQ(state(folder()), "partial");
  EXPECT_TRUE(open().errors.empty());
  EXPECT_EQ(read_file(at("sub/報告 2024.txt")), "kept as a name");
}

TEST_F(FolderTest, APerItemFailureLeavesExactlyThatFilePlain) {
  make_scenario();
  const test::Tree before = plain_tree();
  // The immutable flag stops even root from changing, renaming or deleting the file, which
  // ordinary permission bits would not.
  if (std::system(("chattr +i '" + at("a/two.bin").string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available on this file system";
  LockResult r = lock();
  // Cleared before any assertion, since a failing ASSERT returns at once and would leave a file
  // that nobody can delete in the temporary folder.
  std::system(("chattr -i '" + at("a/two.bin").string() + "'").c_str());
  const std::string reason = "被別的程式開著或沒有權限（先關掉用到它的程式）";
  ASSERT_EQ(r.errors, (std::vector<ItemError>{{"a/two.bin", reason}}));
  // A log line is the cross, the item's relative path, a full-width colon and the same reason that
  // the result carries.
  EXPECT_EQ(logged,
            (std::vector<std::pair<std::string, LogTag>>{{"✘ a/two.bin：" + reason, LogTag::err}}));
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.dirs, 2u);  // a/b and emptydir; "a" still holds the file
  EXPECT_EQ(read_file(at("a/two.bin")), test::noise(2 * CHUNK, 2));
  EXPECT_EQ(state(folder()), "partial");
  // Three files and two directories were locked; a/two.bin and its parent "a" have no entry yet.
  EXPECT_EQ(count_entries(), 5u);

  // A second run takes up only what is still plain: the one file, and then "a", which is now
  // empty.
  LockResult again = lock();
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(again.files, 1u);
  EXPECT_EQ(again.dirs, 1u);
  EXPECT_EQ(state(folder()), "locked");
  open();
  EXPECT_EQ(plain_tree(), before);
}

TEST_F(FolderTest, DamagedAndHostileEntriesAreReportedAndKept) {
  make_scenario();
  const test::Tree before = plain_tree();
  lock();
  // Damage the largest entry near its end, and add an entry that points outside.
  std::string biggest;
  // Picks the largest entry by size on disk, so the damage hits file data and not a small entry
  // that is mostly metadata.
  for (const auto& e : locked_entries(folder()))
    if (biggest.empty() || fs::file_size(e) > fs::file_size(biggest)) biggest = e;
  const std::string good = read_file(biggest);
  std::string bad = good;
  // Flips a single bit ten bytes before the end. The length stays the same, so only a check of the
  // content can notice, and by then most of the file has been decrypted.
  bad[bad.size() - 10] ^= 0x20;
  write_file(biggest, bad);
  write_file(dir.path().parent_path() / "src-for-escape", "escape");
  // The path climbs one level out of the folder, and 6 is the length of "escape", so nothing but
  // the place is wrong with this entry.
  Json meta = Json::object();
  meta["t"] = "f";
  meta["p"] = "../逃出去.txt";
  meta["sz"] = 6;
  const std::string hostile = (dir / "ffffffffffffffffffffffff.fkk").string();
  // Made with the real vault, so it decrypts properly. Opening therefore has to judge the path
  // after decryption and cannot count on a failure to decrypt.
  encrypt_entry(vault.v, hostile, meta, (dir.path().parent_path() / "src-for-escape").string());
  fs::remove(dir.path().parent_path() / "src-for-escape");

  OpenResult o = open();
  // An ASSERT, because the next line indexes both errors. They are compared as a set since their
  // order is not fixed.
  ASSERT_EQ(o.errors.size(), 2u);
  std::set<std::string> failed = {o.errors[0].item, o.errors[1].item};
  // Opening reports the entry's file name, whereas locking reports the plain relative path.
  EXPECT_EQ(failed, (std::set<std::string>{fs::path(biggest).filename().string(),
                                           "ffffffffffffffffffffffff.fkk"}));
  EXPECT_TRUE(fs::exists(biggest));
  EXPECT_TRUE(fs::exists(hostile));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "逃出去.txt"));
  EXPECT_FALSE(any_partial());
  // The other entries did open: a failed entry does not stop the run, so plain files and two
  // entries now stand side by side.
  EXPECT_EQ(state(folder()), "partial");
  for (const auto& [text, tag] : logged) {
    EXPECT_EQ(tag, LogTag::err);
    EXPECT_EQ(text.rfind("✘ ", 0), 0u);
  }

  // With the good bytes back, the same entry opens, and together with the files from the first
  // opening it completes the original tree.
  write_file(biggest, good);
  fs::remove(hostile);
  OpenResult o2 = open();
  EXPECT_TRUE(o2.errors.empty());
  EXPECT_EQ(plain_tree(), before);
}

// Files a user named like partial files (none of them left by an opening) are content.
TEST_F(FolderTest, UsersPartialNamesAreLockedLikeAnyFile) {
  write_file(at("keep.txt"), "keep");
  write_file(at("x.~fkpart"), "mine");
  write_file(at("sub/y.~fkpart"), "mine too");
  LockResult r = lock();
  EXPECT_EQ(r.files, 3u);
  EXPECT_TRUE(r.errors.empty());
  // Would be "partial" if the two files had been passed over as leftovers but still counted as
  // content.
  EXPECT_EQ(state(folder()), "locked");
  EXPECT_TRUE(open().errors.empty());
  EXPECT_EQ(read_file(at("x.~fkpart")), "mine");
  EXPECT_EQ(read_file(at("sub/y.~fkpart")), "mine too");
  EXPECT_EQ(read_file(at("keep.txt")), "keep");
}

TEST_F(FolderTest, StoppingDuringALargeFileLeavesItPlain) {
  write_file(at("a_small.txt"), "small");
  write_file(at("big.bin"), test::noise(3 * CHUNK, 3));
  fs::create_directories(at("emptydir"));
  // Progress feeds the stop condition. It has to pass one CHUNK, far more than the five bytes of
  // a_small.txt, so the stop falls inside big.bin with part of its three chunks still to do.
  uint64_t done = 0;
  LockResult r = lock(
      true, [&] { return done > CHUNK; }, [&](uint64_t d, uint64_t) { done = d; });
  EXPECT_EQ(r.files, 1u);
  EXPECT_EQ(r.dirs, 0u);  // the directory phase is skipped
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(read_file(at("big.bin")), test::noise(3 * CHUNK, 3));
  EXPECT_TRUE(fs::is_directory(at("emptydir")));
  // An entry exists, so the read-me is written even though the run was stopped.
  EXPECT_TRUE(fs::exists(at(std::string(README))));
  // An entry is written under a .tmp name first; the one begun for big.bin has to be removed on
  // stopping.
  for (const auto& name : top_names()) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(state(folder()), "partial");

  // Stopping an opening after the first entry.
  lock();
  // Counts calls of the cancel function, not entries: the first call sees 0 and lets one entry
  // through, the second sees 1 and stops.
  int entries_done = 0;
  OpenResult o = open([&] { return entries_done++ >= 1; });
  EXPECT_EQ(o.files + o.dirs, 1u);
  EXPECT_EQ(state(folder()), "partial");
  EXPECT_FALSE(any_partial());
}

TEST_F(FolderTest, OpeningIntoATakenPlaceRenames) {
  write_file(at("報告.docx"), "ours");
  lock();
  write_file(at("報告.docx"), "someone else's");
  OpenResult o = open();
  EXPECT_EQ(o.files, 1u);
  // Pairs the wanted path with the one used. The number goes before the extension, and the file
  // already there keeps its name and content.
  EXPECT_EQ(o.renamed,
            (std::vector<std::pair<std::string, std::string>>{{"報告.docx", "報告 (1).docx"}}));
  EXPECT_EQ(read_file(at("報告 (1).docx")), "ours");
  EXPECT_EQ(read_file(at("報告.docx")), "someone else's");
}

// Two entries for one place (a file locked, its entry kept aside, a new file of that name
// locked too): both come back, one under a numbered name, though the place is free when either
// is written back and both are written in one batch.
TEST_F(FolderTest, TwoEntriesForOnePlaceBothComeBack) {
  TempDir aside;
  write_file(at("sub/報告.docx"), "first");
  lock();
  // Moves the entry of "sub" aside along with the file's. The second lock makes new ones, so later
  // there are two entries for the directory as well as two for the file.
  for (const auto& e : locked_entries(folder())) fs::rename(e, aside / fs::path(e).filename());
  write_file(at("sub/報告.docx"), "second");
  lock();
  for (const auto& e : fs::directory_iterator(aside.path()))
    fs::rename(e.path(), at(e.path().filename().string()));

  OpenResult o = open();
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(o.files, 2u);
  // Only the file is renamed: two entries for the same directory simply share it.
  ASSERT_EQ(o.renamed.size(), 1u);
  EXPECT_EQ(o.renamed[0].second, "sub/報告 (1).docx");
  // Compared as a set because which of the two gets the plain name is not fixed.
  EXPECT_EQ(
      (std::set<std::string>{read_file(at("sub/報告.docx")), read_file(at("sub/報告 (1).docx"))}),
      (std::set<std::string>{"first", "second"}));
  EXPECT_FALSE(any_partial());
  EXPECT_EQ(state(folder()), "open");
}

TEST_F(FolderTest, LinksAreListedAndLeftAlone) {
  TempDir outside;
  write_file(outside / "t.txt", "target");
  write_file(at("sub/f.txt"), "f");
  fs::create_directory_symlink(outside.path(), at("sub/junction"));
  LockResult r = lock();
  EXPECT_EQ(r.links, std::vector<std::string>{"sub/junction"});
  EXPECT_TRUE(fs::is_symlink(at("sub/junction")));
  // "sub" cannot be removed while the link is in it, and this remaining directory is what makes
  // the state "partial".
  EXPECT_TRUE(fs::is_directory(at("sub")));
  EXPECT_EQ(state(folder()), "partial");
  // The link was not followed, so the file outside is still plain.
  EXPECT_EQ(read_file(outside / "t.txt"), "target");
  open();
  fs::remove(at("sub/junction"));
  lock();
  EXPECT_EQ(state(folder()), "locked");

  fs::create_directory_symlink(outside.path(), at("toplink"));
  EXPECT_EQ(state(folder()), "locked");  // a directory link on top is no content
  fs::create_symlink(outside / "t.txt", at("filelink"));
  EXPECT_EQ(state(folder()), "partial");  // a file link is
  PlainItems items = plain_items(folder());
  // Directory links come before file links; by alphabet alone "filelink" would be first.
  EXPECT_EQ(items.links, (std::vector<std::string>{"toplink", "filelink"}));
  EXPECT_TRUE(items.files.empty());
}

TEST_F(FolderTest, StatesAndAnEmptyVault) {
  EXPECT_EQ(state(folder()), "empty");
  // With nothing to lock, no entry and no read-me is written, so the folder still counts as empty.
  LockResult r = lock();
  EXPECT_EQ(r.files + r.dirs, 0u);
  EXPECT_EQ(state(folder()), "empty");
  EXPECT_FALSE(fs::exists(at(std::string(README))));

  TempDir plain;
  // "missing" covers a folder without a vault, a path that does not exist and a path that is a
  // file; none of them throws.
  EXPECT_EQ(state(plain.str()), "missing");
  EXPECT_EQ(state((plain / "nope").string()), "missing");
  write_file(plain / "file", "x");
  EXPECT_EQ(state((plain / "file").string()), "missing");

  write_file(at("a.txt"), "a");
  write_file(at("b.txt"), "b");
  EXPECT_EQ(state(folder()), "open");
  lock();
  EXPECT_EQ(state(folder()), "locked");
  // Plain content alone is "open", entries alone are "locked", and both together are "partial".
  write_file(at("new.txt"), "n");
  EXPECT_EQ(state(folder()), "partial");
  // Our own names in the top level are never content; case does not matter for them.
  fs::remove(at("new.txt"));
  write_file(at("ABCDEF0123456789ABCDEF01.FKK.TMP"), "");
  // Here the content decides as well as the name: the beginning of a vault file marks it as ours,
  // while a lone "x" under the same name further down does not.
  write_file(at(std::string(VAULT_FILE) + ".tmp"), "{\r\n \"magic\"");  // a save cut off
  EXPECT_EQ(state(folder()), "locked");
  // A user's own file under that name is content.
  write_file(at(std::string(VAULT_FILE) + ".tmp"), "x");
  EXPECT_EQ(state(folder()), "partial");
}

// The names a folder operation moves things to, seen by the kernel's file events.
std::vector<std::string> names_moved_to(const fs::path& dir, const std::function<void()>& work) {
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // more. The watch is set before work() runs, the kernel queues the events meanwhile, and
  // sub-folders are not covered.
  int fd = ::inotify_init1(IN_NONBLOCK);
  ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO);
  work();
  std::vector<std::string> names;
  // Aligned because the event records are read in place through a cast pointer.
  alignas(struct inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      // The name is padded with NULs that len includes, so it is read as a C string; an event
      // without a name has len 0.
      if (ev->len) names.emplace_back(ev->name);
      // Records vary in size: the next one starts after the fixed header plus len, padding
      // included.
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  ::close(fd);
  return names;
}

TEST_F(FolderTest, WithoutWipingReadOnlyFilesGoToo) {
  write_file(at("ro.txt"), "read only");
  platform::set_attrs(at("ro.txt").string(), platform::ATTR_READONLY);
  LockResult r;
  // The entry is written under a temporary name and then renamed, which is the one move expected
  // here.
  const auto moved = names_moved_to(dir.path(), [&] { r = lock(false); });
  EXPECT_EQ(r.files, 1u);
  EXPECT_FALSE(fs::exists(at("ro.txt")));
  // Only the entry moved, onto its own name: nothing took a wiping name.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].ends_with(".fkk")) << moved[0];
  // With wiping, the file leaves its name before it is overwritten.
  write_file(at("w.txt"), "wipe me");
  // ro.txt is already locked, so w.txt is the only file to be wiped. The entry's own move ends in
  // .fkk and is not counted.
  const auto wiped = names_moved_to(dir.path(), [&] { lock(true); });
  EXPECT_EQ(std::count_if(wiped.begin(), wiped.end(),
                          [](const std::string& n) { return n[0] == '~' && n.ends_with(".tmp"); }),
            1);
  open();
  EXPECT_EQ(read_file(at("ro.txt")), "read only");
  EXPECT_EQ(read_file(at("w.txt")), "wipe me");
  // The read-only attribute travels inside the entry and is set again on opening.
  EXPECT_EQ(platform::get_attrs(at("ro.txt").string()), platform::ATTR_READONLY);
}

TEST_F(FolderTest, NamesThatCouldNotComeBackStayPlain) {
  // Both names are legal on Linux, but neither a colon nor a backslash can stand in a Windows file
  // name. They are refused at locking, while the plain file still exists.
  write_file(at("10:30 notes.txt"), "colon");
  write_file(at("back\\slash.txt"), "backslash");
  write_file(at("fine.txt"), "fine");
  LockResult r = lock();
  EXPECT_EQ(r.files, 1u);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_TRUE(fs::exists(at("10:30 notes.txt")));
  EXPECT_TRUE(fs::exists(at("back\\slash.txt")));
}

TEST_F(FolderTest, PlainItemsOrder) {
  write_file(at("z.txt"), "");
  write_file(at("a/1.txt"), "");
  write_file(at("a/b/2.txt"), "");
  write_file(at("c/3.txt"), "");
  fs::create_directories(at("a/b/d"));
  PlainItems items = plain_items(folder());
  // A directory's own files come before those of its sub-folders, starting at the top.
  EXPECT_EQ(items.files, (std::vector<std::string>{"z.txt", "a/1.txt", "a/b/2.txt", "c/3.txt"}));
  // Children come before parents, because a directory can be removed only once it is empty: a/b/d,
  // then a/b, then a.
  EXPECT_EQ(items.dirs, (std::vector<std::string>{"a/b/d", "a/b", "a", "c"}));
  EXPECT_EQ(largest_file(folder()), 0u);
  write_file(at("c/3.txt"), "12345");
  EXPECT_EQ(largest_file(folder()), 5u);
  EXPECT_GT(free_space(folder()), 0);
  // A failed query gives -1, which keeps it apart from a full disk with 0 bytes free.
  EXPECT_EQ(free_space((dir / "nope").string()), -1);
}

TEST(Why, ReasonTexts) {
  const struct {
    int err;
    std::string expect;
  } cases[] = {
      {EBUSY, "被別的程式開著（先關掉用到它的程式）"},
      {ETXTBSY, "被別的程式開著（先關掉用到它的程式）"},
      {EACCES, "被別的程式開著或沒有權限（先關掉用到它的程式）"},
      {EPERM, "被別的程式開著或沒有權限（先關掉用到它的程式）"},
      {EROFS, "磁碟是唯讀的，無法寫入"},
      {ENOSPC, "磁碟空間不夠"},
      {EDQUOT, "磁碟空間不夠"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_reason(OsError(c.err, "/x")), c.expect);
  // An error without a text of its own falls back to the system's message, the number and the
  // path; the texts above leave the path out.
  EXPECT_EQ(item_reason(OsError(ENOENT, "/x/y")), "No such file or directory（錯誤碼 2）：/x/y");
  EXPECT_EQ(item_reason(VaultError("壞了")), "壞了");
  // The wrapper adds nothing of its own: the reason comes from the exception inside it.
  EXPECT_EQ(item_reason(NotTouched(std::make_exception_ptr(OsError(EPERM, "/x")))),
            "被別的程式開著或沒有權限（先關掉用到它的程式）");
}

}  // namespace
}  // namespace fk

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fk {
namespace {

// A full disk, for real: a small tmpfs in a private mount namespace, in a child process.
TEST(FolderDiskFull, AFileThatDoesNotFitStaysPlainAndNothingIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // The lambda runs in a child process, where a failed EXPECT would not reach this one, so the
  // checks are folded into its exit code. The tmpfs holds 3 MiB: big.bin takes 2 and its entry
  // would need about 2 more.
  const int code = test::in_child_on_small_tmpfs("3m", [&](const std::string& mnt) {
    const std::string v = mnt + "/v";
    fs::create_directories(v);
    write_file(v + "/small.txt", "fits");
    write_file(v + "/big.bin", std::string(2u << 20, 'x'));  // its entry cannot fit beside it
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    LockResult r = lock_folder(v, made.v);
    // The size test comes first, so errors[0] is read only when there is exactly one error.
    bool ok = r.files == 1 && r.errors.size() == 1 && r.errors[0].item == "big.bin" &&
              r.errors[0].reason == "磁碟空間不夠" &&
              test::read_file(v + "/big.bin") == std::string(2u << 20, 'x');
    for (auto& e : fs::directory_iterator(v))
      if (e.path().string().ends_with(".tmp")) ok = false;  // no half-written entry stays
    OpenResult o = unlock_folder(v, made.v, made.priv);
    ok = ok && o.errors.empty() && test::read_file(v + "/small.txt") == "fits";
    return ok ? 0 : 1;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
  EXPECT_EQ(code, 0);
}

// A large file that runs out of room half-way, with several of its chunks on their way at
// once: locking leaves it plain and no half-written entry; opening leaves its entry and no
// partial file, and opens it whole once there is room.
TEST(FolderDiskFull, ALargeFileThatRunsOutOfRoomHalfWayLeavesNothingHalfDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // The size has to suit CHUNK: a four-chunk file and its entry, about 8 chunks, must fit, while
  // about 12 must not, be it six.bin with its entry or entry, filler and opened file together.
  const int code = test::in_child_on_small_tmpfs("10m", [&](const std::string& mnt) {
    const std::string v = mnt + "/v";
    fs::create_directories(v);
    const std::string six = test::noise(6 * CHUNK + 3, 11), four = test::noise(4 * CHUNK, 12);
    write_file(v + "/six.bin", six);  // its entry cannot fit beside it
    NewVault made = create_vault(v, "abcd1234", ScryptParams{test::TEST_N, 8, 1});
    // Keeps the first failed step, which becomes the exit code. Step numbers therefore must avoid
    // 0, which means success, and 77, which means no mount.
    int failed = 0;
    auto check = [&](bool ok, int step) {
      if (!ok && failed == 0) failed = step;
    };
    LockResult r = lock_folder(v, made.v);
    check(r.files == 0 && r.errors.size() == 1 && r.errors[0].item == "six.bin" &&
              r.errors[0].reason == "磁碟空間不夠",
          2);
    check(test::read_file(v + "/six.bin") == six, 3);
    // Neither a temporary nor a finished entry may exist, since six.bin was the only file to lock.
    for (auto& e : fs::directory_iterator(v))
      check(!e.path().string().ends_with(".tmp") && !e.path().string().ends_with(".fkk"), 4);

    // Room for one file of four chunks and its entry; then room for the entry alone.
    fs::remove(v + "/six.bin");
    write_file(v + "/four.bin", four);
    r = lock_folder(v, made.v);
    check(r.files == 1 && r.errors.empty(), 5);
    // Written after locking, in the room four.bin gave up, so the entry stays intact but its
    // content no longer fits beside it.
    write_file(v + "/filler", std::string(4 * CHUNK, 'f'));
    OpenResult o = unlock_folder(v, made.v, made.priv);
    check(o.files == 0 && o.errors.size() == 1 && o.errors[0].reason == "磁碟空間不夠", 6);
    bool entry_left = false;
    for (auto& e : fs::directory_iterator(v)) {
      check(!e.path().string().ends_with(".~fkpart"), 7);
      if (e.path().string().ends_with(".fkk")) entry_left = true;
    }
    // The entry may go only after its file is completely written; here it is still the only copy.
    check(entry_left && !fs::exists(v + "/four.bin"), 8);
    fs::remove(v + "/filler");
    // The same entry opens once the filler is gone, so the failed attempt did not change it.
    o = unlock_folder(v, made.v, made.priv);
    check(o.files == 1 && o.errors.empty() && test::read_file(v + "/four.bin") == four, 9);
    return failed == 0 ? 0 : failed;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
  EXPECT_EQ(code, 0) << "the first step that failed";
}

// A vault at the top of a synced folder: the sync tools' markers, temporaries and conflict
// copies of the vault file are theirs, never locked, wiped or counted as content, at the top
// and (temporaries) further down; a folder left holding only such temporaries is no content.
TEST_F(FolderTest, SyncToolsFilesAreNeverContent) {
  const std::vector<std::string> theirs = {
      ".stfolder/.keep-me",
      ".stignore",
      ".stversions/old.txt~20240101-120000",
      ".syncthing.report.txt.tmp",
      "~syncthing~report.txt.tmp",
      "a/.syncthing.deep.bin.tmp",
      "only-temps/~syncthing~x.tmp",
      ".nextcloudsync.log",
      ".owncloudsync.log",
      "._sync_0123abcd.db",
      ".dropbox",
      ".dropbox.cache/cache.bin",
      "Zorvan資料夾加密.sync-conflict-20240101-120000-ABCDEFG.vault",
      "Zorvan資料夾加密 (conflicted copy 2024-01-01 120000).vault",
      "Zorvan資料夾加密 (Case Conflict).vault",
  };
  for (const auto& rel : theirs) write_file(at(rel), "sync tool's " + rel);
  EXPECT_EQ(state(folder()), "empty");
  // A user's own conflict copy is the user's content and is locked like any file.
  write_file(at("a/report.txt"), "mine");
  write_file(at("report.sync-conflict-20240101-120000-ABCDEFG.txt"), "mine too");
  EXPECT_EQ(state(folder()), "open");
  const LockResult r = lock();
  EXPECT_EQ(r.files, 2u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(state(folder()), "locked");
  for (const auto& rel : theirs) EXPECT_EQ(read_file(at(rel)), "sync tool's " + rel) << rel;
  EXPECT_FALSE(fs::exists(at("a/report.txt")));
  EXPECT_FALSE(fs::exists(at("report.sync-conflict-20240101-120000-ABCDEFG.txt")));
  const OpenResult o = open();
  EXPECT_EQ(o.files, 2u);
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(read_file(at("a/report.txt")), "mine");
  for (const auto& rel : theirs) EXPECT_EQ(read_file(at(rel)), "sync tool's " + rel) << rel;
}

}  // namespace
}  // namespace fk
