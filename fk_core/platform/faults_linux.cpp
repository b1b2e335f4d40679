// The fault plan on Linux: which writes and names are forced, planned failures, the power cut
// and what a machine finds on its disk afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "fk_core/errors.h"
#include "fk_core/platform/fault_hooks_linux.h"
#include "fk_core/platform/platform.h"

namespace fk::platform {
namespace fault_hooks {

// Null while no plan is installed. The pointer is atomic because hooks may read it from several
// threads; what it points to is guarded by PlanState::mu.
std::atomic<PlanState*> g_active{nullptr};

namespace {

// Device and inode identify a file whatever its path. The system may give the number of a deleted
// file to a new one, so entries keyed by it are erased when the file goes.
struct Id {
  uint64_t dev = 0, ino = 0;
  auto operator<=>(const Id&) const = default;
};

Id id_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// What a file holds at its last forced point (for a directory: its permissions and times).
struct Image {
  std::string data;
  mode_t mode = 0600;
  struct timespec atime {};
  struct timespec mtime {};
};

// The plan itself can no longer follow the disk. The std::logic_error keeps this apart from a
// planned OsError and from PowerCut.
[[noreturn]] void lost(const std::string& what, const std::string& path) {
  throw std::logic_error("fault plan: " + what + ": " + path);
}

// Reads straight into the image, sized once from `size_hint` (the file's size when it was
// looked at): a plan images a file of a megabyte at every forced write, thousands of times in a
// test, so no buffer in between and no regrowth.
std::string read_all_fd(int rfd, const std::string& path, size_t size_hint = 0) {
  // The spare byte lets the read that finds the end fit without growing: for a 4096-byte file the
  // buffer has 4097, the first read can take 4096 and the next asks for 1 and gets 0. It also
  // keeps the doubling below from starting at 0.
  std::string out(size_hint + 1, '\0');
  size_t at = 0;
  for (;;) {
    if (at == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::pread(rfd, out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      lost("cannot read", path);
    }
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  out.resize(at);
  return out;
}

void fill_meta(Image& im, const struct stat& st) {
  // Drops the file type bits and keeps what chmod can set.
  im.mode = st.st_mode & 07777;
  im.atime = st.st_atim;
  im.mtime = st.st_mtim;
}

// The file behind `fd` as it is now. A descriptor opened for writing only is read through a
// second opening of the same file.
Image image_of_fd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) lost("cannot read the status of", path);
  Image im;
  fill_meta(im, st);
  // Opening through /proc gives a separate file offset, so the caller's position does not move,
  // and it reaches the file even after its name has changed.
  int rfd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) lost("cannot read back", path);
  im.data = read_all_fd(rfd, path, static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
  ::close(rfd);
  return im;
}

Image image_at(int dirfd, const std::string& name, const std::string& path) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) lost("cannot open", path);
  Image im = image_of_fd(fd, path);
  ::close(fd);
  return im;
}

// Writes an image back to disk. With `create` the name must be free, and O_EXCL makes a taken one
// an error. Without it the existing file is truncated in place and so keeps its inode, which the
// plan's maps rely on.
void put_image(const std::string& path, const Image& im, bool create) {
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0),
                  0600);
  if (fd < 0) lost(create ? "cannot bring back" : "cannot cut back", path);
  for (size_t at = 0; at < im.data.size();) {
    ssize_t n = ::write(fd, im.data.data() + at, im.data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      lost("cannot write back", path);
    }
    at += static_cast<size_t>(n);
  }
  // Times and mode come last: writing the data would move the modification time again, and fchmod
  // sets the exact mode whatever the umask made of 0600.
  struct timespec ts[2] = {im.atime, im.mtime};
  if (::fchmod(fd, im.mode) != 0 || ::futimens(fd, ts) != 0) {
    ::close(fd);
    lost("cannot give back the metadata of", path);
  }
  ::close(fd);
}

// What the plan knows of one file. `forced` is what a power cut goes back to; `dir` and `name`
// must follow each rename, since undo() finds the file through them. An empty name means that the
// file is no longer followed.
struct FileRec {
  std::string dir;   // the path of its directory, as last seen
  std::string name;  // its name there
  Image forced;
  bool data_dirty = false;  // content or size may differ from `forced`
  bool meta_dirty = false;  // times or permissions may
};

// One name change that can still be undone. It holds the directory's serial as well as its path,
// because a later rename of a parent can make the recorded path stale.
struct NameOp {
  enum What { create, remove, rename } what = create;
  uint64_t dir = 0;  // serial of the directory whose names change
  std::string dir_path;  // its path when the change was made
  std::string name;  // created, removed, or renamed from
  std::string to;    // renamed to
  bool is_dir = false;
  uint64_t node = 0;                // serial of the directory created, removed or renamed
  std::optional<Image> saved;       // remove: what comes back
  std::optional<Image> replaced;    // rename onto a file: what comes back at `to`
  bool replaced_dir = false;        // rename onto an empty directory (not modelled)
};

// A name change between its before_ and after_ hook.
struct InFlight {
  NameOp op;
  bool existed = false;        // create: the name held a file already (it is truncated)
  std::optional<Id> moved;     // rename, remove: the file that moves or goes
  std::optional<Id> gone;      // rename onto a file: the file that goes
  uint64_t nlink = 0;          // remove: links of the file before
  bool dirty_data = false;     // remove: it held data never forced
};
// The lock is released between the two hooks while the system call runs, so each thread keeps its
// own change here. If the call fails, no after_* hook picks it up, and the next before_* hook
// overwrites it.
thread_local std::optional<InFlight> t_flight;

}  // namespace

// All the plan's records. The methods below take no lock themselves: their callers hold `mu`,
// which is not recursive.
struct PlanState {
  std::mutex mu;
  uint64_t calls = 0;
  std::map<Call, uint64_t> per_kind;
  struct Planned {
    Call kind;
    uint64_t at;  // per-kind count of the call that fails
    std::errc error;
  };
  std::vector<Planned> failures;
  // 0 means no cut is planned; calls are counted from 1, so it matches none. `skip_at` works the
  // same way.
  uint64_t cut_at = 0;
  bool off = false;
  uint64_t syncs = 0, skip_at = 0;
  std::vector<std::string> call_log, sync_log, deleted_unforced;
  std::function<void(const char*)> checkpoint;
  std::string machine_id, cmdline;

  // Serials are not reused, not even after reset(), unlike inode numbers. They start at 1, so 0
  // can mean no directory in NameOp::node.
  uint64_t next_serial = 1;
  // Only files and directories that exist now. A removed directory leaves this map but keeps its
  // entry in `dir_paths`, which undo() needs to bring its contents back.
  std::map<Id, uint64_t> live_dirs, live_files;
  std::map<uint64_t, std::string> dir_paths;  // where each directory is now
  std::map<uint64_t, FileRec> files;
  std::vector<NameOp> pending;  // name changes not yet forced, oldest first

  // Counts a call; PowerCut when the power is off or goes now, OsError when it is to fail.
  // Returns false for a planned failure when `soft` (a call whose failures are ignored).
  bool enter(Call kind, const std::string& path, bool soft = false) {
    // Calls made while the power is off are neither counted nor logged. With cut_at(3) the third
    // call is counted, logged and stopped, and calls() stays at 3 however many follow. The cut is
    // tested before the planned failures, so it wins when both fall on one call.
    if (off) throw PowerCut{};
    ++calls;
    call_log.push_back(std::string(call_name(kind)) + " " + path);
    const uint64_t n = ++per_kind[kind];
    if (cut_at != 0 && calls == cut_at) {
      off = true;
      throw PowerCut{};
    }
    for (const auto& f : failures) {
      // The count must match exactly, so a planned failure strikes once and can stay in the list.
      if (f.kind == kind && f.at == n) {
        if (soft) return false;
        throw OsError(static_cast<int>(f.error), path);
      }
    }
    return true;
  }

  uint64_t dir_serial(int dirfd, const std::string& path) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) lost("cannot read the status of", path);
    auto [it, fresh] = live_dirs.try_emplace(id_of(st), next_serial);
    if (fresh) {
      ++next_serial;
      // The path is taken only on first sight. From then on moved_dir() keeps it current, whatever
      // path the caller passes.
      dir_paths.try_emplace(it->second, path);
    }
    return it->second;
  }

  // A directory moved from `from` to `to`: what the plan knows inside it moves along.
  void moved_dir(const std::string& from, const std::string& to) {
    auto moved = [&](std::string& p) {
      if (p == from)
        p = to;
      else if (p.size() > from.size() && p.compare(0, from.size(), from) == 0 &&
               p[from.size()] == '/')
        p = to + p.substr(from.size());
    };
    for (auto& [serial, p] : dir_paths) moved(p);
    for (auto& [serial, f] : files) moved(f.dir);
  }

  std::string path_of(uint64_t dir, const std::string& fallback) const {
    auto it = dir_paths.find(dir);
    return it == dir_paths.end() ? fallback : it->second;
  }

  // The record of a file, made on first sight: a file the plan has not seen change is on disk
  // as it is.
  FileRec& touch(const Id& id, const std::string& dir, const std::string& name,
                 const std::function<Image()>& read) {
    // Must run before the file changes, because the image read on first sight becomes the state a
    // power cut restores. For a file already known `read` is not called.
    auto [it, fresh] = live_files.try_emplace(id, next_serial);
    if (fresh) {
      ++next_serial;
      files[it->second] = FileRec{dir, name, read(), false, false};
    }
    return files[it->second];
  }

  FileRec& touch_fd(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) lost("cannot read the status of", path);
    return touch(id_of(st), platform::parent(path), platform::file_name(path),
                 [&] { return image_of_fd(fd, path); });
  }

  FileRec* touch_if_file(int fd, const std::string& path) {
    struct stat st {};
    // Null for anything but a regular file: such a change is counted as a call but leaves nothing
    // to undo.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    return &touch_fd(fd, path);
  }

  // A forced write: counted, logged, and false when it is the one to skip.
  bool forcing(Call kind, const std::string& what, const std::string& path) {
    // A call that fails or meets the cut throws here, so it does not reach the count of forced
    // writes or their log.
    enter(kind, path);
    ++syncs;
    const bool skip = syncs == skip_at;
    sync_log.push_back(what + " " + path + (skip ? " (skipped)" : ""));
    return !skip;
  }

  // The names of directory `serial` reached the disk: its pending changes are forced. A
  // directory whose removal is forced takes along every change still pending inside it.
  void forced_dir(uint64_t serial) {
    // Serials of directories whose contents must be forgotten too. If x is deleted from /d/a and
    // then a from /d, forcing /d drops the removal of a and queues a, and the next round drops the
    // removal of x. Left pending, that one would be undone in a directory that is not there.
    std::vector<uint64_t> gone;
    auto drop = [&](uint64_t d, bool inside_gone) {
      std::vector<NameOp> keep;
      for (auto& op : pending) {
        if (op.dir != d) {
          keep.push_back(std::move(op));
          continue;
        }
        // Inside a directory that is gone, each directory named by a pending change is gone as
        // well, whether it was created, renamed or removed.
        if (op.is_dir && op.node != 0 && (inside_gone || op.what == NameOp::remove))
          gone.push_back(op.node);
      }
      pending.swap(keep);
    };
    drop(serial, false);
    while (!gone.empty()) {
      const uint64_t d = gone.back();
      gone.pop_back();
      drop(d, true);
    }
  }

  // Puts the disk back to its last forced state. Contents are restored while the files still have
  // the names the plan knows; taking back names first would make those paths wrong.
  void undo() {
    // Data first, where the files are now; then the names, newest change first.
    for (auto& [id, serial] : live_files) {
      FileRec& f = files[serial];
      if ((!f.data_dirty && !f.meta_dirty) || f.name.empty()) continue;
      const std::string path = platform::join(f.dir, f.name);
      struct stat st {};
      // The path must still lead to the same inode, or another file would be overwritten.
      if (::lstat(path.c_str(), &st) != 0 || id_of(st) != id) lost("lost track of", path);
      if (f.data_dirty) {
        // The image carries mode and times too, so this also covers `meta_dirty`.
        put_image(path, f.forced, false);
      } else {
        struct timespec ts[2] = {f.forced.atime, f.forced.mtime};
        if (::chmod(path.c_str(), f.forced.mode) != 0 ||
            ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
          lost("cannot give back the metadata of", path);
      }
    }
    // Going backwards gives each step the tree as it stood right after that change. A removed
    // directory, for one, is back before the files deleted from it earlier are put into it.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
      const NameOp& op = *it;
      const std::string dir = path_of(op.dir, op.dir_path);
      const std::string at = platform::join(dir, op.name);
      switch (op.what) {
        case NameOp::create: {
          std::error_code ec;
          // A directory whose creation was not forced takes all its contents along, even files
          // that were forced themselves. A count of 0 means that nothing was there, which is an
          // error here.
          if (op.is_dir ? std::filesystem::remove_all(at, ec) == 0 || ec
                        : ::unlink(at.c_str()) != 0)
            lost("cannot take back the creation of", at);
          break;
        }
        case NameOp::remove:
          if (op.is_dir) {
            struct timespec ts[2] = {op.saved->atime, op.saved->mtime};
            if (::mkdir(at.c_str(), 0700) != 0 || ::chmod(at.c_str(), op.saved->mode) != 0 ||
                ::utimensat(AT_FDCWD, at.c_str(), ts, 0) != 0)
              lost("cannot bring back", at);
          } else {
            put_image(at, *op.saved, true);
          }
          break;
        case NameOp::rename: {
          const std::string to = platform::join(dir, op.to);
          if (op.replaced_dir) lost("a rename onto a directory is not modelled", to);
          // The moved entry has to leave `to` before the replaced file returns there, since
          // put_image() wants the name free.
          if (::rename(to.c_str(), at.c_str()) != 0) lost("cannot move back", to);
          // Older changes inside this directory are still to be undone and must find it under its
          // former path.
          if (op.is_dir) moved_dir(to, at);
          if (op.replaced) put_image(to, *op.replaced, true);
          break;
        }
      }
    }
  }

  // Forgets all calls and changes, and treats the disk as forced. The checkpoint function, the two
  // test file paths and `next_serial` stay.
  void reset() {
    calls = 0;
    per_kind.clear();
    failures.clear();
    cut_at = 0;
    off = false;
    syncs = 0;
    skip_at = 0;
    call_log.clear();
    sync_log.clear();
    deleted_unforced.clear();
    live_dirs.clear();
    live_files.clear();
    dir_paths.clear();
    files.clear();
    pending.clear();
  }
};

void before_write(PlanState* s, int fd, const std::string& path) {
  std::lock_guard lock(s->mu);
  s->enter(Call::write, path);
  // Marked before the write happens. If that write then fails, the flag does no harm: it only says
  // that the content may differ.
  s->touch_fd(fd, path).data_dirty = true;
}

void sync_file(PlanState* s, int fd, const std::string& path, bool all) {
  std::lock_guard lock(s->mu);
  // A skipped sync leaves the flags set, so a later cut still undoes the data.
  if (!s->forcing(Call::sync_file, all ? "all" : "data", path)) return;
  FileRec& f = s->touch_fd(fd, path);
  Image now = image_of_fd(fd, path);
  f.forced.data = std::move(now.data);
  f.data_dirty = false;
  // A data-only sync leaves the forced mode and times as they were, and changed metadata stays
  // open to being undone.
  if (all) {
    f.forced.mode = now.mode;
    f.forced.atime = now.atime;
    f.forced.mtime = now.mtime;
    f.meta_dirty = false;
  }
}

bool before_times(PlanState* s, int fd, const std::string& path) {
  std::lock_guard lock(s->mu);
  s->enter(Call::set_times, path);
  if (FileRec* f = s->touch_if_file(fd, path)) f->meta_dirty = true;
  return true;
}

bool before_access(PlanState* s, int fd, const std::string& path, bool failures_ignored) {
  std::lock_guard lock(s->mu);
  // For a planned failure that the caller ignores anyway, enter() answers false and the file is
  // not marked.
  if (!s->enter(Call::set_access, path, failures_ignored)) return false;
  if (FileRec* f = s->touch_if_file(fd, path)) f->meta_dirty = true;
  return true;
}

void before_create(PlanState* s, int dirfd, const std::string& dir_path, const std::string& name) {
  std::lock_guard lock(s->mu);
  const std::string path = platform::join(dir_path, name);
  s->enter(Call::create, path);
  InFlight in;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    in.existed = true;
    if (S_ISREG(st.st_mode))
      s->touch(id_of(st), dir_path, name, [&] { return image_at(dirfd, name, path); });
  }
  t_flight = std::move(in);
}

void after_create(PlanState* s, int dirfd, const std::string& dir_path, const std::string& name,
                  bool dir) {
  std::lock_guard lock(s->mu);
  // Needs the matching before_* hook to have run on this thread; the same holds for the other
  // after_* hooks.
  InFlight in = std::move(*t_flight);
  t_flight.reset();
  const std::string path = platform::join(dir_path, name);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    lost("cannot read the status of", path);
  const Id id = id_of(st);
  if (in.existed) {
    // The name was there before, so only the content can be undone and no name change is recorded.
    if (!dir) s->files[s->live_files.at(id)].data_dirty = true;  // truncated
    return;
  }
  NameOp op;
  op.what = NameOp::create;
  op.dir = s->dir_serial(dirfd, dir_path);
  op.dir_path = dir_path;
  op.name = name;
  op.is_dir = dir;
  if (dir) {
    s->live_dirs[id] = op.node = s->next_serial++;
    s->dir_paths[op.node] = path;
  } else {
    // Nothing of a new file's data has been forced yet. If "abc" is written and only the directory
    // is synced, a cut leaves the file there with length 0.
    Image empty;
    fill_meta(empty, st);
    s->live_files[id] = s->next_serial;
    s->files[s->next_serial++] = FileRec{dir_path, name, empty, false, false};
  }
  s->pending.push_back(std::move(op));
}

void before_rename(PlanState* s, int dirfd, const std::string& dir_path, const std::string& from,
                   const std::string& to) {
  std::lock_guard lock(s->mu);
  const std::string path = platform::join(dir_path, from);
  s->enter(Call::rename, path);
  InFlight in;
  in.op.what = NameOp::rename;
  in.op.dir = s->dir_serial(dirfd, dir_path);
  in.op.dir_path = dir_path;
  in.op.name = from;
  in.op.to = to;
  struct stat st {};
  if (::fstatat(dirfd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    in.op.is_dir = S_ISDIR(st.st_mode);
    if (S_ISREG(st.st_mode)) in.moved = id_of(st);
    if (in.op.is_dir) {
      // Gives the directory a serial even if it was not seen before, so that forced_dir() can
      // recognise it.
      auto [it, fresh] = s->live_dirs.try_emplace(id_of(st), s->next_serial);
      if (fresh) {
        ++s->next_serial;
        s->dir_paths[it->second] = path;
      }
      in.op.node = it->second;
    }
  }
  if (::fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      in.op.replaced_dir = true;
    } else if (S_ISREG(st.st_mode)) {
      const std::string target = platform::join(dir_path, to);
      // Keeps the forced content and not the present one: after a cut the replaced file returns as
      // it last reached the disk.
      in.op.replaced =
          s->touch(id_of(st), dir_path, to, [&] { return image_at(dirfd, to, target); }).forced;
      if (st.st_nlink == 1) in.gone = id_of(st);
    }
  }
  t_flight = std::move(in);
}

void after_rename(PlanState* s) {
  std::lock_guard lock(s->mu);
  InFlight in = std::move(*t_flight);
  t_flight.reset();
  if (in.op.is_dir) {
    const std::string dir = s->path_of(in.op.dir, in.op.dir_path);
    s->moved_dir(platform::join(dir, in.op.name), platform::join(dir, in.op.to));
  }
  // The replaced file's record goes before the moved file takes over its name, so no two records
  // claim it.
  if (in.gone) {
    s->files.erase(s->live_files.at(*in.gone));
    s->live_files.erase(*in.gone);
  }
  if (in.moved) {
    // A file the plan has not seen change has no record and needs none: its content is on disk
    // already, and the pending rename is enough to undo the move.
    if (auto it = s->live_files.find(*in.moved); it != s->live_files.end()) {
      s->files[it->second].dir = s->path_of(in.op.dir, in.op.dir_path);
      s->files[it->second].name = in.op.to;
    }
  }
  s->pending.push_back(std::move(in.op));
}

void before_remove(PlanState* s, int dirfd, const std::string& dir_path, const std::string& name,
                   bool dir) {
  std::lock_guard lock(s->mu);
  const std::string path = platform::join(dir_path, name);
  s->enter(Call::remove, path);
  InFlight in;
  in.op.what = NameOp::remove;
  in.op.dir = s->dir_serial(dirfd, dir_path);
  in.op.dir_path = dir_path;
  in.op.name = name;
  in.op.is_dir = dir;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (dir && S_ISDIR(st.st_mode)) {
      // Only mode and times, since a directory must be empty to be removed.
      Image im;
      fill_meta(im, st);
      in.op.saved = im;
      auto [it, fresh] = s->live_dirs.try_emplace(id_of(st), s->next_serial);
      if (fresh) {
        ++s->next_serial;
        s->dir_paths[it->second] = path;
      }
      in.op.node = it->second;
      in.moved = id_of(st);
    } else if (!dir && S_ISREG(st.st_mode)) {
      FileRec& f = s->touch(id_of(st), dir_path, name, [&] { return image_at(dirfd, name, path); });
      in.op.saved = f.forced;
      // Remembered for deleted_unforced(): a file overwritten with zeros and deleted without a
      // sync is listed there.
      in.dirty_data = f.data_dirty;
      in.moved = id_of(st);
      // Read now, because afterwards the name is no longer there to be looked up.
      in.nlink = st.st_nlink;
    }
  }
  t_flight = std::move(in);
}

void after_remove(PlanState* s) {
  std::lock_guard lock(s->mu);
  InFlight in = std::move(*t_flight);
  t_flight.reset();
  if (in.moved) {
    if (in.op.is_dir) {
      s->live_dirs.erase(*in.moved);  // a new directory may get the same number
    } else if (in.nlink <= 1) {
      s->files.erase(s->live_files.at(*in.moved));
      s->live_files.erase(*in.moved);
      if (in.dirty_data) s->deleted_unforced.push_back(platform::join(in.op.dir_path, in.op.name));
    } else {
      // Other names keep the file; the plan follows one name only, and this one is gone.
      s->files[s->live_files.at(*in.moved)].name.clear();
    }
  }
  // Without a saved image, as for a symbolic link, there is nothing to bring back and no change is
  // recorded.
  if (in.op.saved) s->pending.push_back(std::move(in.op));
}

void sync_dir(PlanState* s, int dirfd, const std::string& dir_path) {
  std::lock_guard lock(s->mu);
  if (!s->forcing(Call::sync_dir, "dir", dir_path)) return;
  s->forced_dir(s->dir_serial(dirfd, dir_path));
}

void sync_fs(PlanState* s, int fd, const std::string& path) {
  std::lock_guard lock(s->mu);
  if (!s->forcing(Call::sync_fs, "fs", path)) return;
  // Goes over every file the plan knows and not just `fd`. Each changed one is imaged with its
  // metadata through the path the plan has for it.
  for (auto& [serial, f] : s->files) {
    if ((!f.data_dirty && !f.meta_dirty) || f.name.empty()) continue;
    const std::string at = platform::join(f.dir, f.name);
    int rfd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rfd < 0) lost("cannot open", at);
    f.forced = image_of_fd(rfd, at);
    ::close(rfd);
    f.data_dirty = f.meta_dirty = false;
  }
  s->pending.clear();
  (void)fd;
}

std::string machine_id_file() {
  PlanState* s = active();
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return s->machine_id;
}

std::string kernel_cmdline_file() {
  PlanState* s = active();
  if (!s) return {};
  std::lock_guard lock(s->mu);
  return s->cmdline;
}

}  // namespace fault_hooks

using fault_hooks::PlanState;

bool fault_plan_installed() { return fault_hooks::active() != nullptr; }

const char* call_name(Call kind) {
  switch (kind) {
    case Call::create:
      return "create";
    case Call::write:
      return "write";
    case Call::sync_file:
      return "sync_file";
    case Call::sync_dir:
      return "sync_dir";
    case Call::sync_fs:
      return "sync_fs";
    case Call::rename:
      return "rename";
    case Call::remove:
      return "remove";
    case Call::set_times:
      return "set_times";
    case Call::set_access:
      return "set_access";
  }
  return "?";
}

FaultPlan::FaultPlan() : s_(std::make_unique<PlanState>()) {
  PlanState* none = nullptr;
  // Test and installation are one atomic step, so of two plans made at once one throws. Its
  // destructor then does not run, and the installed plan stays in place.
  if (!fault_hooks::g_active.compare_exchange_strong(none, s_.get()))
    throw std::logic_error("a fault plan is installed already");
}

// The pointer is cleared before `s_` is freed. A hook still running on another thread would go on
// using the state, so such calls must have ended by now.
FaultPlan::~FaultPlan() { fault_hooks::g_active.store(nullptr, std::memory_order_release); }

uint64_t FaultPlan::calls() const {
  std::lock_guard lock(s_->mu);
  return s_->calls;
}

uint64_t FaultPlan::calls(Call kind) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->per_kind.find(kind);
  return it == s_->per_kind.end() ? 0 : it->second;
}

void FaultPlan::fail(Call kind, uint64_t nth, std::errc error) {
  std::lock_guard lock(s_->mu);
  // Turns "from now" into an absolute count: with 2 writes seen, fail(Call::write, 1) stores 3.
  s_->failures.push_back({kind, s_->per_kind[kind] + nth, error});
}

void FaultPlan::cut_at(uint64_t k) {
  std::lock_guard lock(s_->mu);
  s_->cut_at = k;
}

void FaultPlan::cut_now() {
  std::lock_guard lock(s_->mu);
  s_->off = true;
}

bool FaultPlan::power_off() const {
  std::lock_guard lock(s_->mu);
  return s_->off;
}

void FaultPlan::power_on(const std::function<bool(const std::string& dir)>& written_back,
                         bool data_back) {
  std::lock_guard lock(s_->mu);
  // undo() passes over files without flags, so clearing them leaves their present content on disk.
  if (data_back)
    for (auto& [serial, f] : s_->files) f.data_dirty = f.meta_dirty = false;
  if (written_back) {
    // The serials are collected first because forced_dir() rebuilds the list this loop walks.
    std::set<uint64_t> dirs;
    for (const auto& op : s_->pending)
      if (written_back(op.dir_path)) dirs.insert(op.dir);
    for (uint64_t d : dirs) s_->forced_dir(d);
  }
  // undo() needs the records that reset() clears. If it throws, the power stays off.
  s_->undo();
  s_->reset();
}

void FaultPlan::settle() {
  std::lock_guard lock(s_->mu);
  s_->reset();
}

void FaultPlan::skip_sync(uint64_t nth) {
  std::lock_guard lock(s_->mu);
  s_->skip_at = s_->syncs + nth;
}

std::vector<std::string> FaultPlan::call_log() const {
  std::lock_guard lock(s_->mu);
  return s_->call_log;
}

std::vector<std::string> FaultPlan::syncs() const {
  std::lock_guard lock(s_->mu);
  return s_->sync_log;
}

std::vector<std::string> FaultPlan::deleted_unforced() const {
  std::lock_guard lock(s_->mu);
  return s_->deleted_unforced;
}

void FaultPlan::on_checkpoint(std::function<void(const char*)> fn) {
  std::lock_guard lock(s_->mu);
  s_->checkpoint = std::move(fn);
}

void FaultPlan::set_machine_id_file(std::string path) {
  std::lock_guard lock(s_->mu);
  s_->machine_id = std::move(path);
}

void FaultPlan::set_kernel_cmdline_file(std::string path) {
  std::lock_guard lock(s_->mu);
  s_->cmdline = std::move(path);
}

void checkpoint(const char* where) {
  PlanState* s = fault_hooks::active();
  if (!s) return;
  std::function<void(const char*)> fn;
  {
    std::lock_guard lock(s->mu);
    // Copied under the lock and called outside it: the function may itself ask the plan for
    // calls() or cut_now(), which take the same mutex and would otherwise deadlock.
    fn = s->checkpoint;
  }
  if (fn) fn(where);
}

}  // namespace fk::platform
