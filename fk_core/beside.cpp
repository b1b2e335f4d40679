#include "fk_core/beside.h"

#include <utility>

#include "fk_core/platform/faults.h"

namespace fk {

Beside::~Beside() {
  if (thread_.joinable()) thread_.join();
}

void Beside::start(std::function<void()> work) {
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
  if (std::exception_ptr e = std::exchange(error_, nullptr)) std::rethrow_exception(e);
}

}  // namespace fk
