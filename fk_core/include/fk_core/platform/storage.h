// What overwriting a file where it stands can reach on the storage below a path: whether the
// zeros that wiping writes land on the blocks that held the plain content, or elsewhere.
#pragma once

#include <string>
#include <vector>

namespace fk::platform {

struct OverwriteReach {
  std::string fs_type;             // of the path's own file system ("ext4", "btrfs", ...)
  bool copy_on_write = false;      // a file system on the way writes changes to new blocks
  bool solid_state = false;        // a disk at the bottom is not rotational (flash remaps writes)
  bool snapshots = false;          // a snapshot it can see keeps the old blocks (Btrfs)
  bool snapshots_unknown = false;  // Btrfs, but its snapshots could not be listed (not root)
  // The way down, for messages and tests: file systems and block devices from the path's own
  // to the disks at the bottom ("ext4", "loop0", "tmpfs"; "btrfs", "dm-0", "loop1", "vda").
  std::vector<std::string> chain;
  // Whether overwriting reaches the old blocks as far as can be told.
  bool reaches() const { return !copy_on_write && !solid_state && !snapshots; }
};

// Follows the path's file system to its device, and through device-mapper (and RAID) devices
// to the devices below them and through loop devices to their backing files' file systems and
// devices, down to the disks. Never fails: what cannot be read counts as reached.
OverwriteReach overwrite_reach(const std::string& path);

}  // namespace fk::platform
