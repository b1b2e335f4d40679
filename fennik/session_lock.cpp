#include "fennik/session_lock.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QSpinBox>
#include <QStringList>
#include <QMetaObject>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "fennik/app.h"
#include "fk_core/errors.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

// Stands in for the window's message boxes while an automatic lock starts: nobody may be at the
// screen, so what a box would say goes to the log, and a question is answered with cancel.
class LogAsker : public Asker {
 public:
  explicit LogAsker(FKApp& app) : app_(app) {}
  void info(QWidget*, const QString& title, const QString& text) override { say(title, text, LogTag::dim); }
  void warning(QWidget*, const QString& title, const QString& text) override {
    say(title, text, LogTag::warn);
  }
  void error(QWidget*, const QString& title, const QString& text) override {
    say(title, text, LogTag::err);
  }
  Answer yes_no(QWidget*, const QString&, const QString&) override { return Answer::no; }
  Answer yes_no_cancel(QWidget*, const QString&, const QString&) override {
    return Answer::cancel;
  }
  Answer choose(QWidget*, const QString&, const QString&, const QString&, const QString&) override {
    return Answer::cancel;
  }

 private:
  void say(const QString& title, const QString& text, LogTag tag) {
    QString flat = text;
    flat.replace(QStringLiteral("\n\n"), FKApp::tr("　")).replace('\n', FKApp::tr("　"));
    app_.log(FKApp::tr("%1：%2").arg(title, flat).toStdString(), tag);
  }
  FKApp& app_;
};

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString idle_text(uint32_t minutes) { return FKApp::tr("閒置 %1 分鐘自動上鎖").arg(minutes); }

// The screen lock's box as what can tell a locked screen here allows: off, with the reason in
// its tooltip and for assistive technology, when nothing can. Its state, the setting, stays.
void show_screen_lock_sources(const SessionWatch* watch, QCheckBox* box) {
  if (!box) return;
  const bool none = watch && watch->screen_lock_sources() == SessionWatch::ScreenLockSources::none;
  const QString why =
      none ? FKApp::tr(
                 "這裡沒有東西會通知螢幕鎖定（找不到 systemd-logind 的工作階段，也找不到"
                 "螢幕保護程式）：這個選項在這台電腦上不會作用。")
           : QString();
  box->setEnabled(!none);
  box->setToolTip(why);
  box->setAccessibleDescription(why);
}

// The idle box's minutes: typed (taken with Enter or on leaving the field), stepped with the
// arrow and page keys, or set through assistive technology's value.
QSpinBox* idle_minutes_box(FKApp& app) {
  auto* spin = new QSpinBox(app.body());
  spin->setObjectName(QStringLiteral("idle_minutes"));
  spin->setRange(1, static_cast<int>(IDLE_LOCK_MAX_MINUTES));
  spin->setValue(static_cast<int>(
      app.session_lock() ? app.session_lock()->idle_minutes_offered()
                         : (app.settings().idle_lock_minutes ? app.settings().idle_lock_minutes
                                                             : SessionLock::IDLE_MINUTES_OFFERED)));
  // A number half typed ("1" of "15") is no choice yet.
  spin->setKeyboardTracking(false);
  spin->setAccessibleName(FKApp::tr("閒置幾分鐘後自動上鎖"));
  spin->setToolTip(FKApp::tr("閒置幾分鐘後自動上鎖（1–1440）"));
  spin->setFont(ui::f(10).qfont());
  spin->setStyleSheet(QStringLiteral("QSpinBox { color: %1; background: %2; border: 1px solid %3;"
                                     " padding: 1px 2px; min-width: %4px; }"
                                     "QSpinBox:focus { border: 1px solid %5; }")
                          .arg(ui::TEXT, ui::CARD, ui::LINE)
                          .arg(ui::px(44))
                          .arg(ui::GOLD));
  QObject::connect(spin, &QSpinBox::valueChanged, &app, [&app](int minutes) {
    app.safely([&] {
      if (app.session_lock()) app.session_lock()->choose_idle_minutes(static_cast<uint32_t>(minutes));
    });
  });
  return spin;
}

}  // namespace

SessionLock::SessionLock(FKApp& app) : QObject(&app), app_(app) {
  watch_ = new SessionWatch(this);
  connect(watch_, &SessionWatch::screenLockSourcesChanged, this, [this] {
    app_.safely([this] {
      if (QWidget* body = app_.body())
        show_screen_lock_sources(watch_, body->findChild<QCheckBox*>("lock_on_screen_lock"));
    });
  });
  connect(watch_, &SessionWatch::logLine, this,
          [this](const QString& text, LogTag tag) { app_.log(text.toStdString(), tag); });
  connect(watch_, &SessionWatch::lockAllRequested, this,
          [this](LockReason reason) { app_.safely([&] { lock_all(reason); }); });
  connect(watch_, &SessionWatch::endRequested, this, [this] { app_.safely([this] { end(); }); });
  if (app_.settings().idle_lock_minutes > 0) idle_offered_ = app_.settings().idle_lock_minutes;
  watch_->watch_end_requests();
  apply_options();
  // Whatever the option, its box says whether anything here can tell a locked screen.
  watch_->find_screen_lock_sources();
}

void SessionLock::timerEvent(QTimerEvent* e) {
  if (e->timerId() == wait_job_.timerId()) {
    if (app_.is_busy()) return;
    wait_job_.stop();
    app_.safely([this] { step(); });
  } else if (e->timerId() == end_bound_.timerId()) {
    end_bound_.stop();
    out_of_time_ = true;
    // The lock under way stops after its current file; what it and the rest leave plain is
    // said at the end, once no job runs.
    if (app_.is_busy()) app_.jobs().cancel();
    wait_job_.start(100, this);
  } else {
    QObject::timerEvent(e);
  }
}

void SessionLock::apply_options() {
  SessionWatch::Options o;
  o.screen_lock = app_.settings().lock_on_screen_lock;
  o.sleep = app_.settings().lock_before_sleep;
  o.idle_minutes = app_.settings().idle_lock_minutes;
  watch_->set_options(o);
}

void SessionLock::lock_all(LockReason reason) {
  if (app_.ended() || ending_) {
    if (reason == LockReason::sleep) watch_->locks_done();
    return;
  }
  // A view writes nothing, but shows the vault to whoever sits down: it ends first, and the
  // sleep waits for it too.
  const QString why = reason == LockReason::sleep  ? FKApp::tr("睡眠")
                      : reason == LockReason::idle ? FKApp::tr("閒置")
                                                   : FKApp::tr("螢幕鎖定");
  app_.browse().stop_all(why, [this, reason] { lock_open(reason); });
}

void SessionLock::lock_open(LockReason reason) {
  if (app_.ended() || ending_) {
    if (reason == LockReason::sleep) watch_->locks_done();
    return;
  }
  if (sweeping_) {
    app_.log(lock_reason_text(reason).toStdString(), LogTag::cmd);
    // The round under way takes every open folder, this one's too, and goes over them once
    // more at its end: a folder it tried before this request is tried again.
    again_ = true;
    return;
  }
  // What the folders hold now, read on the worker, decides.
  app_.vault_list().read_all_then([this, reason] {
    if (app_.ended() || ending_) {
      if (reason == LockReason::sleep) watch_->locks_done();
      return;
    }
    // Nothing open and nothing running: nothing to say either.
    if (!sweeping_ && !app_.is_busy() && app_.vault_list().open_folders().empty()) {
      if (reason == LockReason::sleep) watch_->locks_done();
      return;
    }
    app_.log(lock_reason_text(reason).toStdString(), LogTag::cmd);
    if (sweeping_) {
      again_ = true;
      return;
    }
    sweeping_ = true;
    tried_.clear();
    step();
  });
}

void SessionLock::end() {
  if (app_.ended() || ending_) return;
  ending_ = true;
  app_.log(log_text(FKApp::tr("收到結束要求：先把打開的資料夾上鎖再結束。")), LogTag::cmd);
  // Beside the locks: the program's end waits for the views as well (Closing::quit).
  app_.browse().stop_all(FKApp::tr("收到結束要求"));
  end_bound_.start(END_BOUND_MS, this);
  if (sweeping_) return;  // the round under way ends the program when it is done
  sweeping_ = true;
  tried_.clear();
  step();
}

void SessionLock::step() {
  if (app_.ended() || !sweeping_) return;
  if (app_.is_busy()) {
    // A lock of our own runs to its end, whatever that is (a lock refused for want of room
    // reports through no `then`); any other job is stopped cleanly first (an open under way
    // would only leave more plain files). The round goes on once the job ended.
    if (!own_job_) app_.jobs().cancel();
    if (!wait_job_.isActive()) wait_job_.start(100, this);
    return;
  }
  own_job_ = false;
  if (out_of_time_) {
    finish();
    return;
  }
  // Each step reads the folders anew on the worker, then goes on with what they hold.
  if (reading_) return;
  reading_ = true;
  app_.vault_list().read_all_then([this] {
    reading_ = false;
    lock_next();
  });
}

void SessionLock::lock_next() {
  if (app_.ended() || !sweeping_) return;
  // A job started while the folders were read (a key's): waited for as above.
  if (app_.is_busy() || out_of_time_) {
    step();
    return;
  }
  for (const std::string& path : app_.vault_list().open_folders()) {
    if (!tried_.insert(path).second) continue;
    auto reported = std::make_shared<bool>(false);
    // Nobody may be at the screen: until the round ends, what a box would say (a lock refused
    // for want of room says so when its job ends) goes to the log.
    if (!shown_ask_) {
      shown_ask_ = app_.asker();
      app_.set_asker(std::make_shared<LogAsker>(app_));
    }
    // Its end is told on the desktop as a key's lock is: the user is away. At the program's
    // end one notice says what is left instead.
    app_.jobs().set_next_automatic(!ending_);
    try {
      app_.open_lock().lock(path, [this, reported] {
        *reported = true;
        // After the job's report and the runner's own work on its end.
        QMetaObject::invokeMethod(
            this, [this] { app_.safely([this] { step(); }); }, Qt::QueuedConnection);
      });
    } catch (...) {
      // This folder's failure ends neither the round nor the program's end.
      app_.log("✘ " + failure_text(std::current_exception()), LogTag::err);
    }
    if (!app_.is_busy()) app_.jobs().set_next_automatic(false);
    // Started: its report goes on, and the round with it. Not started (its reason is in the
    // log): the next folder.
    if (app_.is_busy()) {
      own_job_ = true;
      if (!wait_job_.isActive()) wait_job_.start(100, this);
      return;
    }
    if (*reported) return;
  }
  finish();
}

void SessionLock::finish() {
  if (std::exchange(again_, false) && !ending_ && !out_of_time_ && !app_.ended()) {
    tried_.clear();
    step();
    return;
  }
  sweeping_ = false;
  own_job_ = false;
  wait_job_.stop();
  if (shown_ask_) app_.set_asker(std::exchange(shown_ask_, nullptr));
  watch_->locks_done();
  if (!ending_) return;
  end_bound_.stop();
  const std::vector<std::string> plain = app_.vault_list().open_folders();
  if (!plain.empty()) {
    QStringList paths;
    for (const auto& p : plain) {
      const std::string line = log_text(FKApp::tr("結束時仍是打開的（裡面是一般檔案）：%1"), {p});
      app_.log(line, LogTag::err);
      // The window goes in a moment; the session's journal keeps this line.
      std::fprintf(stderr, "%s\n", line.c_str());
      paths << qs(p);
    }
    app_.jobs().notify(app_name(),
                       FKApp::tr("結束時沒能上鎖，仍是打開的：\n%1").arg(paths.join('\n')));
  }
  app_.closing().quit();
}

void SessionLock::choose_idle_minutes(uint32_t minutes) {
  minutes = std::clamp<uint32_t>(minutes, 1, IDLE_LOCK_MAX_MINUTES);
  idle_offered_ = minutes;
  if (QWidget* body = app_.body())
    if (auto* box = body->findChild<QCheckBox*>(QStringLiteral("idle_lock_minutes")))
      box->setText(idle_text(minutes));
  Settings& s = app_.settings();
  if (s.idle_lock_minutes == 0 || s.idle_lock_minutes == minutes) return;
  s.idle_lock_minutes = minutes;
  app_.save();
  apply_options();
}

SessionLock* watch_session_locks(FKApp& app) { return new SessionLock(app); }

void add_session_options(FKApp& app, QVBoxLayout* col) {
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  const struct {
    const char* key;
    QString text;
    bool checked;
  } boxes[] = {
      {"lock_on_screen_lock", FKApp::tr("螢幕鎖定時自動上鎖"), app.settings().lock_on_screen_lock},
      {"lock_before_sleep", FKApp::tr("睡眠前自動上鎖"), app.settings().lock_before_sleep},
      {"idle_lock_minutes",
       idle_text(app.session_lock()
                     ? app.session_lock()->idle_minutes_offered()
                     : (app.settings().idle_lock_minutes ? app.settings().idle_lock_minutes
                                                         : SessionLock::IDLE_MINUTES_OFFERED)),
       app.settings().idle_lock_minutes > 0},
  };
  for (const auto& b : boxes) {
    auto* box = new QCheckBox(b.text, app.body());
    ui::style_check_box(box);
    box->setChecked(b.checked);
    const std::string key = b.key;
    // The state, however it changed (a click, Space, an assistive technology's Toggle action).
    QObject::connect(box, &QCheckBox::toggled, &app, [&app, key](bool on) {
      app.safely([&] {
        Settings& s = app.settings();
        if (key == "lock_on_screen_lock") {
          if (s.lock_on_screen_lock == on) return;
          s.lock_on_screen_lock = on;
        }
        if (key == "lock_before_sleep") {
          if (s.lock_before_sleep == on) return;
          s.lock_before_sleep = on;
        }
        if (key == "idle_lock_minutes") {
          if ((s.idle_lock_minutes > 0) == on) return;
          s.idle_lock_minutes =
              on ? (app.session_lock() ? app.session_lock()->idle_minutes_offered()
                                       : SessionLock::IDLE_MINUTES_OFFERED)
                 : 0;
        }
        app.save();
        if (app.session_lock()) app.session_lock()->apply_options();
      });
    });
    // Found by its key: the window's map of option boxes stays that of its own four.
    box->setObjectName(QString::fromUtf8(b.key));
    if (key == "lock_on_screen_lock")
      show_screen_lock_sources(app.session_lock() ? app.session_lock()->watch() : nullptr, box);
    row->addWidget(box);
    if (key == "idle_lock_minutes") {
      row->addSpacing(ui::px(4));
      row->addWidget(idle_minutes_box(app));
    }
    row->addSpacing(ui::px(12));
  }
  row->addStretch(1);
  col->addSpacing(ui::px(4));
  col->addLayout(row);
}

}  // namespace fk::app
