// FKApp: the main window of the program, composed of parts that own their state.
//
// The parts, each in its own header, are given what they use at construction (references and
// hooks) and talk to each other only through those:
//   Jobs (jobs.h)            the job runner, the busy state, the progress row and the log.
//   VaultList (vault_list.h) the listed folders, what the worker last read of each, the cards,
//                            and the deletion guard the option asks of the locked ones.
//   KeyWatch (key_watch.h)   the plugged USB keys, searched for on the worker, and the automatic
//                            opens and locks a change of them asks for.
//   OpenLock (open_lock.h)   opening a vault (with the password and PIN dialog) and locking it.
//   CreateFlow (create_flow.h) making a folder a vault and listing one that is already; the
//                            key derivations run on the worker.
//   VaultSettings (vault_settings.h) the settings dialog of one vault and its changes, each
//                            made on the worker.
//   KeyCache (key_cache.h)   the private keys proven in this run.
//   Browse (browse.h)        read-only views of locked vaults, mounted on the worker.
//   Closing (closing.h)      the end of the program, with the open vaults locked first.
//   SessionLock (session_lock.h) the locks on the desktop's signs of the user being away.
//   Tray (tray.h)            the icon in the desktop's tray, and closing the window into it.
// The window itself (window.cpp) lays out its body, keeps the settings record and the option
// boxes, and records the dialog that holds its input.
//
// Threads: everything runs on the GUI thread except a job's function, on the job part's thread,
// and the work given to the worker (see worker.h), whose results come back as queued calls.
// Lifetime: the parts are members, declared after what they use; the job part is declared last,
// so that it goes first, stopping a job still running and waiting for its thread.
#pragma once

#include <QCheckBox>
#include <QCoreApplication>
#include <QDate>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QSize>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "fennik/asker.h"
#include "fennik/browse.h"
#include "fennik/closing.h"
#include "fennik/create_flow.h"
#include "fennik/dialog_record.h"
#include "fennik/format.h"
#include "fennik/job_runner.h"
#include "fennik/jobs.h"
#include "fennik/key_cache.h"
#include "fennik/key_watch.h"
#include "fennik/open_lock.h"
#include "fennik/ops.h"
#include "fennik/vault_flow.h"
#include "fennik/vault_list.h"
#include "fennik/vault_settings.h"
#include "fennik/worker.h"
#include "fk_core/folder.h"
#include "fk_core/keys.h"
#include "fk_core/settings.h"
#include "fk_core/vault.h"

class QLabel;
class QTimer;

namespace ui {
class Btn;
class Entry;
class LogBox;
class ProgressBar;
class ScrollList;
}  // namespace ui

namespace fk::app {

// The window's texts are written in Chinese and shown through Qt's translation system (context
// "FKApp" throughout the window's files), in the language fk::lang::install chose.
inline constexpr const char* APP_NAME_SOURCE = QT_TRANSLATE_NOOP("FKApp", "Zorvan-資料夾加密");
inline const QString APP_NAME = QString::fromUtf8(APP_NAME_SOURCE);
// APP_NAME in the language in force ("Zorvan Folder Encryption" in English). Any thread, as
// are the other texts here and FKApp::tr.
QString app_name();
// An ideographic space, "更新:" and the date without leading zeros ("　更新:2025-3-7"), in the
// language in force.
QString build_suffix_for(const QDate& date);
// The suffix for the executable's last-modification date; "" when it cannot be read.
QString _build_suffix();
// app_name() with the build suffix: the main window's title.
QString APP_TITLE();

// A window text, already translated, with values in place of %1, %2 … (each value's own text
// is never read for marks), as UTF-8 for the log.
std::string log_text(const QString& pattern, std::initializer_list<std::string_view> values = {});

// The screen the window is fitted to; the real one unless given.
struct ScreenInfo {
  QSize size;
  double dpi = 96;
};

class SessionLock;
class Tray;

struct Extras {
  std::optional<ScreenInfo> screen;
  std::shared_ptr<Asker> ask;  // QtAsker when none
  // The key scan's fallback period, for what the mount watcher cannot see (a drive whose key
  // folder changes without a mount).
  int key_poll_ms = 2000;
};

class FKApp : public QObject {
  Q_DECLARE_TR_FUNCTIONS(FKApp)

 public:
  FKApp(QWidget* root, std::shared_ptr<Ops> ops = nullptr, bool sync = false,
        std::optional<ScryptParams> prm = std::nullopt, bool poll = true, Extras extras = {});
  ~FKApp() override;
  FKApp(const FKApp&) = delete;
  FKApp& operator=(const FKApp&) = delete;

  // ---- the parts; GUI thread (each header says what of its part any thread may call)
  Jobs& jobs() { return jobs_; }
  VaultList& vault_list() { return list_; }
  KeyWatch& key_watch() { return keys_; }
  OpenLock& open_lock() { return open_lock_; }
  KeyCache& key_cache() { return cache_; }
  Closing& closing() { return closing_; }
  Browse& browse() { return browse_; }
  CreateFlow& create_flow() { return create_; }
  VaultSettings& settings_flow() { return settings_; }
  // Locks on the desktop's signs of the user being away (session_lock.h); the window's child.
  SessionLock* session_lock() const { return session_; }
  // The icon in the desktop's tray and its menu (tray.h); the window's child.
  Tray* tray() const { return tray_; }
  // Runs the checks, keyring calls and drive reads off the GUI thread.
  Worker& worker() { return work_; }

  // ---- what the parts share; GUI thread unless said
  // The settings record as the window last wrote it; a change is written with save().
  Settings& settings() { return s_; }
  // Writes the settings record; says so in the log when it cannot.
  void save();
  // The last resort of every slot, timer callback, button command and dialog handler of the
  // window: runs `act`, and whatever it throws becomes an "err" line in the log with the
  // failure's text; the window goes on. Any thread that may log.
  void safely(const std::function<void()>& act) noexcept;
  // A line of the log; any thread.
  void log(const std::string& text, LogTag tag = LogTag::plain) { jobs_.log(text, tag); }
  // A job runs: the buttons that start one are off.
  bool is_busy() const { return jobs_.busy(); }
  // The program has ended (closing.h): no timer, no queued action, no message any more.
  bool ended() const { return closing_.ended(); }
  // The listed folders, in list order.
  const std::vector<std::string>& vaults() const { return list_.vaults(); }
  // The message boxes; a round of automatic locks answers them into the log for a while.
  const std::shared_ptr<Asker>& asker() const { return ask_; }
  void set_asker(std::shared_ptr<Asker> a) { ask_ = std::move(a); }
  Ops& ops() { return *ops_; }
  // The session is a live system started from another disk: a PIN cannot be used there and the
  // settings file may not be writable. Read at construction; the tests and the pictures set it.
  bool live_session() const { return pe_; }
  void set_live_session(bool on) { pe_ = on; }
  // The dialog that holds the window's input while it is open (false when none is).
  const DialogRecord& dialog() const { return dlg_; }

  // ---- the window's own actions
  void zoom(double d);
  // The option box `key` (a key of OPTIONS) changed its state, by whatever means: the setting
  // takes the box's state (without a box, the setting flips). Nothing happens when the setting
  // holds that state already.
  void toggle(const std::string& key);
  // Shows the folder in the file manager.
  void explore(const std::string& path);
  // Makes the window's body anew (a change of zoom).
  void build_body();

  // ---- the window's widgets, as the current body has them
  QWidget* root() const { return root_; }
  QWidget* body() const { return body_; }
  QCheckBox* option_box(const std::string& key) const;
  const std::map<std::string, QPointer<QCheckBox>>& option_boxes() const { return vars_; }
  ui::Btn* new_button() const;
  ui::Btn* add_button() const;
  QLabel* footer_line() const;
  ui::Btn* zoom_in_button() const;
  ui::Btn* zoom_out_button() const;
  // The geometry given to the window at construction.
  QRect fitted() const { return fitted_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // At start: a screen too low for the window at the stored zoom shrinks it for this run.
  void fit_screen();
  // The part of the screen a window may take: the given screen's whole size, else the real
  // screen's available geometry.
  QRect available() const;
  // After a zoom step: the window grows (never shrinks) towards its designed size at the new
  // zoom and the width its rows need, within the screen; what it cannot hold scrolls.
  void grow();
  // The window's least size at the zoom in force, never more than the screen holds.
  void set_minimum();
  // Tab goes through the window as it reads: the two buttons at the top, the list and its
  // cards' buttons, the options, the stop button (or the failures' "詳細…"), the log, the zoom
  // buttons. Cards and the
  // stop button are made after the rest, so the order is set after every render.
  void tab_order();
  // The window's screen size when it was given, for placing dialogs.
  std::optional<QSize> screen_size() const;
  // The wipe option's tooltip and accessible description: what it does, and where among the
  // listed folders (as last read) its zeros cannot reach the old blocks, and what protects
  // there instead.
  void show_wipe_reach();
  // The busy state changed: the buttons that start a job follow it.
  void busy_changed(bool busy);
  // Records the dialog in `dlg_` until it is gone.
  void record_dialog(DialogRecord d);
  // After each drawing of the cards: the keyboard order, the tray's states.
  void drawn();
  // True once the program has ended or the window is gone: the parts do nothing more.
  bool gone() const { return closing_.ended() || !root_; }

  // ---- fields, in the order construction sets them
  QPointer<QWidget> root_;
  std::shared_ptr<Ops> ops_;
  bool sync_ = false;
  std::optional<ScryptParams> prm_;
  std::shared_ptr<Asker> ask_;
  std::optional<ScreenInfo> screen_;
  Settings s_;
  bool pe_ = false;
  int key_poll_ms_ = 2000;  // the key search's fallback period
  QPointer<QWidget> body_;
  // Holds the body: it scrolls where the window is smaller than the body's least size (a large
  // zoom on a small screen), so nothing is cut.
  QPointer<QScrollArea> frame_;
  DialogRecord dlg_;

  // Widgets of the current body.
  std::map<std::string, QPointer<QCheckBox>> vars_;
  QPointer<ui::Btn> btn_new_;
  QPointer<ui::Btn> btn_add_;
  QPointer<QLabel> footer_;
  QPointer<ui::Btn> btn_zoom_in_, btn_zoom_out_;
  QRect fitted_;

  // The window's child, made by the constructor.
  SessionLock* session_ = nullptr;
  Tray* tray_ = nullptr;

  // Results of the worker come back only while this object lives; it waits for its work when
  // the window goes.
  Worker work_{[this](const std::function<void()>& act) { safely(act); }};
  KeyCache cache_;
  // The listed folders and their cards; its reads and guard changes are delivered to this
  // object on `work_`.
  VaultList list_{
      this,
      root_,
      work_,
      jobs_,
      s_,
      ask_,
      VaultList::Hooks{[this](const std::string& p) { open_lock_.open(p, true, true); },
                       [this](const std::string& p) { explore(p); },
                       [this](const std::string& p) { settings_.open(p); },
                       [this](const std::string& p, std::function<void()> then) {
                         open_lock_.lock(p, std::move(then), true);
                       },
                       [this]() -> const std::vector<PluggedKey>& { return keys_.keys(); },
                       [this] { save(); }, [this] { drawn(); },
                       [this](const std::function<void()>& act) { safely(act); },
                       [this] { return ended(); },
                       [this](const std::string& p) { browse_.start(p); },
                       [this](const std::string& p) { browse_.stop(p); },
                       [this](const std::string& p) { return browse_.shown(p); }}};
  OpenLock open_lock_{
      this,
      root_,
      work_,
      jobs_,
      list_,
      cache_,
      s_,
      ask_,
      OpenLock::Hooks{[this]() -> const std::vector<PluggedKey>& { return keys_.keys(); },
                      [this](const std::string& p) { explore(p); },
                      [this](DialogRecord d) { record_dialog(std::move(d)); },
                      [this] { return screen_size(); }, [this] { return pe_; }}};
  // Read-only views of locked vaults; its mounts and unmounts are delivered to this object on
  // `work_`.
  Browse browse_{this, work_, jobs_,
                 Browse::Hooks{[this](const std::string& p, const QString& title, KeyThen then) {
                                 open_lock_.prove(p, title, std::move(then));
                               },
                               [this](const std::string& p) { explore(p); },
                               [this] { list_.render(); },
                               [this](const std::function<void()>& act) { safely(act); }}};
  KeyWatch keys_{this,
                 ops_,
                 work_,
                 jobs_,
                 list_,
                 s_,
                 KeyWatch::Hooks{[this](const std::string& p) { open_lock_.open(p, false); },
                                 [this](const std::string& p) { open_lock_.lock(p); },
                                 [this](const std::function<void()>& act) { safely(act); },
                                 [this] { return gone(); },
                                 [this](const std::string& p) {
                                   browse_.stop(p, tr("KEY 拔掉了"));
                                 }},
                 key_poll_ms_};
  Closing closing_{this,
                   root_,
                   jobs_,
                   list_,
                   ask_,
                   Closing::Hooks{[this](const std::string& p, std::function<void()> then) {
                                    open_lock_.lock(p, std::move(then));
                                  },
                                  [this] {
                                    keys_.stop();
                                    cache_.clear();
                                  },
                                  [this](const std::function<void()>& act) { safely(act); },
                                  [this](std::function<void()> then) {
                                    browse_.stop_all(tr("關閉程式"), std::move(then));
                                  }}};
  // Making and adding vaults; its making is delivered to it on `work_`.
  CreateFlow create_{root_, work_, jobs_, list_, ask_,
                     CreateFlow::Hooks{
                         [this] { return ops_; }, [this] { return prm_; },
                         [this] { return screen_size(); },
                         [this](DialogRecord d) { record_dialog(std::move(d)); },
                         [this](const VaultRecord& v, const SecretBytes& priv) { cache_.remember(v, priv); },
                         [this](const std::string& p) { open_lock_.lock(p); }}};
  // The settings dialog of a vault; its changes are delivered to it on `work_`.
  VaultSettings settings_{
      root_, work_, jobs_, list_, ask_,
      VaultSettings::Hooks{
          [this]() -> const std::vector<PluggedKey>& { return keys_.keys(); },
          [this](const std::string& id) { return cache_.find(id); },
          [this](const VaultRecord& v, const SecretBytes& priv) { cache_.remember(v, priv); },
          [this](const std::string& path, std::shared_ptr<VaultRecord> v, const QString& title,
                 SecretThen then) { open_lock_.ask_secret(path, std::move(v), title, std::move(then)); },
          [this](DialogRecord d) { record_dialog(std::move(d)); },
          [this] { return screen_size(); }, [this] { return prm_; }, [this] { return pe_; },
          [this] { return ops_; },
          [this](std::function<void()> then) { keys_.rescan(std::move(then)); },
          [this](const std::string& path, const VaultRecord& v, const SecretBytes& priv) {
            open_lock_.check(path, v, priv);
          }}};
  // Runs a job and shows it. Declared last: it goes first, stopping a job still running and
  // waiting for its thread.
  Jobs jobs_{root_, sync_,
             Jobs::Hooks{[this](const std::function<void()>& act) { safely(act); },
                         [this](bool busy) { busy_changed(busy); }, [this] { list_.refresh(); },
                         [this] { keys_.run_pending(); }, [this] { return ended(); }}};
};

// The fields of the settings record that the option boxes show, in their order; `text` is the
// Chinese source, shown translated.
struct OptionBox {
  const char* key;
  const char* text;
  bool Settings::*field;
};
extern const OptionBox OPTIONS[4];

}  // namespace fk::app
