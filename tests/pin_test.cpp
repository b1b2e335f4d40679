// PINs sealed for this account on this computer: the key file path, and a real keyring daemon.
#include "fk_core/pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "fk_core/errors.h"
#include "fk_core/folder.h"
#include "fk_core/guard.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/sealing.h"
#include "fk_core/platform/volumes.h"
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

// Every create_vault and set_pin in these tests gets these parameters, and SetAndUseAPin checks
// that n arrives unchanged in the stored PIN record.
const ScryptParams FAST{test::TEST_N, 8, 1};
// One text covers several causes: another data folder, another machine id, an altered blob and a
// key file with too open a mode. The tests compare it whole, so a change of wording has to be made
// here too.
const std::string DPAPI_REFUSED =
    "綁定帳號的加密解不開（不是設定 PIN 的那台電腦的那個帳號，或在從別的磁碟開機的系統裡）";

// An empty expected text means the PIN is accepted. Length and digits are judged before
// guessability, and only ASCII digits count, so six full-width digits get the format message.
// Passing from 9 to 0 does not settle the matter by itself: 890123 and 012345678901 are refused as
// runs, while 901234 and 345678901234 are accepted.
TEST(PinRules, Table) {
  const std::string format = "PIN 是 6～12 碼數字。";
  const std::string easy = "PIN 太好猜（同一個數字或連號），換一組。";
  const struct {
    std::optional<std::string> pin;
    std::string expect;
  } cases[] = {
      {"12345", format},    {"1234567890123", format},
      {"12345a", format},   {"１２３４５６", format},
      {"", format},         {std::nullopt, format},
      {" 135792", format},  {"777777", easy},
      {"123456", easy},     {"654321", easy},
      {"890123", easy},     {"012345678901", easy},
      {"901234", ""},       {"098765", ""},
      {"345678901234", ""}, {"135792", ""},
      {"20240613", ""},
  };
  for (const auto& c : cases) {
    // No PIN at all and an empty PIN are different inputs with the same answer. The view points
    // into the table, which outlives the call.
    std::optional<std::string_view> in;
    if (c.pin) in = *c.pin;
    EXPECT_EQ(pin_problem(in), c.expect) << c.pin.value_or("(none)");
  }
}

// Sealing through the per-user key file: no session bus in the environment.
class PinTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the account has to come first: home
  // is a reference into it, and the sealing done by the later calls needs its environment in
  // place.
  test::SealingAccount account;
  const TempDir& home = account.home;
  TempDir dir;
  // Needs dir to exist already. vault.v is the caller's copy of the record, which set_pin,
  // unlock_pin and clear_pin update along with the file, so the tests check both.
  NewVault vault = create_vault(dir.str(), "abcd1234", FAST);
  std::string folder() const { return dir.str(); }
  // The PIN record as the file stores it; null when the file has none.
  Json pin_in_file() const {
    // Loads the file afresh on each call, so the answer does not depend on what vault.v holds in
    // memory.
    const VaultRecord v = load_vault(folder());
    return v.pin() ? v.pin()->stored() : Json();
  }
  // Turns the expected exception into its text, so that one comparison checks both type and
  // message. If fn returns normally, the fixed text makes that comparison fail readably; an
  // exception of another type passes through and fails the test.
  static std::string vault_error(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const VaultError& e) {
      return e.what();
    }
    return "no VaultError";
  }
};

TEST_F(PinTest, SetAndUseAPin) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  const std::string text = read_file(vault_path(folder()));
  // The PIN must not stand in the vault file as plain text.
  EXPECT_EQ(text.find("135792"), std::string::npos);
  Json pin = pin_in_file();
  std::vector<std::string> keys;
  for (auto& [k, val] : pin.items()) keys.push_back(k);
  // Comparing whole vectors fixes the order of the members as well as their names, and an extra
  // member fails too.
  EXPECT_EQ(keys, (std::vector<std::string>{"salt", "n", "r", "p", "dpapi", "fails", "user"}));
  EXPECT_EQ(pin["fails"], 0);
  EXPECT_EQ(pin["user"], platform::login_name());
  EXPECT_EQ(pin["n"], test::TEST_N);
  // The key file is private to the user.
  struct stat st {};
  ASSERT_EQ(::stat((home / "data/ZorvanFennik/seal.key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home / "data/ZorvanFennik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  VaultRecord loaded = load_vault(folder());
  EXPECT_TRUE(loaded.has_pin());
  EXPECT_EQ(loaded.pin_fails(), 0);
  EXPECT_EQ(loaded.pin_user(), platform::login_name());
  // The PIN and the password lead to the same private key; setting a PIN does not replace the
  // password.
  EXPECT_EQ(unlock_pin(folder(), loaded, "135792"), vault.priv);
  EXPECT_EQ(unlock_password(loaded, "abcd1234"), vault.priv);
  EXPECT_THROW(set_pin(folder(), vault.v, vault.priv, "123456", FAST), RuleError);
  // A fresh private key does not belong to this vault. That is a mistake in the calling code
  // rather than in the user's choice of PIN, hence logic_error and not RuleError.
  EXPECT_THROW(set_pin(folder(), vault.v, x25519_generate().priv, "135792", FAST),
               std::logic_error);
  // Clearing removes the PIN from the file and from the caller's record, after which unlocking
  // reports that no PIN is set instead of a wrong one.
  clear_pin(folder(), vault.v);
  EXPECT_TRUE(pin_in_file().is_null());
  EXPECT_FALSE(vault.v.has_pin());
  EXPECT_EQ(vault_error([&] { unlock_pin(folder(), vault.v, "135792"); }),
            "這個資料夾沒有設定 PIN");
}

TEST_F(PinTest, FiveWrongPinsDiscardIt) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  // Wrong tries one to four leave the counter at 1 to 4. The fifth would make it 5, so the whole
  // PIN record goes, yet the caller still sees WrongSecret.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_THROW(unlock_pin(folder(), vault.v, "135790"), WrongSecret);
    EXPECT_EQ(pin_in_file()["fails"], i);
    EXPECT_EQ(vault.v.pin_fails(), i);  // the caller's record shows it too
  }
  EXPECT_THROW(unlock_pin(folder(), vault.v, "135790"), WrongSecret);
  EXPECT_TRUE(pin_in_file().is_null());
  EXPECT_FALSE(vault.v.has_pin());
}

// A wrong PIN adds one to the counter as the file holds it; a counter that is not a whole
// number below the limit (anyone may edit the file) voids the PIN, as reaching the limit does.
TEST_F(PinTest, ADamagedCounterVoidsThePinOnAWrongOne) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  // A missing counter counts as 0 and 3.0 as the whole number 3, so they end at 1 and 4. A stored
  // 4 is voided because one more failure reaches 5. The huge values check that nothing wraps round
  // into the allowed range, and strings, booleans, null, arrays and objects are not read as
  // numbers.
  const struct {
    std::optional<Json> fails;  // none: no member at all
    int after;                  // the counter written afterwards; -1 when the PIN is void
  } cases[] = {
      {std::nullopt, 1},
      {Json(0), 1},
      {Json(3), 4},
      {Json(3.0), 4},
      {Json(4), -1},
      {Json(5), -1},
      {Json(1e30), -1},
      {Json("0"), -1},
      {Json("3"), -1},
      {Json(0.5), -1},
      {Json(3.5), -1},
      {Json(-1), -1},
      {Json(-1e6), -1},
      {Json(nullptr), -1},
      {Json(true), -1},
      {Json::array(), -1},
      {Json::array({1}), -1},
      {Json::object(), -1},
      {Json(std::numeric_limits<uint64_t>::max()), -1},
      {Json(std::numeric_limits<int64_t>::min()), -1},
  };
  for (const auto& c : cases) {
    const std::string what = c.fails ? c.fails->dump() : "(missing)";
    // Each case starts from vault.v, whose counter stays 0, so the cases do not add up: the one
    // with 0 ends at 1 although the case before it already left 1 in the file.
    VaultRecord v = edited(vault.v, [&](Json& j) {
      if (c.fails)
        j["pin"]["fails"] = *c.fails;
      else
        j["pin"].erase("fails");
    });
    EXPECT_THROW(unlock_pin(folder(), v, "135790"), WrongSecret) << what;
    if (c.after < 0) {
      EXPECT_FALSE(v.has_pin()) << what;
      EXPECT_TRUE(pin_in_file().is_null()) << what;
    } else {
      // Has to be an ASSERT, because the next line dereferences v.pin().
      ASSERT_TRUE(v.has_pin()) << what;
      // The null default turns an absent member into a failed comparison, whereas pin_fails()
      // below is the number the program itself works with.
      EXPECT_EQ(v.pin()->stored().value("fails", Json()), c.after) << what;
      EXPECT_EQ(v.pin_fails(), c.after) << what;
      EXPECT_EQ(pin_in_file()["fails"], c.after) << what;
    }
  }
}

TEST_F(PinTest, ARightPinResetsTheCounterAndOtherwiseWritesNothing) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  // Three failures stay below the limit of five, so the PIN survives for the right try that
  // follows.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(unlock_pin(folder(), vault.v, "000001"), WrongSecret);
  EXPECT_EQ(pin_in_file()["fails"], 3);
  EXPECT_EQ(unlock_pin(folder(), vault.v, "135792"), vault.priv);
  EXPECT_EQ(pin_in_file()["fails"], 0);

  struct stat before {
  }, after{};
  ::stat(vault_path(folder()).c_str(), &before);
  // The counter is already 0 here, so a right PIN has nothing to store. A file put in its place
  // would show another inode, and a rewrite of the same file another modification time; hence the
  // comparison of all three values.
  EXPECT_EQ(unlock_pin(folder(), vault.v, "135792"), vault.priv);
  ::stat(vault_path(folder()).c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(PinTest, AnotherHomeOrMachineOpensNothing) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  {
    // Another account's data folder: another sealing secret.
    test::ScopedEnv other("XDG_DATA_HOME", (home / "other").string());
    EXPECT_EQ(vault_error([&] { unlock_pin(folder(), vault.v, "135792"); }), DPAPI_REFUSED);
  }
  {
    // The data folder, and with it the key file, is the same as when the PIN was set; only the
    // machine id differs, which shows that it takes part in the sealing.
    write_file(home / "machine-id", "00000000000000000000000000000001\n");
    platform::FaultPlan plan;
    plan.set_machine_id_file((home / "machine-id").string());
    EXPECT_EQ(vault_error([&] { unlock_pin(folder(), vault.v, "135792"); }), DPAPI_REFUSED);
  }
  EXPECT_EQ(pin_in_file()["fails"], 0);  // no PIN was tried
  // A damaged blob.
  ASSERT_TRUE(vault.v.pin() && vault.v.pin()->sealed());
  std::string blob = *vault.v.pin()->sealed();
  // Swaps one base64 letter for another, so the text still decodes and the refusal comes from the
  // changed content. The next case covers text that does not decode, where only the exception type
  // is checked.
  blob[10] = blob[10] == 'A' ? 'B' : 'A';
  VaultRecord damaged = edited(vault.v, [&](Json& j) { j["pin"]["dpapi"] = blob; });
  EXPECT_EQ(vault_error([&] { unlock_pin(folder(), damaged, "135792"); }), DPAPI_REFUSED);
  damaged = edited(vault.v, [](Json& j) { j["pin"]["dpapi"] = "not base64!"; });
  EXPECT_THROW(unlock_pin(folder(), damaged, "135792"), VaultError);
  // Still fine here.
  EXPECT_EQ(unlock_pin(folder(), vault.v, "135792"), vault.priv);
}

TEST_F(PinTest, ADamagedPinRecordCountsNoFailureAndWritesNothing) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  // Leaves the counter at 1, so that a later reset to 0 and a further count to 2 would both show.
  ASSERT_THROW(unlock_pin(folder(), vault.v, "135790"), WrongSecret);  // one real failure
  const std::string before = read_file(vault_path(folder()));
  ASSERT_TRUE(vault.v.pin());
  const Json good = vault.v.pin()->stored();
  // The sealed nonce and ciphertext, resealed with damage: only this account can do that.
  auto resealed = [](const std::string& nonce, const std::string& ct) {
    const std::string content = R"({"nonce": ")" + nonce + R"(", "ct": ")" + ct + "\"}";
    return b64(seal_for_account(as_bytes(content)));
  };
  // Each resealed case damages one half and takes the other from here, so it tests one thing at a
  // time; the 47 byte ciphertext is one byte short of ct48.
  const std::string nonce12 = b64(Bytes(12, 1)), ct48 = b64(Bytes(48, 2));
  // The last two cases raise the scrypt cost instead of breaking a value. With n at 1048576 and r
  // at 8, scrypt needs 128 * n * r bytes, which is 1 GiB, so a record must not be able to demand
  // it.
  const std::vector<std::function<void(Json&)>> damage = {
      [](Json& p) { p["salt"] = "@@@"; },
      [](Json& p) { p["salt"] = ""; },
      [](Json& p) { p["salt"] = b64(Bytes(15, 3)); },
      [&](Json& p) { p["dpapi"] = resealed("@@@", ct48); },
      [&](Json& p) { p["dpapi"] = resealed("", ct48); },
      [&](Json& p) { p["dpapi"] = resealed(nonce12, b64(Bytes(47, 2))); },
      [&](Json& p) { p["dpapi"] = resealed(nonce12, ""); },
      [](Json& p) { p["p"] = 64; },  // 64 times the work of the default parameters
      [](Json& p) { p["n"] = uint64_t{1} << 20; },
  };
  for (size_t i = 0; i < damage.size(); ++i) {
    VaultRecord v = edited(vault.v, [&](Json& j) { damage[i](j["pin"]); });
    // Copied before the call, since unlock_pin may change the record it is given.
    const VaultRecord damaged = v;
    // Even the right PIN gets the format message: the record is rejected before any PIN can be
    // judged right or wrong, so there is no failure to count.
    EXPECT_EQ(vault_error([&] { unlock_pin(folder(), v, "135792"); }), "加密資料夾的設定檔格式不對")
        << i;
    EXPECT_EQ(v.json(), damaged.json()) << i;  // the caller's record counted nothing either
  }
  EXPECT_EQ(read_file(vault_path(folder())), before);
  EXPECT_EQ(pin_in_file()["fails"], 1);
  ASSERT_TRUE(vault.v.pin());
  EXPECT_EQ(vault.v.pin()->stored(), good);
}

TEST_F(PinTest, AFailedUnsealCreatesNoSealingSecret) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  TempDir other;  // another account's data folder, where nothing was ever sealed
  test::ScopedEnv data("XDG_DATA_HOME", other.str());
  // Looking for a secret must not make one, so the refusal has to leave the data folder empty.
  EXPECT_EQ(vault_error([&] { unlock_pin(folder(), vault.v, "135792"); }), DPAPI_REFUSED);
  EXPECT_FALSE(fs::exists(other / "ZorvanFennik"));
  EXPECT_EQ(pin_in_file()["fails"], 0);
  // Sealing is what makes one.
  (void)seal_for_account(as_bytes("x"));
  EXPECT_TRUE(fs::exists(other / "ZorvanFennik/seal.key"));
}

TEST_F(PinTest, AKeyFileOthersCanReadIsRefused) {
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  ::chmod((home / "data/ZorvanFennik/seal.key").c_str(), 0644);
  EXPECT_EQ(vault_error([&] { unlock_pin(folder(), vault.v, "135792"); }), DPAPI_REFUSED);
  try {
    // Sealing refuses the key file just as unsealing does, but reports the system error EACCES. It
    // fails before the record is written, so the first PIN stays on disk.
    set_pin(folder(), vault.v, vault.priv, "246813", FAST);
    FAIL() << "sealing with a readable key file";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), ("綁定帳號的加密失敗（" + std::to_string(EACCES) + "）").c_str());
  }
  EXPECT_EQ(pin_in_file()["fails"], 0);  // the record on disk kept its PIN
}

// Without a keyring the secret is made once into the key file, as 64 lower-case hexadecimal
// digits, through a temporary name that does not stay; every later call reads the same secret.
TEST_F(PinTest, TheKeyFileHoldsTheSecretInHex) {
  // In a fresh account the lookup finds nothing and creates nothing; the next call is the one that
  // makes the secret.
  EXPECT_FALSE(platform::existing_sealing_secret().has_value());
  const SecretBytes made = platform::sealing_secret();
  ASSERT_EQ(made.size(), 32u);
  const fs::path keys = home / "data/ZorvanFennik";
  // The comparison is exact: 32 bytes give 64 digits, with no line end after them.
  EXPECT_EQ(read_file(keys / "seal.key"), to_hex(made.span()));
  for (const auto& e : fs::directory_iterator(keys))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(platform::sealing_secret(), made);
  const std::optional<SecretBytes> again = platform::existing_sealing_secret();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, made);
}

TEST_F(PinTest, AGuardedVaultTakesAPinAndStaysGuarded) {
  write_file(dir / "a.txt", "alpha");
  LockOptions opt;
  opt.protect = true;
  LockResult r = lock_folder(folder(), vault.v, opt);
  // Whether a guard can be applied depends on the system the test runs on, so its absence skips
  // the test.
  if (r.guard.kind != GuardOutcome::Kind::applied)
    GTEST_SKIP() << "no guard here: " << r.guard.reason;
  // set_pin has to write the vault file inside a guarded folder, and the guard must be in force
  // again afterwards.
  set_pin(folder(), vault.v, vault.priv, "135792", FAST);
  EXPECT_TRUE(is_guarded(folder()));
  EXPECT_TRUE(load_vault(folder()).has_pin());
}

TEST(LiveSession, KernelCommandLine) {
  TempDir d;
  const struct {
    std::string cmdline;
    bool live;
  } cases[] = {{"quiet splash root=/dev/sda1", false},
               {"boot=casper quiet", true},
               {"BOOT_IMAGE=/vmlinuz boot=live", true},
               {"rd.live.image rd.live.check", true},
               {"boot=livex", false}};
  platform::FaultPlan plan;
  // Points the check at a file of the test's own, which the loop rewrites for each case.
  // Parameters are compared as whole words, so boot=livex does not count as boot=live.
  plan.set_kernel_cmdline_file((d / "cmdline").string());
  for (const auto& c : cases) {
    write_file(d / "cmdline", c.cmdline + "\n");
    EXPECT_EQ(in_live_session(), c.live) << c.cmdline;
  }
}

// The sealing secret in a real Secret Service: the test runs itself again inside a private
// D-Bus session with an unlocked gnome-keyring-daemon.
TEST(Keyring, SecretLivesInTheKeyring) {
  // The variable marks the inner run. Without it the test only starts the session and judges its
  // exit code; with it the real checks further down run.
  if (!std::getenv("FK_IN_KEYRING_SESSION")) {
    if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon "
                    ">/dev/null && command -v secret-tool >/dev/null") != 0)
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
    TempDir home;
    char exe[4096];
    // readlink does not terminate the string, so one byte is kept free for the zero.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // HOME and the XDG folders lie in the temporary folder, and the inherited bus address is
    // dropped, so the user's own keyring is not touched. The inner shell evaluates the variables
    // the daemon prints, then replaces itself with this program, limited to this one test. The
    // timeout ends a session that hangs.
    const std::string cmd =
        "cd / && env -u DBUS_SESSION_BUS_ADDRESS HOME='" + home.str() + "' XDG_DATA_HOME='" +
        home.str() + "/data' XDG_RUNTIME_DIR='" + home.str() +
        "' FK_IN_KEYRING_SESSION=1 timeout 120 dbus-run-session -- sh -c 'eval $(printf \"pw\\n\" "
        "| "
        "gnome-keyring-daemon --unlock --daemonize --components=secrets) >/dev/null; exec \"" +
        std::string(exe) + "\" --gtest_filter=Keyring.SecretLivesInTheKeyring' > '" + home.str() +
        "/out.txt' 2>&1";
    const int rc = std::system(cmd.c_str());
    // The inner run's output is shown on failure, as its own messages went to the file.
    EXPECT_EQ(rc, 0) << read_file(home / "out.txt");
    return;
  }
  // Inside the session.
  SecretBytes a = platform::sealing_secret();
  SecretBytes b = platform::sealing_secret();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 32u);
  // With a keyring at hand the secret must not be written to a key file as well.
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("XDG_DATA_HOME")) / "ZorvanFennik/seal.key"));
  // Asks a separate program for the secret by its attributes, so the check does not rely on the
  // code under test. The 64 digits fit the 127 bytes that are read.
  FILE* p = ::popen("secret-tool lookup application ZorvanFennik purpose seal", "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  size_t got = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, got), to_hex(a.span()));
  // And a PIN works through it.
  TempDir dir;
  NewVault v = create_vault(dir.str(), "abcd1234", FAST);
  set_pin(dir.str(), v.v, v.priv, "135792", FAST);
  EXPECT_EQ(unlock_pin(dir.str(), v.v, "135792"), v.priv);
}

}  // namespace
}  // namespace fk
