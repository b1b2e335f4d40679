// Thin wrappers over OpenSSL 3 (libcrypto). No primitive is implemented here; every call's
// result is checked and every context is owned by a unique_ptr with its free function.
// Failures of the library throw CryptoError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fk_core/random.h"
#include "fk_core/secret_bytes.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace fk {

// Has OpenSSL take its large blocks (the 128 MiB work area of scrypt) from huge pages, which
// makes a repeated password and PIN check faster. With `keep_work_area`, the last large block
// freed is wiped and kept for the next one instead of being given back to the system, so that
// a process that checks secrets many times (the window) does not fault in fresh pages for each
// check; it costs that block's memory for the rest of the run. Must run before anything else
// calls OpenSSL; returns false (and changes nothing) when it is too late.
bool use_huge_pages_for_crypto(bool keep_work_area = false);
// Bytes of the large block kept for the next one (0 when none is kept).
size_t kept_crypto_work_area();

// ---- X25519 (RFC 7748), raw 32-byte keys
// ---------------------------------------------------------
inline constexpr size_t X25519_LEN = 32;
struct X25519Pair {
  SecretBytes priv;
  std::array<uint8_t, 32> pub;
};
X25519Pair x25519_generate();
std::array<uint8_t, 32> x25519_public(std::span<const uint8_t> priv);
// Throws CryptoError when the agreement fails (e.g. a low-order public key gives zero).
SecretBytes x25519_agree(std::span<const uint8_t> priv, std::span<const uint8_t> peer_pub);

// An X25519 key held as OpenSSL's own key object, so that a key used for many agreements is
// imported once. Importing a private key costs one scalar multiplication (OpenSSL derives the
// public key), generating one costs one, importing a public key none, an agreement one.
class X25519Key {
 public:
  X25519Key();
  ~X25519Key();
  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;

  static X25519Key generate();
  static X25519Key from_private(std::span<const uint8_t> priv);
  static X25519Key from_public(std::span<const uint8_t> pub);

  bool empty() const { return key_ == nullptr; }
  std::array<uint8_t, 32> public_key() const;
  // Needs a private key here. Throws CryptoError when the agreement fails (a low-order peer).
  SecretBytes agree(const X25519Key& peer) const;
  SecretBytes agree(std::span<const uint8_t> peer_pub) const;

 private:
  explicit X25519Key(evp_pkey_st* k) : key_(k) {}
  evp_pkey_st* key_ = nullptr;
};

// ---- AES-256-GCM, 12-byte nonces, 16-byte tags -------------------------------------------------
inline constexpr size_t GCM_NONCE = 12;
inline constexpr size_t GCM_TAG = 16;

// A reusable AES-256-GCM context for one key: one allocation for many messages. Each direction's
// OpenSSL context (and its key schedule) is made the first time that direction is used, since
// almost every user only seals or only opens; the key is kept (wiped buffer) until both exist.
class Gcm {
 public:
  explicit Gcm(std::span<const uint8_t> key);
  ~Gcm();
  Gcm(Gcm&&) noexcept;
  Gcm& operator=(Gcm&&) noexcept;
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Another object with the same key and nothing shared with this one, for another thread
  // (one object is never used by two threads at once).
  Gcm twin() const;

  // Writes len ciphertext bytes and the 16-byte tag to out (len + 16 bytes).
  void seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad, const uint8_t* in,
            size_t len, uint8_t* out);
  // in holds ciphertext followed by the tag (len >= 16); writes len - 16 bytes to out.
  // Returns false when the tag does not verify (out is then wiped).
  [[nodiscard]] bool open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                          const uint8_t* in, size_t len, uint8_t* out);

 private:
  Gcm() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot helpers over Gcm.
Bytes gcm_seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
               std::span<const uint8_t> aad, std::span<const uint8_t> plain);
// Returns false when the tag does not verify.
[[nodiscard]] bool gcm_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                            std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                            SecretBytes& plain);

// ---- key derivation and MAC
// ---------------------------------------------------------------------- scrypt (RFC 7914). The
// memory limit is raised to what N and r need.
SecretBytes scrypt(std::string_view password, std::span<const uint8_t> salt, uint64_t n, uint64_t r,
                   uint64_t p, size_t out_len);
// HKDF-SHA256 (RFC 5869), extract and expand.
SecretBytes hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, size_t out_len);
// HKDF-SHA256 expand step alone, from a pseudorandom key.
SecretBytes hkdf_expand_sha256(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                               size_t out_len);
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// SHA-256 of `data`.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace fk
