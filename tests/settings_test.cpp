// The settings file: strict reading, exact writing.
#include "fk_core/settings.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Drives load_settings() and save_settings() against real files and compares both the bytes on
// disk and the fields read back. The fixture points HOME and XDG_CONFIG_HOME into a fresh
// temporary folder before each test body, so both functions work there and not in the user's own
// settings. Every test starts with no settings file and gets one from save_settings(),
// write_file() or a link. The environment belongs to the whole process, so these tests must not
// run at the same time as others in one process.
class SettingsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two below build their values from it, and as members are
  // destroyed in reverse order, the environment is put back before the folder is removed.
  TempDir home;
  test::ScopedEnv h{"HOME", home.str()};
  test::ScopedEnv x{"XDG_CONFIG_HOME", (home / "cfg").string()};
  fs::path file() const { return home / "cfg/ZorvanFennik/settings.json"; }
};

TEST_F(SettingsTest, PathFollowsTheEnvironment) {
  EXPECT_EQ(settings_path(), file().string());
  // An empty variable counts as unset, so the path falls back to .config under HOME. This inner
  // object ends before the fixture's, which keeps the restoring in the right order.
  test::ScopedEnv empty("XDG_CONFIG_HOME", "");
  EXPECT_EQ(settings_path(), (home / ".config/ZorvanFennik/settings.json").string());
}

TEST_F(SettingsTest, NoFileGivesDefaultsAndTheFirstSaveCreatesIt) {
  EXPECT_EQ(load_settings(), DEFAULTS);
  EXPECT_TRUE(DEFAULTS.vaults.empty());
  EXPECT_EQ(DEFAULTS.zoom, 1.0);
  EXPECT_TRUE(DEFAULTS.wipe && DEFAULTS.guard && !DEFAULTS.auto_open_key &&
              !DEFAULTS.auto_lock_key);
  // Locked when the user is away; the idle lock is off.
  EXPECT_TRUE(DEFAULTS.lock_on_screen_lock && DEFAULTS.lock_before_sleep);
  EXPECT_EQ(DEFAULTS.idle_lock_minutes, 0u);
  // Closing the window ends the program unless asked otherwise.
  EXPECT_FALSE(DEFAULTS.keep_in_tray);
  // Neither cfg nor the folder below it exists yet, so the save has to make both.
  ASSERT_TRUE(save_settings(DEFAULTS));
  // Compared whole, so CRLF line ends, the one-space indent, an empty list on one line, 1.0 with
  // its decimal and no line end after the last brace are all fixed.
  EXPECT_EQ(read_file(file()),
            "{\r\n \"vaults\": [],\r\n \"zoom\": 1.0,\r\n \"auto_open_key\": false,\r\n"
            " \"auto_lock_key\": false,\r\n \"wipe\": true,\r\n \"guard\": true,\r\n"
            " \"lock_on_screen_lock\": true,\r\n \"lock_before_sleep\": true,\r\n"
            " \"idle_lock_minutes\": 0,\r\n \"keep_in_tray\": false\r\n}");
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(SettingsTest, ExactLayout) {
  Settings s;
  s.vaults = {"D:\\機密資料", "E:\\私人"};
  s.zoom = 1.1;
  s.auto_lock_key = true;
  s.lock_before_sleep = false;
  s.idle_lock_minutes = 15;
  s.keep_in_tray = true;
  ASSERT_TRUE(save_settings(s));
  const std::string expect =
      "{\r\n"
      " \"vaults\": [\r\n"
      "  \"D:\\\\機密資料\",\r\n"
      "  \"E:\\\\私人\"\r\n"
      " ],\r\n"
      " \"zoom\": 1.1,\r\n"
      " \"auto_open_key\": false,\r\n"
      " \"auto_lock_key\": true,\r\n"
      " \"wipe\": true,\r\n"
      " \"guard\": true,\r\n"
      " \"lock_on_screen_lock\": true,\r\n"
      " \"lock_before_sleep\": false,\r\n"
      " \"idle_lock_minutes\": 15,\r\n"
      " \"keep_in_tray\": true\r\n"
      "}";
  EXPECT_EQ(read_file(file()), expect);
  EXPECT_EQ(load_settings(), s);
  // 1.17 and 0.9 have no exact binary form, so the exact comparison holds only if enough digits
  // are written. Each value differs from the one saved before it, so a save that did nothing would
  // show.
  for (double z : {1.0, 1.17, 0.9, 1.6}) {
    s.zoom = z;
    save_settings(s);
    EXPECT_EQ(load_settings().zoom, z);
  }
  // The comma is part of the search: a longer form such as 1.6000000000000001 would not match.
  EXPECT_NE(read_file(file()).find("\"zoom\": 1.6,"), std::string::npos);
}

TEST_F(SettingsTest, StrictReading) {
  // A member of the wrong type or out of range falls back to its own default and leaves the others
  // alone; text that is not one valid JSON object gives DEFAULTS as a whole. Number kinds are not
  // mixed: zoom 2 is refused but 2.0 read, 10 minutes read but 10.0 refused. 1441 minutes becomes
  // 0, not the limit of 1440.
  const struct {
    std::string text;
    std::function<bool(const Settings&)> check;
  } cases[] = {
      {R"({"zoom": 2})", [](const Settings& s) { return s.zoom == 1.0; }},
      {R"({"zoom": 2.0})", [](const Settings& s) { return s.zoom == 2.0; }},
      {R"({"zoom": 1.2e0})", [](const Settings& s) { return s.zoom == 1.2; }},
      {R"({"zoom": "1.2"})", [](const Settings& s) { return s.zoom == 1.0; }},
      {R"({"wipe": 0})", [](const Settings& s) { return s.wipe; }},
      {R"({"wipe": null})", [](const Settings& s) { return s.wipe; }},
      {R"({"guard": false})", [](const Settings& s) { return !s.guard; }},
      {R"({"auto_open_key": "true"})", [](const Settings& s) { return !s.auto_open_key; }},
      {R"({"vaults": ["/a", 3, null, "/b", "/a"]})",
       [](const Settings& s) {
         // Entries that are not text are dropped one by one, so five become three; order and
         // duplicates stay.
         return s.vaults == std::vector<std::string>{"/a", "/b", "/a"};
       }},
      {R"({"vaults": "/a"})", [](const Settings& s) { return s.vaults.empty(); }},
      {"\xEF\xBB\xBF{\"guard\": false}", [](const Settings& s) { return s == DEFAULTS; }},
      {R"([{"guard": false}])", [](const Settings& s) { return s == DEFAULTS; }},
      {"{\"vaults\": [\"\xff\"], \"guard\": false}",
       [](const Settings& s) { return s == DEFAULTS; }},
      {R"({"guard": false,)", [](const Settings& s) { return s == DEFAULTS; }},
      {"{\n\"guard\": false\r\n}", [](const Settings& s) { return !s.guard; }},  // any line ends
      // The later options, as hand-edited files may hold them.
      {R"({"lock_on_screen_lock": false})",
       [](const Settings& s) { return !s.lock_on_screen_lock && s.lock_before_sleep; }},
      {R"({"lock_on_screen_lock": 0, "lock_before_sleep": "false"})",
       [](const Settings& s) { return s.lock_on_screen_lock && s.lock_before_sleep; }},
      {R"({"lock_before_sleep": false})",
       [](const Settings& s) { return !s.lock_before_sleep && s.lock_on_screen_lock; }},
      {R"({"idle_lock_minutes": 10})", [](const Settings& s) { return s.idle_lock_minutes == 10; }},
      {R"({"idle_lock_minutes": 1440})",
       [](const Settings& s) { return s.idle_lock_minutes == 1440; }},
      {R"({"idle_lock_minutes": 1441})", [](const Settings& s) { return s.idle_lock_minutes == 0; }},
      {R"({"idle_lock_minutes": 99999999999999999999})",
       [](const Settings& s) { return s.idle_lock_minutes == 0; }},
      {R"({"idle_lock_minutes": -5})", [](const Settings& s) { return s.idle_lock_minutes == 0; }},
      {R"({"idle_lock_minutes": 10.0})", [](const Settings& s) { return s.idle_lock_minutes == 0; }},
      {R"({"idle_lock_minutes": "10"})", [](const Settings& s) { return s.idle_lock_minutes == 0; }},
      {R"({"idle_lock_minutes": true})", [](const Settings& s) { return s.idle_lock_minutes == 0; }},
      {R"({"keep_in_tray": true})", [](const Settings& s) { return s.keep_in_tray; }},
      {R"({"keep_in_tray": 1})", [](const Settings& s) { return !s.keep_in_tray; }},
      {R"({"keep_in_tray": "true"})", [](const Settings& s) { return !s.keep_in_tray; }},
      // A file of an earlier version, without the tray's key: all it holds is read, the tray
      // option is off.
      {"{\r\n \"vaults\": [\r\n  \"/a\"\r\n ],\r\n \"zoom\": 1.1,\r\n \"guard\": false,\r\n"
       " \"lock_before_sleep\": false,\r\n \"idle_lock_minutes\": 20\r\n}",
       [](const Settings& s) {
         return s.vaults == std::vector<std::string>{"/a"} && s.zoom == 1.1 && !s.guard &&
                !s.lock_before_sleep && s.idle_lock_minutes == 20 && !s.keep_in_tray;
       }},
  };
  for (const auto& c : cases) {
    // Replaces the whole file in binary mode, so no case sees the one before and the line ends and
    // odd bytes arrive unchanged.
    write_file(file(), c.text);
    EXPECT_TRUE(c.check(load_settings())) << c.text;
  }
}

TEST_F(SettingsTest, UnknownKeysAreDroppedAndWriteFailuresReported) {
  // The guard value differs from its default, which proves below that the file was read and not
  // replaced by defaults.
  write_file(file(), R"({"guard": false, "theme": "dark"})");
  Settings s = load_settings();
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(read_file(file()).find("theme"), std::string::npos);
  EXPECT_FALSE(load_settings().guard);

  // A plain file in the folder's place stops even root, which permissions would not. The save must
  // answer false, not throw.
  fs::remove_all(home / "cfg");
  write_file(home / "cfg", "a file where the folder should be");
  EXPECT_FALSE(save_settings(s));
}

TEST_F(SettingsTest, ALinkedFileIsReadAndWrittenWhereTheLinkLeads) {
  // Kept with the user's other dotfiles: a relative link to a link to the real file.
  const fs::path real = home / "dotfiles/zorvan/settings.json";
  write_file(real, R"({"vaults": ["/data/a"], "zoom": 1.25, "wipe": false})");
  // A relative target counts from the link's own folder, here dotfiles.
  fs::create_symlink("zorvan/settings.json", home / "dotfiles/current.json");
  fs::create_directories(file().parent_path());
  fs::create_symlink("../../dotfiles/current.json", file());
  Settings s = load_settings();
  EXPECT_EQ(s.vaults, std::vector<std::string>{"/data/a"});
  EXPECT_EQ(s.zoom, 1.25);
  EXPECT_FALSE(s.wipe);

  s.guard = false;
  ASSERT_TRUE(save_settings(s));
  // Renaming a finished temporary file over this path would put a regular file in the link's
  // place, so the save has to find the end of the chain first.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(fs::is_symlink(home / "dotfiles/current.json"));
  EXPECT_EQ(fs::read_symlink(file()), "../../dotfiles/current.json");
  EXPECT_NE(read_file(real).find("\"guard\": false"), std::string::npos) << read_file(real);
  // No temporary file may remain at either end of the chain.
  EXPECT_FALSE(fs::exists(real.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
  EXPECT_EQ(load_settings(), s);

  // A link whose file is not there yet: the first save makes it.
  fs::remove(real);
  // Both links now dangle, and an existence check that follows them would report no file.
  ASSERT_TRUE(save_settings(DEFAULTS));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(load_settings(), DEFAULTS);
  // The load above would give DEFAULTS for a missing file too; this shows that the save really
  // wrote one at the end of the chain.
  EXPECT_TRUE(fs::is_regular_file(real));
}

}  // namespace
}  // namespace fk
