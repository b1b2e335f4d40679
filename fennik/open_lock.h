// OpenLock: the window's part that opens and locks a vault. Opening finds the private key (a
// plugged key, a key proven earlier in this run, or the password and PIN dialog) and runs the
// open as a job; locking needs no secret: the free-space check and the lock are one job.
//
// Threads: construct, destroy and every member on the GUI thread only. The jobs' functions run
// on the job part's thread and the dialog's checks on the worker; both use only what they
// captured by value (and the job part's log). Lifetime: the worker, the job part, the list, the
// key cache, the settings record, the asker's holder and whatever the hooks use outlive the part;
// the part outlives the worker's deliveries to `ctx` and the dialogs it shows (the window deletes
// its dialog first).
#pragma once

#include <QPointer>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fennik/vault_flow.h"
#include "fk_core/crypto.h"
#include "fk_core/keys.h"
#include "fk_core/settings.h"
#include "fk_core/vault.h"

class QDialog;
class QObject;
class QVBoxLayout;
class QWidget;

namespace fk::app {

class Asker;
class Jobs;
class KeyCache;
class VaultList;
class Worker;
struct DialogRecord;  // dialog_record.h

// Called when the password and PIN dialog has proven the secret: the vault's private key and
// how it was found (OpenedVia::pin or OpenedVia::password).
using SecretThen = std::function<void(const SecretBytes& priv, OpenedVia via)>;
// Called when the vault's key has been found: its record as loaded, the key, and how it was
// found.
using KeyThen = std::function<void(const VaultRecord& v, const SecretBytes& priv, OpenedVia via)>;

class OpenLock {
 public:
  // What the rest of the window gives the part; each is called on the GUI thread.
  struct Hooks {
    // The usable plugged keys, as last read.
    std::function<const std::vector<PluggedKey>&()> keys;
    // Shows the folder in the file manager.
    std::function<void(const std::string& path)> explore;
    // Keeps the dialog as the window's current one (the tests and the self-check fill it in).
    std::function<void(DialogRecord)> record_dialog;
    // The window's screen size when it was given, for placing dialogs.
    std::function<std::optional<QSize>()> screen_size;
    // The session is a live system started from another disk: a PIN cannot be used.
    std::function<bool()> live_session;
  };
  OpenLock(QObject* ctx, QWidget* root, Worker& work, Jobs& jobs, VaultList& list, KeyCache& cache,
           const Settings& s, const std::shared_ptr<Asker>& ask, Hooks hooks);
  OpenLock(const OpenLock&) = delete;
  OpenLock& operator=(const OpenLock&) = delete;

  // Opens the vault at `path` with the first way that has its key; `explore`: show the folder
  // in the file manager after a complete open the user asked for. Nothing while a job runs.
  // `by_user`: asked for on the card, so a folder that looks still syncing is asked about
  // first (an automatic open or lock goes ahead: it is asked by no one).
  void open(const std::string& path, bool explore = true, bool by_user = false);
  // Finds the key of the vault at `path` the way opening does: a plugged key, a key proven
  // earlier in this run, else the password and PIN dialog titled `title` (its check on the
  // worker); then `then`. An unreadable vault file is said in the log and nothing follows.
  void prove(const std::string& path, const QString& title, KeyThen then);
  // Runs the open of the vault `v` with its proven key as a job; `via` says how it was found.
  void unlock(const std::string& path, const VaultRecord& v, const SecretBytes& priv, OpenedVia via,
              bool explore);
  // Locks the vault at `path` as a job. `then` runs after the job's outcome has been reported,
  // whatever it was; not when the lock does not start (the free-space check, the job's first
  // step, refused it). The key cache forgets the vault's key. Where overwriting cannot reach
  // the old blocks (read on the job's thread), a lock that overwrites says so, once per vault
  // in a run of the program.
  void lock(const std::string& path, std::function<void()> then = {}, bool by_user = false);
  // Reads every entry of the vault at `path` through its last chunk with its proven key, as a
  // job; the damaged and foreign entries are listed in the log and in the job's failures.
  // Nothing while a job runs.
  void check(const std::string& path, const VaultRecord& v, const SecretBytes& priv);
  // The password and PIN dialog for the vault `v` (shared with the caller: a wrong PIN counts
  // in it). On success the key is remembered in the cache, the dialog closes and `then` runs.
  QDialog* ask_secret(const std::string& path, std::shared_ptr<VaultRecord> v, const QString& title,
                      SecretThen then);

 private:
  struct SecretForm;  // the password and PIN dialog's fields and state (open_lock.cpp)
  // The password and PIN dialog's steps: the row of its modes (a PIN button where a PIN can be
  // used, else why not when the vault has one), the prompt, field and message line; the mode
  // shown (the prompt, which button is the primary one, the field emptied); its buttons on or
  // off (the PIN's stays off once discarded); the check of what was typed, on the worker with
  // every button off (taking its own share of `d`: the dialog may go while it runs); and its
  // outcome, with the record `copy` it ran on taking the dialog's place.
  static void add_secret_modes(const std::shared_ptr<SecretForm>& st, QVBoxLayout* col,
                               bool pin_usable, bool pin_not_here);
  static void add_secret_entry(SecretForm& st, QVBoxLayout* col);
  static void switch_mode(SecretForm& st, bool pin);
  static void set_secret_buttons(SecretForm& st, bool on);
  void check_secret(std::shared_ptr<SecretForm> d);
  void secret_checked(SecretForm& d, VaultRecord& copy, bool pin_mode, SecretAttempt& a);

  // Whether to go on with an open or a lock (`lock`) of a folder that, when last read, looked
  // still being brought over by a sync: the user is asked; true at once for any other folder.
  bool despite_sync(const std::string& path, bool lock);

  QObject* ctx_;
  QPointer<QWidget> root_;
  Worker& work_;
  Jobs& jobs_;
  VaultList& list_;
  KeyCache& cache_;
  const Settings& s_;
  const std::shared_ptr<Asker>& ask_;
  Hooks hooks_;
  // The folders whose lock has said, in this run, that a sync tool syncs them.
  std::set<std::string> told_synced_;
  // The vaults (by id) whose lock has said in this run what overwriting cannot reach there.
  std::set<std::string> wipe_told_;
};

}  // namespace fk::app
