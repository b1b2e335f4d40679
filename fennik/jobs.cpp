// The job runner, and FKApp's use of it: a job (locking or opening a whole folder) runs on the
// runner's thread; it only posts messages and reads the stop flag, and each post asks the GUI
// thread by a queued event to take what was posted.
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <utility>

#include "fennik/app.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {
const char* const STOPPING = QT_TRANSLATE_NOOP("FKApp", "停止中…（做完目前這個檔案就停）");

bool on_gui_thread() {
  return QCoreApplication::instance() &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}
}  // namespace

void MsgQueue::put(Msg m) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(m));
}

std::optional<Msg> MsgQueue::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Msg m = std::move(items_.front());
  items_.pop_front();
  return m;
}

JobRunner::JobRunner(QObject* gui, std::function<void()> drain)
    : gui_(gui), drain_(std::move(drain)) {}

JobRunner::~JobRunner() {
  // A job still running is told to stop and waited for: nothing it uses may go first.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void JobRunner::start(std::function<void()> work) {
  join();  // the previous job has put its "done" already
  thread_ = std::thread(std::move(work));
}

void JobRunner::join() {
  if (thread_.joinable()) thread_.join();
}

void JobRunner::post(Msg m) {
  q_.put(std::move(m));
  // One queued drain takes all that was put before it runs: a burst of lines asks once.
  if (drain_asked_.exchange(true)) return;
  QMetaObject::invokeMethod(
      gui_,
      [this] {
        drain_asked_ = false;
        drain_();
      },
      Qt::QueuedConnection);
}

ProgressThrottle::ProgressThrottle(Clock now) : now_(std::move(now)) {
  if (!now_)
    now_ = [] {
      using namespace std::chrono;
      return duration<double>(system_clock::now().time_since_epoch()).count();
    };
}

bool ProgressThrottle::pass(uint64_t done, uint64_t total) {
  const double t = now_();
  if (t - last_ > 0.1 || done >= total) {
    last_ = t;
    return true;
  }
  return false;
}

void FKApp::_run(const QString& label, JobFn fn, DoneFn done) {
  _jobs.clear_cancel();
  _job_auto = std::exchange(_next_job_auto, false);
  _set_busy(true, label);
  // Everything the job uses is its own: the job function with what it captured, the throttle,
  // and the runner, which lives until the job's thread has been joined.
  auto work = [this, fn = std::move(fn), done = std::move(done)]() mutable {
    auto throttle = std::make_shared<ProgressThrottle>();
    Progress progress = [this, throttle](uint64_t n, uint64_t t) {
      if (!throttle->pass(n, t)) return;
      Msg m;
      m.kind = Msg::PROG;
      m.n = n;
      m.total = t;
      _jobs.post(std::move(m));
    };
    CancelFn stop = [this] { return _jobs.stopped(); };
    Msg m;
    m.kind = Msg::DONE;
    m.done = std::move(done);
    try {
      m.result = fn(progress, stop);
    } catch (...) {
      m.failure = std::current_exception();
    }
    _jobs.post(std::move(m));
  };
  if (sync) {
    work();
    _drain();
    return;
  }
  _jobs.start(std::move(work));
}

void FKApp::cancel() {
  _jobs.cancel();
  _prog_head = tr(STOPPING);
  if (lbl_prog) lbl_prog->setText(_prog_head);
}

void FKApp::_qlog(const std::string& text, LogTag tag) {
  if (_capturing && !_captured && tag != LogTag::plain && on_gui_thread()) _captured = text;
  if (on_gui_thread() && log) {
    log->write(QString::fromStdString(text), QString::fromLatin1(tag_name(tag)));
    return;
  }
  Msg m;
  m.kind = Msg::LOG;
  m.text = text;
  m.tag = tag;
  _jobs.post(std::move(m));
}



void FKApp::_set_busy(bool v, const QString& label) {
  busy = v;
  _prog_head = v ? label + QStringLiteral("…") : QString();
  _prog_size.clear();
  if (!body || !lbl_prog || !bar || !btn_cancel) return;
  if (btn_new) btn_new->set_enabled(!v);
  lbl_prog->setText(_prog_head);
  bar->setVisible(v);
  btn_cancel->setVisible(v);
  if (v) _draw_bar(0, 1);
  render();
}

void FKApp::_draw_bar(uint64_t n, uint64_t total) {
  _bar_n = n;
  _bar_total = total;
  if (!bar) return;
  const double t = total ? static_cast<double>(total) : 1.0;
  bar->set_fraction(std::min(1.0, static_cast<double>(n) / t));
}

void FKApp::_drain() {
  while (auto m = _jobs.take()) {
    switch (m->kind) {
      case Msg::PROG:
        _draw_bar(m->n, m->total);
        _prog_size = tr("　%1／%2")
                         .arg(QString::fromStdString(fmt_size(m->n)),
                              QString::fromStdString(fmt_size(m->total)));
        if (lbl_prog) lbl_prog->setText(_prog_head + _prog_size);
        break;
      case Msg::LOG:
        if (log) log->write(QString::fromStdString(m->text), QString::fromLatin1(tag_name(m->tag)));
        break;
      case Msg::DONE:
        // The worker put this as its last act: it ends now, if it has not already.
        _jobs.join();
        _set_busy(false);
        _capturing = true;
        _captured.reset();
        if (m->done) _safely([&] { m->done(std::move(m->result), m->failure); });
        _capturing = false;
        // The job changed a folder: the cards show it once read.
        _safely([this] { refresh(); });
        // A screen reader hears the end of every job, in its summary line.
        if (_captured && root) ui::announce(root, QString::fromStdString(*_captured));
        _announce_end();
        _run_pending();
        break;
    }
  }
}

// The user learns of a job's end from the desktop when it was not theirs to watch: started by a
// key, or ending while another window is active.
void FKApp::_announce_end() {
  const bool watching = root && root->isActiveWindow();
  if (!_captured || (watching && !_job_auto) || !notify) return;
  notify(app_name(), QString::fromStdString(*_captured));
  _captured.reset();
}

}  // namespace fk::app
