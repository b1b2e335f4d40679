// The job's thread, its message queue and the progress throttle.
#include "fennik/job_runner.h"

#include <QMetaObject>
#include <chrono>
#include <utility>

namespace fk::app {

void MsgQueue::put(Msg m) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(m));
}

std::optional<Msg> MsgQueue::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Msg m = std::move(items_.front());
  items_.pop_front();
  return m;
}

JobRunner::JobRunner(std::function<void()> drain)
    : drain_(std::move(drain)), relay_([this] {
        drain_asked_ = false;
        drain_();
      }) {}

JobRunner::~JobRunner() {
  // A job still running is told to stop and waited for: nothing it uses may go first.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void JobRunner::start(std::function<void()> work) {
  join();  // the previous job has put its "done" already
  thread_ = std::thread(std::move(work));
}

void JobRunner::join() {
  if (thread_.joinable()) thread_.join();
}

void JobRunner::post(Msg m) {
  q_.put(std::move(m));
  // One queued drain takes all that was put before it runs: a burst of lines asks once.
  if (drain_asked_.exchange(true)) return;
  relay_.poke();
}

ProgressThrottle::ProgressThrottle(Clock now) : now_(std::move(now)) {
  if (!now_)
    now_ = [] {
      using namespace std::chrono;
      return duration<double>(system_clock::now().time_since_epoch()).count();
    };
}

bool ProgressThrottle::pass(uint64_t done, uint64_t total) {
  const double t = now_();
  if (t - last_ > 0.1 || done >= total) {
    last_ = t;
    return true;
  }
  return false;
}

}  // namespace fk::app
