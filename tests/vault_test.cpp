// The vault record, its file and the password wrap.
#include "fk_core/vault.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"
#include "record_edit.h"
#include "test_util.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
using testing::edited;
namespace fs = std::filesystem;

// CreateWritesTheExactLayout spells out n 1024, r 8 and p 1 as literal text, so a change to these
// values has to be made there too.
const ScryptParams FAST{test::TEST_N, 8, 1};
// Eight characters of two kinds, the least that the password rules below accept. One character
// fewer or one kind fewer would make create_vault throw RuleError in the tests that use it.
const std::string GOOD_PW = "abcd1234";

TEST(PasswordRules, ProblemTable) {
  // The messages are compared as whole texts, so rewording one in the library fails here. An empty
  // expected text stands for an accepted password.
  const std::string len_msg = "密碼至少 8 個字。";
  const std::string kinds_msg = "密碼要混用至少兩種：小寫、大寫、數字、符號（中文也算符號）。";
  const struct {
    std::string pw, expect;
  } cases[] = {
      {"aB3$xyz", len_msg},             // 7 characters of four kinds
      {"abcd1234", ""},                 // 8 characters, two kinds
      {"abcdefghij", kinds_msg},        // one kind
      {"中文中文中文中文", kinds_msg},  // eight characters of the fourth kind
      {"中文中文中文中文a", ""},        // plus one ASCII letter
      {"中文中文中文中", len_msg},      // 7 characters, 21 bytes: counted in characters
      {"", len_msg},
  };
  for (const auto& c : cases) EXPECT_EQ(password_problem(c.pw), c.expect) << c.pw;
}

// Length and variety both count: at eight characters a third kind lifts the score from 1 to 2,
// while 18 characters of two kinds reach 3 and 16 characters of three kinds reach 4.
TEST(PasswordRules, StrengthTable) {
  const struct {
    std::string pw;
    int score;
  } cases[] = {
      {"", 0},
      {"aB3", 1},                 // three kinds, too short: capped at 1
      {"abcdefghij", 1},          // one kind: refused, capped
      {"abcd1234", 1},            // 8 chars, two kinds
      {"abcD1234", 2},            // 8 chars, three kinds
      {"abcD1234!xyz", 3},        // 12 chars, four kinds
      {"abcdefghijklmnop12", 3},  // 18 chars, two kinds
      {"abcdefghijklmN12", 4},    // 16 chars, three kinds
  };
  for (const auto& c : cases) EXPECT_EQ(password_strength(c.pw), c.score) << c.pw;
}

TEST(Base64, RoundTripAndLenientDecoding) {
  const Bytes data = {0, 1, 2, 250, 251, 252, 253};
  // Lengths 0 to 7 take in empty input and all remainders modulo 3, so texts ending in no, one and
  // two padding signs are all decoded back.
  for (size_t n = 0; n <= data.size(); ++n) {
    Bytes part(data.begin(), data.begin() + static_cast<long>(n));
    EXPECT_EQ(unb64(b64(part)), part);
  }
  // The bytes 00 01 02 are 24 bits, cut into the six-bit values 0, 0, 4 and 2, which the alphabet
  // writes as A, A, E and C.
  EXPECT_EQ(b64(std::span<const uint8_t>(data.data(), 3)), "AAEC");
  EXPECT_EQ(unb64("AA\r\nEC"), (Bytes{0, 1, 2}));  // characters outside the alphabet skipped
  EXPECT_EQ(unb64("YQ=="), (Bytes{'a'}));
  EXPECT_THROW(unb64("YQ"), RuleError);  // missing padding
  // One character carries six bits, too few for a single byte, so this is refused whatever the
  // padding.
  EXPECT_THROW(unb64("Y"), RuleError);
  EXPECT_THROW(unb64("YQ==中"), RuleError);  // not ASCII
}

TEST(NowText, Format) {
  // "%Y-%m-%d %H:%M": digits everywhere but the fixed separators.
  const std::string t = now_text();
  // Four digits for the year, two for each of the other four fields and four separators make 16.
  // The assertion stops the test before the loop checks positions of a text with another shape.
  ASSERT_EQ(t.size(), 16u);
  for (size_t i = 0; i < t.size(); ++i) {
    // Zero marks a position where a digit is due, so sep serves both as the expected character and
    // as the choice between the two checks.
    const char sep = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 ? ':' : 0;
    if (sep)
      EXPECT_EQ(t[i], sep) << t;
    else
      EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t;
  }
}

// The test framework builds a new fixture object for each test, so each one starts with its own
// temporary folder and no vault from another test is in the way.
class VaultTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string folder() const { return dir.str(); }
};

// The random members are read back from the returned record, and everything around them is fixed
// text. This pins the member order, the one-space indent, the CRLF line ends and the lack of a
// line end after the last brace.
TEST_F(VaultTest, CreateWritesTheExactLayout) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  // Fatal checks, because the lines below dereference both the wrap and the public key text.
  ASSERT_NE(v.pw(), nullptr);
  ASSERT_TRUE(v.pub_text());
  const Json& pw = *v.pw();
  const std::string expect =
      "{\r\n \"magic\": \"ZVFK\",\r\n \"v\": 1,\r\n \"id\": \"" + v.id() + "\",\r\n \"pub\": \"" +
      *v.pub_text() + "\",\r\n \"created\": \"" + v.created() +
      "\",\r\n \"pw\": {\r\n  \"salt\": \"" + pw.at("salt").get<std::string>() +
      "\",\r\n  \"nonce\": \"" + pw.at("nonce").get<std::string>() + "\",\r\n  \"ct\": \"" +
      pw.at("ct").get<std::string>() +
      "\",\r\n  \"n\": 1024,\r\n  \"r\": 8,\r\n  \"p\": 1\r\n },\r\n \"pin\": null,\r\n \"keys\": "
      "[]\r\n}";
  EXPECT_EQ(read_file(vault_path(folder())), expect);
  const std::string& id = v.id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Base64 turns each started group of three bytes into four characters: a 16-byte salt gives 24,
  // a 12-byte nonce 16, and a 48-byte ciphertext 64. The 32-byte public key likewise gives 44.
  EXPECT_EQ(pw.at("salt").get<std::string>().size(), 24u);
  EXPECT_EQ(pw.at("nonce").get<std::string>().size(), 16u);
  EXPECT_EQ(pw.at("ct").get<std::string>().size(), 64u);
  EXPECT_EQ(v.pub_text()->size(), 44u);
  EXPECT_TRUE(inside::priv_ok(v, priv.span()));
  // Compared for equality and not by a mask, so an additional attribute on the file would fail
  // too.
  EXPECT_EQ(platform::get_attrs(vault_path(folder())), platform::ATTR_READONLY);
  EXPECT_FALSE(fs::exists(vault_path(folder()) + ".tmp"));
}

TEST_F(VaultTest, PasswordOpensAndNearlyRightOnesDoNot) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  // The record is read back from disk, so the unlock below depends on what was saved and not on
  // state kept in v.
  VaultRecord loaded = load_vault(folder());
  EXPECT_EQ(unlock_password(loaded, GOOD_PW), priv);
  EXPECT_THROW(unlock_password(loaded, "abcd1235"), WrongSecret);
  EXPECT_THROW(unlock_password(loaded, "abcd1234 "), WrongSecret);  // used exactly as typed
  EXPECT_THROW(unlock_password(loaded, ""), WrongSecret);
}

TEST_F(VaultTest, TamperedWrapsFailAsWrongSecret) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  // Changes one bit of the middle byte and encodes again. The text stays valid base64 of the same
  // length, so the wrap passes the checks of form and the failure has to come from the decryption,
  // as WrongSecret and not VaultError.
  auto flip = [](std::string text) {
    Bytes b = unb64(text);
    b[b.size() / 2] ^= 1;
    return b64(b);
  };
  ASSERT_NE(v.pw(), nullptr);
  for (const char* member : {"salt", "nonce", "ct"}) {
    const VaultRecord t =
        edited(v, [&](Json& j) { j["pw"][member] = flip(j["pw"][member].get<std::string>()); });
    EXPECT_THROW(unlock_password(t, GOOD_PW), WrongSecret) << member;
  }
  // The same wrap presented under another kind.
  EXPECT_THROW(inside::unwrap_secret(v.id(), "pin", *v.pw(), GOOD_PW), WrongSecret);
  // The wrap copied into another vault's file.
  TempDir other;
  auto [w, wpriv] = create_vault(other.str(), GOOD_PW, FAST);
  // Both vaults share the password and the scrypt parameters, so the password fits the copied
  // wrap. It still has to fail, because a wrap belongs to the vault id it was made with.
  const VaultRecord copied = edited(w, [&](Json& j) { j["pw"] = *v.pw(); });
  EXPECT_THROW(unlock_password(copied, GOOD_PW), WrongSecret);
}

TEST_F(VaultTest, DamagedWrapIsAVaultErrorAndWritesNothing) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  const std::string before = read_file(vault_path(folder()));
  // Each edit breaks the form of the wrap, so the correct password must still give VaultError. The
  // value 1000 fails for not being a power of two, whereas 1 << 40 is one and has to be refused
  // for its size.
  const std::vector<std::function<void(Json&)>> damage = {
      [](Json& w) { w.erase("salt"); },
      [](Json& w) { w.erase("n"); },
      [](Json& w) { w["ct"] = "not base64!"; },
      [](Json& w) { w["nonce"] = 12; },
      [](Json& w) { w["n"] = 1000; },  // not a power of two
      [](Json& w) { w["n"] = uint64_t{1} << 40; },
      [](Json& w) { w = "a text"; },
  };
  for (size_t i = 0; i < damage.size(); ++i) {
    const VaultRecord t = edited(v, [&](Json& j) { damage[i](j["pw"]); });
    EXPECT_THROW(unlock_password(t, GOOD_PW), VaultError) << i;
  }
  // No wrap at all.
  const VaultRecord none = edited(v, [](Json& j) { j.erase("pw"); });
  // A missing wrap shows as a null pointer, which unlock_password has to report as VaultError
  // before it uses any member.
  EXPECT_EQ(none.pw(), nullptr);
  EXPECT_THROW(unlock_password(none, GOOD_PW), VaultError);
  EXPECT_EQ(read_file(vault_path(folder())), before);
}

TEST_F(VaultTest, WrapMembersOfTheWrongLengthAreDamageNotAWrongSecret) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  const std::string before = read_file(vault_path(folder()));
  // Valid base64 of n equal bytes, so the length is the one thing wrong. The right lengths are 16,
  // 12 and 48 bytes. The cases "@@@" and "" both come to no bytes, since decoding skips characters
  // outside the alphabet.
  const auto bytes = [](size_t n) { return b64(Bytes(n, 7)); };
  const struct {
    const char* member;
    std::string text;
  } cases[] = {
      {"salt", "@@@"},  {"salt", ""},  {"salt", bytes(15)},  {"salt", bytes(17)},
      {"nonce", "@@@"}, {"nonce", ""}, {"nonce", bytes(11)}, {"nonce", bytes(16)},
      {"ct", "@@@"},    {"ct", ""},    {"ct", bytes(47)},    {"ct", bytes(64)},
  };
  for (const auto& c : cases) {
    const VaultRecord t = edited(v, [&](Json& j) { j["pw"][c.member] = c.text; });
    // EXPECT_THROW would check the type alone. Here the message is compared as well, and another
    // standard exception is reported with its type and the case that raised it.
    try {
      unlock_password(t, GOOD_PW);
      ADD_FAILURE() << c.member << " = \"" << c.text << "\" opened";
    } catch (const VaultError& e) {
      EXPECT_STREQ(e.what(), "加密資料夾的設定檔格式不對") << c.member << " = " << c.text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.member << " = \"" << c.text << "\": " << typeid(e).name();
    }
  }
  EXPECT_EQ(read_file(vault_path(folder())), before);
}

TEST_F(VaultTest, ScryptWorkIsBoundedBeforeAnyIsDone) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  // Each of these would take seconds to minutes or gigabytes; refused before scrypt runs.
  const ScryptParams hostile[] = {
      {131072, 8, 64},  // p = 64 at the default N and r
      {65536, 8, 16},   // eight times the defaults' work
      {1024, 1, uint64_t{1} << 23},
      {uint64_t{1} << 20, 8, 1},                        // 1 GiB of memory, eight times the work
      {uint64_t{1} << 62, 1 << 30, uint64_t{1} << 40},  // products that overflow
  };
  for (const auto& p : hostile) {
    const VaultRecord t = edited(v, [&](Json& j) {
      j["pw"]["n"] = p.n;
      j["pw"]["r"] = p.r;
      j["pw"]["p"] = p.p;
    });
    EXPECT_THROW(unlock_password(t, GOOD_PW), VaultError) << p.n << " " << p.r << " " << p.p;
    // Nor are such wraps made: they could never be opened again.
    EXPECT_THROW(inside::wrap_secret(v.id(), "pw", priv, GOOD_PW, p), std::invalid_argument);
  }
  // The defaults themselves stay within the bound.
  const Json d = inside::wrap_secret(v.id(), "pw", priv, GOOD_PW, SCRYPT);
  // Wrapping and unwrapping at the defaults each run scrypt at full cost, which makes this the
  // slow part of the test. A bound set below the defaults would fail here.
  EXPECT_EQ(inside::unwrap_secret(v.id(), "pw", d, GOOD_PW), priv);
}

TEST_F(VaultTest, RuleErrorsAndForeignKeysAreDistinctKinds) {
  // The handlers in kind below try std::logic_error first. If RuleError derived from it, a refused
  // password would be reported as a failure of the caller.
  static_assert(!std::is_base_of_v<std::logic_error, RuleError>);
  static_assert(!std::is_base_of_v<RuleError, ForeignKey>);
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  const SecretBytes foreign = x25519_generate().priv;
  // A handler for the caller's logic failures never sees a rule error, nor the other way round.
  auto kind = [&](const SecretBytes& key, const std::string& pw) -> std::string {
    try {
      set_password(folder(), v, key, pw, FAST);
    } catch (const std::logic_error&) {
      return "logic";
    } catch (const RuleError&) {
      return "rule";
    }
    return "none";
  };
  // Each call has a single fault: the right key with a short password, then a wrong key with a
  // password that meets the rules. The answer therefore names the check that refused it.
  EXPECT_EQ(kind(priv, "short"), "rule");
  EXPECT_EQ(kind(foreign, "New-pass-2"), "logic");
  EXPECT_THROW(set_password(folder(), v, foreign, "New-pass-2", FAST), ForeignKey);
}

TEST_F(VaultTest, OutOfBoundsParametersAreTheCallersFaultOfTheErrorModel) {
  // The last resort tells the program's own failures by fk::Error; the standard type stays for
  // the callers that know it.
  const SecretBytes priv = x25519_generate().priv;
  const ScryptParams huge{uint64_t{1} << 20, 8, 1};
  auto caught = [&]() -> std::string {
    try {
      inside::wrap_secret(std::string(32, 'a'), "pw", priv, GOOD_PW, huge);
    } catch (const Error& e) {
      // The exception must be both an fk::Error and a std::invalid_argument. The pointer form of
      // dynamic_cast gives null when the second is missing, so the check fails without throwing
      // out of the handler.
      EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
      return "error";
    } catch (...) {
      return "other";
    }
    return "none";
  };
  EXPECT_EQ(caught(), "error");
}

TEST_F(VaultTest, WrapKeepsItsOwnScryptParameters) {
  SecretBytes priv = x25519_generate().priv;
  const std::string id(32, 'a');
  // The value r = 1 differs from the 8 used elsewhere, which shows that the wrap records what it
  // was given. unwrap_secret receives no parameters and has to take them from the wrap. The
  // six-character password passes because wrap_secret does not apply the password rules.
  const Json w = inside::wrap_secret(id, "pw", priv, "secret", ScryptParams{1024, 1, 1});
  EXPECT_EQ(w.at("n"), 1024);
  EXPECT_EQ(w.at("r"), 1);
  EXPECT_EQ(inside::unwrap_secret(id, "pw", w, "secret"), priv);
  // The same inputs again must give another salt, and with it another ciphertext, so equal
  // passwords do not show as equal wraps.
  const Json again = inside::wrap_secret(id, "pw", priv, "secret", ScryptParams{1024, 1, 1});
  EXPECT_NE(again.at("salt"), w.at("salt"));
  EXPECT_NE(again.at("ct"), w.at("ct"));
}

TEST_F(VaultTest, SetPasswordReplacesTheWrap) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  ASSERT_NE(v.pw(), nullptr);
  // A copy, because set_password changes v itself and the old wrap is needed for the comparison
  // afterwards.
  const Json old_pw = *v.pw();
  set_password(folder(), v, priv, "New-pass-1", FAST);
  ASSERT_NE(v.pw(), nullptr);
  EXPECT_NE(*v.pw(), old_pw);
  VaultRecord loaded = load_vault(folder());
  // set_password has to update the record in memory and the file alike. If one lagged behind, a
  // later save of v could bring the old password back.
  EXPECT_EQ(loaded, v);
  EXPECT_THROW(unlock_password(loaded, GOOD_PW), WrongSecret);
  EXPECT_EQ(unlock_password(loaded, "New-pass-1"), priv);
  EXPECT_THROW(set_password(folder(), v, priv, "short", FAST), RuleError);
  SecretBytes foreign = x25519_generate().priv;
  EXPECT_THROW(set_password(folder(), v, foreign, "New-pass-2", FAST), std::logic_error);
  // Read from disk again after both refused calls: the password set before them still opens the
  // vault, so neither call replaced the wrap.
  EXPECT_EQ(unlock_password(load_vault(folder()), "New-pass-1"), priv);
}

TEST_F(VaultTest, CreateAppliesPasswordRulesBeforeFolderRules) {
  // Password and folder are both unacceptable here, so the message tells which check ran first.
  // The inner handler compares it and throws again, so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          create_vault("/usr", "weak", FAST);
        } catch (const RuleError& e) {
          EXPECT_STREQ(e.what(), "密碼至少 8 個字。");
          throw;
        }
      },
      RuleError);
  EXPECT_THROW(create_vault("/usr", GOOD_PW, FAST), RuleError);
  EXPECT_FALSE(is_vault(folder()));
}

TEST_F(VaultTest, LoadFailuresAndMessages) {
  const std::string not_found = "這不是加密資料夾（找不到 Zorvan資料夾加密.vault）";
  auto message = [&] {
    try {
      load_vault(folder());
    } catch (const VaultError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(), not_found);

  // A directory under the vault file's name is not a vault, yet loading it must report a read
  // failure and not a missing file.
  fs::create_directory(vault_path(folder()));
  EXPECT_FALSE(is_vault(folder()));
  // A match at position 0 means the message starts with this text. What follows the colon is left
  // open.
  EXPECT_EQ(message().rfind("加密資料夾的設定檔讀不出來：", 0), 0u);
  fs::remove(vault_path(folder()));

  const std::string id = "0123456789abcdef0123456789abcdef";
  // An empty expected text means the record loads; otherwise it is the start of the message. Text
  // that is not valid JSON or UTF-8 counts as unreadable, while JSON that parses but has a wrong
  // magic, version, id or top-level type counts as a wrong format.
  const struct {
    std::string text, expect;
  } cases[] = {
      {R"({"magic": "ZVFK", "v": 1, "id": ")" + id + "\"}", ""},
      {R"({"magic": "ZVFK", "v": 2, "id": ")" + id + "\"}", "加密資料夾的設定檔格式不對"},
      {R"({"magic": "ZVFX", "v": 1, "id": ")" + id + "\"}", "加密資料夾的設定檔格式不對"},
      {R"({"magic": "ZVFK", "v": 1, "id": "0123456789ABCDEF0123456789abcdef"})",
       "加密資料夾的設定檔格式不對"},
      {R"({"magic": "ZVFK", "v": 1, "id": "0123456789abcdef0123456789abcde"})",
       "加密資料夾的設定檔格式不對"},
      {R"({"magic": "ZVFK", "v": "1", "id": ")" + id + "\"}", "加密資料夾的設定檔格式不對"},
      {R"(["ZVFK"])", "加密資料夾的設定檔格式不對"},
      {R"({"magic": "ZVFK", "v": 1,)", "加密資料夾的設定檔讀不出來："},
      {"{\"magic\": \"\xff\"}", "加密資料夾的設定檔讀不出來："},
  };
  for (const auto& c : cases) {
    write_file(vault_path(folder()), c.text);
    if (c.expect.empty()) {
      EXPECT_NO_THROW(load_vault(folder())) << c.text;
    } else {
      EXPECT_EQ(message().substr(0, c.expect.size()), c.expect) << c.text;
    }
    // The text alone, without its file, is judged the same.
    std::string parsed = "no error";
    // The starting value equals what message() returns on success, so the comparison below also
    // holds for the record that loads.
    try {
      (void)parse_vault(c.text);
    } catch (const VaultError& e) {
      parsed = e.what();
    }
    EXPECT_EQ(parsed, message()) << c.text;
  }
}

TEST_F(VaultTest, UnknownMembersSurviveInPlace) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  std::string text = read_file(vault_path(folder()));
  // Put a foreign member between "pub" and "created", and one inside "pw".
  text.replace(text.find(" \"created\""), 0, " \"extra\": \"二\",\r\n");
  // Replacing zero characters inserts without removing any. The closing quote in the search text
  // keeps it from matching "nonce", which comes earlier in the wrap.
  text.replace(text.find("  \"n\""), 0, "  \"hint\": \"x\",\r\n");
  // create_vault leaves the file read-only, so the owner's write permission has to be added before
  // the test can write its edited text.
  fs::permissions(vault_path(folder()), fs::perms::owner_write, fs::perm_options::add);
  write_file(vault_path(folder()), text);
  VaultRecord loaded = load_vault(folder());
  // Nothing was changed between load and save, so the file must come out byte for byte the same,
  // unknown members and their places included.
  save_vault(folder(), loaded);
  EXPECT_EQ(read_file(vault_path(folder())), text);
  // Replacing the password wrap replaces "pw" as a whole; the top-level member stays.
  set_password(folder(), loaded, priv, "Other-pw-9", FAST);
  const VaultRecord again = load_vault(folder());
  EXPECT_EQ(again.json().at("extra"), "二");
  ASSERT_NE(again.pw(), nullptr);
  EXPECT_FALSE(again.pw()->contains("hint"));
  std::vector<std::string> keys;
  // Iteration follows the order in which the record holds its members. A JSON type that sorts its
  // keys would fail here, and would also reorder the file on each save.
  for (const auto& [k, val] : again.json().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"magic", "v", "id", "pub", "extra", "created", "pw",
                                            "pin", "keys"}));
}

TEST_F(VaultTest, SaveReplacesAReadOnlyFileAndLeavesItReadOnly) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  EXPECT_EQ(platform::get_attrs(vault_path(folder())) & platform::ATTR_READONLY, 1u);
  // What a save cut off midway left at the temporary name is replaced.
  write_file(vault_path(folder()) + ".tmp", "{\r\n \"magic\": \"ZV");
  v = edited(v, [](Json& j) { j["keys"].push_back("x"); });
  // The leftover is the beginning of the very text a save writes, which sets it apart from the
  // user's files in SaveLeavesAUsersFileAtTheTemporaryName, which have to stay.
  save_vault(folder(), v);
  EXPECT_EQ(load_vault(folder()).json().at("keys").at(0), "x");
  EXPECT_EQ(platform::get_attrs(vault_path(folder())), platform::ATTR_READONLY);
  EXPECT_FALSE(fs::exists(vault_path(folder()) + ".tmp"));
}

TEST_F(VaultTest, SaveDoesNotFollowALinkAtTheTemporaryName) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  TempDir outside;
  const fs::path victim = outside / "victim.txt";
  write_file(victim, "keep me");
  // Opening the temporary name for writing in the ordinary way would follow the link and overwrite
  // the victim outside the vault folder.
  fs::create_symlink(victim, vault_path(folder()) + ".tmp");
  v = edited(v, [](Json& j) { j["keys"].push_back("x"); });
  save_vault(folder(), v);  // through a free temporary name
  EXPECT_EQ(read_file(victim), "keep me");
  // The link itself stays too: a save may neither write through it nor remove it to free the name.
  EXPECT_TRUE(fs::is_symlink(vault_path(folder()) + ".tmp"));
  EXPECT_EQ(load_vault(folder()), v);
}

// A user's file at the temporary name is never written into, whatever it holds.
TEST_F(VaultTest, SaveLeavesAUsersFileAtTheTemporaryName) {
  auto [v, priv] = create_vault(folder(), GOOD_PW, FAST);
  // The second text is valid JSON with the right magic but lacks the line breaks a save writes, so
  // resembling a vault is not enough for the file to be replaced.
  for (const std::string mine : {"my notes", "{\"magic\": \"ZVFK\"}"}) {
    write_file(vault_path(folder()) + ".tmp", mine);
    v = edited(v, [](Json& j) { j["keys"].push_back("x"); });
    save_vault(folder(), v);
    EXPECT_EQ(read_file(vault_path(folder()) + ".tmp"), mine);
    EXPECT_EQ(load_vault(folder()), v);
    // The save had to use another temporary name, and this listing shows that it left nothing
    // behind under that name.
    for (const auto& e : fs::directory_iterator(folder()))
      EXPECT_TRUE(e.path().filename() == VAULT_FILE ||
                  e.path().filename().string() == std::string(VAULT_FILE) + ".tmp")
          << e.path();
  }
}

}  // namespace
}  // namespace fk
