// How fast can a batch of small files be made durable? Writes files of 4 KiB in batches and
// makes each batch durable in one of four ways, then deletes them:
//   each      fdatasync every file, one after another (one journal commit each)
//   threads   fdatasync every file from T threads at once (the journal commits them together)
//   sfr       sync_file_range(WRITE) on every file as it is written, then fdatasync each
//   syncfs    one syncfs() of the file system per batch
//   fk_force_bench DIR [--files N] [--batch B] [--threads T]
// Prints microseconds per file for each way. DIR is made and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double run(const std::string& dir, const std::string& way, int files, int batch, int threads) {
  char buf[4096];
  std::memset(buf, 'x', sizeof buf);
  ::mkdir(dir.c_str(), 0755);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) {
    std::perror(dir.c_str());
    std::exit(1);
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int b = 0; b < files; b += batch) {
    std::vector<int> fds;
    for (int i = b; i < b + batch && i < files; ++i) {
      const int fd = ::openat(dfd, ("f" + std::to_string(i)).c_str(),
                              O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) {
        std::perror("write");
        std::exit(1);
      }
      if (way == "sfr") ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      fds.push_back(fd);
    }
    if (way == "each" || way == "sfr") {
      for (int fd : fds) ::fdatasync(fd);
    } else if (way == "threads") {
      std::atomic<size_t> next{0};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (size_t i; (i = next++) < fds.size();) ::fdatasync(fds[i]);
        });
      for (auto& t : pool) t.join();
    } else {
      ::syncfs(dfd);
    }
    for (int fd : fds) ::close(fd);
    ::fsync(dfd);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < files; ++i) ::unlinkat(dfd, ("f" + std::to_string(i)).c_str(), 0);
  ::fsync(dfd);
  ::close(dfd);
  ::rmdir(dir.c_str());
  return s * 1e6 / files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fk_force_bench DIR [--files N] [--batch B] [--threads T]\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/fk-force-" + std::to_string(::getpid());
  int files = 2048, batch = 256, threads = 16;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (opt == "--files")
      files = v;
    else if (opt == "--batch")
      batch = v;
    else if (opt == "--threads")
      threads = v;
  }
  std::printf("%d files of 4 KiB in batches of %d (threads: %d)\n", files, batch, threads);
  for (const char* way : {"each", "threads", "sfr", "syncfs"})
    std::printf("  %-8s %6.0f us/file\n", way, run(dir, way, files, batch, threads));
}
