#include "ui_kit/widgets.h"

#include <QAccessible>
#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <map>

#include "ui_kit/theme.h"

namespace ui {
namespace {

QColor background_of(QWidget* master, const std::optional<QColor>& bg) {
  if (bg && bg->isValid()) return *bg;
  return master ? master->palette().color(master->backgroundRole()) : QColor(BG);
}

// Tells assistive technology that a widget's name or state changed.
void announce_name(QWidget* w) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent ev(w, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&ev);
}

void announce_enabled(QWidget* w) {
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  changed.disabled = true;
  QAccessibleStateChangeEvent ev(w, changed);
  QAccessible::updateAccessibility(&ev);
}

void fill_background(QWidget* w, const QColor& c) {
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, c);
  w->setPalette(pal);
}

}  // namespace

// ---- Btn ---------------------------------------------------------------------------------------

namespace {
CommandRunner& command_runner() {
  static CommandRunner run;
  return run;
}
}  // namespace

void set_command_runner(CommandRunner run) { command_runner() = std::move(run); }

Btn::Btn(QWidget* master, const QString& text, std::function<void()> command, const QString& kind,
         int width, int height, int radius, int font_size, std::optional<QColor> bg)
    : QWidget(master),
      _text(text),
      _cmd(std::move(command)),
      _kind(kind),
      _cw(px(width)),
      _ch(px(height)),
      _r(px(radius)),
      _font_size(font_size) {
  fill_background(this, background_of(master, bg));
  setFixedSize(_cw, _ch);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  _draw();
}

Btn::Colors Btn::_colors() const {
  if (!_enabled) {
    if (_kind == "primary") return {QColor(CARD), QColor(GOLD_DIM), QColor(LINE)};
    return {QColor(CARD), QColor(TEXT_FAINT), QColor(LINE)};
  }
  if (_kind == "primary") return {QColor(_hover ? GOLD_HI : GOLD), QColor(ON_GOLD), std::nullopt};
  if (_kind == "danger") return {QColor(_hover ? CARD_HI : CARD), QColor(RED), QColor(RED)};
  return {QColor(_hover ? CARD_HI : CARD), QColor(GOLD), QColor(LINE)};
}

void Btn::_draw() {
  ++draws_;
  update();
}

void Btn::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  const Colors c = _colors();
  round_rect(p, 1, 1, _cw - 1, _ch - 1, _r, c.face, c.outline.value_or(c.face), 1);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.setPen(c.text);
  // The font is taken at every draw, so the caption follows the zoom in force now.
  p.setFont(f(_font_size, true).qfont());
  p.drawText(QRect(0, 0, _cw, _ch), Qt::AlignCenter, _text);
  if (_glow) round_rect(p, 2, 2, _cw - 2, _ch - 2, _r, QColor(), *_glow, std::max(2, px(2)));
}

void Btn::_set_hover(bool v) {
  if (!_enabled || _hover == v) return;
  _hover = v;
  _draw();
}

void Btn::_on_click() {
  if (!_enabled || !_cmd) return;
  // A copy: the command may remove this button.
  const std::function<void()> cmd = _cmd;
  if (const CommandRunner run = command_runner())
    run(cmd);
  else
    cmd();
}

void Btn::set_text(const QString& text, std::optional<int> width) {
  _text = text;
  if (width) {
    _cw = px(*width);
    setFixedSize(_cw, _ch);
  }
  _draw();
  announce_name(this);
}

void Btn::set_glow(std::optional<QColor> color) {
  if (color == _glow) return;
  _glow = color;
  _draw();
}

void Btn::set_enabled(bool v) {
  _enabled = v;
  setCursor(v ? Qt::PointingHandCursor : Qt::ArrowCursor);
  _draw();
  announce_enabled(this);
}

void Btn::enterEvent(QEnterEvent*) { _set_hover(true); }
void Btn::leaveEvent(QEvent*) { _set_hover(false); }

void Btn::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(e);
    return;
  }
  e->accept();  // consumed, whether or not the button acts on it
  _on_click();
}

// ---- Dot ---------------------------------------------------------------------------------------

Dot::Dot(QWidget* master, std::optional<QColor> bg) : QWidget(master), _d(px(12)) {
  fill_background(this, background_of(master, bg));
  setFixedSize(_d, _d);
  set("unknown");
}

QColor Dot::color() const {
  if (state == "up") return QColor(GREEN);
  if (state == "down") return QColor(RED);
  if (state == "busy") return QColor(WARN);
  return QColor(TEXT_FAINT);
}

void Dot::set(const QString& s) {
  state = s;
  update();
  announce_name(this);
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(color());
  const int pad = px(2);
  p.drawEllipse(QRectF(pad, pad, _d - 2 * pad, _d - 2 * pad));
}

// ---- Entry -------------------------------------------------------------------------------------

Entry::Entry(QWidget* master, const QString& value, int width, std::optional<QChar> mask)
    : QLineEdit(master), _mask(mask) {
  setFont(f(10).qfont());
  QString sheet = QStringLiteral(
                      "QLineEdit { background: %1; color: %2; border: none; "
                      "selection-background-color: %3; selection-color: %4;")
                      .arg(CARD_HI, TEXT, GOLD, ON_GOLD);
  if (mask) {
    setEchoMode(QLineEdit::Password);
    sheet += QStringLiteral(" lineedit-password-character: %1;").arg(mask->unicode());
  }
  sheet += QStringLiteral(" }");
  setStyleSheet(sheet);
  QPalette pal = palette();
  pal.setColor(QPalette::Text, QColor(TEXT));
  setPalette(pal);
  const QFontMetrics fm(font());
  setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * width + px(8));
  if (!value.isEmpty()) setText(value);
}

QString Entry::text() const { return QLineEdit::text().trimmed(); }

void Entry::set_text(const QString& v) { setText(v); }

// ---- LogBox ------------------------------------------------------------------------------------

LogBox::LogBox(QWidget* master, int height) : QFrame(master) {
  fill_background(this, QColor(BG));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  txt = new QPlainTextEdit(this);
  txt->setReadOnly(true);
  txt->setFont(mono(9).qfont());
  txt->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  txt->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  txt->setFrameShape(QFrame::NoFrame);
  txt->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background: #111116; color: %1; border: none; "
                     "padding: %2px %3px %2px %3px; }"
                     "QScrollBar:vertical { background: %4; width: %5px; border: none; }"
                     "QScrollBar::handle:vertical { background: %6; min-height: 20px; }"
                     "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
                     "QScrollBar::add-page, QScrollBar::sub-page { background: %4; }")
          .arg(TEXT)
          .arg(px(8))
          .arg(px(10))
          .arg(TROUGH)
          .arg(px(12))
          .arg(CARD));
  txt->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Chinese lines come from the fallback family and stand taller than the fixed-width font's.
  const int line =
      std::max(QFontMetrics(txt->font()).lineSpacing(), QFontMetrics(f(9).qfont()).lineSpacing());
  txt->setMinimumHeight(line * height + 2 * px(8));
  layout->addWidget(txt, 1);
}

void LogBox::write(const QString& msg, const QString& tag) {
  static const std::map<QString, const char*> colors = {
      {"ok", GREEN}, {"err", ERR}, {"warn", WARN}, {"dim", TEXT_FAINT}, {"cmd", GOLD}};
  QTextCharFormat fmt;
  auto it = colors.find(tag);
  fmt.setForeground(QColor(it != colors.end() ? it->second : TEXT));
  QTextCursor c(txt->document());
  c.movePosition(QTextCursor::End);
  c.insertText(msg.endsWith(QLatin1Char('\n')) ? msg : msg + QLatin1Char('\n'), fmt);
  txt->verticalScrollBar()->setValue(txt->verticalScrollBar()->maximum());
}

void LogBox::clear() { txt->clear(); }

// ---- check boxes -----------------------------------------------------------------------------

void style_check_box(QCheckBox* box) {
  box->setFont(f(10).qfont());
  box->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: %2; }"
                                    "QCheckBox::indicator { background: %3; border: 1px solid "
                                    "%4; width: %5px; height: %5px; }"
                                    "QCheckBox::indicator:checked { background: %6; }")
                         .arg(TEXT, BG, CARD, LINE)
                         .arg(px(12))
                         .arg(GOLD));
}

}  // namespace ui
