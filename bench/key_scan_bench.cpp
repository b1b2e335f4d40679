// fk_key_scan_bench [--scans N] [--ext4]: the window's key scan with nothing changed, as it runs
// every two seconds on the GUI thread, with two USB sticks loop-mounted (exFAT as Windows formats
// it, or ext4 when asked or where the exFAT tools are missing) and a key on each. Needs root (loop
// devices, a private mount namespace that takes the mounts with it).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fennik/app.h"
#include "fk_core/keys.h"
#include "fk_core/settings.h"
#include "fk_core/vault.h"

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
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  QTemporaryDir tmp;
  if (!tmp.isValid()) return 1;
  const std::string base = tmp.path().toStdString();
  qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (tmp.path() + "/data").toUtf8());
  qputenv("DBUS_SESSION_BUS_ADDRESS", "");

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
  fk::Settings s;
  s.vaults = {folder};
  s.auto_open_key = s.auto_lock_key = false;
  if (!fk::save_settings(s)) return 1;

  QWidget root;
  fk::app::FKApp app(&root, std::make_shared<fk::app::RealOps>(), false, prm, false,
                     {fk::app::ScreenInfo{QSize(1920, 1080), 96}, nullptr});
  root.show();
  QApplication::processEvents();

  const std::vector<std::string> drives = fk::drives();
  std::printf("sticks: %s; drives scanned:", exfat ? "exfat (FUSE)" : "ext4");
  for (const auto& d : drives) std::printf(" %s", d.c_str());
  std::printf("\n");
  app.scan_keys();
  if (!app.kids || app.kids->size() != 2) {
    std::fprintf(stderr, "the two keys were not found\n");
    return 1;
  }
  report("scan, nothing changed", timed(scans, [&] { app.scan_keys(); }));
  report("  of which key_files()", timed(scans, [&] { (void)fk::key_files(); }));
  report("  of which drives()", timed(scans, [&] { (void)fk::drives(); }));
  const std::string one_key = app.keys.front().path;
  report("  of which volume_serial(), one key",
         timed(scans, [&] { (void)fk::volume_serial(one_key); }));
  report("scan, every key new (forced)", timed(std::max(1, scans / 10), [&] {
           app.kids.reset();
           app.scan_keys();
         }));
  return 0;
}
