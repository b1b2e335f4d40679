// Word that this process's mount table changed: a volume mounted or unmounted anywhere, so that
// a plugged stick is seen when it is mounted rather than at the next poll.
#pragma once

namespace fk::platform {

// The kernel marks the mount table's file with an exceptional condition (POLLPRI, with POLLERR)
// once after every change to the table; whoever polls the descriptor for that condition is
// told, and the mark is cleared by that poll. The file is always readable, so waiting for input
// on it means nothing. Any thread; one waiter at a time.
class MountChanges {
 public:
  // Throws OsError when the table cannot be opened (no /proc).
  MountChanges();
  ~MountChanges();
  MountChanges(const MountChanges&) = delete;
  MountChanges& operator=(const MountChanges&) = delete;

  // For an event loop to wait on, for POLLPRI only. Lives as long as this object.
  int fd() const { return fd_; }
  // Waits at most `timeout_ms` (0: only looks; -1: for ever) for a change; true when there was
  // one since the last look, which it then takes.
  bool wait(int timeout_ms) const;

 private:
  int fd_ = -1;
};

}  // namespace fk::platform
