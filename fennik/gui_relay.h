// GuiRelay: a poke from any thread that runs a callable on the GUI thread, ordered after
// everything the poking thread did before it, for the thread sanitizer too. Qt's queued calls
// order them as well, but with locks the sanitizer cannot see, and the functor a queued call
// carries is made on one thread and read on the other: every handoff would look like a race,
// and a real one among ours would be lost among them.
//
// Threads: construct and destroy on the GUI thread; poke() from any thread while it lives. The
// callable runs on the GUI thread, once per event that reaches it (pokes may be coalesced by
// the caller; each poke posts one event).
#pragma once

#include <QEvent>
#include <QObject>
#include <functional>
#include <mutex>

namespace fk::app {

class GuiRelay : public QObject {
 public:
  explicit GuiRelay(std::function<void()> fn) : fn_(std::move(fn)) {}

  void poke();

 protected:
  bool event(QEvent* e) override;

 private:
  std::function<void()> fn_;
  std::mutex mu_;  // only its release and acquire matter: they order the poke for the sanitizer
};

}  // namespace fk::app
