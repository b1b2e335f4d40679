// KeyWatch: the window's part that watches the plugged USB keys. The drives are searched for key
// files on the worker: at once when a volume is mounted or unmounted (MountWatch), else two
// seconds after the last search. Back on the GUI thread, when the set of usable keys changed,
// the vaults the new keys name are listed, the change is logged, and the automatic opens and
// locks the options ask for are queued and run one after another while no job runs.
//
// Threads: construct, destroy and every member on the GUI thread only; a search runs on the
// worker and uses only what it captured by value (the ops holder, the key ids, the folders).
// Lifetime: the worker, the job part, the list, the settings record and whatever the hooks use
// outlive the part; `ctx` (the window) receives the worker's deliveries and owns the timer and
// the mount watch, so that none of them fires once it is gone.
#pragma once

#include <QLabel>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fennik/vault_list.h"
#include "fk_core/keys.h"
#include "fk_core/settings.h"

class QObject;
class QTimer;

namespace fk::app {

class Jobs;
class MountWatch;
class Ops;
class Worker;

// What one search of the drives read: the key files, the usable key ids it was compared with,
// and the vaults that the keys not among them name. When the usable keys differ from `since`,
// also each of the folders given to the search and of `folders`, read as they are now.
struct KeyScan {
  std::vector<PluggedKey> found;
  std::optional<std::set<std::string>> since;
  std::vector<std::string> folders;
  std::map<std::string, FolderInfo> states;
  uint64_t seq = 0;  // the list's number for these reads of folders, given as the search starts
};
// Any thread: reads the drives through `ops`, and on a change the folders `listed`.
KeyScan read_keys(Ops& ops, std::optional<std::set<std::string>> since,
                  const std::vector<std::string>& listed = {});

class KeyWatch {
 public:
  // What a plugged or pulled key asks for.
  enum class Action { open, lock };
  using Pending = std::vector<std::pair<Action, std::string>>;  // (action, folder), in order

  // What the rest of the window does for the part; each is called on the GUI thread.
  struct Hooks {
    // A key's automatic open (the file manager not shown) and lock of the folder.
    std::function<void(const std::string&path)> open, lock;
    // The window's last resort, around the timer's and the mount watch's calls.
    std::function<void(const std::function<void()>&)> safely;
    // True once the program has ended (or the window is gone): no more searches or actions.
    std::function<bool()> gone;
    // A pulled key ends the view of a folder it belongs to, as it locks an open one.
    std::function<void(const std::string& path)> unview;
  };
  // `ops` is read at each search; `poll_ms` is the fallback period.
  KeyWatch(QObject* ctx, const std::shared_ptr<Ops>& ops, Worker& work, Jobs& jobs, VaultList& list,
           const Settings& s, Hooks hooks, int poll_ms);
  ~KeyWatch();
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Starts watching: the mount table, and a first search now.
  void start();
  // Searches the drives on the worker and takes what it found back on the GUI thread, then
  // arms the fallback timer, counted from the end of the search. Asked while a search runs, it
  // searches once more after it.
  void scan_soon();
  // Every usable key counts as newly plugged at the next search, which starts now (a key just
  // made shows its binding on the card even when its file was there before); `then` runs on the
  // GUI thread once that search has been taken (or has failed), not when the program ends first.
  void rescan(std::function<void()> then = {});
  // One search read on the GUI thread and taken at once (the tests, the self-check).
  void scan_now();
  // What a search read becomes the plugged keys; a change is acted on.
  void take(KeyScan scan);
  // Runs the queued actions while no job runs; the job part calls it once a job has ended.
  void run_pending();
  // The program ends: the timer stops and the queue is dropped.
  void stop();

  // The plugged key files, usable or not, as last read.
  const std::vector<PluggedKey>& keys() const { return keys_; }
  // The usable key ids as last read; none before the first search (and after rescan()).
  const std::optional<std::set<std::string>>& usable() const { return kids_; }
  const Pending& pending() const { return pending_; }
  // Queues an action as a plugged or pulled key would (the tests).
  void queue(Action a, const std::string& folder) { pending_.emplace_back(a, folder); }
  // The fallback timer; none before the first search has ended.
  QTimer* timer() const { return timer_; }

  // The line that says which keys are plugged, made anew with each body of the window.
  void show_on(QLabel* line);
  QLabel* line() const { return line_; }
  // Shows `keys` as if a search had found them, without acting on them (the pictures, the
  // tests of the line's texts).
  void show_keys(std::vector<PluggedKey> keys);
  // The label of the plugged key with that id; the id itself when it has none or is not here.
  std::string label_of(const std::string& kid) const;

 private:
  void render();

  QObject* ctx_;
  const std::shared_ptr<Ops>& ops_;  // the window's holder, read at each search
  Worker& work_;
  Jobs& jobs_;
  VaultList& list_;
  const Settings& s_;
  Hooks hooks_;
  int poll_ms_;
  std::vector<PluggedKey> keys_;
  std::optional<std::set<std::string>> kids_;
  Pending pending_;
  QPointer<QLabel> line_;
  bool scanning_ = false;    // a search runs on the worker
  bool scan_again_ = false;  // and another was asked for meanwhile
  // What waits for the next search to be taken (rescan's `then`).
  std::vector<std::function<void()>> after_scan_;
  QTimer* timer_ = nullptr;       // ctx's child
  MountWatch* mounts_ = nullptr;  // ctx's child, made by start()
};

}  // namespace fk::app
