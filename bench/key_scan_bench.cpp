// fk_key_scan_bench [--scans N] [--ext4]: the window's key scan with nothing changed, as it runs
// every two seconds on the GUI thread, with two USB sticks loop-mounted (exFAT as Windows formats
// it, or ext4 when asked or where the exFAT tools are missing) and a key on each. Needs root (loop
// devices, a private mount namespace that takes the mounts with it).
//
// The scan is timed through the core functions the window's scan calls (the window's Ops hand
// key_files() and drives() straight to the core), without a window: what a scan that finds a
// change draws afterwards is not in these figures.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fk_core/folder.h"
#include "fk_core/keys.h"
#include "fk_core/vault.h"
#include "fk_core/views.h"
#include "fk_core/vault_store.h"

namespace {

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A folder of its own under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fk_key_scan_XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

struct Mounted {
  std::vector<std::string> dirs, loops;
  ~Mounted() {
    for (const auto& d : dirs) ::umount2(d.c_str(), MNT_DETACH);
    for (const auto& l : loops) run("losetup -d '" + l + "' 2>/dev/null");
  }
};

// Microseconds of each call.
template <class F>
std::vector<double> timed(int n, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    out.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void report(const char* what, const std::vector<double>& us) {
  const auto at = [&](double q) {
    return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))] / 1000;
  };
  std::printf("%-34s median %7.3f ms   p95 %7.3f ms   max %7.3f ms   (%zu runs)\n", what, at(0.5),
              at(0.95), us.back() / 1000, us.size());
}

// The window's key scan without the window: the plugged keys and the set of usable ones,
// compared with the last scan's. Only a change goes on to what the window then does before it
// draws: the vault folders the new keys record, and each listed folder's vault file and state.
struct KeyScan {
  std::vector<std::string> vaults;  // the window's list
  std::optional<std::set<std::string>> kids;
  std::vector<fk::PluggedKey> keys;

  void scan() {
    std::vector<fk::PluggedKey> found = fk::key_files();
    std::set<std::string> now;
    for (const auto& k : found)
      if (k.secret) now.insert(fk::KeyFileView(k.record).kid());
    const std::optional<std::set<std::string>> old = std::exchange(kids, now);
    keys = std::move(found);
    if (old && *old == now) return;
    std::vector<fk::PluggedKey> fresh;
    for (const auto& k : keys)
      if (!old || !old->count(fk::KeyFileView(k.record).kid())) fresh.push_back(k);
    for (const auto& folder : fk::find_vaults_from_keys(fresh, fk::drives()))
      if (std::find(vaults.begin(), vaults.end(), folder) == vaults.end()) vaults.push_back(folder);
    for (const auto& folder : vaults) {
      try {
        (void)fk::load_vault(folder);
        (void)fk::state(folder);
      } catch (const std::exception&) {
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int scans = 500;
  bool ext4 = false;  // sticks formatted ext4 even where exFAT is at hand
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--scans" && i + 1 < argc)
      scans = std::max(1, std::atoi(argv[++i]));
    if (std::string(argv[i]) == "--ext4") ext4 = true;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: loop devices and a private mount namespace\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no private mount namespace here\n");
    return 2;
  }
  const TempDir tmp;
  if (tmp.path.empty()) return 1;
  const std::string base = tmp.path;

  const bool exfat =
      !ext4 &&
      run("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null") == 0;
  Mounted mounted;
  const fk::ScryptParams prm{1024, 8, 1};
  const std::string folder = base + "/文件";
  ::mkdir(folder.c_str(), 0755);
  fk::NewVault nv = fk::create_vault(folder, "Good-pass-1", prm);
  int n = 0;
  for (const char* name : {"STICK1", "STICK2"}) {
    const std::string img = base + "/" + name + ".img", dir = base + "/" + name;
    ::mkdir(dir.c_str(), 0755);
    bool ok;
    if (exfat) {
      ok = run("truncate -s 64M '" + img + "' && mkfs.exfat -L " + name + " '" + img +
               "' >/dev/null && tune.exfat -I 0x1234ABC" + std::to_string(n) + " '" + img +
               "' >/dev/null") == 0;
      const std::string loop = ok ? output_of("losetup -f --show '" + img + "'") : "";
      if (!loop.empty()) mounted.loops.push_back(loop);
      ok = !loop.empty() && run("mount.exfat-fuse '" + loop + "' '" + dir + "' >/dev/null") == 0;
    } else {
      ok = run("truncate -s 16M '" + img + "' && mkfs.ext4 -q -F -L " + name + " '" + img +
               "' && mount -o loop '" + img + "' '" + dir + "'") == 0;
    }
    if (!ok) {
      std::fprintf(stderr, "could not mount %s\n", name);
      return 1;
    }
    mounted.dirs.push_back(dir);
    auto [path, rec] = fk::create_key(dir, name);
    fk::add_key(folder, nv.v, nv.priv, path, rec, fk::key_file_secret(rec, fk::volume_serial(path)));
    ++n;
  }
  KeyScan keyscan;
  keyscan.vaults = {folder};

  const std::vector<std::string> drives = fk::drives();
  std::printf("sticks: %s; drives scanned:", exfat ? "exfat (FUSE)" : "ext4");
  for (const auto& d : drives) std::printf(" %s", d.c_str());
  std::printf("\n");
  keyscan.scan();
  if (!keyscan.kids || keyscan.kids->size() != 2) {
    std::fprintf(stderr, "the two keys were not found\n");
    return 1;
  }
  report("scan, nothing changed", timed(scans, [&] { keyscan.scan(); }));
  report("  of which key_files()", timed(scans, [&] { (void)fk::key_files(); }));
  report("  of which drives()", timed(scans, [&] { (void)fk::drives(); }));
  const std::string one_key = keyscan.keys.front().path;
  report("  of which volume_serial(), one key",
         timed(scans, [&] { (void)fk::volume_serial(one_key); }));
  report("scan, every key new (no drawing)", timed(std::max(1, scans / 10), [&] {
           keyscan.kids.reset();
           keyscan.scan();
         }));
  return 0;
}
