// Work beside the caller's thread: a folder operation settles one batch (forced writes,
// renames, deletions: mostly waiting for the disk) while it encrypts or decrypts the next on
// its own thread, so both processors are busy.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>

namespace fk {

// Calls fn(0) ... fn(count - 1) from up to `threads` threads: for calls that wait in the
// system rather than compute (forcing files one by one; deleting files on a file system that
// discards freed blocks, 100-200 µs a file, most of it outside the directory's lock). Each call
// must touch only what its index names. Under a fault plan they run in order on the caller's
// thread, where a simulated power cut passes through; otherwise fn must not throw.
void in_parallel(size_t count, size_t threads, const std::function<void(size_t)>& fn);

class Beside {
 public:
  Beside() = default;
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  // Waits for the work still running; what it threw is dropped.
  ~Beside();

  // Starts `work` once the work started before has ended. Under a fault plan it runs at once
  // on the caller's thread, so that the plan sees every call in one order (what it throws
  // then comes out of wait()).
  void start(std::function<void()> work);
  // Waits for the work started last and throws what it threw.
  void wait();

 private:
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace fk
