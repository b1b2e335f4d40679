// fennik --selftest: the main scenarios, driven through the window's own flows.
//
// A real FKApp on a real (usually offscreen) window, with jobs on the GUI thread, FakeOps over
// throw-away folders and small scrypt parameters. Settings, the sealing key of the PIN and every
// vault live in one throw-away folder; the user's own settings, vault list and keyring are
// never read or written. Dialogs are filled through what the window records of them (`dlg_`),
// questions are answered by a ScriptedAsker.
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fennik/app.h"
#include "fennik/start.h"
#include "fk_core/entry.h"
#include "fk_core/guard.h"
#include "fk_core/keys.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/settings.h"
#include "fk_core/views.h"
#include "ui_kit/widgets.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;

const char* const PW = "Self-check-1";
const char* const PIN = "246813";

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Skipped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void need(bool ok, const std::string& why) {
  if (!ok) throw Failed(why);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Every plain file under `dir` (relative path -> bytes), leaving the program's own files out.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel == VAULT_FILE || rel == README) continue;
    out[rel] = e.is_regular_file() ? slurp(e.path()) : std::string("<dir>");
  }
  return out;
}

// Makes everything under `dir` writable again (the deletion guard takes write bits) and
// removes it.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      platform::set_permissions(it->path().string(), 0700);
  }
  platform::set_permissions(dir.string(), 0700);
  fs::remove_all(dir, ec);
}

// A folder of its own for one run, under `base`.
fs::path fresh_dir(const fs::path& base) {
  return platform::make_unique_dir(base.string(), "fennik-selftest-");
}

const char* const NO_OWNER_ONLY =
    "this file system keeps no owner-only permissions, which the PIN's sealing key needs";

class SelfCheck {
 public:
  explicit SelfCheck(fs::path home) : home_(std::move(home)) {}
  // Also when a check threw: the window goes before the folders it shows.
  ~SelfCheck() {
    app_.reset();
    delete root_.data();
    settle();
    platform::drop_stand_in_volumes();
  }
  SelfCheck(const SelfCheck&) = delete;
  SelfCheck& operator=(const SelfCheck&) = delete;

  int run();

 private:
  // The vault's folder and the substitute drives, the settings and the window; false (said)
  // when the settings cannot be written.
  bool prepare();
  // The checks, in the order they run; each goes on from where the one before left the vault.
  void check_making(bool pin_here);
  void check_secrets(bool pin_here);
  void check_guard();
  void check_keys();
  void check_forged_entry();
  void check_space();
  void check_closing();
  void make_sparse_beyond_free(const fs::path& big);
  void check(const char* name, const std::function<void()>& fn);
  // Also waits, for a minute at most, for the checks the window started on its worker.
  void settle() {
    QElapsedTimer waited;
    waited.start();
    while (app_ && app_->worker().busy() > 0 && waited.elapsed() < 60000)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }
  QFrame* card(const std::string& path) const {
    for (auto* c : app_->vault_list().cards_box()->findChildren<QFrame*>("card", Qt::FindDirectChildrenOnly))
      if (c->property("path").toString().toStdString() == path) return c;
    return nullptr;
  }
  // What the folder's card shows, as the list last read it; nothing for a folder not listed.
  std::optional<CardState> shown(const std::string& path) const {
    const std::vector<std::string>& listed = app_->vault_list().vaults();
    if (std::find(listed.begin(), listed.end(), path) == listed.end()) return std::nullopt;
    const auto& states = app_->vault_list().states();
    const auto read = states.find(path);
    return read == states.end() ? CardState::reading : read->second.first.state;
  }
  std::string shown_name(const std::string& path) const {
    const std::optional<CardState> s = shown(path);
    return s ? card_state_name(*s) : "(not listed)";
  }
  static ui::Btn* button(QWidget* in, const QString& caption) {
    if (!in) return nullptr;
    for (auto* b : in->findChildren<ui::Btn*>())
      if (b->_text == caption) return b;
    return nullptr;
  }
  void press(QWidget* in, const QString& caption) {
    ui::Btn* b = button(in, caption);
    need(b != nullptr, "no button 「" + caption.toStdString() + "」");
    b->_on_click();
    settle();
  }
  void press_card(const std::string& path, const QString& caption) {
    QFrame* c = card(path);
    need(c != nullptr, path + " is not in the list");
    press(c, caption);
  }
  // The recorded dialog: fill its fields and submit it as the user would.
  void submit(const std::vector<QString>& values) {
    need(bool(app_->dialog()), "no dialog is open");
    need(app_->dialog().fields.size() >= values.size(), "the dialog has too few fields");
    for (size_t i = 0; i < values.size(); ++i) app_->dialog().fields[i]->setText(values[i]);
    auto act = app_->dialog().act;
    act();
    settle();
  }
  QString dialog_message() const {
    if (!app_->dialog()) return {};
    auto* m = app_->dialog().win->findChild<QLabel*>("message");
    return m ? m->text() : QString();
  }
  void close_dialog() {
    if (app_->dialog()) app_->dialog().win->close();
    settle();
  }
  QStringList log_lines() const {
    QStringList all = app_->jobs().log_box()->txt->toPlainText().split('\n');
    if (!all.isEmpty() && all.back().isEmpty()) all.pop_back();
    return all;
  }
  bool logged_since(qsizetype from, const QString& part) const {
    const QStringList lines = log_lines();
    for (qsizetype i = from; i < lines.size(); ++i)
      if (lines[i].contains(part)) return true;
    return false;
  }
  VaultRecord vault_record() const { return load_vault(folder_.string()); }
  bool cached() const {
    try {
      return app_->key_cache().has(vault_record().id()) == 1;
    } catch (const std::exception&) {
      return false;
    }
  }
  bool only_entries() const {
    for (const auto& e : fs::directory_iterator(folder_)) {
      const std::string n = e.path().filename().string();
      if (n == VAULT_FILE || n == README) continue;
      if (e.path().extension() != EXT) return false;
    }
    return true;
  }
  // The drives now plugged, and a scan of them as the key timer makes.
  void plug(std::vector<std::string> roots) {
    ops_->roots = std::move(roots);
    app_->key_watch().scan_now();
    settle();
  }
  void lock_now() {
    press_card(folder_.string(), QStringLiteral("上鎖"));
    need(shown(folder_.string()) == CardState::locked,
         "the lock left it " + shown_name(folder_.string()));
  }
  void open_with_password(CardState expect = CardState::open) {
    press_card(folder_.string(), QStringLiteral("打開"));
    need(bool(app_->dialog()), "opening asked for nothing");
    if (ui::Btn* b = button(app_->dialog().win, QStringLiteral("密碼"))) b->_on_click();
    submit({QString::fromLatin1(PW)});
    need(shown(folder_.string()) == expect, "the password left it " + shown_name(folder_.string()));
  }

  fs::path home_, folder_, drive_a_, drive_b_;
  std::map<std::string, std::string> before_;
  std::shared_ptr<FakeOps> ops_;
  std::shared_ptr<ScriptedAsker> ask_;
  QPointer<QWidget> root_;
  std::unique_ptr<FKApp> app_;
  int passed_ = 0, failed_ = 0, skipped_ = 0;
};

void SelfCheck::check(const char* name, const std::function<void()>& fn) {
  try {
    fn();
    ++passed_;
    std::printf("✔ %s\n", name);
  } catch (const Skipped& e) {
    ++skipped_;
    std::printf("－ %s：略過（%s）\n", name, e.what());
  } catch (const std::exception& e) {
    ++failed_;
    std::printf("✘ %s：%s\n", name, e.what());
  } catch (...) {
    ++failed_;
    std::printf("✘ %s：unknown failure\n", name);
  }
  std::fflush(stdout);
  settle();
}

bool SelfCheck::prepare() {
  folder_ = home_ / "vault 資料夾";
  // The substitute drives are folders; each counts as a volume of its own, so that a key file
  // copied from one to the other is bound to another volume, as on real sticks.
  drive_a_ = home_ / "drive-a";
  drive_b_ = home_ / "drive-b";
  fs::create_directories(drive_a_);
  fs::create_directories(drive_b_);
  platform::stand_in_volume(drive_a_.string(), 0x5E1F0001);
  platform::stand_in_volume(drive_b_.string(), 0x5E1F0002);
  spill(folder_ / "readme.txt", "hello, vault\n");
  spill(folder_ / "子資料夾/data.bin", std::string(200000, '\x5a') + "end");
  spill(folder_ / "子資料夾/空.txt", "");
  fs::create_directories(folder_ / "empty");
  before_ = contents(folder_);

  Settings s;
  s.guard = true;
  s.wipe = true;
  if (!save_settings(s)) {
    std::printf("✘ cannot write the throw-away settings file\n");
    return false;
  }
  ops_ = std::make_shared<FakeOps>(folder_.string(), std::vector<std::string>{});
  ask_ = std::make_shared<ScriptedAsker>();
  root_ = new QWidget;
  app_ = std::make_unique<FKApp>(root_.data(), ops_, true, ScryptParams{1024, 8, 1}, false,
                                 Extras{ScreenInfo{QSize(1920, 1080), 96}, ask_});
  root_->show();
  settle();
  return true;
}

// Making a vault with the window's dialog, locked at once.
void SelfCheck::check_making(bool pin_here) {
  const std::string path = folder_.string();
  check(
      pin_here ? "建立加密資料夾（密碼＋PIN），馬上上鎖" : "建立加密資料夾（密碼），馬上上鎖", [&] {
        app_->new_button()->_on_click();
        settle();
        need(bool(app_->dialog()), "the create dialog did not open");
        need(app_->dialog().flag && app_->dialog().flag->isChecked(),
             "lock right away is not offered");
        if (pin_here)
          submit({PW, PW, PIN, PIN});
        else
          submit({PW, PW});
        need(!app_->dialog(), "the create dialog stayed open: " + dialog_message().toStdString());
        need(shown(path) == CardState::locked, "the new vault is " + shown_name(path));
        need(only_entries(), "plain files are left in the folder");
        need(vault_record().has_pin() == pin_here, "the PIN was not recorded as asked");
      });
}

// The password and the PIN: the wrong ones refused, the right ones open it intact.
void SelfCheck::check_secrets(bool pin_here) {
  const std::string path = folder_.string();
  check("錯的密碼打不開", [&] {
    press_card(path, QStringLiteral("打開"));
    need(bool(app_->dialog()), "opening asked for nothing");
    press(app_->dialog().win, QStringLiteral("密碼"));
    submit({QStringLiteral("Wrong-pass-1")});
    need(bool(app_->dialog()), "the dialog closed on a wrong password");
    need(dialog_message() == QStringLiteral("密碼不對。"),
         "the message is " + dialog_message().toStdString());
    need(shown(path) == CardState::locked, "the vault is " + shown_name(path));
    close_dialog();
  });

  check("對的密碼打開，檔案一模一樣", [&] {
    open_with_password();
    need(contents(folder_) == before_, "the opened files differ from the originals");
    need(cached(), "the proven key is not remembered");
  });

  check("上鎖之後忘記密碼驗證", [&] {
    lock_now();
    need(!cached(), "the key is still remembered after locking");
  });

  check("錯的 PIN 記一次，對的 PIN 打開並歸零", [&] {
    if (!pin_here) throw Skipped(NO_OWNER_ONLY);
    press_card(path, QStringLiteral("打開"));
    need(bool(app_->dialog()), "opening asked for nothing");
    press(app_->dialog().win, QStringLiteral("PIN"));
    submit({QStringLiteral("999999")});
    need(bool(app_->dialog()), "the dialog closed on a wrong PIN");
    need(vault_record().pin_fails() == 1, "the failure was not counted");
    submit({QString::fromLatin1(PIN)});
    need(shown(path) == CardState::open, "the PIN left it " + shown_name(path));
    need(vault_record().pin_fails() == 0, "the failure count was not reset");
    need(contents(folder_) == before_, "the opened files differ from the originals");
    lock_now();
  });
}

// The deletion guard follows the lock and the open.
void SelfCheck::check_guard() {
  const std::string path = folder_.string();
  check("防止刪除：上鎖時加上，打開時解除", [&] {
    if (!guard_supported(path)) throw Skipped("this file system has no user extended attributes");
    need(is_guarded(path), "the locked vault is not guarded");
    if (!platform::may_change_owner()) {
      // The guard takes write bits, which root does not need: only others can show it.
      const fs::path victim = *fs::directory_iterator(folder_);
      bool deleted = true;
      try {
        platform::remove_file(victim.string());
      } catch (const OsError&) {
        deleted = false;
      }
      need(!deleted, "a file of the guarded vault could be deleted");
    }
    open_with_password();
    need(!is_guarded(path), "opening did not lift the guard");
    lock_now();
  });
}

// A USB key made on a drive opens the vault there, a copy on another drive does not, and
// once revoked it opens nothing.
void SelfCheck::check_keys() {
  const std::string path = folder_.string();
  check("USB KEY：做在隨身碟上，插著就打開", [&] {
    plug({drive_a_.string()});
    open_with_password();
    app_->settings_flow().open(path);
    settle();
    need(bool(app_->dialog()), "the settings dialog did not open");
    press(app_->dialog().win, QStringLiteral("做成 KEY"));
    need(fs::exists(drive_a_ / std::string(KEY_DIR)), "no key folder on the drive");
    need(vault_record().keys().size() == 1, "the key is not bound to the vault");
    close_dialog();
    lock_now();
    const qsizetype from = log_lines().size();
    press_card(path, QStringLiteral("打開"));
    need(!app_->dialog(), "the plugged key did not open the vault: a dialog came");
    need(shown(path) == CardState::open, "the key left it " + shown_name(path));
    need(logged_since(from, QStringLiteral("（USB KEY）")), "the open was not made by the key");
    lock_now();
  });

  check("USB KEY：複製到別的磁碟的 KEY 打不開", [&] {
    fs::copy(drive_a_ / std::string(KEY_DIR), drive_b_ / std::string(KEY_DIR),
             fs::copy_options::recursive);
    plug({drive_b_.string()});
    press_card(path, QStringLiteral("打開"));
    need(bool(app_->dialog()), "the copied key opened the vault");
    need(shown(path) == CardState::locked, "the vault is " + shown_name(path));
    close_dialog();
    plug({drive_a_.string()});
  });

  check("撤銷 KEY 之後就打不開", [&] {
    press_card(path, QStringLiteral("打開"));  // the plugged key opens it
    need(shown(path) == CardState::open, "the key left it " + shown_name(path));
    app_->settings_flow().open(path);
    settle();
    need(bool(app_->dialog()), "the settings dialog did not open");
    ask_->answers = {Answer::yes};
    press(app_->dialog().win, QStringLiteral("撤銷"));
    need(vault_record().keys().empty(), "the key is still bound");
    need(fs::exists(drive_a_ / std::string(KEY_DIR)), "revoking touched the drive");
    close_dialog();
    lock_now();
    press_card(path, QStringLiteral("打開"));
    need(bool(app_->dialog()), "the revoked key still opened the vault");
    close_dialog();
  });
}

// An entry the vault never sealed is refused, the rest opens.
void SelfCheck::check_forged_entry() {
  check("被改過的加密檔被拒絕，其他照常打開", [&] {
    // An entry that claims this vault but was never sealed by its key.
    std::string forged(FILE_MAGIC.begin(), FILE_MAGIC.end());
    std::mt19937 rng(7);
    while (forged.size() < 200) forged.push_back(static_cast<char>(rng()));
    forged.replace(52, 4, std::string("\x40\0\0\0", 4));  // a small metadata length
    const std::string name = "0123456789abcdef01234567" + std::string(EXT);
    spill(folder_ / name, forged);
    open_with_password(CardState::partial);  // the forged entry stays
    need(fs::exists(folder_ / name), "the forged entry was deleted");
    bool reported = false;
    for (const QString& line : log_lines())
      reported = reported || (line.startsWith(QStringLiteral("✘ ")) &&
                              line.contains(QString::fromStdString(name)));
    need(reported, "the forged entry was not reported");
    auto now = contents(folder_);
    now.erase(name);
    need(now == before_, "the other files were not opened intact");
    fs::remove(folder_ / name);
    app_->vault_list().refresh();
    settle();
    lock_now();
  });
}

// A sparse file at `big`, larger than the free space of the vault's drive; skips the check
// where the file system has no sparse files.
void SelfCheck::make_sparse_beyond_free(const fs::path& big) {
  const std::string path = folder_.string();
  platform::File file;
  try {
    file = platform::create_file(big.string());
  } catch (const OsError&) {
    // not made: the check below says so
  }
  need(file.is_open(), "cannot make the sparse file");
  platform::set_permissions(big.string(), 0600);
  const uint64_t size = static_cast<uint64_t>(free_space(path)) + (uint64_t{1} << 30);
  bool sized = true;
  int why = 0;
  try {
    file.set_size(size);
  } catch (const OsError& e) {
    sized = false;
    why = e.code().value();
  }
  file.close();
  if (!sized && (why == ENOSPC || why == EFBIG || why == EPERM)) {
    fs::remove(big);  // FAT and exFAT: a file's size is room taken
    throw Skipped("this file system has no sparse files");
  }
  need(sized, "cannot size the sparse file");
}

// A lock with too little room on the drive never starts.
void SelfCheck::check_space() {
  const std::string path = folder_.string();
  check("空間不夠就不上鎖", [&] {
    open_with_password();
    // Without a free space to compare with (ramfs), a lock is never refused for space: there is
    // nothing to check, and a file larger than the folder's volume would really be written.
    if (free_space(path) < 0) throw Skipped("this file system does not report its free space");
    // A sparse file larger than the free space: it takes no room, and the check must refuse.
    const fs::path big = folder_ / "大檔案.img";
    make_sparse_beyond_free(big);
    const size_t boxes = ask_->shown.size();
    press_card(path, QStringLiteral("上鎖"));
    need(ask_->shown.size() == boxes + 1 && ask_->shown.back().kind == "warning",
         "no warning box was shown");
    need(shown(path) == CardState::open, "the vault is " + shown_name(path));
    need(!app_->is_busy(), "a job is still marked as running");
    fs::remove(big);
  });
}

// Closing the window locks what is open first.
void SelfCheck::check_closing() {
  const std::string path = folder_.string();
  check("關閉時先把打開的資料夾上鎖", [&] {
    need(shown(path) == CardState::open, "the vault is not open before closing");
    ask_->answers = {Answer::yes};
    const size_t boxes = ask_->shown.size();
    app_->closing().request();
    settle();
    need(ask_->shown.size() > boxes && ask_->shown[boxes].kind == "yes_no_cancel",
         "closing asked nothing");
    need(only_entries(), "closing left plain files");
    need(root_.isNull(), "the window is still there");
    need(app_->key_cache().empty(), "private keys are still remembered");
  });
}

int SelfCheck::run() {
  if (!prepare()) return 1;
  // The PIN's sealing key lies in the throw-away folder: where that cannot be kept private,
  // the vault is made without a PIN and the PIN's check is skipped.
  const bool pin_here = platform::keeps_owner_only(home_.string());
  check_making(pin_here);
  check_secrets(pin_here);
  check_guard();
  check_keys();
  check_forged_entry();
  check_space();
  check_closing();
  std::printf("自我檢查：%d 項通過，%d 項失敗，%d 項略過\n", passed_, failed_, skipped_);
  std::fflush(stdout);
  return failed_ == 0 ? 0 : 1;
}

}  // namespace

int run_selftest(int argc, char** argv) {
  // A window needs a display; offscreen is enough to drive it.
  if (!display_problem().isEmpty()) platform::set_env("QT_QPA_PLATFORM", "offscreen");
  const fs::path home = fresh_dir(platform::temp_dir());
  if (home.empty()) {
    std::printf("✘ cannot make a throw-away folder\n");
    return 1;
  }
  // Settings, the vault list and the PIN's sealing key in the throw-away folder; no keyring.
  platform::set_env("XDG_CONFIG_HOME", (home / "config").string());
  platform::set_env("XDG_DATA_HOME", (home / "data").string());
  platform::set_env("DBUS_SESSION_BUS_ADDRESS", "");
  platform::set_env("DBUS_SYSTEM_BUS_ADDRESS", "");  // the desktop's sleep must not lock the checks' vaults
  int code = 1;
  {
    QApplication qapp(argc, argv);
    SelfCheck checks(home);
    try {
      code = checks.run();
    } catch (const std::exception& e) {
      std::printf("✘ the self-check stopped: %s\n", e.what());
    }
  }
  remove_tree(home);
  return code;
}

}  // namespace fk::app
