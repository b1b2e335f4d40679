// fk_gui_stall_bench [--files N] [--vaults N] [--rounds N] [--cpus N] [--busy N]: how long the
// window's GUI thread stops serving events while it works. A 10 ms timer on the GUI thread records how late each of
// its ticks comes; the worst lateness during a step is that step's stall. The window is the real
// one, offscreen, driven the way a screen reader or a test driver does it: through the
// accessibility interfaces of its buttons and the fields of its dialogs.
//
// Steps: opening a vault with its password (the default key derivation cost); locking N files
// (5,000) with ten vaults listed; setting a PIN while the keyring does not answer for 2 s (the
// program again, in a private D-Bus session with a gnome-keyring-daemon of its own that is
// stopped, then continued); and, as root in a mount namespace of its own, a USB stick with
// a vault's key mounted while the window runs: the stall and the time from the mount until the
// window names the key in its log; then ten vaults listed, one of them on an exFAT stick served
// by exfat-fuse whose daemon stops answering for 2 s (SIGSTOP, then SIGCONT) from the moment a
// lock of another vault starts: the stall of that lock, its end and the reading of the list.
//
// Users run other programs beside the window: --cpus N keeps the bench, everything it starts and
// the load on the first N processors it may use (the project's machines have two), and --busy N
// starts N processes that only spin there for the whole run, at the window's own priority.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fennik/app.h"
#include "fennik/asker.h"
#include "fennik/ops.h"
#include "fennik/vault_flow.h"
#include "bench/load.h"
#include "fk_core/folder.h"
#include "fk_core/keys.h"
#include "fk_core/settings.h"
#include "fk_core/vault.h"
#include "fk_core/vault_store.h"
#include "ui_kit/widgets.h"

namespace fs = std::filesystem;

namespace {

using fk::bench::load_now;

const char* PASSWORD = "Good-pass-1";

// The GUI thread's punctuality: a 10 ms timer and the worst lateness of its ticks since reset().
class StallProbe {
 public:
  StallProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) worst_ = std::max(worst_, now - last_ - 10'000'000);
      last_ = now;
    });
    clock_.start();
    timer_.start();
  }
  void reset() {
    worst_ = 0;
    last_ = -1;
  }
  double worst_ms() const { return static_cast<double>(worst_) / 1e6; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1, worst_ = 0;
};

// Serves events until `done` holds or `limit_ms` passed; false on the limit.
bool serve_until(const std::function<bool()>& done, int limit_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit_ms) return false;
    QTest::qWait(2);
  }
  return true;
}

QAccessibleInterface* find_named(QAccessibleInterface* at, const QString& name,
                                 QAccessible::Role role) {
  if (!at) return nullptr;
  if (at->text(QAccessible::Name) == name && at->role() == role) return at;
  for (int i = 0; i < at->childCount(); ++i)
    if (auto* hit = find_named(at->child(i), name, role)) return hit;
  return nullptr;
}

bool press(QAccessibleInterface* button) {
  if (!button || !button->actionInterface()) return false;
  button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  return true;
}

// The card of `folder` in the window `root`, its button captioned `caption`.
QAccessibleInterface* card_button(QWidget* root, const std::string& folder,
                                  const QString& caption) {
  // By its caption: its accessible name also names the vault ("打開「相片」").
  for (auto* card : root->findChildren<QWidget*>("card"))
    if (card->property("path").toString().toStdString() == folder)
      for (auto* b : card->findChildren<ui::Btn*>())
        if (b->_text == caption) return QAccessible::queryAccessibleInterface(b);
  return nullptr;
}

QDialog* shown_dialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

QString log_text(QWidget* root) {
  if (auto* t = root->findChild<QTextEdit*>()) return t->toPlainText();
  if (auto* t = root->findChild<QPlainTextEdit*>()) return t->toPlainText();
  return {};
}

void write_files(const fs::path& folder, int n) {
  for (int i = 0; i < n; ++i) {
    const fs::path dir = folder / ("d" + std::to_string(i % 50));
    fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << std::string(4096, 'x');
  }
}

// A locked vault of a few files in a new folder `folder`.
fk::VaultRecord locked_vault(const fs::path& folder, const std::optional<fk::ScryptParams>& prm) {
  fs::create_directories(folder);
  write_files(folder, 3);
  fk::NewVault nv = fk::create_vault(folder.string(), PASSWORD, prm);
  fk::lock_folder(folder.string(), nv.v);
  return nv.v;
}

// The window over the settings file as it stands. Ops: the real ones unless given.
struct Window {
  explicit Window(std::shared_ptr<fk::app::Ops> ops) {
    root = std::make_unique<QWidget>();
    ask = std::make_shared<fk::app::ScriptedAsker>();
    app = std::make_unique<fk::app::FKApp>(root.get(), std::move(ops), false, std::nullopt, true,
                                           fk::app::Extras{std::nullopt, ask});
    root->show();
    // Until what the window started on its worker (the folders' first reads) came back.
    serve_until([this] { return app->worker().busy() == 0; }, 60'000);
  }
  std::unique_ptr<QWidget> root;
  std::shared_ptr<fk::app::ScriptedAsker> ask;
  std::unique_ptr<fk::app::FKApp> app;
};

void report(const char* step, const std::vector<double>& ms, const char* extra = "") {
  std::vector<double> s = ms;
  std::sort(s.begin(), s.end());
  std::printf("%-44s worst stall: median %7.1f ms  max %7.1f ms  (%zu rounds; load %.1f)%s\n",
              step, s[s.size() / 2], s.back(), s.size(), load_now(), extra);
  std::fflush(stdout);
}

// The process of `program` whose command line names `arg`; 0 when there is none.
pid_t find_process(const std::string& program, const std::string& arg) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string all, part;
    bool named = false, has = false;
    while (std::getline(in, part, '\0')) {
      named = named || part.find(program) != std::string::npos;
      has = has || part == arg;
      all += part;
    }
    if (named && has) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// Opens `folder` with its password through the card and the dialog; then locks it again through
// the card. The stalls of both steps.
std::pair<double, double> open_then_lock(Window& w, StallProbe& probe, const fs::path& folder,
                                         int files,
                                         const std::function<void()>& before_lock = {}) {
  probe.reset();
  // Each step is taken by a timer, so that a dialog run in a nested event loop is served too.
  bool filled = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (filled) return;
    QDialog* d = shown_dialog();
    if (!d) return;
    auto* field = d->findChild<QLineEdit*>();
    if (!field || !field->isEnabled()) return;
    field->setText(PASSWORD);
    filled = press(find_named(QAccessible::queryAccessibleInterface(d), "確定",
                              QAccessible::Button));
  });
  driver.start(20);
  QTimer::singleShot(0, [&] { press(card_button(w.root.get(), folder.string(), "打開")); });
  const qsizetype before = log_text(w.root.get()).count('\n');
  const auto logged = [&](const char* what) {
    return log_text(w.root.get()).split('\n').mid(before).join('\n').contains(what);
  };
  if (!serve_until([&] { return logged("✅ 已打開") && !shown_dialog(); }, 600'000)) {
    std::fprintf(stderr, "the vault did not open (%s); the log ends:\n%s\n",
                 shown_dialog() ? "a dialog is open" : "no dialog",
                 log_text(w.root.get()).right(400).toStdString().c_str());
    std::exit(1);
  }
  serve_until([] { return false; }, 300);  // what follows the job's end
  const double open_ms = probe.worst_ms();
  driver.stop();

  write_files(folder, files);
  probe.reset();
  if (before_lock) before_lock();
  QTimer::singleShot(0, [&] { press(card_button(w.root.get(), folder.string(), "上鎖")); });
  if (!serve_until([&] { return logged("✅ 已上鎖"); }, 600'000)) {
    std::fprintf(stderr, "the vault did not lock\n");
    std::exit(1);
  }
  serve_until([] { return false; }, 500);
  return {open_ms, probe.worst_ms()};
}

// A stick with a key of `folder`'s vault, mounted while the window runs. The stall, and the
// milliseconds from the mount until the log names the key.
std::pair<double, double> plug(Window& w, StallProbe& probe, const std::string& img,
                               const std::string& at) {
  const qsizetype lines = log_text(w.root.get()).count('\n');
  probe.reset();
  QElapsedTimer since;
  if (std::system(("mount -o loop '" + img + "' '" + at + "'").c_str()) != 0) {
    std::fprintf(stderr, "cannot mount the stick\n");
    std::exit(1);
  }
  since.start();
  const bool seen = serve_until(
      [&] {
        const QString text = log_text(w.root.get());
        return text.split('\n').mid(lines).join('\n').contains("插上 KEY");
      },
      10'000);
  const double after = static_cast<double>(since.elapsed());
  if (!seen)
    std::fprintf(stderr, "the key was not named; the log ends:\n%s\n",
                 log_text(w.root.get()).right(400).toStdString().c_str());
  serve_until([] { return false; }, 300);
  const double stall = probe.worst_ms();
  ::umount2(at.c_str(), MNT_DETACH);
  serve_until([] { return false; }, 2500);  // the pull is seen before the next plug
  return {stall, seen ? after : -1};
}

// The first process of `program` whose environment holds `var` (NAME=value); 0 when none.
pid_t find_with_env(const std::string& program, const std::string& var) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline"), env(e.path() / "environ");
    std::string first, part;
    std::getline(cmd, first, '\0');
    if (first.find(program) == std::string::npos) continue;
    while (std::getline(env, part, '\0'))
      if (part == var) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

// Inside a private D-Bus session with an unlocked gnome-keyring-daemon of its own: a PIN set
// through the vault's settings while the keyring does not answer for 2 s (its daemon stopped as
// the PIN is confirmed, continued 2 s later). Each round's stall, from the press of "設定…"
// until the log says the PIN is set.
int pin_rounds(const fs::path& base, int rounds) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const pid_t keyring =
      bus ? find_with_env("gnome-keyring-daemon", std::string("DBUS_SESSION_BUS_ADDRESS=") + bus)
          : 0;
  if (keyring <= 0) {
    std::printf("set a PIN, the keyring stopped: no keyring daemon of our own; skipped\n");
    return 0;
  }
  const fs::path folder = base / "pin";
  locked_vault(folder, fk::ScryptParams{1024, 8, 1});
  fk::Settings s;
  s.vaults = {folder.string()};
  s.guard = s.wipe = false;
  fk::save_settings(s);
  StallProbe probe;
  Window w(std::make_shared<fk::app::FakeOps>(base.string(), std::vector<std::string>{}));
  serve_until([] { return false; }, 1000);
  std::vector<double> stall_ms;
  for (int r = 0; r < rounds; ++r) {
    const qsizetype before = log_text(w.root.get()).count('\n');
    bool password = false, asked = false, confirmed = false;
    std::thread resume;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      fk::app::FKApp& a = *w.app;
      const fk::app::AskRecord& ask_twice = a.settings_flow().ask_record();
      if (ask_twice && !confirmed) {
        ask_twice.first->setText("246813");
        ask_twice.second->setText("246813");
        ::kill(keyring, SIGSTOP);
        resume = std::thread([keyring] {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          ::kill(keyring, SIGCONT);
        });
        confirmed = true;
        auto act = ask_twice.act;
        act();
      } else if (a.dialog() && a.dialog().fields.size() == 1 && !password) {
        if (!a.dialog().fields[0]->isEnabled()) return;
        a.dialog().fields[0]->setText(PASSWORD);
        password = true;
        auto act = a.dialog().act;
        act();
      } else if (QDialog* d = shown_dialog(); d && !asked && !a.dialog().fields.size()) {
        for (auto* b : d->findChildren<ui::Btn*>())
          if (b->_text == "設定 PIN…" || b->_text == "改 PIN…") {
            asked = true;
            QTimer::singleShot(0, b, [b] { b->_on_click(); });
          }
      }
    });
    driver.start(20);
    probe.reset();
    QTimer::singleShot(0, [&] {
      for (auto* b : w.root->findChildren<ui::Btn*>())
        if (b->_text == "設定…") b->_on_click();
    });
    const bool set = serve_until(
        [&] {
          return log_text(w.root.get()).split('\n').mid(before).join('\n').contains("已設定 PIN");
        },
        60'000);
    driver.stop();
    if (resume.joinable()) resume.join();
    ::kill(keyring, SIGCONT);
    serve_until([] { return false; }, 300);
    if (!set) {
      std::fprintf(stderr, "the PIN was not set; the log ends:\n%s\n",
                   log_text(w.root.get()).right(400).toStdString().c_str());
      return 1;
    }
    stall_ms.push_back(probe.worst_ms());
    if (QDialog* d = shown_dialog()) d->close();
    serve_until([] { return false; }, 300);
  }
  report("set a PIN, the keyring stopped for 2 s", stall_ms);
  return 0;
}

using fk::bench::BusyLoad;
using fk::bench::keep_to_cpus;

}  // namespace

int main(int argc, char** argv) {
  int files = 5000, vaults = 10, rounds = 3, cpus = 0, busy = 0;
  bool in_keyring = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--files") files = v;
    if (a == "--vaults") vaults = v;
    if (a == "--rounds") rounds = v;
    if (a == "--cpus") cpus = v;
    if (a == "--busy") busy = std::max(0, std::atoi(argv[i + 1]));
    if (a == "--in-keyring-session") {
      in_keyring = true;
      rounds = v;
    }
  }
  if (cpus > 0 && !in_keyring) keep_to_cpus(cpus);
  // Started before anything else, so that they spin through every step; the keyring session's
  // run is a child of this one and shares them.
  BusyLoad load(in_keyring ? 0 : busy);
  if (!in_keyring)
    std::printf("kept to %s processors, %d busy processes beside it\n",
                cpus > 0 ? std::to_string(cpus).c_str() : "all its", busy);
  if (in_keyring) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    QTemporaryDir tmp;
    if (!tmp.isValid()) return 1;
    qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toUtf8());
    return pin_rounds(tmp.path().toStdString(), rounds);
  }
  const bool root_here = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  QTemporaryDir tmp;
  if (!tmp.isValid()) return 1;
  const fs::path base = tmp.path().toStdString();
  qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (tmp.path() + "/data").toUtf8());
  qputenv("DBUS_SESSION_BUS_ADDRESS", "");

  // Ten vaults, each a few files, locked; the first at the real key derivation cost.
  fk::Settings s;
  for (int i = 0; i < vaults; ++i) {
    const fs::path f = base / ("vault" + std::to_string(i));
    locked_vault(f, i == 0 ? std::nullopt : std::optional<fk::ScryptParams>({1024, 8, 1}));
    s.vaults.push_back(f.string());
  }
  s.guard = false;
  s.wipe = false;
  fk::save_settings(s);

  StallProbe probe;
  {
    Window w(std::make_shared<fk::app::FakeOps>(base.string(), std::vector<std::string>{}));
    std::vector<double> open_ms, lock_ms;
    for (int r = 0; r < rounds; ++r) {
      auto [o, l] = open_then_lock(w, probe, base / "vault0", r == 0 ? files : 0);
      open_ms.push_back(o);
      lock_ms.push_back(l);
    }
    report("open with the password", open_ms);
    char what[80];
    std::snprintf(what, sizeof what, "lock %d files, %d vaults listed", files, vaults);
    report(what, lock_ms);
  }

  {
    // The PIN's step runs this program again in a D-Bus session of its own, with a keyring.
    QTemporaryDir home;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && home.isValid() &&
        std::system("command -v dbus-run-session >/dev/null && "
                    "command -v gnome-keyring-daemon >/dev/null") == 0) {
      exe[n] = 0;
      const std::string h = home.path().toStdString();
      const std::string cmd =
          "cd / && env -u DBUS_SESSION_BUS_ADDRESS HOME='" + h + "' XDG_DATA_HOME='" + h +
          "/data' XDG_RUNTIME_DIR='" + h +
          "' dbus-run-session -- sh -c 'eval $(printf \"pw\\n\" | gnome-keyring-daemon "
          "--unlock --daemonize --components=secrets) >/dev/null; exec \"" +
          std::string(exe) + "\" --in-keyring-session " + std::to_string(rounds) + "'";
      if (std::system(cmd.c_str()) != 0) std::printf("set a PIN, the keyring stopped: failed\n");
    } else {
      std::printf("set a PIN, the keyring stopped: no dbus-run-session or keyring; skipped\n");
    }
  }

  if (!root_here) {
    std::printf("plugging a stick: needs root and a mount namespace of its own; skipped\n");
    return 0;
  }
  const std::string img = (base / "stick.img").string(), at = (base / "STICK").string();
  fs::create_directories(at);
  if (std::system(("truncate -s 16M '" + img + "' && mkfs.ext4 -q -F -L STICK '" + img +
                   "' && mount -o loop '" + img + "' '" + at + "'")
                      .c_str()) != 0) {
    std::printf("plugging a stick: no loop devices here; skipped\n");
    return 0;
  }
  {
    const fk::VaultRecord v = fk::load_vault((base / "vault1").string());
    fk::SecretBytes priv = fk::unlock_password(v, PASSWORD);
    fk::VaultRecord copy = v;
    fk::make_key((base / "vault1").string(), copy, priv, at, "STICK", {});
  }
  ::umount2(at.c_str(), MNT_DETACH);
  Window w(nullptr);
  serve_until([] { return false; }, 2500);  // the first scans are behind it
  std::vector<double> stall_ms, seen_ms;
  for (int r = 0; r < rounds; ++r) {
    auto [stall, seen] = plug(w, probe, img, at);
    stall_ms.push_back(stall);
    seen_ms.push_back(seen);
  }
  std::sort(seen_ms.begin(), seen_ms.end());
  char extra[96];
  std::snprintf(extra, sizeof extra, "; key named %.0f ms after the mount (median; max %.0f)",
                seen_ms[seen_ms.size() / 2], seen_ms.back());
  report("a stick with a key plugged", stall_ms, extra);
  w.app.reset();  // one window at a time
  w.root.reset();

  // A vault on an exFAT stick whose FUSE daemon stops answering, among ten listed.
  const std::string slow_img = (base / "slow.img").string(), slow_at = (base / "SLOW").string();
  fs::create_directories(slow_at);
  std::string loop;
  if (std::system(("truncate -s 64M '" + slow_img + "' && mkfs.exfat -L SLOW '" + slow_img +
                   "' >/dev/null")
                      .c_str()) == 0)
    if (FILE* p = ::popen(("losetup -f --show '" + slow_img + "' 2>/dev/null").c_str(), "r")) {
      char buf[256] = {};
      if (std::fgets(buf, sizeof buf, p)) loop = QString(buf).trimmed().toStdString();
      ::pclose(p);
    }
  if (loop.empty() ||
      std::system(("mount.exfat-fuse '" + loop + "' '" + slow_at + "' >/dev/null").c_str()) != 0) {
    std::printf("a slow FUSE folder listed: no loop device or no exfat-fuse here; skipped\n");
    return 0;
  }
  const pid_t daemon = find_process("exfat", loop);
  if (daemon <= 0) {
    std::printf("a slow FUSE folder listed: its daemon was not found; skipped\n");
    ::umount2(slow_at.c_str(), MNT_DETACH);
    return 0;
  }
  const fs::path slow_vault = fs::path(slow_at) / "slow";
  locked_vault(slow_vault, fk::ScryptParams{1024, 8, 1});
  fk::Settings s2 = s;
  s2.vaults.back() = slow_vault.string();  // vault0 … vault8 and the slow one
  fk::save_settings(s2);
  {
    Window slow(std::make_shared<fk::app::FakeOps>(base.string(), std::vector<std::string>{}));
    serve_until([] { return false; }, 1000);
    std::vector<double> lock_ms;
    for (int r = 0; r < rounds; ++r) {
      std::thread stop;
      std::atomic<bool> going{false};
      std::thread witness;
      double held_ms = -1;
      auto [o, l] = open_then_lock(slow, probe, base / "vault1", 0, [&] {
        ::kill(daemon, SIGSTOP);
        stop = std::thread([daemon, &going] {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          ::kill(daemon, SIGCONT);
          going = true;
        });
        // Proof that the stick does not answer: a listing of its vault folder, off the GUI
        // thread, waits for the daemon.
        witness = std::thread([&held_ms, slow_vault] {
          QElapsedTimer t;
          t.start();
          std::error_code ec;
          for (auto it = fs::directory_iterator(slow_vault, ec); !ec && it != fs::end(it);
               it.increment(ec)) {
          }
          held_ms = static_cast<double>(t.elapsed());
        });
      });
      (void)o;
      (void)l;
      // The round's stall counts until the stick answers again and what it read is drawn.
      serve_until([&] { return going.load(); }, 10'000);
      stop.join();
      if (witness.joinable()) witness.join();
      serve_until([] { return false; }, 500);
      lock_ms.push_back(probe.worst_ms());
      std::printf("  round %d: a listing of the stick's folder waited %.0f ms\n", r + 1, held_ms);
    }
    report("lock, a listed FUSE folder stopped for 2 s", lock_ms);
  }
  ::kill(daemon, SIGCONT);
  ::umount2(slow_at.c_str(), MNT_DETACH);
  (void)std::system(("losetup -d '" + loop + "' 2>/dev/null").c_str());
  return 0;
}
