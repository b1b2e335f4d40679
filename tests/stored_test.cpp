// Stored members read as the types they must have, the typed readers of the vault record and
// the view of key files, and changes of a vault record that happen whole or not at all: real
// vault files, real key files, a real PIN sealing key in a throw-away data folder.
#include "fk_core/stored.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/vault.h"
#include "fk_core/vault_record.h"
#include "fk_core/vault_store.h"
#include "fk_core/views.h"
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

// The record's readers take every member as its type: a wrong one reads as "" or none (or,
// for the PIN count, as a void PIN), never as a failure. The key file's view does the same.
TEST(VaultRecordReaders, WrongTypedMembersReadAsDefaults) {
  Json v = parse_json(R"({"magic": "ZVFK", "v": 1, "id": "00112233445566778899aabbccddeeff",
      "created": "2025-01-02 03:04", "pub": "cHVi", "pw": {"salt": "s"},
      "pin": {"fails": 2, "user": "ann", "dpapi": "c2VhbGVk"},
      "keys": [{"kid": "0011223344556677", "label": "工作", "created": "c", "nonce": "bm9uY2U=",
                "ct": "Y3Q="}, 5, null, {"kid": "8899aabbccddeeff"}]})");
  const VaultRecord r = VaultRecord::from_json(v);
  EXPECT_EQ(r.id(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(r.created(), "2025-01-02 03:04");
  EXPECT_EQ(r.pub_text(), std::optional<std::string>("cHVi"));
  ASSERT_NE(r.pw(), nullptr);
  EXPECT_EQ(*r.pw(), v["pw"]);  // as stored, damaged or not: read_wrap() judges it
  EXPECT_TRUE(r.has_pin());
  EXPECT_EQ(r.pin_fails(), 2);
  EXPECT_EQ(r.pin_user(), "ann");
  EXPECT_EQ(r.pin()->sealed(), std::optional<std::string>("c2VhbGVk"));
  EXPECT_EQ(r.pin()->stored(), v["pin"]);
  ASSERT_EQ(r.keys().size(), 2u);  // entries that are no objects are no keys
  const KeyWrap& k = r.keys()[0];
  EXPECT_EQ(k.kid(), "0011223344556677");
  EXPECT_EQ(k.label(), "工作");
  EXPECT_EQ(k.name(), "工作");
  EXPECT_EQ(k.created(), "c");
  EXPECT_EQ(k.nonce(), "bm9uY2U=");
  EXPECT_EQ(k.ct(), "Y3Q=");
  EXPECT_EQ(r.keys()[1].name(), "8899aa");  // no label: the start of the id
  EXPECT_EQ(r.key_ids(), (std::vector<std::string>{"0011223344556677", "8899aabbccddeeff"}));
  EXPECT_TRUE(r.has_key("0011223344556677"));
  EXPECT_FALSE(r.has_key(""));
  ASSERT_NE(r.key("8899aabbccddeeff"), nullptr);
  EXPECT_EQ(r.key("8899aabbccddeeff")->kid(), "8899aabbccddeeff");
  EXPECT_EQ(r.key("0011223344556678"), nullptr);
  EXPECT_EQ(r.json(), v);  // every member kept as the file had it

  for (const auto& [what, bad] : test::not_plain_text()) {
    if (bad.is_string()) continue;  // text, which reads as it is
    Json w = v;
    w["created"] = bad;
    w["pub"] = bad;
    w["pin"]["user"] = bad;
    w["pin"]["dpapi"] = bad;
    for (const char* m : {"label", "created", "nonce", "ct"}) w["keys"][0][m] = bad;
    w["keys"][3]["kid"] = bad;
    const VaultRecord wr = VaultRecord::from_json(w);
    EXPECT_EQ(wr.created(), "") << what;
    EXPECT_FALSE(wr.pub_text()) << what;
    EXPECT_EQ(wr.pin_user(), "") << what;
    EXPECT_FALSE(wr.pin()->sealed()) << what;
    EXPECT_EQ(wr.pin_fails(), 2) << what;  // the count is untouched by the others' damage
    ASSERT_EQ(wr.keys().size(), 2u) << what;
    const KeyWrap& wk = wr.keys()[0];
    EXPECT_EQ(wk.label(), "") << what;
    EXPECT_EQ(wk.created(), "") << what;
    EXPECT_EQ(wk.nonce(), "") << what;
    EXPECT_EQ(wk.ct(), "") << what;
    EXPECT_EQ(wk.name(), "001122") << what;  // the start of the id instead
    EXPECT_EQ(wr.keys()[1].kid(), "") << what;
    EXPECT_EQ(wr.key_ids(), (std::vector<std::string>{"0011223344556677", ""})) << what;
    Json kf = parse_json(R"({"magic": "ZVFKKEY", "kid": "0011223344556677"})");
    kf["label"] = bad;
    EXPECT_EQ(KeyFileView(kf).label(), "") << what;
    EXPECT_EQ(KeyFileView(kf).kid(), "0011223344556677") << what;
  }

  // A PIN record that is no object is still a PIN, one that can only be cancelled.
  for (const char* pin : {"\"x\"", "3", "[]", "false"}) {
    Json w = v;
    w["pin"] = parse_json(pin);
    const VaultRecord wr = VaultRecord::from_json(w);
    EXPECT_TRUE(wr.has_pin()) << pin;
    EXPECT_EQ(wr.pin_user(), "") << pin;
    EXPECT_FALSE(wr.pin()->sealed()) << pin;
    EXPECT_THROW((void)open_with_pin(wr, "135792"), VaultError) << pin;
  }
  Json none = v;
  none["pin"] = nullptr;
  EXPECT_FALSE(VaultRecord::from_json(none).has_pin());
  EXPECT_EQ(VaultRecord::from_json(none).pin_fails(), 0);
  EXPECT_EQ(VaultRecord::from_json(none).pin_user(), "");
  none.erase("pin");
  EXPECT_FALSE(VaultRecord::from_json(none).has_pin());
  none["keys"] = "not a list";
  none.erase("pw");
  const VaultRecord bare = VaultRecord::from_json(none);
  EXPECT_TRUE(bare.keys().empty());
  EXPECT_TRUE(bare.key_ids().empty());
  EXPECT_EQ(bare.pw(), nullptr);
}

// The PIN count has one rule, read by the window's card and followed by the PIN check alike: a
// whole number from 0 to 4, however it is written, counts as itself; a missing count is 0;
// anything else is a void PIN. One more failure counts on from there, and a right PIN writes 0
// over anything but a plain zero.
TEST(VaultRecordReaders, ThePinCountHasOneRule) {
  const Json v = parse_json(R"({"magic": "ZVFK", "v": 1, "id": "00112233445566778899aabbccddeeff",
      "pin": {"fails": 0, "user": "ann"}})");
  const struct {
    const char* fails;  // JSON text; nullptr: no member
    int read;
    bool rewritten;  // whether a right PIN writes the count
  } counts[] = {{nullptr, 0, false},
                {"0", 0, false},
                {"0.0", 0, false},
                {"4", 4, true},
                {"2.0", 2, true},  // the window's card once said void here
                {"3e0", 3, true},
                {"5", PIN_MAX_FAILS, true},
                {"5.0", PIN_MAX_FAILS, true},
                {"99", PIN_MAX_FAILS, true},
                {"1e30", PIN_MAX_FAILS, true},
                {"-1", PIN_MAX_FAILS, true},
                {"1.5", PIN_MAX_FAILS, true},
                {"\"2\"", PIN_MAX_FAILS, true},
                {"null", PIN_MAX_FAILS, true},
                {"true", PIN_MAX_FAILS, true},
                {"[1]", PIN_MAX_FAILS, true}};
  for (const auto& c : counts) {
    const std::string what = c.fails ? c.fails : "(none)";
    Json w = v;
    if (c.fails)
      w["pin"]["fails"] = parse_json(c.fails);
    else
      w["pin"].erase("fails");
    const VaultRecord r = VaultRecord::from_json(w);
    EXPECT_EQ(r.pin_fails(), c.read) << what;
    EXPECT_EQ(r.pin()->fails(), c.read) << what;
    EXPECT_EQ(pin_fails_rule(member(w["pin"], "fails")), c.read) << what;

    const VaultRecord failed = pin_failed(r);
    if (c.read + 1 >= PIN_MAX_FAILS) {
      EXPECT_FALSE(failed.has_pin()) << what;
      EXPECT_TRUE(failed.json().at("pin").is_null()) << what;
    } else {
      ASSERT_TRUE(failed.has_pin()) << what;
      EXPECT_EQ(failed.pin()->stored().at("fails"), c.read + 1) << what;
      EXPECT_EQ(failed.pin_fails(), c.read + 1) << what;
      EXPECT_EQ(failed.pin_user(), "ann") << what;  // the rest of the record stays
    }

    const VaultRecord right = pin_succeeded(r);
    EXPECT_EQ(r.pin()->count_written(), c.rewritten) << what;
    if (c.rewritten) {
      EXPECT_EQ(right.pin()->stored().at("fails"), 0) << what;
      EXPECT_TRUE(right.pin()->stored().at("fails").is_number_integer()) << what;  // a plain 0
      EXPECT_EQ(right.pin_fails(), 0) << what;
    } else {
      EXPECT_EQ(right.json(), r.json()) << what;  // nothing to write
    }
  }
  // Without a PIN neither rule changes anything.
  Json none = v;
  none["pin"] = nullptr;
  const VaultRecord r = VaultRecord::from_json(none);
  EXPECT_EQ(pin_failed(r).json(), none);
  EXPECT_EQ(pin_succeeded(r).json(), none);
}

// Every change of a vault record saves a changed copy and puts it in the caller's place only
// once the file holds it: when the save fails, the caller's record is still what the file is,
// and a later successful save of that record cannot carry the failed change to the disk.
class AllOrNothing : public ::testing::Test {
 protected:
  test::SealingAccount account;
  TempDir dir;
  TempDir stick;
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
       [&](VaultRecord& v) {
         add_key(folder(), v, vault.priv, other_path, other_rec, other_secret);
       }},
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
  EXPECT_EQ(on_disk.pin_fails(), 1);
  EXPECT_EQ(unlock_password(on_disk, "abcd1234"), vault.priv);
  EXPECT_THROW((void)unlock_password(on_disk, "New-pass-2"), WrongSecret);
  EXPECT_EQ(on_disk.key_ids(), std::vector<std::string>{kid});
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
  EXPECT_TRUE(vault.v.has_pin());
  EXPECT_EQ(load_vault(folder()), before);
}

}  // namespace
}  // namespace fk
