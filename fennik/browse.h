// Browse: the window's part that shows a locked vault through a read-only view (fk_view) without
// opening it. The key is found as opening finds it; the view is mounted on a folder of this user
// alone under $XDG_RUNTIME_DIR, made for it and removed after it, and shown in the file manager.
// Mounting and unmounting run on the worker (FUSE serves on the view's own threads); the GUI
// thread never waits for either.
//
// Threads: construct, destroy and every member on the GUI thread only; the worker's work uses
// only what it captured by value. Lifetime: the worker, the job part and whatever the hooks use
// outlive the part; `ctx` (the window) receives the worker's deliveries and owns the timer that
// watches the views. A view still mounted when the part goes is unmounted then (waiting for it).
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fennik/open_lock.h"
#include "fennik/vault_list.h"

class QObject;
class QTimer;

namespace fk::app {

class Jobs;
class Worker;

class Browse {
 public:
  // What the rest of the window gives the part; each is called on the GUI thread.
  struct Hooks {
    // Finds the vault's key as opening does (OpenLock::prove), the dialog titled `title`.
    std::function<void(const std::string& path, const QString& title, KeyThen then)> prove;
    // Shows a folder in the file manager.
    std::function<void(const std::string& path)> explore;
    // What the cards show of the views has changed.
    std::function<void()> changed;
    // The window's last resort, around the watch timer.
    std::function<void(const std::function<void()>&)> safely;
  };
  Browse(QObject* ctx, Worker& work, Jobs& jobs, Hooks hooks);
  ~Browse();
  Browse(const Browse&) = delete;
  Browse& operator=(const Browse&) = delete;

  // The card's "瀏覽": finds the key, then mounts the view and shows it in the file manager.
  // Nothing when the folder is viewed already or its view is being mounted.
  void start(const std::string& path);
  // Ends the view of the folder ("結束瀏覽"); `why`, when given, is said first (what asked for
  // it: a lock of the screen, a pulled key). A file still open in another program does not hold
  // it: the view ends anyway, and the log says so.
  void stop(const std::string& path, const QString& why = {});
  // Ends every view, and those being mounted as soon as they are; `then` runs once all are
  // unmounted and their folders removed (at once when there is none).
  void stop_all(const QString& why, std::function<void()> then = {});

  // What the folder's card shows of its view.
  ViewState shown(const std::string& path) const;
  // Where the folder's view is mounted; "" when it is not viewed.
  std::string mountpoint(const std::string& path) const;
  // The folders viewed now, mounted or being mounted.
  std::vector<std::string> viewed() const;
  // The card shows the folder as viewed without a mount (the pictures).
  void show_as_viewed(const std::string& path);

  struct Live;  // one mounted view and the folder made for it (browse.cpp)

 private:
  void mount(const std::string& path, const VaultRecord& v, const SecretBytes& priv, OpenedVia via);
  // Unmounts on the worker, then says how it went.
  void unmount(std::shared_ptr<Live> live);
  // Ends the views that ended from outside or whose vault went away.
  void watch();
  // Runs what waits for the views to end, when none is left to end.
  void maybe_done();

  QObject* ctx_;
  Worker& work_;
  Jobs& jobs_;
  Hooks hooks_;
  std::map<std::string, std::shared_ptr<Live>> live_;  // by folder, as listed
  std::set<std::string> starting_;                     // being mounted on the worker
  // Being mounted when stop_all() asked: ended as soon as they are up, `why` said then.
  std::map<std::string, QString> unwanted_;
  std::set<std::string> pictured_;
  int stopping_ = 0;  // unmounts under way on the worker
  std::vector<std::function<void()>> after_;
  QTimer* timer_ = nullptr;  // ctx's child, running while a view is mounted
};

}  // namespace fk::app
