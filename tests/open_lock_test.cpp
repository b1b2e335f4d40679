// Opening and locking from the window: a real FKApp offscreen, real vault folders, real jobs,
// real loop-mounted volumes and small real file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>


#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <semaphore>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "fennik/dialog.h"
#include "fennik/vault_flow.h"
#include "fk_core/errors.h"
#include "fk_core/folder_lock.h"
#include "fk_core/guard.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"
#include "mounts.h"
#include "tree.h"
#include "window_vaults.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const char* const PW = "Good-pass-1";

bool is_ours(const std::string& name) { return name == VAULT_FILE || name == README; }

// A vault made by the core: the files, the password PW and, when given, a PIN.
NewVault vault_with(const std::string& folder, const std::map<std::string, std::string>& files,
                    std::optional<std::string> pin = std::nullopt, ScryptParams prm = SMALL) {
  fs::create_directories(folder);
  for (const auto& [rel, content] : files) write_file(fs::path(folder) / rel, content);
  NewVault nv = create_vault(folder, PW, prm);
  if (pin) set_pin(folder, nv.v, nv.priv, *pin, prm);
  return nv;
}

void core_lock(const std::string& folder, const VaultRecord& v) {
  LockOptions opt;
  opt.wipe = false;
  lock_folder(folder, v, opt);
}

// Records the text of a label each time it is painted.
class PaintLog : public QObject {
 public:
  explicit PaintLog(QLabel* label) : label_(label) { label->installEventFilter(this); }
  QStringList texts;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) texts << label_->text();
    return false;
  }

 private:
  QLabel* label_;
};

// Counts the times a timer fired.
class Fired : public QObject {
 public:
  explicit Fired(QObject* timer) { timer->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Timer) ++count;
    return false;
  }
};

// Holds a folder from another thread, as another operation would, until dropped.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(const std::string& folder)
      : t_([this, folder] {
          const platform::FolderLock held = hold_folder(folder);
          taken_.release();
          done_.acquire();
        }) {
    taken_.acquire();
  }
  ~HeldElsewhere() {
    done_.release();
    t_.join();
  }

 private:
  std::binary_semaphore taken_{0}, done_{0};
  std::thread t_;
};

// The checkpoint of the engine, reached on the worker thread: waits there until released.
std::atomic<bool> g_reached{false};
std::binary_semaphore g_go{0};
const char* g_where = "";
void pause_at(const char* where) {
  if (std::string_view(where) != g_where || g_reached.exchange(true)) return;
  g_go.acquire();
}

// A fault plan that fails nothing and only pauses the worker at the engine's checkpoint `where`.
std::unique_ptr<platform::FaultPlan> pause_plan(const char* where) {
  g_reached = false;
  g_where = where;
  auto plan = std::make_unique<platform::FaultPlan>();
  plan->on_checkpoint(pause_at);
  return plan;
}

class OpenLockTest : public AppTest {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  void list(const std::vector<std::string>& folders, bool guard = true) {
    Settings s;
    s.vaults = folders;
    s.guard = guard;
    save(s);
  }
  // No job runs, and the folders its end read again are drawn.
  void wait_idle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->is_busy(); }, 60000));
    settle_work();
  }
  bool cached(const VaultRecord& v) const { return app->key_cache().has(v.id()) == 1; }
};

// Encrypt a folder, lock it at once, open it with a wrong and then the right password, lock it
// again: with the worker thread, the log, the cards and the cache as the user meets them.
TEST_F(OpenLockTest, FromCreationToOpenAndLockAgain) {
  const std::string folder = at("相　片");
  write_file(fs::path(folder) / "a.txt", "alpha");
  write_file(fs::path(folder) / "子/b.bin", test::noise(300000));
  fs::create_directories(fs::path(folder) / "空資料夾");
  const test::Tree before = test::snapshot(folder, is_ours);
  FKApp& a = make(false);
  a.set_live_session(false);

  ops->dir = folder;
  a.new_button()->_on_click();
  ASSERT_TRUE(a.dialog());
  EXPECT_EQ(dialog()->windowTitle(), "加密資料夾");
  fill(0, PW);
  fill(1, PW);
  fill(2, " 135790");
  fill(3, "135790　");
  ASSERT_TRUE(a.dialog().flag->isChecked());
  // The lock holds at its first entry until the test has seen it run: submit() also waits for
  // the new folder's read, during which a small lock could end.
  watch_test::Pause pause("entry-in-place");
  submit();
  EXPECT_FALSE(a.dialog());  // closed
  const VaultRecord v = load_vault(folder);
  EXPECT_TRUE(v.has_pin());
  EXPECT_TRUE(a.is_busy());  // the lock runs on the worker
  pause.release();
  // Its start is said once its free-space check, on the worker, passed.
  ASSERT_TRUE(wait_until([&] { return log_lines().size() >= 2; }));
  EXPECT_EQ(log_lines().mid(0, 2),
            QStringList({"✅ 已建立加密資料夾：" + QString::fromStdString(folder) + "（密碼＋PIN）",
                         "▶ 上鎖「相　片」"}));
  wait_idle();
  EXPECT_FALSE(cached(v));  // the lock ended: forgotten
  const QStringList locked = log_lines(2);
  ASSERT_EQ(locked.size(), 2) << locked.join('\n').toStdString();
  EXPECT_EQ(locked[0], "✅ 已上鎖「相　片」：2 個檔案（293.0 KB）、2 個資料夾");
  EXPECT_TRUE(locked[1].startsWith("🛡 已防止刪除："));
  EXPECT_EQ(card(folder)->property("state"), "locked");
  EXPECT_EQ(card(folder)->findChild<QLabel*>("badges")->text(),
            "密碼 ✔　PIN ✔　KEY 0 支　🛡 防刪除");
  EXPECT_EQ(load_settings().vaults, std::vector<std::string>{folder});

  // A wrong password: the message, an empty field, the dialog stays, the folder stays locked.
  ASSERT_TRUE(press(folder, "打開"));
  ASSERT_TRUE(a.dialog());
  EXPECT_EQ(dialog()->windowTitle(), "打開「相　片」");
  dialog_button("密碼")->_on_click();
  fill(0, "Wrong-pass-1");
  submit();
  EXPECT_EQ(message_text(), "密碼不對。");
  EXPECT_TRUE(message()->styleSheet().contains(ui::ERR));
  EXPECT_EQ(a.dialog().fields[0]->QLineEdit::text(), "");
  ASSERT_TRUE(a.dialog());
  EXPECT_EQ(state(folder), "locked");
  EXPECT_FALSE(a.is_busy());

  // The right one, with Enter: restored byte for byte, shown in the file manager once.
  fill(0, PW);
  QTest::keyClick(a.dialog().fields[0], Qt::Key_Return);
  settle_work();
  EXPECT_FALSE(a.dialog());
  wait_idle();
  EXPECT_EQ(test::snapshot(folder, is_ours), before);
  EXPECT_EQ(ops->opened, std::vector<std::string>{folder});
  EXPECT_EQ(log_lines(4),
            QStringList({"▶ 打開「相　片」（密碼）", "✅ 已打開「相　片」：2 個檔案、2 個資料夾"}));
  EXPECT_TRUE(cached(v));
  EXPECT_FALSE(is_guarded(folder));
  EXPECT_EQ(card(folder)->property("state"), "open");

  // Locking again asks for nothing and forgets the key: the next open asks.
  ASSERT_TRUE(press(folder, "上鎖"));
  EXPECT_FALSE(a.dialog());
  wait_idle();
  EXPECT_FALSE(cached(v));
  EXPECT_EQ(state(folder), "locked");
  ASSERT_TRUE(press(folder, "打開"));
  ASSERT_TRUE(a.dialog());
  const qsizetype lines = log_lines().size();
  dialog_button("取消")->_on_click();
  EXPECT_FALSE(a.dialog());
  EXPECT_EQ(log_lines().size(), lines);  // cancelling does nothing else
  EXPECT_EQ(ops->opened.size(), 1u);
}

TEST_F(OpenLockTest, OpenDialogInEachMode) {
  const std::string with_pin = at("有PIN"), without = at("沒PIN");
  core_lock(with_pin, vault_with(with_pin, {{"a.txt", "a"}}, "135790").v);
  core_lock(without, vault_with(without, {{"a.txt", "a"}}).v);
  list({with_pin, without});
  FKApp& a = make();
  const struct {
    bool pe;
    std::string folder;
    QStringList buttons;  // of the dialog, in order
    bool winpe_label;
    QString prompt;
  } cases[] = {
      {false, with_pin, {"PIN", "密碼", "確定", "取消"}, false, "輸入 PIN（6～12 碼數字）"},
      {false, without, {"密碼", "確定", "取消"}, false, "輸入密碼"},
      {true, with_pin, {"密碼", "確定", "取消"}, true, "輸入密碼"},
      {true, without, {"密碼", "確定", "取消"}, false, "輸入密碼"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + (c.pe ? " in a live session" : ""));
    a.set_live_session(c.pe);
    ASSERT_TRUE(press(c.folder, "打開"));
    ASSERT_TRUE(a.dialog());
    QDialog* d = dialog();
    EXPECT_EQ(d->windowTitle(),
              "打開「" + QString::fromStdString(platform::file_name(c.folder)) + "」");
    EXPECT_EQ(d->size(), QSize(ui::px(480), ui::px(300)));
    EXPECT_EQ(d->minimumSize(), d->maximumSize());  // not resizable
    EXPECT_TRUE(d->isModal());
    EXPECT_EQ(d->parentWidget(), root.get());
    EXPECT_EQ(captions(d), c.buttons);
    auto* label = d->findChild<QLabel*>("winpe");
    EXPECT_EQ(label != nullptr, c.winpe_label);
    if (label) {
      EXPECT_EQ(label->text(), "（從別的磁碟開機的系統裡 PIN 不能用）");
    }
    // The current mode is the primary button.
    EXPECT_EQ(dialog_button(c.prompt.contains("PIN") ? "PIN" : "密碼")->_kind,
              ui::BtnKind::primary);
    if (c.buttons.contains("PIN")) {
      EXPECT_EQ(dialog_button("密碼")->_kind, ui::BtnKind::ghost);
    }
    auto* entry = a.dialog().fields[0].data();
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->focusWidget(), entry);
    bool prompt_found = false;
    for (auto* l : d->findChildren<QLabel*>())
      if (l->text() == c.prompt) prompt_found = l->buddy() == entry;
    EXPECT_TRUE(prompt_found);
    dialog_button("取消")->_on_click();
    EXPECT_FALSE(a.dialog());
    settle();
  }
  // Switching modes empties the field.
  a.set_live_session(false);
  ASSERT_TRUE(press(with_pin, "打開"));
  fill(0, "123");
  dialog_button("密碼")->_on_click();
  EXPECT_EQ(a.dialog().fields[0]->QLineEdit::text(), "");
  EXPECT_EQ(dialog_button("密碼")->_kind, ui::BtnKind::primary);
  EXPECT_EQ(dialog_button("PIN")->_kind, ui::BtnKind::ghost);
}

TEST_F(OpenLockTest, FiveWrongPinsDiscardThePin) {
  const std::string folder = at("v");
  const NewVault nv = vault_with(folder, {{"a.txt", "alpha"}}, "135790");
  core_lock(folder, nv.v);
  list({folder});
  FKApp& a = make();
  a.set_live_session(false);
  ASSERT_TRUE(press(folder, "打開"));
  // What cannot be a PIN (nothing, letters, too short) is refused in the dialog and costs no
  // try, however often.
  for (const char* typed : {"", "", "", "", "", "12ab56", "12345"}) {
    fill(0, typed);
    submit();
    EXPECT_EQ(message_text(), "PIN 是 6～12 碼數字。") << typed;
    EXPECT_EQ(load_vault(folder).pin().value().fails(), 0) << typed;
  }
  for (int i = 1; i <= 4; ++i) {
    fill(0, "246801");
    submit();
    EXPECT_EQ(message_text(),
              QString("PIN 不對，還可以試 %1 次（錯 5 次 PIN 就作廢，要改用密碼）。").arg(5 - i));
    EXPECT_EQ(a.dialog().fields[0]->QLineEdit::text(), "");
    EXPECT_EQ(load_vault(folder).pin().value().fails(), i);
  }
  fill(0, "246801");
  submit();
  EXPECT_EQ(message_text(), "PIN 錯太多次，已經作廢。請改用密碼或 USB KEY，打開後可以重設 PIN。");
  EXPECT_TRUE(message()->styleSheet().contains(ui::ERR));
  EXPECT_FALSE(dialog_button("PIN")->_enabled);
  EXPECT_EQ(dialog_button("密碼")->_kind, ui::BtnKind::primary);
  EXPECT_FALSE(load_vault(folder).has_pin());
  // The card behind the dialog no longer offers the PIN.
  EXPECT_TRUE(card(folder)->findChild<QLabel*>("badges")->text().contains("PIN —"));
  bool password_prompt = false;
  for (auto* l : dialog()->findChildren<QLabel*>()) password_prompt |= l->text() == "輸入密碼";
  EXPECT_TRUE(password_prompt);
  // The password still opens.
  fill(0, PW);
  submit();
  EXPECT_FALSE(a.dialog());
  EXPECT_TRUE(log_text().contains("▶ 打開「v」（密碼）"));
  EXPECT_EQ(state(folder), "open");
}

// The PIN is fine but its count cannot be written: the system's text on the message line, the
// PIN mode kept, the count as the file has it; a held folder the same way.
TEST_F(OpenLockTest, PinCountThatCannotBeWritten) {
  const std::string folder = at("v");
  const NewVault nv = vault_with(folder, {{"a.txt", "alpha"}}, "135790");
  core_lock(folder, nv.v);
  list({folder});
  FKApp& a = make();
  a.set_live_session(false);
  ASSERT_TRUE(press(folder, "打開"));
  test::Frozen frozen(folder);  // the count cannot be saved
  if (!frozen.ok()) GTEST_SKIP() << "chattr +i is not available";
  fill(0, "246801");
  submit();
  EXPECT_FALSE(message_text().contains("PIN 不對"));
  EXPECT_FALSE(message_text().contains("請改用密碼"));
  EXPECT_FALSE(message_text().isEmpty());
  EXPECT_TRUE(message()->styleSheet().contains(ui::ERR));
  EXPECT_EQ(dialog_button("PIN")->_kind, ui::BtnKind::primary);
  EXPECT_EQ(a.dialog().fields[0]->QLineEdit::text(), "");
  EXPECT_EQ(load_vault(folder).pin().value().fails(), 0);
  frozen.thaw();
  fill(0, "246801");
  submit();
  EXPECT_EQ(message_text(), "PIN 不對，還可以試 4 次（錯 5 次 PIN 就作廢，要改用密碼）。");

  {
    HeldElsewhere held(folder);
    fill(0, "246801");
    submit();
    EXPECT_EQ(message_text(), QString::fromStdString(FolderBusy().what()));
    EXPECT_EQ(dialog_button("PIN")->_kind, ui::BtnKind::primary);
  }
  EXPECT_EQ(load_vault(folder).pin().value().fails(), 1);
  fill(0, "135790");
  submit();
  EXPECT_FALSE(a.dialog());
  EXPECT_TRUE(log_text().contains("▶ 打開「v」（PIN）"));
  EXPECT_EQ(state(folder), "open");
  EXPECT_EQ(load_vault(folder).pin().value().fails(), 0);
}

// Counts where the process's writable memory holds `len` bytes that, XORed with `mask`, give
// `masked`: the bytes looked for never lie in memory in plain, so that the search does not find
// itself.
size_t count_in_memory(const uint8_t* masked, const uint8_t* mask, size_t len) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0 || len == 0) return 0;
  size_t hits = 0;
  constexpr uint64_t STEP = 16 << 20;
  // Made once at its largest: a buffer that grew would leave what it read (a copy, perhaps) in
  // the memory it gave back. Its own pages are skipped, as they hold what was read last.
  std::vector<uint8_t> buf;
  buf.reserve(STEP + len - 1);
  const auto own_from = reinterpret_cast<uintptr_t>(buf.data());
  const uintptr_t own_to = own_from + buf.capacity();
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (line.find("[vvar") != std::string::npos) continue;
    const uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    // A sanitizer's shadow is reserved by the terabyte and holds no program data.
    if (to - from > (uint64_t{1} << 34)) continue;
    const uint8_t first = masked[0] ^ mask[0];
    // In steps, each overlapping the last by len - 1 bytes.
    for (uint64_t at = from; at < to; at += STEP) {
      buf.resize(std::min<uint64_t>(STEP + len - 1, to - at));
      const ssize_t got = ::pread(mem, buf.data(), buf.size(), static_cast<off_t>(at));
      if (got <= 0) break;
      const size_t n = static_cast<size_t>(got);
      for (size_t i = 0; i + len <= n;) {
        const void* hit = std::memchr(buf.data() + i, first, n - len + 1 - i);
        if (!hit) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
        size_t k = 1;
        while (k < len && (buf[i + k] ^ mask[k]) == masked[k]) ++k;
        const uint64_t where = at + i;
        hits += k == len && !(where >= own_from && where < own_to);
        ++i;
      }
    }
  }
  std::fill(buf.begin(), buf.end(), 0);  // no copy of what was read stays here
  ::close(mem);
  return hits;
}

// A password typed into the real open dialog and submitted: afterwards no copy of its UTF-8
// bytes is left anywhere in the process's writable memory (the dialog's own UTF-8 copy and
// the secret buffers are wiped). The password is random, held only as UTF-16 text and masked
// UTF-8, and has a character of three UTF-8 bytes.
TEST_F(OpenLockTest, NoUtf8CopyOfATypedPasswordIsLeft) {
  std::random_device rd;
  // Long, so that the freed memory of a copy is not soon taken again for something else.
  QString secret = QStringLiteral("密");
  for (int i = 0; i < 600; ++i)
    secret += QChar(static_cast<char16_t>(
        "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"[rd() % 55]));
  std::vector<uint8_t> mask, masked;
  auto put = [&](uint32_t byte) {
    mask.push_back(static_cast<uint8_t>(rd() | 1));
    masked.push_back(static_cast<uint8_t>(byte ^ mask.back()));
  };
  for (const QChar c : secret) {
    const uint32_t u = c.unicode();
    if (u < 0x80) {
      put(u);
    } else {
      put(0xE0 | (u >> 12));
      put(0x80 | ((u >> 6) & 0x3F));
      put(0x80 | (u & 0x3F));
    }
  }
  // Counted by the second half of the bytes: the allocator writes its own records over the start
  // of memory it takes back, and a copy left behind loses its first bytes that way.
  const size_t half = masked.size() / 2;
  auto copies = [&] {
    return count_in_memory(masked.data() + half, mask.data() + half, masked.size() - half);
  };
  const std::string folder = at("v");
  write_file(fs::path(folder) / "a.txt", "alpha");
  {
    SecretBytes pw(masked.size());
    for (size_t i = 0; i < masked.size(); ++i) pw.data()[i] = masked[i] ^ mask[i];
    const NewVault nv = create_vault(folder, pw.view(), SMALL);
    LockOptions opt;
    opt.wipe = false;
    lock_folder(folder, nv.v, opt);
  }
  list({folder}, false);
  FKApp& a = make();
  ASSERT_EQ(copies(), 0u) << "a copy was left before the dialog";
  ASSERT_TRUE(press(folder, "打開"));
  ASSERT_TRUE(a.dialog());
  // Key by key, as a keyboard (or an input method, for the Chinese character) types it.
  for (const QChar c : secret) {
    QKeyEvent press_key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QKeyEvent release_key(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(a.dialog().fields[0], &press_key);
    QCoreApplication::sendEvent(a.dialog().fields[0], &release_key);
  }
  ASSERT_EQ(a.dialog().fields[0]->QLineEdit::text().size(), secret.size());
  secret.fill(QChar(0));
  EXPECT_EQ(copies(), 0u) << "the field holds its text as UTF-16 only";
  // The dialog's own UTF-8 copy, as its submit makes it: the one copy is the secret buffer.
  {
    const SecretBytes got = typed(a.dialog().fields[0]);
    EXPECT_EQ(copies(), 1u);
  }
  EXPECT_EQ(copies(), 0u);
  QTest::keyClick(a.dialog().fields[0], Qt::Key_Return);
  settle_work();
  settle();
  EXPECT_FALSE(a.dialog());
  EXPECT_EQ(state(folder), "open");
  EXPECT_EQ(copies(), 0u);
}

// Start-up with the guard option off while another operation holds a listed, guarded vault:
// the window starts, says that the guard of that folder could not be changed, and lifts the
// guard of the others.
TEST_F(OpenLockTest, StartWhileAnotherOperationHoldsAGuardedVault) {
  const std::string held = at("忙"), free = at("閒");
  for (const auto& folder : {held, free}) {
    const NewVault nv = vault_with(folder, {{"a.txt", "alpha"}});
    LockOptions opt;
    opt.wipe = false;
    opt.protect = true;
    lock_folder(folder, nv.v, opt);
    ASSERT_TRUE(is_guarded(folder)) << folder;
  }
  list({held, free}, false);
  {
    HeldElsewhere other(held);
    FKApp& a = make();
    EXPECT_EQ(log_lines(), QStringList({QString::fromStdString("「忙」改權限失敗：") +
                                        QString::fromStdString(FolderBusy().what())}));
    EXPECT_EQ(cards().size(), 2u);
    (void)a;
  }
  EXPECT_TRUE(is_guarded(held));
  EXPECT_FALSE(is_guarded(free));
}

// A PIN sealed for another account (here: another sealing key) cannot be used: its text and
// "請改用密碼。", then the password mode; the PIN button stays.
TEST_F(OpenLockTest, PinOfAnotherAccount) {
  const std::string folder = at("v");
  const NewVault nv = vault_with(folder, {{"a.txt", "alpha"}}, "135790");
  core_lock(folder, nv.v);
  list({folder});
  FKApp& a = make();
  a.set_live_session(false);
  ::setenv("XDG_DATA_HOME", (tmp / "other-account").c_str(), 1);
  ASSERT_TRUE(press(folder, "打開"));
  fill(0, "135790");
  submit();
  EXPECT_TRUE(message_text().startsWith("綁定帳號的加密解不開")) << message_text().toStdString();
  EXPECT_TRUE(message_text().endsWith("\n請改用密碼。"));
  EXPECT_EQ(dialog_button("密碼")->_kind, ui::BtnKind::primary);
  EXPECT_TRUE(dialog_button("PIN")->_enabled);
  EXPECT_EQ(load_vault(folder).pin().value().fails(), 0);
}

// "驗證中…" is drawn before the check holds the GUI thread, and the check does not leave the
// window's timers firing again and again afterwards.
TEST_F(OpenLockTest, WaitingTextFirstAndNoTimersPilingUp) {
  const std::string folder = at("v");
  // A derivation that takes a while: 64 MiB of scrypt.
  core_lock(folder, vault_with(folder, {{"a.txt", "alpha"}}, std::nullopt, {65536, 8, 1}).v);
  list({folder});
  FKApp& a = make(false);
  ASSERT_TRUE(press(folder, "打開"));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog()));
  PaintLog painted(message());
  std::vector<std::unique_ptr<Fired>> timers;
  for (QTimer* t : {a.key_watch().timer()})
    if (t) timers.push_back(std::make_unique<Fired>(t));
  fill(0, "Wrong-pass-1");
  QElapsedTimer took;
  took.start();
  submit();
  const qint64 ms = took.elapsed();
  EXPECT_TRUE(painted.texts.contains("驗證中…")) << painted.texts.join('|').toStdString();
  EXPECT_EQ(message_text(), "密碼不對。");
  // The event loop again for as long as one timer period: each timer fires at most twice,
  // however many periods the derivation took.
  QTest::qWait(100);
  for (const auto& t : timers) EXPECT_LE(t->count, 2) << "after a check of " << ms << " ms";
}

// While the password is checked the GUI thread goes on: a timer of the GUI thread fires during
// the check, the dialog shows its waiting text with every button off, and the outcome comes
// back on its own, with the buttons on again.
TEST_F(OpenLockTest, TheCheckLeavesTheGuiThreadFree) {
  const std::string folder = at("v");
  // A derivation that takes a while: 64 MiB of scrypt.
  core_lock(folder, vault_with(folder, {{"a.txt", "alpha"}}, std::nullopt, {65536, 8, 1}).v);
  list({folder});
  make(false);
  ASSERT_TRUE(press(folder, "打開"));
  QTimer tick;
  int during = 0;  // ticks while the check runs
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (message_text() == "驗證中…") ++during;
  });
  tick.start(5);
  fill(0, "Wrong-pass-1");
  auto act = app->dialog().act;
  act();
  EXPECT_EQ(message_text(), "驗證中…");
  EXPECT_TRUE(all_disabled(dialog())) << captions(dialog()).join('|').toStdString();
  ASSERT_TRUE(wait_until([&] { return message_text() != "驗證中…"; }));
  EXPECT_GE(during, 1);
  EXPECT_EQ(message_text(), "密碼不對。");
  for (ui::Btn* b : dialog()->findChildren<ui::Btn*>())
    EXPECT_TRUE(b->_enabled) << b->_text.toStdString();
}

// A check whose dialog was closed, or whose window ended, before its outcome came back: the
// outcome is dropped. Nothing opens, no key is kept, nothing is logged, nothing crashes.
TEST_F(OpenLockTest, AnOutcomeAfterItsDialogWentIsDropped) {
  for (const bool end_window : {false, true}) {
    SCOPED_TRACE(end_window ? "the window ended" : "the dialog closed");
    const std::string folder = at(end_window ? "w" : "d");
    const NewVault nv = vault_with(folder, {{"a.txt", "alpha"}}, std::nullopt, {65536, 8, 1});
    core_lock(folder, nv.v);
    list({folder});
    make(false);
    ASSERT_TRUE(press(folder, "打開"));
    const QStringList before = log_lines();
    fill(0, PW);
    auto act = app->dialog().act;
    act();
    ASSERT_EQ(message_text(), "驗證中…");  // the check runs
    if (end_window) {
      TearDown();  // the window and everything of it goes while the check runs
      QTest::qWait(1500);
      EXPECT_EQ(state(folder), "locked");
      continue;
    }
    dialog()->close();
    settle();
    QTest::qWait(1500);
    settle_work();
    EXPECT_FALSE(app->dialog());
    EXPECT_FALSE(app->is_busy());
    EXPECT_TRUE(app->key_cache().empty());
    EXPECT_EQ(log_lines(), before);
    EXPECT_EQ(state(folder), "locked");
    TearDown();
  }
}

// A job's progress and outcome reach the window without any timer of its own: with every timer
// of the window stopped, the lock still reports its end and the window is free again.
TEST_F(OpenLockTest, JobOutcomesComeWithoutATimer) {
  const std::string folder = at("v");
  vault_with(folder, {{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});
  list({folder}, false);
  FKApp& a = make(false);
  for (QTimer* t : a.findChildren<QTimer*>()) t->stop();
  const qsizetype from = log_lines().size();
  ASSERT_TRUE(press(folder, "上鎖"));
  ASSERT_TRUE(wait_until([&] { return !a.is_busy(); }, 60000));
  settle_work();
  EXPECT_EQ(log_lines(from),
            QStringList({"▶ 上鎖「v」", "✅ 已上鎖「v」：2 個檔案（10 B）、1 個資料夾"}));
  EXPECT_EQ(state(folder), "locked");
  EXPECT_EQ(card(folder)->property("state"), "locked");
}

// A plugged key on a real loop-mounted volume opens without a question; a key whose entry in
// the vault no longer opens with it says so and falls back to the key proven earlier or to the
// dialog.
TEST_F(OpenLockTest, PluggedKeyOnARealVolume) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string img = at("stick.img"), mnt = at("STICK");
  if (const std::string why = test::mount_image(img, mnt); !why.empty()) GTEST_SKIP() << why;
  struct Unmount {
    std::string m;
    ~Unmount() { ::umount2(m.c_str(), MNT_DETACH); }
  } unmount{mnt};

  const std::string folder = at("文件");
  NewVault nv = vault_with(folder, {{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});
  const test::Tree before = test::snapshot(folder, is_ours);
  auto [key_path, key_rec] = create_key(mnt, "工作");
  add_key(folder, nv.v, nv.priv, key_path, key_rec, key_file_secret(key_rec, volume_serial(key_path)));
  core_lock(folder, nv.v);
  list({folder});
  ops->roots = {mnt};
  FKApp& a = make();
  EXPECT_TRUE(card(folder)->findChild<QLabel*>("badges")->text().endsWith("🔑 插著能開的 KEY"));
  // The first scan takes the key as newly plugged; opening on its own is off.
  EXPECT_EQ(log_lines(), QStringList({"🔑 插上 KEY（工作）"}));

  ASSERT_TRUE(press(folder, "打開"));
  EXPECT_FALSE(a.dialog());  // no question
  EXPECT_EQ(log_lines().at(1), "▶ 打開「文件」（USB KEY）");
  EXPECT_EQ(test::snapshot(folder, is_ours), before);
  EXPECT_EQ(ops->opened, std::vector<std::string>{folder});
  EXPECT_TRUE(cached(nv.v));
  ASSERT_TRUE(press(folder, "上鎖"));
  EXPECT_FALSE(cached(nv.v));

  // The key file made again under the same id: usable, but the vault's copy does not open.
  Json remade = key_files(std::vector<std::string>{mnt})[0].record;
  remade["secret"] = b64(random_bytes(32));
  remade["check"] = inside::key_check(key_file_secret(remade, volume_serial(key_path)));
  inside::write_keyfile(key_path, remade);
  a.key_watch().scan_soon();
  settle_work();
  ASSERT_EQ(a.key_watch().keys().size(), 1u);
  ASSERT_TRUE(a.key_watch().keys()[0].secret);
  qsizetype from = log_lines().size();
  ASSERT_TRUE(press(folder, "打開"));
  EXPECT_EQ(log_lines(from),
            QStringList({"插著的 KEY 開不了這個資料夾（KEY 被撤銷了？），改用密碼。"}));
  ASSERT_TRUE(a.dialog());
  fill(0, PW);
  submit();
  EXPECT_EQ(log_lines(from)[1], "▶ 打開「文件」（密碼）");
  EXPECT_EQ(state(folder), "open");

  // Locked behind the window's back, the proven key still serves after the warning.
  core_lock(folder, nv.v);
  a.vault_list().refresh();
  settle_work();
  from = log_lines().size();
  ASSERT_TRUE(press(folder, "打開"));
  EXPECT_FALSE(a.dialog());
  EXPECT_EQ(log_lines(from).mid(0, 2),
            QStringList({"插著的 KEY 開不了這個資料夾（KEY 被撤銷了？），改用密碼。",
                         "▶ 打開「文件」（這次已驗證過）"}));
  EXPECT_EQ(test::snapshot(folder, is_ours), before);
}

// The free-space check on small real file systems: the exact texts, no job, nothing logged,
// `then` not called; with enough space the lock starts and `then` runs after its report.
TEST_F(OpenLockTest, FreeSpaceOnSmallFileSystems) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string big_fs = at("big"), small_fs = at("small");
  for (const auto& [dir, size] :
       {std::pair{big_fs, "size=150m"}, std::pair{small_fs, "size=32m"}}) {
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, size), 0);
  }
  struct Unmount {
    std::vector<std::string> m;
    ~Unmount() {
      for (const auto& d : m) ::umount2(d.c_str(), MNT_DETACH);
    }
  } unmount{{big_fs, small_fs}};

  // A 100 MiB file (sparse: it takes no room) on 150 MiB, and an empty vault on 32 MiB.
  const std::string big = big_fs + "/大", empty = small_fs + "/空";
  vault_with(big, {});
  { std::ofstream(big + "/big.bin"); }
  fs::resize_file(big + "/big.bin", 100u << 20);
  vault_with(empty, {});
  list({big, empty}, false);
  FKApp& a = make();
  a.settings().wipe = false;
  const struct {
    std::string folder;
    QString text;
  } refused[] = {
      {big,
       "上鎖時要先寫好加密檔才清掉原檔，需要至少「最大的那個檔案」大小的空間。\n\n"
       "最大的檔案 100.0 MB，這顆磁碟剩 150.0 MB。\n"
       "再加上一定要多留的 64.0 MB，一共要 164.0 MB 才能上鎖。"},
      {empty,
       "上鎖時要先寫好加密檔才清掉原檔，需要至少「最大的那個檔案」大小的空間。\n\n"
       "最大的檔案 0 B，這顆磁碟剩 32.0 MB。\n"
       "再加上一定要多留的 64.0 MB，一共要 64.0 MB 才能上鎖。"},
  };
  for (const auto& r : refused) {
    ask->shown.clear();
    bool then = false;
    a.open_lock().lock(r.folder, [&] { then = true; });
    ASSERT_EQ(ask->shown.size(), 1u);
    EXPECT_EQ(ask->shown[0].kind, "warning");
    EXPECT_EQ(ask->shown[0].title, "空間不夠");
    EXPECT_EQ(ask->shown[0].text, r.text);
    EXPECT_FALSE(then);
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(state(r.folder), r.folder == big ? "open" : "empty");
  }

  // 170 MiB: enough.
  ASSERT_EQ(::mount(nullptr, big_fs.c_str(), nullptr, MS_REMOUNT, "size=170m"), 0);
  ask->shown.clear();
  QStringList when_then;
  a.open_lock().lock(big, [&] { when_then = log_lines(); });
  EXPECT_TRUE(ask->shown.empty());
  EXPECT_EQ(when_then,
            QStringList({"▶ 上鎖「大」", "✅ 已上鎖「大」：1 個檔案（100.0 MB）、0 個資料夾"}));
  EXPECT_EQ(state(big), "locked");
}

// A lock stopped with the stop button, the guard option on: the summary of what was done and
// the guard's "沒開"; the same for a folder that had nothing to lock.
TEST_F(OpenLockTest, StoppedLockAndEmptyFolderWithTheGuardOn) {
  const std::string folder = at("三個"), empty = at("空的");
  vault_with(folder, {});
  three_batch_sized_files(folder);
  vault_with(empty, {});
  list({folder, empty}, true);
  FKApp& a = make(false);
  a.settings().wipe = false;
  auto plan = pause_plan("entry-in-place");
  ASSERT_TRUE(press(folder, "上鎖"));
  ASSERT_TRUE(QTest::qWaitFor([] { return g_reached.load(); }, 30000));
  a.jobs().stop_button()->_on_click();
  g_go.release();
  wait_idle();
  const QStringList lines = log_lines();
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], "▶ 上鎖「三個」");
  EXPECT_EQ(lines[1], "✅ 已上鎖「三個」：1 個檔案（33.0 MB）、0 個資料夾");
  EXPECT_EQ(lines[2], "⚠ 防止刪除沒加上：沒開");
  EXPECT_EQ(state(folder), "partial");
  EXPECT_FALSE(is_guarded(folder));

  plan.reset();
  ASSERT_TRUE(press(empty, "上鎖"));
  wait_idle();
  EXPECT_EQ(log_lines(3),
            QStringList({"▶ 上鎖「空的」", "✅ 已上鎖「空的」：0 個檔案（0 B）、0 個資料夾",
                         "⚠ 防止刪除沒加上：沒開"}));
}

// An open that had to write files under new names lists them; one with an entry that does not
// open reports it and does not start the file manager; opening it again uses the proven key.
TEST_F(OpenLockTest, NameClashesAndDamagedEntries) {
  const std::string clash = at("同名"), damaged = at("壞了");
  core_lock(clash, vault_with(clash, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}).v);
  write_file(fs::path(clash) / "a.txt", "written meanwhile");
  core_lock(damaged, vault_with(damaged, {{"x.txt", "x"}, {"y.txt", "y"}}).v);
  const std::string entry = locked_entries(damaged)[0];
  std::string bytes = read_file(entry);
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  platform::set_attrs(entry, platform::ATTR_NORMAL);
  write_file(entry, bytes);
  list({clash, damaged});
  FKApp& a = make();

  ASSERT_TRUE(press(clash, "打開"));  // the primary button of a partial vault
  fill(0, PW);
  submit();
  QStringList lines = log_lines();
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], "▶ 打開「同名」（密碼）");
  EXPECT_EQ(lines[1], "✅ 已打開「同名」：2 個檔案、1 個資料夾");
  ASSERT_TRUE(lines[2].startsWith("　同名檔已存在：a.txt → 另存成 ")) << lines[2].toStdString();
  const QString written = lines[2].mid(QString("　同名檔已存在：a.txt → 另存成 ").size());
  EXPECT_EQ(read_file(fs::path(clash) / written.toStdString()), "alpha");
  EXPECT_EQ(read_file(fs::path(clash) / "a.txt"), "written meanwhile");
  EXPECT_EQ(ops->opened, std::vector<std::string>{clash});

  ASSERT_TRUE(press(damaged, "打開"));
  fill(0, PW);
  submit();
  lines = log_lines(3);
  ASSERT_GE(lines.size(), 4) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], "▶ 打開「壞了」（密碼）");
  EXPECT_TRUE(lines[1].startsWith("✘ "));
  EXPECT_EQ(lines[lines.size() - 2], "✅ 已打開「壞了」：1 個檔案、0 個資料夾");
  EXPECT_EQ(lines.back(), "⚠ 1 個沒解開（看上面的紅字）");
  EXPECT_EQ(ops->opened.size(), 1u);  // not shown
  // Drawn once the folder read after the job has come back.
  EXPECT_TRUE(wait_until([&] { return card(damaged)->property("state") == "partial"; }, 10000))
      << card(damaged)->property("state").toString().toStdString();
  ASSERT_TRUE(press(damaged, "打開"));
  EXPECT_FALSE(a.dialog());
  EXPECT_TRUE(log_text().contains("▶ 打開「壞了」（這次已驗證過）"));
}

// No file manager after an automatic open, nor after one that was stopped.
TEST_F(OpenLockTest, FileManagerOnlyAfterACompleteManualOpen) {
  const std::string folder = at("v");
  const NewVault nv = vault_with(folder, {{"1.txt", "one"}, {"2.txt", "two"}});
  core_lock(folder, nv.v);
  list({folder});
  FKApp& a = make(false);
  a.open_lock().open(folder, false);
  fill(0, PW);
  submit();
  wait_idle();
  EXPECT_EQ(state(folder), "open");
  EXPECT_TRUE(ops->opened.empty());

  core_lock(folder, nv.v);
  auto plan = pause_plan("plain-in-place");
  a.open_lock().open(folder);  // the key is remembered: no dialog
  EXPECT_FALSE(a.dialog());
  ASSERT_TRUE(QTest::qWaitFor([] { return g_reached.load(); }, 30000));
  a.jobs().stop_button()->_on_click();
  g_go.release();
  wait_idle();
  EXPECT_TRUE(ops->opened.empty());
  EXPECT_TRUE(log_text().contains("▶ 打開「v」（這次已驗證過）"));
}

// The dialog answered after another job started: nothing starts, the key is kept, and the next
// "打開" opens without asking.
TEST_F(OpenLockTest, DialogAnsweredWhileAJobRuns) {
  const std::string folder = at("v");
  core_lock(folder, vault_with(folder, {{"a.txt", "alpha"}}).v);
  list({folder});
  FKApp& a = make(false);
  ASSERT_TRUE(press(folder, "打開"));
  std::binary_semaphore gate{0};
  a.jobs().run(
      "正在上鎖「別的」",
      [&](const Progress&, const CancelFn&) -> JobResult {
        gate.acquire();
        return std::monostate{};
      },
      [](std::optional<JobResult>, std::exception_ptr) {});
  fill(0, PW);
  submit();
  EXPECT_FALSE(a.dialog());
  EXPECT_FALSE(log_text().contains("▶ 打開"));
  EXPECT_EQ(a.jobs().progress_label()->text(), "正在上鎖「別的」…");
  EXPECT_TRUE(cached(load_vault(folder)));
  gate.release();
  wait_idle();
  ASSERT_TRUE(press(folder, "打開"));
  EXPECT_FALSE(a.dialog());
  wait_idle();
  EXPECT_EQ(log_lines().first(), "▶ 打開「v」（這次已驗證過）");
  EXPECT_EQ(state(folder), "open");
}

// An unreadable vault file: its text in the log and no job, for both buttons. A job that fails
// (the folder held by another operation): its line, and the lock forgets the key all the same.
TEST_F(OpenLockTest, UnreadableVaultFileAndFailingJobs) {
  const std::string bad = at("壞的"), held = at("忙");
  fs::create_directories(bad);
  write_file(fs::path(bad) / std::string(VAULT_FILE), "{not json");
  const NewVault nv = vault_with(held, {{"a.txt", "alpha"}});
  list({bad, held});
  FKApp& a = make();
  std::string damaged;
  try {
    load_vault(bad);
  } catch (const VaultError& e) {
    damaged = e.what();
  }
  bool then = false;
  a.open_lock().open(bad);
  a.open_lock().lock(bad, [&] { then = true; });
  EXPECT_EQ(log_lines(),
            QStringList({QString::fromStdString(damaged), QString::fromStdString(damaged)}));
  EXPECT_FALSE(a.dialog());
  EXPECT_FALSE(then);
  EXPECT_FALSE(a.is_busy());

  const QString busy_text = QString::fromStdString(FolderBusy().what());
  a.key_cache().remember(nv.v, nv.priv);
  {
    HeldElsewhere other(held);
    a.open_lock().lock(held, [&] { then = true; });
  }
  EXPECT_EQ(log_lines(2), QStringList({"▶ 上鎖「忙」", "✘ 上鎖失敗：" + busy_text}));
  EXPECT_TRUE(then);
  EXPECT_FALSE(cached(nv.v));
  EXPECT_EQ(state(held), "open");

  core_lock(held, nv.v);
  a.key_cache().remember(nv.v, nv.priv);
  {
    HeldElsewhere other(held);
    a.open_lock().open(held);
  }
  EXPECT_EQ(log_lines(4),
            QStringList({"▶ 打開「忙」（這次已驗證過）", "✘ 打開失敗：" + busy_text}));
  EXPECT_TRUE(cached(nv.v));
  EXPECT_TRUE(ops->opened.empty());
  // Drawn once the folder read after the job has come back.
  EXPECT_TRUE(wait_until([&] { return card(held)->property("state") == "locked"; }, 10000))
      << card(held)->property("state").toString().toStdString();
}

// The open dialog from outside: its field found by its prompt, typed into, "確定" pressed, the
// answer read back, all through accessibility.
TEST_F(OpenLockTest, OpenDialogThroughAccessibility) {
  const std::string folder = at("v");
  core_lock(folder, vault_with(folder, {{"a.txt", "alpha"}}).v);
  list({folder});
  FKApp& a = make();
  ASSERT_TRUE(press(folder, "打開"));
  QAccessibleInterface* dlg = QAccessible::queryAccessibleInterface(dialog());
  EXPECT_EQ(dlg->text(QAccessible::Name), "打開「v」");
  QAccessibleInterface* field = named(dlg, "輸入密碼", QAccessible::EditableText);
  ASSERT_NE(field, nullptr);
  EXPECT_TRUE(field->state().passwordEdit);
  ASSERT_NE(field->editableTextInterface(), nullptr);
  field->editableTextInterface()->insertText(0, "Wrong-pass-1");
  QAccessibleInterface* ok = named(dlg, "確定", QAccessible::Button);
  ASSERT_NE(ok, nullptr);
  ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle_work();
  EXPECT_NE(named(dlg, "密碼不對。", QAccessible::StaticText), nullptr);
  field->editableTextInterface()->insertText(0, PW);
  ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle_work();
  EXPECT_FALSE(a.dialog());
  EXPECT_EQ(state(folder), "open");
}

// Taking a folder with plain files in it off the list: nothing would lock it any more, so the
// box offers to lock it first. Qt's own box answered with Enter locks it and then takes it off
// (an open and a partial vault); "leave it open" takes it off with the user told, in the box and
// in the log; cancel changes nothing; a locked vault keeps the plain confirmation.
TEST_F(OpenLockTest, RemovingAnOpenVaultLocksItFirstUnlessTheUserLeavesItOpen) {
  const std::string open = at("開著"), partial = at("一半"), left = at("留著"),
                    locked = at("鎖著");
  vault_with(open, {{"a.txt", "alpha"}});
  core_lock(partial, vault_with(partial, {{"a.txt", "alpha"}}).v);
  write_file(fs::path(partial) / "new.txt", "added after the lock");
  vault_with(left, {{"b.txt", "bravo"}});
  core_lock(locked, vault_with(locked, {{"c.txt", "charlie"}}).v);
  list({open, partial, left, locked}, false);
  FKApp& a = make(false);
  ASSERT_EQ(state(partial), "partial");
  auto listed = [&](const std::string& f) {
    return std::ranges::count(a.vaults(), f) + std::ranges::count(load_settings().vaults, f);
  };

  // The real box, answered as a user who presses Enter: its default button.
  auto scripted = ask;
  a.set_asker(std::make_shared<QtAsker>());
  for (const std::string& folder : {open, partial}) {
    const std::string name = fs::path(folder).filename().string();
    QString text, preset;
    QStringList buttons;
    QColor face;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
          poll.stop();
          face = box->grab().toImage().pixelColor(2, 2);  // in the window's colours
          text = box->text();
          for (QAbstractButton* b : box->buttons()) buttons << b->text();
          if (box->defaultButton()) preset = box->defaultButton()->text();
          QTest::keyClick(box, Qt::Key_Return);
          return;
        }
    });
    poll.start(10);
    const qsizetype from = log_lines().size();
    a.vault_list().forget(folder);
    wait_idle();
    EXPECT_TRUE(text.contains("看得到")) << name << ": " << text.toStdString();
    EXPECT_EQ(preset, "上鎖再移除") << name << ": " << buttons.join(" / ").toStdString();
    EXPECT_EQ(face, QColor(ui::BG)) << name;
    EXPECT_TRUE(buttons.contains("移除，讓它開著")) << name;
    EXPECT_EQ(state(folder), "locked") << name;
    EXPECT_EQ(listed(folder), 0) << name;
    EXPECT_EQ(log_lines(from).back(), QString::fromStdString("「" + name + "」已上鎖，從清單移除了。"));
  }

  // Scripted: cancel, then leave it open.
  a.set_asker(scripted);
  ask->answers = {Answer::cancel};
  a.vault_list().forget(left);
  EXPECT_EQ(listed(left), 2);
  ask->answers = {Answer::no};
  const qsizetype from = log_lines().size();
  a.vault_list().forget(left);
  settle_work();
  ASSERT_EQ(ask->shown.size(), 2u);
  for (const auto& shown : ask->shown) {
    EXPECT_EQ(shown.kind, "choose");
    EXPECT_EQ(shown.title, "從清單移除");
    EXPECT_TRUE(shown.text.startsWith("「留著」現在沒有上鎖：裡面是一般檔案，")) << shown.text.toStdString();
    EXPECT_TRUE(shown.text.contains("它會一直開著")) << shown.text.toStdString();
    EXPECT_TRUE(shown.text.endsWith("\n\n" + QString::fromStdString(left)));
    EXPECT_EQ(shown.buttons, QStringList({"上鎖再移除", "移除，讓它開著"}));
  }
  EXPECT_EQ(state(left), "open");
  EXPECT_EQ(listed(left), 0);
  EXPECT_EQ(log_lines(from),
            QStringList({"⚠ 「留著」已從清單移除，但還是打開的：裡面的一般檔案誰都看得到，"
                         "也不會再自動上鎖。"}));

  // A locked vault: the confirmation it always had.
  ask->shown.clear();
  ask->answers = {Answer::yes};
  a.vault_list().forget(locked);
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].kind, "yes_no");
  EXPECT_TRUE(ask->shown[0].text.startsWith("只是從這個清單拿掉，不會解密、也不會刪除任何檔案。"));
  EXPECT_EQ(listed(locked), 0);
  EXPECT_EQ(state(locked), "locked");
  EXPECT_TRUE(a.vaults().empty());
}

// A folder a sync is still bringing over says so on its card in words; the card's open and
// lock ask first, and an answer of no leaves the folder as it is.
TEST_F(OpenLockTest, AFolderStillSyncingIsToldAndAskedAbout) {
  const std::string folder = at("同步中");
  const NewVault nv = vault_with(folder, {{"a.txt", std::string(300, 'a')}});
  core_lock(folder, nv.v);
  write_file(fs::path(folder) / ".syncthing.b.txt.tmp", "half of b");
  list({folder});
  FKApp& a = make();
  ASSERT_TRUE(card(folder));
  const QLabel* st = card(folder)->findChild<QLabel*>("state");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "　🔄 還在同步？（裡面有同步程式的暫存檔）");

  ask->answers = {Answer::no};
  ASSERT_TRUE(press(folder, "打開"));
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].kind, "yes_no");
  EXPECT_EQ(ask->shown[0].title, "還在同步？打開");
  EXPECT_TRUE(ask->shown[0].text.contains("「同步中」看起來還在同步"))
      << ask->shown[0].text.toStdString();
  EXPECT_FALSE(a.dialog());  // no password asked for

  // Entries beside the plain files they hold (opened elsewhere, half arrived): asked again.
  fs::remove(fs::path(folder) / ".syncthing.b.txt.tmp");
  write_file(fs::path(folder) / "a.txt", std::string(300, 'a'));
  a.vault_list().refresh();
  settle_work();
  EXPECT_EQ(card(folder)->findChild<QLabel*>("state")->text(),
            "　🔄 還在同步？（加密檔旁邊有和它們一樣大的一般檔案）");
  ask->answers = {Answer::no};
  ASSERT_TRUE(press(folder, "上鎖"));
  ASSERT_EQ(ask->shown.size(), 2u);
  EXPECT_EQ(ask->shown[1].title, "還在同步？上鎖");
  EXPECT_FALSE(a.is_busy());
  EXPECT_EQ(state(folder), "partial");

  // Yes goes ahead.
  ask->answers = {Answer::yes};
  ASSERT_TRUE(press(folder, "打開"));
  EXPECT_TRUE(a.dialog());
}

// A change made here that another device's save replaced is said in the log once, with the
// offer to make it again; so is a conflict copy of the vault file.
TEST_F(OpenLockTest, AChangeReplacedByAnotherDevicesSaveIsSaid) {
  const std::string folder = at("兩台");
  NewVault nv = vault_with(folder, {{"a.txt", "a"}});
  const std::string before = read_file(vault_path(folder));
  list({folder});
  FKApp& a = make();
  ASSERT_TRUE(card(folder));
  // Changed here, then the other device's older file arrives over it, and a conflict copy.
  set_password(folder, nv.v, nv.priv, "New-pass-22", ScryptParams{test::TEST_N, 8, 1});
  platform::set_attrs(vault_path(folder), platform::ATTR_NORMAL);
  write_file(vault_path(folder), before);
  const std::string copy = "Zorvan資料夾加密.sync-conflict-20250101-120000-ABCDEFG.vault";
  write_file(fs::path(folder) / copy, "{}");
  const qsizetype from = log_lines().size();
  ask->answers = {Answer::no};
  a.vault_list().refresh();
  settle_work();
  ASSERT_TRUE(wait_until([&] { return !ask->shown.empty(); }, 10000));
  const QStringList lines = log_lines(from);
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("⚠「兩台」：在這台電腦改的密碼被另一台裝置存的設定檔蓋掉了"))
      << lines[0].toStdString();
  EXPECT_EQ(lines[1], "　要再做一次：按「設定…」再改一次。");
  EXPECT_TRUE(lines[2].contains(QString::fromStdString(copy))) << lines[2].toStdString();
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].title, "設定被蓋掉了");
  // Said once.
  a.vault_list().refresh();
  settle_work();
  QTest::qWait(20);
  EXPECT_EQ(log_lines(from).size(), 3);
  EXPECT_EQ(ask->shown.size(), 1u);
}

}  // namespace
}  // namespace fk::app
