// Locking and opening against the physical floor of the same work, side by side in one run.
//
//   fk_bench [--dir DIR] [--trees large,small,mixed] [--rounds N] [--small-files N]
//            [--no-drop-caches] [--peers] [--cpus N] [--busy N]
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
// and, as the plainest way of doing the same with the durability of one batch, from one thread:
//   floor       reading every file, writing its bytes to a new file, deleting the originals,
//               then one syncfs (for locking: the plain tree; for opening: the plain content
//               as opening writes it back, from copies of it standing for the entries)
// With --peers, where they are installed, in the same rounds:
//   tar | age   the tree archived and encrypted to one file, the tree deleted, one syncfs;
//               back: decrypted and unpacked, the archive deleted, one syncfs
//   gocryptfs   the tree copied into a mounted gocryptfs, deleted, one syncfs; back: copied
//               out, the encrypted files deleted through the mount, one syncfs (root only; its
//               daemon's processor time is counted with the step's)
// Both floors take the files in the order the work takes them. Reported: wall time, the
// processor time per file (the process's and its children's), peak resident memory, and the
// median over the rounds of each round's ratio to the one-syncfs floor of the same direction
// with the lowest and highest of them, wall and processor time; the machine's load beside
// each tree. Run on a memory file system (tmpfs), where forcing to disk costs nothing, the CPU
// per file stands on its own. --cpus N keeps the bench and everything it runs (the work, the
// floors, the peers) on the first N processors it may use, and --busy N starts N processes that
// spin there for the whole run: "quiet" (two processors of its own) and "beside two busy
// processes" on a machine with more cores than that.
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/load.h"
#include "fk_core/crypto.h"
#include "fk_core/entry.h"
#include "fk_core/folder.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"

namespace fs = std::filesystem;
namespace pf = fk::platform;

namespace {

using fk::bench::BusyLoad;
using fk::bench::keep_to_cpus;
using fk::bench::load_now;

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

// Processor time spent outside this process's children for the step being measured (a FUSE
// daemon serving it), in seconds; none when it returns 0.
std::function<double()> g_outside_cpu;

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs `work` in a child process; returns its wall time, its processor time (with that of the
// programs it ran and waited for) and its peak resident memory.
Measure in_child(const std::function<void()>& work) {
  settle();
  int p[2];
  if (::pipe(p) != 0) std::abort();
  const double outside0 = g_outside_cpu ? g_outside_cpu() : 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const double t0 = now();
    struct rusage before {}, kids_before {};
    ::getrusage(RUSAGE_SELF, &before);
    ::getrusage(RUSAGE_CHILDREN, &kids_before);
    work();
    const double s = now() - t0;
    struct rusage ru {}, kids {};
    ::getrusage(RUSAGE_SELF, &ru);
    ::getrusage(RUSAGE_CHILDREN, &kids);
    Measure m;
    m.seconds = s;
    m.cpu = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime) - seconds_of(before.ru_utime) -
            seconds_of(before.ru_stime) + seconds_of(kids.ru_utime) + seconds_of(kids.ru_stime) -
            seconds_of(kids_before.ru_utime) - seconds_of(kids_before.ru_stime);
    m.before_del = g_del_started < 0 ? -1 : g_del_started - t0;
    m.peak_kib = std::max(ru.ru_maxrss, kids.ru_maxrss);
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
  if (g_outside_cpu) m.cpu += g_outside_cpu() - outside0;
  return m;
}

// Runs `cmd` with bash (pipefail: a failure anywhere in a pipe counts); false when it failed.
bool shell(const std::string& cmd) {
  const std::string full = "bash -o pipefail -c '" + cmd + "'";
  if (std::system(full.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return false;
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
std::vector<std::string> open_order(const std::string& vault, const fk::VaultRecord& v,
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

// Copies every file below `from` to `to`; with `forced`, each copy is forced to disk.
void copy_files(const std::string& from, const std::string& to,
                const std::vector<std::string>& files, bool forced) {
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
    if (forced) out.sync_data();
  }
}

// Everything written to the file system of `dir` made durable at once.
void sync_fs_of(const std::string& dir) { pf::Dir::open(dir).sync_fs(); }

// Overwrites every file with zeros, each forced on its own when `forced`.
void zero_all(const std::string& root, const std::vector<std::string>& files, bool forced) {
  std::vector<uint8_t> zeros(fk::CHUNK, 0);
  for (const auto& rel : files) {
    pf::File f = pf::open_read_write(root + "/" + rel);
    for (uint64_t left = f.size(); left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      f.write(zeros.data(), n);
      left -= n;
    }
    if (forced) f.sync_data();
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

// The median over the rounds of a step's figure divided by its floor's of the same round (the
// disk's speed and the machine's load drift between rounds, a ratio within one round much
// less), with the lowest and the highest of them.
struct Ratio {
  double median = 0, lo = 0, hi = 0;
};
Ratio ratio(const std::vector<Measure>& work, const std::vector<Measure>& floor,
            double Measure::*figure) {
  std::vector<double> r;
  for (size_t i = 0; i < work.size() && i < floor.size(); ++i)
    r.push_back(work[i].*figure / floor[i].*figure);
  if (r.empty()) return {};
  return {median_of(r), *std::min_element(r.begin(), r.end()),
          *std::max_element(r.begin(), r.end())};
}

// One line: the step's medians, and its ratios to `floor` (the one-syncfs floor of its
// direction) when given.
void report(const char* what, const std::vector<Measure>& work,
            const std::vector<Measure>* floor, size_t files) {
  if (work.empty()) return;
  const Measure m = median(work);
  const double us = 1e6 / static_cast<double>(files);
  std::printf("  %-26s %8.2f s %9.1f us/file  cpu %7.1f us/file %7.1f MiB", what, m.seconds,
              m.seconds * us, m.cpu * us, static_cast<double>(m.peak_kib) / 1024);
  if (floor) {
    const Ratio w = ratio(work, *floor, &Measure::seconds);
    const Ratio c = ratio(work, *floor, &Measure::cpu);
    std::printf("  wall %5.2fx (%.2f-%.2f)  cpu %5.2fx (%.2f-%.2f)", w.median, w.lo, w.hi,
                c.median, c.lo, c.hi);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// The programs compared with, where they are here.
struct Peers {
  bool age = false, gocryptfs = false;
  std::string key, recipient;          // age's identity file and its public key
  std::string cipher, mount;           // gocryptfs: the encrypted folder and where it is mounted
  pid_t daemon = 0;
};

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The processor time a process has used so far, in seconds; 0 when it is gone.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  for (size_t i = close + 2; i < stat.size();) {
    size_t e = stat.find(' ', i);
    if (e == std::string::npos) e = stat.size();
    f.push_back(stat.substr(i, e - i));
    i = e + 1;
  }
  // After the name: state is field 3, utime 14 and stime 15 (1-based, name is 2).
  if (f.size() < 13) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / tick;
}

Peers find_peers(const std::string& work, bool wanted) {
  Peers p;
  if (!wanted) return p;
  if (have("age") && have("age-keygen") && have("tar")) {
    p.key = work + "/age.key";
    if (shell("age-keygen -o " + p.key + " 2>/dev/null")) {
      std::ifstream in(p.key);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("# public key: ", 0) == 0) p.recipient = line.substr(14);
      p.age = !p.recipient.empty();
    }
  }
  if (::geteuid() == 0 && have("gocryptfs") && fs::exists("/dev/fuse")) {
    p.cipher = work + "/gocryptfs-cipher";
    p.mount = work + "/gocryptfs-plain";
    fs::create_directories(p.cipher);
    fs::create_directories(p.mount);
    if (shell("gocryptfs -init -q -scryptn 10 -extpass \"echo bench-pass\" " + p.cipher)) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execlp("gocryptfs", "gocryptfs", "-fg", "-q", "-extpass", "echo bench-pass",
                 p.cipher.c_str(), p.mount.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 100 && !p.gocryptfs; ++i) {
        ::usleep(50'000);
        p.gocryptfs = std::system(("mountpoint -q " + p.mount).c_str()) == 0;
      }
      p.daemon = pid;
      if (!p.gocryptfs) ::kill(pid, SIGTERM);
    }
  }
  std::printf("peers: tar | age %s, gocryptfs %s\n", p.age ? "yes" : "not here",
              p.gocryptfs ? "yes" : "not here (needs root, gocryptfs and /dev/fuse)");
  return p;
}

void unmount_peers(Peers& p) {
  if (!p.gocryptfs) return;
  (void)shell("fusermount3 -u " + p.mount + " 2>/dev/null || umount " + p.mount);
  int status = 0;
  ::waitpid(p.daemon, &status, 0);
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
  bool with_peers = false;
  int cpus = 0, busy = 0;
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
    } else if (a == "--peers") {
      with_peers = true;
    } else if (a == "--cpus" && i + 1 < argc) {
      cpus = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--busy" && i + 1 < argc) {
      busy = std::max(0, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: fk_bench [--dir DIR] [--trees large,small,mixed] [--rounds N] "
                   "[--small-files N] [--no-drop-caches] [--peers] [--cpus N] [--busy N]\n");
      return 3;
    }
  }
  if (cpus > 0) keep_to_cpus(cpus);
  // Started before any step, so that they spin through all of them.
  BusyLoad load(busy);
  std::printf("kept to %s processors, %d busy processes beside it\n",
              cpus > 0 ? std::to_string(cpus).c_str() : "all its", busy);
  const std::string work = base + "/fk-bench-" + std::to_string(::getpid());
  fs::create_directories(work);
  struct statfs sfs {};
  const bool in_memory = ::statfs(work.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994;  // tmpfs
  std::printf("fk_bench in %s (%s; page cache dropped before each step: %s)\n", work.c_str(),
              in_memory ? "tmpfs: the disk costs nothing" : "on disk",
              g_drop_caches ? "yes" : "no");

  Peers peers = find_peers(work, with_peers);
  if (peers.gocryptfs) g_outside_cpu = [&peers] { return cpu_of(peers.daemon); };

  for (const auto& kind : trees) {
    const std::string vault = work + "/" + kind;
    const std::string copy = work + "/" + kind + "-copy";
    const std::string src = copy + "-src";
    const std::string archive = work + "/" + kind + ".tar.age";
    std::vector<Measure> lock_forced, lock_floor, lock_zeros_floor, lock, lock_kept, age_in, gc_in;
    std::vector<Measure> open_forced, open_floor, open, age_out, gc_out;
    size_t file_count = 0;
    const double load_before = load_now();
    // Each figure is taken `rounds` times, the floors, the peers and the work alternating: the
    // disk's speed drifts from minute to minute on these machines.
    for (int round = 0; round < rounds; ++round) {
      build_tree(vault, kind);
      const auto files = lock_order(vault);
      file_count = files.size();

      // The floors of locking: every byte written once to a new file and once as zeros, each
      // file forced; then every original deleted. And the plain copy with one syncfs.
      lock_forced.push_back(in_child([&] {
        copy_files(vault, copy, files, true);
        zero_all(vault, files, true);
        delete_all(vault, files);
      }));
      fs::remove_all(copy);
      fs::remove_all(vault);
      build_tree(vault, kind);
      lock_floor.push_back(in_child([&] {
        copy_files(vault, copy, files, false);
        delete_all(vault, files);
        sync_fs_of(work);
      }));
      fs::remove_all(copy);
      fs::remove_all(vault);
      // The floor of locking with wiping, with its durability: the copies forced before any
      // original is overwritten, the zeros forced before any is deleted, one syncfs each.
      build_tree(vault, kind);
      lock_zeros_floor.push_back(in_child([&] {
        copy_files(vault, copy, files, false);
        sync_fs_of(work);
        zero_all(vault, files, false);
        sync_fs_of(work);
        delete_all(vault, files);
      }));
      fs::remove_all(copy);
      fs::remove_all(vault);
      if (peers.age) {
        build_tree(vault, kind);
        age_in.push_back(in_child([&] {
          if (!shell("tar cf - -C " + vault + " . | age -r " + peers.recipient + " -o " +
                     archive + " && rm -rf " + vault))
            std::exit(1);
          sync_fs_of(work);
        }));
      }
      if (peers.gocryptfs) {
        build_tree(vault, kind);
        gc_in.push_back(in_child([&] {
          if (!shell("cp -a " + vault + "/. " + peers.mount + "/ && rm -rf " + vault))
            std::exit(1);
          sync_fs_of(work);
        }));
      }

      build_tree(vault, kind);
      fk::NewVault made = fk::create_vault(vault, "bench-Password-1");
      lock.push_back(in_child([&] {
        fk::LockResult r = fk::lock_folder(vault, made.v);
        if (!r.errors.empty()) std::fprintf(stderr, "lock errors: %zu\n", r.errors.size());
      }));
      if (fk::state(vault) != "locked")
        std::fprintf(stderr, "not locked: %s\n", fk::state(vault).c_str());
      // Locking without wiping (the settings' choice) does the one-syncfs floor's work.
      {
        const std::string kept = work + "/" + kind + "-kept";
        build_tree(kept, kind);
        fk::NewVault k = fk::create_vault(kept, "bench-Password-1");
        lock_kept.push_back(in_child([&] {
          fk::LockResult r = fk::lock_folder(kept, k.v, [] {
            fk::LockOptions o;
            o.wipe = false;
            return o;
          }());
          if (!r.errors.empty()) std::fprintf(stderr, "lock errors: %zu\n", r.errors.size());
        }));
        fs::permissions(kept + "/" + std::string(fk::VAULT_FILE), fs::perms::owner_write,
                        fs::perm_options::add);
        fs::remove_all(kept);
      }

      // The floors of opening: the plain content written once to new files in the order
      // opening writes them, then every source deleted as opening deletes every entry.
      const std::vector<std::string> order = open_order(vault, made.v, made.priv);
      build_tree(src, kind);
      open_forced.push_back(in_child([&] {
        copy_files(src, copy, order, true);
        delete_all(src, order);
      }));
      fs::remove_all(copy);
      fs::remove_all(src);
      build_tree(src, kind);
      open_floor.push_back(in_child([&] {
        copy_files(src, copy, order, false);
        delete_all(src, order);
        sync_fs_of(work);
      }));
      fs::remove_all(copy);
      fs::remove_all(src);
      if (peers.age) {
        fs::create_directories(copy);
        age_out.push_back(in_child([&] {
          if (!shell("age -d -i " + peers.key + " " + archive + " | tar xf - -C " + copy +
                     " && rm " + archive))
            std::exit(1);
          sync_fs_of(work);
        }));
        fs::remove_all(copy);
      }
      if (peers.gocryptfs) {
        fs::create_directories(copy);
        gc_out.push_back(in_child([&] {
          if (!shell("cp -a " + peers.mount + "/. " + copy + "/ && find " + peers.mount +
                     " -mindepth 1 -delete"))
            std::exit(1);
          sync_fs_of(work);
        }));
        fs::remove_all(copy);
      }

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
    std::printf("%s: %zu files, medians of %d rounds; load %.1f before, %.1f after; ratios to "
                "the one-syncfs floor (lowest-highest round)\n",
                kind.c_str(), file_count, rounds, load_before, load_now());
    report("lock floor, each forced", lock_forced, &lock_floor, file_count);
    report("lock floor, one syncfs", lock_floor, nullptr, file_count);
    report("lock floor, zeros, 2 syncfs", lock_zeros_floor, &lock_floor, file_count);
    report("lock", lock, &lock_floor, file_count);
    report("lock, against zeros floor", lock, &lock_zeros_floor, file_count);
    report("lock, no wiping", lock_kept, &lock_floor, file_count);
    report("tar | age", age_in, &lock_floor, file_count);
    report("gocryptfs, in", gc_in, &lock_floor, file_count);
    report("open floor, each forced", open_forced, &open_floor, file_count);
    report("open floor, one syncfs", open_floor, nullptr, file_count);
    report("open", open, &open_floor, file_count);
    report("age -d | tar x", age_out, &open_floor, file_count);
    report("gocryptfs, out", gc_out, &open_floor, file_count);
  }
  unmount_peers(peers);
  fs::remove_all(work);
  return 0;
}
