// SecretBytes, the wiped buffer every secret is held in, and the secure heap it comes from. It
// sits below both the platform seam (which reads typed secrets and the sealing secret into it)
// and the crypto wrappers (which derive keys into it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace fk {

// Memory for secrets: from OpenSSL's secure heap once keep_secrets_in_memory() made one (pages
// locked out of swap and left out of core dumps), else, or when it is full, from the ordinary
// heap. secret_free wipes the bytes before it gives them back.
void* secret_alloc(size_t n);
void secret_free(void* p, size_t n) noexcept;
// Overwrites n bytes in a way the compiler cannot leave out (for plaintext in ordinary memory).
void wipe_memory(void* p, size_t n) noexcept;

template <class T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = secret_alloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { secret_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const SecretAllocator<U>&) const noexcept {
    return true;
  }
};

// Sets up the secure heap for SecretBytes: its pages are locked in memory (mlock) and excluded
// from core dumps. Call once at the start of a program, after use_huge_pages_for_crypto and
// before any secret exists. Returns true when the pages are locked; false when the system did
// not allow it, which is not fatal (secrets then live in ordinary memory, as before).
bool keep_secrets_in_memory();

// Bytes that are wiped (OPENSSL_cleanse) when dropped or overwritten. Used for private keys,
// key secrets, derived keys and typed passwords.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n) {}
  SecretBytes(const uint8_t* p, size_t n) : data_(p, p + n) {}
  explicit SecretBytes(std::string_view text)
      : data_(reinterpret_cast<const uint8_t*>(text.data()),
              reinterpret_cast<const uint8_t*>(text.data()) + text.size()) {}
  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) {}
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<const uint8_t> span() const { return {data_.data(), data_.size()}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_.data()), data_.size()};
  }
  // Appends bytes; any old storage is wiped before it is released.
  void append(const void* p, size_t n);
  // Room for n bytes without moving them again; the old storage is wiped when it moves.
  void reserve(size_t n);
  void wipe() noexcept;
  bool operator==(const SecretBytes& o) const;

 private:
  std::vector<uint8_t, SecretAllocator<uint8_t>> data_;
};

}  // namespace fk
