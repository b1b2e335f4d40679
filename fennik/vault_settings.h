// VaultSettings: the window's part for the settings of one vault. It proves who asks first (a
// remembered key, a plugged key, else the password or PIN), then shows the dialog with the
// vault's password, PIN and USB keys (and the check of its entries, when it holds any), and the
// small dialog that asks for a new secret twice.
// Each change is made on the worker, on a copy of the vault's record, with the dialog's buttons
// off meanwhile: the copy takes the record's place once saved, what was done is said in the log
// (also when the dialog was closed meanwhile), and an open dialog shows it.
//
// Threads: construct, destroy and every member on the GUI thread only; the changes run on the
// worker and use only what they captured by value. Lifetime: `root`, the worker, the job and
// list parts, the asker's holder and whatever the hooks use outlive the part; the part outlives
// its dialogs (the window deletes an open one before its parts go) and the worker's deliveries
// to it (the worker drops them once the part goes).
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fennik/vault_flow.h"
#include "fk_core/crypto.h"
#include "fk_core/keys.h"
#include "fk_core/vault.h"

class QComboBox;
class QVBoxLayout;
class QWidget;

namespace ui {
class Btn;
class Entry;
}  // namespace ui

namespace fk {
}

namespace fk::app {

class Asker;
class Jobs;
class Ops;
class VaultList;
class Worker;
struct DialogRecord;

// The small dialog that asks for a new secret twice, while it is open: its two fields and its
// confirm action.
struct AskRecord {
  QPointer<QDialog> win;
  QPointer<ui::Entry> first, second;
  std::function<void()> act;
  explicit operator bool() const { return !win.isNull(); }
};

// Says what is wrong with a new secret as typed in the first field and again in the second;
// empty when it is acceptable.
using SecretCheck = std::function<std::string(std::string_view first, std::string_view again)>;

class VaultSettings : public QObject {
 public:
  // How long the dialog waits for a drive to tell its size and label before it names it as
  // not answering (and offers the others); it is offered once it answers.
  static constexpr int DRIVE_ANSWER_MS = 3000;
  // How often the dialog lists the drives where the mount table cannot be watched.
  static constexpr int DRIVE_POLL_MS = 2000;

  // What the rest of the window gives the settings; each is called on the GUI thread.
  struct Hooks {
    // The plugged keys as last scanned, for proving who asks and for the key rows.
    std::function<const std::vector<PluggedKey>&()> keys;
    // The private key kept for the vault of this id during the run, if any.
    std::function<std::optional<SecretBytes>(const std::string& id)> remembered;
    // Keeps a proven private key for the rest of the run.
    std::function<void(const VaultRecord& v, const SecretBytes& priv)> remember;
    // The password and PIN dialog for the vault `v`; `then` runs once it proved the key.
    std::function<void(const std::string& path, std::shared_ptr<VaultRecord> v, const QString& title,
                       std::function<void(const SecretBytes& priv, OpenedVia via)> then)>
        ask_secret;
    // Records the dialog that holds the window's input (the self-check and the tests act on it).
    std::function<void(DialogRecord)> record_dialog;
    // The screen size the window was given, for placing the dialogs; none: the real one.
    std::function<std::optional<QSize>()> screen_size;
    // The key derivations' parameters; none: the program's own.
    std::function<std::optional<ScryptParams>()> prm;
    // A live system started from another disk: a PIN cannot be set there.
    std::function<bool()> pe;
    // The folder picker, drives and key files; shared with what runs on the worker.
    std::function<std::shared_ptr<Ops>()> ops;
    // Reads the plugged keys anew on the worker, each usable one counted as newly plugged, so
    // that a new binding shows on the cards; `then` runs once they were taken in.
    std::function<void(std::function<void()> then)> rescan_keys;
    // Reads every entry of the vault through with its proven key, as a job of the window.
    std::function<void(const std::string& path, const VaultRecord& v, const SecretBytes& priv)> check;
  };
  // `root` is the window (the dialogs' owner); `ask` is the window's holder of its message
  // boxes, read at each use.
  VaultSettings(QWidget* root, Worker& work, Jobs& jobs, VaultList& list,
                const std::shared_ptr<Asker>& ask, Hooks hooks);
  VaultSettings(const VaultSettings&) = delete;
  VaultSettings& operator=(const VaultSettings&) = delete;

  // The card's "設定…": nothing while a job runs; the vault file read, who asks proven, then
  // the dialog. An unreadable vault file is said in the log.
  void open(const std::string& path);
  // The dialog for the vault at `path` whose private key is `priv`; `v` is changed in place by
  // every action. Shown modal at once.
  QDialog* settings_dialog(const std::string& path, std::shared_ptr<VaultRecord> v,
                           const SecretBytes& priv);
  // The ask-twice dialog while it is open; false otherwise.
  const AskRecord& ask_record() const { return ask_; }

 private:
  struct Page;
  using PagePtr = std::shared_ptr<Page>;
  // Drives (their mount points) with their descriptions.
  using Drives = std::vector<std::pair<std::string, std::string>>;
  // Builds the dialog's page anew from the record, the plugged keys and the drives as last
  // read; `reread`: the drives are read again on the worker, and the page painted again when
  // they changed. The focus stays on the control that had it, or goes to the next one when it
  // went away; the drive chosen and the key's name typed stay as they were.
  void paint(const PagePtr& st, bool reread = true);
  // What the page being replaced held that the new one keeps: the control with the focus (and
  // the order of them all, for the next one when it goes away), the drive chosen, the name
  // typed. `replaced`: there was a page (not the dialog's first painting).
  struct Kept {
    bool replaced = false;
    QString focus_key, chosen, typed_name;
    QStringList keys;
  };
  // The steps of paint(), in its order: the old page taken out of the dialog, a new one in its
  // place (its column returned), the rows of the PIN, of the bound keys, of a new key (the
  // drive menu with the name field and the button that makes it, when a drive is offered), of
  // the check and the buttons at the foot (the one that closes returned), then what the old
  // page held put back.
  Kept retire_page(const PagePtr& st);
  QVBoxLayout* new_page(const PagePtr& st);
  void paint_pin(const PagePtr& st, QVBoxLayout* col, const VaultRecord& view);
  void paint_keys(const PagePtr& st, QVBoxLayout* col, const VaultRecord& view);
  struct KeyMaker {
    ui::Btn* make = nullptr;
    ui::Entry* label = nullptr;
  };
  KeyMaker paint_key_maker(const PagePtr& st, QVBoxLayout* col);
  static QComboBox* drive_menu(QWidget* page, const Drives& drives);
  void paint_check(const PagePtr& st, QVBoxLayout* col);
  ui::Btn* paint_foot(const PagePtr& st, QVBoxLayout* col);
  static void bring_back(const PagePtr& st, const Kept& kept, ui::Entry* label);
  // Lists the drives on the worker, then asks each for its description on its own (describe),
  // each bounded by DRIVE_ANSWER_MS; the page is painted again as they answer.
  void read_drives(const PagePtr& st);
  void describe_for(const PagePtr& st, const std::string& drive);
  // Asks `drive` for its description on the worker, once for every page that waits for it:
  // a drive that does not answer holds one of the worker's threads, never more.
  void describe(const std::string& drive, std::function<void(const std::string& text)> then);
  std::function<void()> repaint(const PagePtr& st);
  // Modal; returns the first field as typed once accepted, none when cancelled or closed. With
  // `strength` (a new password) the first field's strength shows under it as it is typed.
  std::optional<SecretBytes> ask_twice(QWidget* parent, const QString& title, const QString& label,
                                       SecretCheck check, bool strength = false);
  // Makes `change` on a copy of the vault's record on the worker, the dialog's buttons off
  // meanwhile; a failure is shown in a box titled `title`. Once saved, the copy takes the
  // record's place and `said` logs it; with a `redraw`, an open dialog is painted again and the
  // card read again.
  void change_record(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                     std::function<void(VaultRecord&)> change, const QString& title,
                     std::function<void()> said, std::function<void()> redraw);
  // Each asks on the GUI thread (a new secret, a yes or no) and makes the change on the worker
  // with the dialog's buttons off meanwhile; `v` takes the saved record once it is made.
  void change_pw(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                 const SecretBytes& priv);
  void change_pin(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                  const SecretBytes& priv, const std::function<void()>& redraw);
  void clear_pin(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                 const std::function<void()>& redraw);
  void revoke(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v, const KeyWrap& k,
              const std::function<void()>& redraw);
  // Also reads the plugged keys anew once the key is made, and paints again once they are in.
  void make_key(QWidget* top, const std::string& path, std::shared_ptr<VaultRecord> v,
                const SecretBytes& priv, const std::string& drive, const std::string& label,
                const std::function<void()>& redraw);
  // Any thread: the drives offered for a new key of the vault at `path` (not the system's, not
  // the vault's own).
  static std::vector<std::string> key_drives(const std::string& path, Ops& ops);

  QPointer<QWidget> root_;
  Worker& work_;
  Jobs& jobs_;
  VaultList& list_;
  const std::shared_ptr<Asker>& ask_box_;
  Hooks hooks_;
  AskRecord ask_;
  // The descriptions of drives being read on the worker, with what waits for each.
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> describing_;
};

}  // namespace fk::app
