// The settings dialog of a vault: a real FKApp offscreen, real vault files, the real sealing of
// a PIN in a throw-away data folder, real key files and real loop-mounted volumes.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QTest>
#include <QTimer>

#include "app_fixture.h"
#include "fennik/vault_flow.h"
#include "fk_core/errors.h"
#include "fk_core/folder_lock.h"
#include "fk_core/keys.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/vault_store.h"
#include "fuse_stick.h"
#include "mounts.h"
#include "record_edit.h"
#include "tree.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

const char* const PW = "Good-pass-1";

// A small ext4 volume on a loop device, mounted at `at` while this lives; `why` says why not.
struct LoopVolume {
  LoopVolume(const std::string& img, const std::string& mnt, const std::string& label)
      : at(mnt), why(test::mount_image(img, mnt, "-L " + label)) {}
  ~LoopVolume() {
    if (why.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;
  // Read-only, or writable again, in place.
  bool set_read_only(bool ro) const {
    return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), nullptr) == 0;
  }
  std::string at, why;
};

bool is_ours(const std::string& name) { return name == VAULT_FILE || name == README; }

NewVault vault_at(const std::string& folder, std::optional<std::string> pin = std::nullopt) {
  fs::create_directories(folder);
  write_file(fs::path(folder) / "a.txt", "alpha");
  write_file(fs::path(folder) / "b" / "c.txt", "gamma");
  NewVault nv = create_vault(folder, PW, SMALL);
  if (pin) set_pin(folder, nv.v, nv.priv, *pin, SMALL);
  return nv;
}

// Binds a new key file on `root` (a folder standing for a drive, or a mount point).
std::string bind_new_key(const std::string& folder, NewVault& nv, const std::string& root,
                         const std::string& label) {
  auto [path, rec] = create_key(root, label);
  add_key(folder, nv.v, nv.priv, path, rec, key_file_secret(rec, volume_serial(path)));
  return path;
}

std::vector<std::string> key_files_in(const std::string& root) {
  std::vector<std::string> out;
  const fs::path dir = fs::path(root) / std::string(KEY_DIR);
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

size_t bound_keys(const std::string& folder) { return load_vault(folder).keys().size(); }

class SettingsTest : public AppTest {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  void list(const std::vector<std::string>& folders) {
    Settings s;
    s.vaults = folders;
    s.wipe = false;
    save(s);
  }
  QDialog* settings() const {
    QDialog* d = dialog();
    return d && d->objectName() == "settings_dialog" ? d : nullptr;
  }
  // The texts of the labels on the dialog's current page, top to bottom.
  QStringList page_texts() const {
    QStringList out;
    if (!settings()) return out;
    auto* page = settings()->findChild<QWidget*>("page");
    for (auto* l : page->findChildren<QLabel*>()) out << l->text();
    return out;
  }
  QStringList key_rows() const {
    QStringList out;
    if (settings())
      for (auto* l : settings()->findChild<QWidget*>("page")->findChildren<QLabel*>("key"))
        out << l->text();
    return out;
  }
  QString pin_state() const {
    auto* l = settings() ? settings()->findChild<QLabel*>("pin_state") : nullptr;
    return l ? l->text() : QString("(none)");
  }
  QStringList menu_items() const {
    QStringList out;
    if (auto* m = settings() ? settings()->findChild<QComboBox*>("drive") : nullptr)
      for (int i = 0; i < m->count(); ++i) out << m->itemData(i).toString();
    return out;
  }
  QString drives_text() const {
    auto* l = settings() ? settings()->findChild<QLabel*>("drives") : nullptr;
    return l ? l->text() : QString("(none)");
  }
  // Presses a button of the settings dialog; the n-th of that caption.
  void press_in_dialog(const QString& caption, int n = 0) {
    ASSERT_TRUE(settings());
    for (auto* b : settings()->findChild<QWidget*>("page")->findChildren<ui::Btn*>())
      if (b->_text == caption && n-- == 0) {
        b->_on_click();
        settle_work();  // a change runs on the worker
        settle();
        return;
      }
    FAIL() << "no button " << caption.toStdString();
  }
  // Answers the next ask-twice window from inside its wait: each pair typed and confirmed in
  // turn, the message after each refused one kept in `refused`; closed when none was accepted.
  struct Answered {
    QString title, label;
    QStringList refused;
    bool seen = false;
  };
  std::shared_ptr<Answered> answer(std::vector<std::pair<QString, QString>> tries) {
    auto out = std::make_shared<Answered>();
    QTimer::singleShot(0, app.get(), [this, out, tries] {
      if (!asking()) return;
      out->seen = true;
      out->title = asking().win->windowTitle();
      for (auto* l : asking().win->findChildren<QLabel*>())
        if (l->buddy() == asking().first) out->label = l->text();
      for (const auto& [a, b] : tries) {
        asking().first->setText(a);
        asking().second->setText(b);
        auto act = asking().act;
        act();
        if (!asking()) return;
        out->refused << asking().win->findChild<QLabel*>("message")->text();
      }
      asking().win->close();
    });
    return out;
  }
  // The ask-twice window while it is open.
  const AskRecord& asking() const { return app->settings_flow().ask_record(); }
  // Opens the settings of a listed vault through its card.
  void open_settings(const std::string& folder) {
    ASSERT_TRUE(press(folder, "設定…"));
    settle_work();  // the drives offered for a key are read on the worker
    settle();
  }
};

// Who may open the settings: a remembered key, then a plugged key, then the password or PIN;
// cancelling that question opens nothing, and nothing opens while a job runs or when the vault
// file cannot be read.
TEST_F(SettingsTest, IdentityFirst) {
  const std::string plain = at("文件"), keyed = at("相片"), usb = at("USB1");
  NewVault a_nv = vault_at(plain, "135790");
  NewVault b_nv = vault_at(keyed);
  fs::create_directories(usb);
  bind_new_key(keyed, b_nv, usb, "工作");
  list({plain, keyed});
  ops->roots = {usb};
  FKApp& a = make();

  // Neither remembered nor plugged: the password and PIN dialog with its title; cancelled.
  open_settings(plain);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->objectName(), "ask_secret");
  EXPECT_EQ(dialog()->windowTitle(), "設定「文件」：先驗證身分");
  dialog()->close();
  settle();
  EXPECT_FALSE(a.dialog());
  EXPECT_TRUE(a.key_cache().empty());

  // Proven by the PIN: the dialog opens over the main window, modal, and the key stays.
  open_settings(plain);
  fill(0, "135790");
  submit();
  settle();
  ASSERT_TRUE(settings());
  EXPECT_EQ(settings()->windowTitle(), "設定：文件");
  EXPECT_EQ(settings()->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(settings()->parentWidget(), root.get());
  EXPECT_EQ(a.key_cache().has(a_nv.v.id()), 1u);
  settings()->close();
  settle();

  // Remembered now: no question.
  open_settings(plain);
  EXPECT_TRUE(settings());
  settings()->close();
  settle();

  // A plugged key that opens the vault: no question, and the key is remembered.
  open_settings(keyed);
  ASSERT_TRUE(settings());
  EXPECT_EQ(settings()->windowTitle(), "設定：相片");
  EXPECT_EQ(a.key_cache().has(b_nv.v.id()), 1u);
  settings()->close();
  settle();

  // The key file remade under its id no longer opens the vault: asked instead, silently.
  a.key_cache().clear();
  Json remade = a.key_watch().keys().at(0).record;
  remade["secret"] = b64(random_bytes(32));
  remade["check"] = inside::key_check(key_file_secret(remade, volume_serial(a.key_watch().keys()[0].path)));
  inside::write_keyfile(a.key_watch().keys()[0].path, remade);
  a.key_watch().scan_now();
  const qsizetype from = log_lines().size();
  open_settings(keyed);
  ASSERT_TRUE(dialog());
  EXPECT_EQ(dialog()->objectName(), "ask_secret");
  EXPECT_EQ(dialog()->windowTitle(), "設定「相片」：先驗證身分");
  EXPECT_EQ(log_lines(from), QStringList());
  dialog()->close();
  settle();

  // While a job runs nothing opens; an unreadable vault file is said in the log.
  a.jobs().set_busy(true, "正在上鎖「文件」");
  a.settings_flow().open(plain);
  EXPECT_FALSE(a.dialog());
  a.jobs().set_busy(false);
  write_file(fs::path(keyed) / std::string(VAULT_FILE), "{not json");
  a.settings_flow().open(keyed);
  EXPECT_FALSE(a.dialog());
  ASSERT_EQ(log_lines(from).size(), 1u);
  EXPECT_FALSE(log_lines(from)[0].isEmpty());
}

// Every row of the dialog, for a vault with a PIN and three keys (one plugged, one without a
// label, one copied onto another drive), the WinPE form of the PIN row, and the drive row.
TEST_F(SettingsTest, RowsOfTheDialog) {
  const std::string folder = at("文件"), usb1 = at("USB1"), usb2 = at("USB2"), usb3 = at("USB3");
  // Three folders standing for three volumes of their own.
  struct StandIns {
    ~StandIns() { platform::drop_stand_in_volumes(); }
  } stand_ins;
  uint32_t serial = 0x5E770001;
  for (const auto& d : {usb1, usb2, usb3}) {
    fs::create_directories(d);
    platform::stand_in_volume(d, serial++);
  }
  NewVault nv = vault_at(folder, "135790");
  bind_new_key(folder, nv, usb1, "工作");
  const std::string spare = bind_new_key(folder, nv, usb2, "備用");
  bind_new_key(folder, nv, usb2, "");
  // The third key's entry as an older program wrote it: no label.
  nv.v = fk::testing::edited(nv.v, [](Json& j) { j["keys"][2].erase("label"); });
  save_vault(folder, nv.v);
  // The spare key's file copied onto the third drive: it opens nothing there.
  fs::create_directories(fs::path(usb3) / std::string(KEY_DIR));
  fs::copy_file(spare, fs::path(usb3) / std::string(KEY_DIR) / fs::path(spare).filename());
  list({folder});
  ops->roots = {"/", platform::mount_point_of(folder), usb1, usb3};
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  ASSERT_EQ(a.key_watch().keys().size(), 2u);
  EXPECT_FALSE(a.key_watch().keys()[0].secret && a.key_watch().keys()[1].secret);
  open_settings(folder);
  ASSERT_TRUE(settings());

  const VaultRecord v = load_vault(folder);
  const std::string created = v.created();
  ASSERT_EQ(v.keys().size(), 3u);
  const std::string kid3 = v.keys()[2].kid().substr(0, 6);
  const std::string k1 = v.keys()[0].created();
  const std::string k2 = v.keys()[1].created();
  const std::string k3 = v.keys()[2].created();
  const QStringList rows{
      QString::fromStdString("🔑 工作　（" + k1 + " 建立，現在插著）"),
      QString::fromStdString("🔑 備用　（" + k2 + " 建立）"),
      QString::fromStdString("🔑 " + kid3 + "　（" + k3 + " 建立）"),
  };
  EXPECT_EQ(key_rows(), rows);
  auto* page = settings()->findChild<QWidget*>("page");
  auto key_labels = page->findChildren<QLabel*>("key");
  EXPECT_TRUE(key_labels[0]->styleSheet().contains(ui::GREEN));
  EXPECT_TRUE(key_labels[1]->styleSheet().contains(ui::TEXT));
  const QStringList texts = page_texts();
  EXPECT_EQ(texts.mid(0, 2),
            QStringList({"文件", QString::fromStdString(folder + "　建立於 " + created)}));
  EXPECT_TRUE(texts.contains("密碼"));
  EXPECT_TRUE(texts.contains("PIN（快速打開，只在這台電腦這個帳號）"));
  EXPECT_TRUE(texts.contains("USB KEY（插著就能打開，從別的磁碟開機的系統裡也能用）"));
  EXPECT_EQ(pin_state(),
            QString::fromStdString("已設定（這台電腦的帳號 " + platform::login_name() + "）"));
  EXPECT_EQ(captions(page), QStringList({"改密碼…", "取消 PIN", "改 PIN…", "撤銷", "撤銷", "撤銷",
                                         "做成 KEY", "從清單移除", "關閉"}));
  // The system drive and the drive that holds the vault are never offered.
  EXPECT_EQ(menu_items(),
            QStringList({QString::fromStdString(usb1), QString::fromStdString(usb3)}));
  EXPECT_EQ(drives_text(), QString::fromStdString(drive_text(usb1) + "\n" + drive_text(usb3)));

  // In a live session the PIN can only be cancelled.
  a.set_live_session(true);
  auto act = a.dialog().act;
  act();
  settle();
  EXPECT_EQ(captions(settings()->findChild<QWidget*>("page")),
            QStringList(
                {"改密碼…", "取消 PIN", "撤銷", "撤銷", "撤銷", "做成 KEY", "從清單移除", "關閉"}));
  a.set_live_session(false);

  // With only those drives plugged: the explanation instead of the drive row.
  ops->roots = {"/", platform::mount_point_of(folder)};
  act = a.dialog().act;
  act();
  settle_work();  // the drives are read again
  settle();
  EXPECT_EQ(menu_items(), QStringList());
  EXPECT_EQ(
      drives_text(),
      "沒有看到隨身碟：插上要當 KEY 的隨身碟（不能是系統碟、也不能是這個資料夾所在的磁碟）。");
  EXPECT_FALSE(captions(settings()->findChild<QWidget*>("page")).contains("做成 KEY"));

  // 從清單移除 (the vault is open, so it is offered to be locked first): the dialog closes
  // first; cancel keeps the vault listed, leaving it open removes it as it is.
  ask->answers = {Answer::cancel};
  press_in_dialog("從清單移除");
  EXPECT_FALSE(a.dialog());
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].kind, "choose");
  EXPECT_EQ(ask->shown[0].title, "從清單移除");
  EXPECT_EQ(a.vaults(), std::vector<std::string>{folder});
  open_settings(folder);
  ask->answers = {Answer::no};
  press_in_dialog("從清單移除");
  EXPECT_FALSE(a.dialog());
  EXPECT_TRUE(a.vaults().empty());
  EXPECT_TRUE(cards().empty());
  // 關閉 only closes; nothing was written by the dialog itself.
  a.vault_list().add_path(folder, true);
  a.vault_list().render();
  settle_work();
  open_settings(folder);
  const std::string before = read_file(fs::path(folder) / std::string(VAULT_FILE));
  press_in_dialog("關閉");
  EXPECT_FALSE(a.dialog());
  EXPECT_EQ(read_file(fs::path(folder) / std::string(VAULT_FILE)), before);
}

// A new password: refused inside the ask-twice window until acceptable, logged, and the next
// open takes the new password and refuses the old one.
TEST_F(SettingsTest, PasswordChangeThenOpenWithTheNewOne) {
  const std::string folder = at("文件");
  NewVault nv = vault_at(folder);
  const test::Tree before = test::snapshot(folder, is_ours);
  LockOptions lock;
  lock.wipe = false;
  lock_folder(folder, nv.v, lock);
  list({folder});
  FKApp& a = make();
  open_settings(folder);
  fill(0, PW);
  submit();
  settle();
  ASSERT_TRUE(settings());

  // Cancelled: nothing changes.
  std::string file = read_file(fs::path(folder) / std::string(VAULT_FILE));
  qsizetype from = log_lines().size();
  auto asked = answer({});
  press_in_dialog("改密碼…");
  EXPECT_TRUE(asked->seen);
  EXPECT_EQ(read_file(fs::path(folder) / std::string(VAULT_FILE)), file);
  EXPECT_EQ(log_lines(from), QStringList());

  asked = answer({{"short", "short"}, {"Newpass-22", "Newpass-23"}, {"Newpass-22", "Newpass-22"}});
  press_in_dialog("改密碼…");
  EXPECT_EQ(asked->title, "改密碼");
  EXPECT_EQ(asked->label, "新密碼（至少 8 個字，混用兩種以上）");
  EXPECT_EQ(asked->refused,
            QStringList({QString::fromStdString(password_problem("short")), "兩次不一樣。"}));
  EXPECT_EQ(log_lines(from), QStringList({QString::fromStdString("✅ 已改密碼：" + folder)}));
  EXPECT_TRUE(settings());  // the dialog stays
  EXPECT_FALSE(asking());
  settings()->close();
  settle();

  // Opening asks again once the remembered key is gone: the old password is refused.
  a.key_cache().clear();
  ASSERT_TRUE(press(folder, "打開"));
  fill(0, PW);
  submit();
  SecretAttempt wrong;
  wrong.outcome = SecretTry::wrong_password;
  EXPECT_EQ(message_text(), QString::fromStdString(failure_line(wrong).text));
  fill(0, "Newpass-22");
  submit();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.is_busy(); }, 60000));
  EXPECT_EQ(state(folder), "open");
  EXPECT_EQ(test::snapshot(folder, is_ours), before);
}

// The new password's strength shows under its first field as it is typed, in the texts and
// colours of the create dialog; the second field leaves it alone, and the new PIN's window has
// no such line. Every field of both windows has its eye and its Caps Lock line.
TEST_F(SettingsTest, NewPasswordShowsItsStrengthAsWhenCreating) {
  const std::string folder = at("文件");
  NewVault nv = vault_at(folder);
  list({folder});
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  open_settings(folder);
  ASSERT_TRUE(settings());
  const struct {
    const char* typed;
    QString text;
    const char* color;
  } cases[] = {
      {"abc", "", ui::TEXT_FAINT},
      {"aB1", "強度：弱", ui::ERR},
      {"abcdefgh", "強度：弱", ui::ERR},
      {"abcdEFGH", "強度：弱", ui::ERR},
      {"abcdEFG1", "強度：普通", ui::WARN},
      {"abcdEFGHIJKL", "強度：普通", ui::WARN},
      {"abcdEFGH1234", "強度：好", ui::GREEN},
      {"abcdEFGH12345678", "強度：很強", ui::GREEN},
  };
  struct Window {
    bool seen = false, has_line = false;
    QString at_first, after_second;
    QStringList texts, colours;
    qsizetype eyes = 0, caps_lines = 0;
  };
  auto look = [&](bool type_cases) {
    auto out = std::make_shared<Window>();
    QTimer::singleShot(0, app.get(), [&, out, type_cases] {
      if (!asking()) return;
      out->seen = true;
      QDialog* win = asking().win;
      out->eyes = win->findChildren<ui::EyeButton*>().size();
      out->caps_lines = win->findChildren<QLabel*>("caps_lock").size();
      auto* line = win->findChild<QLabel*>("strength");
      out->has_line = line != nullptr;
      if (line && type_cases) {
        out->at_first = line->text();
        for (const auto& c : cases) {
          asking().first->clear();
          QTest::keyClicks(asking().first, c.typed);
          out->texts << line->text();
          out->colours << (line->styleSheet().contains(c.color) ? c.color : line->styleSheet());
        }
        asking().first->clear();
        QTest::keyClicks(asking().first, "abc");
        QTest::keyClicks(asking().second, "abcdEFGH12345678");
        out->after_second = line->text();
      }
      win->close();
    });
    return out;
  };

  auto pw = look(true);
  press_in_dialog("改密碼…");
  ASSERT_TRUE(pw->seen);
  ASSERT_TRUE(pw->has_line);
  EXPECT_EQ(pw->at_first, "");
  QStringList texts, colours;
  for (const auto& c : cases) texts << c.text, colours << c.color;
  EXPECT_EQ(pw->texts, texts);
  EXPECT_EQ(pw->colours, colours);
  EXPECT_EQ(pw->after_second, "");
  EXPECT_EQ(pw->eyes, 2);
  EXPECT_EQ(pw->caps_lines, 2);

  auto pin = look(false);
  press_in_dialog("設定 PIN…");
  ASSERT_TRUE(pin->seen);
  EXPECT_FALSE(pin->has_line);
  EXPECT_EQ(pin->eyes, 2);
  EXPECT_EQ(pin->caps_lines, 2);
  settings()->close();
  settle();
}

// Setting, changing and cancelling the PIN, with the rules applied inside the ask-twice window
// and Enter acting only in its second field.
TEST_F(SettingsTest, PinSetChangeAndCancel) {
  const std::string folder = at("文件");
  NewVault nv = vault_at(folder);
  list({folder});
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  open_settings(folder);
  ASSERT_TRUE(settings());
  EXPECT_EQ(pin_state(), "沒有設定");

  const qsizetype from = log_lines().size();
  auto asked = answer({{"111111", "111111"},
                       {"123456", "123456"},
                       {"12a456", "12a456"},
                       {"135790", "135791"},
                       {" 135790", "135790"},  // compared as typed
                       {" 135790 ", " 135790 "}});
  press_in_dialog("設定 PIN…");
  EXPECT_EQ(asked->title, "設定 PIN");
  EXPECT_EQ(asked->label, "新 PIN（6～12 碼數字）");
  EXPECT_EQ(asked->refused, QStringList({QString::fromStdString(pin_problem("111111")),
                                         QString::fromStdString(pin_problem("123456")),
                                         QString::fromStdString(pin_problem("12a456")),
                                         "兩次不一樣。", "兩次不一樣。"}));
  for (const QString& m : asked->refused.mid(0, 3)) EXPECT_FALSE(m.isEmpty());
  EXPECT_EQ(log_lines(from), QStringList({QString::fromStdString("✅ 已設定 PIN：" + folder)}));
  EXPECT_EQ(pin_state(),
            QString::fromStdString("已設定（這台電腦的帳號 " + platform::login_name() + "）"));
  EXPECT_TRUE(captions(settings()).contains("改 PIN…"));
  EXPECT_TRUE(card(folder)->findChild<QLabel*>("badges")->text().contains("PIN ✔"));
  {
    VaultRecord v = load_vault(folder);
    EXPECT_EQ(unlock_pin(folder, v, "135790"), nv.priv);  // stored without the spaces
  }

  // Changing it through the keyboard: Enter in the first field does nothing, in the second it
  // confirms.
  auto typed_in = std::make_shared<QStringList>();
  QTimer::singleShot(0, app.get(), [this, typed_in] {
    ASSERT_TRUE(asking());
    EXPECT_EQ(asking().win->focusWidget(), asking().first.data());
    QTest::keyClicks(asking().first, "246813");
    QTest::keyClick(asking().first, Qt::Key_Return);
    *typed_in << (asking() ? "open" : "gone");
    QTest::keyClicks(asking().second, "246813");
    QTest::keyClick(asking().second, Qt::Key_Return);
    *typed_in << (asking() ? "open" : "gone");
  });
  press_in_dialog("改 PIN…");
  EXPECT_EQ(*typed_in, QStringList({"open", "gone"}));
  {
    VaultRecord v = load_vault(folder);
    EXPECT_EQ(unlock_pin(folder, v, "246813"), nv.priv);
    EXPECT_THROW(unlock_pin(folder, v, "135790"), WrongSecret);
  }

  // Cancelled at once, without a question.
  const qsizetype mid = log_lines().size();
  press_in_dialog("取消 PIN");
  EXPECT_TRUE(ask->shown.empty());
  EXPECT_EQ(log_lines(mid), QStringList({"已取消 PIN"}));
  EXPECT_EQ(pin_state(), "沒有設定");
  EXPECT_TRUE(captions(settings()).contains("設定 PIN…"));
  EXPECT_FALSE(captions(settings()).contains("取消 PIN"));
  EXPECT_TRUE(card(folder)->findChild<QLabel*>("badges")->text().contains("PIN —"));
  const VaultRecord v = load_vault(folder);
  EXPECT_FALSE(v.has_pin());
}

// A change whose save failed is not made, in the file nor in the dialog's record: the next
// action that works writes only itself. Here the new password and the new PIN fail (the folder
// takes no writes), then cancelling the PIN works: the old password still opens, the one the
// user was told had failed does not.
TEST_F(SettingsTest, AFailedChangeIsNotCarriedByTheNextOne) {
  const std::string folder = at("文件");
  NewVault nv = vault_at(folder, "135790");
  list({folder});
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  open_settings(folder);
  ASSERT_TRUE(settings());
  test::Frozen frozen(folder);  // every save fails
  if (!frozen.ok()) GTEST_SKIP() << "chattr +i is not available";
  const qsizetype from = log_lines().size();
  answer({{"Newpass-22", "Newpass-22"}});
  press_in_dialog("改密碼…");
  answer({{"246813", "246813"}});
  press_in_dialog("改 PIN…");
  QStringList boxes;
  for (const auto& shown : ask->shown)
    if (shown.kind == "error") boxes << shown.title;
  EXPECT_EQ(boxes, QStringList({"改密碼", "設定 PIN"}));
  EXPECT_EQ(log_lines(from), QStringList());

  frozen.thaw();
  press_in_dialog("取消 PIN");
  EXPECT_EQ(log_lines(from), QStringList({"已取消 PIN"}));
  const VaultRecord on_disk = load_vault(folder);
  EXPECT_FALSE(on_disk.has_pin());
  EXPECT_EQ(unlock_password(on_disk, PW), nv.priv);
  EXPECT_THROW((void)unlock_password(on_disk, "Newpass-22"), WrongSecret);
}

// Members of the wrong type in the vault file (the vault's and a key entry's `created`, a key
// entry's `label`, the PIN's `user`) and a key file whose `label` is no text: the dialog shows
// them as empty (a key by the start of its id), and a key is made on a drive that holds such a
// key file, reusing it.
TEST_F(SettingsTest, MembersOfTheWrongTypeShowAsEmpty) {
  const std::string folder = at("文件"), usb = at("USB1");
  fs::create_directories(usb);
  NewVault nv = vault_at(folder, "135790");
  bind_new_key(folder, nv, usb, "工作");
  const std::string kid = nv.v.keys().at(0).kid();
  list({folder});
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  size_t bound = 1;
  for (const auto& [what, bad] : test::not_plain_text()) {
    SCOPED_TRACE(what);
    const Json& value = bad;  // a lambda may not capture a structured binding (clang)
    save_vault(folder, fk::testing::edited(load_vault(folder), [&](Json& j) {
                 j["created"] = value;
                 j["pin"]["user"] = value;
                 j["keys"][0]["label"] = value;
                 j["keys"][0]["created"] = value;
               }));
    const std::string text = bad.is_string() ? bad.get<std::string>() : "";
    const std::string stick = at("USB-" + what);
    fs::create_directories(stick);
    const std::string stick_kid = key_file_labelled(stick, bad);
    ops->roots = {usb, stick};
    open_settings(folder);
    ASSERT_TRUE(settings());
    EXPECT_EQ(pin_state(), QString::fromStdString("已設定（這台電腦的帳號 " + text + "）"));
    ASSERT_EQ(key_rows().size(), static_cast<qsizetype>(bound));
    EXPECT_TRUE(key_rows()[0].startsWith(QString::fromStdString(
        "🔑 " + (text.empty() ? kid.substr(0, 6) : text) + "　（" + text + " 建立")));

    const qsizetype from = log_lines().size();
    auto* page = settings()->findChild<QWidget*>("page");
    page->findChild<QComboBox*>("drive")->setCurrentIndex(1);
    press_in_dialog("做成 KEY");
    EXPECT_EQ(log_lines(from).value(0),
              QString::fromStdString(
                  "✅ KEY 做好了：" + stick + "/ZorvanFennik/" + stick_kid +
                  ".fkkey（鑰匙資料夾 ZorvanFennik）。這支隨身碟插著就能打開「文件」。"));
    ASSERT_EQ(key_rows().size(), static_cast<qsizetype>(++bound));
    // A key file's label that is no text is taken as empty: the new entry is named by the start
    // of its id.
    EXPECT_TRUE(key_rows().back().startsWith(
        QString::fromStdString("🔑 " + (text.empty() ? stick_kid.substr(0, 6) : text))));
    // As stored, not printed: it may be huge.
    EXPECT_TRUE(load_vault(folder).json().at("keys").back().value("label", Json()) == text);
    settings()->close();
    settle();
  }
  EXPECT_FALSE(log_text().contains("出錯"));
}

// Revoking asks first; no changes nothing; yes unbinds the key, whose file stays as it was.
TEST_F(SettingsTest, RevokingWithYesAndNo) {
  const std::string folder = at("文件"), usb = at("USB1");
  fs::create_directories(usb);
  NewVault nv = vault_at(folder);
  const std::string key_path = bind_new_key(folder, nv, usb, "");
  // No label in the vault's entry: named by the start of its id.
  nv.v = fk::testing::edited(nv.v, [](Json& j) { j["keys"][0].erase("label"); });
  save_vault(folder, nv.v);
  const std::string name = nv.v.keys().at(0).kid().substr(0, 6);
  list({folder});
  ops->roots = {usb};
  FKApp& a = make();
  EXPECT_TRUE(card(folder)->findChild<QLabel*>("badges")->text().contains("🔑 插著能開的 KEY"));
  open_settings(folder);  // through the plugged key
  ASSERT_TRUE(settings());
  const std::string key_file = read_file(key_path);
  const std::string vault_file = read_file(fs::path(folder) / std::string(VAULT_FILE));
  const qsizetype from = log_lines().size();

  ask->answers = {Answer::no};
  press_in_dialog("撤銷");
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].kind, "yes_no");
  EXPECT_EQ(ask->shown[0].title, "撤銷 KEY");
  EXPECT_EQ(ask->shown[0].text,
            QString::fromStdString("撤銷「" + name +
                                   "」之後，這支隨身碟就打不開這個資料夾了（不會動到隨身碟上的檔案"
                                   "）。\n\n要撤銷嗎？"));
  EXPECT_EQ(read_file(fs::path(folder) / std::string(VAULT_FILE)), vault_file);
  EXPECT_EQ(key_rows().size(), 1);
  EXPECT_EQ(log_lines(from), QStringList());

  ask->answers = {Answer::yes};
  press_in_dialog("撤銷");
  EXPECT_EQ(log_lines(from), QStringList({QString::fromStdString("已撤銷 KEY「" + name + "」")}));
  EXPECT_EQ(key_rows(), QStringList());
  EXPECT_TRUE(page_texts().contains("還沒有。建議至少做一支當備用鑰匙。"));
  EXPECT_EQ(read_file(key_path), key_file);
  EXPECT_EQ(bound_keys(folder), 0u);
  EXPECT_EQ(matching_key(load_vault(folder), a.key_watch().keys()), nullptr);
  EXPECT_FALSE(card(folder)->findChild<QLabel*>("badges")->text().contains("🔑"));
}

// Making keys on real volumes: a new key file; the valid key file already on a drive reused;
// a copied one ignored and a new one made beside it; a read-only stick refused in a box. The
// vault lies on a volume of its own, which the drive menu never offers.
TEST_F(SettingsTest, MakingKeysOnRealVolumes) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const LoopVolume vol(at("vol.img"), at("VOL"), "VOL");
  const LoopVolume stick(at("stick.img"), at("STICK"), "STICK");
  const LoopVolume other(at("other.img"), at("OTHER"), "OTHER");
  for (const auto* v : {&vol, &stick, &other})
    if (!v->why.empty()) GTEST_SKIP() << v->why;
  ASSERT_NE(volume_serial(stick.at), volume_serial(other.at));

  const std::string folder = vol.at + "/文件";
  NewVault nv = vault_at(folder);
  list({folder});
  ops->roots = {"/", vol.at, stick.at, other.at};
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  open_settings(folder);
  ASSERT_TRUE(settings());
  EXPECT_EQ(menu_items(),
            QStringList({QString::fromStdString(stick.at), QString::fromStdString(other.at)}));
  EXPECT_EQ(drives_text(),
            QString::fromStdString(drive_text(stick.at) + "\n" + drive_text(other.at)));
  EXPECT_TRUE(drives_text().contains("STICK"));
  // Shown by the names people know them by.
  auto* menu = settings()->findChild<QComboBox*>("drive");
  EXPECT_EQ(menu->itemText(0), "STICK");
  EXPECT_EQ(menu->itemText(1), "OTHER");

  auto make_key_on = [&](int index, const QString& name) {
    auto* page = settings()->findChild<QWidget*>("page");
    page->findChild<QComboBox*>("drive")->setCurrentIndex(index);
    page->findChild<ui::Entry*>("key_name")->setText(name);
    press_in_dialog("做成 KEY");
  };
  auto success = [&](const std::string& path) {
    return QString::fromStdString("✅ KEY 做好了：" + path +
                                  "（鑰匙資料夾 ZorvanFennik）。這支隨身碟插著就能打開「文件」。");
  };

  // A new key file, named as typed without the spaces around it.
  qsizetype from = log_lines().size();
  make_key_on(0, "　備用 ");
  const auto made = key_files_in(stick.at);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(log_lines(from).value(0), success(made[0]));
  const Json rec = key_files(std::vector<std::string>{stick.at})[0].record;
  EXPECT_EQ(rec["label"], "備用");
  EXPECT_EQ(bound_keys(folder), 1u);
  ASSERT_EQ(key_rows().size(), 1);
  EXPECT_TRUE(key_rows()[0].startsWith("🔑 備用　（"));
  EXPECT_TRUE(key_rows()[0].endsWith("，現在插著）"));
  // The forced rescan, on the worker (press_in_dialog waited for it), saw it: the card shows the
  // key that opens the vault, and the dialog shows it as plugged (above).
  EXPECT_TRUE(card(folder)->findChild<QLabel*>("badges")->text().contains("🔑 插著能開的 KEY"));
  const PluggedKey* k = matching_key(load_vault(folder), a.key_watch().keys());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(unlock_key(load_vault(folder), k->record, *k->secret), nv.priv);

  // The same drive again: that key is bound once more, no second file, the typed name unused.
  from = log_lines().size();
  make_key_on(0, "別的");
  EXPECT_EQ(key_files_in(stick.at), made);
  EXPECT_EQ(log_lines(from).value(0), success(made[0]));
  EXPECT_EQ(bound_keys(folder), 1u);
  EXPECT_EQ(key_files(std::vector<std::string>{stick.at})[0].record["label"], "備用");

  // The stick's key file copied onto the other drive opens nothing there: a new key is made
  // beside it, named after the folder.
  fs::create_directories(fs::path(other.at) / std::string(KEY_DIR));
  const fs::path copy = fs::path(other.at) / std::string(KEY_DIR) / fs::path(made[0]).filename();
  fs::copy_file(made[0], copy);
  make_key_on(1, "");
  const auto there = key_files_in(other.at);
  ASSERT_EQ(there.size(), 2u);
  EXPECT_EQ(bound_keys(folder), 2u);
  const std::string fresh = there[0] == copy.string() ? there[1] : there[0];
  for (const auto& pk : key_files(std::vector<std::string>{other.at}))
    if (pk.path == fresh) {
      EXPECT_TRUE(pk.secret);
      EXPECT_EQ(pk.record["label"], "文件");
    }
  EXPECT_EQ(key_rows().size(), 2);
  for (const QString& row : key_rows())
    EXPECT_TRUE(row.endsWith("，現在插著）")) << row.toStdString();

  // A read-only stick: the box, no success line, and the dialog as it was.
  ASSERT_TRUE(other.set_read_only(true));
  const qsizetype n_shown = static_cast<qsizetype>(ask->shown.size());
  from = log_lines().size();
  make_key_on(1, "再一支");
  ASSERT_EQ(static_cast<qsizetype>(ask->shown.size()), n_shown + 1);
  EXPECT_EQ(ask->shown.back().kind, "error");
  EXPECT_EQ(ask->shown.back().title, "做 KEY");
  EXPECT_TRUE(
      ask->shown.back().text.startsWith(QString::fromStdString("寫不進 " + other.at + "：")))
      << ask->shown.back().text.toStdString();
  EXPECT_GT(ask->shown.back().text.size(),
            QString::fromStdString("寫不進 " + other.at + "：").size());
  EXPECT_FALSE(log_lines(from).join('\n').contains("✅"));
  EXPECT_TRUE(settings());
}

// Making a key on a stick, and revoking a key of a vault that lies on a stick, while the stick
// does not answer (an exFAT image served by exfat-fuse, its daemon stopped, the system's cached
// names dropped): the window goes on serving its events, a timer fires, with the dialog's
// buttons off; once the stick answers the change is made and said, and the dialog shows it.
TEST_F(SettingsTest, AStickThatDoesNotAnswerHoldsUpNoWindow) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  test::FuseStick stick(at("stick.img"), at("STICK"));
  if (!stick.mounted()) GTEST_SKIP() << "no loop device or no exfat-fuse here";
  ASSERT_GT(stick.daemon(), 0);
  const std::string here = at("文件"), away = at("STICK") + "/相片", usb = at("USB1");
  fs::create_directories(usb);
  NewVault here_nv = vault_at(here);
  NewVault away_nv = vault_at(away);
  bind_new_key(away, away_nv, usb, "工作");
  list({here, away});
  ops->roots = {usb, at("STICK")};
  FKApp& a = make();
  a.key_cache().remember(here_nv.v, here_nv.priv);
  a.key_cache().remember(away_nv.v, away_nv.priv);

  struct Case {
    const char* what;
    std::string folder;
    QString caption;
    std::function<void()> before;  // on the open dialog, before the stick stops
    std::string line;              // the start of the log line that says what was done
    std::function<bool()> made;    // on disk, once the stick answers
    std::function<bool()> shown;   // and in the dialog
  };
  const std::string key_dir = at("STICK") + "/" + std::string(KEY_DIR);
  const std::vector<Case> cases{
      {"a key made on the stick", here, "做成 KEY",
       [&] {
         auto* page = settings()->findChild<QWidget*>("page");
         auto* menu = page->findChild<QComboBox*>("drive");
         menu->setCurrentIndex(menu->findData(QString::fromStdString(at("STICK"))));
         page->findChild<ui::Entry*>("key_name")->setText("備用");
       },
       "✅ KEY 做好了：" + key_dir + "/",
       [&] { return key_files_in(at("STICK")).size() == 1 && bound_keys(here) == 1; },
       // As plugged: the keys were read anew.
       [&] {
         return key_rows().size() == 1 && key_rows()[0].startsWith("🔑 備用　（") &&
                key_rows()[0].endsWith("，現在插著）");
       }},
      {"a key of the stick's vault revoked", away, "撤銷", [&] { ask->answers = {Answer::yes}; },
       "已撤銷 KEY「工作」", [&] { return bound_keys(away) == 0; },
       [&] { return key_rows().isEmpty(); }},
  };
  // Opened while the stick does not answer: the dialog is there at once and says it is reading
  // the drives; the stick is offered for a key once it answers.
  {
    test::Unanswering still(stick.daemon());
    ASSERT_TRUE(still.stopped());
    if (!test::drop_cached_names())
      GTEST_SKIP() << "the system's cached names cannot be dropped here";
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    // Pressed without waiting for the worker, which waits for the stick.
    ui::Btn* open = nullptr;
    for (auto* b : card(here)->findChildren<ui::Btn*>())
      if (b->_text == "設定…") open = b;
    ASSERT_NE(open, nullptr);
    open->_on_click();
    settle();
    EXPECT_FALSE(still.answered) << "the window waited for the stick";
    ASSERT_TRUE(settings());
    EXPECT_EQ(settings()->findChild<QLabel*>("drives")->text(), "讀取中…");
    EXPECT_EQ(settings()->findChild<QComboBox*>("drive"), nullptr);
    EXPECT_TRUE(wait_until([&] { return ticks >= 10; }, 30000));
    EXPECT_FALSE(still.answered) << "the window waited for the stick";
    still.go();
    settle_work();
    settle();
    ASSERT_TRUE(settings());
    auto* menu = settings()->findChild<QComboBox*>("drive");
    ASSERT_NE(menu, nullptr);
    EXPECT_GE(menu->findData(QString::fromStdString(at("STICK"))), 0);
    settings()->close();
    settle();
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_settings(c.folder);
    ASSERT_TRUE(settings());
    c.before();
    ui::Btn* button = nullptr;
    for (auto* b : settings()->findChild<QWidget*>("page")->findChildren<ui::Btn*>())
      if (b->_text == c.caption) button = b;
    ASSERT_NE(button, nullptr);
    const qsizetype from = log_lines().size();

    test::Unanswering still(stick.daemon());
    ASSERT_TRUE(still.stopped());
    if (!test::drop_cached_names())
      GTEST_SKIP() << "the system's cached names cannot be dropped here";
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    button->_on_click();
    EXPECT_FALSE(still.answered) << "the window waited for the stick";
    ASSERT_TRUE(settings());
    EXPECT_TRUE(all_disabled(settings()));
    EXPECT_TRUE(wait_until([&] { return ticks >= 10; }, 30000));
    EXPECT_FALSE(still.answered) << "the window waited for the stick";
    EXPECT_TRUE(all_disabled(settings()));
    EXPECT_EQ(log_lines(from), QStringList());

    still.go();
    settle_work();
    settle();
    EXPECT_TRUE(c.made());
    EXPECT_TRUE(log_lines(from).value(0).startsWith(QString::fromStdString(c.line)))
        << log_lines(from).join('\n').toStdString();
    EXPECT_FALSE(log_lines(from).join('\n').contains("✘"));
    ASSERT_TRUE(settings());
    EXPECT_TRUE(wait_until(c.shown)) << key_rows().join('\n').toStdString();
    EXPECT_FALSE(all_disabled(settings()));
    settings()->close();
    settle();
  }
}

// From outside: the PIN set through the ask-twice window's fields and buttons, a key made from
// the drive menu and the name field, all reached through accessibility.
TEST_F(SettingsTest, ThroughAccessibility) {
  const std::string folder = at("文件"), usb = at("USB1");
  fs::create_directories(usb);
  NewVault nv = vault_at(folder);
  list({folder});
  ops->roots = {usb};
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  open_settings(folder);
  ASSERT_TRUE(settings());
  QAccessibleInterface* dlg = QAccessible::queryAccessibleInterface(settings());
  EXPECT_EQ(dlg->text(QAccessible::Name), "設定：文件");
  auto press_named = [](QAccessibleInterface* at, const QString& caption) {
    QAccessibleInterface* b = named(at, caption, QAccessible::Button);
    ASSERT_NE(b, nullptr) << caption.toStdString();
    b->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  };

  auto done = std::make_shared<QStringList>();
  QTimer::singleShot(0, app.get(), [this, done, press_named] {
    ASSERT_TRUE(asking());
    QAccessibleInterface* ask_win = QAccessible::queryAccessibleInterface(asking().win.data());
    QAccessibleInterface* first =
        named(ask_win, "新 PIN（6～12 碼數字）", QAccessible::EditableText);
    QAccessibleInterface* second = named(ask_win, "再輸入一次", QAccessible::EditableText);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(first->state().passwordEdit);
    first->editableTextInterface()->insertText(0, "135790");
    second->editableTextInterface()->insertText(0, "135799");
    press_named(ask_win, "確定");
    *done << (named(ask_win, "兩次不一樣。", QAccessible::StaticText) ? "refused" : "?");
    second->editableTextInterface()->deleteText(0, 6);
    second->editableTextInterface()->insertText(0, "135790");
    press_named(ask_win, "確定");
    *done << (asking() ? "open" : "gone");
  });
  press_named(dlg, "設定 PIN…");
  settle_work();
  settle();
  EXPECT_EQ(*done, QStringList({"refused", "gone"}));
  EXPECT_TRUE(pin_state().startsWith("已設定"));

  dlg = QAccessible::queryAccessibleInterface(settings());
  // A drop-down is known by its current choice; what it is for is its description.
  QAccessibleInterface* menu = named(dlg, "USB1", QAccessible::ComboBox);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->text(QAccessible::Description), "隨身碟");
  QAccessibleInterface* name = named(dlg, "名稱", QAccessible::EditableText);
  ASSERT_NE(name, nullptr);
  name->editableTextInterface()->insertText(0, "工作");
  press_named(dlg, "做成 KEY");
  settle_work();  // the key is made on the worker
  settle();
  EXPECT_EQ(key_rows().size(), 1);
  EXPECT_TRUE(key_rows().value(0).startsWith("🔑 工作　（"));
  EXPECT_EQ(key_files_in(usb).size(), 1u);
}

// The keyboard's way through the dialog: it opens with its first control focused, and after
// each action pressed with Space the focus is back on the button pressed, or on the next
// control when that button went away (a PIN cancelled, a key revoked), never nowhere.
TEST_F(SettingsTest, TheFocusStaysInTheDialog) {
  const std::string folder = at("文件"), usb = at("USB1"), spare = at("USB2");
  struct StandIns {
    ~StandIns() { platform::drop_stand_in_volumes(); }
  } stand_ins;
  fs::create_directories(usb);
  fs::create_directories(spare);
  platform::stand_in_volume(usb, 0x5E770001);
  platform::stand_in_volume(spare, 0x5E770002);
  NewVault nv = vault_at(folder, "135790");
  bind_new_key(folder, nv, spare, "工作");
  bind_new_key(folder, nv, spare, "備用");
  list({folder});
  ops->roots = {usb};
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  open_settings(folder);
  ASSERT_TRUE(settings());
  QWidget* page = settings()->findChild<QWidget*>("page");
  ASSERT_FALSE(menu_items().isEmpty());  // the drives are in: the page was painted again

  // What has the focus, said as the tests find it: a button by its caption (and which of that
  // caption), a field by its name.
  const auto focused = [this]() -> QString {
    QWidget* f = QApplication::focusWidget();
    if (!f || !settings() || f->window() != settings()) return "(not in the dialog)";
    if (auto* b = qobject_cast<ui::Btn*>(f)) {
      int n = 0;
      for (auto* o : settings()->findChild<QWidget*>("page")->findChildren<ui::Btn*>()) {
        if (o == b) break;
        n += o->_text == b->_text;
      }
      return b->_text + (n ? QString(" #%1").arg(n + 1) : QString());
    }
    return f->objectName();
  };
  EXPECT_TRUE(wait_until([&] { return focused() == "改密碼…"; }, 5000)) << focused().toStdString();

  // Pressed from the keyboard: the button given the focus as Tab gives it, then Space.
  const auto space_on = [&](const QString& caption, int n = 0) {
    for (auto* b : settings()->findChild<QWidget*>("page")->findChildren<ui::Btn*>())
      if (b->_text == caption && n-- == 0) {
        b->setFocus(Qt::TabFocusReason);
        QTest::keyClick(b, Qt::Key_Space);
        settle_work();
        settle();
        return;
      }
    ADD_FAILURE() << "no button " << caption.toStdString();
  };
  const struct {
    const char* what;
    std::function<void()> before;
    QString caption;
    int n;
    QString then;  // what has the focus after
  } steps[] = {
      {"a new password",
       [&] {
         answer({{"Newpass-22", "Newpass-22"}});
       },
       "改密碼…", 0, "改密碼…"},
      {"the password asked for and cancelled", [&] { answer({}); }, "改密碼…", 0, "改密碼…"},
      {"a new PIN",
       [&] {
         answer({{"246813", "246813"}});
       },
       "改 PIN…", 0, "改 PIN…"},
      {"the PIN cancelled: its button goes", [] {}, "取消 PIN", 0, "設定 PIN…"},
      {"the first key revoked", [&] { ask->answers = {Answer::yes}; }, "撤銷", 0, "撤銷"},
      {"revoking refused", [&] { ask->answers = {Answer::no}; }, "撤銷", 0, "撤銷"},
      {"the last key revoked: the drive menu is next", [&] { ask->answers = {Answer::yes}; },
       "撤銷", 0, "drive"},
      {"a key made", [&] { settings()->findChild<QLineEdit*>("key_name")->setText("新的"); },
       "做成 KEY", 0, "做成 KEY"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(settings());
    step.before();
    space_on(step.caption, step.n);
    EXPECT_NE(settings()->findChild<QWidget*>("page"), nullptr);
    EXPECT_TRUE(wait_until([&] { return focused() == step.then; }, 5000))
        << focused().toStdString();
  }
  EXPECT_NE(settings()->findChild<QWidget*>("page"), page);  // painted anew on the way
  EXPECT_TRUE(key_rows().value(0).startsWith("🔑 新的　（")) << key_rows().join('\n').toStdString();
  EXPECT_EQ(settings()->findChild<QLineEdit*>("key_name")->text(), "");  // ready for the next
  (void)a;
}

// The system's drives (the mount table's), the rest as FakeOps has it.
class SystemDrives : public FakeOps {
 public:
  using FakeOps::FakeOps;
  std::vector<std::string> drives() override { return fk::drives(); }
};

// Sticks plugged and pulled while the dialog is open: the drive menu follows them, and what was
// typed and chosen, and the focus, stay as they were.
TEST_F(SettingsTest, TheDrivesFollowPlugsWhileTheDialogIsOpen) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const std::string folder = at("文件");
  NewVault nv = vault_at(folder);
  list({folder});
  ops = std::make_shared<SystemDrives>(tmp.str());
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  open_settings(folder);
  ASSERT_TRUE(settings());
  const QString one = QString::fromStdString(at("STICK1")),
                two = QString::fromStdString(at("STICK2"));
  ASSERT_FALSE(menu_items().contains(one));

  auto first = std::make_unique<LoopVolume>(at("1.img"), at("STICK1"), "STICK1");
  if (!first->why.empty()) GTEST_SKIP() << first->why;
  ASSERT_TRUE(wait_until([&] { return menu_items().contains(one); }, 10000))
      << drives_text().toStdString();
  EXPECT_TRUE(drives_text().contains(QString::fromStdString(drive_text(at("STICK1")))));
  auto* menu = settings()->findChild<QComboBox*>("drive");
  menu->setCurrentIndex(menu->findData(one));
  settings()->findChild<QLineEdit*>("key_name")->setText("備用");
  settings()->findChild<QLineEdit*>("key_name")->setFocus();

  const LoopVolume second(at("2.img"), at("STICK2"), "STICK2");
  ASSERT_TRUE(second.why.empty()) << second.why;
  ASSERT_TRUE(wait_until([&] { return menu_items().contains(two); }, 10000))
      << drives_text().toStdString();
  EXPECT_TRUE(menu_items().contains(one));
  EXPECT_EQ(settings()->findChild<QComboBox*>("drive")->currentData().toString(), one);
  EXPECT_EQ(settings()->findChild<QLineEdit*>("key_name")->text(), "備用");
  EXPECT_EQ(QApplication::focusWidget(), settings()->findChild<QLineEdit*>("key_name"));

  first.reset();  // pulled
  ASSERT_TRUE(wait_until([&] { return !menu_items().contains(one); }, 10000))
      << drives_text().toStdString();
  EXPECT_TRUE(menu_items().contains(two));
  EXPECT_FALSE(drives_text().contains("STICK1"));
  EXPECT_EQ(settings()->findChild<QLineEdit*>("key_name")->text(), "備用");
}

// A stick that does not answer (its exFAT daemon stopped) beside one that does: the healthy
// one is offered, the other named as not answering; once it answers it is offered too.
TEST_F(SettingsTest, AStuckStickHidesNoOther) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  test::FuseStick stick(at("stick.img"), at("STICK"));
  if (!stick.mounted()) GTEST_SKIP() << "no loop device or no exfat-fuse here";
  const LoopVolume healthy(at("usb.img"), at("USB1"), "USB1");
  if (!healthy.why.empty()) GTEST_SKIP() << healthy.why;
  const std::string folder = at("文件");
  NewVault nv = vault_at(folder);
  list({folder});
  ops->roots = {at("USB1"), at("STICK")};
  FKApp& a = make();
  a.key_cache().remember(nv.v, nv.priv);
  const QString usb = QString::fromStdString(at("USB1")),
                stuck = QString::fromStdString(at("STICK"));

  test::Unanswering still(stick.daemon());
  ASSERT_TRUE(still.stopped());
  if (!test::drop_cached_names())
    GTEST_SKIP() << "the system's cached names cannot be dropped here";
  // Pressed without waiting for the worker, which waits for the stick.
  ui::Btn* open = nullptr;
  for (auto* b : card(folder)->findChildren<ui::Btn*>())
    if (b->_text == "設定…") open = b;
  ASSERT_NE(open, nullptr);
  open->_on_click();
  ASSERT_TRUE(settings());
  ASSERT_TRUE(wait_until([&] { return drives_text().contains("STICK 沒有回應"); }, 15000))
      << drives_text().toStdString();
  EXPECT_FALSE(still.answered) << "the stick answered before the dialog gave up on it";
  EXPECT_EQ(menu_items(), QStringList{usb});
  EXPECT_EQ(drives_text(), QString::fromStdString(drive_text(at("USB1"))) +
                               "\nSTICK 沒有回應：現在讀不到這支隨身碟。");
  EXPECT_TRUE(captions(settings()).contains("做成 KEY"));

  still.go();
  EXPECT_TRUE(wait_until(
      [&] {
        return menu_items() == QStringList({usb, stuck});
      },
      15000))
      << drives_text().toStdString();
  EXPECT_FALSE(drives_text().contains("沒有回應"));
  settle_work();
}

// A vault file that cannot be saved: the changed password, the cancelled PIN and the revoked
// key are each shown in an error box, with no success line.
TEST_F(SettingsTest, SaveFailuresShownInABox) {
  if (const std::string why = test::private_mounts(); !why.empty()) GTEST_SKIP() << why;
  const LoopVolume vol(at("vol.img"), at("VOL"), "VOL");
  if (!vol.why.empty()) GTEST_SKIP() << vol.why;
  const std::string folder = vol.at + "/文件", usb = at("USB1");
  fs::create_directories(usb);
  NewVault nv = vault_at(folder, "135790");
  bind_new_key(folder, nv, usb, "工作");
  list({folder});
  ops->roots = {usb};
  FKApp& a = make();
  open_settings(folder);
  ASSERT_TRUE(settings());
  const std::string file = read_file(fs::path(folder) / std::string(VAULT_FILE));
  ASSERT_TRUE(vol.set_read_only(true));
  const qsizetype from = log_lines().size();

  answer({{"Newpass-22", "Newpass-22"}});
  press_in_dialog("改密碼…");
  press_in_dialog("取消 PIN");
  ask->answers = {Answer::yes};
  press_in_dialog("撤銷");
  std::vector<std::pair<QString, QString>> boxes;
  for (const auto& s : ask->shown)
    if (s.kind == "error") {
      boxes.emplace_back(s.title, s.text);
      EXPECT_FALSE(s.text.isEmpty());
    }
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].first, "改密碼");
  EXPECT_EQ(boxes[1].first, "取消 PIN");
  EXPECT_EQ(boxes[2].first, "撤銷 KEY");
  EXPECT_EQ(log_lines(from), QStringList());
  EXPECT_EQ(read_file(fs::path(folder) / std::string(VAULT_FILE)), file);
  // Nothing repainted: the PIN row and the key row as they were.
  EXPECT_TRUE(pin_state().startsWith("已設定"));
  EXPECT_EQ(key_rows().size(), 1);
  EXPECT_TRUE(settings());
  (void)a;
}

}  // namespace
}  // namespace fk::app
