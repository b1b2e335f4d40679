// fennik_shots OUT_DIR [en|zh]: the main window with throw-away vaults in every state and a job
// running (its files counted and its time left; also with its screen lock option off where
// nothing tells a locked screen), the failures of a job and their list, the open dialog in its
// modes with a failure message and with what is typed shown under Caps Lock, the create dialog
// with its strength line (and shown under Caps Lock), a vault's settings with the ask-twice
// window over them (for a PIN, and for a new password with its strength), the question asked
// on closing with vaults open, a locked vault being viewed with the view's lines and the wipe
// option's tooltip where overwriting cannot reach, and the list holding 1, 10 and 50 vaults,
// written to PNG at zoom 1.0 and 1.6; in the language given ("en" English, "zh" Chinese with
// Qt's own texts in Chinese too), else in the texts as written.
#include <QApplication>
#include <QDialog>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "fennik/app.h"
#include "fennik/language.h"
#include "fennik/samples.h"
#include "fennik/session_lock.h"
#include "fennik/tray.h"
#include "fennik/start.h"
#include "fennik/vault_flow.h"
#include "fk_core/folder_lock.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

using namespace fk::app;

int main(int argc, char** argv) {
  const std::string lang = argc == 3 ? argv[2] : "";
  if ((argc != 2 && argc != 3) || (argc == 3 && lang != "en" && lang != "zh")) {
    std::fprintf(stderr, "usage: fennik_shots OUT_DIR [en|zh]\n");
    return 3;
  }
  QApplication qapp(argc, argv);
  const bool english = lang == "en";
  if (!lang.empty() &&
      !fk::lang::install(english ? fk::lang::Language::english : fk::lang::Language::chinese))
    return 1;
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  QTemporaryDir tmp;
  if (!tmp.isValid()) return 1;
  const std::string base = tmp.path().toStdString();
  qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (tmp.path() + "/data").toUtf8());
  // The samples' PIN is sealed with a key in the folder above, never in a desktop keyring.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "");
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "");  // nor does the desktop's sleep lock the samples
  const fk::ScryptParams prm{1024, 8, 1};
  const Samples samples = make_samples(base, prm);

  fk::Settings s;
  s.vaults = samples.all();
  s.wipe = false;
  if (!fk::save_settings(s)) return 1;

  // A job that reports part of its work and then waits until the pictures are taken.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int status = 0;
  for (double zoom : {1.0, 1.6}) {
    s.zoom = zoom;
    fk::save_settings(s);
    QWidget root;
    auto ops = std::make_shared<FakeOps>(base, std::vector<std::string>{samples.usb});
    FKApp app(&root, ops, false, prm, true, {ScreenInfo{QSize(2560, 1600), 96}, nullptr});
    root.show();
    // The cards as read, not "reading".
    if (!QTest::qWaitFor([&] { return app.worker().busy() == 0; }, 60000)) status = 1;
    if (english) {
      app.jobs().log("▶ Locking “文件”", fk::LogTag::cmd);
      app.jobs().log("✘ 筆記 1.txt: access denied", fk::LogTag::err);
      app.jobs().log("⚠ 1 file could not be locked and is still plain.", fk::LogTag::warn);
      app.jobs().log("✅ Opened “相片”: 3 files, 1 folder", fk::LogTag::ok);
    } else {
      app.jobs().log("▶ 上鎖「文件」", fk::LogTag::cmd);
      app.jobs().log("✘ 筆記 1.txt：存取被拒", fk::LogTag::err);
      app.jobs().log("⚠ 1 個沒鎖成功，還是一般檔案。", fk::LogTag::warn);
      app.jobs().log("✅ 已打開「相片」：3 個檔案、1 個資料夾", fk::LogTag::ok);
    }
    release = false;
    // Its progress timed by a clock five seconds on at each reading: the time left is known.
    auto ticks = std::make_shared<double>(0);
    app.jobs().set_clock([ticks] { return *ticks += 5; });
    app.jobs().run_counted(
        FKApp::tr("正在上鎖「%1」").arg(QStringLiteral("文件")),
        [&](const fk::Progress& progress, const fk::FileCount& files,
            const fk::CancelFn&) -> JobResult {
          files(0, 2000);
          progress(1610612736, 3435973837);
          files(1234, 2000);
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
          return fk::LockResult{};
        },
        [](std::optional<JobResult>, std::exception_ptr) {});
    if (!QTest::qWaitFor(
            [&] { return app.jobs().progress_label()->text().contains(QStringLiteral("1234")); },
            5000))
      status = 1;
    QApplication::processEvents();
    const QString name = QStringLiteral("%1/fennik_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
    if (!root.grab().save(name)) status = 1;
    std::printf("%s\n", name.toLocal8Bit().constData());
    // Where nothing tells a locked screen: its option box is off, its state kept.
    if (SessionLock* lock = app.session_lock()) {
      lock->watch()->set_screen_lock_sources(SessionWatch::ScreenLockSources::none);
      QApplication::processEvents();
      const QString file =
          QStringLiteral("%1/fennik_no_screen_lock_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
      if (!root.grab().save(file)) status = 1;
      std::printf("%s\n", file.toLocal8Bit().constData());
      lock->watch()->set_screen_lock_sources(SessionWatch::ScreenLockSources::unknown);
    } else {
      status = 1;
    }
    // Where the desktop has a tray: the window's box offered, and the icon's menu.
    if (Tray* tray = app.tray()) {
      tray->pretend_available(true);
      tray->refresh();
      QApplication::processEvents();
      const QString file =
          QStringLiteral("%1/fennik_tray_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
      if (!root.grab().save(file)) status = 1;
      std::printf("%s\n", file.toLocal8Bit().constData());
      tray->menu()->popup(QPoint(0, 0));
      QApplication::processEvents();
      const QString menu =
          QStringLiteral("%1/fennik_tray_menu_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
      if (!tray->menu()->grab().save(menu)) status = 1;
      std::printf("%s\n", menu.toLocal8Bit().constData());
      tray->menu()->hide();
      tray->pretend_available(false);
    } else {
      status = 1;
    }
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (!QTest::qWaitFor([&] { return !app.is_busy(); }, 5000)) status = 1;

    // A job that ended with three files not done: the row offers their list, and the list.
    app.jobs().set_failures(
        FKApp::tr("沒鎖成功的檔案"),
        {{"筆記 1.txt", english ? "opened by another program or no permission"
                                : "被別的程式開著或沒有權限（先關掉用到它的程式）"},
         {"相片/2024/IMG_0001.jpg", english ? "not enough disk space" : "磁碟空間不夠"},
         {"報告　草稿/第三版（改過）.docx", english ? "Permission denied" : "存取被拒"}});
    QApplication::processEvents();
    {
      const QString file =
          QStringLiteral("%1/fennik_failures_row_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
      if (!root.grab().save(file)) status = 1;
      std::printf("%s\n", file.toLocal8Bit().constData());
    }
    if (QDialog* list = app.jobs().show_failures()) {
      if (QTest::qWaitForWindowExposed(list)) {
        QApplication::processEvents();
        const QString file =
            QStringLiteral("%1/fennik_failures_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
        if (!list->grab().save(file)) status = 1;
        std::printf("%s\n", file.toLocal8Bit().constData());
      } else {
        status = 1;
      }
      list->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } else {
      status = 1;
    }
    app.jobs().set_failures({}, {});
    // The locked sample read through a view ("結束瀏覽" on its card, the state in words, the
    // view's lines in the log), on a copy-on-write file system: the lock's line about what
    // overwriting cannot reach, and the wipe option's tooltip that names the folder.
    {
      const std::string why =
          fk::fill(fk::translate("folders", "這裡的檔案系統（%1）改寫時會寫到新的位置"), {"btrfs"}) +
          fk::translate("folders", "；") +
          fk::translate("folders", "這顆是固態硬碟，寫進去的零會落在別的記憶格");
      FolderInfo read = read_folder(samples.locked);
      read.wipe_why = why;
      app.vault_list().take_states({{samples.locked, read}}, app.vault_list().next_read());
      app.browse().show_as_viewed(samples.locked);
      const std::string vault = fk::platform::file_name(samples.locked);
      const std::string mnt = "/run/user/1000/fennik-view/" + vault;
      app.jobs().log(
          log_text(FKApp::tr("▶ 瀏覽「%1」（%2）"), {vault, fk::via_text(fk::OpenedVia::key)}),
          fk::LogTag::cmd);
      app.jobs().log(log_text(FKApp::tr("👁 正在瀏覽「%1」：%2 個檔案、%3 個資料夾，在 %4。"
                                        "只能讀，不會寫出任何明文；按「結束瀏覽」卸載。"),
                              {vault, "3", "1", mnt}),
                     fk::LogTag::ok);
      app.jobs().log(fk::lock_start_line(vault).text, fk::LogTag::cmd);
      app.jobs().log(
          fk::fill(fk::translate("folders",
                                 "⚠ 上鎖時用零覆寫原檔，在這裡清不掉舊的內容：%1。覆寫還是會做，但原檔的"
                                 "內容可能還留在磁碟上別的地方。要確實保護，請用整顆磁碟加密，或只用"
                                 "「瀏覽」讀檔、不要打開（不會寫出明文）。"),
                   {why}),
          fk::LogTag::warn);
      app.jobs().log(log_text(FKApp::tr("👁 %1 → 結束瀏覽「%2」"),
                              {FKApp::tr("螢幕鎖定").toStdString(), vault}),
                     fk::LogTag::cmd);
      app.jobs().log(log_text(FKApp::tr("「%1」還有檔案被別的程式開著；照樣結束瀏覽，"
                                        "那個程式再讀就會失敗。"),
                              {vault}),
                     fk::LogTag::warn);
      QApplication::processEvents();
      const QString file = QStringLiteral("%1/fennik_view_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
      if (!root.grab().save(file)) status = 1;
      std::printf("%s\n", file.toLocal8Bit().constData());
      if (QCheckBox* wipe = app.option_box("wipe")) {
        QToolTip::showText(wipe->mapToGlobal(QPoint(0, wipe->height())), wipe->toolTip(), wipe);
        QWidget* tip = nullptr;
        (void)QTest::qWaitFor([&] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
          return tip != nullptr;
        }, 5000);
        QApplication::processEvents();
        const QString tip_file =
            QStringLiteral("%1/fennik_wipe_tooltip_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
        if (!tip || !tip->grab().save(tip_file)) status = 1;
        std::printf("%s\n", tip_file.toLocal8Bit().constData());
        QToolTip::hideText();
      } else {
        status = 1;
      }
      app.browse().stop(samples.locked);
      app.vault_list().refresh({samples.locked});
      if (!QTest::qWaitFor([&] { return app.worker().busy() == 0; }, 60000)) status = 1;
    }

    // The dialogs, each as the user meets it after a failed try.
    auto grab = [&](QWidget* win, const char* what) {
      if (!win || !QTest::qWaitForWindowExposed(win)) {
        status = 1;
        return;
      }
      QApplication::processEvents();
      const QString file =
          QStringLiteral("%1/fennik_%2_zoom_%3.png").arg(out, what).arg(zoom, 0, 'f', 1);
      if (!win->grab().save(file)) status = 1;
      std::printf("%s\n", file.toLocal8Bit().constData());
    };
    auto shoot = [&](const char* what) {
      QDialog* dlg = app.dialog().win;
      grab(dlg, what);
      if (!dlg) return;
      dlg->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // The check runs on the window's worker: its outcome is drawn once it is back.
    auto submit = [&] {
      auto act = app.dialog().act;
      act();
      if (!QTest::qWaitFor([&] { return app.worker().busy() == 0; }, 60000)) status = 1;
    };
    const auto locked = std::make_shared<fk::VaultRecord>(fk::load_vault(samples.locked));
    const QString title = FKApp::tr("打開「%1」").arg(QStringLiteral("相片"));
    auto nothing = [](const fk::SecretBytes&, fk::OpenedVia) {};
    app.set_live_session(false);
    app.open_lock().ask_secret(samples.locked, locked, title, nothing);
    app.dialog().fields[0]->setText(QStringLiteral("135791"));
    submit();
    shoot("open_pin");
    app.open_lock().ask_secret(samples.locked, locked, title, nothing);
    for (auto* b : app.dialog().win->findChildren<ui::Btn*>())
      if (b->_text == FKApp::tr("密碼")) b->_on_click();
    app.dialog().fields[0]->setText(QStringLiteral("not the password"));
    submit();
    shoot("open_password");
    // What is typed shown by the eye, and Caps Lock on (told here by the letter typed).
    app.open_lock().ask_secret(samples.locked, locked, title, nothing);
    for (auto* b : app.dialog().win->findChildren<ui::Btn*>())
      if (b->_text == FKApp::tr("密碼")) b->_on_click();
    QApplication::setActiveWindow(app.dialog().win);
    app.dialog().fields[0]->setFocus();
    QTest::keyClicks(app.dialog().fields[0], QStringLiteral("cORRECT hORSE"));
    if (auto* eye = app.dialog().win->findChild<ui::EyeButton*>()) eye->setChecked(true);
    shoot("open_shown_caps_lock");
    app.set_live_session(true);
    app.open_lock().ask_secret(samples.locked, locked, title, nothing);
    shoot("open_winpe");
    app.set_live_session(false);

    app.create_flow().create_dialog(samples.open, 2, 1, 3001);
    QTest::keyClicks(app.dialog().fields[0], QStringLiteral("Abcd1234!xyz"));
    app.dialog().fields[1]->setText(QStringLiteral("Abcd1234!xy"));
    submit();
    shoot("create");
    // The first password shown, and Caps Lock on while it is typed.
    app.create_flow().create_dialog(samples.open, 2, 1, 3001);
    QApplication::setActiveWindow(app.dialog().win);
    app.dialog().fields[0]->setFocus();
    QTest::keyClicks(app.dialog().fields[0], QStringLiteral("aBCD1234!XYZ"));
    if (auto* eye = app.dialog().win->findChild<ui::EyeButton*>()) eye->setChecked(true);
    shoot("create_shown_caps_lock");

    // The settings of the locked sample, opened through its plugged key: a PIN, two keys of
    // which one is plugged, and the plugged drive offered for another key. Over it, the new
    // PIN asked twice, after a refused try.
    app.settings_flow().open(samples.locked);
    // The drives offered for a key, as read.
    if (!QTest::qWaitFor([&] { return app.worker().busy() == 0; }, 60000)) status = 1;
    if (QDialog* top = app.dialog().win) {
      grab(top, "settings");
      // The drive menu with the keyboard on it: its focus ring.
      if (auto* drive = top->findChild<QComboBox*>(QStringLiteral("drive"))) {
        drive->setFocus(Qt::TabFocusReason);
        grab(top, "settings_drive_focus");
      } else {
        status = 1;
      }
      QTimer::singleShot(0, &app, [&] {
        const AskRecord& asked = app.settings_flow().ask_record();
        if (!asked) {
          status = 1;
          return;
        }
        asked.first->setText(QStringLiteral("123456"));
        asked.second->setText(QStringLiteral("123456"));
        auto act = asked.act;
        act();
        grab(asked.win, "ask_twice");
        if (asked) asked.win->close();
      });
      for (auto* b : top->findChildren<ui::Btn*>())
        if (b->_text == FKApp::tr("改 PIN…")) {
          b->_on_click();
          break;
        }
      // The new password asked twice: its strength as it is typed, the second one shown.
      QTimer::singleShot(0, &app, [&] {
        const AskRecord& asked = app.settings_flow().ask_record();
        if (!asked) {
          status = 1;
          return;
        }
        if (!QTest::qWaitForWindowExposed(asked.win)) status = 1;
        QApplication::setActiveWindow(asked.win);
        asked.first->setFocus();
        QApplication::processEvents();
        QTest::keyClicks(asked.first, QStringLiteral("abcdEFG1"));
        asked.second->setText(QStringLiteral("abcdEFG1"));
        if (auto eyes = asked.win->findChildren<ui::EyeButton*>(); eyes.size() == 2)
          eyes[1]->setChecked(true);
        QTest::keyClick(asked.first, 'X');  // Caps Lock on, as the letter says
        grab(asked.win, "ask_twice_password");
        if (asked) asked.win->close();
      });
      for (auto* b : top->findChildren<ui::Btn*>())
        if (b->_text == FKApp::tr("改密碼…")) {
          b->_on_click();
          break;
        }
      top->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } else {
      status = 1;
    }

    // Closing with the open and the partial sample: the real question, answered with cancel.
    bool asked = false;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      look.stop();
      QApplication::processEvents();
      const QString file =
          QStringLiteral("%1/fennik_closing_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
      if (!box->grab().save(file)) status = 1;
      std::printf("%s\n", file.toLocal8Bit().constData());
      asked = true;
      box->reject();
    });
    look.start(50);
    app.closing().request();  // asks once the folders are read on the worker
    (void)QTest::qWaitFor([&] { return asked; }, 10000);
    look.stop();
    if (!asked || !root.isVisible()) status = 1;

    // Taking the open sample off the list: the real question that offers to lock it first,
    // answered with cancel.
    asked = false;
    QTimer look_forget;
    QObject::connect(&look_forget, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      look_forget.stop();
      QApplication::processEvents();
      const QString file =
          QStringLiteral("%1/fennik_forget_open_zoom_%2.png").arg(out).arg(zoom, 0, 'f', 1);
      if (!box->grab().save(file)) status = 1;
      std::printf("%s\n", file.toLocal8Bit().constData());
      asked = true;
      box->reject();
    });
    look_forget.start(50);
    app.vault_list().forget(samples.open);
    look_forget.stop();
    if (!asked) status = 1;
  }

  // Long lists: 1, 10 and 50 vaults at both zooms (one of them with a long name, one that a
  // sync tool is still bringing over), each card at its own height and the list scrolling; with
  // 10 also scrolled down to the long name, with 50 to the end. The first five are the samples
  // in every state, the rest alternate locked and open.
  std::vector<std::string> many = samples.all();
  for (int i = 1; many.size() < 50; ++i) {
    // The first of them with a name far longer than a card is wide.
    const std::string folder =
        base + (i == 1 ? "/很長的資料夾名稱很長的資料夾名稱很長的資料夾名稱很長的資料夾名稱很長的資料夾名稱很長的資料夾名稱很長的資料夾名稱很長的資"
                       : "/資料夾 " + std::to_string(i));
    fk::NewVault nv = vault_with_files(folder, prm, i % 3);
    // A sync tool's temporary file, written just now.
    if (i == 2) std::ofstream(folder + "/.syncthing.報告.txt.tmp") << "part of a file";
    if (i % 2) {
      fk::LockOptions lock;
      lock.wipe = false;
      fk::lock_folder(folder, nv.v, lock);
    }
    many.push_back(folder);
  }
  for (double zoom : {1.0, 1.6}) {
    for (size_t n : {size_t(1), size_t(10), size_t(50)}) {
      s.zoom = zoom;
      s.vaults.assign(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(n));
      fk::save_settings(s);
      QWidget root;
      auto ops = std::make_shared<FakeOps>(base, std::vector<std::string>{samples.usb});
      FKApp app(&root, ops, false, prm, false, {ScreenInfo{QSize(2560, 1600), 96}, nullptr});
      root.show();
      auto save = [&](const QString& what) {
        const QString file =
            QStringLiteral("%1/fennik_list_%2_zoom_%3.png").arg(out, what).arg(zoom, 0, 'f', 1);
        if (!root.grab().save(file)) status = 1;
        std::printf("%s\n", file.toLocal8Bit().constData());
      };
      if (n == 50) {
        // As the window first shows, before the folders' reads are back.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        save(QStringLiteral("50_start"));
      }
      if (!QTest::qWaitFor([&] { return app.worker().busy() == 0; }, 60000)) status = 1;
      if (!QTest::qWaitForWindowExposed(&root)) status = 1;
      // The cards drawn as the last reads and guard changes came back: their layouts run in the
      // passes of the event loop that follow.
      QTest::qWait(50);
      QApplication::processEvents();
      save(QString::number(n));
      if (n > 1) {
        QScrollBar* bar = app.vault_list().scroll_list()->verticalScrollBar();
        bar->setValue(n == 10 ? bar->maximum() / 3 : bar->maximum());
        QApplication::processEvents();
        save(QStringLiteral("%1_end").arg(n));
      }
    }
  }
  // Zoomed in by steps from 1.0 to 1.6 on a common screen and on a small one: the window grows
  // within the screen, and on the small one its body scrolls.
  for (QSize screen : {QSize(1920, 1080), QSize(1366, 768)}) {
    s.zoom = 1.0;
    s.vaults = samples.all();
    fk::save_settings(s);
    QWidget root;
    auto ops = std::make_shared<FakeOps>(base, std::vector<std::string>{samples.usb});
    FKApp app(&root, ops, false, prm, false, {ScreenInfo{screen, 96}, nullptr});
    root.show();
    if (!QTest::qWaitFor([&] { return app.worker().busy() == 0; }, 60000)) status = 1;
    while (ui::USER_ZOOM < ui::ZOOM_MAX - 0.001) app.zoom(ui::ZOOM_STEP);
    QTest::qWait(50);
    QApplication::processEvents();
    const QString file = QStringLiteral("%1/fennik_zoomed_in_%2.png").arg(out).arg(screen.width());
    if (!root.grab().save(file)) status = 1;
    std::printf("%s\n", file.toLocal8Bit().constData());
  }
  // The box a second start shows, and Qt's own folder picker as the window offers it.
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    look.stop();
    QApplication::processEvents();
    const QString file = QStringLiteral("%1/fennik_already_open.png").arg(out);
    if (!box->grab().save(file)) status = 1;
    std::printf("%s\n", file.toLocal8Bit().constData());
    box->accept();
  });
  look.start(50);
  QtAsker asker;
  refuse_second_start(asker);
  look.stop();
  {
    QFileDialog picker(nullptr, FKApp::tr("選要加密的資料夾"), QDir::homePath());
    picker.setFileMode(QFileDialog::Directory);
    picker.setOption(QFileDialog::ShowDirsOnly, true);
    picker.setOption(QFileDialog::DontUseNativeDialog, true);
    picker.setDirectory(QString::fromStdString(base));
    fit_folder_picker(picker);
    picker.show();
    QTest::qWait(300);  // the folder's entries are read on Qt's own thread
    const QString file = QStringLiteral("%1/fennik_folder_picker.png").arg(out);
    if (!picker.grab().save(file)) status = 1;
    std::printf("%s\n", file.toLocal8Bit().constData());
  }
  return status;
}
