// Closing: the window's part that ends the program. An open vault holds plain files, so closing
// the window (or the desktop session ending) offers to lock the open ones first, one after
// another; the program ends only when no job runs.
//
// Threads: construct, destroy and every member on the GUI thread only. Lifetime: the job part,
// the list, the asker's holder and whatever the hooks use outlive the part; `ctx` (the window)
// receives the session manager's requests.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QObject;
class QWidget;

namespace fk::app {

class Asker;
class Jobs;
class VaultList;

class Closing {
 public:
  // What the rest of the window does for the part; each is called on the GUI thread.
  struct Hooks {
    // Locks the folder as a job; `then` runs once its outcome is reported, never when the lock
    // does not start.
    std::function<void(const std::string& path, std::function<void()> then)> lock;
    // The program ends: the other parts stop (timers, queued actions, cached keys).
    std::function<void()> ending;
    // The window's last resort, around the session manager's request.
    std::function<void(const std::function<void()>&)> safely;
    // Ends the read-only views; `then` once they are unmounted (at once when there are none).
    std::function<void(std::function<void()> then)> end_views;
  };
  Closing(QObject* ctx, QWidget* root, Jobs& jobs, VaultList& list,
          const std::shared_ptr<Asker>& ask, Hooks hooks);
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

  // The window's close request: refused while a job runs; open and partial vaults, as read
  // anew on the worker, are offered to be locked first. When `may_hide` and the keep hook says
  // so, the window is only hidden and the program goes on.
  void request(bool may_hide = true);
  // Asked at each close request of the window: true when the window is to be hidden instead
  // (the tray keeps the program). None: closing ends the program.
  void keep_running_when(std::function<bool()> keep) { keep_ = std::move(keep); }
  // The close request once the folders were read: refused while a job runs, else the question
  // about `open` and its answer.
  void close_with(const std::vector<std::string>& open);
  // Locks the folders one after another, then quits; stops where a lock does not start.
  void lock_all_then_quit(std::vector<std::string> paths);
  // The session is ending: asked as closing the window is, from the states as last read (the
  // session manager wants its answer now); true when the program may end.
  bool end_session();
  // Routes the desktop session's end to end_session.
  void watch_session();
  // Ends the program: the other parts stop, the views are unmounted (on the worker), and the
  // window is deleted once they are and the current event is handled.
  void quit();
  // quit has run: no timer, no queued action, no message any more.
  bool ended() const { return ended_; }

 private:
  QObject* ctx_;
  QPointer<QWidget> root_;
  Jobs& jobs_;
  VaultList& list_;
  const std::shared_ptr<Asker>& ask_;
  Hooks hooks_;
  bool ended_ = false;
  bool reading_ = false;  // a close request waits for its read of the folders
  std::function<bool()> keep_;
};

}  // namespace fk::app
