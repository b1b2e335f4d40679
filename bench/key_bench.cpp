// What a new entry's keys cost, through the core's crypto layer, in processor time per entry.
//
//   fk_key_bench [--count N] [--rounds N]
//
// Each way is timed `rounds` times over `count` entries on one thread (the thread's own user and
// system time, getrusage RUSAGE_THREAD, so that other programs on a shared machine change the
// figure little); reported is the median per entry with the lowest and highest round:
//   entry keys        make_entry_keys, as locking makes every entry's keys: an ephemeral key
//                     generated (a new context), its agreement with the vault's public key (a
//                     new context) and HKDF
//   generate          X25519Key::generate alone (one fixed-base multiplication)
//   generate, kept    the same with one key-generation context kept for the thread (OpenSSL
//                     called directly: what keeping the context per thread would save)
//   agree             an agreement alone, with a key generated once (one multiplication)
//   raw private key   x25519_generate: 32 random bytes imported as a raw private key, its public
//                     key derived (one fixed-base multiplication)
//   HKDF              the two keys derived from a shared secret
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/load.h"
#include "fk_core/crypto.h"
#include "fk_core/entry.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"

namespace {

double thread_cpu() {
  struct rusage ru {};
  ::getrusage(RUSAGE_THREAD, &ru);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

void run(const char* what, int count, int rounds, const std::function<void()>& one) {
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = thread_cpu();
    for (int i = 0; i < count; ++i) one();
    us.push_back((thread_cpu() - c0) * 1e6 / count);
  }
  std::sort(us.begin(), us.end());
  std::printf("  %-18s %7.1f us of CPU per entry (%.1f-%.1f)\n", what, us[us.size() / 2],
              us.front(), us.back());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50'000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") count = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("fk-key-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fk::NewVault made =
      fk::create_vault(dir.string(), "bench-Password-1", fk::ScryptParams{1024, 8, 1});
  const fk::VaultKeys keys(made.v);
  fs::remove_all(dir);
  std::printf("fk_key_bench: %d entries a round, %d rounds; load %.1f\n", count, rounds,
              fk::bench::load_now());

  run("entry keys", count, rounds, [&] { (void)fk::make_entry_keys(keys); });
  run("generate", count, rounds, [] { (void)fk::X25519Key::generate(); });
  EVP_PKEY_CTX* kept = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (!kept || EVP_PKEY_keygen_init(kept) != 1) return 1;
  run("generate, kept", count, rounds, [&] {
    EVP_PKEY* k = nullptr;
    if (EVP_PKEY_keygen(kept, &k) != 1) std::abort();
    EVP_PKEY_free(k);
  });
  EVP_PKEY_CTX_free(kept);
  const fk::X25519Key eph = fk::X25519Key::generate();
  run("agree", count, rounds, [&] { (void)eph.agree(keys.pub_key()); });
  run("raw private key", count, rounds, [] { (void)fk::x25519_generate(); });
  const fk::SecretBytes shared = eph.agree(keys.pub_key());
  const std::array<uint8_t, 32> eph_pub = eph.public_key();
  run("HKDF", count, rounds, [&] { (void)fk::inside::file_keys(shared, eph_pub, keys.pub()); });
  std::printf("load %.1f after\n", fk::bench::load_now());
  return 0;
}
