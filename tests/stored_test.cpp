// Stored members read as the types they must have, the typed views of the vault record and of
// key files, and changes of a vault record that happen whole or not at all: real vault files,
// real key files, a real PIN sealing key in a throw-away data folder.
#include "fk_core/stored.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fk_core/vault_store.h"
#include "test_util.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

const ScryptParams FAST{test::TEST_N, 8, 1};

// Each reader on a member of every JSON type, and on a member that is missing.
TEST(StoredMembers, EachReaderTakesOnlyItsType) {
  const Json j = parse_json(R"({"s": "text", "n": 3, "neg": -2, "real": 2.0, "big": 7,
      "b": true, "nul": null, "arr": [1, 2], "obj": {"s": "inner"}})");
  const struct {
    const char* key;
    std::string text;
    std::optional<uint64_t> count;  // with a limit of 5
    bool flag;                      // default false
    size_t array;
    std::optional<double> real;
  } cases[] = {
      {"s", "text", std::nullopt, false, 0, std::nullopt},
      {"n", "", 3, false, 0, std::nullopt},
      {"neg", "", std::nullopt, false, 0, std::nullopt},
      {"real", "", std::nullopt, false, 0, 2.0},
      {"big", "", std::nullopt, false, 0, std::nullopt},
      {"b", "", std::nullopt, true, 0, std::nullopt},
      {"nul", "", std::nullopt, false, 0, std::nullopt},
      {"arr", "", std::nullopt, false, 2, std::nullopt},
      {"obj", "", std::nullopt, false, 0, std::nullopt},
      {"missing", "", std::nullopt, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_member(j, c.key), c.text) << c.key;
    EXPECT_EQ(count_member(j, c.key, 5), c.count) << c.key;
    EXPECT_EQ(flag_member(j, c.key, false), c.flag) << c.key;
    EXPECT_EQ(array_member(j, c.key).size(), c.array) << c.key;
    EXPECT_EQ(real_member(j, c.key), c.real) << c.key;
    EXPECT_EQ(member(j, c.key) != nullptr, std::string(c.key) != "missing") << c.key;
  }
  EXPECT_EQ(text_member(j, "n", "default"), "default");
  EXPECT_EQ(count_member(j, "big"), 7u);  // no limit
  // A count as the program sets one, signed, reads the same.
  EXPECT_EQ(count_member(Json::object({{"n", int64_t{3}}}), "n"), 3u);
  EXPECT_EQ(count_member(Json::object({{"n", int64_t{-3}}}), "n"), std::nullopt);
  EXPECT_EQ(need_text<VaultError>(j, "s", "bad"), "text");
  EXPECT_THROW(need_text<VaultError>(j, "n", "bad"), VaultError);
  EXPECT_THROW(need_count<RuleError>(j, "s", "bad"), RuleError);
  // Anything that is no object has no members.
  for (const char* text : {"[]", "null", "3", "\"s\""}) {
    const Json other = parse_json(text);
    EXPECT_EQ(member(other, "s"), nullptr) << text;
    EXPECT_EQ(text_member(other, "s", "d"), "d") << text;
    EXPECT_TRUE(array_member(other, "arr").empty()) << text;
  }
}

// The views read every member as its type: a wrong one reads as "" (or, for the PIN count,
// as a void PIN), never as a failure.
TEST(Views, WrongTypedMembersReadAsDefaults) {
  Json v = parse_json(R"({"magic": "ZVFK", "v": 1, "id": "00112233445566778899aabbccddeeff",
      "created": "2025-01-02 03:04", "pin": {"fails": 2, "user": "ann"},
      "keys": [{"kid": "0011223344556677", "label": "工作", "created": "c"}, 5, null]})");
  const VaultView view(v);
  EXPECT_EQ(view.id(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(view.created(), "2025-01-02 03:04");
  EXPECT_TRUE(view.has_pin());
  EXPECT_EQ(view.pin_fails(), 2);
  EXPECT_EQ(view.pin_user(), "ann");
  ASSERT_EQ(view.keys().size(), 1u);  // entries that are no objects are no keys
  EXPECT_EQ(view.keys()[0].name(), "工作");
  EXPECT_EQ(view.key_ids(), std::vector<std::string>{"0011223344556677"});
  EXPECT_TRUE(view.has_key("0011223344556677"));
  EXPECT_FALSE(view.has_key(""));

  for (const auto& [what, bad] : test::not_plain_text()) {
    if (bad.is_string()) continue;  // text, which reads as it is
    Json w = v;
    w["created"] = bad;
    w["pin"]["user"] = bad;
    w["keys"][0]["label"] = bad;
    w["keys"][0]["created"] = bad;
    const VaultView wv(w);
    EXPECT_EQ(wv.created(), "") << what;
    EXPECT_EQ(wv.pin_user(), "") << what;
    EXPECT_EQ(wv.keys()[0].label(), "") << what;
    EXPECT_EQ(wv.keys()[0].name(), "001122") << what;  // the start of the id instead
    Json k = parse_json(R"({"magic": "ZVFKKEY", "kid": "0011223344556677"})");
    k["label"] = bad;
    EXPECT_EQ(KeyFileView(k).label(), "") << what;
    EXPECT_EQ(KeyFileView(k).kid(), "0011223344556677") << what;
  }

  // The PIN count as the PIN check takes it: a count that is no whole number below the limit
  // is a void PIN, a missing one none at all.
  const struct {
    const char* fails;  // JSON text; nullptr: no member
    int read;
  } counts[] = {{"0", 0},
                {"4", 4},
                {"5", PIN_MAX_FAILS},
                {"99", PIN_MAX_FAILS},
                {"-1", PIN_MAX_FAILS},
                {"1.5", PIN_MAX_FAILS},
                {"\"2\"", PIN_MAX_FAILS},
                {"null", PIN_MAX_FAILS},
                {nullptr, 0}};
  for (const auto& c : counts) {
    Json w = v;
    if (c.fails)
      w["pin"]["fails"] = parse_json(c.fails);
    else
      w["pin"].erase("fails");
    EXPECT_EQ(VaultView(w).pin_fails(), c.read) << (c.fails ? c.fails : "(none)");
  }
  Json none = v;
  none["pin"] = nullptr;
  EXPECT_FALSE(VaultView(none).has_pin());
  EXPECT_EQ(VaultView(none).pin_fails(), 0);
  none.erase("pin");
  EXPECT_FALSE(VaultView(none).has_pin());
  none["keys"] = "not a list";
  EXPECT_TRUE(VaultView(none).keys().empty());
}

// Every change of a vault record saves a changed copy and puts it in the caller's place only
// once the file holds it: when the save fails, the caller's record is still what the file is,
// and a later successful save of that record cannot carry the failed change to the disk.
class AllOrNothing : public ::testing::Test {
 protected:
  TempDir home;
  TempDir dir;
  TempDir stick;
  test::ScopedEnv h{"HOME", home.str()};
  test::ScopedEnv d{"XDG_DATA_HOME", (home / "data").string()};
  test::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", ""};
  test::ScopedEnv run{"XDG_RUNTIME_DIR", (home / "no-runtime").string()};
  NewVault vault = create_vault(dir.str(), "abcd1234", FAST);
  std::string folder() const { return dir.str(); }
};

TEST_F(AllOrNothing, AFailedSaveLeavesTheCallersRecordAsTheFileIs) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  auto [key_path, key_rec] = create_key(stick.str(), "k");
  const SecretBytes key_secret = key_file_secret(key_rec, volume_serial(key_path));
  add_key(folder(), vault.v, vault.priv, key_path, key_rec, key_secret);
  const std::string kid = key_rec["kid"];
  auto [other_path, other_rec] = create_key(stick.str(), "other");
  const SecretBytes other_secret = key_file_secret(other_rec, volume_serial(other_path));

  const struct {
    const char* what;
    std::function<void(VaultRecord&)> change;
  } cases[] = {
      {"set_password",
       [&](VaultRecord& v) { set_password(folder(), v, vault.priv, "New-pass-2", FAST); }},
      {"set_pin", [&](VaultRecord& v) { set_pin(folder(), v, vault.priv, "246813", FAST); }},
      {"clear_pin", [&](VaultRecord& v) { clear_pin(folder(), v); }},
      {"unlock_pin, wrong", [&](VaultRecord& v) { (void)unlock_pin(folder(), v, "000001"); }},
      {"add_key",
       [&](VaultRecord& v) { add_key(folder(), v, vault.priv, other_path, other_rec, other_secret); }},
      {"remove_key", [&](VaultRecord& v) { remove_key(folder(), v, kid); }},
  };
  const std::string file = read_file(vault_path(folder()));
  const std::string other_file = read_file(other_path);
  const Json other_before = other_rec;
  test::Frozen frozen(dir.path());  // every save fails
  if (!frozen.ok()) GTEST_SKIP() << "chattr +i is not available";
  for (const auto& c : cases) {
    VaultRecord v = vault.v;
    EXPECT_ANY_THROW(c.change(v)) << c.what;
    EXPECT_EQ(v, vault.v) << c.what << ": the record holds a change the file does not";
    EXPECT_EQ(read_file(vault_path(folder())), file) << c.what;
  }
  EXPECT_EQ(other_rec, other_before);  // the key file's record, as its file
  EXPECT_EQ(read_file(other_path), other_file);

  // The next change that works writes only itself: the old password still opens, the new one
  // does not, and the PIN's count is as it was.
  frozen.thaw();
  VaultRecord v = vault.v;
  EXPECT_THROW((void)unlock_pin(folder(), v, "000002"), WrongSecret);
  const VaultRecord on_disk = load_vault(folder());
  EXPECT_EQ(on_disk, v);
  EXPECT_EQ(on_disk["pin"]["fails"], 1);
  EXPECT_EQ(unlock_password(on_disk, "abcd1234"), vault.priv);
  EXPECT_THROW((void)unlock_password(on_disk, "New-pass-2"), WrongSecret);
  EXPECT_EQ(VaultView(on_disk).key_ids(), std::vector<std::string>{kid});
}

// A PIN count at the limit whose save fails: the caller still has the PIN the file has.
TEST_F(AllOrNothing, APinDiscardThatCannotBeSavedKeepsThePin) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  for (int i = 0; i < PIN_MAX_FAILS - 1; ++i)
    EXPECT_THROW((void)unlock_pin(folder(), vault.v, "000001"), WrongSecret);
  const VaultRecord before = vault.v;
  test::Frozen frozen(dir.path());  // the save fails
  if (!frozen.ok()) GTEST_SKIP() << "chattr +i is not available";
  EXPECT_THROW((void)unlock_pin(folder(), vault.v, "000001"), OsError);
  frozen.thaw();
  EXPECT_EQ(vault.v, before);
  EXPECT_FALSE(vault.v["pin"].is_null());
  EXPECT_EQ(load_vault(folder()), before);
}

}  // namespace
}  // namespace fk
