// The window's side of SessionWatch: what a lock request and an end request do to the open
// vaults, and the option boxes that say when to listen.
//
// Threads: GUI thread only; it reaches the window only through FKApp's public members (its
// parts, the settings record, the log, the asker's holder). Lifetime: the window's child.
#pragma once

#include <QBasicTimer>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fennik/asker.h"
#include "fennik/session_watch.h"

class QVBoxLayout;

namespace fk::app {

class FKApp;

class SessionLock : public QObject {
 public:
  // The longest an end request waits for locks before stopping the one under way; far below
  // the 90 s a system's shutdown gives a program before killing it.
  static constexpr int END_BOUND_MS = 30000;
  // The minutes the idle box offers when the settings file holds none.
  static constexpr uint32_t IDLE_MINUTES_OFFERED = 10;

  // Listens as the window's options say; lives as the window's child.
  explicit SessionLock(FKApp& app);
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  SessionWatch* watch() const { return watch_; }
  // The options as the settings record holds them now, given to the listener.
  void apply_options();
  // Ends every read-only view, then locks every open vault, one after another, without asking
  // anything; a job under way is stopped first. A request while locks run joins them. The
  // folders are read anew on the worker before each lock: what is open is what they hold then.
  void lock_all(LockReason reason);
  // The system asks the program to end: the locks, bounded in time, then the end; what stayed
  // plain is said in the log, on standard error and on the desktop.
  void end();
  // The minutes the idle box shows and turns on.
  uint32_t idle_minutes_offered() const { return idle_offered_; }
  // The minutes chosen beside the idle box (1 to IDLE_LOCK_MAX_MINUTES): the box offers them,
  // and while the idle lock is on they are written to the settings and listened for at once.
  void choose_idle_minutes(uint32_t minutes);

 protected:
  void timerEvent(QTimerEvent* e) override;

 private:
  // lock_all() once the views have ended.
  void lock_open(LockReason reason);
  // Reads the folders on the worker, then lock_next().
  void step();
  // Starts the lock of the next open folder not tried yet; finish() when there is none.
  void lock_next();
  void finish();
  FKApp& app_;
  SessionWatch* watch_ = nullptr;
  bool sweeping_ = false;
  bool ending_ = false;
  bool out_of_time_ = false;
  bool reading_ = false;  // step() waits for its read of the folders
  bool again_ = false;    // a request came during the round: it goes over the folders again
  std::set<std::string> tried_;  // the folders this round of locks has started on
  bool own_job_ = false;         // the job under way is a lock of this round
  // The window's own boxes while a round answers them into the log; none between rounds.
  std::shared_ptr<Asker> shown_ask_;
  // Timers without objects of their own: the window's children stay its own.
  QBasicTimer wait_job_;  // waits for a stopped job to end
  QBasicTimer end_bound_;
  uint32_t idle_offered_ = IDLE_MINUTES_OFFERED;
};

// Made once by the window's constructor.
SessionLock* watch_session_locks(FKApp& app);
// The row of the three option boxes, under the window's four: made with each body. Each box is
// named by its settings key ("lock_on_screen_lock", "lock_before_sleep", "idle_lock_minutes");
// beside the idle box, the spin box of its minutes ("idle_minutes").
void add_session_options(FKApp& app, QVBoxLayout* col);

}  // namespace fk::app
