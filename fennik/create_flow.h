// CreateFlow: the window's part that makes a folder a vault ("＋ 加密一個資料夾…": the folder
// picked and checked, then the dialog for its password and optional PIN) and lists a folder
// that is one already ("加入已加密的資料夾…"). The key derivations and the PIN's keyring call
// run on the worker, with the dialog's buttons off meanwhile; the new vault is listed, its key
// kept for the run, and it is locked at once when the dialog asked for that.
//
// Threads: construct, destroy and every member on the GUI thread only; the making runs on the
// worker and uses only what it captured by value. Lifetime: `root`, the worker, the job and
// list parts, the asker's holder and whatever the hooks use outlive the part; the part outlives
// its dialog (the window deletes an open one before its parts go) and the worker's deliveries
// to it (the worker drops them once the part goes).
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fk_core/crypto.h"
#include "fk_core/vault.h"

class QVBoxLayout;
class QWidget;

namespace fk::app {

class Asker;
class Jobs;
class Ops;
class VaultList;
class Worker;
struct DialogRecord;

class CreateFlow : public QObject {
 public:
  // What the rest of the window gives the part; each is called on the GUI thread.
  struct Hooks {
    // The folder picker; shared with what runs on the worker.
    std::function<std::shared_ptr<Ops>()> ops;
    // The key derivations' parameters; none: the program's own.
    std::function<std::optional<ScryptParams>()> prm;
    // The screen size the window was given, for placing the dialog; none: the real one.
    std::function<std::optional<QSize>()> screen_size;
    // Records the dialog that holds the window's input (the self-check and the tests act on it).
    std::function<void(DialogRecord)> record_dialog;
    // Keeps the new vault's private key for the rest of the run.
    std::function<void(const VaultRecord& v, const SecretBytes& priv)> remember;
    // Locks the vault at `path` (the dialog's "建好馬上上鎖").
    std::function<void(const std::string& path)> lock_vault;
  };
  // `root` is the window (the pickers' and the dialog's owner); `ask` is the window's holder of
  // its message boxes, read at each use.
  CreateFlow(QWidget* root, Worker& work, Jobs& jobs, VaultList& list,
             const std::shared_ptr<Asker>& ask, Hooks hooks);
  CreateFlow(const CreateFlow&) = delete;
  CreateFlow& operator=(const CreateFlow&) = delete;

  // "＋ 加密一個資料夾…": nothing while a job runs. A folder that is a vault already is listed;
  // one that may not be made a vault is refused in a box; else the dialog.
  void new_vault();
  // The dialog for making `folder` (with `nfiles` files and `ndirs` folders of `total` bytes in
  // all) a vault. Shown modal at once.
  QDialog* create_dialog(const std::string& folder, size_t nfiles, size_t ndirs, uint64_t total);
  // "加入已加密的資料夾…": lists the picked folder when it is a vault, else says why not.
  void add_existing();

 private:
  struct Form;  // the dialog's fields and what its submit action holds (create.cpp)
  // The dialog's steps: the fields of its secrets, the option to lock at once and the message
  // line, into `st`; the submit action, which checks what was typed and makes the vault on the
  // worker (taking its own share of `d`: the dialog may go while it runs); the outcome of the
  // making, said in the dialog, or the vault listed, its key kept and, when asked, locked.
  void add_fields(Form& st, QVBoxLayout* col);
  void submit(std::shared_ptr<Form> d);
  void made(Form& d, bool with_pin, std::variant<NewVault, std::string>& r);

  QPointer<QWidget> root_;
  Worker& work_;
  Jobs& jobs_;
  VaultList& list_;
  const std::shared_ptr<Asker>& ask_box_;
  Hooks hooks_;
};

}  // namespace fk::app
