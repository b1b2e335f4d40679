// FKApp: the main window of the program, composed of parts that own their state.
//
// The parts, each in its own header, are given what they use at construction (references and
// hooks) and talk to each other only through those:
//   Jobs (jobs.h)            the job runner, the busy state, the progress row and the log; a
//                            job's function runs on the runner's thread and only logs and
//                            reads the stop flag (Jobs::log and Jobs::stopped, any thread).
//   VaultList (vault_list.h) the listed folders, what the worker last read of each, the cards,
//                            and the deletion guard the option asks of the locked ones; reads
//                            and guard changes run on the worker, one per folder.
//   CreateFlow (create_flow.h) making a folder a vault and listing one that is already; the
//                            key derivations run on the worker.
//   VaultSettings (vault_settings.h) the settings dialog of one vault and its changes, each
//                            made on the worker.
//   SessionLock (session_lock.h) the locks on the desktop's signs of the user being away.
// What is not a part yet stays FKApp's, its methods split over source files by topic: the
// window itself (window.cpp), opening and locking (open_lock.cpp), USB key watching
// (key_watch.cpp) and closing (closing.cpp). What the parts ask of the rest of the window is
// given to them in their hooks, filled in below where each part is declared.
//
// Threads: everything runs on the GUI thread except a job's function, on the runner's thread,
// and the work given to `_work` (see worker.h), whose results come back as queued calls.
// Lifetime: the parts are members; the job part is declared last, so that it goes first,
// stopping a job still running and waiting for its thread.
#pragma once

#include <QCheckBox>
#include <QCoreApplication>
#include <QDate>
#include <QDialog>
#include <QObject>
#include <QPointer>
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
#include "fennik/create_flow.h"
#include "fennik/format.h"
#include "fennik/job_runner.h"
#include "fennik/jobs.h"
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

// Called when the password and PIN dialog has proven the secret: the vault's private key and
// how it was found ("PIN" or "密碼").
using SecretThen = std::function<void(const SecretBytes& priv, const std::string& via)>;

// The dialog that holds the window's input, recorded so that the self-check and the tests can
// fill it in and act on it. The open dialog: its one field; the create dialog: its four fields
// (password, password again, PIN, PIN again) and the lock-right-away box.
struct DialogRecord {
  QPointer<QDialog> win;
  std::vector<QPointer<ui::Entry>> fields;
  QPointer<QCheckBox> flag;
  std::function<void()> act;  // its submit action (a dialog without fields: its repaint)
  explicit operator bool() const { return !win.isNull(); }
};

class SessionLock;
class MountWatch;

// What one scan of the drives read: the key files, the usable key ids it was compared with,
// and the vaults that the keys not among them name. When the usable keys differ from `since`,
// also each of the folders given to the scan and of `folders`, read as they are now.
struct KeyScan {
  std::vector<PluggedKey> found;
  std::optional<std::set<std::string>> since;
  std::vector<std::string> folders;
  std::map<std::string, FolderInfo> states;
  uint64_t seq = 0;  // the window's number for these reads of folders, given as the scan starts
};
// Any thread: reads the drives through `ops`, and on a change the folders `listed`.
KeyScan read_keys(Ops& ops, std::optional<std::set<std::string>> since,
                  const std::vector<std::string>& listed = {});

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

  // ---- window (window.cpp)
  void _build_body();
  void _zoom(double d);
  void _toggle(const std::string& key);
  void _save();
  void _fit_screen();
  // The last resort of every slot, timer callback, button command and dialog handler of the
  // window: runs `act`, and whatever it throws becomes an "err" line in the log with the
  // failure's text; the window goes on.
  void _safely(const std::function<void()>& act) noexcept;

  // ---- the job part (jobs.h): runs a job and shows it, with the log
  // The part, for what drives a job or reads its row and log (the tests, the pictures).
  Jobs& jobs() { return _jobs; }
  // A job runs: the buttons that start one are off. GUI thread.
  bool is_busy() const { return _jobs.busy(); }
  // A line of the log; any thread.
  void _qlog(const std::string& text, LogTag tag = LogTag::plain) { _jobs.log(text, tag); }

  // ---- the list part (vault_list.h): the listed folders, what was read of them, the cards
  VaultList& vault_list() { return _list; }
  // The listed folders, in list order. GUI thread.
  const std::vector<std::string>& vaults() const { return _list.vaults(); }
  void _render_keys();
  void _explore(const std::string& path);
  std::string _key_label(const std::string& kid);

  // ---- opening and locking (open_lock.cpp)
  // `explore`: show the folder in the file manager after a complete manual open.
  void open_vault(const std::string& path, bool explore = true);
  void do_unlock(const std::string& path, const Record& v, const SecretBytes& priv,
                 const std::string& via, bool explore);
  // `then` runs after the lock job's outcome has been reported, whatever it was; not when the
  // lock does not start (the free-space check, the job's first step, refused it).
  void lock_vault(const std::string& path, std::function<void()> then = {});
  // The password and PIN dialog for the vault `v` (shared with the caller: a wrong PIN counts
  // in it). On success the key is remembered in `privs`, the dialog closes and `then` runs.
  QDialog* ask_secret(const std::string& path, std::shared_ptr<Record> v, const QString& title,
                      SecretThen then);
  // Keeps a proven private key for the rest of the run, until the vault's next lock.
  void _remember(const Record& v, const SecretBytes& priv);

  // ---- the create part (create_flow.h): making a folder a vault, listing one that is already
  CreateFlow& create_flow() { return _create; }

  // ---- the settings part (vault_settings.h): the settings dialog of one vault
  VaultSettings& settings_flow() { return _settings; }

  // ---- later parts: key watching, closing
  // The timer's scan: scan_soon.
  void poll_keys();
  // Public slot, GUI thread: reads the plugged keys on the worker and takes them on the GUI
  // thread, then re-arms the 2000 ms fallback timer, counted from the end of the scan. Asked
  // while a scan runs, it scans once more after it. What learns of a change of the mounts
  // early (a plugged stick) calls this.
  void scan_soon();
  // One scan of the plugged keys, read on the GUI thread. Making a key forces a rescan on the
  // worker by setting `kids` to none first (the settings part's rescan_keys).
  void scan_keys();
  // GUI thread: what a scan read becomes the plugged keys; a change is acted on.
  void _take_scan(KeyScan scan);
  void _run_pending();
  // The window's close request: refused while a job runs; open and partial vaults, as read anew
  // on the worker, are offered to be locked first.
  void _on_close();
  // Locks the folders one after another, then quits; stops where a lock does not start.
  void _lock_all_then_quit(std::vector<std::string> paths);
  // Cancels the timers, wipes the cached private keys and destroys the window.
  void quit();
  // The session is ending: asked as closing the window is, from the states as last read (the
  // session manager wants its answer now); true when the program may end.
  bool _end_session();
  // Routes the desktop session's end to _end_session.
  void _watch_session();
  // The close request once the folders were read: refused while a job runs, else the question
  // about `open` and its answer.
  void _close_with(const std::vector<std::string>& open);
  bool _ended = false;  // quit has run: no timer, no queued action, no message any more

  // ---- fields, in the order construction sets them
  QPointer<QWidget> root;
  std::shared_ptr<Ops> ops;
  bool sync = false;
  std::optional<ScryptParams> prm;
  std::shared_ptr<Asker> ask;
  std::optional<ScreenInfo> screen;
  Settings s;
  bool pe = false;
  // What a plugged or pulled key asked for, run in order once no job runs.
  enum class KeyAction { open, lock };
  std::vector<std::pair<KeyAction, std::string>> pending;  // (action, folder)
  std::map<std::string, SecretBytes> privs;                  // vault id -> private key
  std::vector<PluggedKey> keys;
  std::optional<std::set<std::string>> kids;
  QPointer<QWidget> body;
  DialogRecord _dlg;
  // What runs once a scan of the keys started after it was asked for has been taken in.
  std::vector<std::function<void()>> _after_scan;

  // Runs the checks, keyring calls and drive reads off the GUI thread; waits for them when the
  // window goes. Its results come back only while the object they are for lives.
  Worker _work{[this](const std::function<void()>& act) { _safely(act); }};

  // Widgets of the current body.
  std::map<std::string, QPointer<QCheckBox>> vars;
  QPointer<ui::Btn> btn_new;
  QPointer<ui::Btn> btn_add;
  QPointer<QLabel> key_line;
  QPointer<ui::Btn> btn_zoom_in, btn_zoom_out;
  QPointer<QLabel> footer;


  // Locks on the desktop's signs of the user being away, ends on the system's request
  // (session_lock.cpp); the window's child.
  SessionLock* _session = nullptr;
  // Scans for keys as soon as a volume is mounted or unmounted; the window's child, made only
  // where the window polls for keys at all.
  MountWatch* _mounts = nullptr;
  int _key_poll_ms = 2000;

  QTimer* _key_job = nullptr;
  QRect fitted;  // the geometry given to the window at construction

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Tab goes through the window as it reads: the two buttons at the top, the list and its
  // cards' buttons, the options, the stop button, the log, the zoom buttons. Cards and the
  // stop button are made after the rest, so the order is set after every render.
  void _tab_order();
  // The window's screen size when it was given, for placing dialogs.
  std::optional<QSize> _screen_size() const;
  // The busy state changed: the buttons that start a job follow it.
  void _busy_changed(bool busy);
  // Records the dialog in `_dlg` until it is gone.
  void _record_dialog(DialogRecord d);
  bool _close_reading = false;  // a close request waits for its read of the folders
  bool _scanning = false;    // a scan of the keys runs on the worker
  bool _scan_again = false;  // and another was asked for meanwhile
  // The listed folders and their cards; its reads and guard changes are delivered to this
  // object on `_work`.
  VaultList _list{this, root, _work, _jobs, s, ask,
                  VaultList::Hooks{[this](const std::string& p) { open_vault(p); },
                                   [this](const std::string& p) { lock_vault(p); },
                                   [this](const std::string& p) { _explore(p); },
                                   [this](const std::string& p) { _settings.open(p); },
                                   [this]() -> const std::vector<PluggedKey>& { return keys; },
                                   [this] { _save(); }, [this] { _tab_order(); },
                                   [this](const std::function<void()>& act) { _safely(act); },
                                   [this] { return _ended; }}};
  // Making and adding vaults; its making is delivered to it on `_work`.
  CreateFlow _create{root, _work, _jobs, _list, ask,
                     CreateFlow::Hooks{
                         [this] { return ops; }, [this] { return prm; },
                         [this] { return _screen_size(); },
                         [this](DialogRecord d) { _record_dialog(std::move(d)); },
                         [this](const Record& v, const SecretBytes& priv) { _remember(v, priv); },
                         [this](const std::string& p) { lock_vault(p); }}};
  // The settings dialog of a vault; its changes are delivered to it on `_work`.
  VaultSettings _settings{
      root, _work, _jobs, _list, ask,
      VaultSettings::Hooks{
          [this]() -> const std::vector<PluggedKey>& { return keys; },
          [this](const std::string& id) -> std::optional<SecretBytes> {
            if (auto it = privs.find(id); it != privs.end()) return it->second;
            return std::nullopt;
          },
          [this](const Record& v, const SecretBytes& priv) { _remember(v, priv); },
          [this](const std::string& path, std::shared_ptr<Record> v, const QString& title,
                 SecretThen then) { ask_secret(path, std::move(v), title, std::move(then)); },
          [this](DialogRecord d) { _record_dialog(std::move(d)); },
          [this] { return _screen_size(); }, [this] { return prm; }, [this] { return pe; },
          [this] { return ops; },
          [this](std::function<void()> then) {
            kids.reset();
            _after_scan.push_back(std::move(then));
            scan_soon();
          }}};
  // Runs a job and shows it. Declared last: it goes first, stopping a job still running and
  // waiting for its thread.
  Jobs _jobs{root, sync,
             Jobs::Hooks{[this](const std::function<void()>& act) { _safely(act); },
                         [this](bool busy) { _busy_changed(busy); },
                         [this] { _list.refresh(); }, [this] { _run_pending(); },
                         [this] { return _ended; }}};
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
