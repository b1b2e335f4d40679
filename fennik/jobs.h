// Jobs: the window's part that runs a job (locking or opening a whole folder) and shows it: the
// busy state, the progress row with its stop button, and the log with what the job and the rest
// of the window say.
//
// Threads: construct, destroy and every member on the GUI thread, except log() and stopped(),
// which any thread may call (a job's function logs and reads the stop flag through them). A
// job's function runs on the runner's thread and uses only what it captured and these two.
// Lifetime: `root` and whatever the hooks use outlive the part's GUI-thread calls; the
// destructor stops a job still running and waits for its thread, so what the job's function
// captured must outlive the part.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fennik/job_runner.h"
#include "fk_core/log_tag.h"

class QDialog;
class QLabel;
class QWidget;

namespace ui {
class Btn;
class LogBox;
class ProgressBar;
}  // namespace ui

namespace fk::app {

class Jobs : public QObject {
 public:
  // What the rest of the window does around a job; each is called on the GUI thread.
  struct Hooks {
    // The window's last resort: runs the action, and what it throws becomes a line in the log.
    std::function<void(const std::function<void()>&)> safely;
    // The busy state changed while the progress row is shown (the buttons that start jobs).
    std::function<void(bool busy)> busy_changed;
    // A job ended and its done handler ran: the folders it changed are read again.
    std::function<void()> ended;
    // After that and its announcement: the next queued action may start a job.
    std::function<void()> idle;
    // True once the program has ended: nothing more is shown.
    std::function<bool()> gone;
  };
  // `sync`: the job runs on the GUI thread within run() (the tests and the self-check).
  Jobs(QWidget* root, bool sync, Hooks hooks);
  ~Jobs() override;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // ---- GUI thread
  // Starts the job: `fn` on the runner's thread, then `done` with its outcome on this thread.
  // The caller checks busy() first. The failures the last job listed (set_failures) go.
  void run(const QString& label, JobFn fn, DoneFn done);
  // The same for a job that counts its files: the row shows them, and the time left once the
  // progress lets it be estimated.
  void run_counted(const QString& label, CountedJobFn fn, DoneFn done);
  // The clock the jobs' progress is timed by (seconds); the tests give their own. Taken by
  // each job when it starts.
  void set_clock(ProgressThrottle::Clock now) { clock_ = std::move(now); }
  bool busy() const { return busy_; }
  // The stop button: the job stops after its current file.
  void cancel();
  // Stops a job still running and waits for its thread (the window goes).
  void end();
  // The busy state and the progress row as the job's label says; the tests and the pictures
  // set it without a job.
  void set_busy(bool v, const QString& label = {});
  void draw_bar(uint64_t n, uint64_t total);
  // Shows and handles the messages the job put so far.
  void drain();
  // The job started next is a key's or an away user's doing, not the user's: its end is
  // announced on the desktop even while the window is the active one.
  void set_next_automatic(bool automatic) { next_auto_ = automatic; }
  // What went wrong with single files in the job that just ended (its done handler says, with
  // the dialog's title): the row offers "詳細…", which lists them, until the next job starts.
  void set_failures(const QString& title, std::vector<ItemError> failures);
  const std::vector<ItemError>& failures() const { return failures_; }
  // The list of the failures: a table of file and reason, copyable (its button and Ctrl+C).
  QDialog* show_failures();
  QDialog* failures_dialog() const { return failures_dlg_; }
  // The failures as copied: a line for each, the file and the reason apart by a tab.
  QString failures_text() const;

  // How the end of a job is announced when nobody watched it; by default through the desktop's
  // notification service. notify() sends one such notice now (nothing without a notifier).
  using Notifier = std::function<void(const QString& title, const QString& body)>;
  void set_notifier(Notifier n) { notify_ = std::move(n); }
  void notify(const QString& title, const QString& body) const;

  // The progress row and the log, made anew with each body of the window: what the row showed
  // and the log held are shown again in the new ones. The widgets are children of `parent`.
  QWidget* make_progress_row(QWidget* parent);
  ui::LogBox* make_log(QWidget* parent);
  // The row shows the state again (after a new body was made).
  void show_state();
  QWidget* progress_row() const;
  QLabel* progress_label() const;
  ui::ProgressBar* bar() const;
  ui::Btn* stop_button() const;
  ui::Btn* details_button() const;
  ui::LogBox* log_box() const;

  // ---- any thread
  // A line of the log: written at once on the GUI thread, else posted to it.
  void log(const std::string& text, LogTag tag = LogTag::plain);
  // The stop button was pressed during the job, until the next job starts.
  bool stopped() const { return runner_.stopped(); }

 private:
  void announce_end();
  // The row without a job: the failures of the last one and "詳細…", or nothing.
  void show_failures_row();

  QPointer<QWidget> root_;
  bool sync_;
  Hooks hooks_;
  bool busy_ = false;
  QPointer<ui::LogBox> log_;
  QPointer<QWidget> prog_box_;
  QPointer<QLabel> lbl_prog_;
  QPointer<ui::Btn> btn_cancel_;
  QPointer<ui::ProgressBar> bar_;
  QPointer<ui::Btn> btn_details_;
  QPointer<QDialog> failures_dlg_;
  QString prog_head_;  // the progress label's first part
  QString prog_size_;  // and its sizes, files and time left, once progress was reported
  QString failures_title_;
  std::vector<ItemError> failures_;
  ProgressThrottle::Clock clock_;  // none: the system's
  uint64_t bar_n_ = 0, bar_total_ = 1;
  bool next_auto_ = false;
  bool job_auto_ = false;
  bool capturing_ = false;               // the done handler of a job is running
  std::optional<std::string> captured_;  // and this is the first line it logged
  Notifier notify_;
  // The job's thread, its messages and stop flag. Declared last: it goes first, waiting for the
  // job, whose function logs through this object.
  JobRunner runner_;
};

}  // namespace fk::app
