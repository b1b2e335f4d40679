// The one seam between the core and the operating system.
//
// Everything the core needs from the system is asked here, in the words of what it needs
// ("replace this file atomically", "the mount point that holds this path"), never in terms of
// a particular system call. Only the implementation files of this folder include system
// headers. Paths are UTF-8 text in native form.
//
// Failures of the system are thrown as fk::OsError (a std::system_error that remembers the
// path); functions documented as "never fails" swallow errors and say what they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fk_core/errors.h"

namespace fk::platform {

// ---- attribute word ------------------------------------------------------------------------
// A synthesised attribute word, so that stored records keep one meaning on every system.
inline constexpr uint32_t ATTR_READONLY = 1;
inline constexpr uint32_t ATTR_HIDDEN = 2;
inline constexpr uint32_t ATTR_SYSTEM = 4;
inline constexpr uint32_t ATTR_DIRECTORY = 16;
inline constexpr uint32_t ATTR_ARCHIVE = 32;
inline constexpr uint32_t ATTR_NORMAL = 128;
inline constexpr uint32_t ATTR_REPARSE_POINT = 1024;

// The attribute word of the path itself (a link is not followed); 0 when it cannot be read.
uint32_t get_attrs(const std::string& path);
// Applies the read-only bit of `value` (set: no write permission at all; clear: the owner may
// write again). Other bits change nothing. Failures are ignored.
void set_attrs(const std::string& path, uint32_t value);

// ---- status ---------------------------------------------------------------------------------
enum class Kind { none, file, dir, link, other };

struct Status {
  Kind kind = Kind::none;
  uint64_t size = 0;
  double mtime = 0;  // seconds since 1970 UTC, with fraction
  double atime = 0;
  uint32_t attrs = 0;
  // Identity and ownership, for telling whether a file is still the one that was read, and
  // for giving permissions and owners back as they were.
  double ctime = 0;  // last change of content or metadata
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t nlink = 0;
  uint32_t mode = 0;  // permission bits, set-id and sticky bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Bytes the file system holds for it: fewer than `size` only where it has holes (or keeps
  // data compressed), so a file with at least `size` needs no asking where its holes are.
  uint64_t allocated = 0;
};

// Whether this process may give files to other owners (it runs as the superuser).
bool may_change_owner();
// The user and group this process makes new files as (a folder's set-group bit aside).
std::pair<uint32_t, uint32_t> maker_ids();
// The permission bits this process's file creation mask takes from every new file, read
// without changing the mask (which is one for the whole process); nullopt where the system
// does not say.
std::optional<uint32_t> creation_mask();
// Whether the user `uid` belongs to the group `gid`: as the primary group of its account or
// as one of its other groups. False for a user the system does not know.
bool user_in_group(uint32_t uid, uint32_t gid);
// Whether this process may give a file it owns the group `gid`: its own group or one of its
// supplementary groups (read once; they do not change while the program runs).
bool may_give_group(uint32_t gid);

// Status of the path itself, links not followed; kind none when it does not exist.
// Throws OsError for failures other than "does not exist".
Status status(const std::string& path);
// Same, but never fails: kind none on any failure.
Status status_or_none(const std::string& path);
// Whether the path, links followed, is a directory.
bool is_dir_target(const std::string& path);

struct DirEntry {
  std::string name;
  Kind kind;  // of the entry itself (a link is Kind::link)
};
// The names in a directory, without "." and "..", in the order the system gives them.
std::vector<DirEntry> list_dir(const std::string& path);

// ---- files ------------------------------------------------------------------------------------
// An open file. Owns its descriptor; closing flushes nothing by itself (call sync()).
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to n bytes, looping over short reads; returns fewer only at the end of the file.
  size_t read(void* buf, size_t n);
  // One read: may return fewer bytes than asked before the end of the file.
  size_t read_some(void* buf, size_t n);
  // Reads up to n bytes at `offset` without moving the position; fewer only at the end.
  size_t read_at(void* buf, size_t n, uint64_t offset);
  void write(const void* buf, size_t n);
  // Writes two pieces one after the other, in one call where the system allows.
  void write_both(const void* a, size_t na, const void* b, size_t nb);
  void seek(uint64_t offset);
  uint64_t size() const;
  // Asks the system to start reading the range into memory now, without waiting for it; a
  // hint whose failure changes nothing.
  void read_ahead(uint64_t offset, uint64_t length) const noexcept;
  // Forces the data and the size to disk (enough for content that is renamed afterwards).
  void sync_data();
  // Forces data and every piece of metadata (times, permissions) to disk.
  void sync_all();
  // Sets the access and modification times of the open file.
  void set_times(double atime, double mtime);
  // Applies the read-only bit as set_attrs does. Failures are ignored.
  void set_attrs(uint32_t value);
  // Sets the permission bits (07777) exactly. Throws OsError.
  void set_mode(uint32_t mode);
  // Gives the file to another owner and group. Throws OsError.
  void set_owner(uint32_t uid, uint32_t gid);
  // Status of the open file itself.
  Status status() const;
  // Writes at `offset` without moving the position, leaving a block of zeros unwritten where
  // it is aligned to `hole_block`, so that runs of zeros stay holes. Returns where the last
  // byte written ends (`offset` when nothing was): a trailing hole has no size until set_size
  // gives it one.
  uint64_t write_sparse(const uint8_t* p, size_t n, uint64_t offset, size_t hole_block);
  // Cuts or extends the file to `size` bytes (an extension reads as zeros and takes no space).
  void set_size(uint64_t size);
  // The byte ranges (offset, length) that hold data, holes left out; the whole file where the
  // file system cannot tell. With `known`, the file's status just read: its size is taken from
  // there, and a file whose allocation covers its size is taken whole without asking (it may
  // have holes still, beside space allocated past its end: zeros written there only fill them).
  std::vector<std::pair<uint64_t, uint64_t>> data_ranges(const Status* known = nullptr) const;
  // Leaves a note on the file saying what this program made it for (an extended attribute of
  // its own), so that a later run can tell it from a user's file that carries the same kind of
  // name. Never fails: where the file system keeps no such attributes, there is no note, and
  // the file reads as a user's; false then.
  bool set_maker_note(std::string_view note);
  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  size_t read_fully(void* buf, size_t n, int64_t offset);
  int fd_ = -1;
  std::string path_;
};

// Opens an existing regular file for reading; a link is refused.
File open_read(const std::string& path);
// Opens an existing regular file for reading and writing; a link is refused.
File open_read_write(const std::string& path);
// Creates (or truncates) a file for writing without following a link planted at its name.
File create_file(const std::string& path);
// Creates a new file for writing where nothing stands yet (permissions as the umask allows);
// OsError(EEXIST) when anything stands at the path, a link included (it is not followed).
File create_new_file(const std::string& path);
// Reads a whole file.
std::string read_all(const std::string& path);
// Reads a whole file of at most `limit` bytes; nullopt, reading nothing, when it is longer.
std::optional<std::string> read_at_most(const std::string& path, uint64_t limit);

// Renames within one file system, replacing the target atomically.
void replace(const std::string& from, const std::string& to);
void remove_file(const std::string& path);
void remove_dir(const std::string& path);
// Creates one directory; an existing directory is fine.
void make_dir(const std::string& path);
// Forces a directory's entries to disk, so that a rename or creation in it lasts.
void sync_dir(const std::string& path);
// Sets times of the path itself, not following a link.
void set_times(const std::string& path, double atime, double mtime);
// Sets the permission bits (07777) of the path, a link followed. Failures are ignored.
void set_permissions(const std::string& path, uint32_t mode);
// Makes a new folder of its own in `base`, named `prefix` and six random characters, open to
// its owner only; "" when it cannot be made.
std::string make_unique_dir(const std::string& base, const std::string& prefix);
// Whether files made in `dir` keep owner-only permissions (FAT and exFAT keep none: every file
// reads as open to everyone). Tried with a probe file that is removed again.
bool keeps_owner_only(const std::string& dir);

// ---- writing below a folder without ever leaving it ----------------------------------------
// A directory opened by descriptor. Names passed to its methods are single components; no
// method follows a symbolic link, so a link planted anywhere cannot redirect a write.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // Opens a folder by path (the path itself may pass through links: the user chose it).
  static Dir open(const std::string& path);

  // Thrown by the methods below when a name on the way is a symbolic link.
  using LinkInTheWay = fk::LinkInTheWay;

  // Opens the child directory `name`, creating it first when `create` is true and nothing
  // stands there (`made`, when given, says whether this call made it). A link there throws
  // LinkInTheWay; a file there throws OsError(ENOTDIR).
  Dir child(const std::string& name, bool create, bool* made = nullptr) const;
  // Kind of the entry `name` itself (links not followed); Kind::none when absent.
  Kind kind_of(const std::string& name) const;
  // Whether `name`, a link followed, is a directory. Never fails: false.
  bool leads_to_dir(const std::string& name) const;
  // Status of the entry `name` itself (links not followed); kind none when absent.
  Status status_of(const std::string& name) const;
  // Opens an existing file for reading without waiting (a pipe opens at once); a link at the
  // name throws LinkInTheWay.
  File open_read(const std::string& name) const;
  // Opens an existing regular file for reading and writing; a link throws LinkInTheWay.
  File open_read_write(const std::string& name) const;
  // Creates or truncates a regular file, readable and writable by the owner alone (or, new,
  // with `mode` less the creation mask); a link at the name throws LinkInTheWay. With
  // `exclusive`, anything at the name is left as it is and OsError(EEXIST) thrown.
  File create_file(const std::string& name, bool exclusive = false, uint32_t mode = 0600) const;
  // The names in this directory, without "." and "..", in the order the system gives them.
  std::vector<DirEntry> list() const;
  void rename(const std::string& from, const std::string& to) const;
  // Renames `from` to `to` only while nothing stands at `to`: false, nothing changed, when
  // something does, even if it arrived an instant ago. Where the file system cannot rename
  // without replacing, a file is given its new name by a hard link (which never replaces) and
  // loses the old one; where it has no hard links either, `to` is first held by an empty file
  // made here, and the move replaces only that file, checked just before.
  bool rename_unless_taken(const std::string& from, const std::string& to) const;
  // The note set_maker_note left on the regular file `name` (a link is not followed); "" when
  // there is none or it cannot be read.
  std::string maker_note_of(const std::string& name) const;
  // Creates the regular file `name`, never over anything that stands there (OsError(EEXIST)),
  // carrying the maker's note `note(ino)` (given the new file's inode number) from the moment
  // its name appears: made unnamed, noted, then named, where the file system makes unnamed
  // files (O_TMPFILE); elsewhere created and then noted, where notes are kept at all. Bits as
  // create_file's; a link at the name throws LinkInTheWay. `kept` says, and then remembers,
  // whether this file system keeps notes: with false, none is tried.
  File create_noted_file(const std::string& name, uint32_t mode,
                         const std::function<std::string(uint64_t ino)>& note, bool& kept) const;
  // The maker's note of the regular file `name` with the file's status; nullopt when it has
  // none (or is no regular file, or cannot be read).
  struct Noted {
    std::string note;
    Status st;
  };
  std::optional<Noted> noted(const std::string& name) const;
  // Takes the maker's note off the regular file `name`; failures are ignored (a file its owner
  // may not write keeps it).
  void drop_maker_note(const std::string& name) const;
  // Whether a file made in this directory may get another group than this process's, or other
  // permission bits than the creation mask leaves: a directory of another group, a default
  // access list, or a file system not known to keep the bits it is given. True when that
  // cannot be told.
  bool decides_new_bits() const;
  void remove_file(const std::string& name) const;  // failures ignored by callers as they wish
  void remove_dir(const std::string& name) const;
  void sync() const;
  // Forces everything of this directory's file system to disk (syncfs): every file's data and
  // every name, those of other programs included. Worth it where it costs one journal commit
  // for a whole batch of files; only where flush_reaches_device() says it is enough.
  void sync_fs() const;
  // Whether sync_fs() makes data durable on the device as forcing each file would: true for
  // ext2/3/4, XFS, Btrfs and tmpfs; false elsewhere (FUSE passes no such flush on to its
  // daemon, FAT's does not flush the device's cache, network file systems differ).
  bool flush_reaches_device() const;
  // Whether an inode number names one file for as long as it exists on this directory's file
  // system. False where the system makes the numbers up whenever a file comes back into its
  // cache (FUSE hands them out in lookup order; FAT and exFAT have none on disk; SMB without
  // the server's numbers): there a number that changed says nothing about the file.
  bool inode_numbers_stable() const;
  // Whether this directory's file system keeps the notes of set_maker_note (user extended
  // attributes): false for FAT, exFAT and others that keep none. Asked without changing
  // anything.
  bool keeps_notes() const;
  void set_times(double atime, double mtime) const;
  void set_attrs(uint32_t value) const;
  void set_mode(uint32_t mode) const;
  void set_owner(uint32_t uid, uint32_t gid) const;
  // Status of the directory itself.
  Status status() const;
  const std::string& path() const { return path_; }

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// ---- one operation at a time on a folder ---------------------------------------------------
// Held while an operation changes a vault folder, so that two operations (in this process or
// in two processes) never work on one folder at once. The system releases it when the process
// ends, however it ends. The same thread may take it again while it holds it (an operation
// that calls another); any other holder makes acquiring fail at once.
class FolderLock {
 public:
  // Takes the folder's lock, or throws FolderBusy when another operation holds it; OsError
  // when the folder cannot be opened.
  static FolderLock acquire(const std::string& folder);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Whether `st` (of a directory opened since) is the folder this lock holds.
  bool holds(const Status& st) const { return st.dev == dev_ && st.ino == ino_; }

 private:
  FolderLock(int fd, uint64_t dev, uint64_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  int fd_ = -1;  // -1 for a nested hold of the same thread, -2 once moved from
  uint64_t dev_ = 0, ino_ = 0;
};

// ---- paths -------------------------------------------------------------------------------------
inline constexpr char SEP = '/';
std::string join(const std::string& a, const std::string& b);
std::string parent(const std::string& path);
std::string file_name(const std::string& path);
// Absolute (against the current directory) and lexically normalised: no ".", "..", doubled or
// trailing separators. Links are not resolved.
std::string absolute(const std::string& path);
// Whether two paths name the same place, compared as the system compares names.
bool same_path(const std::string& a, const std::string& b);
// Whether `path` lies strictly inside `folder` (both normalised with absolute()).
bool is_inside(const std::string& path, const std::string& folder);
// The mount point that holds the path (longest mount-point prefix of its absolute form).
std::string mount_point_of(const std::string& path);
// Whether the path is a whole drive: "/" or a mount point of a block-device file system's
// own top (a folder of one bound there elsewhere is no drive: see bound_folder).
bool is_whole_drive(const std::string& path);
// Where the path is the mount point of a bind mount of a folder (not of a file system's top):
// that folder as a path visible here, or "" when no mount here shows it. nullopt otherwise.
std::optional<std::string> bound_folder(const std::string& path);
// Splits a relative path stored in a record (either separator) into native form; the
// components are not checked here.
std::string native_rel(std::string_view rel);

// ---- environment -------------------------------------------------------------------------------
// A variable's value, or nullopt when it is unset or empty.
std::optional<std::string> env(const char* name);
std::string home_dir();
std::string config_home();  // XDG_CONFIG_HOME or ~/.config
std::string data_home();    // XDG_DATA_HOME or ~/.local/share
std::string state_home();   // XDG_STATE_HOME or ~/.local/state
std::string cache_home();   // XDG_CACHE_HOME or ~/.cache
std::string temp_dir();     // TMPDIR or /tmp
// Folders that hold the system itself: each protects itself, its containers and its content.
std::vector<std::string> system_folders();
// The user's own settings folders: each protects itself and its containers.
std::vector<std::string> user_folders();
// The folder that holds the running program.
std::string exe_dir();
// Sets a variable of this process's environment (and of the programs it starts).
void set_env(const char* name, const std::string& value);

// ---- the deletion guard ----------------------------------------------------------------------
// The guard is the write permission: applying takes every write bit off a file or folder and
// records, in an extended attribute of its own, exactly which bits it took; lifting gives back
// exactly those and removes the record. Permission changes made by anyone else are kept.

// Whether the file system of the path can keep the record (user extended attributes).
bool guard_supported(const std::string& path);
// Takes the write bits off the path itself (not following a link) and adds them to its record.
// A file without write bits to take is left without a record. Throws OsError.
void guard_apply(const std::string& path);
// Gives back the recorded bits and removes the record; nothing when there is none. OsError.
void guard_lift(const std::string& path);
// Whether the path carries a record. False when it cannot be read.
bool guard_recorded(const std::string& path);

// ---- time ----------------------------------------------------------------------------------
// The local time now, formatted with strftime's `format`.
std::string local_time_text(const char* format);

// ---- space -------------------------------------------------------------------------------------
// Free bytes available to this user on the volume of the path; -1 when unknown: it cannot be
// read, or the file system reports no size at all (ramfs), so it has no free-space figure.
int64_t free_bytes(const std::string& path);

// ---- where a path really leads; the process's own safety -----------------------------------
// The absolute path with every symbolic link on the way resolved; the lexical absolute() form
// when it cannot be resolved (it does not exist, or a folder on the way cannot be searched).
std::string resolved(const std::string& path);
// Where a chain of symbolic links standing at `path` itself ends (a relative link counts from
// the link's own folder); `path` when no link stands there. The end need not exist. Folders on
// the way are left as they are. Throws OsError (ELOOP) after 40 links.
std::string link_end(const std::string& path);
// Has `fn` called in the child process of every fork() from now on, before fork() returns
// there (for state that must not be shared between parent and child).
void at_fork_child(void (*fn)());
// Switches off core files and attaching to this process (other processes of the same user can
// no longer read its memory). Call it before any secret is read. True when both took effect.
bool forbid_core_dumps();

}  // namespace fk::platform
