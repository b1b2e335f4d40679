// SecretField: the field every password and PIN is typed in, with what each such field has: the
// eye at its right end, which shows what is typed while it is on (off again whenever the window
// loses the focus or goes away), and a line under it while Caps Lock is on and the field has the
// focus. The Caps Lock state comes from the keyboard where the platform tells it (the X
// server's locked modifiers), else from the letters typed since the window was last activated;
// a screen reader hears the line once each time Caps Lock is found on, not at every key. For a new
// password, the strength line (strength_label, follow_strength) goes under it.
//
// Threads: GUI thread only. Lifetime: the field, its entry, eye and line are Qt children of
// their dialog.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

#include "ui_kit/theme.h"

class QKeyEvent;
class QLabel;
class QLayout;

namespace ui {
class Entry;
class EyeButton;
}  // namespace ui

namespace fk::app {

// The line's text (context "FKApp").
inline constexpr const char* CAPS_LOCK_TEXT =
    QT_TRANSLATE_NOOP("FKApp", "⚠ 大寫鎖定（Caps Lock）開著");

class SecretField : public QObject {
 public:
  // An entry `chars` characters of `font` wide, every character shown as "●", with `pad`
  // design pixels inside above and below the text; `span`: it takes the whole width of its row
  // (at least its own), else it keeps its width at the row's left. Its widgets are children of
  // `dialog` itself, so that a label there whose buddy is the entry names it.
  SecretField(QWidget* dialog, int chars, const ui::Font& font, int pad, bool span = false);

  ui::Entry* entry() const { return entry_; }
  ui::EyeButton* eye() const { return eye_; }
  QLabel* caps_line() const { return caps_; }
  // The entry over the Caps Lock line, for the dialog's layout to take.
  QLayout* layout() const { return col_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // Shows or hides the Caps Lock line by what is known of Caps Lock now.
  void refresh_caps();
  void place_eye();
  void hide_text();

  ui::Entry* entry_;
  ui::EyeButton* eye_;
  QLabel* caps_;
  QLayout* col_;
  QTimer poll_;  // while focused, where the platform tells the state: a change made elsewhere
};

// Caps Lock as the keyboard says it: on X11, the X server's locked modifiers, through the
// display Qt uses; none where the platform does not tell (Wayland, offscreen).
std::optional<bool> caps_lock_state();

// What a typed key says of Caps Lock: a letter typed upper-case without Shift, or lower-case
// with Shift, says on; the other way round, off; anything else says nothing.
std::optional<bool> caps_from_key(const QKeyEvent& e);

// The strength line of a new password: empty at first, TEXT_FAINT, f(9), named "strength".
QLabel* strength_label(QWidget* parent);
// After every key release in `field`, `line` shows the strength of its password
// (password_strength): nothing, "強度：弱", "強度：普通", "強度：好", "強度：很強".
void follow_strength(ui::Entry* field, QLabel* line);

}  // namespace fk::app
