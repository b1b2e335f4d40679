#include "fk_core/secret_bytes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace fk {

// ---- memory for secrets --------------------------------------------------------------------------

void* secret_alloc(size_t n) {
  if (void* p = OPENSSL_secure_malloc(n)) return p;
  ERR_clear_error();  // the secure heap is full: the ordinary heap will do
  return OPENSSL_malloc(n);
}

void secret_free(void* p, size_t n) noexcept {
  if (!p) return;
  if (CRYPTO_secure_allocated(p))
    OPENSSL_secure_clear_free(p, n);
  else
    OPENSSL_clear_free(p, n);
}

bool keep_secrets_in_memory() {
  if (CRYPTO_secure_malloc_initialized()) return true;
  // 1 MiB holds every secret of a run many times over (keys are 32 bytes, a typed secret at
  // most 64 KiB); 1 means the pages are locked, 2 that mlock was refused but the heap works.
  return CRYPTO_secure_malloc_init(size_t{1} << 20, 32) == 1;
}

// ---- SecretBytes
// ---------------------------------------------------------------------------------

SecretBytes& SecretBytes::operator=(const SecretBytes& o) {
  if (this != &o) {
    wipe();
    data_ = o.data_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    data_ = std::move(o.data_);
  }
  return *this;
}

void SecretBytes::reserve(size_t n) {
  if (n <= data_.capacity()) return;
  decltype(data_) bigger;
  bigger.reserve(n);
  bigger.assign(data_.begin(), data_.end());
  wipe();
  data_ = std::move(bigger);
}

void SecretBytes::append(const void* p, size_t n) {
  if (data_.size() + n > data_.capacity()) reserve((data_.size() + n) * 2);
  const auto* b = static_cast<const uint8_t*>(p);
  data_.insert(data_.end(), b, b + n);
}

void wipe_memory(void* p, size_t n) noexcept {
  if (p && n > 0) OPENSSL_cleanse(p, n);
}

void SecretBytes::wipe() noexcept {
  if (data_.capacity() > 0) OPENSSL_cleanse(data_.data(), data_.capacity());
  data_.clear();
}

bool SecretBytes::operator==(const SecretBytes& o) const {
  return data_.size() == o.data_.size() &&
         (data_.empty() || CRYPTO_memcmp(data_.data(), o.data_.data(), data_.size()) == 0);
}

}  // namespace fk
