#include "fennik/worker.h"

namespace fk::app {

Worker::Worker(Guard guard) : guard_(std::move(guard)) {
  // A keyring prompt may hold one thread for as long as it is open: the others go on.
  pool_.setMaxThreadCount(4);
}

Worker::~Worker() {
  // The pool's threads post to `relay_`: they end before it goes. Deliveries still queued go
  // with it, undelivered.
  pool_.waitForDone();
}

void Worker::start(std::function<void()> fn) { pool_.start(std::move(fn)); }

void Worker::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(&relay_, std::move(fn), Qt::QueuedConnection);
}

}  // namespace fk::app
