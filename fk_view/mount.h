// A view of a locked vault as a read-only file system (FUSE, through libfuse3): each read
// decrypts in memory only the chunks it covers; nothing plain is written anywhere. Mounted for
// this user alone (no other user, not even the superuser, may enter it), never writable.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fk_view/tree.h"

struct fuse;
struct fuse_buf;
struct fuse_session;

namespace fk::view {

class Mount {
 public:
  // Mounts `tree` at `mountpoint` (an empty directory of this user) and serves it at once
  // on threads of its own; a watcher reads the vault folder again twice a second, so that
  // what changed under the view shows within a second or two. OsError (ENOTCONN and the
  // mountpoint when FUSE refuses: no /dev/fuse, no fusermount3, a mountpoint not allowed).
  // Any thread; the object is then used by one thread at a time (handed on through a lock,
  // as the window's worker hands it from the thread that mounted it to the one that stops it).
  Mount(std::shared_ptr<Tree> tree, const std::string& mountpoint);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  // Ends the view: the file system is detached and its connection closed even when another
  // program holds a file of it open (its next read fails). Returns whether something was still
  // open then. Only the first call does anything; later calls return false.
  bool stop();
  // Whether the view was ended from outside (fusermount3 -u, umount) or its connection lost;
  // any thread.
  bool ended() const { return ended_.load(); }
  // Whether the vault folder is gone or no longer this vault; any thread. The tree then
  // stays as last read.
  bool vault_gone() const { return vault_gone_.load(); }
  const std::string& mountpoint() const { return mountpoint_; }
  const Tree& tree() const { return *tree_; }

  // Files and directories open in the view now (the mount's own count); any thread.
  int open_now() const;

 private:
  void serve();
  // At the end, on each server: the requests already sent are answered (see serve()).
  void drain(fuse_session* se, fuse_buf& buf);
  void watch();
  // How long the end waits for requests already on their way, and for how long at most.
  static constexpr int DRAIN_QUIET_MS = 20;
  static constexpr int DRAIN_MAX_MS = 500;

  std::shared_ptr<Tree> tree_;
  std::string mountpoint_;
  struct fuse* fuse_ = nullptr;
  int wake_[2] = {-1, -1};  // a pipe: written once to end the serving and watching threads
  std::atomic<bool> ended_{false};
  std::atomic<bool> vault_gone_{false};
  bool stopped_ = false;
  std::vector<std::thread> servers_;
  std::thread watcher_;
  struct Ops;
  std::unique_ptr<Ops> ops_;
};

}  // namespace fk::view
