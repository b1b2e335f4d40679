// Which folders may become vaults.
#include "fk_core/eligibility.h"

#include <gtest/gtest.h>

#include "fk_core/vault.h"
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

TEST_F(EligibilityTest, NormalisedPathsAreLexical) {
  EXPECT_EQ(_norm("/a/b/../c/./d//"), "/a/c/d");
  EXPECT_EQ(_norm("/"), "/");
  EXPECT_EQ(_norm("/A/B"), "/A/B");  // names are case-sensitive here
}

}  // namespace
}  // namespace fk
