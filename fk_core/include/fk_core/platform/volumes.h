// Drives and volumes, and facts about this machine and this account.
//
// A drive is the mount point of a block-device file system; "/" is the system drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fk::platform {

struct DriveInfo {
  std::string root;        // the mount point
  bool removable = false;  // a removable disk or one on USB
  std::string label;       // the file system's label; "" when it has none
  std::string uuid;        // the file system's UUID text; "" when unknown
  int64_t total = -1;      // bytes; -1 when unknown
};

// Mount points of block-device file systems, without pseudo, network and optical file
// systems, squashfs images and second mounts of a device; sorted by mount point.
std::vector<std::string> drive_roots();
// What is known of the drive at `root` (a mount point).
DriveInfo drive_info(const std::string& root);
// The 32-bit serial of the volume that holds `path`, from its file system UUID; 0 when unknown.
uint32_t volume_serial_of(const std::string& path);
// Stand-in volumes: folders that count as volumes of their own, with the given serial, for
// everything under them. The window's substitute drives (plain folders) use them so that a key
// file copied from one to another is a copy on another volume, as on real sticks. Process-wide;
// a folder given again gets the new serial.
void stand_in_volume(const std::string& root, uint32_t serial);
void drop_stand_in_volumes();
// "ABCD-1234" (FAT, exFAT) -> 0xABCD1234; 16 hex digits (NTFS) -> the last 8; any other UUID
// -> its first 8 hex digits; 0 when there are not enough.
uint32_t serial_from_uuid(const std::string& uuid);
// The text by which people know the drive: the mount point's last component ("/" for root).
std::string drive_letter(const std::string& root);

// This machine's id (/etc/machine-id, trimmed); "" when it cannot be read. A fault plan may
// name another file to read (FaultPlan::set_machine_id_file).
std::string machine_id();
// True when this system runs as a live session (boot=live, boot=casper or rd.live.image on the
// kernel command line). A fault plan may name another file to read instead of /proc/cmdline.
bool live_session();
// The account's login name ("" when unknown) and user id.
std::string login_name();
unsigned user_id();

}  // namespace fk::platform
