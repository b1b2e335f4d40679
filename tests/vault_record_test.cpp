// The vault record: every member read once as its type, the file written back byte for byte
// with the members this program does not know, and the PIN count as one rule for every reader.
#include "fk_core/vault_record.h"

#include <gtest/gtest.h>

#include <string>

#include "fk_core/errors.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"
#include "record_edit.h"
#include "test_util.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const ScryptParams FAST{test::TEST_N, 8, 1};

// A vault file in the layout the program writes, with every described member set and members
// of other programs at the top level, inside the password wrap, inside the PIN record and
// inside a key entry; a `keys` element that is no object; numbers written as reals.
const std::string FULL =
    "{\r\n"
    " \"magic\": \"ZVFK\",\r\n"
    " \"v\": 1,\r\n"
    " \"id\": \"0123456789abcdef0123456789abcdef\",\r\n"
    " \"pub\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\r\n"
    " \"created\": \"2026-12-31 23:59\",\r\n"
    " \"other\": {\r\n"
    "  \"nested\": [\r\n"
    "   1.5,\r\n"
    "   \"文字\"\r\n"
    "  ]\r\n"
    " },\r\n"
    " \"pw\": {\r\n"
    "  \"salt\": \"AAAAAAAAAAAAAAAAAAAAAA==\",\r\n"
    "  \"nonce\": \"AAAAAAAAAAAAAAAA\",\r\n"
    "  \"ct\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\r\n"
    "  \"n\": 1024,\r\n"
    "  \"r\": 8,\r\n"
    "  \"p\": 1,\r\n"
    "  \"hint\": null\r\n"
    " },\r\n"
    " \"pin\": {\r\n"
    "  \"salt\": \"AAAAAAAAAAAAAAAAAAAAAA==\",\r\n"
    "  \"n\": 1024,\r\n"
    "  \"r\": 8,\r\n"
    "  \"p\": 1,\r\n"
    "  \"dpapi\": \"WkZTMQ==\",\r\n"
    "  \"fails\": 2.0,\r\n"
    "  \"user\": \"ann\",\r\n"
    "  \"device\": \"laptop\"\r\n"
    " },\r\n"
    " \"keys\": [\r\n"
    "  {\r\n"
    "   \"kid\": \"00112233aabbccdd\",\r\n"
    "   \"label\": \"藍色\",\r\n"
    "   \"nonce\": \"AAAAAAAAAAAAAAAA\",\r\n"
    "   \"ct\": \"BBBB\",\r\n"
    "   \"created\": \"2026-12-30 08:00\",\r\n"
    "   \"colour\": \"blue\"\r\n"
    "  },\r\n"
    "  7,\r\n"
    "  {\r\n"
    "   \"kid\": \"ffeeddccbbaa9988\",\r\n"
    "   \"label\": \"\",\r\n"
    "   \"nonce\": \"\",\r\n"
    "   \"ct\": \"\",\r\n"
    "   \"created\": \"\"\r\n"
    "  }\r\n"
    " ],\r\n"
    " \"last\": true\r\n"
    "}";

TEST(VaultRecordTest, ReadsEveryDescribedMemberAndWritesTheFileBackByteForByte) {
  TempDir dir;
  write_file(dir / std::string(VAULT_FILE), FULL);
  const VaultRecord v = load_vault(dir.str());

  EXPECT_EQ(v.id(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v.created(), "2026-12-31 23:59");
  ASSERT_TRUE(v.pub_text());
  EXPECT_EQ(*v.pub_text(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_NE(v.pw(), nullptr);
  const std::optional<WrapParts> pw = read_wrap(*v.pw());
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->salt.size(), 16u);
  EXPECT_EQ(pw->nonce.size(), 12u);
  EXPECT_EQ(pw->ct.size(), 48u);
  EXPECT_EQ(pw->prm, (ScryptParams{1024, 8, 1}));
  ASSERT_TRUE(v.has_pin());
  EXPECT_EQ(v.pin_fails(), 2);  // a whole number, however it is written
  EXPECT_EQ(v.pin_user(), "ann");
  EXPECT_EQ(v.pin()->sealed(), "WkZTMQ==");
  ASSERT_EQ(v.keys().size(), 2u);  // the element that is no object is no key
  EXPECT_EQ(v.keys()[0].kid(), "00112233aabbccdd");
  EXPECT_EQ(v.keys()[0].label(), "藍色");
  EXPECT_EQ(v.keys()[0].name(), "藍色");
  EXPECT_EQ(v.keys()[0].nonce(), "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(v.keys()[0].ct(), "BBBB");
  EXPECT_EQ(v.keys()[0].created(), "2026-12-30 08:00");
  EXPECT_EQ(v.keys()[1].name(), "ffeedd");
  EXPECT_EQ(v.key_ids(), (std::vector<std::string>{"00112233aabbccdd", "ffeeddccbbaa9988"}));
  EXPECT_TRUE(v.has_key("ffeeddccbbaa9988"));
  EXPECT_FALSE(v.has_key("0000000000000000"));

  save_vault(dir.str(), v);
  EXPECT_EQ(read_file(dir / std::string(VAULT_FILE)), FULL);
}

TEST(VaultRecordTest, ARuleReplacesItsMemberAloneAndLeavesEveryOtherByteInPlace) {
  TempDir dir;
  write_file(dir / std::string(VAULT_FILE), FULL);
  VaultRecord v = load_vault(dir.str());
  const VaultRecord before = v;

  // Revoking the second key: the `keys` member changes, and within it only that entry goes.
  remove_key(dir.str(), v, "ffeeddccbbaa9988");
  const std::string cut_from = "  },\r\n  7,\r\n  {\r\n   \"kid\": \"ffeeddccbbaa9988\"";
  std::string want = FULL;
  const size_t at = want.find(cut_from);
  ASSERT_NE(at, std::string::npos);
  const size_t end = want.find("  }\r\n ],", at + 10);
  want.replace(at, end + 5 - at, "  },\r\n  7\r\n");
  EXPECT_EQ(read_file(dir / std::string(VAULT_FILE)), want);
  EXPECT_EQ(v.keys().size(), 1u);
  EXPECT_EQ(v, load_vault(dir.str()));
  EXPECT_EQ(before.keys().size(), 2u);  // the record it came from is as it was

  // Clearing the PIN: the member becomes null in its place.
  clear_pin(dir.str(), v);
  const std::string text = read_file(dir / std::string(VAULT_FILE));
  EXPECT_NE(text.find(" },\r\n \"pin\": null,\r\n \"keys\": ["), std::string::npos) << text;
  EXPECT_NE(text.find("\"hint\": null"), std::string::npos);
  EXPECT_NE(text.find(" \"last\": true\r\n}"), std::string::npos);
  EXPECT_FALSE(v.has_pin());
}

TEST(VaultRecordTest, TheLoaderChecksMagicVersionAndIdAloneAndTypesTheRestLeniently) {
  TempDir dir;
  // Described members of the wrong type load, and read as their defaults.
  const std::string odd =
      R"({"magic": "ZVFK", "v": 1, "id": "0123456789abcdef0123456789abcdef", "pub": 5,)"
      R"( "created": [], "pw": "x", "pin": 3, "keys": {"kid": "a"}})";
  const VaultRecord v = parse_vault(odd);
  EXPECT_FALSE(v.pub_text());
  EXPECT_EQ(v.created(), "");
  EXPECT_FALSE(read_wrap(*v.pw()));
  EXPECT_TRUE(v.has_pin());  // damaged, and shown as set so that it can be cancelled
  EXPECT_EQ(v.pin_fails(), 0);
  EXPECT_FALSE(v.pin()->sealed());
  EXPECT_FALSE(pin_failed(v).has_pin());  // a PIN record that is no object ends at once
  EXPECT_EQ(pin_succeeded(v), v);
  EXPECT_TRUE(v.keys().empty());
  EXPECT_THROW(unlock_password(v, "abcd1234"), VaultError);
  EXPECT_FALSE(inside::priv_ok(v, SecretBytes(32).span()));

  for (const std::string bad : {
           R"([])",
           R"({"magic": "ZVFK", "v": 2, "id": "0123456789abcdef0123456789abcdef"})",
           R"({"magic": "ZVFJ", "v": 1, "id": "0123456789abcdef0123456789abcdef"})",
           R"({"magic": "ZVFK", "v": 1, "id": "0123456789ABCDEF0123456789ABCDEF"})",
           R"({"magic": "ZVFK", "v": 1, "id": "0123456789abcdef0123456789abcde"})",
           R"({"magic": "ZVFK", "v": "1", "id": "0123456789abcdef0123456789abcdef"})",
       }) {
    try {
      (void)parse_vault(bad);
      ADD_FAILURE() << "loaded: " << bad;
    } catch (const VaultError& e) {
      EXPECT_STREQ(e.what(), "加密資料夾的設定檔格式不對") << bad;
    }
  }
}

// A member that is no UTF-8 (a name typed in another encoding) cannot be written as JSON: the
// save is refused before anything is written, the file as it was.
TEST(VaultRecordTest, TextThatIsNoUtf8IsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  write_file(dir / std::string(VAULT_FILE), FULL);
  const VaultRecord v = load_vault(dir.str());
  const VaultRecord bad = testing::edited(v, [](Json& j) { j["keys"][0]["label"] = "\xff\xfe"; });
  try {
    save_vault(dir.str(), bad);
    ADD_FAILURE() << "saved";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code().value(), EILSEQ);
  }
  EXPECT_EQ(read_file(dir / std::string(VAULT_FILE)), FULL);
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(VAULT_FILE) + ".tmp")));

  TempDir stick;
  try {
    (void)create_key(stick.str(), "\xc3(");
    ADD_FAILURE() << "made";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code().value(), EILSEQ);
  }
  for (const auto& f : std::filesystem::recursive_directory_iterator(stick.path()))
    EXPECT_FALSE(f.is_regular_file()) << f.path();
}

// The PIN count as every reader takes it: the record, the rule of one more failure, and a wrong
// PIN tried against the vault file through the writer.
class PinCountTest : public ::testing::Test {
 protected:
  test::SealingAccount account;
  TempDir dir;
  NewVault vault = create_vault(dir.str(), "abcd1234", FAST);
};

TEST_F(PinCountTest, OneRuleForEveryReader) {
  set_pin(dir.str(), vault.v, vault.priv, "135792", FAST);
  const struct {
    const char* fails;  // the member's JSON text; nullptr: no member
    int count;          // what every reader takes it for
  } cases[] = {
      {nullptr, 0}, {"0", 0},      {"3", 3},     {"4", 4},     {"2.0", 2},     {"4e0", 4},
      {"5", 5},     {"6", 5},      {"-1", 5},    {"2.5", 5},   {"1e300", 5},   {"\"2\"", 5},
      {"null", 5},  {"true", 5},   {"[]", 5},    {"{}", 5},    {"18446744073709551615", 5},
  };
  for (const auto& c : cases) {
    const std::string what = c.fails ? c.fails : "(none)";
    const VaultRecord planted = testing::edited(vault.v, [&](Json& j) {
      if (c.fails)
        j["pin"]["fails"] = parse_json(c.fails);
      else
        j["pin"].erase("fails");
    });
    EXPECT_EQ(planted.pin_fails(), c.count) << what;
    EXPECT_EQ(pin_fails_rule(planted.pin()->stored().contains("fails")
                                 ? &planted.pin()->stored()["fails"]
                                 : nullptr),
              c.count)
        << what;
    // One more failure: the next count, or no PIN at the limit.
    const VaultRecord next = pin_failed(planted);
    if (c.count + 1 >= PIN_MAX_FAILS) {
      EXPECT_FALSE(next.has_pin()) << what;
    } else {
      ASSERT_TRUE(next.has_pin()) << what;
      EXPECT_EQ(next.pin()->stored()["fails"], c.count + 1) << what;
    }
    // The same through a wrong PIN against the file.
    save_vault(dir.str(), planted);
    VaultRecord v = load_vault(dir.str());
    EXPECT_THROW(unlock_pin(dir.str(), v, "999999"), WrongSecret) << what;
    EXPECT_EQ(load_vault(dir.str()), next) << what;
    EXPECT_EQ(v, next) << what;
  }
}

TEST_F(PinCountTest, ARightPinWritesZeroOnlyWhereSomethingElseStands) {
  set_pin(dir.str(), vault.v, vault.priv, "135792", FAST);
  for (const char* fails : {"0", "0.0", "3", "2.0", "\"x\"", "null"}) {
    const VaultRecord planted =
        testing::edited(vault.v, [&](Json& j) { j["pin"]["fails"] = parse_json(fails); });
    save_vault(dir.str(), planted);
    const std::string before = read_file(dir / std::string(VAULT_FILE));
    VaultRecord v = load_vault(dir.str());
    EXPECT_EQ(unlock_pin(dir.str(), v, "135792"), vault.priv) << fails;
    const bool zero = std::string(fails) == "0" || std::string(fails) == "0.0";
    if (zero) {
      EXPECT_EQ(read_file(dir / std::string(VAULT_FILE)), before) << fails;  // nothing written
    } else {
      EXPECT_EQ(load_vault(dir.str()).pin()->stored()["fails"], 0) << fails;
    }
    EXPECT_EQ(v.pin_fails(), 0) << fails;
  }
}

}  // namespace
}  // namespace fk
