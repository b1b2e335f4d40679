// Locking and opening against the physical floor of the same work, side by side in one run.
//
//   fk_bench [--dir DIR] [--trees large,small,mixed] [--rounds N] [--small-files N]
//            [--no-drop-caches]
//   fk_bench --scrypt      one password check with and without huge pages, in fresh processes
//
// For each tree it measures, each in a fresh child process (so that peak memory is that of
// the work alone):
//   lock floor  copying the tree with every file forced to disk, then overwriting the
//               originals with zeros and forcing them to disk; then deleting the originals
//   lock        lock_folder with wiping
//   open floor  copying the locked tree's plain content with every file forced to disk; then
//               deleting the sources (opening must delete every entry)
//   open        unlock_folder
// Both floors take the files in the order the work takes them. Reported: wall time, the
// process's CPU time per file, peak resident memory, and the median over the rounds of each
// round's ratio of the work to its floor, without and with the deletions. Run on a memory file
// system (tmpfs), where forcing to disk costs nothing, the CPU per file stands on its own.
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fk_core/crypto.h"
#include "fk_core/entry.h"
#include "fk_core/folder.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault.h"

namespace fs = std::filesystem;
namespace pf = fk::platform;

namespace {

struct Measure {
  double seconds = 0;
  double cpu = 0;          // user and system time of the process
  double before_del = -1;  // a floor's time before its deletions
  long peak_kib = 0;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set by a floor's work in the child when its deletions start.
double g_del_started = -1;

bool g_drop_caches = true;

void settle() {
  ::sync();
  if (!g_drop_caches) return;
  std::ofstream drop("/proc/sys/vm/drop_caches");
  if (drop)
    drop << "3\n";
  else
    g_drop_caches = false;
}

// Runs `work` in a child process; returns its wall time and peak resident memory.
Measure in_child(const std::function<void()>& work) {
  settle();
  int p[2];
  if (::pipe(p) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const double t0 = now();
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    work();
    const double s = now() - t0;
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    Measure m;
    m.seconds = s;
    m.cpu = secs(ru.ru_utime) + secs(ru.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
    m.before_del = g_del_started < 0 ? -1 : g_del_started - t0;
    m.peak_kib = ru.ru_maxrss;
    (void)!::write(p[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(p[1]);
  Measure m;
  if (::read(p[0], &m, sizeof m) != sizeof m) {
    std::fprintf(stderr, "measurement failed\n");
    std::exit(1);
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

void fill(std::vector<uint8_t>& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto* w = reinterpret_cast<uint64_t*>(buf.data());
  for (size_t i = 0; i < buf.size() / 8; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w[i] = x;
  }
}

void write_file(const std::string& path, uint64_t size, uint64_t seed) {
  pf::make_dir(pf::parent(path));
  std::vector<uint8_t> buf(1 << 20);
  pf::File f = pf::create_file(path);
  for (uint64_t left = size, i = 0; left > 0; ++i) {
    fill(buf, seed + i);
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    f.write(buf.data(), n);
    left -= n;
  }
  f.close();
}

int g_small_files = 5000;

void build_tree(const std::string& root, const std::string& kind) {
  fs::create_directories(root);
  if (kind == "large" || kind == "mixed") write_file(root + "/large.bin", 1ull << 30, 1);
  if (kind == "small" || kind == "mixed") {
    for (int i = 0; i < g_small_files; ++i) {
      const std::string dir = root + "/d" + std::to_string(i / 100);
      write_file(dir + "/f" + std::to_string(i) + ".dat", 4096, 1000 + static_cast<uint64_t>(i));
    }
  }
}

// The plain files in the order locking takes them.
std::vector<std::string> lock_order(const std::string& root) {
  std::vector<std::string> out = fk::plain_items(root).files;
  std::erase(out, std::string(fk::VAULT_FILE));
  return out;
}

// The files of a locked folder in the order opening writes them back: directories come first,
// then the files by their entries' names.
std::vector<std::string> open_order(const std::string& vault, const fk::Record& v,
                                    const fk::SecretBytes& priv) {
  std::vector<std::string> out;
  for (const auto& e : fk::locked_entries(vault)) {
    const fk::Json meta = fk::entry_meta(priv, v, e);
    if (meta.value("t", "") == "f") out.push_back(meta["p"].get<std::string>());
  }
  return out;
}

void delete_all(const std::string& root, const std::vector<std::string>& files) {
  g_del_started = now();
  for (const auto& rel : files) pf::remove_file(root + "/" + rel);
}

// Copies every file below `from` to `to`, forcing each copy to disk.
void copy_forced(const std::string& from, const std::string& to,
                 const std::vector<std::string>& files) {
  std::vector<uint8_t> buf(fk::CHUNK);
  for (const auto& rel : files) {
    const std::string dst = to + "/" + rel;
    pf::make_dir(pf::parent(pf::parent(dst)));
    pf::make_dir(pf::parent(dst));
    pf::File in = pf::open_read(from + "/" + rel);
    pf::File out = pf::create_file(dst);
    for (;;) {
      size_t n = in.read(buf.data(), buf.size());
      out.write(buf.data(), n);
      if (n < buf.size()) break;
    }
    out.sync_data();
  }
}

void zero_forced(const std::string& root, const std::vector<std::string>& files) {
  std::vector<uint8_t> zeros(fk::CHUNK, 0);
  for (const auto& rel : files) {
    pf::File f = pf::open_read_write(root + "/" + rel);
    for (uint64_t left = f.size(); left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      f.write(zeros.data(), n);
      left -= n;
    }
    f.sync_data();
  }
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median times of the rounds; the largest peak memory.
Measure median(const std::vector<Measure>& v) {
  std::vector<double> t, cpu, before;
  Measure m;
  for (const auto& r : v) {
    t.push_back(r.seconds);
    cpu.push_back(r.cpu);
    before.push_back(r.before_del);
    m.peak_kib = std::max(m.peak_kib, r.peak_kib);
  }
  m.seconds = median_of(t);
  m.cpu = median_of(cpu);
  m.before_del = median_of(before);
  return m;
}

// The median over the rounds of the work's time divided by its floor's of the same round: the
// disk's speed drifts between rounds, a ratio within one round much less.
double median_ratio(const std::vector<Measure>& work, const std::vector<Measure>& floor,
                    bool with_del) {
  std::vector<double> r;
  for (size_t i = 0; i < work.size(); ++i)
    r.push_back(work[i].seconds / (with_del ? floor[i].seconds : floor[i].before_del));
  return median_of(r);
}

void report_floor(const char* what, const Measure& m, size_t files) {
  const double us = 1e6 / static_cast<double>(files);
  std::printf("  %-11s %8.2f s  %7.1f MiB peak  %7.1f us/file, cpu %6.1f us/file\n", what,
              m.before_del, static_cast<double>(m.peak_kib) / 1024, m.before_del * us,
              m.cpu * us);
  std::printf("  %-11s %8.2f s                   %7.1f us/file  (with the deletions)\n", "  +delete",
              m.seconds, m.seconds * us);
}

void report_work(const char* what, const std::vector<Measure>& work,
                 const std::vector<Measure>& floor, size_t files) {
  const Measure m = median(work);
  const double us = 1e6 / static_cast<double>(files);
  std::printf("  %-11s %8.2f s  %7.1f MiB peak  %7.1f us/file, cpu %6.1f us/file  %5.2fx floor, "
              "%5.2fx floor with deletions\n",
              what, m.seconds, static_cast<double>(m.peak_kib) / 1024, m.seconds * us, m.cpu * us,
              median_ratio(work, floor, false), median_ratio(work, floor, true));
  std::fflush(stdout);
}

}  // namespace

// One password check at the default cost, timed five times in this process: the first (what the
// command-line tool pays) and the median.
int scrypt_child(const std::string& mode) {
  const bool huge = mode != "plain";
  if (huge && !fk::use_huge_pages_for_crypto(mode == "kept")) return 2;
  auto cpu_now = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
  };
  std::vector<double> t;
  double first_cpu = 0;
  for (int i = 0; i < 5; ++i) {
    const double t0 = now(), c0 = cpu_now();
    fk::SecretBytes k = fk::scrypt("password", fk::as_bytes("salt"), 131072, 8, 1, 32);
    t.push_back(now() - t0);
    if (i == 0) first_cpu = cpu_now() - c0;
  }
  const double first = t[0];
  std::sort(t.begin(), t.end());
  std::printf("  scrypt N=2^17 r=8 %-11s first %6.3f s (cpu %6.3f s), median of 5 %6.3f s\n",
              mode == "kept" ? "huge, kept" : huge ? "huge pages" : "plain", first, first_cpu,
              t[2]);
  return 0;
}

int main(int argc, char** argv) {
  // Decided before anything touches OpenSSL: the allocator can only be set first.
  if (argc == 3 && std::string(argv[1]) == "--scrypt-child") return scrypt_child(argv[2]);
  std::string base = fs::current_path().string();
  std::vector<std::string> trees = {"large", "small", "mixed"};
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--trees" && i + 1 < argc) {
      trees.clear();
      std::string list = argv[++i];
      for (size_t s = 0; s <= list.size();) {
        size_t e = list.find(',', s);
        if (e == std::string::npos) e = list.size();
        trees.push_back(list.substr(s, e - s));
        s = e + 1;
      }
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--small-files" && i + 1 < argc) {
      g_small_files = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--scrypt") {
      for (const char* mode : {"plain", "huge", "kept"}) {
        std::fflush(stdout);
        const std::string cmd = std::string("'") + argv[0] + "' --scrypt-child " + mode;
        if (std::system(cmd.c_str()) != 0) return 1;
      }
      return 0;
    } else if (a == "--no-drop-caches") {
      g_drop_caches = false;
    } else {
      std::fprintf(stderr,
                   "usage: fk_bench [--dir DIR] [--trees large,small,mixed] [--rounds N] "
                   "[--small-files N] [--no-drop-caches]\n");
      return 3;
    }
  }
  const std::string work = base + "/fk-bench-" + std::to_string(::getpid());
  fs::create_directories(work);
  struct statfs sfs {};
  const bool in_memory = ::statfs(work.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994;  // tmpfs
  std::printf("fk_bench in %s (%s; page cache dropped before each step: %s)\n", work.c_str(),
              in_memory ? "tmpfs: the disk costs nothing" : "on disk",
              g_drop_caches ? "yes" : "no");

  for (const auto& kind : trees) {
    const std::string vault = work + "/" + kind;
    const std::string copy = work + "/" + kind + "-copy";
    std::vector<Measure> lock_floor, lock, open_floor, open;
    size_t file_count = 0;
    // Each figure is taken `rounds` times, the floor and the work alternating: the disk's speed
    // drifts from minute to minute on these machines.
    for (int round = 0; round < rounds; ++round) {
      build_tree(vault, kind);
      const auto files = lock_order(vault);
      file_count = files.size();

      // The floor of locking: every byte written once to a new file and once as zeros, then
      // every original deleted.
      lock_floor.push_back(in_child([&] {
        copy_forced(vault, copy, files);
        zero_forced(vault, files);
        delete_all(vault, files);
      }));
      fs::remove_all(copy);
      fs::remove_all(vault);
      build_tree(vault, kind);
      fk::NewVault made = fk::create_vault(vault, "bench-Password-1");
      lock.push_back(in_child([&] {
        fk::LockResult r = fk::lock_folder(vault, made.v);
        if (!r.errors.empty()) std::fprintf(stderr, "lock errors: %zu\n", r.errors.size());
      }));
      if (fk::state(vault) != "locked")
        std::fprintf(stderr, "not locked: %s\n", fk::state(vault).c_str());

      // The floor of opening: the plain content written once to new files in the order opening
      // writes them, then every source deleted as opening deletes every entry.
      const std::vector<std::string> order = open_order(vault, made.v, made.priv);
      build_tree(copy + "-src", kind);
      open_floor.push_back(in_child([&] {
        copy_forced(copy + "-src", copy, order);
        delete_all(copy + "-src", order);
      }));
      fs::remove_all(copy);
      fs::remove_all(copy + "-src");
      open.push_back(in_child([&] {
        fk::OpenResult r = fk::unlock_folder(vault, made.v, made.priv);
        if (!r.errors.empty()) std::fprintf(stderr, "open errors: %zu\n", r.errors.size());
      }));
      if (fk::state(vault) != "open")
        std::fprintf(stderr, "not open: %s\n", fk::state(vault).c_str());
      fs::permissions(vault + "/" + std::string(fk::VAULT_FILE), fs::perms::owner_write,
                      fs::perm_options::add);
      fs::remove_all(vault);
    }
    std::printf("%s: %zu files, medians of %d rounds\n", kind.c_str(), file_count, rounds);
    report_floor("lock floor", median(lock_floor), file_count);
    report_work("lock", lock, lock_floor, file_count);
    report_floor("open floor", median(open_floor), file_count);
    report_work("open", open, open_floor, file_count);
  }
  fs::remove_all(work);
  return 0;
}
