// Tray: the program's icon in the desktop's tray, its menu, and the option that closing the
// window keeps the program there.
#include "fennik/tray.h"

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "fennik/app.h"
#include "fennik/raise_channel.h"
#include "fennik/session_lock.h"
#include "fk_core/platform/platform.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

const char* const NO_TRAY =
    QT_TRANSLATE_NOOP("FKApp", "這個桌面沒有系統匣：關閉視窗就會結束程式。");

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The option box as the desktop's tray allows: off, with the reason, where there is none. Its
// state, the setting, stays.
void show_tray_state(QCheckBox* box, bool available) {
  if (!box) return;
  const QString why = available ? QString() : FKApp::tr(NO_TRAY);
  box->setEnabled(available);
  box->setToolTip(why);
  box->setAccessibleDescription(why);
}

}  // namespace

Tray::Tray(FKApp& app) : QObject(&app), app_(app), menu_(std::make_unique<QMenu>()) {
  menu_->setAccessibleName(app_name());
  menu_->setFont(ui::f(10).qfont());
  menu_->setStyleSheet(
      QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }"
                     "QMenu::item { padding: 4px 16px; }"
                     "QMenu::item:selected { background: %4; color: %5; }"
                     "QMenu::item:disabled { color: %6; }"
                     "QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }")
          .arg(ui::CARD, ui::TEXT, ui::LINE, ui::CARD_HI, ui::GOLD_HI, ui::TEXT_DIM));
  vaults_end_ = menu_->addSeparator();
  const struct {
    const char* name;
    QString text;
    void (Tray::*act)();
  } items[] = {
      {LOCK_ALL, FKApp::tr("全部上鎖"), &Tray::lock_all},
      {SHOW_WINDOW, FKApp::tr("打開視窗"), &Tray::show_window},
      {nullptr, {}, nullptr},
      {END, FKApp::tr("結束"), &Tray::end},
  };
  for (const auto& item : items) {
    if (!item.name) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(item.text);
    a->setObjectName(QString::fromUtf8(item.name));
    const auto act = item.act;
    // Whatever triggered it: a click, the keyboard, an assistive technology's Press.
    connect(a, &QAction::triggered, this, [this, act] { app_.safely([&] { (this->*act)(); }); });
  }
  app_.closing().keep_running_when([this] {
    if (!keeps_running()) return false;
    // Said once a run, where the icon is: the window is gone, the program is not.
    if (icon_ && !std::exchange(told_hidden_, true))
      icon_->showMessage(app_name(),
                         FKApp::tr("視窗關了，程式還在系統匣裡：KEY 和自動上鎖照常運作。"),
                         QSystemTrayIcon::Information, 5000);
    return true;
  });
  refresh();
  check();
}

Tray::~Tray() {
  // The icon goes before the menu it shows.
  delete icon_;
  icon_ = nullptr;
}

void Tray::timerEvent(QTimerEvent* e) {
  if (e->timerId() == recheck_.timerId())
    app_.safely([this] { check(); });
  else
    QObject::timerEvent(e);
}

void Tray::check() {
  available_ = pretend_ || QSystemTrayIcon::isSystemTrayAvailable();
  if (available_ && !pretend_ && !icon_) show_icon();
  if (available_)
    recheck_.stop();
  else if (!recheck_.isActive())
    recheck_.start(RECHECK_MS, this);
  if (QWidget* body = app_.body())
    show_tray_state(body->findChild<QCheckBox*>(QStringLiteral("keep_in_tray")), available_);
}

void Tray::show_icon() {
  QIcon picture = app_.root() ? app_.root()->windowIcon() : QIcon();
  icon_ = new QSystemTrayIcon(picture, this);
  icon_->setContextMenu(menu_.get());
  icon_->setToolTip(tooltip());
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    app_.safely([&] {
      // A click (or the tray's own "activate") brings the window; the menu has the rest.
      if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) show_window();
    });
  });
  // The window may be hidden while a box it owns closes: only the window's end ends the
  // program (its destruction quits the event loop).
  QGuiApplication::setQuitOnLastWindowClosed(false);
  icon_->show();
}

void Tray::pretend_available(bool on) {
  pretend_ = on;
  check();
}

bool Tray::keeps_running() const {
  return app_.settings().keep_in_tray && available_ && !app_.ended();
}

QString Tray::tooltip() const {
  const auto& states = app_.vault_list().states();
  int open = 0, locked = 0;
  for (const auto& path : app_.vaults()) {
    const auto it = states.find(path);
    if (it == states.end()) continue;
    const CardState st = it->second.first.state;
    if (holds_plain(st)) ++open;
    if (st == CardState::locked) ++locked;
  }
  const QString summary =
      app_.vaults().empty()
          ? FKApp::tr("還沒有加密資料夾")
          : FKApp::tr("打開 %1 個（裡面是一般檔案）、上鎖 %2 個").arg(open).arg(locked);
  return app_name() + '\n' + summary;
}

void Tray::refresh() {
  // The vault lines: everything before the separator, made anew.
  for (QAction* a : menu_->actions()) {
    if (a == vaults_end_) break;
    menu_->removeAction(a);
    a->deleteLater();
  }
  const auto& states = app_.vault_list().states();
  for (const auto& path : app_.vaults()) {
    std::string name = platform::file_name(path);
    if (name.empty()) name = path;
    const auto it = states.find(path);
    const CardState st = it == states.end() ? CardState::reading : it->second.first.state;
    auto* line =
        new QAction(FKApp::tr("%1　%2").arg(qs(name), state_text(state_look(st))), menu_.get());
    line->setObjectName(QStringLiteral("vault"));
    line->setData(qs(path));
    line->setToolTip(qs(path));
    // A state to read, not a command: the window's card has the buttons.
    line->setEnabled(false);
    menu_->insertAction(vaults_end_, line);
  }
  vaults_end_->setVisible(!app_.vaults().empty());
  if (icon_) icon_->setToolTip(tooltip());
}

void Tray::lock_all() {
  if (app_.ended()) return;
  if (SessionLock* locks = app_.session_lock()) locks->lock_all(LockReason::asked);
}

void Tray::show_window() {
  if (app_.ended() || !app_.root()) return;
  bring_forward(app_.root());
}

void Tray::end() {
  if (app_.ended()) return;
  show_window();
  app_.closing().request(false);
}

void add_tray_option(FKApp& app, QVBoxLayout* col) {
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  auto* box =
      new QCheckBox(FKApp::tr("關閉視窗時留在系統匣（KEY 和自動上鎖照常運作）"), app.body());
  ui::style_check_box(box);
  box->setObjectName(QStringLiteral("keep_in_tray"));
  box->setChecked(app.settings().keep_in_tray);
  show_tray_state(box, app.tray() && app.tray()->available());
  // The state, however it changed (a click, Space, an assistive technology's Toggle action).
  QObject::connect(box, &QCheckBox::toggled, &app, [&app](bool on) {
    app.safely([&] {
      if (app.settings().keep_in_tray == on) return;
      app.settings().keep_in_tray = on;
      app.save();
    });
  });
  row->addWidget(box);
  row->addStretch(1);
  col->addSpacing(ui::px(4));
  col->addLayout(row);
}

}  // namespace fk::app
