// Jobs: a job runs on the runner's thread; it only posts messages and reads the stop flag, and
// each post asks the GUI thread by a queued event to take what was posted.
#include "fennik/jobs.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <utility>

#include "fennik/app.h"
#include "fennik/format.h"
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

Jobs::Jobs(QWidget* root, bool sync, Hooks hooks)
    : root_(root),
      sync_(sync),
      hooks_(std::move(hooks)),
      runner_(this, [this] {
        // Once the program ends, nothing more is shown.
        if (!root_ || hooks_.gone()) return;
        hooks_.safely([this] { drain(); });
      }) {}

Jobs::~Jobs() { end(); }

void Jobs::end() {
  // A job still running is told to stop and waited for: nothing it uses may go first.
  runner_.cancel();
  runner_.join();
}

void Jobs::run(const QString& label, JobFn fn, DoneFn done) {
  runner_.clear_cancel();
  job_auto_ = std::exchange(next_auto_, false);
  set_busy(true, label);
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
      runner_.post(std::move(m));
    };
    CancelFn stop = [this] { return runner_.stopped(); };
    Msg m;
    m.kind = Msg::DONE;
    m.done = std::move(done);
    try {
      m.result = fn(progress, stop);
    } catch (...) {
      m.failure = std::current_exception();
    }
    runner_.post(std::move(m));
  };
  if (sync_) {
    work();
    drain();
    return;
  }
  runner_.start(std::move(work));
}

void Jobs::cancel() {
  runner_.cancel();
  prog_head_ = FKApp::tr(STOPPING);
  if (lbl_prog_) lbl_prog_->setText(prog_head_);
}

void Jobs::log(const std::string& text, LogTag tag) {
  // Asked first: capturing_ and captured_ belong to the GUI thread, and a worker's line must
  // not even read them.
  const bool gui = on_gui_thread();
  if (gui && capturing_ && !captured_ && tag != LogTag::plain) captured_ = text;
  if (gui && log_) {
    log_->write(QString::fromStdString(text), QString::fromLatin1(tag_name(tag)));
    return;
  }
  Msg m;
  m.kind = Msg::LOG;
  m.text = text;
  m.tag = tag;
  runner_.post(std::move(m));
}

void Jobs::set_busy(bool v, const QString& label) {
  busy_ = v;
  prog_head_ = v ? label + QStringLiteral("…") : QString();
  prog_size_.clear();
  if (!lbl_prog_ || !bar_ || !btn_cancel_) return;
  lbl_prog_->setText(prog_head_);
  bar_->setVisible(v);
  btn_cancel_->setVisible(v);
  if (v) draw_bar(0, 1);
  if (hooks_.busy_changed) hooks_.busy_changed(v);
}

void Jobs::draw_bar(uint64_t n, uint64_t total) {
  bar_n_ = n;
  bar_total_ = total;
  if (!bar_) return;
  const double t = total ? static_cast<double>(total) : 1.0;
  bar_->set_fraction(std::min(1.0, static_cast<double>(n) / t));
}

void Jobs::drain() {
  while (auto m = runner_.take()) {
    switch (m->kind) {
      case Msg::PROG:
        draw_bar(m->n, m->total);
        prog_size_ = FKApp::tr("　%1／%2")
                         .arg(QString::fromStdString(fmt_size(m->n)),
                              QString::fromStdString(fmt_size(m->total)));
        if (lbl_prog_) lbl_prog_->setText(prog_head_ + prog_size_);
        break;
      case Msg::LOG:
        if (log_)
          log_->write(QString::fromStdString(m->text), QString::fromLatin1(tag_name(m->tag)));
        break;
      case Msg::DONE:
        // The worker put this as its last act: it ends now, if it has not already.
        runner_.join();
        set_busy(false);
        capturing_ = true;
        captured_.reset();
        if (m->done) hooks_.safely([&] { m->done(std::move(m->result), m->failure); });
        capturing_ = false;
        // The job changed a folder: the cards show it once read.
        hooks_.safely(hooks_.ended);
        // A screen reader hears the end of every job, in its summary line.
        if (captured_ && root_) ui::announce(root_, QString::fromStdString(*captured_));
        announce_end();
        hooks_.idle();
        break;
    }
  }
}

void Jobs::notify(const QString& title, const QString& body) const {
  if (notify_) notify_(title, body);
}

// The user learns of a job's end from the desktop when it was not theirs to watch: started by a
// key, or ending while another window is active.
void Jobs::announce_end() {
  const bool watching = root_ && root_->isActiveWindow();
  if (!captured_ || (watching && !job_auto_) || !notify_) return;
  notify_(app_name(), QString::fromStdString(*captured_));
  captured_.reset();
}

QWidget* Jobs::make_progress_row(QWidget* parent) {
  prog_box_ = new QWidget(parent);
  prog_box_->setAutoFillBackground(true);
  QPalette pal = prog_box_->palette();
  pal.setColor(QPalette::Window, QColor(ui::BG));
  prog_box_->setPalette(pal);
  prog_box_->setMinimumHeight(ui::px(28));
  auto* prog = new QHBoxLayout(prog_box_);
  prog->setContentsMargins(0, 0, 0, 0);
  prog->setSpacing(0);
  lbl_prog_ = new QLabel(QString(), prog_box_);
  lbl_prog_->setFont(ui::f(10).qfont());
  lbl_prog_->setStyleSheet(
      QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(ui::WARN)));
  lbl_prog_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  prog->addWidget(lbl_prog_);
  prog->addSpacing(ui::px(10));
  bar_ = new ui::ProgressBar(prog_box_);
  bar_->setFixedHeight(ui::px(10));
  bar_->hide();
  prog->addWidget(bar_, 1);
  prog->addSpacing(ui::px(10));
  btn_cancel_ = new ui::Btn(
      prog_box_, FKApp::tr("停止"), [this] { cancel(); }, "danger", 70, 28, 9, 9);
  btn_cancel_->hide();
  prog->addWidget(btn_cancel_);
  return prog_box_;
}

ui::LogBox* Jobs::make_log(QWidget* parent) {
  const QString old = log_ ? log_->txt->toPlainText() : QString();
  log_ = new ui::LogBox(parent, 5);
  log_->setFixedHeight(log_->txt->minimumHeight());  // five lines; the list takes what is left
  if (!old.isEmpty()) log_->write(old, "dim");
  return log_;
}

QWidget* Jobs::progress_row() const { return prog_box_; }
QLabel* Jobs::progress_label() const { return lbl_prog_; }
ui::ProgressBar* Jobs::bar() const { return bar_; }
ui::Btn* Jobs::stop_button() const { return btn_cancel_; }
ui::LogBox* Jobs::log_box() const { return log_; }

void Jobs::show_state() {
  // A new row during a job shows the same progress again.
  const QString head = prog_head_, size = prog_size_;
  const uint64_t n = bar_n_, total = bar_total_;
  set_busy(busy_);
  if (busy_) {
    prog_head_ = head;
    prog_size_ = size;
    if (lbl_prog_) lbl_prog_->setText(head + size);
    draw_bar(n, total);
  }
}

}  // namespace fk::app
