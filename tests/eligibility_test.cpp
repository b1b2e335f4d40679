// Which folders may become vaults.
#include "fk_core/eligibility.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "fk_core/vault.h"
#include "mounts.h"
#include "test_util.h"

namespace fk {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

const std::string WHOLE = "不能整顆磁碟加密，請選一個資料夾。";
const std::string NOT_FOUND = "找不到這個資料夾。";
const std::string PROTECTED = "這是系統或使用者設定的資料夾（或包含它），不能加密。";
const std::string INSIDE_SYSTEM = "系統資料夾裡面的東西不能加密。";
const std::string HOLDS_EXE = "這個資料夾裡有本程式自己，不能加密（鎖了就打不開了）。";
const std::string VAULT_ABOVE = "上層資料夾已經是加密資料夾了。";

class EligibilityTest : public ::testing::Test {
 protected:
  TempDir root;
  // The user's folders point into the test's own tree, so the rules can be seen at work.
  test::ScopedEnv home{"HOME", (root / "home/u").string()};
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (root / "home/u/.config").string()};
  test::ScopedEnv data{"XDG_DATA_HOME", (root / "home/u/.local/share").string()};
  void SetUp() override {
    for (const char* d : {"home/u/Documents/notes", "home/u/.config/app", "home/u/.local/share/x",
                          "prog/bin", "plain"})
      fs::create_directories(root / d);
  }
  std::string at(const std::string& rel) const { return (root / rel).string(); }
};

TEST_F(EligibilityTest, RulesTable) {
  const struct {
    std::string folder, expect;
  } cases[] = {
      {"/", WHOLE},
      {"//", WHOLE},
      {at("does-not-exist"), NOT_FOUND},
      {"", NOT_FOUND},
      {"/usr", PROTECTED},
      {"/usr/", PROTECTED},
      {"/usr/share", INSIDE_SYSTEM},
      {"/usr/../etc/ssl", INSIDE_SYSTEM},
      {at("home"), PROTECTED},  // contains the user's home
      {at("home/u"), PROTECTED},
      {at("home/u/"), PROTECTED},
      {at("home/u/.config"), PROTECTED},
      {at("home/u/.local"), PROTECTED},  // contains the data folder
      {at("home/u/Documents"), ""},
      {at("home/u/Documents/./notes/.."), ""},
      {at("home/u/.config/app"), ""},  // inside a user folder stays eligible
      {at("home/u/.local/share/x"), ""},
      {at("plain"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_problem(c.folder), c.expect) << c.folder;
}

TEST_F(EligibilityTest, ProgramFolder) {
  EXPECT_EQ(folder_problem(at("prog"), at("prog/bin")), HOLDS_EXE);
  EXPECT_EQ(folder_problem(at("prog/bin"), at("prog/bin")), HOLDS_EXE);
  EXPECT_EQ(folder_problem(at("prog/bin"), at("prog/bin/")), HOLDS_EXE);
  EXPECT_EQ(folder_problem(at("prog"), std::nullopt), "");
  EXPECT_EQ(folder_problem(at("plain"), at("prog/bin")), "");
}

TEST_F(EligibilityTest, NestedVaults) {
  write_file(root / "outer/A/B" / std::string(VAULT_FILE), "{}");
  fs::create_directories(root / "outer/A/B/C");
  EXPECT_EQ(folder_problem(at("outer")), "裡面已經有加密資料夾（A/B），不能再包一層。");
  EXPECT_EQ(folder_problem(at("outer/A")), "裡面已經有加密資料夾（B），不能再包一層。");
  EXPECT_EQ(folder_problem(at("outer/A/B/C")), VAULT_ABOVE);
  EXPECT_EQ(folder_problem(at("outer/A/B")), "");  // a vault itself passes
  // A vault reachable only through a link is not found.
  fs::create_directories(root / "linked");
  fs::create_directory_symlink(root / "outer/A", root / "linked/through");
  EXPECT_EQ(folder_problem(at("linked")), "");
  // A directory named like the vault file is no vault.
  fs::create_directories(root / "fake" / std::string(VAULT_FILE));
  fs::create_directories(root / "fake/sub");
  EXPECT_EQ(folder_problem(at("fake/sub")), "");
}

TEST_F(EligibilityTest, LinksAreJudgedWhereTheyLead) {
  fs::create_directories(root / "outer/A/B/C");
  write_file(root / "outer/A/B" / std::string(VAULT_FILE), "{}");
  const struct {
    std::string link;
    fs::path to;
    std::string expect;
  } cases[] = {
      {"to-home", root / "home/u", PROTECTED},
      {"to-config", root / "home/u/.config", PROTECTED},
      {"to-usr-share", "/usr/share", INSIDE_SYSTEM},
      {"to-etc", "/etc", PROTECTED},
      {"to-root", "/", WHOLE},
      {"into-vault", root / "outer/A/B/C", VAULT_ABOVE},
      {"to-documents", root / "home/u/Documents", ""},
      {"relative", "../home/u/Documents/notes", ""},
  };
  for (const auto& c : cases) fs::create_directory_symlink(c.to, root / "plain" / c.link);
  for (const auto& c : cases) EXPECT_EQ(folder_problem(at("plain/" + c.link)), c.expect) << c.link;
  // A link on the way counts as well as one at the end.
  EXPECT_EQ(folder_problem(at("plain/to-home/Documents")), "");
  EXPECT_EQ(folder_problem(at("plain/to-usr-share/doc/..")), INSIDE_SYSTEM);
  fs::create_directory_symlink(root / "home", root / "plain/homes");
  EXPECT_EQ(folder_problem(at("plain/homes/u")), PROTECTED);
  // The program's folder reached through a link is still the program's folder.
  fs::create_directory_symlink(root / "prog/bin", root / "plain/bin-link");
  EXPECT_EQ(folder_problem(at("prog"), at("plain/bin-link")), HOLDS_EXE);
}

TEST_F(EligibilityTest, NormalisedPathsAreLexical) {
  EXPECT_EQ(inside::norm("/a/b/../c/./d//"), "/a/c/d");
  EXPECT_EQ(inside::norm("/"), "/");
  EXPECT_EQ(inside::norm("/A/B"), "/A/B");  // names are case-sensitive here
}

}  // namespace
}  // namespace fk

namespace fk {
namespace {

// A drive mounted below a system folder, as a desktop mounts a stick under /run/media/USER: it
// is another file system than the folder above it, which protects only its own.
TEST(EligibilityOnDrives, AStickBelowASystemFolderIsEligible) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  TempDir scratch;
  const std::string img = (scratch / "stick.img").string();
  // A fresh /run for this namespace alone, so that nothing is left in the real one.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "size=4m"), 0);
  struct Unmount {
    ~Unmount() { ::umount2("/run", MNT_DETACH); }
  } unmount;
  const std::string media = "/run/media/u";
  fs::create_directories(media + "/RAM");
  fs::create_directories(media + "/plain");
  if (const std::string why = test::mount_image(img, media + "/STICK"); !why.empty())
    GTEST_SKIP() << why;
  ASSERT_EQ(::mount("tmpfs", (media + "/RAM").c_str(), "tmpfs", 0, "size=1m"), 0);
  fs::create_directories(media + "/STICK/docs/deep");
  fs::create_directories(media + "/RAM/docs");
  fs::create_directory_symlink(media + "/plain", media + "/STICK/docs/away");

  const struct {
    std::string folder, expect;
  } cases[] = {
      {media + "/STICK/docs", ""},
      {media + "/STICK/docs/deep", ""},
      {media + "/STICK", WHOLE},
      {media, INSIDE_SYSTEM},
      {media + "/plain", INSIDE_SYSTEM},      // /run's own file system
      {media + "/RAM/docs", INSIDE_SYSTEM},   // not a drive: the system's own kind of mount
      {media + "/STICK/docs/away", INSIDE_SYSTEM},  // leads back onto /run
  };
  for (const auto& c : cases) EXPECT_EQ(folder_problem(c.folder), c.expect) << c.folder;
}

// A folder bound onto another place is a folder, not a drive: it is refused with what it is and
// where the folder itself lies; a drive's top bound elsewhere is still the whole drive.
TEST(EligibilityOnDrives, AFolderBoundElsewhereSaysWhatItIs) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  TempDir scratch;
  const std::string stick = (scratch / "STICK").string();
  if (const std::string why = test::mount_image((scratch / "stick.img").string(), stick);
      !why.empty())
    GTEST_SKIP() << why;
  fs::create_directories(stick + "/docs/deep");
  for (const char* d : {"bound", "whole", "tmp-real", "tmp-bound"})
    fs::create_directories(scratch / d);
  ASSERT_EQ(::mount((stick + "/docs").c_str(), (scratch / "bound").c_str(), nullptr, MS_BIND,
                    nullptr),
            0);
  ASSERT_EQ(::mount(stick.c_str(), (scratch / "whole").c_str(), nullptr, MS_BIND, nullptr), 0);
  const struct {
    std::string folder, expect;
  } cases[] = {
      {stick + "/docs", ""},
      {(scratch / "bound").string(),
       "這個資料夾是「" + stick + "/docs」用 bind mount 掛到這裡的，請直接選「" + stick +
           "/docs」。"},
      {(scratch / "bound/deep").string(), ""},  // inside it: an ordinary folder
      {(scratch / "whole").string(), WHOLE},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_problem(c.folder), c.expect) << c.folder;
}

}  // namespace
}  // namespace fk
