// Worker: slow work of the window (key derivations, keyring calls, reading drives) runs on a
// thread of its own, and its result comes back to the GUI thread as a queued event.
//
// Threads: construct, destroy, run() and busy() on the GUI thread only. The work callable runs
// on a pool thread and may use only what it captured by value; the `then` callable runs on the
// GUI thread, inside the guard given at construction, and only while its context object lives.
// Lifetime: the Worker waits in its destructor for work still running; results not delivered
// by then are dropped. The context objects may go at any time: their results are dropped.
#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <deque>
#include <mutex>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "fennik/gui_relay.h"

namespace fk::app {

class Worker {
 public:
  // Runs every delivery; the window's last resort, so that a failure of the work or of its
  // `then` becomes a line in the log.
  using Guard = std::function<void(const std::function<void()>&)>;
  explicit Worker(Guard guard);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `work()` on a pool thread, then `then(result)` on the GUI thread when `ctx` is still
  // alive and `still()` (when given) says the result is still wanted. What `work` throws is
  // thrown again on the GUI thread, inside the guard, in place of `then`.
  template <class Work, class Then>
  void run(QObject* ctx, Work work, Then then, std::function<bool()> still = {}) {
    using R = std::invoke_result_t<Work&>;
    struct Task {
      Work work;
      Then then;
      std::function<bool()> still;
      QPointer<QObject> ctx;
      std::optional<R> result;
      std::exception_ptr failure;
    };
    auto task = std::make_shared<Task>(
        Task{std::move(work), std::move(then), std::move(still), QPointer<QObject>(ctx), {}, {}});
    ++busy_;
    start([this, task] {
      try {
        task->result.emplace(task->work());
      } catch (...) {
        task->failure = std::current_exception();
      }
      post([this, task] {
        --busy_;
        // Whatever `then` holds goes here, on the GUI thread, not with the pool's last copy.
        std::optional<Then> act(std::move(task->then));
        if (!task->ctx || (task->still && !task->still())) return;
        guard_([&] {
          if (task->failure) std::rethrow_exception(task->failure);
          (*act)(std::move(*task->result));
        });
      });
    });
  }

  // Work started and not yet delivered or dropped.
  int busy() const { return busy_; }

 private:
  void start(std::function<void()> fn);
  // Queues `fn` to the GUI thread.
  void post(std::function<void()> fn);

  class Pump;
  // Takes the next work queued for the pool (on a pool thread), and the deliveries queued for
  // the GUI thread (on it).
  void run_next();
  void deliver();

  Guard guard_;
  // What crosses between the threads goes through these queues under a lock of the C++
  // library, which the thread sanitizer sees (Qt's own queues lock with futexes it cannot).
  std::mutex mu_;
  std::deque<std::function<void()>> to_pool_;
  std::deque<std::function<void()>> to_gui_;
  GuiRelay relay_{[this] { deliver(); }};  // lives on the GUI thread: deliveries run from it
  QThreadPool pool_;
  int busy_ = 0;
};

}  // namespace fk::app
