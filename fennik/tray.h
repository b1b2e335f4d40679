// Tray: the program's icon in the desktop's tray, where the desktop has one. Its tooltip says
// how many vaults are open and locked, its menu lists each vault with its state and offers to
// lock every open one (the same round of locks the desktop's signs of the user being away
// start, each lock a job), to show the window and to end the program. With the option
// "keep_in_tray" on, closing the window only hides it: the key watch and the locks on the user
// being away go on, and the menu brings the window back.
//
// Threads: GUI thread only; it reaches the window only through FKApp's public members.
// Lifetime: the window's child; the menu is its own (a widget cannot be the child of an object
// that is none).
#pragma once

#include <QBasicTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QVBoxLayout;

namespace fk::app {

class FKApp;

class Tray : public QObject {
 public:
  // The menu's actions, found by these object names.
  static constexpr const char* LOCK_ALL = "lock_all";
  static constexpr const char* SHOW_WINDOW = "show_window";
  static constexpr const char* END = "end";
  // How often a desktop without a tray is asked again (a panel started after the program).
  static constexpr int RECHECK_MS = 5000;

  // Shows the icon where the desktop has a tray, else looks again now and then.
  explicit Tray(FKApp& app);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The desktop has a tray that shows the icon (or one is taken as there).
  bool available() const { return available_; }
  // The icon; none while the desktop has no tray.
  QSystemTrayIcon* icon() const { return icon_; }
  // The icon's menu, made whether or not a tray shows it.
  QMenu* menu() const { return menu_.get(); }
  // What the icon's tooltip says: the program's name and the vaults' states, from what was last
  // read of them.
  QString tooltip() const;
  // The tooltip and the menu's vault lines anew from what was last read (after each drawing of
  // the cards; no reading here).
  void refresh();
  // Locks every open vault, one after another, as the window's round of locks does.
  void lock_all();
  // The window shown and brought to the front.
  void show_window();
  // Ends the program as closing the window does when the tray keeps nothing: the window first
  // comes back, for the question about the open vaults.
  void end();
  // Closing the window hides it now: the option is on and a tray shows the icon.
  bool keeps_running() const;
  // Takes a tray as there without an icon (the tests and pictures, where the platform has none).
  void pretend_available(bool on);

 protected:
  void timerEvent(QTimerEvent* e) override;

 private:
  // Asks the desktop whether it has a tray now; the icon and the option box follow.
  void check();
  void show_icon();
  FKApp& app_;
  std::unique_ptr<QMenu> menu_;
  QAction* vaults_end_ = nullptr;  // the separator after the vault lines
  QSystemTrayIcon* icon_ = nullptr;
  bool available_ = false;
  bool pretend_ = false;
  bool told_hidden_ = false;  // the icon said once that the program stays in the tray
  QBasicTimer recheck_;
};

// The row of the tray's option box ("keep_in_tray"), made with each body: off, with the reason
// for the pointer and for assistive technology, where the desktop has no tray.
void add_tray_option(FKApp& app, QVBoxLayout* col);

}  // namespace fk::app
