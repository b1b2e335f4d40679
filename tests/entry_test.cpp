// Entry files: layout, chunking, tampering, safe paths, collisions, metadata.
#include "fk_core/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "fk_core/entry_seal.h"
#include "fk_core/errors.h"
#include "fk_core/vault_store.h"
#include "record_edit.h"
#include "test_util.h"

namespace fk {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

Json file_meta(const std::string& rel, uint64_t size) {
  Json m = Json::object();
  m["t"] = "f";
  m["p"] = rel;
  m["sz"] = size;
  m["mt"] = 1600000000.25;
  m["at"] = 1600000100.5;
  m["a"] = 128;
  return m;
}

uint32_t meta_len(const std::string& entry) {
  std::string head = read_file(entry).substr(0, 56);
  uint32_t m;
  std::memcpy(&m, head.data() + 52, 4);
  return m;
}

class EntryTest : public ::testing::Test {
 protected:
  TempDir dir;
  NewVault vault = create_vault(dir.str(), "abcd1234", ScryptParams{test::TEST_N, 8, 1});
  std::string folder() const { return dir.str(); }
  std::string entry(const std::string& name = "0123456789abcdef01234567.fkk") const {
    return (dir / name).string();
  }
  // Encrypts `content` recorded as `rel` and removes the source, as locking would.
  std::string seal(const std::string& rel, const std::string& content,
                   const std::string& name = "0123456789abcdef01234567.fkk") {
    const fs::path src = dir.path() / "src.bin";
    write_file(src, content);
    encrypt_entry(vault.v, entry(name), file_meta(rel, content.size()), src.string());
    fs::remove(src);
    return entry(name);
  }
  std::string vault_error(const std::string& path) {
    try {
      decrypt_entry(vault.priv, vault.v, path, folder());
    } catch (const VaultError& e) {
      return e.what();
    }
    return "no error";
  }
  bool any_partial() const {
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().string().ends_with(".~fkpart")) return true;
    return false;
  }
};

TEST_F(EntryTest, ChunkLayoutAtTheEdges) {
  const struct {
    size_t size;
    std::vector<size_t> chunks;  // stored chunk lengths
  } cases[] = {
      {0, {16}},
      {1, {17}},
      {CHUNK, {CHUNK + 16}},
      {2 * CHUNK, {CHUNK + 16, CHUNK + 16}},
      {2097275, {CHUNK + 16, CHUNK + 16, 123 + 16}},
  };
  for (const auto& c : cases) {
    const std::string content = test::noise(c.size);
    const std::string e = seal("d/file.bin", content);
    const uint32_t m = meta_len(e);
    size_t expect = 56 + m;
    for (size_t len : c.chunks) expect += len;
    EXPECT_EQ(fs::file_size(e), expect) << c.size;
    EXPECT_EQ(m, json_inline_text(file_meta("d/file.bin", c.size)).size() + 16);
    auto out = decrypt_entry(vault.priv, vault.v, e, folder());
    EXPECT_EQ(out.kind, EntryKind::file);
    EXPECT_EQ(out.rel, "d/file.bin");
    EXPECT_EQ(out.dest, (dir / "d/file.bin").string());
    EXPECT_EQ(read_file(out.dest), content) << c.size;
    fs::remove(out.dest);
  }
}

TEST_F(EntryTest, MetadataRecordIsTheOneWritten) {
  const std::string e = seal("報告/年度 報告.docx", "abc");
  Json meta = entry_meta(vault.priv, vault.v, e);
  EXPECT_EQ(
      json_inline_text(meta),
      R"({"t": "f", "p": "報告/年度 報告.docx", "sz": 3, "mt": 1600000000.25, "at": 1600000100.5, "a": 128})");
}

// Metadata that cannot be written as JSON (a path that is not UTF-8) fails the entry with
// EILSEQ, naming the plain file when there is one and else the entry; nothing is written.
TEST_F(EntryTest, MetadataThatIsNotUtf8IsRefused) {
  const std::string src = (dir / "src.bin").string();
  write_file(src, "abc");
  const struct {
    std::optional<std::string> source;
    std::string named;
  } cases[] = {{src, src}, {std::nullopt, entry()}};
  for (const auto& c : cases) {
    try {
      encrypt_entry(vault.v, entry(), file_meta("d/bad\xff.txt", 3), c.source);
      ADD_FAILURE() << "no error for " << c.named;
    } catch (const OsError& e) {
      EXPECT_EQ(e.code().value(), EILSEQ) << c.named;
      EXPECT_EQ(e.path(), c.named);
    }
    EXPECT_EQ(fs::file_size(entry()), 0u) << c.named;
  }
}

TEST_F(EntryTest, DirectoryEntryHasOneEmptyChunkThatIsNeverRead) {
  Json m = Json::object();
  m["t"] = "d";
  m["p"] = "a/b/c";
  m["mt"] = 1500000000.5;
  m["a"] = 16;
  encrypt_entry(vault.v, entry(), m, std::nullopt);
  EXPECT_EQ(fs::file_size(entry()), 56 + meta_len(entry()) + 16);
  // Damage the chunk: opening a directory entry does not read it.
  std::string bytes = read_file(entry());
  bytes.back() ^= 1;
  write_file(entry(), bytes);
  auto out = decrypt_entry(vault.priv, vault.v, entry(), folder());
  EXPECT_EQ(out.kind, EntryKind::dir);
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_DOUBLE_EQ(platform::status((dir / "a/b/c").string()).mtime, 1500000000.5);
  // A directory already there is fine; a file in its place is a system error.
  EXPECT_NO_THROW(decrypt_entry(vault.priv, vault.v, entry(), folder()));
  fs::remove_all(dir / "a");
  write_file(dir / "a/b/c", "file");
  EXPECT_THROW(decrypt_entry(vault.priv, vault.v, entry(), folder()), OsError);
}

TEST_F(EntryTest, TamperedEntriesAreRefusedAndLeaveNothing) {
  const std::string content = test::noise(2 * CHUNK + 5000);
  const std::string name = "0123456789abcdef01234567.fkk";
  const std::string rel = "sub/x.bin";
  const std::string good = read_file(seal(rel, content));
  const uint32_t m = meta_len(entry());
  const size_t first = 56 + m;
  const std::string content_msg = "加密檔內容被改過或不完整：" + rel;
  const std::string meta_msg = "加密檔被改過或不屬於這個資料夾：" + name;

  auto with_len = [&](uint32_t len) {
    std::string b = good;
    std::memcpy(b.data() + 52, &len, 4);
    return b;
  };
  const struct {
    std::string what;
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"bit flipped near the end",
       [&] {
         std::string b = good;
         b[b.size() - 20] ^= 4;
         return b;
       }(),
       content_msg},
      {"cut after a full chunk", good.substr(0, first + CHUNK + 16), content_msg},
      {"cut after two full chunks", good.substr(0, first + 2 * (CHUNK + 16)), content_msg},
      {"one byte appended", good + "x", content_msg},
      {"chunks swapped",
       [&] {
         std::string b = good;
         std::string c0 = good.substr(first, CHUNK + 16),
                     c1 = good.substr(first + CHUNK + 16, CHUNK + 16);
         b.replace(first, CHUNK + 16, c1);
         b.replace(first + CHUNK + 16, CHUNK + 16, c0);
         return b;
       }(),
       content_msg},
      {"metadata flipped",
       [&] {
         std::string b = good;
         b[60] ^= 1;
         return b;
       }(),
       meta_msg},
      {"length 1,048,577", with_len(1048577), "加密檔開頭壞了：" + name},
      {"length 1,048,576", with_len(1048576), meta_msg},
      {"length 0", with_len(0), meta_msg},
      {"short head", good.substr(0, 55), "不是加密檔：" + name},
      {"wrong magic", "ZVFKF2" + good.substr(6), "不是加密檔：" + name},
  };
  for (const auto& c : cases) {
    write_file(entry(), c.bytes);
    EXPECT_EQ(vault_error(entry()), c.expect) << c.what;
    EXPECT_EQ(read_file(entry()), c.bytes) << c.what;
    EXPECT_FALSE(any_partial()) << c.what;
    EXPECT_FALSE(fs::exists(dir / rel)) << c.what;
  }
}

TEST_F(EntryTest, ForeignEntriesAreRefused) {
  TempDir other;
  auto [w, wpriv] = create_vault(other.str(), "abcd1234", ScryptParams{test::TEST_N, 8, 1});
  write_file(other / "src", "x");
  const std::string foreign = (dir / "aaaaaaaaaaaaaaaaaaaaaaaa.fkk").string();
  encrypt_entry(w, foreign, file_meta("x", 1), (other / "src").string());
  EXPECT_EQ(vault_error(foreign), "加密檔被改過或不屬於這個資料夾：aaaaaaaaaaaaaaaaaaaaaaaa.fkk");
  // Our own entry opened with the other vault's record and key.
  const std::string own = seal("y", "y");
  EXPECT_THROW(entry_meta(wpriv, w, own), VaultError);
}

// A low-order key in the head is refused by the key agreement: that entry is a foreign one.
TEST_F(EntryTest, LowOrderEphemeralKeyIsAForeignEntry) {
  const std::string e = seal("x", "x");
  std::string b = read_file(e);
  std::fill(b.begin() + 8, b.begin() + 40, '\0');
  write_file(e, b);
  EXPECT_EQ(vault_error(e), "加密檔被改過或不屬於這個資料夾：" + fs::path(e).filename().string());
}

// Keys made ahead on the pool's thread, or on the caller's when none is ready or more are taken
// than announced, are each an entry's own: a fresh ephemeral key whose agreement with the
// vault's private key derives the same two keys.
TEST_F(EntryTest, KeysMadeAheadAreEachEntrysOwn) {
  const VaultKeys k(vault.v);
  const struct {
    size_t count, ahead, takes;
  } cases[] = {{0, 32, 2}, {1, 32, 1}, {5, 2, 5}, {3, 32, 6}, {40, 4, 40}};
  for (const auto& c : cases) {
    std::set<std::string> seen;
    EntryKeyPool pool(k, c.count, c.ahead);
    for (size_t i = 0; i < c.takes; ++i) {
      const EntryKeys keys = pool.take();
      EXPECT_TRUE(seen.insert(to_hex(keys.eph_pub)).second) << c.count << " " << i;
      const auto [meta_key, data_key] =
          inside::file_keys(x25519_agree(vault.priv.span(), keys.eph_pub), keys.eph_pub, k.pub());
      EXPECT_EQ(keys.meta_key, meta_key) << c.count << " " << i;
      EXPECT_EQ(keys.data_key, data_key) << c.count << " " << i;
    }
  }
}

// A vault key that no agreement accepts (low order) or that is damaged fails each entry as it
// would without keys made ahead, and never leaves the caller waiting.
TEST_F(EntryTest, KeysMadeAheadFailAsWithout) {
  const VaultRecord low =
      fk::testing::edited(vault.v, [](Json& j) { j["pub"] = b64(Bytes(X25519_LEN, 0)); });
  const VaultRecord damaged = fk::testing::edited(vault.v, [](Json& j) { j["pub"] = "x"; });
  const VaultKeys low_keys(low), damaged_keys(damaged);
  for (int i = 0; i < 3; ++i) {
    EntryKeyPool low_pool(low_keys, 4), damaged_pool(damaged_keys, 4);
    EXPECT_THROW(low_pool.take(), CryptoError);
    EXPECT_THROW(low_pool.take(), CryptoError);
    EXPECT_THROW(damaged_pool.take(), VaultError);
  }
}

// An entry sealed with keys from the pool opens as any other.
TEST_F(EntryTest, EntryWithKeysMadeAheadOpens) {
  const VaultKeys k(vault.v);
  EntryKeyPool pool(k, 2);
  write_file(dir / "src.bin", "made ahead");
  const std::pair<const char*, const char*> entries[] = {{"aaaaaaaaaaaaaaaaaaaaaaaa.fkk", "a.txt"},
                                                         {"bbbbbbbbbbbbbbbbbbbbbbbb.fkk", "b.txt"}};
  for (const auto& [name, rel] : entries) {
    platform::File src = platform::open_read((dir / "src.bin").string());
    platform::File out = platform::create_file(entry(name));
    encrypt_entry(k, out, file_meta(rel, 10), &src, {}, {}, nullptr, true, &pool);
    out.close();
  }
  fs::remove(dir / "src.bin");
  for (const auto& [name, rel] : entries) {
    decrypt_entry(vault.priv, vault.v, entry(name), folder());
    EXPECT_EQ(read_file(dir / rel), "made ahead");
  }
}

TEST(SafeRel, Table) {
  const struct {
    Json in;
    std::optional<std::string> out;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"報告/年度.docx", "報告/年度.docx"},
      {"..a/b..", "..a/b.."},
      {"../逃出去.txt", std::nullopt},
      {"a/../b", std::nullopt},
      {"./a", std::nullopt},
      {"a/./b", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"a\\\\b", std::nullopt},
      {"C:/x", std::nullopt},
      {"C:x", std::nullopt},
      {"a.txt:stream", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {Json(5), std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_rel(c.in), c.out) << c.in.dump();
}

TEST_F(EntryTest, UnsafeRecordedPathsWriteNothing) {
  for (const char* p : {"../逃出去.txt", "/tmp/escaped.txt", "a//b", "C:/x"}) {
    seal(p, "escape");
    EXPECT_EQ(vault_error(entry()), "加密檔記的路徑不安全，已略過：0123456789abcdef01234567.fkk")
        << p;
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "逃出去.txt"));
}

TEST_F(EntryTest, LinksInsideTheFolderAreNeverWrittenThrough) {
  TempDir outside;
  const std::string outside_msg = "加密檔記的路徑跑到資料夾外面，已略過";
  // A directory link on the way.
  fs::create_directory_symlink(outside.path(), dir / "docs");
  seal("docs/x.txt", "secret");
  EXPECT_EQ(vault_error(entry()), outside_msg);
  // A link planted at the partial file's name.
  fs::create_symlink(outside / "victim", dir / "y.txt.~fkpart");
  seal("y.txt", "secret", "111111111111111111111111.fkk");
  EXPECT_EQ(vault_error(entry("111111111111111111111111.fkk")), outside_msg);
  // A link on the way to a directory entry.
  Json m = Json::object();
  m["t"] = "d";
  m["p"] = "docs/sub";
  m["mt"] = 0;
  encrypt_entry(vault.v, entry("222222222222222222222222.fkk"), m, std::nullopt);
  EXPECT_EQ(vault_error(entry("222222222222222222222222.fkk")), outside_msg);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_symlink(dir / "y.txt.~fkpart"));
}

TEST_F(EntryTest, TakenPlacesGetNumberedNames) {
  const struct {
    std::string rel, first, second;
  } cases[] = {
      {"報告.docx", "報告 (1).docx", "報告 (2).docx"},
      {"a.tar.gz", "a.tar (1).gz", "a.tar (2).gz"},
      {".env", ".env (1)", ".env (2)"},
      {"noext", "noext (1)", "noext (2)"},
      {"sub/..x", "..x (1)", "..x (2)"},
  };
  for (const auto& c : cases) {
    const fs::path parent = (dir / c.rel).parent_path();
    write_file(dir / c.rel, "someone else's");
    // Two entries of different content for the place (one of the same content would find the
    // file the first one wrote, see below).
    for (const auto& [expect, content] : {std::pair{c.first, "ours"}, {c.second, "ours too"}}) {
      seal(c.rel, content);
      auto out = decrypt_entry(vault.priv, vault.v, entry(), folder());
      EXPECT_EQ(out.dest, (parent / expect).string()) << c.rel;
      EXPECT_EQ(read_file(out.dest), content);
    }
    EXPECT_EQ(read_file(dir / c.rel), "someone else's");
  }
  // A directory standing at the destination forces a new name too.
  fs::create_directory(dir / "taken");
  seal("taken", "ours");
  EXPECT_EQ(decrypt_entry(vault.priv, vault.v, entry(), folder()).dest,
            (dir / "taken (1)").string());
}

TEST_F(EntryTest, TheSameFileAlreadyInPlaceIsNotWrittenTwice) {
  // As after an opening that was cut off before it deleted the entry.
  seal("same.txt", "content");
  auto first = decrypt_entry(vault.priv, vault.v, entry(), folder());
  auto again = decrypt_entry(vault.priv, vault.v, entry(), folder());
  EXPECT_EQ(again.dest, first.dest);
  EXPECT_FALSE(fs::exists(dir / "same (1).txt"));
  // Same size and time but other content is someone else's file.
  write_file(dir / "same.txt", "CONTENT");
  platform::set_times((dir / "same.txt").string(), 1600000100.5, 1600000000.25);
  EXPECT_EQ(decrypt_entry(vault.priv, vault.v, entry(), folder()).dest,
            (dir / "same (1).txt").string());
  EXPECT_EQ(read_file(dir / "same.txt"), "CONTENT");
}

TEST_F(EntryTest, TimesAndAttributesAreRestored) {
  const fs::path src = dir / "src";
  write_file(src, "x");
  struct Case {
    std::string rel;
    uint32_t attrs;
    bool read_only;
  } cases[] = {{"ro.txt", 1 | 32, true}, {"normal.txt", 128, false}, {".hidden", 2, false}};
  for (const auto& c : cases) {
    Json m = file_meta(c.rel, 1);
    m["a"] = c.attrs;
    encrypt_entry(vault.v, entry(), m, src.string());
    auto out = decrypt_entry(vault.priv, vault.v, entry(), folder());
    platform::Status st = platform::status(out.dest);
    EXPECT_DOUBLE_EQ(st.mtime, 1600000000.25) << c.rel;
    EXPECT_DOUBLE_EQ(st.atime, 1600000100.5) << c.rel;
    EXPECT_EQ((st.attrs & platform::ATTR_READONLY) != 0, c.read_only) << c.rel;
  }
  EXPECT_EQ(platform::get_attrs((dir / ".hidden").string()), platform::ATTR_HIDDEN);
  // Without "mt" times are not restored; "a" missing counts as 0.
  Json m = Json::object();
  m["p"] = "plain.txt";
  m["sz"] = 1;
  encrypt_entry(vault.v, entry(), m, src.string());
  auto out = decrypt_entry(vault.priv, vault.v, entry(), folder());
  EXPECT_GT(platform::status(out.dest).mtime, 1700000000.0);
}

// A recorded time far outside what the system can hold is a time that cannot be set: the file
// comes back with its content and the time it was written, and nothing is converted out of range.
TEST_F(EntryTest, TimesTheSystemCannotHoldAreNotRestored) {
  for (double t : {1e300, -1e300, 9.3e18}) {
    Json m = file_meta("far.txt", 3);
    m["mt"] = t;
    m["at"] = -t;
    write_file(dir / "src", "far");
    encrypt_entry(vault.v, entry(), m, (dir / "src").string());
    auto out = decrypt_entry(vault.priv, vault.v, entry(), folder());
    EXPECT_EQ(read_file(out.dest), "far") << t;
    EXPECT_GT(platform::status(out.dest).mtime, 1700000000.0) << t;
    try {
      platform::set_times(out.dest, t, t);
      ADD_FAILURE() << "no error for " << t;
    } catch (const OsError& e) {
      EXPECT_EQ(e.code().value(), EOVERFLOW) << t;
    }
    fs::remove(out.dest);
  }
}

TEST_F(EntryTest, CancellingStopsAndLeavesTheEntry) {
  const std::string content = test::noise(3 * CHUNK);
  const std::string e = seal("big.bin", content);
  const std::string before = read_file(e);
  int chunks = 0;
  EXPECT_THROW(decrypt_entry(
                   vault.priv, vault.v, e, folder(), [&](uint64_t) { ++chunks; },
                   [&] { return chunks == 2; }),
               Interrupted);
  EXPECT_EQ(read_file(e), before);
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
  EXPECT_FALSE(any_partial());

  write_file(dir / "src", content);
  int asked = 0;
  EXPECT_THROW(encrypt_entry(vault.v, entry("x.fkk"), file_meta("big.bin", content.size()),
                             (dir / "src").string(), {}, [&] { return ++asked == 2; }),
               Interrupted);
}

TEST_F(EntryTest, AFileThatChangesSizeIsReported) {
  write_file(dir / "src", "twelve bytes");
  try {
    encrypt_entry(vault.v, entry(), file_meta("src", 10), (dir / "src").string());
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_STREQ(e.what(), "檔案在加密的時候被改動了（10 → 12 bytes），請稍後再鎖一次");
  }
  // A recorded size that does not match what opening produces (a file record with an empty
  // chunk) fails the size test and leaves nothing.
  encrypt_entry(vault.v, entry(), file_meta("sub/src2", 99), std::nullopt);
  EXPECT_EQ(vault_error(entry()), "解出來的大小不對：sub/src2");
  EXPECT_FALSE(fs::exists(dir / "sub/src2"));
  EXPECT_FALSE(any_partial());
}

// Entries of more than two chunks go through a few buffers between a reading thread and the
// writing one: their layout and content are those of any other entry, whether the file fills
// fewer buffers than there are, exactly as many, or wraps around them.
TEST_F(EntryTest, LargeEntriesKeepTheirLayoutAndContent) {
  for (const size_t size : {2 * CHUNK + 1, 4 * CHUNK, 4 * CHUNK + 1, 9 * CHUNK + 5}) {
    const std::string content = test::noise(size, 5);
    const std::string e = seal("d/large.bin", content);
    const size_t full = size / CHUNK, rest = size % CHUNK;
    EXPECT_EQ(fs::file_size(e), 56 + meta_len(e) + full * (CHUNK + 16) + (rest ? rest + 16 : 0))
        << size;
    uint64_t verified = 0;
    verify_entry(vault.priv, vault.v, e, [&](uint64_t n) { verified += n; });
    EXPECT_EQ(verified, size);
    uint64_t written = 0;
    auto out = decrypt_entry(vault.priv, vault.v, e, folder(), [&](uint64_t n) { written += n; });
    EXPECT_EQ(written, size);
    EXPECT_EQ(read_file(out.dest), content) << size;
    fs::remove(out.dest);
  }
}

// A chunk that fails in the middle of a large entry ends the opening there: every chunk before
// it was written (and counted), nothing after it, and no plain or partial file stays. The same
// for checking an entry without writing it.
TEST_F(EntryTest, ADamagedChunkInALargeEntryEndsItThere) {
  const std::string content = test::noise(7 * CHUNK + 100, 6);
  const std::string rel = "big/seven.bin";
  const std::string good = read_file(seal(rel, content));
  const size_t first = 56 + meta_len(entry());
  const size_t stored = CHUNK + 16;
  const std::string content_msg = "加密檔內容被改過或不完整：" + rel;
  auto flipped = [&](size_t at) {
    std::string b = good;
    b[at] ^= 0x20;
    return b;
  };
  const struct {
    std::string what;
    std::string bytes;
    uint64_t chunks_before;  // chunks that authenticate before the damaged one
  } cases[] = {
      {"first chunk flipped", flipped(first + 10), 0},
      {"fourth chunk flipped", flipped(first + 3 * stored + 500000), 3},
      {"fourth chunk's tag flipped", flipped(first + 4 * stored - 1), 3},
      {"sixth chunk left out",
       good.substr(0, first + 5 * stored) + good.substr(first + 6 * stored), 5},
      {"cut in the fifth chunk", good.substr(0, first + 4 * stored + 1000), 4},
      {"cut after six chunks", good.substr(0, first + 6 * stored), 5},
  };
  for (const auto& c : cases) {
    write_file(entry(), c.bytes);
    uint64_t written = 0;
    try {
      decrypt_entry(vault.priv, vault.v, entry(), folder(), [&](uint64_t n) { written += n; });
      ADD_FAILURE() << "no error: " << c.what;
    } catch (const VaultError& e) {
      EXPECT_EQ(e.what(), content_msg) << c.what;
    }
    EXPECT_EQ(written, c.chunks_before * CHUNK) << c.what;
    EXPECT_EQ(read_file(entry()), c.bytes) << c.what;
    EXPECT_FALSE(any_partial()) << c.what;
    EXPECT_FALSE(fs::exists(dir / rel)) << c.what;

    uint64_t verified = 0;
    EXPECT_THROW(
        verify_entry(vault.priv, vault.v, entry(), [&](uint64_t n) { verified += n; }),
        VaultError)
        << c.what;
    EXPECT_EQ(verified, c.chunks_before * CHUNK) << c.what;
  }
}

// Stopping in the middle of a large file: what was written stops at the chunk where the stop
// was asked, although later chunks may already be read and sealed or opened.
TEST_F(EntryTest, StoppingALargeFileWritesNothingAfterTheStop) {
  const std::string content = test::noise(8 * CHUNK, 7);
  const std::string e = seal("big.bin", content);
  const std::string before = read_file(e);
  const size_t first = 56 + meta_len(e);

  uint64_t written = 0;
  EXPECT_THROW(decrypt_entry(
                   vault.priv, vault.v, e, folder(), [&](uint64_t n) { written += n; },
                   [&] { return written == 3 * CHUNK; }),
               Interrupted);
  EXPECT_EQ(written, 3 * CHUNK);
  EXPECT_EQ(read_file(e), before);
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
  EXPECT_FALSE(any_partial());

  write_file(dir / "src", content);
  uint64_t sealed = 0;
  EXPECT_THROW(encrypt_entry(vault.v, entry("x.fkk"), file_meta("big.bin", content.size()),
                             (dir / "src").string(), [&](uint64_t n) { sealed += n; },
                             [&] { return sealed == 3 * CHUNK; }),
               Interrupted);
  EXPECT_EQ(sealed, 3 * CHUNK);
  // The head and three chunks, nothing more.
  EXPECT_EQ(fs::file_size(entry("x.fkk")), first + 3 * (CHUNK + 16));
}

// A large file whose size differs from the recorded one once it is read (grown or shrunk while
// it was locked) is reported as changed, as a small one is.
TEST_F(EntryTest, ALargeFileThatChangesSizeIsReported) {
  const struct {
    uint64_t recorded;
    size_t actual;
  } cases[] = {
      {3 * CHUNK, 3 * CHUNK + 5},
      {5 * CHUNK, 3 * CHUNK + 1},
      {4 * CHUNK + 1, 4 * CHUNK},
  };
  for (const auto& c : cases) {
    write_file(dir / "src", test::noise(c.actual, 8));
    try {
      encrypt_entry(vault.v, entry(), file_meta("src", c.recorded), (dir / "src").string());
      ADD_FAILURE() << "no error for " << c.actual;
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()), "檔案在加密的時候被改動了（" + std::to_string(c.recorded) +
                                           " → " + std::to_string(c.actual) +
                                           " bytes），請稍後再鎖一次");
    }
  }
}

TEST(ChunkNonce, Layout) {
  EXPECT_EQ(test::hex(inside::chunk_nonce(0, false)), "000000000000000000000000");
  EXPECT_EQ(test::hex(inside::chunk_nonce(0, true)), "000000000000000000000001");
  EXPECT_EQ(test::hex(inside::chunk_nonce(0x0102, false)), "000000000000000000010200");
}

}  // namespace
}  // namespace fk
