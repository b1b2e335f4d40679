// The kit's widgets: a rounded push button drawn by the kit, a status lamp, a dark entry field
// and the tagged, read-only output log. Sizes go through px(), fonts through f() and mono(),
// colours are palette names; a widget takes the scale in force when it is made.
#pragma once

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <tuple>

#include "ui_kit/theme.h"

class QCheckBox;
class QVBoxLayout;

namespace ui {

// Runs a button's command. A program sets its last resort here, so that a command's failure
// that nothing else handled is said and never ends the program; none set: the command runs
// as it is.
using CommandRunner = std::function<void(const std::function<void()>& command)>;
void set_command_runner(CommandRunner run);

// What a button's face says: the one thing to do here (gold), one of several (dark, gold
// text), or something that removes or stops (dark, red text and outline).
enum class BtnKind { primary, ghost, danger };

// How a button is made; sizes in design pixels, taken through px() when it is made.
struct BtnOptions {
  BtnKind kind = BtnKind::primary;
  int width = 140;  // at least: a wider caption widens it
  int height = 38;
  int radius = 9;  // of its corners
  int font_size = 10;
  std::optional<QColor> bg = std::nullopt;  // behind the corners; none: the parent's background
};

// A push button with rounded corners, of one of the BtnKind kinds. It acts on the press of the
// left button and consumes the press. Tab reaches it while it is enabled (a click does not take
// the focus from a field), a ring shows the focus, and Space, Enter and Return press it. Its
// accessible name is its caption unless setAccessibleName gives one that says more ("打開「相片」"
// for "打開"). It is `width` design pixels wide, or wider where its caption needs more (a longer
// language's).
class Btn : public QWidget {
  Q_OBJECT

 public:
  Btn(QWidget* master, const QString& text, std::function<void()> command = {},
      const BtnOptions& opt = {});

  struct Colors {
    QColor face;
    QColor text;
    std::optional<QColor> outline;  // none: outlined in the face colour
    bool operator==(const Colors&) const = default;
  };
  Colors _colors() const;
  void _draw();
  void _set_hover(bool v);
  void _on_click();
  void set_text(const QString& text, std::optional<int> width = std::nullopt);
  void set_glow(std::optional<QColor> color = std::nullopt);
  void set_enabled(bool v);
  // Marks the button that Enter presses in its dialog (see set_dialog_buttons); for assistive
  // technology only, it looks the same.
  void set_default(bool v);
  // Makes it one of a choice (a dialog's modes, drawn by kind): assistive technology hears it
  // as checkable, checked while `v` is true. None makes it a plain push button again.
  void set_checked(std::optional<bool> v);
  // Its press through assistive technology runs once control is back in the event loop, so
  // that the request is answered first: for a command that waits in a loop of its own (a
  // folder picker) until the user is done.
  void set_press_later(bool v) { _press_later = v; }
  // The colour of the focus ring: visible on the face of every kind.
  QColor focus_color() const;

  QString _text;
  std::function<void()> _cmd;
  BtnKind _kind;
  int _cw;
  int _ch;
  int _r;
  int _font_size;
  bool _enabled = true;
  bool _hover = false;
  std::optional<QColor> _glow;
  bool _default = false;
  std::optional<bool> _checked;  // none: not one of a choice
  bool _press_later = false;
  int draws() const { return draws_; }  // how often it has been redrawn
  // The width its caption needs in its font, with a margin at either end.
  int caption_width() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;

 private:
  int draws_ = 0;
  int design_w_;  // the width asked for, in screen pixels
};

// The keys of a dialog built from the kit: Enter or Return that no focused control took (an
// entry field passes it on) presses `default_button` when it is enabled; Escape presses
// `cancel_button`, or without one closes the dialog (rejects a QDialog). A focused button takes
// Enter itself. Either button may be null.
void set_dialog_buttons(QWidget* dialog, Btn* default_button, Btn* cancel_button = nullptr);

// A small round status lamp: GREEN "up", RED "down", WARN "busy", TEXT_FAINT anything else.
class Dot : public QWidget {
  Q_OBJECT

 public:
  explicit Dot(QWidget* master, std::optional<QColor> bg = std::nullopt);
  void set(const QString& state);
  QColor color() const;
  QString state = "unknown";

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int _d;
};

// A single-line entry field in the dark colours, outlined in GOLD while it has the focus. With a
// mask character every typed character shows as that character, and no report to assistive
// technology carries one (install_accessibility).
class Entry : public QLineEdit {
  Q_OBJECT

 public:
  Entry(QWidget* master, const QString& value = {}, int width = 24,
        std::optional<QChar> mask = std::nullopt);
  // The content without leading and trailing white space of any kind (U+3000 included).
  QString text() const;
  void set_text(const QString& v);
  // A masked field shows what is typed while `on` ("show the password"). The field draws the
  // text itself and stays in Password echo mode, so that assistive technology still finds a
  // password field whose reports carry only the mask. Off again: the mask shows.
  void set_revealed(bool on);
  bool revealed() const { return revealed_; }

  std::optional<QChar> _mask;  // what every typed character shows as; none: the text shows

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  // Where the revealed text is drawn, and the text laid out in the field's font.
  QRect text_rect() const;
  int cursor_at(int x) const;  // the position under x, in the revealed text
  bool revealed_ = false;
  int hscroll_ = 0;  // how far the revealed text is scrolled to keep the cursor in view
  int anchor_ = 0;   // where a drag that selects began
};

// The eye at the right end of a masked field: a toggle that shows what is typed while it is on
// (Entry::set_revealed). Tab reaches it (a click leaves the focus in the field) and Space
// toggles it; assistive technology finds a toggle button named EYE_NAME (unless
// setAccessibleName gives another) with its checked and pressed state. Drawn as an eye, in
// TEXT_DIM while off, in GOLD on a CARD face while on, ringed in GOLD while it has the focus.
inline constexpr const char* EYE_NAME = QT_TRANSLATE_NOOP("ui", "顯示輸入的內容");
class EyeButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit EyeButton(QWidget* master);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  bool hover_ = false;
};

// The read-only output log; each message is one or more lines coloured by its tag ("ok",
// "err", "warn", "dim", "cmd"; none for plain TEXT). It follows the end as it grows: the last
// line stays in view. Assistive technology finds a group named LOG_NAME holding the read-only
// multi-line text. The kit's names are Chinese sources, given to assistive technology
// translated (context "ui") in the language the program installed.
inline constexpr const char* LOG_NAME = QT_TRANSLATE_NOOP("ui", "紀錄");
class LogBox : public QFrame {
  Q_OBJECT

 public:
  explicit LogBox(QWidget* master, int height = 14);
  void write(const QString& msg, const QString& tag = {});
  void clear();
  QPlainTextEdit* txt;  // everything written so far, each message ending in a line break

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void show_last_line();
};

// The zoom buttons of a window's footer: ghost buttons of 40 x 30 at font size 10 showing "A+"
// and "A-", named for assistive technology by what they do.
inline constexpr const char* ZOOM_IN_NAME = QT_TRANSLATE_NOOP("ui", "放大字體");
inline constexpr const char* ZOOM_OUT_NAME = QT_TRANSLATE_NOOP("ui", "縮小字體");
Btn* zoom_in_button(QWidget* master, std::function<void()> command);
Btn* zoom_out_button(QWidget* master, std::function<void()> command);

// A progress bar: the track in TROUGH, the done part in GOLD from the left, no border. Assistive
// technology finds a progress bar with a name (PROGRESS_NAME unless setAccessibleName gives
// another) and a value from 0 to 100 percent.
inline constexpr const char* PROGRESS_NAME = QT_TRANSLATE_NOOP("ui", "進度");
class ProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressBar(QWidget* master);
  // 0.0 to 1.0; outside values are clamped.
  void set_fraction(double f);
  double fraction() const { return fraction_; }
  int percent() const;
  int filled_width() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double fraction_ = 0;
};

// A vertical list that scrolls: the wheel, the keyboard (Tab brings a control into view; Page
// Up, Page Down, Home and End while the list itself has the focus) and a scroll bar in the
// kit's colours (handle TEXT_FAINT on TROUGH, px(12) wide; CARD, the log's handle colour,
// would hardly show on the trough beside cards of the same colour) move it. Its rows keep their own
// heights; the list never squeezes them. `name` is what assistive technology calls it.
class ScrollList : public QScrollArea {
  Q_OBJECT

 public:
  ScrollList(QWidget* master, const QString& name = {});
  // The widget the rows live in; its layout stacks them from the top with `spacing` design
  // pixels between them.
  QWidget* content() const { return content_; }
  QVBoxLayout* rows() const { return rows_; }
  void add(QWidget* row);
  // Removes and deletes every row.
  void clear();

 private:
  QWidget* content_;
  QVBoxLayout* rows_;
};

// A one-line label that never asks for more width than it is given: a text longer than its
// width is cut short with "…" (where `mode` says), and then its tooltip and its accessible
// description hold the whole text. Its minimum width is that of "…" alone, so a row of it never
// pushes what stands beside it out of view. GUI thread.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode = Qt::ElideRight);
  // The whole text, whatever is shown of it.
  QString full_text() const { return full_; }
  void set_full_text(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void fit();
  QString full_;
  Qt::TextElideMode mode_;
};

// The style sheet of a vertical scroll bar in the kit's colours: the trough TROUGH, the handle
// in `handle` (a palette name's colour).
QString scroll_bar_sheet(const char* handle = CARD);

// Dresses a system message box (or any plain dialog made of labels and push buttons) in the
// window's dark colours: TEXT on BG in f(10), its buttons CARD with GOLD captions, the focused
// one ringed in GOLD.
void style_message_box(QWidget* box);

// Makes `w` (a plain container such as a vault's card) a group for assistive technology, named
// `name` ("相片") and described by `description` (its state, "已上鎖"); call it again when they
// change. What it shows does not change.
void set_group(QWidget* w, const QString& name, const QString& description = {});

// Tells a screen reader `text` at once, as an alert, without changing anything on screen: for an
// error a dialog shows, or a job that ended. `from` is any widget of the window it concerns.
void announce(QWidget* from, const QString& text);

// Dresses a check box in the dark colours: TEXT on BG in f(10), its square px(12) wide in CARD
// outlined in LINE (TEXT while it has the focus), filled GOLD when checked; disabled, its text
// in TEXT_FAINT and its square filled GOLD_DIM when checked.
void style_check_box(QCheckBox* box);

}  // namespace ui
