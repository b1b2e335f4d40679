// USB key files: the format and its checks on a folder, and the binding to a volume on real
// loop-mounted ext4 images inside a private mount namespace.
#include "fk_core/keys.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/vault_store.h"
#include "mounts.h"
#include "test_util.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

const ScryptParams FAST{test::TEST_N, 8, 1};

TEST(VolumeSerial, FromUuid) {
  const struct {
    std::string uuid;
    uint32_t serial;
  } cases[] = {{"1234-ABCD", 0x1234ABCD},
               {"1234-abcd", 0x1234ABCD},
               {"0123456789ABCDEF", 0x89ABCDEF},
               {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", 0x1b4e28ba},
               {"", 0},
               {"12-34", 0}};
  for (const auto& c : cases) EXPECT_EQ(platform::serial_from_uuid(c.uuid), c.serial) << c.uuid;
}

// Folders that stand in for volumes: everything under one has its serial, a name that only
// starts like it does not, and a key copied to the other is refused there.
TEST(VolumeSerial, StandInFolders) {
  TempDir home;
  const fs::path a = home.path() / "a", ab = home.path() / "ab";
  fs::create_directories(a / "deep");
  fs::create_directories(ab);
  const uint32_t real = platform::volume_serial_of(ab.string());
  platform::stand_in_volume(a.string(), 0xA0A0A0A0);
  EXPECT_EQ(platform::volume_serial_of(a.string()), 0xA0A0A0A0u);
  EXPECT_EQ(platform::volume_serial_of((a / "deep").string()), 0xA0A0A0A0u);
  EXPECT_EQ(platform::volume_serial_of(ab.string()), real);

  platform::stand_in_volume(ab.string(), 0xB0B0B0B0);
  ASSERT_FALSE(create_key(a.string(), "k").first.empty());
  fs::copy(a / std::string(KEY_DIR), ab / std::string(KEY_DIR), fs::copy_options::recursive);
  const auto plugged = key_files(std::vector<std::string>{a.string(), ab.string()});
  ASSERT_EQ(plugged.size(), 2u);
  for (const auto& k : plugged)
    EXPECT_EQ(k.secret.has_value(), k.path.rfind(a.string() + "/", 0) == 0) << k.path;
  platform::drop_stand_in_volumes();
  EXPECT_EQ(platform::volume_serial_of(a.string()), real);
}

TEST(Drives, TheSystemDrive) {
  EXPECT_EQ(system_drive(), "/");
  EXPECT_EQ(platform::drive_letter("/"), "/");
  EXPECT_EQ(platform::drive_letter("/media/u/STICK"), "STICK");
  const auto roots = drives();
  for (const auto& r : roots) EXPECT_NE(r, "/proc");
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
}

// Key files on an ordinary folder standing in for a drive root.
class KeyTest : public ::testing::Test {
 protected:
  TempDir root;
  TempDir dir;
  NewVault vault = create_vault(dir.str(), "abcd1234", FAST);
  std::string folder() const { return dir.str(); }
  std::vector<std::string> roots() const { return {root.str()}; }
};

TEST_F(KeyTest, MakeBindOpenRevoke) {
  auto [path, rec] = create_key(root.str(), "");
  EXPECT_EQ(path, (root / "ZorvanFennik" / (rec["kid"].get<std::string>() + ".fkkey")).string());
  EXPECT_EQ(rec["label"], rec["kid"].get<std::string>().substr(0, 6));
  std::vector<std::string> members;
  for (auto& [k, val] : rec.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"magic", "v", "kid", "label", "secret", "created",
                                               "vaults", "check"}));
  EXPECT_EQ(read_file(path), json_file_text(rec));

  auto keys = key_files(roots());
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_TRUE(keys[0].secret.has_value());
  const SecretBytes secret = *keys[0].secret;
  EXPECT_EQ(*keys[0].secret, key_file_secret(rec, volume_serial(path)));
  EXPECT_EQ(matching_key(vault.v, keys), nullptr);

  // Binding twice leaves one entry on each side.
  add_key(folder(), vault.v, vault.priv, path, rec, secret);
  add_key(folder(), vault.v, vault.priv, path, rec, secret);
  EXPECT_EQ(load_vault(folder()).keys().size(), 1u);
  keys = key_files(roots());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].record["vaults"].size(), 1u);
  EXPECT_EQ(keys[0].record["vaults"][0]["path"], nodrive(folder()));
  EXPECT_EQ(keys[0].record["vaults"][0]["name"], fs::path(folder()).filename().string());
  ASSERT_EQ(matching_key(vault.v, keys), &keys[0]);
  EXPECT_EQ(unlock_key(load_vault(folder()), keys[0].record, secret), vault.priv);
  EXPECT_THROW(add_key(folder(), vault.v, x25519_generate().priv, path, rec, secret),
               std::logic_error);

  // A wrong secret opens nothing.
  SecretBytes wrong = secret;
  wrong.data()[0] ^= 1;
  EXPECT_THROW(unlock_key(vault.v, rec, wrong), WrongSecret);

  remove_key(folder(), vault.v, rec["kid"]);
  EXPECT_TRUE(load_vault(folder()).keys().empty());
  EXPECT_EQ(matching_key(vault.v, keys), nullptr);
  EXPECT_THROW(unlock_key(vault.v, rec, secret), WrongSecret);
  // The key file still records the vault, so it is found through it.
  EXPECT_EQ(find_vaults_from_keys(keys, std::vector<std::string>{"/"}),
            std::vector<std::string>{folder()});
}

TEST_F(KeyTest, MalformedKeyFilesAreIgnoredOrUseless) {
  auto [path, rec] = create_key(root.str(), "mine");
  const fs::path kd = root / "ZorvanFennik";
  auto variant = [&](const std::string& name, const std::function<void(Json&)>& change) {
    Json j = rec;
    change(j);
    write_file(kd / name, j.dump());
  };
  variant("a.fkkey.tmp", [](Json&) {});
  variant("b.txt", [](Json&) {});
  variant("c.fkkey", [](Json& j) { j["magic"] = "OTHER"; });
  variant("d.fkkey", [](Json& j) { j["kid"] = "ABCDEF0123456789"; });
  variant("e.fkkey", [](Json& j) { j["kid"] = "abc"; });
  variant("f.fkkey", [](Json& j) { j = Json::array({1}); });
  variant("g.fkkey", [](Json& j) { j["secret"] = "YQ"; });  // not Base64: skipped
  write_file(kd / "h.fkkey", "{not json");
  // Readable, but without a usable check: listed without a secret.
  variant("i.fkkey", [](Json& j) { j.erase("check"); });
  variant("j.fkkey", [](Json& j) {
    std::string c = j["check"];
    for (auto& ch : c) ch = static_cast<char>(std::toupper(ch));
    j["check"] = c;
  });
  auto keys = key_files(roots());
  int with_secret = 0, without = 0;
  for (const auto& k : keys) (k.secret ? with_secret : without)++;
  EXPECT_EQ(with_secret, 1);
  EXPECT_EQ(without, 2);
  EXPECT_EQ(keys.size(), 3u);
  TempDir empty;
  EXPECT_TRUE(key_files(std::vector<std::string>{empty.str()}).empty());
  EXPECT_TRUE(key_files(std::vector<std::string>{}).empty());
}

// A key file is small: one longer than 64 KiB is no key, and is not read whole, even when
// what it starts with is a real key (followed by blanks, or by the zeros of a 100 MiB sparse
// file). One just under the bound is still a key.
TEST_F(KeyTest, OversizedKeyFilesAreNotKeys) {
  auto [path, rec] = create_key(root.str(), "mine");
  fs::remove(path);
  const fs::path kd = root / "ZorvanFennik";
  const std::string text = rec.dump();
  write_file(kd / "padded.fkkey", text + std::string(65537 - text.size(), ' '));
  write_file(kd / "sparse.fkkey", text);
  fs::resize_file(kd / "sparse.fkkey", 100u << 20);
  EXPECT_TRUE(key_files(roots()).empty());
  write_file(kd / "fits.fkkey", text + std::string(65536 - text.size(), ' '));
  const auto keys = key_files(roots());
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path, (kd / "fits.fkkey").string());
  EXPECT_TRUE(keys[0].secret);
}

TEST_F(KeyTest, KeySecretDependsOnTheSerial) {
  auto [path, rec] = create_key(root.str(), "x");
  const SecretBytes a = key_file_secret(rec, 0x1234ABCD);
  EXPECT_EQ(a, key_file_secret(rec, 0x1234ABCD));
  EXPECT_FALSE(a == key_file_secret(rec, 0x1234ABCE));
  EXPECT_EQ(inside::key_check(a).size(), 16u);
  Json bad = rec;
  bad["secret"] = "YQ";  // wrong padding
  EXPECT_THROW(key_file_secret(bad, 1), RuleError);
  bad["secret"] = "$$";  // nothing of the alphabet: empty material, still a secret
  EXPECT_EQ(key_file_secret(bad, 1).size(), 32u);
  bad.erase("secret");
  EXPECT_THROW(key_file_secret(bad, 1), RuleError);
}

// Two ext4 images with different UUIDs, mounted on loop devices in this process's own mount
// namespace (each test runs in its own process, so nothing outlives it).
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
    for (int i = 0; i < 2; ++i) {
      const std::string img = (work / ("vol" + std::to_string(i) + ".img")).string();
      const std::string mnt = (work / ("mnt" + std::to_string(i))).string();
      const std::string opts = "-U " + std::string(uuids[i]) + " -L VOL" + std::to_string(i);
      if (const std::string why = test::mount_image(img, mnt, opts); !why.empty())
        GTEST_SKIP() << why;
      mounts.push_back(mnt);
    }
  }
  void TearDown() override {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  void remount(size_t i, const std::string& where) {
    fs::create_directories(where);
    ASSERT_EQ(::umount2(mounts[i].c_str(), 0), 0);
    const std::string img = (work / ("vol" + std::to_string(i) + ".img")).string();
    ASSERT_EQ(std::system(("mount -o loop '" + img + "' '" + where + "'").c_str()), 0);
    mounts[i] = where;
  }
  TempDir work;
  const char* uuids[2] = {"1b4e28ba-2fa1-11d2-883f-0016d3cca427",
                          "c0ffee00-1111-2222-3333-444455556666"};
  std::vector<std::string> mounts;
};

TEST_F(VolumeTest, AKeyIsBoundToItsVolume) {
  const std::string a = mounts[0], b = mounts[1];
  EXPECT_EQ(volume_serial(a), 0x1b4e28bau);
  EXPECT_EQ(volume_serial(a + "/x/y"), 0x1b4e28bau);
  EXPECT_EQ(volume_serial(b), 0xc0ffee00u);
  const auto all = drives();
  EXPECT_NE(std::find(all.begin(), all.end(), a), all.end());
  EXPECT_EQ(drive_text(a).rfind("mnt0 硬碟（VOL0，", 0), 0u) << drive_text(a);

  // A vault on volume A, bound to a key on volume A.
  fs::create_directories(a + "/vaults/v");
  write_file(a + "/vaults/v/a.txt", "alpha");
  NewVault vault = create_vault(a + "/vaults/v", "abcd1234", FAST);
  auto [path, rec] = create_key(a, "STICK");
  auto keys = key_files(std::vector<std::string>{a, b});
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_TRUE(keys[0].secret);
  add_key(a + "/vaults/v", vault.v, vault.priv, path, rec, *keys[0].secret);
  EXPECT_EQ(load_vault(a + "/vaults/v").keys().at(0).label(), "STICK");
  keys = key_files(std::vector<std::string>{a, b});
  EXPECT_EQ(keys[0].record["vaults"][0]["path"], "/vaults/v");
  EXPECT_EQ(unlock_key(vault.v, keys[0].record, *keys[0].secret), vault.priv);

  // A copy of the key file on volume B is listed without a secret and opens nothing.
  fs::create_directories(b + "/ZorvanFennik");
  fs::copy_file(path, b + "/ZorvanFennik/" + fs::path(path).filename().string());
  auto on_b = key_files(std::vector<std::string>{b});
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_FALSE(on_b[0].secret.has_value());
  EXPECT_EQ(matching_key(vault.v, on_b), nullptr);
  EXPECT_THROW(unlock_key(vault.v, on_b[0].record, key_file_secret(on_b[0].record, volume_serial(b))),
               WrongSecret);

  // Another vault at the same relative path on B.
  fs::create_directories(b + "/vaults/v");
  create_vault(b + "/vaults/v", "abcd1234", FAST);

  // Volume A mounted somewhere else: the vault is found there, and only there.
  const std::string moved = (work / "elsewhere/A").string();
  remount(0, moved);
  keys = key_files(std::vector<std::string>{moved, b});
  ASSERT_EQ(keys.size(), 2u);
  int usable = 0;
  for (const auto& k : keys) usable += k.secret ? 1 : 0;
  EXPECT_EQ(usable, 1);  // the original still has its secret under the new mount point
  EXPECT_EQ(find_vaults_from_keys(keys, std::vector<std::string>{moved, b}),
            std::vector<std::string>{moved + "/vaults/v"});
  // With the drives read from the system.
  EXPECT_EQ(find_vaults_from_keys(keys), std::vector<std::string>{moved + "/vaults/v"});
  // A path stored with back-slashes, as another system writes it, works too.
  Json other = keys[0].record;
  other["vaults"][0]["path"] = "\\vaults\\v";
  PluggedKey k{keys[0].path, other, std::nullopt};
  EXPECT_EQ(find_vaults_from_keys({k}, std::vector<std::string>{moved, b}),
            std::vector<std::string>{moved + "/vaults/v"});
}

}  // namespace
}  // namespace fk
