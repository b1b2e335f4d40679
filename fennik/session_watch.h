// SessionWatch: the desktop's signs that the user is away or the session is ending, heard the
// desktop's way through D-Bus, and the system's request to end the program.
//
// On the system bus, logind: `PrepareForSleep` of the manager and `Lock` of this process's
// session. On the session bus, the screen savers `org.freedesktop.ScreenSaver` and
// `org.gnome.ScreenSaver`: `ActiveChanged`, and the idle time from `GetSessionIdleTime`. It
// lives on the GUI thread; signals arrive through the event loop and every call it makes is
// asynchronous, so the window never waits for the bus. A service that is not there is skipped
// and named once in the log. It only tells: the window decides what a lock request does, and
// nothing here ever asks the user anything.
#pragma once

#include <QBasicTimer>
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSet>
#include <QString>
#include <cstdint>
#include <functional>

#include "fk_core/log_tag.h"

class QDBusMessage;
class QDBusPendingCallWatcher;
class QSocketNotifier;

namespace fk::app {

// `asked`: the user asked for every open vault to be locked (the tray's menu).
enum class LockReason { screen_locked, sleep, idle, asked };
// The log line that starts the locks done for `reason`: "螢幕鎖定 → 自動上鎖" and the like.
QString lock_reason_text(LockReason reason);

class SessionWatch : public QObject {
  Q_OBJECT

 public:
  // What to listen for; the settings file's options of the same meaning.
  struct Options {
    bool screen_lock = false;
    bool sleep = false;
    uint32_t idle_minutes = 0;  // 0: no idle lock
    bool operator==(const Options&) const = default;
  };

  // How long a sleep is held back at most for the locks it asked for. logind itself waits no
  // longer than its InhibitDelayMaxSec (5 s unless the system raised it); this bound only keeps
  // a lock that never reports from holding the inhibitor for the rest of the run.
  static constexpr int SLEEP_HOLD_MS = 20000;
  // The idle time is read at most this often, and once more when the limit is due.
  static constexpr int IDLE_POLL_MS = 30000;

  explicit SessionWatch(QObject* parent = nullptr);
  ~SessionWatch() override;
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Starts or stops listening to each source as the options say. The first call connects to
  // the buses; later calls only change what is listened to.
  void set_options(const Options& o);
  const Options& options() const { return opt_; }
  // The window's locks asked for by a sleep are over, whatever their outcome: the sleep may go
  // on. Without a sleep pending, nothing happens.
  void locks_done();
  // From now on SIGTERM and SIGHUP become endRequested instead of ending the process.
  void watch_end_requests();
  // The sleep inhibitor is held now.
  bool holds_sleep_inhibitor() const { return sleep_fd_.isValid(); }
  // No call of this watch awaits its answer: every service it asked about is listened to or
  // named missing.
  bool settled() const { return calls_ == 0; }

  // What could tell this process of the screen being locked: logind's session of it, or a
  // screen saver on the session bus. Unknown until they answered, and while a bus is switched
  // off on purpose (nothing is known of what it would carry).
  enum class ScreenLockSources { unknown, some, none };
  ScreenLockSources screen_lock_sources() const { return sources_; }
  // Asks the buses now, whatever the options, and watches for logind or a screen saver
  // starting later (a desktop that starts its saver after this program). Names nothing in the
  // log by itself: an option that is on does that. screenLockSourcesChanged says what it found.
  void find_screen_lock_sources();
  // Takes `s` as what was found, until the services answer otherwise (the pictures).
  void set_screen_lock_sources(ScreenLockSources s) {
    if (s == sources_) return;
    sources_ = s;
    emit screenLockSourcesChanged();
  }

 signals:
  // Lock every open vault, without asking anything.
  void lockAllRequested(fk::app::LockReason reason);
  // The system asks the program to end (SIGTERM, SIGHUP).
  void endRequested();
  // A line for the window's log, with its tag.
  void logLine(const QString& text, fk::LogTag tag);
  // screen_lock_sources() has changed.
  void screenLockSourcesChanged();

 protected:
  void timerEvent(QTimerEvent* e) override;

 private slots:
  void onPrepareForSleep(bool start);
  void onSessionLock();
  void onScreenSaverActive(bool active);

 private:
  void connect_buses();
  void find_session();
  void probe_screen_savers();
  // screen_lock_sources() anew from what the services answered.
  void update_sources();
  void take_sleep_inhibitor();
  void release_sleep_inhibitor();
  void poll_idle();
  void idle_reply(QDBusPendingCallWatcher* answer);
  // Names a missing service once per run; nothing when its bus is switched off.
  void missing(const QString& what, const QString& line);
  // Sends `m` on `bus` without waiting; `done` runs with the answer on the GUI thread.
  void call(QDBusConnection& bus, const QDBusMessage& m,
            std::function<void(QDBusPendingCallWatcher*)> done);

  Options opt_;
  bool connected_ = false;
  bool system_off_ = false, session_off_ = false;  // no such bus in this run, on purpose
  QString system_name_, session_name_;  // the names of this watch's own bus connections
  QDBusConnection system_{QString()};
  QDBusConnection session_{QString()};
  QString session_path_;  // logind's object of this process's session, once known
  QDBusUnixFileDescriptor sleep_fd_;
  bool taking_ = false;         // an Inhibit call is under way
  bool sleep_pending_ = false;  // a sleep waits for the window's locks
  // Timers without objects of their own: the window's children stay its own.
  QBasicTimer sleep_bound_;
  QBasicTimer idle_timer_;
  bool idle_polling_ = false;   // an idle time call is under way
  int idle_source_ = 0;         // 0: the screen saver's idle time; 1: GNOME's idle monitor
  bool idle_fired_ = false;     // this stretch of idleness has asked for its lock
  int savers_missing_ = 0;      // screen savers that did not answer
  // What the services answered of the screen lock: logind's session of this process, and the
  // screen savers; -1 while not known, 0 not there, 1 there.
  int session_found_ = -1, saver_found_ = -1;
  bool finding_session_ = false, probing_savers_ = false;  // their calls are under way
  bool sources_watched_ = false;                           // find_screen_lock_sources() was called
  ScreenLockSources sources_ = ScreenLockSources::unknown;
  QSet<QString> named_;         // the missing services already named in the log
  QSocketNotifier* end_notifier_ = nullptr;
  int calls_ = 0;  // calls under way
};

}  // namespace fk::app
