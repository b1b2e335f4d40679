// Reading a locked vault through the read-only view against reading the same files after an
// open: a 1 GiB file and 5,000 small files, and listing the small files' names once mounted.
//   fk_view_bench [--dir DIR] [--rounds N] [--small-files N]
// Root drops the page cache before every step, so that each reads from the disk; otherwise
// every step after the first reads what the cache holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fk_core/folder.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"
#include "fk_view/mount.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Dirty pages can't be discarded, so the sync comes first; otherwise freshly written files would
// stay cached. For a user who may not write there, the stream fails to open and the write does
// nothing, without an exception, so the run goes on with a warm cache.
void drop_caches() {
  ::sync();
  // 3 drops directory entries and inodes besides file contents, so that the listing step starts
  // cold too.
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// The seed alone decides the bytes, so each run writes the same data.
void write_noise(const fs::path& p, uint64_t n, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  while (n > 0) {
    for (auto& w : block) w = rng();
    // A block is 2^17 words of 8 bytes, 1 MiB: 1 GiB takes 1024 turns, while a 4096-byte file
    // takes one and writes only the block's start.
    const uint64_t k = std::min<uint64_t>(n, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(k));
    n -= k;
  }
}

// Reads a file to its end in 1 MiB reads; its size.
uint64_t read_whole(const fs::path& p, std::vector<char>& buf) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(p.c_str());
    std::exit(1);
  }
  uint64_t total = 0;
  for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(r);
  ::close(fd);
  return total;
}

// Seconds of `f`, run after dropping the cache.
template <typename F>
double timed(F f) {
  // Dropped before the clock starts, so that its cost stays out of the figure.
  drop_caches();
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy, so the caller's rounds keep their order. `v` must not be empty; an even count
// gives the upper middle value: of 4 rounds, index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds, one entry per round in each vector.
struct Figures {
  std::vector<double> large, list, small;
};

// Runs the same three steps on either root, the mounted view or the opened folder, so that their
// medians can be compared. The read buffer is made once, outside the timing.
void measure(const fs::path& root, int rounds, size_t small, Figures& f) {
  std::vector<char> buf(1 << 20);
  for (int r = 0; r < rounds; ++r) {
    f.large.push_back(timed([&] { read_whole(root / "large.bin", buf); }));
    f.list.push_back(timed([&] {
      size_t n = 0;
      for (const auto& e : fs::recursive_directory_iterator(root / "small")) {
        struct stat st;
        ::lstat(e.path().c_str(), &st);
        ++n;
      }
      // The iterator reports folders as well as files: 5000 files in 50 folders make 5050 names. A
      // different count is only printed; the time is kept.
      if (n != small + small / 100) std::fprintf(stderr, "listed %zu names\n", n);
    }));
    f.small.push_back(timed([&] {
      for (const auto& e : fs::recursive_directory_iterator(root / "small"))
        if (e.is_regular_file()) read_whole(e.path(), buf);
    }));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = fs::current_path().string();
  int rounds = 3;
  size_t small = 5000;
  // Options come in pairs: a last one without a value is not read, and an unknown one is passed
  // over with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--dir") base = argv[i + 1];
    // At least one round, since median needs an element; text that is no number reads as 0 and
    // becomes 1.
    if (o == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (o == "--small-files") small = static_cast<size_t>(std::atol(argv[i + 1]));
  }
  // The process id gives each running benchmark a folder of its own, which is removed whole at the
  // end.
  const fs::path top = fs::path(base) / ("fk-view-bench-" + std::to_string(::getpid()));
  const fs::path vault = top / "vault", mnt = top / "mnt";
  fs::create_directories(vault);
  fs::create_directories(mnt);
  std::printf("folder %s, %s, %d rounds, page cache %s\n", top.c_str(),
              ::geteuid() == 0 ? "root" : "not root", rounds,
              ::geteuid() == 0 ? "dropped before every step" : "kept (not root)");
  fk::NewVault nv = fk::create_vault(vault.string(), "bench-password-1");
  write_noise(vault / "large.bin", uint64_t{1} << 30, 1);
  // 5000 files go round 50 folders, 100 in each; below 100 files the divisor is 1, not 0. Seeds
  // start at 2 because the large file has 1.
  for (size_t i = 0; i < small; ++i)
    write_noise(vault / "small" / ("d" + std::to_string(i % (small / 100 ? small / 100 : 1))) /
                    ("f" + std::to_string(i) + ".txt"),
                4096, i + 2);
  fk::LockOptions lo;
  lo.wipe = false;
  fk::lock_folder(vault.string(), nv.v, lo);

  Figures viewed, plain;
  double mount_s;
  {
    const auto t0 = Clock::now();
    auto tree = std::make_shared<fk::view::Tree>(vault.string(), nv.v, nv.priv);
    fk::view::Mount m(tree, mnt.string());
    mount_s = std::chrono::duration<double>(Clock::now() - t0).count();
    measure(mnt, rounds, small, viewed);
    // The view ends before unlock_folder works on the same vault.
    m.stop();
  }
  fk::unlock_folder(vault.string(), nv.v, nv.priv);
  measure(vault, rounds, small, plain);
  fs::remove_all(top);

  const double gib = 1024.0;  // MiB
  std::printf("%-34s %12s %12s %8s\n", "", "view", "after open", "ratio");
  std::printf("%-34s %9.0f MiB/s %9.0f MiB/s %7.2f\n", "1 GiB file, read whole",
              gib / median(viewed.large), gib / median(plain.large),
              median(plain.large) / median(viewed.large));
  // Time after open over time in the view, as in the other rows: 2 s against 4 s gives 0.50, so
  // below 1 the view is the slower.
  std::printf("%-34s %10.3f s %10.3f s %7.2f\n",
              ("list + stat " + std::to_string(small) + " names").c_str(), median(viewed.list),
              median(plain.list), median(plain.list) / median(viewed.list));
  std::printf("%-34s %10.3f s %10.3f s %7.2f\n",
              ("read " + std::to_string(small) + " files of 4 KiB").c_str(), median(viewed.small),
              median(plain.small), median(plain.small) / median(viewed.small));
  std::printf("mounting (reading %zu entries' heads): %.3f s\n", small + 1, mount_s);
  return 0;
}
