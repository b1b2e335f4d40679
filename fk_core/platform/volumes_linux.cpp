#include <blkid.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "fk_core/ignored.h"
#include "fk_core/platform/fault_hooks_linux.h"
#include "fk_core/platform/mountinfo_linux.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"

namespace fk::platform {
namespace {

using linux_impl::mount_holding;
using linux_impl::mount_lines;
using linux_impl::MountLine;

// The type is checked as well as the source because an image such as a squashfs is commonly
// mounted from a loop device under /dev/. The source test then drops unlisted types that have no
// device node.
bool is_drive_mount(const MountLine& m) {
  static const std::set<std::string> skipped = {
      "iso9660", "udf",      "squashfs",   "nfs",     "nfs4",      "cifs",  "smb3",
      "smbfs",   "sshfs",    "9p",         "overlay", "tmpfs",     "ramfs", "proc",
      "sysfs",   "devtmpfs", "fuse.sshfs", "ceph",    "glusterfs", "afs"};
  if (skipped.count(m.fstype)) return false;
  return m.source.rfind("/dev/", 0) == 0;
}

// Resolves links so that two paths to one device compare equal; a path that cannot be resolved
// comes back unchanged.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// UUID and LABEL of a device: /dev/disk/by-uuid where udev keeps it, else a libblkid probe.
std::pair<std::string, std::string> probe(const std::string& device) {
  std::string uuid, label;
  const std::string dev = real(device);
  ignore_failure("without the links, the probe below names the volume", [&] {
    for (const auto& e : list_dir("/dev/disk/by-uuid"))
      if (real(join("/dev/disk/by-uuid", e.name)) == dev) uuid = e.name;
    // An exception in the loop above skips this one too, and the probe below then tries for both
    // values.
    for (const auto& e : list_dir("/dev/disk/by-label"))
      if (real(join("/dev/disk/by-label", e.name)) == dev && e.name.find('\\') == std::string::npos)
        label = e.name;  // names with escapes are left to the probe below
  });
  if (uuid.empty() || label.empty()) {
    // Opening a block device usually takes privileges. Without them the probe is null, and
    // whatever the links gave stands.
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> pr(
        blkid_new_probe_from_filename(dev.c_str()), blkid_free_probe);
    if (pr) {
      blkid_probe_enable_superblocks(pr.get(), 1);
      blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
      // Zero means one unambiguous result; with nothing found, or with conflicting signatures, the
      // values stay as they are.
      if (blkid_do_safeprobe(pr.get()) == 0) {
        const char* v = nullptr;
        if (uuid.empty() && blkid_probe_lookup_value(pr.get(), "UUID", &v, nullptr) == 0 && v)
          uuid = v;
        if (label.empty() && blkid_probe_lookup_value(pr.get(), "LABEL", &v, nullptr) == 0 && v)
          label = v;
      }
    }
  }
  return {uuid, label};
}

// A missing or unreadable file, like any number but 1, counts as false.
bool read_flag(const std::string& file) {
  std::ifstream in(file);
  int v = 0;
  return (in >> v) && v == 1;
}

bool removable_device(unsigned major, unsigned minor) {
  const std::string sys =
      real("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
  // The resolved sysfs path runs through the parent devices, so a disk on a USB bus is caught here
  // even when its own removable flag is 0.
  if (sys.find("/usb") != std::string::npos) return true;
  if (read_flag(sys + "/removable")) return true;
  // A partition: the disk that holds it says.
  if (status_or_none(sys + "/partition").kind != Kind::none)
    return read_flag(parent(sys) + "/removable");
  return false;
}

}  // namespace

std::vector<std::string> drive_roots() {
  std::vector<std::string> out;
  // Keyed by device number: of several mounts of one device, the first in the order of mount_lines
  // gives the path.
  std::set<std::pair<unsigned, unsigned>> seen;
  for (const auto& m : mount_lines()) {
    if (!is_drive_mount(m)) continue;
    if (!seen.insert({m.major, m.minor}).second) continue;  // a second mount of one device
    out.push_back(m.point);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A lookup that fails leaves its fields at their defaults: without a mount the UUID, label and
// removable flag, without statvfs the total.
DriveInfo drive_info(const std::string& root) {
  DriveInfo d;
  d.root = root;
  if (auto m = mount_holding(absolute(root))) {
    d.removable = removable_device(m->major, m->minor);
    auto [uuid, label] = probe(m->source);
    d.uuid = uuid;
    d.label = label;
  }
  struct statvfs sv {};
  // f_blocks counts units of f_frsize: 1000 blocks of 4096 make 4096000 bytes.
  if (::statvfs(root.c_str(), &sv) == 0)
    d.total = static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize);
  return d;
}

// "1234-ABCD" gives 0x1234ABCD, and "0123456789ABCDEF" gives its last eight digits, 0x89ABCDEF.
// Longer forms give their first eight hex digits with dashes dropped; fewer than eight give 0.
// Eight digits always fit 32 bits.
uint32_t serial_from_uuid(const std::string& uuid) {
  std::string hex;
  for (char c : uuid)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  std::string digits;
  if (uuid.size() == 9 && uuid[4] == '-' && hex.size() == 8)
    digits = hex;  // FAT and exFAT
  else if (uuid.size() == 16 && hex.size() == 16)
    digits = hex.substr(8);  // NTFS
  else if (hex.size() >= 8)
    digits = hex.substr(0, 8);
  else
    return 0;
  return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
}

namespace {
std::mutex g_stand_in_mu;
// Callers hold g_stand_in_mu for as long as they use the reference.
std::map<std::string, uint32_t>& stand_ins() {
  static std::map<std::string, uint32_t> m;
  return m;
}
}  // namespace

// The key is the absolute path, as in the lookup; registering a root again replaces its serial.
void stand_in_volume(const std::string& root, uint32_t serial) {
  std::lock_guard lock(g_stand_in_mu);
  stand_ins()[absolute(root)] = serial;
}

void drop_stand_in_volumes() {
  std::lock_guard lock(g_stand_in_mu);
  stand_ins().clear();
}

uint32_t volume_serial_of(const std::string& path) {
  {
    std::lock_guard lock(g_stand_in_mu);
    if (!stand_ins().empty()) {
      const std::string a = absolute(path);
      // The next character must be a separator, so /mnt/a covers /mnt/a/x but not /mnt/ab. The
      // root "/" already ends in one and needs its own case.
      for (const auto& [root, serial] : stand_ins())
        if (a == root || (a.size() > root.size() && a.compare(0, root.size(), root) == 0 &&
                          (a[root.size()] == '/' || root == "/")))
          return serial;
    }
  }
  // The lock is released by now, so slow device probing does not hold up other threads. A mount
  // without a device node has serial 0.
  auto m = mount_holding(absolute(path));
  if (!m || m->source.rfind("/dev/", 0) != 0) return 0;
  return serial_from_uuid(probe(m->source).first);
}

// The last part of the path stands in for a letter: /media/stick gives "stick".
std::string drive_letter(const std::string& root) {
  const std::string a = absolute(root);
  return a == "/" ? "/" : file_name(a);
}

std::string machine_id() {
  // A path from the hook takes the place of the system's file. Reading one word drops the line
  // end, and a missing file gives an empty id.
  const std::string given = fault_hooks::machine_id_file();
  std::ifstream in(given.empty() ? "/etc/machine-id" : given);
  std::string id;
  in >> id;
  return id;
}

bool live_session() {
  const std::string given = fault_hooks::kernel_cmdline_file();
  std::ifstream in(given.empty() ? "/proc/cmdline" : given);
  std::string word;
  // Whole words are compared, so a longer parameter that merely contains one of these does not
  // count.
  while (in >> word)
    if (word == "boot=live" || word == "boot=casper" || word == "rd.live.image") return true;
  return false;
}

std::string login_name() {
  // The account database comes before USER, which the environment can set to anything; with
  // neither, the name is empty.
  if (const struct passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return env("USER").value_or("");
}

unsigned user_id() { return ::getuid(); }

}  // namespace fk::platform
