// The kit's widgets: a rounded push button drawn by the kit, a status lamp, a dark entry field
// and the tagged, read-only output log. Sizes go through px(), fonts through f() and mono(),
// colours are palette names; a widget takes the scale in force when it is made.
#pragma once

#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <tuple>

class QCheckBox;

namespace ui {

// Runs a button's command. A program sets its last resort here, so that a command's failure
// that nothing else handled is said and never ends the program; none set: the command runs
// as it is.
using CommandRunner = std::function<void(const std::function<void()>& command)>;
void set_command_runner(CommandRunner run);

// A push button with rounded corners in one of three kinds: "primary", "ghost", "danger"
// (anything else is drawn as "ghost"). It acts on the press of the left button, consumes the
// press, and has no keyboard activation.
class Btn : public QWidget {
  Q_OBJECT

 public:
  Btn(QWidget* master, const QString& text, std::function<void()> command = {},
      const QString& kind = "primary", int width = 140, int height = 38, int radius = 9,
      int font_size = 10, std::optional<QColor> bg = std::nullopt);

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

  QString _text;
  std::function<void()> _cmd;
  QString _kind;
  int _cw;
  int _ch;
  int _r;
  int _font_size;
  bool _enabled = true;
  bool _hover = false;
  std::optional<QColor> _glow;
  int draws() const { return draws_; }  // how often it has been redrawn

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  int draws_ = 0;
};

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

// A single-line entry field in the dark colours. With a mask character every typed character
// shows as that character.
class Entry : public QLineEdit {
  Q_OBJECT

 public:
  Entry(QWidget* master, const QString& value = {}, int width = 24,
        std::optional<QChar> mask = std::nullopt);
  // The content without leading and trailing white space of any kind (U+3000 included).
  QString text() const;
  void set_text(const QString& v);

  std::optional<QChar> _mask;  // what every typed character shows as; none: the text shows
};

// The read-only output log; each message is one or more lines coloured by its tag ("ok",
// "err", "warn", "dim", "cmd"; none for plain TEXT). It follows the end as it grows.
class LogBox : public QFrame {
  Q_OBJECT

 public:
  explicit LogBox(QWidget* master, int height = 14);
  void write(const QString& msg, const QString& tag = {});
  void clear();
  QPlainTextEdit* txt;  // everything written so far, each message ending in a line break
};

// Dresses a check box in the dark colours: TEXT on BG in f(10), its square px(12) wide in CARD
// outlined in LINE, filled GOLD when checked.
void style_check_box(QCheckBox* box);

}  // namespace ui
