// Watching the plugged USB keys: a real FKApp offscreen, real vault folders and real key files,
// folders standing for drives (FakeOps) and, end to end, real loop-mounted sticks.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app_fixture.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "window_vaults.h"

namespace fk::app {
namespace {

using namespace watch_test;

class KeyWatchTest : public AppTest {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  void TearDown() override {
    AppTest::TearDown();
    platform::drop_stand_in_volumes();
  }
  // A folder standing for a drive: a volume of its own, with a serial of its own unless given.
  std::string drive(const std::string& name, uint32_t serial = 0) {
    fs::create_directories(tmp / name);
    platform::stand_in_volume(at(name), serial ? serial : 0x5E1F0000u + ++drives_);
    return at(name);
  }
  int drives_ = 0;
  void list(const std::vector<std::string>& folders, bool auto_open, bool auto_lock) {
    Settings s;
    s.vaults = folders;
    s.auto_open_key = auto_open;
    s.auto_lock_key = auto_lock;
    s.guard = false;
    s.wipe = false;
    save(s);
  }
  // A copy of the key file on another drive: bound to another volume, it opens nothing.
  static void copy_key(const std::string& from_root, const std::string& kid,
                       const std::string& to_root) {
    const fs::path rel = fs::path(std::string(KEY_DIR)) / (kid + std::string(KEY_EXT));
    fs::create_directories(fs::path(to_root) / std::string(KEY_DIR));
    fs::copy_file(fs::path(from_root) / rel, fs::path(to_root) / rel);
  }
  std::string badges(const std::string& folder) const {
    QFrame* c = card(folder);
    return c ? c->findChild<QLabel*>("badges")->text().toStdString() : "(no card)";
  }
  // The lines of the key watch and the starts of jobs, without the jobs' summaries.
  QStringList steps(qsizetype from) const {
    QStringList out;
    for (const QString& l : log_lines(from))
      if (l.startsWith("🔑") || l.startsWith("▶") || l.startsWith("插上 KEY →") ||
          l.startsWith("KEY 拔掉 →") || l.startsWith("從 KEY"))
        out << l;
    return out;
  }
  // No job runs, and the folders its end read again are drawn.
  void wait_idle() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->is_busy(); }, 60000));
    settle_work();
  }
};

// The first scan takes every usable key as new and finds the vaults their files record; after
// that, only a change in the set of usable keys counts. A copy plugged or pulled, or a key seen
// under another drive, reads no vault file, writes nothing and leaves the list alone, but the
// key line says what is plugged now; a forced rescan does not add a found vault twice.
TEST_F(KeyWatchTest, FirstScanThenOnlyUsableKeysCount) {
  const std::string v1 = at("甲"), v2 = at("乙");
  const std::string A = drive("A"), C = drive("C"), D = drive("D"), E = drive("E");
  const uint32_t serial_a = volume_serial(A);
  NewVault n1 = vault_with(v1, {{"a.txt", "alpha"}});
  const std::string ka = bind_new_key(A, "工作", v1, n1);
  core_lock(v1, n1.v);
  NewVault n2 = vault_with(v2, {{"b.txt", "beta"}});
  const std::string kc = bind_new_key(C, "", v2, n2);
  core_lock(v2, n2.v);
  copy_key(A, ka, D);
  copy_key(C, kc, E);
  list({v1}, false, false);
  // The system drive, where the key's record of v2 (its path without the drive) leads.
  ops->roots = {"/", A, C, D};
  FKApp& a = make();

  QStringList lines = log_lines();
  ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], QString::fromStdString("從 KEY 找到加密資料夾：" + v2));
  const QStringList plugged{"🔑 插上 KEY（工作）",
                            QString::fromStdString("🔑 插上 KEY（" + kc.substr(0, 6) + "）")};
  EXPECT_EQ(lines.mid(1), plugged);  // in the order of the drives
  EXPECT_EQ(a.vaults(), (std::vector<std::string>{v1, v2}));
  EXPECT_EQ(load_settings().vaults, a.vaults());
  EXPECT_TRUE(a.key_watch().line()->text().contains(
      "D「工作」✘ 不是原本那支隨身碟（KEY 被複製過去，不能用）"))
      << a.key_watch().line()->text().toStdString();
  for (const auto& v : {v1, v2}) {
    EXPECT_TRUE(QString::fromStdString(badges(v)).endsWith("🔑 插著能開的 KEY")) << badges(v);
    EXPECT_EQ(state(v), "locked");  // automatic opening is off
  }

  // No change: nothing read or written, the list not drawn again; the keys themselves are kept
  // as found and named on the key line.
  Touches t1(v1 + "/" + std::string(VAULT_FILE)), t2(v2 + "/" + std::string(VAULT_FILE));
  const QPointer<QFrame> shown = card(v1);
  const std::string kc_label = kc.substr(0, 6);  // a key without a label shows its id's start
  auto part = [](const std::string& drv, const std::string& label) {
    return QString::fromStdString(platform::drive_letter(drv) + "「" + label + "」");
  };
  const QString copy_text = "✘ 不是原本那支隨身碟（KEY 被複製過去，不能用）";
  const struct {
    const char* what;
    bool move_a;  // the stick of key A comes back under another drive
    std::vector<std::string> roots;
    size_t keys;
    QStringList line;  // the parts of the key line
  } quiet[] = {
      {"copy pulled", false, {A, C}, 2, {part(A, "工作"), part(C, kc_label)}},
      {"copy plugged", false, {A, C, E}, 3, {part(A, "工作"), part(C, kc_label), part(E, kc_label) + copy_text}},
      {"key under another drive",
       true,
       {at("A2"), C, E},
       3,
       {part(at("A2"), "工作"), part(C, kc_label), part(E, kc_label) + copy_text}},
  };
  for (const auto& q : quiet) {
    if (q.move_a) {
      fs::rename(A, at("A2"));
      drive("A2", serial_a);  // the same stick
    }
    ops->roots = q.roots;
    a.key_watch().scan_now();
    settle();
    EXPECT_EQ(log_lines().size(), 3) << q.what;
    EXPECT_EQ(a.key_watch().keys().size(), q.keys) << q.what;
    EXPECT_EQ(a.key_watch().line()->text(), "🔑 插著的 KEY：" + q.line.join("、")) << q.what;
    EXPECT_TRUE(shown) << q.what << ": the list was drawn again";
    EXPECT_EQ(t1.take() + t2.take(), 0) << q.what << ": a vault file was read";
  }
  ops->roots = {at("A2"), C};
  const qsizetype from = log_lines().size();

  // Forced: every usable key is new again, but the found vault is already listed.
  a.key_watch().line()->setText("unchanged");
  a.key_watch().rescan();
  settle_work();
  settle();
  EXPECT_EQ(log_lines(from), plugged);
  EXPECT_EQ(a.vaults(), (std::vector<std::string>{v1, v2}));
  EXPECT_NE(a.key_watch().line()->text(), "unchanged");
  EXPECT_FALSE(shown);
  EXPECT_GT(t1.take(), 0);

  // Pulled, with automatic locking off: one line, no action; the card loses its mark.
  ops->roots = {C};
  a.key_watch().scan_now();
  EXPECT_EQ(log_lines(from + 2), QStringList({"🔑 KEY 拔掉了"}));
  EXPECT_FALSE(QString::fromStdString(badges(v1)).contains("🔑")) << badges(v1);
}

// What plugging and pulling do, step by step, by the folder's state and the options: the lines
// of the watch in order and the state the folder is left in. Jobs run at once (sync).
TEST_F(KeyWatchTest, AutomaticActionsByStateAndOptions) {
  const std::string v = at("文件");
  const std::string A = drive("A"), B = drive("B");
  NewVault nv = vault_with(v, {{"a.txt", "alpha"}});
  const std::string ka = bind_new_key(A, "甲", v, nv);
  const std::string kb = bind_new_key(B, "乙", v, nv);
  core_lock(v, nv.v);
  list({v}, true, true);
  ops->roots = {};
  FKApp& a = make();
  const QString open_cmd = QString::fromStdString("插上 KEY → 自動打開：" + v);
  const QString lock_cmd = QString::fromStdString("KEY 拔掉 → 自動上鎖：" + v);
  const struct {
    const char* what;
    std::vector<std::string> roots;
    bool options;
    bool add_plain;  // a plain file written into the folder first
    QStringList steps;
    const char* state;
  } table[] = {
      {"two keys of one vault: one open",
       {A, B},
       true,
       false,
       {"🔑 插上 KEY（甲）", "🔑 插上 KEY（乙）", open_cmd, "▶ 打開「文件」（USB KEY）"},
       "open"},
      {"one of them pulled: locked",
       {A},
       true,
       false,
       {"🔑 KEY 拔掉了", lock_cmd, "▶ 上鎖「文件」"},
       "locked"},
      {"partial, one plugged and one pulled: open, then lock",
       {B},
       true,
       true,
       {"🔑 插上 KEY（乙）", "🔑 KEY 拔掉了", open_cmd, "▶ 打開「文件」（USB KEY）", lock_cmd,
        "▶ 上鎖「文件」"},
       "locked"},
      {"options off: pulled", {}, false, false, {"🔑 KEY 拔掉了"}, "locked"},
      {"options off: plugged", {A}, false, false, {"🔑 插上 KEY（甲）"}, "locked"},
  };
  for (const auto& t : table) {
    SCOPED_TRACE(t.what);
    if (t.add_plain) {
      test::write_file(fs::path(v) / "new.txt", "written while locked");
      ASSERT_EQ(state(v), "partial");
    }
    a.settings().auto_open_key = a.settings().auto_lock_key = t.options;
    const qsizetype from = log_lines().size();
    ops->roots = t.roots;
    a.key_watch().scan_now();
    wait_idle();
    EXPECT_EQ(steps(from), t.steps);
    EXPECT_EQ(state(v), t.state);
    EXPECT_TRUE(a.key_watch().pending().empty());
  }
  EXPECT_FALSE(a.dialog());
  EXPECT_TRUE(ask->shown.empty());
  EXPECT_TRUE(ops->opened.empty());  // never the file manager
  EXPECT_TRUE(QString::fromStdString(badges(v)).endsWith("🔑 插著能開的 KEY")) << badges(v);
  EXPECT_EQ(test::read_file(fs::path(v) / "a.txt").size(), 0u) << "a.txt must be locked away";
}

// Keys plugged while a job runs: the plugged lines come at once, the opens wait for the job and
// run in the order queued. A key pulled again before the job ends leaves its open queued; that
// open then finds no key and nothing cached and asks for the password. The end of an automatic
// job is announced on the desktop even while the window is the active one; the user's own is not.
TEST_F(KeyWatchTest, KeysPluggedWhileAJobRuns) {
  const std::string v1 = at("甲"), v2 = at("乙"), w = at("大");
  const std::string A = drive("A"), B = drive("B");
  NewVault n1 = vault_with(v1, {{"a.txt", "alpha"}});
  bind_new_key(A, "一號", v1, n1);
  core_lock(v1, n1.v);
  NewVault n2 = vault_with(v2, {{"b.txt", "beta"}});
  bind_new_key(B, "二號", v2, n2);
  core_lock(v2, n2.v);
  vault_with(w, {{"w.txt", "plain"}});
  list({v1, v2, w}, true, true);
  ops->roots = {};
  FKApp& a = make(false);
  QStringList announced;
  a.jobs().set_notifier([&](const QString&, const QString& body) { announced << body; });
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root.get()));

  Pause pause("entry-in-place");
  ASSERT_TRUE(press(w, "上鎖"));
  ASSERT_TRUE(pause.wait_reached());
  ops->roots = {A, B};
  a.key_watch().scan_now();
  EXPECT_EQ(log_lines(1), QStringList({"🔑 插上 KEY（一號）", "🔑 插上 KEY（二號）"}));
  using Action = KeyWatch::Action;
  EXPECT_EQ(a.key_watch().pending(),
            (std::vector<std::pair<Action, std::string>>{{Action::open, v1}, {Action::open, v2}}));
  ops->roots = {A};
  a.key_watch().scan_now();
  EXPECT_EQ(log_lines(3), QStringList({"🔑 KEY 拔掉了"}));
  EXPECT_EQ(a.key_watch().pending().size(), 2u);
  EXPECT_EQ(state(v1), "locked");

  pause.release();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !a.is_busy() && a.key_watch().pending().empty() && a.dialog(); }, 60000));
  EXPECT_EQ(state(w), "locked");
  EXPECT_EQ(state(v1), "open");
  EXPECT_EQ(state(v2), "locked");
  EXPECT_EQ(steps(4), QStringList({QString::fromStdString("插上 KEY → 自動打開：" + v1),
                                   "▶ 打開「甲」（USB KEY）",
                                   QString::fromStdString("插上 KEY → 自動打開：" + v2)}));
  EXPECT_EQ(a.dialog().win->windowTitle(), "打開「乙」");
  EXPECT_EQ(announced, QStringList({"✅ 已打開「甲」：1 個檔案、0 個資料夾"}));
  EXPECT_TRUE(ops->opened.empty());
}

class FailingOps : public FakeOps {
 public:
  using FakeOps::FakeOps;
  std::vector<PluggedKey> key_files(const Roots& given) override {
    if (fail) throw std::runtime_error("這顆磁碟讀不到");
    return FakeOps::key_files(given);
  }
  bool fail = true;
};

// A scan that fails is logged and the next one comes two seconds after it ended; the timer is
// one shot, re-armed, never several.
TEST_F(KeyWatchTest, FailedScanIsLoggedAndPollingGoesOn) {
  const std::string A = drive("A"), v = at("v");
  NewVault nv = vault_with(v, {{"a.txt", "alpha"}});
  bind_new_key(A, "甲", v, nv);
  list({v}, false, false);
  auto failing = std::make_shared<FailingOps>(tmp.str(), std::vector<std::string>{A});
  ops = failing;
  FKApp& a = make(false);
  EXPECT_EQ(log_lines(), QStringList({"讀 KEY 時出錯：這顆磁碟讀不到"}));
  ASSERT_TRUE(a.key_watch().timer());
  EXPECT_TRUE(a.key_watch().timer()->isActive());
  EXPECT_TRUE(a.key_watch().timer()->isSingleShot());
  EXPECT_EQ(a.key_watch().timer()->interval(), 2000);
  EXPECT_FALSE(a.key_watch().usable());

  failing->fail = false;
  QElapsedTimer waited;
  waited.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.key_watch().usable().has_value(); }, 5000));
  EXPECT_GE(waited.elapsed(), 1500);  // not at once: the period counts from the failed scan
  EXPECT_EQ(log_lines().mid(1), QStringList({"🔑 插上 KEY（甲）"}));
  EXPECT_TRUE(a.key_watch().timer()->isActive());
  // The key timer, no more: the messages of jobs come without one.
  EXPECT_EQ(a.findChildren<QTimer*>().count(), 1);
}

// Key files that anyone may write, beside a good key in the same scan: a `label` of every wrong
// type, a huge one, a file that is no UTF-8, one that is no object. Each costs itself alone:
// the key is listed with its label read as empty (the unreadable files are skipped), the good
// key's automatic open happens in that scan, the key line is drawn again after A+ and A-.
TEST_F(KeyWatchTest, KeyFilesOfWrongTypesCostOnlyThemselves) {
  const std::string v = at("文件"), good = drive("good");
  NewVault nv = vault_with(v, {{"a.txt", "alpha"}});
  bind_new_key(good, "好", v, nv);
  core_lock(v, nv.v);
  list({v}, true, false);
  std::vector<std::string> roots, bad_kids;
  for (const auto& [what, label] : test::not_plain_text()) {
    roots.push_back(drive("bad-" + what));
    bad_kids.push_back(key_file_labelled(roots.back(), label));
  }
  // Unreadable as a key file: skipped.
  const std::string odd = drive("odd");
  test::write_file(fs::path(odd) / std::string(KEY_DIR) / "0011223344556677.fkkey",
                   "{\"magic\": \"ZVFKKEY\", \"kid\": \"0011223344556677\", \"label\": \"\xff\"}");
  test::write_file(fs::path(odd) / std::string(KEY_DIR) / "8899aabbccddeeff.fkkey", "[1, 2]");
  roots.push_back(odd);
  roots.push_back(good);  // the good key last: every bad one is read before it
  ops->roots = roots;
  FKApp& a = make();
  wait_idle();

  EXPECT_EQ(state(v), "open");
  EXPECT_FALSE(log_text().contains("出錯")) << log_text().toStdString();
  QStringList plugged;
  for (size_t i = 0; i + 1 < bad_kids.size(); ++i)  // labels read as empty name them by id
    plugged << QString::fromStdString("🔑 插上 KEY（" + bad_kids[i] + "）");
  plugged << QStringLiteral("🔑 插上 KEY（") + QString(test::HUGE_TEXT, 'x') + "）"
          << "🔑 插上 KEY（好）" << QString::fromStdString("插上 KEY → 自動打開：" + v)
          << "▶ 打開「文件」（USB KEY）";
  EXPECT_EQ(steps(0), plugged);
  EXPECT_EQ(a.key_watch().keys().size(), bad_kids.size() + 1);
  for (double step : {ui::ZOOM_STEP, -ui::ZOOM_STEP}) {
    a.zoom(step);
    settle();
    const QString line = a.key_watch().line()->text();
    EXPECT_TRUE(line.startsWith("🔑 插著的 KEY：bad-number「」、bad-null「」")) << step;
    EXPECT_TRUE(line.endsWith("、good「好」")) << step;
  }
}

// The system's own drives and key files; the file manager only recorded.
class WatchedOps : public RealOps {
 public:
  std::string ask_dir(QWidget*, const std::string&) override { return {}; }
  void open_folder(const std::string& path) override { opened.push_back(path); }
  std::vector<std::string> opened;
};

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A USB stick as Windows formats it (exFAT, serial 1234-ABCD), mounted through a loop device;
// an ext4 stick where the exFAT tools are missing.
class Stick {
 public:
  explicit Stick(std::string image) : image_(std::move(image)) {
    exfat_ = run("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null") == 0;
    const std::string made =
        exfat_ ? "truncate -s 64M '" + image_ + "' && mkfs.exfat -L STICK '" + image_ +
                     "' >/dev/null && tune.exfat -I 0x1234ABCD '" + image_ + "' >/dev/null"
               : "truncate -s 16M '" + image_ + "' && mkfs.ext4 -q -F -L STICK -U " +
                     "1234abcd-0000-4000-8000-000000000001 '" + image_ + "'";
    ok_ = run(made) == 0;
  }
  ~Stick() { unmount(); }
  bool ok() const { return ok_; }
  const char* kind() const { return exfat_ ? "exfat" : "ext4"; }
  bool mount(const std::string& dir) {
    fs::create_directories(dir);
    if (!exfat_) {
      if (run("mount -o loop '" + image_ + "' '" + dir + "'") != 0) return false;
      dir_ = dir;
      return true;
    }
    loop_ = output_of("losetup -f --show '" + image_ + "'");
    if (loop_.empty()) return false;
    dir_ = dir;
    return run("mount.exfat-fuse '" + loop_ + "' '" + dir + "' >/dev/null 2>&1") == 0;
  }
  void unmount() {
    if (!dir_.empty()) {
      if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
      dir_.clear();
    }
    if (!loop_.empty()) {
      run("losetup -d '" + loop_ + "' 2>/dev/null");
      loop_.clear();
    }
  }

 private:
  std::string image_, dir_, loop_;
  bool exfat_ = false, ok_ = false;
};

// A stick is seen when it is mounted, not at the next poll: with the fallback poll a minute
// away, plugging and pulling a real stick are named in the log within a second or so.
TEST_F(KeyWatchTest, APlugIsSeenWhenItIsMountedNotAtTheNextPoll) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  Stick stick(at("stick.img"));
  ASSERT_TRUE(stick.ok());
  const std::string mnt = at("STICK");
  ASSERT_TRUE(stick.mount(mnt));
  const std::string folder = at("文件");
  NewVault nv = vault_with(folder, {{"a.txt", "alpha"}});
  bind_new_key(mnt, "隨身碟", folder, nv);
  core_lock(folder, nv.v);
  stick.unmount();
  list({folder}, false, false);

  root = std::make_unique<QWidget>();
  root_alive = root.get();
  Extras extras{ScreenInfo{QSize(1920, 1080), 96}, ask};
  extras.key_poll_ms = 60000;
  app = std::make_unique<FKApp>(root.get(), std::make_shared<WatchedOps>(), false, SMALL, true,
                                extras);
  root->show();
  settle_work();  // the first scan
  ASSERT_TRUE(app->key_watch().usable());

  ASSERT_TRUE(stick.mount(mnt));
  EXPECT_TRUE(QTest::qWaitFor([&] { return log_text().contains("🔑 插上 KEY（隨身碟）"); }, 5000))
      << log_text().toStdString();
  stick.unmount();
  EXPECT_TRUE(QTest::qWaitFor([&] { return log_text().contains("🔑 KEY 拔掉了"); }, 5000))
      << log_text().toStdString();
}

// End to end, with the window's own timer and the system's drives: a real stick holding the key
// of a locked vault that lies on a second real volume. Plugged, the vault opens within one scan
// period, without a question and without the file manager; pulled, it locks. Both volumes then
// come back under other mount points, as drive letters change between systems: the vault is
// found again through the key's record of its folder, added to the list and opened.
TEST_F(KeyWatchTest, RealStickOpensAndLocksItsVault) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string data_img = at("data.img"), data1 = at("m1/DATA"), data2 = at("m2/資料");
  fs::create_directories(data1);
  fs::create_directories(data2);
  if (run("truncate -s 128M '" + data_img + "' && mkfs.ext4 -q -F -L DATA '" + data_img +
          "' && mount -o loop '" + data_img + "' '" + data1 + "'") != 0)
    GTEST_SKIP() << "loop devices are not available here";
  struct Unmount {
    std::vector<std::string> dirs;
    ~Unmount() {
      for (const auto& d : dirs) ::umount2(d.c_str(), MNT_DETACH);
    }
  } unmount{{data1, data2}};
  Stick stick(at("stick.img"));
  ASSERT_TRUE(stick.ok());
  std::cout << "stick file system: " << stick.kind() << std::endl;
  RecordProperty("stick", stick.kind());
  const std::string stick1 = at("m1/STICK"), stick2 = at("m2/隨身碟");
  ASSERT_TRUE(stick.mount(stick1));

  const std::string folder = data1 + "/文件";
  NewVault nv = vault_with(folder, {{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});
  bind_new_key(stick1, "隨身碟", folder, nv);
  core_lock(folder, nv.v);
  stick.unmount();
  list({folder}, true, true);

  auto real = std::make_shared<WatchedOps>();
  root = std::make_unique<QWidget>();
  root_alive = root.get();
  app = std::make_unique<FKApp>(root.get(), real, false, SMALL, true,
                                Extras{ScreenInfo{QSize(1920, 1080), 96}, ask});
  root->show();
  settle_work();  // the first scan
  FKApp& a = *app;
  ASSERT_TRUE(a.key_watch().usable());
  const QString opening = QString::fromStdString("插上 KEY → 自動打開：" + folder);
  const QString locking = QString::fromStdString("KEY 拔掉 → 自動上鎖：" + folder);

  ASSERT_TRUE(stick.mount(stick1));
  // One period, and a little for the scan itself.
  EXPECT_TRUE(QTest::qWaitFor([&] { return log_text().contains(opening); }, 2600))
      << log_text().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.is_busy() && state(folder) == "open"; }, 60000))
      << log_text().toStdString();
  EXPECT_TRUE(log_text().contains("🔑 插上 KEY（隨身碟）"));
  EXPECT_TRUE(log_text().contains("▶ 打開「文件」（USB KEY）"));
  EXPECT_EQ(test::read_file(fs::path(folder) / "b/c.txt"), "gamma");
  EXPECT_FALSE(a.dialog());
  EXPECT_TRUE(ask->shown.empty());
  EXPECT_TRUE(real->opened.empty());

  stick.unmount();
  EXPECT_TRUE(QTest::qWaitFor([&] { return log_text().contains(locking); }, 2600))
      << log_text().toStdString();
  EXPECT_TRUE(ask->shown.empty());  // no free-space refusal
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.is_busy() && state(folder) == "locked"; }, 60000))
      << log_text().toStdString();
  EXPECT_TRUE(log_text().contains("🔑 KEY 拔掉了"));

  // Elsewhere now: the listed path is missing, the key knows the folder's place on its drive.
  // The worker may still be reading the card's vault file an instant after the lock: the
  // volume is busy until it is done.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ::umount2(data1.c_str(), 0) == 0; }, 10000))
      << std::strerror(errno);
  ASSERT_EQ(run("mount -o loop '" + data_img + "' '" + data2 + "'"), 0);
  const std::string moved = data2 + "/文件";
  const qsizetype from = log_lines().size();
  ASSERT_TRUE(stick.mount(stick2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.is_busy() && state(moved) == "open"; }, 60000))
      << log_text().toStdString();
  EXPECT_EQ(steps(from), QStringList({QString::fromStdString("從 KEY 找到加密資料夾：" + moved),
                                      "🔑 插上 KEY（隨身碟）",
                                      QString::fromStdString("插上 KEY → 自動打開：" + moved),
                                      "▶ 打開「文件」（USB KEY）"}));
  EXPECT_EQ(a.vaults(), (std::vector<std::string>{folder, moved}));
  EXPECT_EQ(card(folder)->property("state"), "missing");
  EXPECT_EQ(test::read_file(fs::path(moved) / "a.txt"), "alpha");
  EXPECT_TRUE(real->opened.empty());
  stick.unmount();
}

}  // namespace
}  // namespace fk::app
