// Browse: read-only views of locked vaults, mounted and unmounted on the worker.
#include "fennik/browse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QObject>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "fennik/app.h"
#include "fennik/jobs.h"
#include "fennik/vault_flow.h"
#include "fennik/worker.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_view/mount.h"

namespace fk::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

std::string shown_name(const std::string& path) {
  const std::string name = platform::file_name(path);
  return name.empty() ? path : name;
}

// A folder of this user alone for a view of the vault named `name`, under `runtime` (the
// session's $XDG_RUNTIME_DIR): "fennik-view/NAME", or "NAME (2)" and so on when that name is
// taken. Always one made here, never one that was there. OsError when none can be made.
std::string make_view_dir(const std::string& runtime, const std::string& name) {
  if (runtime.empty() || !platform::is_dir_target(runtime))
    throw OsError(ENOENT, "$XDG_RUNTIME_DIR",
                  log_text(FKApp::tr("沒有 $XDG_RUNTIME_DIR（這個使用者自己的暫存資料夾），"
                                     "沒地方掛載瀏覽。")));
  const std::string base = runtime + "/fennik-view";
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) throw OsError(errno, base);
  // One made by another user, or open to others, is not used.
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) throw OsError(errno, base);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw OsError(EPERM, base);
  const std::string stem = name.find('/') == std::string::npos && name != "." && name != ".."
                               ? name
                               : std::string("vault");
  for (unsigned n = 1; n < 1000; ++n) {
    const std::string dir = base + "/" + (n == 1 ? stem : stem + " (" + std::to_string(n) + ")");
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) throw OsError(errno, dir);
  }
  throw OsError(EEXIST, base);
}

// What the worker brings back of a mount.
struct Started {
  std::shared_ptr<Browse::Live> live;
  std::string failure;  // "" when mounted
  std::shared_ptr<const view::Snapshot> shown;
};

// What the worker brings back of an unmount.
struct Ended {
  bool held = false;  // a file was still open in another program
  std::string left;   // the mount's folder, when it could not be removed
};

}  // namespace

struct Browse::Live {
  std::string path;  // the vault folder, as listed
  std::string name;
  std::string dir;  // the folder made for the mount; "" once removed
  std::shared_ptr<view::Tree> tree;
  std::unique_ptr<view::Mount> mount;
  ~Live() {
    mount.reset();  // unmounts when not done already
    remove_dir();
  }
  // Removes the folder made for the mount: only when it is empty (the mount gone). Whether
  // it is gone.
  bool remove_dir() {
    if (dir.empty()) return true;
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return false;
    dir.clear();
    return true;
  }
};

Browse::Browse(QObject* ctx, Worker& work, Jobs& jobs, Hooks hooks)
    : ctx_(ctx), work_(work), jobs_(jobs), hooks_(std::move(hooks)) {}

Browse::~Browse() {
  delete timer_;
  // Each unmounts and removes its folder as it goes.
  live_.clear();
}

void Browse::start(const std::string& path) {
  if (live_.count(path) || starting_.count(path)) return;
  const QString title = FKApp::tr("瀏覽「%1」").arg(qs(shown_name(path)));
  hooks_.prove(path, title,
               [this, path](const VaultRecord& v, const SecretBytes& priv, OpenedVia via) {
                 mount(path, v, priv, via);
               });
}

void Browse::mount(const std::string& path, const VaultRecord& v, const SecretBytes& priv,
                   OpenedVia via) {
  // A dialog answered after the view had been started another way.
  if (live_.count(path) || starting_.count(path)) return;
  const std::string name = shown_name(path);
  jobs_.log(log_text(FKApp::tr("▶ 瀏覽「%1」（%2）"), {name, via_text(via)}), LogTag::cmd);
  starting_.insert(path);
  hooks_.changed();
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  work_.run(
      ctx_,
      [path, name, v, priv, runtime = std::string(run ? run : "")]() -> Started {
        Started out;
        try {
          auto live = std::make_shared<Live>();
          live->path = path;
          live->name = name;
          live->dir = make_view_dir(runtime, name);
          live->tree = std::make_shared<view::Tree>(path, v, priv);
          live->mount = std::make_unique<view::Mount>(live->tree, live->dir);
          out.shown = live->tree->now();
          out.live = std::move(live);
        } catch (const std::exception& e) {
          out.failure = e.what();  // a folder made for it is removed with `live`
        } catch (...) {
          out.failure = failure_text(std::current_exception());
        }
        return out;
      },
      [this, path, name](Started r) {
        starting_.erase(path);
        const auto unwanted = unwanted_.find(path);
        std::optional<QString> why;
        if (unwanted != unwanted_.end()) {
          why = unwanted->second;
          unwanted_.erase(unwanted);
        }
        if (!r.live) {
          jobs_.log(log_text(FKApp::tr("✘ 瀏覽失敗：%1"), {r.failure}), LogTag::err);
          hooks_.changed();
          maybe_done();
          return;
        }
        live_[path] = r.live;
        for (const auto& u : r.shown->unshown) jobs_.log("✘ " + u.why, LogTag::err);
        jobs_.log(
            log_text(
                FKApp::tr("👁 正在瀏覽「%1」：%2 個檔案、%3 個資料夾，在 %4。"
                          "只能讀，不會寫出任何明文；按「結束瀏覽」卸載。"),
                {name, std::to_string(r.shown->files), std::to_string(r.shown->dirs), r.live->dir}),
            LogTag::ok);
        if (why) {
          // Ended while it was being mounted (the screen was locked meanwhile).
          stop(path, *why);
          return;
        }
        if (!timer_) {
          timer_ = new QTimer(ctx_);
          timer_->setInterval(500);
          QObject::connect(timer_, &QTimer::timeout, ctx_,
                           [this] { hooks_.safely([this] { watch(); }); });
        }
        timer_->start();
        hooks_.changed();
        hooks_.explore(r.live->dir);
      });
}

void Browse::stop(const std::string& path, const QString& why) {
  const bool pictured = pictured_.erase(path) != 0;
  const auto it = live_.find(path);
  if (it == live_.end()) {
    if (pictured) hooks_.changed();
    return;
  }
  std::shared_ptr<Live> live = it->second;
  live_.erase(it);
  if (live_.empty() && timer_) timer_->stop();
  if (!why.isEmpty())
    jobs_.log(
        log_text(FKApp::tr("👁 %1 → 結束瀏覽「%2」"), {why.toStdString(), live->name}),
        LogTag::cmd);
  unmount(std::move(live));
  hooks_.changed();
}

void Browse::stop_all(const QString& why, std::function<void()> then) {
  for (const auto& path : starting_) unwanted_.emplace(path, why);
  std::vector<std::string> paths;
  for (const auto& [path, live] : live_) paths.push_back(path);
  for (const auto& path : paths) stop(path, why);
  if (then) after_.push_back(std::move(then));
  maybe_done();
}

void Browse::unmount(std::shared_ptr<Live> live) {
  ++stopping_;
  const std::string name = live->name;
  work_.run(
      ctx_,
      [live]() -> Ended {
        Ended out;
        out.held = live->mount && live->mount->stop();
        if (!live->remove_dir()) out.left = live->dir;
        return out;
      },
      [this, name](const Ended& r) {
        --stopping_;
        if (r.held)
          jobs_.log(log_text(FKApp::tr("「%1」還有檔案被別的程式開著；照樣結束瀏覽，"
                                       "那個程式再讀就會失敗。"),
                             {name}),
                    LogTag::warn);
        if (!r.left.empty())
          jobs_.log(log_text(FKApp::tr("掛載用的資料夾沒能移除：%1"), {r.left}), LogTag::warn);
        jobs_.log(log_text(FKApp::tr("已結束瀏覽「%1」"), {name}), LogTag::ok);
        maybe_done();
      });
}

void Browse::watch() {
  std::vector<std::pair<std::string, QString>> ended;
  for (const auto& [path, live] : live_) {
    if (live->mount->ended())
      ended.emplace_back(path, FKApp::tr("「%1」的瀏覽被從外面卸載了。"));
    else if (live->mount->vault_gone())
      ended.emplace_back(path, FKApp::tr("「%1」不見了或換成別的加密資料夾了，結束瀏覽。"));
  }
  for (const auto& [path, line] : ended) {
    jobs_.log(log_text(line, {live_.at(path)->name}), LogTag::warn);
    stop(path);
  }
}

void Browse::maybe_done() {
  if (stopping_ > 0 || !unwanted_.empty()) return;
  for (auto& then : std::exchange(after_, {})) hooks_.safely(then);
}

ViewState Browse::shown(const std::string& path) const {
  if (live_.count(path) || pictured_.count(path)) return ViewState::viewing;
  if (starting_.count(path)) return ViewState::starting;
  return ViewState::none;
}

std::string Browse::mountpoint(const std::string& path) const {
  const auto it = live_.find(path);
  return it == live_.end() ? std::string() : it->second->dir;
}

std::vector<std::string> Browse::viewed() const {
  std::vector<std::string> out;
  for (const auto& [path, live] : live_) out.push_back(path);
  for (const auto& path : starting_) out.push_back(path);
  return out;
}

void Browse::show_as_viewed(const std::string& path) {
  pictured_.insert(path);
  hooks_.changed();
}

}  // namespace fk::app
