// The pieces every dialog of the window is built from: a modal top-level window owned by the
// main window, labels and masked fields in the kit's fonts and colours, a message line, and
// painting before slow work on the GUI thread.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>

#include "fk_core/crypto.h"
#include "ui_kit/theme.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace ui {
class Btn;
class Entry;
}

namespace fk::app {

// A top-level window owned by `owner` (it stays above it), titled, on BG, `w` x `h` design
// pixels centred on the screen (of the given size, else the owner's), not resizable, deleted
// once closed. Not shown yet.
QDialog* make_dialog(QWidget* owner, const QString& title, int w, int h,
                     std::optional<QSize> screen = std::nullopt);
// Shows the dialog holding all input of the application; returns at once.
void show_modal(QDialog* dlg);

// A row with `left` at its left end and, when given, `right` at its right end.
QHBoxLayout* button_row(QWidget* left, QWidget* right = nullptr);
// The foot of a dialog that asks for something, added to its column `col`: `gap` design pixels,
// the row of `ok` (left) and `cancel` (right), `gap` again, then the room left over; Enter
// presses `ok` and Escape `cancel` (ui::set_dialog_buttons). The caller makes the two buttons,
// left to right: the order in which accessibility lists them. GUI thread.
void add_answer_row(QDialog* dlg, QVBoxLayout* col, ui::Btn* ok, ui::Btn* cancel, int gap);

// A left-aligned label in a palette colour and a kit font.
QLabel* text_label(QWidget* parent, const QString& text, const char* color, const ui::Font& font);
void set_color(QLabel* label, const char* color);
// A message line: empty, left-aligned, wrapping at `wrap` design pixels.
QLabel* message_line(QWidget* parent, const ui::Font& font, int wrap);
// Shows `text` on a message line in a palette colour.
void show_message(QLabel* line, const QString& text, const char* color);

// Password and PIN fields: SecretField (secret_field.h).
// What was typed, exactly, in a wiped buffer.
SecretBytes typed(const QLineEdit* field);

// Draws the window now, with what is waiting to be laid out and drawn, and handles nothing
// else: no input, no timer. For the waiting text before work that blocks the GUI thread.
void paint_now(QWidget* window);

// Enter or Return in `field` gives the focus to `next` and goes no further (the dialog's
// default button is not pressed).
void enter_moves_on(QWidget* field, QWidget* next);

// Calls `fn` after every key release in `field`.
void on_key_release(QWidget* field, std::function<void()> fn);

}  // namespace fk::app
