#include "fennik/worker.h"

#include <QRunnable>
#include <atomic>

namespace fk::app {

Worker::Worker(Guard guard) : guard_(std::move(guard)) {
  // A keyring prompt may hold one thread for as long as it is open: the others go on.
  pool_.setMaxThreadCount(4);
}

Worker::~Worker() {
  // The pool's threads post to `relay_`: they end before it goes. Deliveries still queued go
  // with it, undelivered.
  pool_.waitForDone();
  // What the pool's threads queued last goes here, after this thread has taken the lock they
  // queued it under.
  std::lock_guard lock(mu_);
  to_gui_.clear();
  to_pool_.clear();
}

// Runs the next work of a Worker on a pool thread. Holds nothing but the Worker, handed over
// through an atomic, so that its reading there is ordered for the thread sanitizer.
class Worker::Pump : public QRunnable {
 public:
  explicit Pump(Worker* w) { w_.store(w, std::memory_order_release); }
  void run() override { w_.load(std::memory_order_acquire)->run_next(); }

 private:
  std::atomic<Worker*> w_;
};

void Worker::start(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    to_pool_.push_back(std::move(fn));
  }
  pool_.start(new Pump(this));
}

void Worker::run_next() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (to_pool_.empty()) return;
    fn = std::move(to_pool_.front());
    to_pool_.pop_front();
  }
  fn();
}

void Worker::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    to_gui_.push_back(std::move(fn));
  }
  relay_.poke();
}

void Worker::deliver() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    now.swap(to_gui_);
  }
  for (auto& fn : now) fn();
}

}  // namespace fk::app
