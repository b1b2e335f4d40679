#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <set>

#include "fk_core/ignored.h"
#include "fk_core/platform/mountinfo_linux.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/storage.h"

namespace fk::platform {
namespace {

// File systems that never overwrite a block in place: copy-on-write and log-structured ones.
const std::set<std::string>& new_block_writers() {
  static const std::set<std::string> s = {"btrfs", "bcachefs", "zfs", "f2fs", "nilfs2"};
  return s;
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : "";
}

// Btrfs: whether a snapshot stands beside the subvolume that holds `path` (one made of it, or
// the one it was made from); unknown where the subvolumes cannot be listed.
void btrfs_snapshots(const std::string& path, OverwriteReach& r) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  btrfs_ioctl_get_subvol_info_args info{};
  if (::ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) != 0) {
    ::close(fd);
    r.snapshots_unknown = true;
    return;
  }
  static const uint8_t none[BTRFS_UUID_SIZE] = {};
  if (std::memcmp(info.parent_uuid, none, BTRFS_UUID_SIZE) != 0) r.snapshots = true;
  // Every subvolume's root item: one whose parent is this subvolume is a snapshot of it (a
  // subvolume without an id of its own, as old file systems' top one, cannot be told).
  if (std::memcmp(info.uuid, none, BTRFS_UUID_SIZE) == 0) {
    ::close(fd);
    return;
  }
  btrfs_ioctl_search_args args{};
  btrfs_ioctl_search_key& k = args.key;
  k.tree_id = BTRFS_ROOT_TREE_OBJECTID;
  k.min_objectid = BTRFS_FIRST_FREE_OBJECTID;
  k.max_objectid = BTRFS_LAST_FREE_OBJECTID;
  k.min_type = k.max_type = BTRFS_ROOT_ITEM_KEY;
  k.max_offset = k.max_transid = static_cast<uint64_t>(-1);
  for (int round = 0; round < 1000 && !r.snapshots; ++round) {
    k.nr_items = 4096;
    if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) {
      r.snapshots_unknown = true;  // only the superuser may search
      break;
    }
    if (k.nr_items == 0) break;
    size_t at = 0;
    btrfs_ioctl_search_header h{};
    for (uint32_t i = 0; i < k.nr_items; ++i) {
      std::memcpy(&h, args.buf + at, sizeof h);
      at += sizeof h;
      constexpr size_t uuid_end = offsetof(btrfs_root_item, parent_uuid) + BTRFS_UUID_SIZE;
      if (h.type == BTRFS_ROOT_ITEM_KEY && h.len >= uuid_end && h.objectid != info.treeid &&
          std::memcmp(args.buf + at + offsetof(btrfs_root_item, parent_uuid), info.uuid,
                      BTRFS_UUID_SIZE) == 0)
        r.snapshots = true;
      at += h.len;
    }
    if (h.objectid >= BTRFS_LAST_FREE_OBJECTID) break;
    k.min_objectid = h.objectid + 1;
    k.min_offset = 0;
  }
  ::close(fd);
}

void reach_of(const std::string& path, OverwriteReach& r, int depth);

// A block device by its numbers, down to the disks below it.
void follow_block(unsigned maj, unsigned min, OverwriteReach& r, int depth) {
  if (depth > 8) return;
  std::string dev = real("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min));
  if (dev.empty()) return;
  if (::access((dev + "/partition").c_str(), F_OK) == 0) dev = parent(dev);
  r.chain.push_back(file_name(dev));
  // A loop device writes into its backing file: what counts is where that file lies.
  if (const std::string backing = read_line(dev + "/loop/backing_file"); !backing.empty()) {
    reach_of(backing, r, depth + 1);
    return;
  }
  // Device-mapper and RAID devices write to the devices below them.
  bool below = false;
  if (DIR* d = ::opendir((dev + "/slaves").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string nums = read_line(dev + "/slaves/" + e->d_name + "/dev");
      unsigned a = 0, b = 0;
      if (std::sscanf(nums.c_str(), "%u:%u", &a, &b) == 2) {
        below = true;
        follow_block(a, b, r, depth + 1);
      }
    }
    ::closedir(d);
  }
  if (!below && read_line(dev + "/queue/rotational") == "0") r.solid_state = true;
}

void reach_of(const std::string& path, OverwriteReach& r, int depth) {
  if (depth > 8) return;
  const std::string where = resolved(path);
  const auto m = linux_impl::mount_holding(where);
  if (!m) return;
  if (depth == 0) r.fs_type = m->fstype;
  r.chain.push_back(m->fstype);
  if (new_block_writers().count(m->fstype)) r.copy_on_write = true;
  if (m->fstype == "btrfs") btrfs_snapshots(is_dir_target(where) ? where : parent(where), r);
  // The device: the mount's source where it is a block device (Btrfs shows a made-up number
  // of its own), else the mount's numbers; none for memory and network file systems.
  struct stat st {};
  if (m->source.rfind("/dev/", 0) == 0 && ::stat(m->source.c_str(), &st) == 0 &&
      S_ISBLK(st.st_mode))
    follow_block(major(st.st_rdev), minor(st.st_rdev), r, depth + 1);
  else if (m->major != 0)
    follow_block(m->major, m->minor, r, depth + 1);
}

}  // namespace

OverwriteReach overwrite_reach(const std::string& path) {
  OverwriteReach r;
  ignore_failure("what could not be read counts as reached", [&] { reach_of(path, r, 0); });
  return r;
}

}  // namespace fk::platform
