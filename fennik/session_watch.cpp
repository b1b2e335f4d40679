#include "fennik/session_watch.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <atomic>
#include <memory>

#include "fk_core/platform/end_request.h"

namespace fk::app {

namespace {

const QString LOGIN1 = QStringLiteral("org.freedesktop.login1");
const QString LOGIN1_PATH = QStringLiteral("/org/freedesktop/login1");
const QString MANAGER = QStringLiteral("org.freedesktop.login1.Manager");
const QString SESSION = QStringLiteral("org.freedesktop.login1.Session");
const QString FDO_SAVER = QStringLiteral("org.freedesktop.ScreenSaver");
const QString FDO_SAVER_PATH = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString GNOME_SAVER = QStringLiteral("org.gnome.ScreenSaver");
const QString GNOME_SAVER_PATH = QStringLiteral("/org/gnome/ScreenSaver");
const QString MUTTER_IDLE = QStringLiteral("org.gnome.Mutter.IdleMonitor");
const QString MUTTER_IDLE_PATH = QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core");
// Only marked for translation here, because static initialisation runs before a translator can be
// installed; the places that use it translate it when they report.
const char* const NO_LOGIND = QT_TRANSLATE_NOOP(
    "SessionWatch",
    "找不到 org.freedesktop.login1（systemd-logind）：睡眠和工作階段鎖定不會自動上鎖。");

// An address variable set to the empty text: this run has no such bus on purpose (the
// program's own checks run so, away from the desktop they were started from).
bool switched_off(const char* var) {
  return qEnvironmentVariableIsSet(var) && qEnvironmentVariableIsEmpty(var);
}

// The buses' addresses as libdbus finds them, read at every start; never the "autolaunch"
// that would start a bus of its own when the session has none.
QString system_bus_address() {
  if (qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS"))
    return qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
  return QStringLiteral("unix:path=/run/dbus/system_bus_socket");
}

QString session_bus_address() {
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"))
    return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  // Without an explicit address, the socket in the runtime directory is used if it exists:
  // /run/user/1000 gives unix:path=/run/user/1000/bus. Otherwise the empty result makes
  // connect_buses() leave the session side unconnected.
  const QString run = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!run.isEmpty() && QFileInfo::exists(run + QStringLiteral("/bus")))
    return QStringLiteral("unix:path=") + run + QStringLiteral("/bus");
  return {};
}

}  // namespace

QString lock_reason_text(LockReason reason) {
  switch (reason) {
    case LockReason::screen_locked:
      return QCoreApplication::translate("SessionWatch", "螢幕鎖定 → 自動上鎖");
    case LockReason::sleep:
      return QCoreApplication::translate("SessionWatch", "睡眠 → 自動上鎖");
    case LockReason::idle:
      return QCoreApplication::translate("SessionWatch", "閒置 → 自動上鎖");
    case LockReason::asked:
      return QCoreApplication::translate("SessionWatch", "系統匣 → 全部上鎖");
  }
  return {};
}

SessionWatch::SessionWatch(QObject* parent) : QObject(parent) {}

void SessionWatch::timerEvent(QTimerEvent* e) {
  if (e->timerId() == sleep_bound_.timerId()) {
    // A QBasicTimer repeats until stopped, so both branches stop theirs first to act as single
    // shots.
    sleep_bound_.stop();
    if (!sleep_pending_) return;
    emit logLine(QCoreApplication::translate("SessionWatch", "上鎖還沒做完，不再延後睡眠。"),
                 LogTag::warn);
    // Only the hold on the sleep ends here; locks still running are not cancelled.
    locks_done();
  } else if (e->timerId() == idle_timer_.timerId()) {
    idle_timer_.stop();
    poll_idle();
  } else {
    QObject::timerEvent(e);
  }
}

SessionWatch::~SessionWatch() {
  // The inhibitor goes with the last copy of its descriptor: ours.
  sleep_fd_ = QDBusUnixFileDescriptor();
  // The members' handles are dropped before the names are disconnected, since a connection stays
  // open while a QDBusConnection still refers to it. The names are empty if connect_buses() never
  // ran.
  system_ = QDBusConnection(QString());
  session_ = QDBusConnection(QString());
  if (!system_name_.isEmpty()) QDBusConnection::disconnectFromBus(system_name_);
  if (!session_name_.isEmpty()) QDBusConnection::disconnectFromBus(session_name_);
}

void SessionWatch::connect_buses() {
  if (connected_) return;
  // Set even if connecting fails below, so this object tries the buses once; later code checks
  // isConnected() instead.
  connected_ = true;
  // Connections of its own, under names no other part uses: the buses are found anew for each
  // watch, and closing them ends every subscription with it.
  static std::atomic<int> serial{0};
  // Qt keeps connections by name for the whole process, and connecting under a name in use would
  // return the existing one; the serial keeps two watches apart.
  const int n = ++serial;
  system_name_ = QStringLiteral("fennik-session-watch-system-%1").arg(n);
  session_name_ = QStringLiteral("fennik-session-watch-session-%1").arg(n);
  system_off_ = switched_off("DBUS_SYSTEM_BUS_ADDRESS");
  session_off_ = switched_off("DBUS_SESSION_BUS_ADDRESS");
  if (const QString a = system_bus_address(); !a.isEmpty())
    system_ = QDBusConnection::connectToBus(a, system_name_);
  if (const QString a = session_bus_address(); !a.isEmpty())
    session_ = QDBusConnection::connectToBus(a, session_name_);

  if (system_.isConnected())
    system_.connect(LOGIN1, LOGIN1_PATH, MANAGER, QStringLiteral("PrepareForSleep"), this,
                    SLOT(onPrepareForSleep(bool)));
  if (session_.isConnected()) {
    // KDE's screen saver answers on both paths.
    for (const QString& path : {FDO_SAVER_PATH, QStringLiteral("/ScreenSaver")})
      session_.connect(FDO_SAVER, path, FDO_SAVER, QStringLiteral("ActiveChanged"), this,
                       SLOT(onScreenSaverActive(bool)));
    session_.connect(GNOME_SAVER, GNOME_SAVER_PATH, GNOME_SAVER, QStringLiteral("ActiveChanged"),
                     this, SLOT(onScreenSaverActive(bool)));
  }
}

void SessionWatch::set_options(const Options& o) {
  const Options old = opt_;
  // Stored before the steps below, because poll_idle() and the reply handlers read opt_, not the
  // argument.
  opt_ = o;
  // With everything off and no bus opened yet there is nothing to undo. Once connected, the rest
  // must run so that switching off takes effect.
  if (!o.screen_lock && !o.sleep && o.idle_minutes == 0 && !connected_) return;
  connect_buses();
  // Only the change from off to on does work. Switching off leaves the subscriptions in place; the
  // signal handlers check opt_ themselves.
  if (o.screen_lock && !old.screen_lock) {
    find_session();
    probe_screen_savers();
  }
  if (o.sleep && !old.sleep) take_sleep_inhibitor();
  // While a sleep is pending the inhibitor stays until locks_done(), so that locks already under
  // way can finish first.
  if (!o.sleep && old.sleep && !sleep_pending_) release_sleep_inhibitor();
  // A new limit starts a new stretch of idleness. If a poll is still unanswered, poll_idle()
  // returns at once and that answer is judged by the new limit.
  if (o.idle_minutes != old.idle_minutes) {
    idle_timer_.stop();
    idle_fired_ = false;
    if (o.idle_minutes > 0) poll_idle();
  }
}

void SessionWatch::missing(const QString& what, const QString& line) {
  // These three keys belong to the system bus, any other to the session bus. A bus switched off on
  // purpose is not reported, and each key is reported once per watch.
  const bool system = what == LOGIN1 || what == SESSION || what == QStringLiteral("Inhibit");
  if ((system ? system_off_ : session_off_) || named_.contains(what)) return;
  named_.insert(what);
  emit logLine(line, LogTag::dim);
}

void SessionWatch::call(QDBusConnection& bus, const QDBusMessage& m,
                        std::function<void(QDBusPendingCallWatcher*)> done) {
  ++calls_;
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(m), this);
  // The watcher is a child of this object and the object is also the connection's context, so
  // `done` cannot run after destruction. It is deleted later because its own signal is still being
  // delivered.
  connect(w, &QDBusPendingCallWatcher::finished, this,
          [this, done = std::move(done)](QDBusPendingCallWatcher* answered) {
            answered->deleteLater();
            done(answered);
            --calls_;
          });
}

// ---- logind: the session's Lock and the sleep inhibitor ---------------------------------------

void SessionWatch::find_session() {
  if (!session_path_.isEmpty() || finding_session_) return;
  if (!system_.isConnected()) {
    session_found_ = 0;
    update_sources();
    if (opt_.screen_lock) missing(LOGIN1, QCoreApplication::translate("SessionWatch", NO_LOGIND));
    return;
  }
  QDBusMessage m = QDBusMessage::createMethodCall(LOGIN1, LOGIN1_PATH, MANAGER,
                                                  QStringLiteral("GetSessionByPID"));
  m << static_cast<uint>(QCoreApplication::applicationPid());
  finding_session_ = true;
  call(system_, m, [this](QDBusPendingCallWatcher* reply) {
    finding_session_ = false;
    const QDBusPendingReply<QDBusObjectPath> r = *reply;
    if (r.isError()) {
      session_found_ = 0;
      update_sources();
      // Named only for the option that listens for it (the answer may come for the look at
      // what can tell a screen lock alone).
      if (!opt_.screen_lock) return;
      if (r.error().type() == QDBusError::ServiceUnknown)
        missing(LOGIN1, QCoreApplication::translate("SessionWatch", NO_LOGIND));
      else
        missing(SESSION, QCoreApplication::translate(
                             "SessionWatch",
                             "這個程式不在 logind 的工作階段裡：螢幕鎖定只從螢幕保護程式得知。"));
      return;
    }
    session_path_ = r.value().path();
    session_found_ = 1;
    update_sources();
    system_.connect(LOGIN1, session_path_, SESSION, QStringLiteral("Lock"), this,
                    SLOT(onSessionLock()));
  });
}

void SessionWatch::take_sleep_inhibitor() {
  // taking_ covers the time between the request and its answer, when sleep_fd_ is not valid yet;
  // without it a quick second call would ask for a second inhibitor.
  if (sleep_fd_.isValid() || taking_) return;
  if (!system_.isConnected()) {
    missing(LOGIN1, QCoreApplication::translate("SessionWatch", NO_LOGIND));
    return;
  }
  taking_ = true;
  QDBusMessage m =
      QDBusMessage::createMethodCall(LOGIN1, LOGIN1_PATH, MANAGER, QStringLiteral("Inhibit"));
  // A delay inhibitor: the sleep waits for the locks, never longer than logind allows.
  m << QStringLiteral("sleep") << QCoreApplication::translate("FKApp", "Zorvan-資料夾加密")
    << QCoreApplication::translate("SessionWatch", "睡眠前先把打開的加密資料夾上鎖")
    << QStringLiteral("delay");
  call(system_, m, [this](QDBusPendingCallWatcher* reply) {
    // Cleared before any return below, so that a refused or discarded answer does not block the
    // next attempt.
    taking_ = false;
    const QDBusPendingReply<QDBusUnixFileDescriptor> r = *reply;
    if (r.isError()) {
      if (r.error().type() == QDBusError::ServiceUnknown)
        missing(LOGIN1, QCoreApplication::translate("SessionWatch", NO_LOGIND));
      else
        missing(QStringLiteral("Inhibit"),
                QCoreApplication::translate(
                    "SessionWatch", "logind 不讓程式延後睡眠（%1）：睡眠前的上鎖可能來不及做完。")
                    .arg(r.error().message()));
      return;
    }
    // Turned off meanwhile, or already asleep: the descriptor closes with the reply.
    if (!opt_.sleep || sleep_pending_) return;
    // logind holds the sleep back for as long as this descriptor stays open; storing it is what
    // keeps the delay in force.
    sleep_fd_ = r.value();
  });
}

void SessionWatch::release_sleep_inhibitor() { sleep_fd_ = QDBusUnixFileDescriptor(); }

void SessionWatch::onPrepareForSleep(bool start) {
  if (!start) {
    // Awake again: the next sleep is held back as this one was.
    sleep_pending_ = false;
    sleep_bound_.stop();
    if (opt_.sleep) take_sleep_inhibitor();
    return;
  }
  // A repeated announcement for the same sleep starts no second round and does not extend the
  // bound.
  if (!opt_.sleep || sleep_pending_) return;
  // Set first: the window may report the locks done before the signal returns.
  sleep_pending_ = true;
  // If the locks take longer than SLEEP_HOLD_MS, timerEvent() gives the inhibitor back without
  // them.
  sleep_bound_.start(SLEEP_HOLD_MS, this);
  emit lockAllRequested(LockReason::sleep);
}

void SessionWatch::locks_done() {
  // The window reports here after rounds begun for other reasons too, such as a screen lock. With
  // no sleep pending, the inhibitor must stay held for the next one.
  if (!sleep_pending_) return;
  sleep_bound_.stop();
  release_sleep_inhibitor();
  // Stays pending until the wake-up: a second report or the bound must not take the inhibitor
  // again while the system goes to sleep.
}

void SessionWatch::onSessionLock() {
  if (opt_.screen_lock) emit lockAllRequested(LockReason::screen_locked);
}

// ---- the screen savers ------------------------------------------------------------------------

void SessionWatch::probe_screen_savers() {
  if (!session_.isConnected()) {
    saver_found_ = 0;
    update_sources();
    if (opt_.screen_lock)
      missing(
          QStringLiteral("session bus"),
          QCoreApplication::translate(
              "SessionWatch", "沒有工作階段 D-Bus：螢幕鎖定只從 logind 得知，閒置時間無從得知。"));
    return;
  }
  if (probing_savers_) return;  // the answers under way are named as the options are then
  probing_savers_ = true;
  savers_missing_ = 0;
  const std::pair<QString, QString> savers[] = {{FDO_SAVER, FDO_SAVER_PATH},
                                                {GNOME_SAVER, GNOME_SAVER_PATH}};
  auto answered = std::make_shared<int>(0);
  for (const auto& [service, path] : savers) {
    call(session_,
         QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetActive")),
         [this, answered](QDBusPendingCallWatcher* reply) {
           if (!reply->isError()) saver_found_ = 1;
           // One of the two is enough; a desktop has only one of them as a rule.
           if (reply->isError() && ++savers_missing_ == 2) {
             if (saver_found_ != 1) saver_found_ = 0;
             if (opt_.screen_lock)
               missing(QStringLiteral("screen saver"),
                       QCoreApplication::translate(
                           "SessionWatch",
                           "找不到螢幕保護程式（org.freedesktop.ScreenSaver、"
                           "org.gnome.ScreenSaver）：螢幕鎖定只從 logind 得知。"));
           }
           if (++*answered == 2) probing_savers_ = false;
           update_sources();
         });
  }
}

void SessionWatch::find_screen_lock_sources() {
  if (sources_watched_) return;
  sources_watched_ = true;
  connect_buses();
  // A service that starts later is one more source: a saver by its name alone, logind once it
  // knows this process's session.
  if (session_.isConnected()) {
    auto* savers = new QDBusServiceWatcher(this);
    savers->setConnection(session_);
    savers->setWatchMode(QDBusServiceWatcher::WatchForRegistration);
    savers->setWatchedServices({FDO_SAVER, GNOME_SAVER});
    connect(savers, &QDBusServiceWatcher::serviceRegistered, this, [this] {
      saver_found_ = 1;
      update_sources();
    });
  }
  if (system_.isConnected()) {
    auto* logind =
        new QDBusServiceWatcher(LOGIN1, system_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(logind, &QDBusServiceWatcher::serviceRegistered, this, [this] { find_session(); });
  }
  find_session();
  probe_screen_savers();
}

void SessionWatch::update_sources() {
  ScreenLockSources now = ScreenLockSources::unknown;
  if (session_found_ == 1 || saver_found_ == 1)
    now = ScreenLockSources::some;
  else if (session_found_ == 0 && saver_found_ == 0 && !system_off_ && !session_off_)
    now = ScreenLockSources::none;
  if (now == sources_) return;
  sources_ = now;
  emit screenLockSourcesChanged();
}

void SessionWatch::onScreenSaverActive(bool active) {
  // The end of the screen saver needs no action. One screen lock may arrive by several ways,
  // logind's Lock included; the window joins such requests into the round under way.
  if (active && opt_.screen_lock) emit lockAllRequested(LockReason::screen_locked);
}

// ---- idle time --------------------------------------------------------------------------------

void SessionWatch::poll_idle() {
  if (opt_.idle_minutes == 0 || idle_polling_) return;
  if (!session_.isConnected()) {
    missing(QStringLiteral("idle"),
            QCoreApplication::translate(
                "SessionWatch", "得不到閒置時間（沒有工作階段 D-Bus）：閒置自動上鎖無法使用。"));
    return;
  }
  idle_polling_ = true;
  // The screen saver's idle time (KDE's and others'), else GNOME's idle monitor; both in
  // milliseconds.
  const QDBusMessage m =
      idle_source_ == 0
          ? QDBusMessage::createMethodCall(FDO_SAVER, FDO_SAVER_PATH, FDO_SAVER,
                                           QStringLiteral("GetSessionIdleTime"))
          : QDBusMessage::createMethodCall(MUTTER_IDLE, MUTTER_IDLE_PATH, MUTTER_IDLE,
                                           QStringLiteral("GetIdletime"));
  call(session_, m, [this](QDBusPendingCallWatcher* reply) { idle_reply(reply); });
}

void SessionWatch::idle_reply(QDBusPendingCallWatcher* answer) {
  idle_polling_ = false;
  if (opt_.idle_minutes == 0) return;
  const QDBusMessage reply = answer->reply();
  // Exactly one argument that converts to a number counts as an answer; an error reply or another
  // shape counts as a failure of this source.
  bool ok = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1;
  const quint64 idle_ms = ok ? reply.arguments().front().toULongLong(&ok) : 0;
  if (!ok) {
    if (idle_source_ == 0) {
      // The first failure moves on to the idle monitor for the rest of this object's life. If that
      // fails too, no timer is started, and polling rests until the idle minutes are changed.
      idle_source_ = 1;
      poll_idle();
      return;
    }
    missing(QStringLiteral("idle"),
            QCoreApplication::translate(
                "SessionWatch",
                "螢幕保護程式不提供閒置時間（GetSessionIdleTime）：閒置自動上鎖無法使用。"));
    return;
  }
  // Widened before multiplying: in 32 bits the product would wrap from 71583 minutes on.
  const quint64 limit = quint64{opt_.idle_minutes} * 60000;
  quint64 next = IDLE_POLL_MS;
  if (idle_ms >= limit) {
    // Once per stretch of idleness: the user coming back starts a new one.
    if (!idle_fired_) {
      idle_fired_ = true;
      emit lockAllRequested(LockReason::idle);
    }
  } else {
    idle_fired_ = false;
    // Polls sooner when the limit is near, with a second added so that the next poll falls past
    // it. With 10 minutes set and 590000 ms idle, 10000 ms remain, so the next poll comes after
    // 11000 ms unless IDLE_POLL_MS is shorter.
    next = std::min<quint64>(next, limit - idle_ms + 1000);
  }
  idle_timer_.start(static_cast<int>(next), this);
}

// ---- the system's request to end --------------------------------------------------------------

void SessionWatch::watch_end_requests() {
  if (end_notifier_) return;
  const int fd = platform::end_request_fd();
  // Without a descriptor the program goes on, but endRequested is never emitted; the log line
  // tells the user so.
  if (fd < 0) {
    emit logLine(QCoreApplication::translate(
                     "SessionWatch", "無法攔下結束訊號：系統結束程式時，打開的資料夾不會先上鎖。"),
                 LogTag::warn);
    return;
  }
  end_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  // The notifier runs this in the event loop, where locking and logging are possible, unlike in a
  // signal handler. Readability alone is not enough: take_end_requests() decides whether an end
  // was asked for.
  connect(end_notifier_, &QSocketNotifier::activated, this, [this, fd] {
    if (platform::take_end_requests(fd)) emit endRequested();
  });
}

}  // namespace fk::app
