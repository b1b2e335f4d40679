/*
 * Spreads indexed calls over short-lived threads, or runs one job at a time beside the caller,
 * whose thread does the work itself under a fault plan.
 */
#include "fk_core/beside.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "fk_core/platform/faults.h"

namespace fk {

void in_parallel(size_t count, size_t threads, const std::function<void(size_t)>& fn) {
  threads = std::min(threads, count);
  if (threads <= 1 || platform::fault_plan_installed()) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // `next++` hands each index to one thread; a thread ends when it draws one past the end.
      for (size_t i; (i = next++) < count;) fn(i);
    });
  for (auto& t : pool) t.join();
}

Beside::~Beside() {
  if (thread_.joinable()) thread_.join();
}

void Beside::start(std::function<void()> work) {
  // A failure of the previous work comes out here, before the new work has begun.
  wait();
  auto run = [this, work = std::move(work)] {
    try {
      work();
    } catch (...) {  // a simulated power cut is no std::exception
      error_ = std::current_exception();
    }
  };
  if (platform::fault_plan_installed())
    run();
  else
    thread_ = std::thread(std::move(run));
}

void Beside::wait() {
  if (thread_.joinable()) thread_.join();
  // Emptying `error_` first makes a failure come out once.
  if (std::exception_ptr e = std::exchange(error_, nullptr)) std::rethrow_exception(e);
}

}  // namespace fk
