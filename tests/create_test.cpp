// Creating and adding vaults from the window: a real FKApp offscreen, real folders, the real
// sealing of a PIN in a throw-away data folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QTest>

#include "app_fixture.h"
#include "fk_core/errors.h"
#include "fk_core/pin.h"
#include "fk_core/platform/platform.h"
#include "fk_core/vault_store.h"

namespace fk::app {
namespace {

namespace fs = std::filesystem;
using test::write_file;

const char* const PW = "Good-pass-1";

class CreateTest : public AppTest {
 protected:
  std::string at(const std::string& name) const { return (tmp / name).string(); }
  // Opens the create dialog through the button, for `folder`.
  void open_dialog(const std::string& folder) {
    ops->dir = folder;
    app->new_button()->_on_click();
    ASSERT_TRUE(app->dialog()) << folder;
  }
  // What its labels show (a field's Caps Lock line only while it shows).
  QStringList dialog_texts() const {
    QStringList out;
    for (auto* l : dialog()->findChildren<QLabel*>())
      if (!l->isHidden()) out << l->text();
    return out;
  }
};

TEST_F(CreateTest, DialogRowsAndSummary) {
  const std::string folder = at("相　片");
  write_file(fs::path(folder) / "a.txt", "alpha");
  write_file(fs::path(folder) / "子/b.bin", std::string(2048, 'b'));
  fs::create_directories(fs::path(folder) / "子/孫");
  fs::create_symlink("/etc", fs::path(folder) / "link");  // skipped, not counted
  FKApp& a = make();
  // Picked with a trailing separator and a "." on the way: written normalised.
  open_dialog(tmp.str() + "/./相　片/");
  QDialog* d = dialog();
  EXPECT_EQ(d->windowTitle(), "加密資料夾");
  EXPECT_EQ(d->size(), QSize(ui::px(560), ui::px(560)));
  EXPECT_EQ(d->minimumSize(), d->maximumSize());
  EXPECT_TRUE(d->isModal());
  EXPECT_EQ(d->parentWidget(), root.get());
  const QStringList texts = dialog_texts();
  const QStringList expected = {
      "加密「相　片」",
      QString::fromStdString(folder),
      "2 個檔案、2 個資料夾，共 2.0 KB",
      "密碼（至少 8 個字，混用英文大小寫、數字、符號；中文也可以）",
      "",
      "再輸入一次密碼",
      "PIN（選填，6～12 碼數字；只在這台電腦的這個帳號能用）",
      "再輸入一次 PIN",
      "⚠ 沒有後門：忘記密碼、PIN 也不能用、又沒有 USB KEY，就再也打不開。\n"
      "　建好後建議到「設定…」做一支 USB KEY 當備用鑰匙。",
      "",
  };
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(captions(d), QStringList({"建立", "取消"}));
  EXPECT_EQ(dialog_button("建立")->_kind, ui::BtnKind::primary);
  EXPECT_EQ(dialog_button("取消")->_kind, ui::BtnKind::ghost);
  ASSERT_EQ(a.dialog().fields.size(), 4u);
  for (auto& field : a.dialog().fields) {
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    bool named = false;
    for (auto* l : d->findChildren<QLabel*>()) named |= l->buddy() == field.data();
    EXPECT_TRUE(named);  // each field is named by its label
  }
  EXPECT_EQ(d->focusWidget(), a.dialog().fields[0].data());
  EXPECT_EQ(a.dialog().flag->text(), "建好馬上上鎖");
  EXPECT_TRUE(a.dialog().flag->isChecked());

  // Enter in a field presses 建立: a second password that differs is said, the dialog stays;
  // Escape closes it and changes nothing.
  fill(0, PW);
  fill(1, QString(PW) + "x");
  QTest::keyClick(a.dialog().fields[1], Qt::Key_Return);
  settle_work();
  ASSERT_TRUE(a.dialog());
  EXPECT_EQ(message_text(), QString::fromUtf8(PW_MISMATCH.data(), qsizetype(PW_MISMATCH.size())));
  EXPECT_TRUE(dialog_button("建立")->_default);
  QTest::keyClick(a.dialog().fields[1], Qt::Key_Escape);
  EXPECT_FALSE(a.dialog());
  EXPECT_FALSE(is_vault(folder));
  EXPECT_TRUE(a.vaults().empty());
  EXPECT_EQ(log_text(), "");
}

// The four checks in their order; the dialog stays with everything as typed and nothing is
// written.
TEST_F(CreateTest, ChecksInOrder) {
  const std::string folder = at("v");
  write_file(fs::path(folder) / "a.txt", "alpha");
  FKApp& a = make();
  open_dialog(folder);
  const struct {
    QString pw, pw2, pin, pin2, message;
  } cases[] = {
      {"abc123", "abc123", "", "", "密碼至少 8 個字。"},
      {"abcdefgh", "abcdefgx", "", "",
       "密碼要混用至少兩種：小寫、大寫、數字、符號（中文也算符號）。"},
      {PW, QString(PW) + " ", "", "", "兩次輸入的密碼不一樣。"},
      {PW, PW, "", "135790", "PIN 是 6～12 碼數字。"},
      {PW, PW, "12345", "12345", "PIN 是 6～12 碼數字。"},
      {PW, PW, "13579a", "13579a", "PIN 是 6～12 碼數字。"},
      {PW, PW, "111111", "111111", "PIN 太好猜（同一個數字或連號），換一組。"},
      {PW, PW, "345678", "345678", "PIN 太好猜（同一個數字或連號），換一組。"},
      {PW, PW, "135790", "135791", "兩次輸入的 PIN 不一樣。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    const QString typed[] = {c.pw, c.pw2, c.pin, c.pin2};
    for (size_t i = 0; i < 4; ++i) fill(i, typed[i]);
    submit();
    ASSERT_TRUE(a.dialog());
    EXPECT_EQ(message_text(), c.message);
    EXPECT_TRUE(message()->styleSheet().contains(ui::ERR));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(a.dialog().fields[i]->QLineEdit::text(), typed[i]);
    EXPECT_FALSE(is_vault(folder));
  }
  EXPECT_EQ(log_text(), "");
}

// PINs that differ only by white space at their ends are the same PIN, and the trimmed one is
// set; with the box cleared the vault stays open and its key is kept.
TEST_F(CreateTest, TrimmedPinAndNoLock) {
  const std::string folder = at("v");
  write_file(fs::path(folder) / "a.txt", "alpha");
  FKApp& a = make();
  open_dialog(folder);
  fill(0, PW);
  fill(1, PW);
  fill(2, QString::fromUtf8("\u00a0135790\u3000"));
  fill(3, QString::fromUtf8(" 135790\t\u2003"));
  a.dialog().flag->setChecked(false);
  submit();
  EXPECT_FALSE(a.dialog());
  VaultRecord v = load_vault(folder);
  EXPECT_EQ(unlock_pin(folder, v, "135790"), unlock_password(v, PW));
  EXPECT_EQ(log_lines(), QStringList({"✅ 已建立加密資料夾：" + QString::fromStdString(folder) +
                                      "（密碼＋PIN）"}));
  EXPECT_EQ(a.vaults(), std::vector<std::string>{folder});
  EXPECT_EQ(card(folder)->property("state"), "open");
  EXPECT_EQ(a.key_cache().has(v.id()), 1u);
  EXPECT_FALSE(a.is_busy());
}

TEST_F(CreateTest, StrengthLineOnKeyReleaseInTheFirstField) {
  const std::string folder = at("v");
  write_file(fs::path(folder) / "a.txt", "alpha");
  FKApp& a = make();
  open_dialog(folder);
  auto* strength = dialog()->findChild<QLabel*>("strength");
  ASSERT_NE(strength, nullptr);
  EXPECT_EQ(strength->text(), "");
  const struct {
    const char* typed;
    QString text;
    const char* color;
  } cases[] = {
      {"abc", "", ui::TEXT_FAINT},                    // short, one kind: nothing
      {"aB1", "強度：弱", ui::ERR},                   // short, three kinds
      {"abcdefgh", "強度：弱", ui::ERR},              // refused, one kind
      {"abcdEFGH", "強度：弱", ui::ERR},              // 8, two kinds
      {"abcdEFG1", "強度：普通", ui::WARN},           // 8, three kinds
      {"abcdEFGHIJKL", "強度：普通", ui::WARN},       // 12, two kinds
      {"abcdEFGH1234", "強度：好", ui::GREEN},        // 12, three kinds
      {"abcdEFGH12345678", "強度：很強", ui::GREEN},  // 16, three kinds
  };
  ui::Entry* first = a.dialog().fields[0];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    first->clear();
    QTest::keyClicks(first, c.typed);
    EXPECT_EQ(strength->text(), c.text);
    EXPECT_TRUE(strength->styleSheet().contains(c.color));
  }
  // Emptied: nothing again.
  QTest::keyClick(first, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(first, Qt::Key_Backspace);
  EXPECT_EQ(first->QLineEdit::text(), "");
  EXPECT_EQ(strength->text(), "");
  // The other fields leave it alone.
  QTest::keyClicks(a.dialog().fields[1], "abcdEFGH12345678");
  QTest::keyClicks(a.dialog().fields[2], "135790");
  EXPECT_EQ(strength->text(), "");
}

// "建立中…" is drawn before the derivations. A PIN that cannot be sealed: "建立失敗：", the
// password-only vault file stays, unlisted, its key not kept, nothing logged; the next "建立"
// replaces it, and the box ticked locks the new vault.
TEST_F(CreateTest, SetPinFailureLeavesAnUnlistedPasswordVault) {
  const std::string folder = at("v");
  write_file(fs::path(folder) / "a.txt", "alpha");
  FKApp& a = make();
  open_dialog(folder);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog()));
  struct PaintLog : QObject {
    QLabel* l;
    QStringList texts;
    explicit PaintLog(QLabel* label) : l(label) { l->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) texts << l->text();
      return false;
    }
  } painted(message());

  // The sealing key's folder cannot be made: a file stands where it should be.
  write_file(tmp / "blocked", "x");
  ::setenv("XDG_DATA_HOME", (tmp / "blocked/data").c_str(), 1);
  fill(0, PW);
  fill(1, PW);
  fill(2, "135790");
  fill(3, "135790");
  submit();
  ASSERT_TRUE(a.dialog());
  EXPECT_TRUE(painted.texts.contains("建立中…"));
  EXPECT_TRUE(message_text().startsWith("建立失敗：")) << message_text().toStdString();
  EXPECT_GT(message_text().size(), QString("建立失敗：").size());
  EXPECT_TRUE(message()->styleSheet().contains(ui::ERR));
  const VaultRecord first = load_vault(folder);
  EXPECT_FALSE(first.has_pin());
  EXPECT_TRUE(a.vaults().empty());
  EXPECT_TRUE(a.key_cache().empty());
  EXPECT_EQ(log_text(), "");
  EXPECT_EQ(state(folder), "open");

  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  submit();
  EXPECT_FALSE(a.dialog());
  const VaultRecord second = load_vault(folder);
  EXPECT_NE(second.id(), first.id());
  EXPECT_TRUE(second.has_pin());
  EXPECT_EQ(a.vaults(), std::vector<std::string>{folder});
  const QStringList lines = log_lines();
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(lines[0], "✅ 已建立加密資料夾：" + QString::fromStdString(folder) + "（密碼＋PIN）");
  EXPECT_EQ(lines[1], "▶ 上鎖「v」");
  EXPECT_EQ(state(folder), "locked");
  EXPECT_TRUE(a.key_cache().empty());  // the lock forgot it
}

TEST_F(CreateTest, FoldersThatCannotBecomeVaults) {
  const std::string outer = at("外面"), inner = at("外面/裡面");
  fs::create_directories(inner);
  create_vault(outer, PW, SMALL);
  const std::string program_dir = platform::exe_dir();
  FKApp& a = make();
  const struct {
    std::string folder;
    QString message;
  } cases[] = {
      {"/", "不能整顆磁碟加密，請選一個資料夾。"},
      {"/usr", "這是系統或使用者設定的資料夾（或包含它），不能加密。"},
      {program_dir, "這個資料夾裡有本程式自己，不能加密（鎖了就打不開了）。"},
      {platform::parent(program_dir), "這個資料夾裡有本程式自己，不能加密（鎖了就打不開了）。"},
      {inner, "上層資料夾已經是加密資料夾了。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ask->shown.clear();
    ops->dir = c.folder;
    a.create_flow().new_vault();
    ASSERT_EQ(ask->shown.size(), 1u);
    EXPECT_EQ(ask->shown[0].kind, "warning");
    EXPECT_EQ(ask->shown[0].title, "不能加密這個資料夾");
    EXPECT_EQ(ask->shown[0].text, c.message);
    EXPECT_FALSE(a.dialog());
  }
  EXPECT_EQ(log_text(), "");
  EXPECT_TRUE(a.vaults().empty());
}

// A folder that is a vault already is listed instead; the pickers cancelled change and log
// nothing; adding needs the vault file and nothing more.
TEST_F(CreateTest, ExistingVaultsAndCancelledPickers) {
  const std::string vault = at("舊的"), plain = at("一般"), unreadable = at("讀不出");
  fs::create_directories(vault);
  create_vault(vault, PW, SMALL);
  fs::create_directories(plain);
  fs::create_directories(unreadable);
  write_file(fs::path(unreadable) / std::string(VAULT_FILE), "{not json");
  FKApp& a = make();
  const QString v = QString::fromStdString(vault);

  ops->dir = "";
  a.create_flow().new_vault();
  a.create_flow().add_existing();
  EXPECT_EQ(ops->asked,
            (std::vector<std::string>{"選要加密的資料夾",
                                      "選已經加密的資料夾（裡面有 Zorvan資料夾加密.vault）"}));
  EXPECT_EQ(log_text(), "");
  EXPECT_TRUE(ask->shown.empty());

  ops->dir = vault + "/";
  a.create_flow().new_vault();
  EXPECT_FALSE(a.dialog());
  EXPECT_EQ(log_lines(),
            QStringList({"加入清單：" + v, "這個資料夾本來就是加密資料夾，已加入清單。"}));
  EXPECT_EQ(cards().size(), 1u);
  a.create_flow().new_vault();
  EXPECT_EQ(log_lines(2), QStringList({"這個資料夾本來就是加密資料夾，已加入清單。"}));
  EXPECT_EQ(a.vaults(), std::vector<std::string>{vault});

  ops->dir = plain;
  a.create_flow().add_existing();
  ASSERT_EQ(ask->shown.size(), 1u);
  EXPECT_EQ(ask->shown[0].title, "不是加密資料夾");
  EXPECT_EQ(ask->shown[0].text, "這個資料夾裡沒有「Zorvan資料夾加密.vault」。");
  ops->dir = vault;
  a.create_flow().add_existing();  // listed already: nothing
  EXPECT_EQ(log_lines().size(), 3);
  ops->dir = unreadable;
  a.create_flow().add_existing();
  EXPECT_EQ(log_lines(3), QStringList({"加入清單：" + QString::fromStdString(unreadable)}));
  settle_work();
  EXPECT_EQ(card(unreadable)->property("state"), "missing");
  EXPECT_EQ(load_settings().vaults, (std::vector<std::string>{vault, unreadable}));

  // While a job runs the encrypt button asks nothing; adding still works.
  a.jobs().set_busy(true, "正在上鎖「x」");
  ops->asked.clear();
  a.create_flow().new_vault();
  EXPECT_TRUE(ops->asked.empty());
  ops->dir = "";
  a.create_flow().add_existing();
  EXPECT_EQ(ops->asked.size(), 1u);
  a.jobs().set_busy(false);
}

}  // namespace
}  // namespace fk::app
