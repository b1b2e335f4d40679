// Jobs: a job runs on the runner's thread; it only posts messages and reads the stop flag, and
// each post asks the GUI thread by a queued event to take what was posted.
#include "fennik/jobs.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QStringList>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "fennik/app.h"
#include "fennik/dialog.h"
#include "fennik/format.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {
const char* const STOPPING = QT_TRANSLATE_NOOP("FKApp", "停止中…（做完目前這個檔案就停）");

// Ctrl+C (the platform's copy keys) in a list: `copy` runs in place of the list's own copy,
// which takes the cell that has the focus only.
class CopyKeys : public QObject {
 public:
  CopyKeys(QObject* parent, std::function<void()> copy) : QObject(parent), copy_(std::move(copy)) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::ShortcutOverride && e->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    if (!key->matches(QKeySequence::Copy)) return false;
    e->accept();
    if (e->type() == QEvent::KeyPress) copy_();
    return true;
  }

 private:
  std::function<void()> copy_;
};

bool on_gui_thread() {
  return QCoreApplication::instance() &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}
}  // namespace

Jobs::Jobs(QWidget* root, bool sync, Hooks hooks)
    : root_(root), sync_(sync), hooks_(std::move(hooks)), runner_([this] {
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
  run_counted(
      label,
      [fn = std::move(fn)](const Progress& progress, const FileCount&, const CancelFn& stop) {
        return fn(progress, stop);
      },
      std::move(done));
}

namespace {
// What a job's progress reports last said, on the job's thread (the folder operations may also
// report from a thread of their own, hence the lock): the throttle lets a message through now
// and then, with the time left estimated from the bytes and files done.
struct Meter {
  explicit Meter(ProgressThrottle::Clock clock) : throttle(std::move(clock)) {}
  std::mutex mu;
  ProgressThrottle throttle;
  TimeLeft left;
  uint64_t n = 0, total = 0;
  std::optional<std::pair<uint64_t, uint64_t>> files;
  // The message to post, when the throttle lets this report through. `done`, `total`: the
  // report's own count, whose last one always gets through.
  std::optional<Msg> report(uint64_t done, uint64_t all) {
    if (!throttle.pass(done, all)) return std::nullopt;
    Msg m;
    m.kind = Msg::PROG;
    m.n = n;
    m.total = total;
    m.files = files;
    const uint64_t files_done = files ? files->first : 0, files_all = files ? files->second : 0;
    m.left = left.update(throttle.last(), work_of(n, files_done), work_of(total, files_all));
    return m;
  }
};
}  // namespace

void Jobs::run_counted(const QString& label, CountedJobFn fn, DoneFn done) {
  runner_.clear_cancel();
  job_auto_ = std::exchange(next_auto_, false);
  failures_.clear();
  failures_title_.clear();
  if (failures_dlg_) failures_dlg_->close();
  set_busy(true, label);
  // Everything the job uses is its own: the job function with what it captured, the meter,
  // and the runner, which lives until the job's thread has been joined.
  auto work = [this, fn = std::move(fn), done = std::move(done),
               meter = std::make_shared<Meter>(clock_)]() mutable {
    Progress progress = [this, meter](uint64_t n, uint64_t t) {
      std::optional<Msg> m;
      {
        std::lock_guard lock(meter->mu);
        meter->n = n;
        meter->total = t;
        m = meter->report(n, t);
      }
      if (m) runner_.post(std::move(*m));
    };
    FileCount files = [this, meter](uint64_t n, uint64_t t) {
      std::optional<Msg> m;
      {
        std::lock_guard lock(meter->mu);
        meter->files = {{n, t}};
        m = meter->report(n, t);
      }
      if (m) runner_.post(std::move(*m));
    };
    CancelFn stop = [this] { return runner_.stopped(); };
    Msg m;
    m.kind = Msg::DONE;
    m.done = std::move(done);
    try {
      m.result = fn(progress, files, stop);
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
  if (btn_details_) btn_details_->setVisible(!v && !failures_.empty());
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
      case Msg::PROG: {
        draw_bar(m->n, m->total);
        // The sizes once the job knows how much it reads; its files may be counted before.
        prog_size_ = m->total == 0 && m->files
                         ? QString()
                         : FKApp::tr("　%1／%2")
                               .arg(QString::fromStdString(fmt_size(m->n)),
                                    QString::fromStdString(fmt_size(m->total)));
        const bool all_done =
            m->n >= m->total && (!m->files || m->files->first >= m->files->second);
        if (m->files)
          prog_size_ += FKApp::tr("　%1").arg(
              QString::fromStdString(files_text(m->files->first, m->files->second)));
        if (m->left && !all_done)
          prog_size_ += FKApp::tr("　%1").arg(QString::fromStdString(time_left_text(*m->left)));
        if (lbl_prog_) lbl_prog_->setText(prog_head_ + prog_size_);
        break;
      }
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
  btn_cancel_ =
      new ui::Btn(prog_box_, FKApp::tr("停止"), [this] { cancel(); },
                  {.kind = ui::BtnKind::danger, .width = 70, .height = 28, .font_size = 9});
  btn_cancel_->hide();
  prog->addWidget(btn_cancel_);
  // Where the stop button was, once a job with failures ended.
  btn_details_ = new ui::Btn(
      prog_box_, FKApp::tr("詳細…"), [this] { hooks_.safely([this] { show_failures(); }); },
      {.kind = ui::BtnKind::ghost, .width = 80, .height = 28, .font_size = 9});
  btn_details_->setObjectName(QStringLiteral("details"));
  btn_details_->hide();
  prog->addWidget(btn_details_);
  return prog_box_;
}

void Jobs::set_failures(const QString& title, std::vector<ItemError> failures) {
  failures_title_ = title;
  failures_ = std::move(failures);
  if (!busy_) show_failures_row();
}

void Jobs::show_failures_row() {
  if (!lbl_prog_ || !btn_details_) return;
  btn_details_->setVisible(!failures_.empty());
  if (failures_.empty()) return;
  const QString text = FKApp::tr("⚠ %1：%2 個").arg(failures_title_).arg(failures_.size());
  lbl_prog_->setText(text);
  btn_details_->setAccessibleDescription(text);
}

QString Jobs::failures_text() const {
  QStringList lines;
  for (const ItemError& e : failures_)
    lines << QString::fromStdString(e.item) + '\t' + QString::fromStdString(e.reason);
  return lines.join('\n') + (lines.isEmpty() ? "" : "\n");
}

QDialog* Jobs::show_failures() {
  if (failures_.empty()) return nullptr;
  if (failures_dlg_) {
    failures_dlg_->raise();
    failures_dlg_->activateWindow();
    return failures_dlg_;
  }
  QDialog* dlg = make_dialog(root_, failures_title_, 640, 420);
  dlg->setObjectName(QStringLiteral("failures"));
  failures_dlg_ = dlg;
  auto* col = new QVBoxLayout(dlg);
  col->setContentsMargins(ui::px(18), ui::px(14), ui::px(18), ui::px(14));
  col->setSpacing(0);
  QLabel* heading =
      text_label(dlg, FKApp::tr("⚠ %1：%2 個").arg(failures_title_).arg(failures_.size()), ui::GOLD,
                 ui::f(12, true));
  heading->setTextFormat(Qt::PlainText);
  col->addWidget(heading);
  col->addSpacing(ui::px(8));

  auto* table = new QTableWidget(static_cast<int>(failures_.size()), 2, dlg);
  table->setObjectName(QStringLiteral("failure_list"));
  table->setAccessibleName(failures_title_);
  table->setHorizontalHeaderLabels({FKApp::tr("檔案"), FKApp::tr("原因")});
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table->setWordWrap(false);
  table->setFont(ui::f(10).qfont());
  table->horizontalHeader()->setFont(ui::f(10, true).qfont());
  table->horizontalHeader()->setStretchLastSection(true);
  table->setStyleSheet(
      QStringLiteral("QTableWidget { background: %1; color: %2; gridline-color: %3; border: none; "
                     "selection-background-color: %3; selection-color: %2; }"
                     "QTableWidget::item { padding: 0 %6px; }"
                     "QHeaderView::section { background: %4; color: %5; border: none; "
                     "padding: %6px; }"
                     "QTableWidget:focus { border: 1px solid %7; }")
          .arg(ui::CARD, ui::TEXT, ui::CARD_HI, ui::BG, ui::TEXT_DIM)
          .arg(ui::px(4))
          .arg(ui::GOLD));
  for (int i = 0; i < static_cast<int>(failures_.size()); ++i) {
    const ItemError& e = failures_[static_cast<size_t>(i)];
    auto* item = new QTableWidgetItem(QString::fromStdString(e.item));
    auto* why = new QTableWidgetItem(QString::fromStdString(e.reason));
    item->setToolTip(item->text());
    why->setToolTip(why->text());
    table->setItem(i, 0, item);
    table->setItem(i, 1, why);
  }
  table->resizeColumnToContents(0);
  table->setColumnWidth(0, std::min(table->columnWidth(0), ui::px(300)));
  col->addWidget(table, 1);
  col->addSpacing(ui::px(6));
  QLabel* msg = message_line(dlg, ui::f(9), 560);
  msg->setObjectName(QStringLiteral("message"));
  col->addWidget(msg);

  // The button copies the whole list; Ctrl+C in the list the rows chosen (all when none is),
  // not only the cell that has the focus.
  auto copy = [msg](const QString& text) {
    QGuiApplication::clipboard()->setText(text);
    const QString said = FKApp::tr("已複製到剪貼簿。");
    show_message(msg, said, ui::GREEN);
    ui::announce(msg, said);
  };
  auto copy_all = [this, copy] { copy(failures_text()); };
  auto copy_chosen = [this, table, copy] {
    QList<int> rows;
    for (const QModelIndex& row : table->selectionModel()->selectedRows()) rows << row.row();
    std::sort(rows.begin(), rows.end());
    if (rows.isEmpty()) return copy(failures_text());
    QString text;
    for (int r : rows) text += table->item(r, 0)->text() + '\t' + table->item(r, 1)->text() + '\n';
    copy(text);
  };
  table->installEventFilter(
      new CopyKeys(table, [this, copy_chosen] { hooks_.safely(copy_chosen); }));
  col->addSpacing(ui::px(10));
  auto* btn_copy =
      new ui::Btn(dlg, FKApp::tr("複製"), [this, copy_all] { hooks_.safely(copy_all); },
                  {.kind = ui::BtnKind::ghost, .width = 90, .height = 32});
  btn_copy->setObjectName(QStringLiteral("copy"));
  auto* btn_close = new ui::Btn(dlg, FKApp::tr("關閉"), [dlg] { dlg->close(); },
                                {.kind = ui::BtnKind::ghost, .width = 90, .height = 32});
  col->addLayout(button_row(btn_copy, btn_close));
  ui::set_dialog_buttons(dlg, btn_close, btn_close);
  QWidget::setTabOrder(table, btn_copy);
  QWidget::setTabOrder(btn_copy, btn_close);
  show_modal(dlg);
  table->setCurrentCell(0, 0);
  table->setFocus(Qt::OtherFocusReason);
  return dlg;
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
ui::Btn* Jobs::details_button() const { return btn_details_; }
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
  } else {
    show_failures_row();
  }
}

}  // namespace fk::app
