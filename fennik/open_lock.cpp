// OpenLock: opening a vault and locking it, and the password and PIN dialog.
#include "fennik/open_lock.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <atomic>
#include <memory>
#include <optional>

#include "fennik/app.h"
#include "fennik/asker.h"
#include "fennik/dialog.h"
#include "fennik/dialog_record.h"
#include "fennik/jobs.h"
#include "fennik/key_cache.h"
#include "fennik/secret_field.h"
#include "fennik/vault_flow.h"
#include "fennik/vault_list.h"
#include "fennik/worker.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/sync_names.h"
#include "fk_core/views.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

QString qs(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The options every folder operation of a job takes alike (LockOptions, OpenOptions,
// CheckOptions): its lines go to the job part's log, its counts to the job's row.
template <typename Options>
Options job_options(Jobs* jobs, const Progress& progress, const FileCount& files,
                    const CancelFn& stop) {
  Options opt;
  opt.log = [jobs](const std::string& text, LogTag tag) { jobs->log(text, tag); };
  opt.progress = progress;
  opt.files = files;
  opt.cancel = stop;
  return opt;
}

}  // namespace

OpenLock::OpenLock(QObject* ctx, QWidget* root, Worker& work, Jobs& jobs, VaultList& list,
                   KeyCache& cache, const Settings& s, const std::shared_ptr<Asker>& ask,
                   Hooks hooks)
    : ctx_(ctx),
      root_(root),
      work_(work),
      jobs_(jobs),
      list_(list),
      cache_(cache),
      s_(s),
      ask_(ask),
      hooks_(std::move(hooks)) {}

bool OpenLock::despite_sync(const std::string& path, bool lock) {
  const auto read = list_.states().find(path);
  if (read == list_.states().end() || !read->second.first.sync.any()) return true;
  const QString title = lock ? FKApp::tr("還在同步？上鎖") : FKApp::tr("還在同步？打開");
  const QString text =
      qs(sync_question(platform::file_name(path), read->second.first.sync, lock)) + "\n\n" +
      (lock ? FKApp::tr("還是要現在上鎖嗎？") : FKApp::tr("還是要現在打開嗎？"));
  return ask_->yes_no(root_, title, text) == Answer::yes;
}

void OpenLock::open(const std::string& path, bool explore, bool by_user) {
  if (jobs_.busy()) return;
  if (by_user && !despite_sync(path, false)) return;
  const QString title = FKApp::tr("打開「%1」").arg(qs(platform::file_name(path)));
  prove(path, title,
        [this, path, explore](const VaultRecord& v, const SecretBytes& priv, OpenedVia via) {
          unlock(path, v, priv, via, explore);
        });
}

void OpenLock::prove(const std::string& path, const QString& title, KeyThen then) {
  std::shared_ptr<VaultRecord> v;
  try {
    v = std::make_shared<VaultRecord>(load_vault(path));
  } catch (const VaultError& e) {
    jobs_.log(e.what(), LogTag::err);
    return;
  }
  try {
    KeyAttempt k = try_plugged_key(*v, hooks_.keys());
    if (k.outcome == KeyTry::opened) {
      cache_.remember(*v, *k.priv);
      then(*v, *k.priv, OpenedVia::key);
      return;
    }
    if (k.outcome == KeyTry::refused) jobs_.log(key_refused_text(), LogTag::warn);
  } catch (const std::exception& e) {
    // Nothing but WrongSecret is expected from a key; anything else is said, and the other
    // ways are tried.
    jobs_.log(e.what(), LogTag::err);
  }
  if (const std::optional<SecretBytes> priv = cache_.find(v->id())) {
    then(*v, *priv, OpenedVia::cache);
    return;
  }
  ask_secret(path, v, title,
             [v, then = std::move(then)](const SecretBytes& priv, OpenedVia via) {
               then(*v, priv, via);
             });
}

void OpenLock::unlock(const std::string& path, const VaultRecord& v, const SecretBytes& priv,
                      OpenedVia via, bool explore) {
  // A job may have started while the dialog was open; the key stays remembered.
  if (jobs_.busy()) return;
  const std::string name = platform::file_name(path);
  const LogLine start = open_start_line(name, via);
  jobs_.log(start.text, start.tag);
  jobs_.run_counted(
      FKApp::tr("正在打開「%1」").arg(qs(name)),
      [jobs = &jobs_, path, v, priv](const Progress& progress, const FileCount& files,
                                     const CancelFn& stop) -> JobResult {
        OpenOptions opt = job_options<OpenOptions>(jobs, progress, files, stop);
        return unlock_folder(path, v, priv, opt);
      },
      [this, path, name, explore](std::optional<JobResult> r, std::exception_ptr failure) {
        const bool stopped = jobs_.stopped();
        if (failure || !r || !std::holds_alternative<OpenResult>(*r)) {
          const LogLine l = open_failed_line(failure_text(failure));
          jobs_.log(l.text, l.tag);
        } else {
          const OpenResult& res = std::get<OpenResult>(*r);
          for (const auto& l : open_summary(name, res)) jobs_.log(l.text, l.tag);
          jobs_.set_failures(FKApp::tr("沒解開的加密檔"), res.errors);
          // The file manager only for a complete open that the user asked for.
          if (res.errors.empty() && explore && !stopped) hooks_.explore(path);
        }
        list_.render();
      });
}

void OpenLock::lock(const std::string& path, std::function<void()> then, bool by_user) {
  if (jobs_.busy()) return;
  if (by_user && !despite_sync(path, true)) return;
  std::optional<VaultRecord> loaded;
  try {
    loaded = load_vault(path);
  } catch (const VaultError& e) {
    jobs_.log(e.what(), LogTag::err);
    return;
  }
  const VaultRecord v = std::move(*loaded);
  const std::string name = platform::file_name(path);
  const LogLine start = lock_start_line(name);
  const std::string id = v.id();
  // The options as they stand now: the job is fixed when it starts.
  const bool wipe = s_.wipe, protect = s_.guard;
  // The sync tool whose folder holds this one, found on the job's thread and read by the done
  // handler, which the job part calls after the job has ended.
  auto synced_by = std::make_shared<std::optional<std::string>>();
  // Whether overwriting reaches the old blocks is read by the job, before it overwrites
  // anything (mount table, sysfs, the disk: not on this thread); said once per vault.
  const bool tell_reach = wipe && !wipe_told_.count(id);
  auto told = std::make_shared<std::atomic<bool>>(false);
  // The free-space check needs the whole folder walked: it is made in the lock's own walk, on
  // the worker, and a refusal is the job's outcome. Only a lock that passes it says that it
  // starts.
  jobs_.run_counted(
      FKApp::tr("正在上鎖「%1」").arg(qs(name)),
      [jobs = &jobs_, path, v, wipe, protect, start, synced_by, tell_reach, told](
          const Progress& progress, const FileCount& files, const CancelFn& stop) -> JobResult {
        *synced_by = sync_root_above(path);
        // The start line, and before any byte is overwritten what the wipe can reach here.
        const auto say_start = [&] {
          jobs->log(start.text, start.tag);
          if (tell_reach)
            if (const std::string why = wipe_reach_text(path); !why.empty()) {
              jobs->log(why, LogTag::warn);
              *told = true;
            }
        };
        LockOptions opt = job_options<LockOptions>(jobs, progress, files, stop);
        opt.wipe = wipe;
        opt.protect = protect;
        // The room it needs is judged from the lock's own walk, before anything changes.
        std::optional<SpaceCheck> refusal;
        bool said = false;
        opt.starting = [&](uint64_t largest) {
          const SpaceCheck space{largest, free_space(path)};
          if (!space.enough()) {
            refusal = space;
            return false;
          }
          say_start();
          said = true;
          return true;
        };
        try {
          LockResult r = lock_folder(path, v, opt);
          if (r.refused) return *refusal;
          return r;
        } catch (...) {
          if (!said) say_start();  // as a lock that started, then failed
          throw;
        }
      },
      [this, path, name, id, synced_by, told, then = std::move(then)](
          std::optional<JobResult> r, std::exception_ptr failure) {
        if (*told) wipe_told_.insert(id);
        if (r && std::holds_alternative<SpaceCheck>(*r)) {
          // Not started: nothing was locked, the key stays proven and `then` does not run.
          const std::vector<LogLine> why = space_lines(std::get<SpaceCheck>(*r));
          ask_->warning(root_, FKApp::tr("空間不夠"),
                        qs(why[0].text) + "\n\n" + qs(why[1].text) + "\n" + qs(why[2].text));
          return;
        }
        const bool stopped = jobs_.stopped();
        // Whatever the outcome, the next open of this vault proves the secret again.
        cache_.forget(id);
        if (failure || !r || !std::holds_alternative<LockResult>(*r)) {
          const LogLine l = lock_failed_line(failure_text(failure));
          jobs_.log(l.text, l.tag);
        } else {
          const LockResult& res = std::get<LockResult>(*r);
          for (const auto& l : lock_summary(name, res, s_.guard, stopped)) jobs_.log(l.text, l.tag);
          jobs_.set_failures(FKApp::tr("沒鎖成功的檔案"), res.errors);
          // Once in a run for each folder: the other devices are still plain.
          if (*synced_by && res.files + res.dirs > 0 && told_synced_.insert(path).second) {
            const LogLine l = synced_lock_line(name, **synced_by);
            jobs_.log(l.text, l.tag);
          }
        }
        list_.render();
        if (then) then();
      });
}

void OpenLock::check(const std::string& path, const VaultRecord& v, const SecretBytes& priv) {
  if (jobs_.busy()) return;
  const std::string name = platform::file_name(path);
  const LogLine start = check_start_line(name);
  jobs_.log(start.text, start.tag);
  jobs_.run_counted(
      FKApp::tr("正在檢查「%1」").arg(qs(name)),
      [jobs = &jobs_, path, v, priv](const Progress& progress, const FileCount& files,
                                     const CancelFn& stop) -> JobResult {
        CheckOptions opt = job_options<CheckOptions>(jobs, progress, files, stop);
        return check_folder(path, v, priv, opt);
      },
      [this, name](std::optional<JobResult> r, std::exception_ptr failure) {
        if (failure || !r || !std::holds_alternative<CheckResult>(*r)) {
          const LogLine l = check_failed_line(failure_text(failure));
          jobs_.log(l.text, l.tag);
          return;
        }
        const CheckResult& res = std::get<CheckResult>(*r);
        for (const auto& l : check_summary(name, res)) jobs_.log(l.text, l.tag);
        jobs_.set_failures(FKApp::tr("有問題的加密檔"), res.bad);
      });
}

// Everything the dialog's actions use: they hold it, so that an action may run to its end
// even when the copy it was called through goes away with the closing dialog.
struct OpenLock::SecretForm {
  OpenLock* part = nullptr;
  QPointer<QObject> alive;  // the window, which owns the part
  QPointer<QDialog> dlg;
  std::string path;
  std::shared_ptr<VaultRecord> v;
  SecretThen then;
  bool pin_mode = false;
  bool checking = false;  // a check runs
  bool pin_off = false;   // the PIN was discarded: its button stays off
  ui::Btn* btn_pin = nullptr;
  ui::Btn* btn_pw = nullptr;
  ui::Btn* ok = nullptr;
  ui::Btn* cancel = nullptr;
  QLabel* prompt = nullptr;
  ui::Entry* entry = nullptr;
  QLabel* msg = nullptr;
};

QDialog* OpenLock::ask_secret(const std::string& path, std::shared_ptr<VaultRecord> v,
                              const QString& title, SecretThen then) {
  QDialog* dlg = make_dialog(root_, title, 480, 300, hooks_.screen_size());
  const bool has_pin = v->has_pin();
  dlg->setObjectName(QStringLiteral("ask_secret"));
  const bool live = hooks_.live_session();
  const bool pin_usable = has_pin && !live;

  auto st = std::make_shared<SecretForm>();
  st->part = this;
  st->alive = ctx_;
  st->dlg = dlg;
  st->path = path;
  st->v = std::move(v);
  st->then = std::move(then);

  auto* col = new QVBoxLayout(dlg);
  col->setContentsMargins(ui::px(20), 0, ui::px(20), 0);
  col->setSpacing(0);
  col->addSpacing(ui::px(16));
  QLabel* heading = text_label(dlg, title, ui::GOLD, ui::f(13, true));
  heading->setTextFormat(Qt::PlainText);
  heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long name is cut
  col->addWidget(heading);
  col->addSpacing(ui::px(6));
  add_secret_modes(st, col, pin_usable, has_pin && live);
  add_secret_entry(*st, col);

  // A copy of `st` for the call: see SecretForm.
  auto submit = [st] { st->part->check_secret(st); };
  st->ok = new ui::Btn(dlg, FKApp::tr("確定"), submit,
                       {.kind = ui::BtnKind::primary, .width = 100, .height = 34});
  st->cancel = new ui::Btn(dlg, FKApp::tr("取消"), [dlg] { dlg->close(); },
                           {.kind = ui::BtnKind::ghost, .width = 90, .height = 34});
  // Enter in the field (or anywhere no button has the focus) submits; Escape cancels.
  add_answer_row(dlg, col, st->ok, st->cancel, 14);

  switch_mode(*st, pin_usable);
  hooks_.record_dialog({dlg, {st->entry}, nullptr, submit});
  show_modal(dlg);
  st->entry->setFocus();
  return dlg;
}

void OpenLock::switch_mode(SecretForm& st, bool pin) {
  st.pin_mode = pin;
  st.prompt->setText(pin ? FKApp::tr("輸入 PIN（6～12 碼數字）") : FKApp::tr("輸入密碼"));
  if (st.btn_pin) {
    st.btn_pin->_kind = pin ? ui::BtnKind::primary : ui::BtnKind::ghost;
    st.btn_pin->_draw();
    st.btn_pin->set_checked(pin);
  }
  st.btn_pw->_kind = pin ? ui::BtnKind::ghost : ui::BtnKind::primary;
  st.btn_pw->_draw();
  st.btn_pw->set_checked(!pin);
  st.entry->clear();
  st.entry->setFocus();
}

void OpenLock::set_secret_buttons(SecretForm& st, bool on) {
  for (ui::Btn* b : {st.btn_pin, st.btn_pw, st.ok, st.cancel})
    if (b) b->set_enabled(on && !(b == st.btn_pin && st.pin_off));
}

void OpenLock::add_secret_modes(const std::shared_ptr<SecretForm>& st, QVBoxLayout* col,
                                bool pin_usable, bool pin_not_here) {
  QDialog* dlg = st->dlg;
  auto* modes = new QHBoxLayout();
  modes->setSpacing(0);
  if (pin_usable) {
    st->btn_pin = new ui::Btn(dlg, "PIN", [st] { switch_mode(*st, true); },
                              {.kind = ui::BtnKind::ghost, .width = 80, .height = 30});
    modes->addWidget(st->btn_pin);
    modes->addSpacing(ui::px(6));
  }
  st->btn_pw = new ui::Btn(dlg, FKApp::tr("密碼"), [st] { switch_mode(*st, false); },
                           {.kind = ui::BtnKind::ghost, .width = 80, .height = 30});
  modes->addWidget(st->btn_pw);
  if (pin_not_here) {
    modes->addSpacing(ui::px(8));
    QLabel* why = text_label(dlg, qs(pin_not_in_winpe_text()), ui::TEXT_FAINT, ui::f(9));
    why->setObjectName(QStringLiteral("winpe"));
    modes->addWidget(why);
    modes->addSpacing(ui::px(8));
  }
  modes->addStretch(1);
  col->addLayout(modes);
}

void OpenLock::add_secret_entry(SecretForm& st, QVBoxLayout* col) {
  QDialog* dlg = st.dlg;
  col->addSpacing(ui::px(10));
  st.prompt = text_label(dlg, {}, ui::TEXT_DIM, ui::f(10));
  col->addWidget(st.prompt);
  col->addSpacing(ui::px(4));
  auto* field = new SecretField(dlg, 30, ui::f(13), 4);
  st.entry = field->entry();
  st.prompt->setBuddy(st.entry);
  col->addLayout(field->layout());
  col->addSpacing(ui::px(6));
  st.msg = message_line(dlg, ui::f(10), 430);
  st.msg->setObjectName(QStringLiteral("message"));
  col->addWidget(st.msg);
}

void OpenLock::check_secret(std::shared_ptr<SecretForm> d) {
  if (d->checking || !d->dlg) return;
  SecretBytes text = typed(d->entry);
  show_message(d->msg, FKApp::tr("驗證中…"), ui::WARN);
  d->checking = true;
  set_secret_buttons(*d, false);
  const bool pin_mode = d->pin_mode;
  auto copy = std::make_shared<VaultRecord>(*d->v);
  work_.run(
      d->dlg,
      [path = d->path, copy, text = std::move(text), pin_mode]() mutable {
        SecretAttempt a =
            pin_mode ? try_pin(path, *copy, text.view()) : try_password(*copy, text.view());
        text.wipe();
        return a;
      },
      [this, d, copy, pin_mode](SecretAttempt a) { secret_checked(*d, *copy, pin_mode, a); },
      // A dialog closed while its check ran has been given up: its outcome is not wanted.
      [d] { return d->dlg && d->dlg->isVisible() && d->alive; });
}

void OpenLock::secret_checked(SecretForm& d, VaultRecord& copy, bool pin_mode, SecretAttempt& a) {
  d.checking = false;
  *d.v = std::move(copy);
  if (a.outcome == SecretTry::opened) {
    const SecretBytes priv = std::move(*a.priv);
    cache_.remember(*d.v, priv);
    d.entry->clear();
    d.dlg->close();
    d.then(priv, pin_mode ? OpenedVia::pin : OpenedVia::password);
    return;
  }
  set_secret_buttons(d, true);
  const LogLine why = failure_line(a);
  show_message(d.msg, qs(why.text), ui::ERR);
  ui::announce(d.msg, qs(why.text));
  switch (a.outcome) {
    case SecretTry::pin_discarded:
      d.pin_off = true;
      if (d.btn_pin) d.btn_pin->set_enabled(false);
      switch_mode(d, false);
      list_.refresh({d.path});  // the card's badges still offer the PIN
      break;
    case SecretTry::pin_unusable:
      switch_mode(d, false);
      break;
    default:
      d.entry->clear();
      d.entry->setFocus();
      break;
  }
}

}  // namespace fk::app
