/*
 * Wraps OpenSSL for X25519 key agreement, AES-256-GCM, scrypt, HKDF, HMAC and SHA-256. Failed
 * library calls mostly become a CryptoError through check(), while a GCM message that does not
 * authenticate is reported as false. Keys and secrets travel in SecretBytes, and OpenSSL objects
 * sit in owning pointers, so a throw halfway releases them. A separate part replaces OpenSSL's
 * allocator so that large blocks, such as scrypt's work area, come from huge pages; it shares one
 * kept block under a mutex and has to be installed before OpenSSL allocates anything.
 */
#include "fk_core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "fk_core/errors.h"
#include "fk_core/platform/memory.h"
#include "fk_core/platform/platform.h"

namespace fk {
namespace {

// The free function is a template argument rather than a stored pointer, so each owning pointer
// below calls the right OpenSSL release function without carrying it along.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw CryptoError(std::string("OpenSSL: ") + what);
}

// Several OpenSSL calls take lengths as int. 2147483647 passes; 2147483648 throws here instead of
// turning into a negative length.
int as_int(size_t n) {
  check(n <= static_cast<size_t>(INT32_MAX), "length too large");
  return static_cast<int>(n);
}

// Shared by the X25519Key class and x25519_public, so both refuse a wrong length in the same way.
// The caller owns the result.
PkeyPtr private_key(std::span<const uint8_t> priv) {
  check(priv.size() == X25519_LEN, "X25519 private key must be 32 bytes");
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  check(k != nullptr, "X25519 private key");
  return k;
}

// The fetched KDF is released on return; the context holds its own reference to it. The name also
// serves as the error text.
KdfCtxPtr kdf_ctx(const char* name) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  check(kdf != nullptr, name);
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  check(ctx != nullptr, name);
  return ctx;
}

// Blocks from 16 MiB up come from huge pages; smaller ones from malloc. Every block carries a
// 16-byte tag in front so that free and realloc know where it came from.
constexpr size_t BIG_BLOCK = size_t{16} << 20;
constexpr uint64_t SMALL_TAG = 0x5a46534d414c4c31ull;  // "ZFSMALL1"
constexpr uint64_t BIG_TAG = 0x5a4642494742494cull;    // "ZFBIGBIL"
// Layout of a block: size in bytes 0 to 7, tag in bytes 8 to 15, user data from byte 16. Using 16
// rather than 8 keeps the 16-byte alignment malloc gives on 64-bit systems.
constexpr size_t TAG_ROOM = 16;

uint64_t& tag_of(void* user) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(user) - 8); }
size_t& size_of(void* user) { return *reinterpret_cast<size_t*>(static_cast<char*>(user) - 16); }

// The large block kept after it was freed (raw, as big_alloc gave it), when keeping is on.
std::atomic<bool> g_keep{false};
// Guards g_kept. OpenSSL may allocate and free from several threads, and two of them must not be
// handed the same kept block.
std::mutex g_kept_mu;
void* g_kept = nullptr;

// The kept block when it holds n bytes (it is then no longer kept), else none.
void* take_kept(size_t n) {
  std::lock_guard lock(g_kept_mu);
  // The kept block may be larger than asked for. One that is too small stays kept, and the caller
  // allocates a new one.
  if (!g_kept || platform::big_size(g_kept) < n) return nullptr;
  return std::exchange(g_kept, nullptr);
}

// Keeps a freed large block, wiped, in place of a smaller kept one; false when it is not kept.
bool keep_freed(void* raw) {
  if (!g_keep) return false;
  const size_t n = platform::big_size(raw);
  std::lock_guard lock(g_kept_mu);
  // At most one block is kept, the largest seen so far. With 128 MiB kept, a freed 64 MiB block is
  // turned away and the caller releases it; a freed 256 MiB block replaces the kept one.
  if (g_kept && platform::big_size(g_kept) >= n) return false;
  // Wiped before it is stored, so the next user of the block never finds the previous contents,
  // and no secrets linger while it sits unused.
  OPENSSL_cleanse(raw, n);
  if (g_kept) platform::big_free(g_kept);
  g_kept = raw;
  return true;
}

// The tag records where a block came from, not how large it is: when no large block can be had, a
// request of 16 MiB or more falls through to malloc and is tagged small. A request for 0 bytes
// still returns a valid pointer, since the header is allocated anyway.
void* crypto_malloc(size_t n, const char*, int) {
  if (n >= BIG_BLOCK) {
    void* raw = take_kept(n + TAG_ROOM);
    if (!raw) raw = platform::big_alloc(n + TAG_ROOM);
    if (raw) {
      void* user = static_cast<char*>(raw) + TAG_ROOM;
      tag_of(user) = BIG_TAG;
      size_of(user) = n;
      return user;
    }
  }
  void* raw = std::malloc(n + TAG_ROOM);
  if (!raw) return nullptr;
  void* user = static_cast<char*>(raw) + TAG_ROOM;
  tag_of(user) = SMALL_TAG;
  size_of(user) = n;
  return user;
}

void crypto_free(void* user, const char*, int) {
  if (!user) return;
  void* raw = static_cast<char*>(user) - TAG_ROOM;
  if (tag_of(user) == BIG_TAG) {
    if (!keep_freed(raw)) platform::big_free(raw);
  } else
    std::free(raw);
}

// Null acts as malloc and size 0 as free. When allocation fails, the old block is left untouched
// and still belongs to the caller.
void* crypto_realloc(void* user, size_t n, const char* file, int line) {
  if (!user) return crypto_malloc(n, file, line);
  if (n == 0) {
    crypto_free(user, file, line);
    return nullptr;
  }
  // Only a malloc block that stays below 16 MiB may go to std::realloc. Large blocks are unknown
  // to malloc, and a small one growing past the limit should move to huge pages.
  if (tag_of(user) == SMALL_TAG && n < BIG_BLOCK) {
    void* raw = std::realloc(static_cast<char*>(user) - TAG_ROOM, n + TAG_ROOM);
    if (!raw) return nullptr;
    void* moved = static_cast<char*>(raw) + TAG_ROOM;
    // The tag moved along with the contents; only the recorded size is out of date.
    size_of(moved) = n;
    return moved;
  }
  void* fresh = crypto_malloc(n, file, line);
  if (!fresh) return nullptr;
  // Copies the smaller of both sizes: growing from 1 MiB to 32 MiB copies 1 MiB, and shrinking
  // from 32 MiB to 1 MiB copies 1 MiB too. More would read or write past a block.
  std::memcpy(fresh, user, std::min(n, size_of(user)));
  crypto_free(user, file, line);
  return fresh;
}

}  // namespace

// OpenSSL accepts new memory functions only before its first allocation, so this must run ahead of
// any other OpenSSL use. On false, the previous functions and the keep setting stay as they were.
bool use_huge_pages_for_crypto(bool keep_work_area) {
  if (CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) != 1) return false;
  g_keep = keep_work_area;
  return true;
}

// Gives 0 while the block is in use, because take_kept hands it out and clears g_kept.
size_t kept_crypto_work_area() {
  std::lock_guard lock(g_kept_mu);
  return g_kept ? platform::big_size(g_kept) : 0;
}

// ---- X25519
// --------------------------------------------------------------------------------------

X25519Pair x25519_generate() {
  X25519Pair pair;
  pair.priv = SecretBytes(X25519_LEN);
  // Any 32 random bytes make a valid private key, because X25519 fixes the special bits itself
  // when it computes.
  random_fill(pair.priv.data(), X25519_LEN);
  pair.pub = x25519_public(pair.priv.span());
  return pair;
}

X25519Key::X25519Key() = default;
X25519Key::~X25519Key() { EVP_PKEY_free(key_); }
X25519Key::X25519Key(X25519Key&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
X25519Key& X25519Key::operator=(X25519Key&& o) noexcept {
  // Without this test, a self-move would free the key and then store the freed pointer again.
  if (this != &o) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(o.key_, nullptr);
  }
  return *this;
}

// OpenSSL makes the key itself, so the private bytes never pass through a buffer here. The
// X25519Key returned takes ownership of the raw pointer.
X25519Key X25519Key::generate() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  check(ctx != nullptr, "X25519 context");
  check(EVP_PKEY_keygen_init(ctx.get()) == 1, "X25519 keygen init");
  EVP_PKEY* k = nullptr;
  check(EVP_PKEY_keygen(ctx.get(), &k) == 1 && k != nullptr, "X25519 keygen");
  return X25519Key(k);
}

X25519Key X25519Key::from_private(std::span<const uint8_t> priv) {
  return X25519Key(private_key(priv).release());
}

X25519Key X25519Key::from_public(std::span<const uint8_t> pub) {
  check(pub.size() == X25519_LEN, "X25519 public key must be 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  check(k != nullptr, "X25519 public key");
  return X25519Key(k);
}

std::array<uint8_t, 32> X25519Key::public_key() const {
  // A default-constructed or moved-from key holds null and is refused here rather than passed to
  // OpenSSL.
  check(key_ != nullptr, "X25519 key missing");
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  check(EVP_PKEY_get_raw_public_key(key_, pub.data(), &len) == 1 && len == 32,
        "X25519 public key");
  return pub;
}

SecretBytes X25519Key::agree(const X25519Key& peer) const {
  check(key_ != nullptr && peer.key_ != nullptr, "X25519 key missing");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  check(ctx != nullptr, "X25519 context");
  check(EVP_PKEY_derive_init(ctx.get()) == 1, "X25519 derive init");
  // The peer's check here only asks whether it has a public key; the agreement itself refuses
  // a low-order one.
  check(EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.key_, 0) == 1, "X25519 peer");
  SecretBytes shared(X25519_LEN);
  // Goes in as the room available and comes back as the length written, hence the check on both
  // result and length.
  size_t len = shared.size();
  check(EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == X25519_LEN,
        "X25519 agreement refused");
  return shared;
}

// Imports the peer key on each call. With a peer used repeatedly, keeping an X25519Key and calling
// the other overload avoids that.
SecretBytes X25519Key::agree(std::span<const uint8_t> peer_pub) const {
  return agree(from_public(peer_pub));
}

std::array<uint8_t, 32> x25519_public(std::span<const uint8_t> priv) {
  PkeyPtr k = private_key(priv);
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  check(EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) == 1 && len == 32,
        "X25519 public key");
  return pub;
}

SecretBytes x25519_agree(std::span<const uint8_t> priv, std::span<const uint8_t> peer_pub) {
  // OpenSSL refuses a peer key that yields the all-zero secret (low-order point).
  return X25519Key::from_private(priv).agree(peer_pub);
}

// ---- AES-256-GCM
// ---------------------------------------------------------------------------------

struct Gcm::Impl {
  // An empty key is what tells twin() that both contexts exist, so it may be wiped only once
  // neither direction needs it any more.
  SecretBytes key;  // until both contexts are made
  CipherCtxPtr enc;
  CipherCtxPtr dec;
};

namespace {

// The context of one direction, made and keyed the first time that direction is used.
EVP_CIPHER_CTX* gcm_context(CipherCtxPtr& ctx, const SecretBytes& key, bool encrypt) {
  if (ctx) return ctx.get();
  CipherCtxPtr made(EVP_CIPHER_CTX_new());
  check(made != nullptr, "cipher context");
  check(EVP_CipherInit_ex2(made.get(), EVP_aes_256_gcm(), key.data(), nullptr, encrypt ? 1 : 0,
                           nullptr) == 1,
        "GCM init");
  // Stored only after keying succeeded; after a failure the slot stays empty and the next call
  // tries again.
  ctx = std::move(made);
  return ctx.get();
}

}  // namespace

Gcm::Gcm(std::span<const uint8_t> key) : impl_(std::make_unique<Impl>()) {
  check(key.size() == 32, "AES-256 key must be 32 bytes");
  impl_->key = SecretBytes(key.data(), key.size());
}

Gcm::~Gcm() = default;
Gcm::Gcm(Gcm&&) noexcept = default;
Gcm& Gcm::operator=(Gcm&&) noexcept = default;

// Gives an independent object with the same key. While the key is still held, the twin starts from
// it and makes its contexts on first use.
Gcm Gcm::twin() const {
  if (!impl_->key.empty()) return Gcm(impl_->key.span());
  // Both directions made (and the key wiped): copies of the keyed contexts.
  Gcm out;
  out.impl_ = std::make_unique<Impl>();
  for (auto [from, to] : {std::pair{&impl_->enc, &out.impl_->enc}, {&impl_->dec, &out.impl_->dec}}) {
    CipherCtxPtr made(EVP_CIPHER_CTX_new());
    check(made != nullptr && EVP_CIPHER_CTX_copy(made.get(), from->get()) == 1, "cipher context");
    *to = std::move(made);
  }
  return out;
}

// Writes len bytes of ciphertext and then the tag, so `out` needs len + GCM_TAG bytes: for len
// 100, the tag fills bytes 100 to 115. `out` may be `in` itself. A nonce must never be used twice
// with the same key, and nothing here checks that.
void Gcm::seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, const uint8_t* in,
               size_t len, uint8_t* out) {
  check(nonce.size() == GCM_NONCE, "GCM nonce must be 12 bytes");
  EVP_CIPHER_CTX* c = gcm_context(impl_->enc, impl_->key, true);
  if (impl_->dec) impl_->key.wipe();
  int n = 0;
  // Null cipher and key keep the ones already set, so only the nonce changes and the key schedule
  // is reused for each message.
  check(EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) == 1, "GCM nonce");
  // A null output marks the input as additional data: authenticated, not encrypted.
  check(EVP_EncryptUpdate(c, nullptr, &n, aad.data(), as_int(aad.size())) == 1, "GCM aad");
  size_t done = 0;
  if (len > 0) {
    check(EVP_EncryptUpdate(c, out, &n, in, as_int(len)) == 1, "GCM encrypt");
    done = static_cast<size_t>(n);
  }
  // GCM adds no padding, so this writes no bytes, but the tag can be read only after it.
  check(EVP_EncryptFinal_ex(c, out + done, &n) == 1, "GCM final");
  check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, GCM_TAG, out + len) == 1, "GCM tag");
}

// `len` counts the tag. Input too short or a wrong nonce length gives false, where seal() throws
// for the nonce. `out` receives plaintext before the tag is checked, so it must not be used unless
// the result is true.
bool Gcm::open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, const uint8_t* in,
               size_t len, uint8_t* out) {
  if (len < GCM_TAG || nonce.size() != GCM_NONCE) return false;
  EVP_CIPHER_CTX* c = gcm_context(impl_->dec, impl_->key, false);
  if (impl_->enc) impl_->key.wipe();
  size_t body = len - GCM_TAG;
  int n = 0;
  check(EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) == 1, "GCM nonce");
  check(EVP_DecryptUpdate(c, nullptr, &n, aad.data(), as_int(aad.size())) == 1, "GCM aad");
  size_t done = 0;
  if (body > 0) {
    check(EVP_DecryptUpdate(c, out, &n, in, as_int(body)) == 1, "GCM decrypt");
    done = static_cast<size_t>(n);
  }
  // A copy, because the control call takes a non-const pointer and `in` is const.
  std::array<uint8_t, GCM_TAG> tag{};
  std::copy(in + body, in + len, tag.begin());
  check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, GCM_TAG, tag.data()) == 1, "GCM tag");
  if (EVP_DecryptFinal_ex(c, out + done, &n) != 1) {
    // Removes plaintext that failed authentication. When decrypting in place, this erases the
    // ciphertext in the buffer as well.
    if (body > 0) OPENSSL_cleanse(out, body);
    return false;
  }
  return true;
}

Bytes gcm_seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
               std::span<const uint8_t> aad, std::span<const uint8_t> plain) {
  Gcm g(key);
  Bytes out(plain.size() + GCM_TAG);
  g.seal(nonce, aad, plain.data(), plain.size(), out.data());
  return out;
}

bool gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
              std::span<const uint8_t> aad, std::span<const uint8_t> sealed, SecretBytes& plain) {
  if (sealed.size() < GCM_TAG) return false;
  Gcm g(key);
  // Decrypts into a local buffer, so `plain` keeps its old value when the message is refused.
  SecretBytes out(sealed.size() - GCM_TAG);
  if (!g.open(nonce, aad, sealed.data(), sealed.size(), out.data())) return false;
  plain = std::move(out);
  return true;
}

// ---- KDFs
// ------------------------------------------------------------------------------------------

SecretBytes scrypt(std::string_view password, std::span<const uint8_t> salt, uint64_t n, uint64_t r,
                   uint64_t p, size_t out_len) {
  // OpenSSL's default limit (32 MiB) is below what N = 2^17, r = 8 needs (128 MiB): allow the
  // work area plus room for the p blocks and bookkeeping.
  uint64_t maxmem = 128 * r * n + 128 * r * p + (1u << 20) * 4;
  // The limit above for N = 131072, r = 8, p = 1 is 134217728 + 1024 + 4194304 = 138413056 bytes.
  // Refused parameters, such as an N that is not a power of two, end in the CryptoError below.
  SecretBytes out(out_len);
  check(EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, maxmem,
                       out.data(), out_len) == 1,
        "scrypt");
  return out;
}

namespace {

// One call of OpenSSL's HKDF: extract and expand, or expand alone from a pseudorandom key.
// An empty salt or info is left out: HKDF then uses its defaults (zeros, nothing).
SecretBytes hkdf_derive(bool expand_only, std::span<const uint8_t> key,
                        std::span<const uint8_t> salt, std::span<const uint8_t> info,
                        size_t out_len) {
  KdfCtxPtr ctx = kdf_ctx("HKDF");
  char digest[] = "SHA256";
  char mode[] = "EXPAND_ONLY";
  // Six is the most that can be filled: digest, mode, key, salt, info and the end mark. Another
  // parameter needs a larger array.
  OSSL_PARAM params[6];
  size_t i = 0;
  // Length 0 makes OpenSSL measure the string. The parameters only point at their data, so digest,
  // mode and the spans must live until the derive call.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  if (expand_only) params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(key.data()), key.size());
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out(out_len);
  // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer out_len throws.
  check(EVP_KDF_derive(ctx.get(), out.data(), out_len, params) == 1, "HKDF");
  return out;
}

}  // namespace

SecretBytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, size_t out_len) {
  if (!ikm.empty()) return hkdf_derive(false, ikm, salt, info, out_len);
  // OpenSSL's HKDF refuses an empty key, which RFC 5869 allows: extract with HMAC here and
  // let the KDF expand.
  const std::array<uint8_t, 32> zeros{};
  // The extract step is HMAC with the salt as key and the input key as data, here empty. A missing
  // salt stands for 32 zero bytes, the hash length, so both routes follow the same definition.
  auto prk = hmac_sha256(salt.empty() ? std::span<const uint8_t>(zeros) : salt, {});
  SecretBytes out = hkdf_expand_sha256(prk, info, out_len);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

// `prk` must already be uniformly random, such as the output of an extract step; a salt has no
// place in expansion.
SecretBytes hkdf_expand_sha256(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                               size_t out_len) {
  return hkdf_derive(true, prk, {}, info, out_len);
}

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  static const uint8_t nothing = 0;  // HMAC wants a pointer even for empty data
  // Only the key length is an int in this call and needs as_int; the data length is a size_t.
  check(HMAC(EVP_sha256(), key.data(), as_int(key.size()), data.empty() ? &nothing : data.data(),
             data.size(), out.data(), &len) != nullptr &&
            len == 32,
        "HMAC");
  return out;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Stands in for the possibly null pointer of an empty span; with length 0 it is never read.
  static const uint8_t nothing = 0;
  check(EVP_Digest(data.empty() ? &nothing : data.data(), data.size(), out.data(), &len,
                   EVP_sha256(), nullptr) == 1 &&
            len == 32,
        "SHA-256");
  return out;
}

}  // namespace fk
