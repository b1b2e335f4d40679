// JobRunner: the thread a job (locking or opening a whole folder) runs on, the messages it sends
// to the window, and its stop flag.
//
// Threads: construct, destroy, start(), take() and join() on the GUI thread. post(), cancel(),
// clear_cancel() and stopped() from any thread; the job's function, on the runner's thread,
// uses only these. Every post asks the GUI thread, by an event to the runner's relay (made on
// the GUI thread with the runner), to run `drain`, which takes the messages in the order they
// were put; one event serves every post made before it runs. Lifetime: the destructor stops the
// job and waits for its thread, so nothing the job uses may go before the runner.
#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "fennik/vault_flow.h"
#include "fk_core/folder.h"

#include "fennik/gui_relay.h"

namespace fk::app {

// SpaceCheck: a lock refused for want of room, before it started.
using JobResult = std::variant<std::monostate, LockResult, OpenResult, SpaceCheck, CheckResult>;
// Called on the GUI thread with the job's result (none when it failed) and its failure.
using DoneFn = std::function<void(std::optional<JobResult>, std::exception_ptr)>;
using JobFn = std::function<JobResult(const Progress&, const CancelFn&)>;
// A job that also counts its files (FileCount, as the folder operations report it).
using CountedJobFn = std::function<JobResult(const Progress&, const FileCount&, const CancelFn&)>;

struct Msg {
  enum Kind { PROG, LOG, DONE } kind = PROG;
  uint64_t n = 0, total = 0;  // prog: bytes
  std::optional<std::pair<uint64_t, uint64_t>> files;  // prog: files done of all, once counted
  std::optional<double> left;                         // prog: seconds left, once estimable
  std::string text;           // log
  LogTag tag = LogTag::plain;
  DoneFn done;                // done
  std::optional<JobResult> result;
  std::exception_ptr failure;
};

// First in, first out; any thread puts, the GUI thread takes.
class MsgQueue {
 public:
  void put(Msg m);
  std::optional<Msg> take();

 private:
  std::mutex mu_;
  std::deque<Msg> items_;
};

// Lets a progress report through when more than 0.1 s passed since the last one that got
// through, and always the final one (done >= total). The first one always gets through. Used by
// one job's thread.
class ProgressThrottle {
 public:
  using Clock = std::function<double()>;  // seconds
  explicit ProgressThrottle(Clock now = {});
  bool pass(uint64_t done, uint64_t total);
  // The moment the last report that got through was let through.
  double last() const { return last_; }

 private:
  Clock now_;
  double last_ = 0;
};

class JobRunner {
 public:
  explicit JobRunner(std::function<void()> drain);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Runs `work` on the runner's thread; the previous job has put its last message already.
  void start(std::function<void()> work);
  // Waits for the thread of a job that has put its last message.
  void join();
  void post(Msg m);
  std::optional<Msg> take() { return q_.take(); }

  void cancel() { cancel_ = true; }
  void clear_cancel() { cancel_ = false; }
  bool stopped() const { return cancel_.load(); }

 private:
  std::function<void()> drain_;
  GuiRelay relay_;  // runs the drain on the GUI thread
  MsgQueue q_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> drain_asked_{false};  // a drain is queued and has not begun
  std::thread thread_;
};

}  // namespace fk::app
