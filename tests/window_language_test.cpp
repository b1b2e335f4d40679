// The window in the session's language: its title and buttons as assistive technology finds
// them, in English where the session speaks English and as written (Chinese) otherwise; and,
// once English is chosen, none of the window's own texts left in Chinese, in the main window and
// in every dialog.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>
#include <cstdio>

#include "app_fixture.h"
#include "fennik/language.h"
#include "fennik/samples.h"
#include "fk_core/folder.h"
#include "fk_core/pin.h"
#include "fk_core/platform/faults.h"
#include "fk_core/platform/platform.h"
#include "fk_core/platform/volumes.h"
#include "fk_core/vault_store.h"

namespace fk::app {
namespace {

using fk::lang::Language;

// Every object under `at` that a screen reader finds, by role: name and description.
void walk(QAccessibleInterface* at, QStringList& names, QStringList& buttons) {
  if (!at || !at->isValid() || at->state().invisible) return;
  const QString name = at->text(QAccessible::Name);
  names << name << at->text(QAccessible::Description);
  if (at->role() == QAccessible::Button) buttons << name;
  for (int i = 0; i < at->childCount(); ++i) walk(at->child(i), names, buttons);
}

// Han characters, CJK punctuation and full-width forms: what no English text of the window has.
bool has_chinese(const QString& s) {
  for (const QChar c : s) {
    const char16_t u = c.unicode();
    if ((u >= 0x3000 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF)) return true;
  }
  return false;
}

class WindowLanguageTest : public AppTest {
 protected:
  // The language the program picks at start from this session's variables.
  void choose(const char* lang) {
    env.clear();
    env.emplace_back(std::make_unique<test::ScopedEnv>("LANGUAGE", ""));
    env.emplace_back(std::make_unique<test::ScopedEnv>("LC_ALL", ""));
    env.emplace_back(std::make_unique<test::ScopedEnv>("LC_MESSAGES", ""));
    env.emplace_back(std::make_unique<test::ScopedEnv>("LANG", lang));
    (void)fk::lang::install(fk::lang::from_environment());
  }
  void TearDown() override {
    AppTest::TearDown();
    // The other tests meet the texts as written: the English catalogs go again.
    (void)fk::lang::install(Language::chinese);
    env.clear();
  }
  void close_window() {
    app.reset();
    root.reset();
  }
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
};

TEST_F(WindowLanguageTest, TitleAndButtonsFollowTheSessionsLanguage) {
  const std::string locked = (tmp / "Photos").string();
  NewVault nv = vault_with_files(locked, SMALL, 1);
  LockOptions lock;
  lock.wipe = false;
  lock_folder(locked, nv.v, lock);
  Settings s;
  s.vaults = {locked};
  save(s);

  const QStringList chinese_buttons = {"＋ 加密一個資料夾…",
                                       "加入已加密的資料夾…",
                                       "打開「Photos」",
                                       "檔案總管「Photos」",
                                       "設定「Photos」",
                                       "放大字體",
                                       "縮小字體"};
  const struct {
    const char* lang;
    Language want;
    QString name;
    QStringList buttons;
    QString list;
  } cases[] = {
      {"en_US.UTF-8",
       Language::english,
       "Zorvan Folder Encryption",
       {"+ Encrypt a folder…", "Add an encrypted folder…", "Open “Photos”", "Browse “Photos”",
        "Settings “Photos”", "Larger text", "Smaller text"},
       "List of encrypted folders"},
      {"zh_TW.UTF-8", Language::chinese, "Zorvan-資料夾加密", chinese_buttons, "加密資料夾清單"},
      {"C.UTF-8", Language::chinese, "Zorvan-資料夾加密", chinese_buttons, "加密資料夾清單"},
      // A language without a translation: the texts as written.
      {"de_DE.UTF-8", Language::chinese, "Zorvan-資料夾加密", chinese_buttons, "加密資料夾清單"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    choose(c.lang);
    EXPECT_EQ(fk::lang::current(), c.want);
    make();
    QCoreApplication::processEvents();  // the cards show
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(root.get());
    ASSERT_NE(top, nullptr);
    // The title is the name and the build date; the date's words are the language's too.
    const QString title = top->text(QAccessible::Name);
    EXPECT_TRUE(title.startsWith(c.name)) << title.toStdString();
    EXPECT_EQ(root->windowTitle(), title);
    EXPECT_EQ(title, c.name + _build_suffix());
    QStringList names, buttons;
    walk(top, names, buttons);
    for (const QString& b : c.buttons) EXPECT_TRUE(buttons.contains(b)) << b.toStdString();
    EXPECT_TRUE(names.contains(c.list)) << c.list.toStdString();
    close_window();
  }
}

TEST_F(WindowLanguageTest, TheBuildDateSaysUpdatedInEnglish) {
  choose("en_US.UTF-8");
  EXPECT_EQ(build_suffix_for(QDate(2025, 3, 7)), " · updated 2025-3-7");
  choose("zh_TW.UTF-8");
  EXPECT_EQ(build_suffix_for(QDate(2025, 3, 7)), "　更新:2025-3-7");
}

// Everything the window words itself, in English: the main window with a locked and an open
// folder and a job under way, the open, create and settings dialogs, and the close question.
// The folders' names and paths are the user's, in Latin letters here; the log also holds the
// core's lines, so only the window's own lines are read from it.
TEST_F(WindowLanguageTest, NoTextOfTheWindowStaysChineseInEnglish) {
  const std::string locked = (tmp / "Photos").string(), open = (tmp / "Papers").string();
  NewVault nl = vault_with_files(locked, SMALL, 1);
  LockOptions lock;
  lock.wipe = false;
  lock_folder(locked, nl.v, lock);
  NewVault no = vault_with_files(open, SMALL, 2);
  Settings s;
  s.vaults = {locked, open, (tmp / "Gone").string()};
  save(s);
  choose("en_US.UTF-8");
  FKApp& a = make();
  a.jobs().set_busy(true, FKApp::tr("正在上鎖「%1」").arg("Papers"));
  a.jobs().draw_bar(1, 4);
  QCoreApplication::processEvents();

  QStringList chinese;
  auto look = [&](QWidget* top, const QString& where) {
    ASSERT_NE(top, nullptr) << where.toStdString();
    QStringList texts{top->windowTitle()};
    for (auto* l : top->findChildren<QLabel*>())
      if (l->isVisibleTo(top)) texts << l->text();
    for (auto* b : top->findChildren<QAbstractButton*>()) texts << b->text();
    for (auto* b : top->findChildren<ui::Btn*>()) texts << b->_text;
    QStringList names, buttons;
    walk(QAccessible::queryAccessibleInterface(top), names, buttons);
    texts << names;
    for (const QString& t : texts)
      if (has_chinese(t)) chinese << where + ": " + t;
  };
  // The log holds the core's lines too; the window's own lines are checked apart below.
  a.jobs().log_box()->txt->clear();
  look(root.get(), "main window");
  a.jobs().set_busy(false);

  auto record = std::make_shared<VaultRecord>(load_vault(locked));
  a.open_lock().ask_secret(locked, record, FKApp::tr("打開「%1」").arg("Photos"),
                           [](const SecretBytes&, OpenedVia) {});
  look(a.dialog().win, "open dialog");
  a.dialog().win->close();
  a.create_flow().create_dialog(open, 2, 1, 3001);
  QTest::keyClicks(a.dialog().fields[0], QStringLiteral("Abcd1234!xyz"));  // the strength line
  look(a.dialog().win, "create dialog");
  a.dialog().win->close();
  auto v = std::make_shared<VaultRecord>(no.v);
  a.settings_flow().settings_dialog(open, v, no.priv);
  ASSERT_TRUE(QTest::qWaitFor([&] { return a.worker().busy() == 0; }, 60000));  // the drives
  look(a.dialog().win, "settings dialog");
  a.dialog().win->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // What the window itself says in the log and in its boxes.
  a.jobs().log_box()->txt->clear();
  a.option_box("wipe")->setChecked(false);
  a.toggle("wipe");  // off: the warning line
  ask->answers = {Answer::cancel};
  a.closing().request();     // the open folder: the question, once the folders are read
  settle_work();
  a.vault_list().forget(locked);  // answered no
  for (const QString& l : log_lines())
    if (has_chinese(l)) chinese << "log: " + l;
  ASSERT_EQ(ask->shown.size(), 2u);
  for (const auto& box : ask->shown)
    for (const QString& t : {box.title, box.text})
      if (has_chinese(t)) chinese << "box: " + t;
  EXPECT_TRUE(chinese.isEmpty()) << chinese.join('\n').toStdString();
}

// The texts that speak of the account the PIN is bound to and of a system started from another
// disk, in both languages, where the window shows them: started in a live session with no
// folder listed (the intro, the list's hint, the footer and the log's warning), the create
// dialog (its own title, apart from the list's heading of the same Chinese, and the PIN's
// field), and the settings of a vault with a PIN (its row, the keys' heading, the title of
// changing it, and the line after making a key on a drive).
TEST_F(WindowLanguageTest, AccountAndStartedElsewhereTextsInBothLanguages) {
  const std::string folder = (tmp / "Papers").string(), usb = (tmp / "USB").string();
  std::filesystem::create_directories(usb);
  NewVault nv = vault_with_files(folder, SMALL, 1);
  set_pin(folder, nv.v, nv.priv, "135790", SMALL);
  test::write_file(tmp / "cmdline", "BOOT_IMAGE=/vmlinuz boot=live quiet\n");
  platform::FaultPlan plan;
  plan.set_kernel_cmdline_file((tmp / "cmdline").string());
  const QString user = QString::fromStdString(platform::login_name());
  const struct {
    const char* lang;
    QString intro, hint, footer, warning, list_heading, create_title, pin_field, pin_row,
        keys_heading, change_title, key_made, key_opens;
  } cases[] = {
      {"zh_TW.UTF-8",
       "檔名、內容、資料夾結構全部加密；從別的磁碟開機、用磁碟精靈也看不到。打開用密碼、PIN 或 "
       "USB KEY。",
       "還沒有加密資料夾。按「＋ 加密一個資料夾…」選一個資料夾開始；\n已經加密過的（例如重灌後、"
       "或在從別的磁碟開機的系統裡）按「加入已加密的資料夾…」，或插上 USB KEY。",
       "從別的磁碟開機的系統（Live 系統）",
       "偵測到從別的磁碟開機的系統（Live 系統）：PIN 不能用（綁在原本那台電腦的那個帳號），請用"
       "密碼或插上 USB KEY。",
       "加密資料夾", "加密資料夾", "PIN（選填，6～12 碼數字；只在這台電腦的這個帳號能用）",
       "已設定（這台電腦的帳號 " + user + "）",
       "USB KEY（插著就能打開，從別的磁碟開機的系統裡也能用）", "改 PIN",
       "✅ KEY 做好了：" + QString::fromStdString(usb) + "/ZorvanFennik/",
       ".fkkey（鑰匙資料夾 ZorvanFennik）。這支隨身碟插著就能打開「Papers」。"},
      {"en_US.UTF-8",
       "Names, contents and folder structure are all encrypted; not even a system started from "
       "another disk or disk tools can see them. Open with a password, a PIN or a USB key.",
       "No encrypted folders yet. Press “+ Encrypt a folder…” and choose a folder to start;\nfor "
       "one encrypted before (after a reinstall, or on a system started from another disk) press "
       "“Add an encrypted folder…”, or plug in a USB key.",
       "A system started from another disk (a live session)",
       "Started from another disk (a live session): PINs do not work here (they belong to a user "
       "account on the original computer); use the password or plug in a USB key.",
       "Encrypted folders", "Encrypt a folder",
       "PIN (optional, 6 to 12 digits; works only for this user account on this computer)",
       "Set (account " + user + " on this computer)",
       "USB keys (open while plugged in, also when started from another disk)", "Change PIN",
       "✅ Key made: " + QString::fromStdString(usb) + "/ZorvanFennik/",
       ".fkkey (key folder ZorvanFennik). “Papers” opens while this drive is plugged in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    choose(c.lang);
    save(Settings());
    FKApp& a = make();
    ASSERT_TRUE(a.live_session());
    QCoreApplication::processEvents();  // the list's hint shows
    QStringList shown;
    for (auto* l : root->findChildren<QLabel*>())
      if (l->isVisibleTo(root.get())) shown << l->text();
    for (const QString& t : {c.intro, c.hint, c.list_heading})
      EXPECT_TRUE(shown.contains(t)) << t.toStdString() << "\n" << shown.join('\n').toStdString();
    EXPECT_EQ(a.footer_line()->text(), c.footer);
    EXPECT_TRUE(log_lines().contains(c.warning)) << log_text().toStdString();

    a.create_flow().create_dialog(folder, 1, 0, 5);
    EXPECT_EQ(a.dialog().win->windowTitle(), c.create_title);
    QStringList labels;
    for (auto* l : a.dialog().win->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(c.pin_field)) << labels.join('\n').toStdString();
    a.dialog().win->close();
    settle();

    // Where the PIN can be changed.
    a.set_live_session(false);
    ops->roots = {usb};
    auto v = std::make_shared<VaultRecord>(load_vault(folder));
    a.settings_flow().settings_dialog(folder, v, nv.priv);
    settle_work();                      // the drives
    QCoreApplication::processEvents();  // the page painted again shows
    QDialog* settings = a.dialog().win;
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->findChild<QLabel*>("pin_state")->text(), c.pin_row);
    labels.clear();
    for (auto* l : settings->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains(c.keys_heading)) << labels.join('\n').toStdString();
    auto button = [&](const char* caption) -> ui::Btn* {
      for (auto* b : settings->findChildren<ui::Btn*>())
        if (b->_text == FKApp::tr(caption)) return b;
      return nullptr;
    };
    ASSERT_NE(button("改 PIN…"), nullptr);
    QString asked;
    QTimer::singleShot(0, &a, [&] {
      const AskRecord& ask_twice = a.settings_flow().ask_record();
      if (!ask_twice) return;
      asked = ask_twice.win->windowTitle();
      ask_twice.win->close();
    });
    button("改 PIN…")->_on_click();  // returns once the small dialog is gone
    EXPECT_EQ(asked, c.change_title);
    const qsizetype from = log_lines().size();
    ASSERT_NE(button("做成 KEY"), nullptr);
    button("做成 KEY")->_on_click();
    settle_work();
    const QString made = log_lines(from).value(0);
    EXPECT_TRUE(made.startsWith(c.key_made) && made.endsWith(c.key_opens)) << made.toStdString();
    if (a.dialog().win) a.dialog().win->close();
    settle();
    close_window();
  }
}

// Every text fits where it is shown, in both languages at the smallest and the largest zoom: a
// label that neither wraps nor is meant to be cut (names and paths are) is as wide as its text,
// a button as wide as its caption, and every button lies inside its window and, in the list,
// inside the list's view. The main window with folders in every state, and each dialog.
TEST_F(WindowLanguageTest, NothingIsClippedInEitherLanguageAtEitherZoom) {
  const Samples samples = make_samples(tmp.str(), SMALL);
  ops->roots = {samples.usb};  // a key plugged
  QStringList clipped;
  auto look = [&](QWidget* top, const QString& where) {
    if (!top) {
      clipped << where + ": not shown";
      return;
    }
    QCoreApplication::processEvents();
    // Inside the window and, in the list, not past the right edge of the list's view.
    auto inside = [&](QWidget* w, const QString& what) {
      const QRect in_top(w->mapTo(top, QPoint(0, 0)), w->size());
      if (!top->rect().contains(in_top)) clipped << where + ": " + what + " outside the window";
      for (QWidget* up = w->parentWidget(); up && up != top; up = up->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
          const QRect in_view(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
          if (in_view.right() > area->viewport()->width())
            clipped << where + ": " + what + " past the list's right edge";
        }
    };
    for (auto* l : top->findChildren<QLabel*>()) {
      if (!l->isVisibleTo(top) || l->text().isEmpty() ||
          l->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored)
        continue;
      const QString what = QStringLiteral("label \"%1\"").arg(l->text());
      if (!l->wordWrap() && l->sizeHint().width() > l->width() + 1)
        clipped << QStringLiteral("%1: %2 %3 < %4")
                       .arg(where, what)
                       .arg(l->width())
                       .arg(l->sizeHint().width());
      inside(l, what);
    }
    for (auto* b : top->findChildren<ui::Btn*>()) {
      if (!b->isVisibleTo(top)) continue;
      const QString what = QStringLiteral("button \"%1\"").arg(b->_text);
      if (b->caption_width() > b->width()) clipped << where + ": " + what + " caption wider than it";
      inside(b, what);
    }
  };
  for (const char* lang : {"en_US.UTF-8", "zh_TW.UTF-8"})
    for (double zoom : {1.0, 1.6}) {
      const QString where = QStringLiteral("%1 at %2").arg(lang).arg(zoom);
      choose(lang);
      Settings s;
      s.vaults = samples.all();
      s.zoom = zoom;
      save(s);
      FKApp& a = make(true, {QSize(2560, 1600), 96});
      look(root.get(), where + " main window");
      auto locked = std::make_shared<VaultRecord>(load_vault(samples.locked));
      a.open_lock().ask_secret(samples.locked, locked, FKApp::tr("打開「%1」").arg("Photos"),
                               [](const SecretBytes&, OpenedVia) {});
      look(a.dialog().win, where + " open dialog");
      a.dialog().win->close();
      a.create_flow().create_dialog(samples.open, 2, 1, 3001);
      look(a.dialog().win, where + " create dialog");
      a.dialog().win->close();
      // A PIN, two keys of which one is plugged, and the plugged drive offered for another.
      a.settings_flow().settings_dialog(samples.locked, locked, SecretBytes());
      EXPECT_TRUE(QTest::qWaitFor([&] { return a.worker().busy() == 0; }, 60000));  // the drives
      look(a.dialog().win, where + " settings dialog");
      if (a.dialog().win) a.dialog().win->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      close_window();
    }
  EXPECT_TRUE(clipped.isEmpty()) << clipped.join('\n').toStdString();
}

// The real program picks the language from the session's variables before it says anything: its
// refusal to start without a screen, in English or as written.
TEST(ProgramLanguage, TheNoScreenMessageIsInTheSessionsLanguage) {
  const struct {
    const char* lang;
    const char* said;
  } cases[] = {
      {"en_US.UTF-8", "fennik: no screen to open a window on"},
      {"zh_TW.UTF-8", "fennik: 沒有可以開視窗的螢幕"},
      {"C.UTF-8", "fennik: 沒有可以開視窗的螢幕"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const std::string command =
        std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u LANGUAGE -u LC_ALL "
                    "-u LC_MESSAGES LANG=") +
        c.lang + " '" FENNIK_EXE "' 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace fk::app
