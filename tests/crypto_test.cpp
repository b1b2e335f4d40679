// The crypto layer against published vectors.
#include "fk_core/crypto.h"

#include <gtest/gtest.h>

#include <sstream>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "fk_core/errors.h"
#include "test_util.h"

namespace fk {
namespace {

using test::from_hex;
using test::hex;

TEST(X25519, Rfc7748Agreement) {
  const Bytes a_priv = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b_priv = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto a_pub = x25519_public(a_priv);
  auto b_pub = x25519_public(b_priv);
  EXPECT_EQ(hex(a_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(b_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(x25519_agree(a_priv, b_pub).span()), shared);
  EXPECT_EQ(hex(x25519_agree(b_priv, a_pub).span()), shared);
}

TEST(X25519, LowOrderPeerIsRefused) {
  auto pair = x25519_generate();
  Bytes zero(32, 0);
  EXPECT_THROW(x25519_agree(pair.priv.span(), zero), CryptoError);
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_THROW(x25519_agree(pair.priv.span(), one), CryptoError);
}

TEST(X25519, GeneratedPairsAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  EXPECT_EQ(x25519_agree(a.priv.span(), b.pub), x25519_agree(b.priv.span(), a.pub));
}

struct ScryptVector {
  std::string password, salt;
  uint64_t n, r, p;
  std::string expect;
};

TEST(Scrypt, Rfc7914Vectors) {
  const ScryptVector vectors[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0f"
       "c81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d"
       "9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d4970524"
       "2a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const auto& v : vectors) {
    SecretBytes out = scrypt(v.password, as_bytes(v.salt), v.n, v.r, v.p, 64);
    EXPECT_EQ(hex(out.span()), v.expect) << v.password;
  }
}

TEST(Scrypt, DefaultCostFitsTheMemoryLimit) {
  // N = 2^17, r = 8 needs 128 MiB, above OpenSSL's default limit.
  SecretBytes a = scrypt("pw", as_bytes("salt"), 131072, 8, 1, 32);
  SecretBytes b = scrypt("pw", as_bytes("salt"), 131072, 8, 1, 32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
}

TEST(Scrypt, HugePagesGiveTheSameKey) {
  // The allocator must be installed before OpenSSL's first allocation: a process of its own.
  FILE* p = ::popen(HUGE_PAGES_PROBE, "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  const size_t got = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  SecretBytes here = scrypt("pw", as_bytes("salt"), 131072, 8, 1, 32);
  EXPECT_EQ(std::string(buf, got), hex(here.span()) + "\n");
  EXPECT_FALSE(use_huge_pages_for_crypto());  // too late in a process that used OpenSSL
}

// Kept between checks: the second check gives the same key from the kept block, without
// mapping a second work area, and the block stays kept.
TEST(Scrypt, KeptWorkAreaIsReused) {
  FILE* p = ::popen(HUGE_PAGES_PROBE " keep", "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const size_t got = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string key = hex(scrypt("pw", as_bytes("salt"), 131072, 8, 1, 32).span());
  std::istringstream out(std::string(buf, got));
  std::string first, second, word;
  size_t kept = 0;
  long growth = -1;
  out >> first >> second >> word >> kept >> word >> growth;
  EXPECT_EQ(first, key);
  EXPECT_EQ(second, key);
  EXPECT_GE(kept, size_t{128} << 20);
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, 64 * 1024) << "a second work area was mapped";
}

TEST(Hkdf, Rfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  EXPECT_EQ(hex(hkdf_sha256(ikm, from_hex("000102030405060708090a0b0c"),
                            from_hex("f0f1f2f3f4f5f6f7f8f9"), 42)
                    .span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(hex(hkdf_sha256(ikm, {}, {}, 42).span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, EmptyInputKeyMaterial) {
  // Extract with an empty key, as RFC 5869 allows: PRK = HMAC(salt, ""), then expand.
  const Bytes salt = from_hex("000102030405060708090a0b0c");
  auto prk = hmac_sha256(salt, {});
  EXPECT_EQ(hkdf_sha256({}, salt, as_bytes("info"), 42),
            hkdf_expand_sha256(prk, as_bytes("info"), 42));
  EXPECT_EQ(hkdf_sha256({}, {}, {}, 32).size(), 32u);
}

TEST(Hmac, Rfc4231Case2) {
  EXPECT_EQ(hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AesGcm, PublishedVectorsAndTagChecks) {
  // McGrew & Viega, GCM test cases 14 and 16 (AES-256).
  struct Case {
    std::string key, iv, plain, aad, cipher, tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
       "a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    Bytes key = from_hex(c.key), iv = from_hex(c.iv), aad = from_hex(c.aad);
    Bytes sealed = gcm_seal(key, iv, aad, from_hex(c.plain));
    EXPECT_EQ(hex(sealed), c.cipher + c.tag);
    SecretBytes plain;
    ASSERT_TRUE(gcm_open(key, iv, aad, sealed, plain));
    EXPECT_EQ(hex(plain.span()), c.plain);
    sealed.back() ^= 1;
    EXPECT_FALSE(gcm_open(key, iv, aad, sealed, plain));
    sealed.back() ^= 1;
    Bytes other_aad = aad;
    other_aad.push_back(0);
    EXPECT_FALSE(gcm_open(key, iv, other_aad, sealed, plain));
  }
}

TEST(AesGcm, EmptyMessageAndShortInput) {
  Bytes key(32, 7), iv(12, 1);
  Bytes sealed = gcm_seal(key, iv, as_bytes("ad"), {});
  EXPECT_EQ(sealed.size(), 16u);
  SecretBytes plain;
  EXPECT_TRUE(gcm_open(key, iv, as_bytes("ad"), sealed, plain));
  EXPECT_TRUE(plain.empty());
  sealed.pop_back();
  EXPECT_FALSE(gcm_open(key, iv, as_bytes("ad"), sealed, plain));
}

// One object seals and opens in turn: each direction's context is made when first used, and
// the key it keeps for that is wiped only once both exist.
TEST(AesGcm, OneObjectSealsAndOpensInAnyOrder) {
  const Bytes key(32, 9), iv(12, 3), other(12, 4);
  const Bytes plain = {1, 2, 3, 4, 5};
  const Bytes expected = gcm_seal(key, iv, as_bytes("ad"), plain);
  for (const bool open_first : {false, true}) {
    Gcm g(key);
    for (int round = 0; round < 3; ++round) {
      Bytes out(expected.size());
      Bytes back(plain.size());
      if (open_first) {
        ASSERT_TRUE(g.open(iv, as_bytes("ad"), expected.data(), expected.size(), back.data()));
        g.seal(iv, as_bytes("ad"), plain.data(), plain.size(), out.data());
      } else {
        g.seal(iv, as_bytes("ad"), plain.data(), plain.size(), out.data());
        ASSERT_TRUE(g.open(iv, as_bytes("ad"), out.data(), out.size(), back.data()));
      }
      EXPECT_EQ(out, expected) << open_first << round;
      EXPECT_EQ(back, plain) << open_first << round;
      EXPECT_FALSE(g.open(other, as_bytes("ad"), expected.data(), expected.size(), back.data()));
    }
  }
}

// A twin seals and opens as its original does, before either direction was used, after one,
// and after both (when the original no longer keeps its key); using one leaves the other as it was.
TEST(AesGcm, ATwinSealsAndOpensAsItsOriginal) {
  const Bytes key(32, 7), iv(12, 5);
  const Bytes plain = {9, 8, 7, 6};
  const Bytes expected = gcm_seal(key, iv, as_bytes("ad"), plain);
  for (const int used : {0, 1, 2}) {  // directions used on the original before the twin is made
    Gcm g(key);
    Bytes out(expected.size()), back(plain.size());
    if (used >= 1) g.seal(iv, as_bytes("ad"), plain.data(), plain.size(), out.data());
    if (used >= 2) {
      ASSERT_TRUE(g.open(iv, as_bytes("ad"), out.data(), out.size(), back.data()));
    }
    Gcm t = g.twin();
    std::fill(out.begin(), out.end(), 0);
    t.seal(iv, as_bytes("ad"), plain.data(), plain.size(), out.data());
    EXPECT_EQ(out, expected) << used;
    std::fill(back.begin(), back.end(), 0);
    ASSERT_TRUE(t.open(iv, as_bytes("ad"), expected.data(), expected.size(), back.data())) << used;
    EXPECT_EQ(back, plain) << used;
    Bytes bad = expected;
    bad[0] ^= 1;
    EXPECT_FALSE(t.open(iv, as_bytes("ad"), bad.data(), bad.size(), back.data())) << used;
    ASSERT_TRUE(g.open(iv, as_bytes("ad"), expected.data(), expected.size(), back.data())) << used;
    EXPECT_EQ(back, plain) << used;
  }
}

TEST(SecretBytes, CopiesCompareAndWipe) {
  SecretBytes a(std::string_view("secret"));
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  b.append("!", 1);
  EXPECT_EQ(b.view(), "secret!");
  b.wipe();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(random_hex(12).size(), 24u);
}

}  // namespace
}  // namespace fk

namespace fk {
namespace {

// Once the program asks for it, secrets live on the locked secure heap; one too large for it
// still works from the ordinary heap, and both kinds survive copying and growing.
TEST(SecretMemory, SecretsLiveOnLockedPagesOnceAsked) {
  const bool locked = keep_secrets_in_memory();
  if (::geteuid() == 0) {
    EXPECT_TRUE(locked);
  }
  ASSERT_EQ(CRYPTO_secure_malloc_initialized(), 1);
  SecretBytes key(32);
  random_fill(key.data(), key.size());
  EXPECT_EQ(CRYPTO_secure_allocated(key.data()), 1);
  SecretBytes copy = key;
  EXPECT_EQ(CRYPTO_secure_allocated(copy.data()), 1);
  EXPECT_EQ(copy, key);
  SecretBytes huge(size_t{2} << 20);  // more than the whole secure heap
  EXPECT_EQ(CRYPTO_secure_allocated(huge.data()), 0);
  huge.data()[huge.size() - 1] = 7;
  copy.append(huge.data(), huge.size());
  EXPECT_EQ(copy.size(), 32 + huge.size());
  EXPECT_EQ(copy.data()[copy.size() - 1], 7);
  EXPECT_TRUE(std::equal(key.data(), key.data() + 32, copy.data()));
}

}  // namespace
}  // namespace fk
