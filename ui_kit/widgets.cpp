#include "ui_kit/widgets.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtMath>
#include <algorithm>
#include <cmath>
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

Btn::Btn(QWidget* master, const QString& text, std::function<void()> command, const BtnOptions& opt)
    : QWidget(master),
      _text(text),
      _cmd(std::move(command)),
      _kind(opt.kind),
      _cw(px(opt.width)),
      _ch(px(opt.height)),
      _r(px(opt.radius)),
      _font_size(opt.font_size),
      design_w_(px(opt.width)) {
  _cw = std::max(design_w_, caption_width());
  fill_background(this, background_of(master, opt.bg));
  setFixedSize(_cw, _ch);
  // Tab only: a click acts at once and leaves the focus where the user was typing.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  _draw();
}

int Btn::caption_width() const {
  return QFontMetrics(f(_font_size, true).qfont()).horizontalAdvance(_text) + 2 * px(10);
}

Btn::Colors Btn::_colors() const {
  if (!_enabled) {
    if (_kind == BtnKind::primary) return {QColor(CARD), QColor(GOLD_DIM), QColor(LINE)};
    return {QColor(CARD), QColor(TEXT_FAINT), QColor(LINE)};
  }
  switch (_kind) {
    case BtnKind::primary:
      return {QColor(_hover ? GOLD_HI : GOLD), QColor(ON_GOLD), std::nullopt};
    case BtnKind::danger:
      return {QColor(_hover ? CARD_HI : CARD), QColor(RED), QColor(RED)};
    case BtnKind::ghost:
      break;
  }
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
  // Inside the glow, so that a reminder and the focus show together.
  if (hasFocus()) {
    const int in = std::max(4, px(4));
    round_rect(p, in, in, _cw - in, _ch - in, std::max(1, _r - in / 2), QColor(), focus_color(),
               std::max(2, px(2)));
  }
}

QColor Btn::focus_color() const {
  // Dark on the gold face, light on the dark faces.
  return QColor(_enabled && _kind == BtnKind::primary ? ON_GOLD : TEXT);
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
  if (width) design_w_ = px(*width);
  _cw = std::max(design_w_, caption_width());
  setFixedSize(_cw, _ch);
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
  // A disabled button leaves the Tab order; one that has the focus keeps it until it moves.
  setFocusPolicy(v ? Qt::TabFocus : Qt::NoFocus);
  _draw();
  announce_enabled(this);
}

void Btn::set_default(bool v) {
  if (_default == v) return;
  _default = v;
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  changed.defaultButton = true;
  QAccessibleStateChangeEvent ev(this, changed);
  QAccessible::updateAccessibility(&ev);
}

void Btn::set_checked(std::optional<bool> v) {
  if (_checked == v) return;
  _checked = v;
  if (!QAccessible::isActive()) return;
  QAccessible::State changed;
  changed.checkable = true;
  changed.checked = true;
  QAccessibleStateChangeEvent ev(this, changed);
  QAccessible::updateAccessibility(&ev);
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

void Btn::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  const bool press_key = (k == Qt::Key_Space || k == Qt::Key_Return || k == Qt::Key_Enter) &&
                         (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (!press_key) {
    QWidget::keyPressEvent(e);
    return;
  }
  e->accept();
  if (!e->isAutoRepeat()) _on_click();  // a held key presses once
}

void Btn::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  _draw();
}

void Btn::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  _draw();
}

// ---- dialog keys -------------------------------------------------------------------------------

namespace {

class DialogKeys : public QObject {
 public:
  DialogKeys(QWidget* dialog, Btn* default_button, Btn* cancel_button)
      : QObject(dialog), dialog_(dialog), default_(default_button), cancel_(cancel_button) {
    setObjectName(name());
  }
  static QString name() { return QStringLiteral("ui_dialog_keys"); }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched != dialog_ || e->type() != QEvent::KeyPress) return false;
    const auto* k = static_cast<QKeyEvent*>(e);
    if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      // Reached the dialog: the focused control did not want it.
      if (default_ && default_->_enabled && !k->isAutoRepeat()) default_->_on_click();
      return true;
    }
    if (k->key() == Qt::Key_Escape) {
      if (cancel_) {
        cancel_->_on_click();
      } else if (auto* d = qobject_cast<QDialog*>(dialog_)) {
        d->reject();
      } else {
        dialog_->close();
      }
      return true;
    }
    return false;
  }

 private:
  QWidget* dialog_;
  QPointer<Btn> default_;
  QPointer<Btn> cancel_;
};

}  // namespace

void set_dialog_buttons(QWidget* dialog, Btn* default_button, Btn* cancel_button) {
  if (!dialog) return;
  // The filter has no meta-object of its own: it is found by its name.
  for (auto* old : dialog->findChildren<QObject*>(DialogKeys::name(), Qt::FindDirectChildrenOnly)) {
    dialog->removeEventFilter(old);
    delete old;
  }
  for (auto* b : dialog->findChildren<Btn*>()) b->set_default(b == default_button);
  dialog->installEventFilter(new DialogKeys(dialog, default_button, cancel_button));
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
                      "QLineEdit { background: %1; color: %2; border: 1px solid %1; "
                      "selection-background-color: %3; selection-color: %4;")
                      .arg(CARD_HI, TEXT, GOLD, ON_GOLD);
  if (mask) {
    setEchoMode(QLineEdit::Password);
    sheet += QStringLiteral(" lineedit-password-character: %1;").arg(mask->unicode());
  }
  // The border is the field's own colour until the field has the focus: then it is GOLD.
  sheet += QStringLiteral(" } QLineEdit:focus { border-color: %1; }").arg(GOLD);
  setStyleSheet(sheet);
  QPalette pal = palette();
  pal.setColor(QPalette::Text, QColor(TEXT));
  setPalette(pal);
  const QFontMetrics fm(font());
  setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * width + px(8));
  if (!value.isEmpty()) setText(value);
  // The field repaints only where the mask's cursor was and went; the revealed text is laid out
  // in other widths, so it is drawn whole.
  auto whole = [this] {
    if (revealed_) update();
  };
  connect(this, &QLineEdit::cursorPositionChanged, this, whole);
  connect(this, &QLineEdit::selectionChanged, this, whole);
}

QString Entry::text() const { return QLineEdit::text().trimmed(); }

void Entry::set_text(const QString& v) { setText(v); }

namespace {

// The margins QLineEdit keeps between its contents rectangle and its text.
constexpr int kTextHMargin = 2;
constexpr int kTextVMargin = 1;

QTextLayout& laid_out(QTextLayout& layout, const QString& text, const QFont& font) {
  layout.setText(text);
  layout.setFont(font);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  return layout;
}

}  // namespace

void Entry::set_revealed(bool on) {
  if (revealed_ == on) return;
  revealed_ = on;
  hscroll_ = 0;
  update();
}

QRect Entry::text_rect() const {
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
  r = r.marginsRemoved(textMargins());
  const int height = QFontMetrics(font()).height();
  return {r.x() + kTextHMargin, r.y() + (r.height() - height + 1) / 2, r.width() - 2 * kTextHMargin,
          height};
}

int Entry::cursor_at(int x) const {
  QTextLayout layout;
  laid_out(layout, QLineEdit::text(), font());
  return layout.lineAt(0).xToCursor(x - text_rect().x() + hscroll_);
}

void Entry::paintEvent(QPaintEvent* e) {
  if (!revealed_ || echoMode() != QLineEdit::Password) {
    QLineEdit::paintEvent(e);
    return;
  }
  // The panel as the field draws it, then the text, its selection and the cursor in place of
  // the mask.
  QPainter p(this);
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
  const QRect line = text_rect();
  QStyleOptionFrame contents = panel;
  p.setClipRect(style()
                    ->subElementRect(QStyle::SE_LineEditContents, &contents, this)
                    .marginsRemoved(textMargins()));
  QTextLayout layout;
  laid_out(layout, QLineEdit::text(), font());
  const QTextLine tl = layout.lineAt(0);
  const int cursor = cursorPosition();
  const int cx = qRound(tl.cursorToX(cursor));
  const int used = qCeil(tl.naturalTextWidth()) + 1;
  if (used <= line.width())
    hscroll_ = 0;
  else if (cx - hscroll_ >= line.width())
    hscroll_ = cx - line.width() + 1;
  else if (cx - hscroll_ < 0)
    hscroll_ = cx;
  else if (used - hscroll_ < line.width())
    hscroll_ = used - line.width() + 1;
  QVector<QTextLayout::FormatRange> selection;
  if (hasSelectedText()) {
    QTextLayout::FormatRange range;
    range.start = selectionStart();
    range.length = selectionLength();
    range.format.setBackground(palette().color(QPalette::Highlight));
    range.format.setForeground(palette().color(QPalette::HighlightedText));
    selection.push_back(range);
  }
  const QPointF origin(line.x() - hscroll_, line.y());
  p.setPen(palette().color(QPalette::Text));
  layout.draw(&p, origin, selection);
  if (hasFocus() && !isReadOnly()) {
    p.setPen(palette().color(QPalette::Text));
    layout.drawCursor(&p, origin, cursor, 1);
  }
}

void Entry::mousePressEvent(QMouseEvent* e) {
  QLineEdit::mousePressEvent(e);
  // The field places the cursor by the mask's widths; the revealed text has its own.
  if (!revealed_ || e->button() != Qt::LeftButton) return;
  anchor_ = cursor_at(qRound(e->position().x()));
  setCursorPosition(anchor_);
}

void Entry::mouseMoveEvent(QMouseEvent* e) {
  QLineEdit::mouseMoveEvent(e);
  if (!revealed_ || !(e->buttons() & Qt::LeftButton)) return;
  const int at = cursor_at(qRound(e->position().x()));
  setSelection(anchor_, at - anchor_);
}

// ---- EyeButton ---------------------------------------------------------------------------------

EyeButton::EyeButton(QWidget* master) : QAbstractButton(master) {
  setCheckable(true);
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::ArrowCursor);
  setToolTip(QCoreApplication::translate("ui", EYE_NAME));
  setFixedSize(sizeHint());
  connect(this, &QAbstractButton::toggled, this, [this] {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.checked = true;
    changed.pressed = true;
    QAccessibleStateChangeEvent ev(this, changed);
    QAccessible::updateAccessibility(&ev);
  });
}

QSize EyeButton::sizeHint() const { return {px(26), px(20)}; }

void EyeButton::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}

void EyeButton::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}

void EyeButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (isChecked()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(CARD));
    p.drawRoundedRect(box, px(4), px(4));
  }
  if (hasFocus()) {
    p.setPen(QPen(QColor(GOLD), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box, px(4), px(4));
  }
  const QColor ink(isChecked() ? GOLD : hover_ ? TEXT : TEXT_DIM);
  // The eye: two arcs meeting at its corners, and the pupil.
  const qreal w = width() * 0.62, h = height() * 0.5;
  const QPointF c = QRectF(rect()).center();
  QPainterPath eye;
  eye.moveTo(c.x() - w / 2, c.y());
  eye.quadTo(c.x(), c.y() - h, c.x() + w / 2, c.y());
  eye.quadTo(c.x(), c.y() + h, c.x() - w / 2, c.y());
  p.setPen(QPen(ink, std::max(1.0, px(15) / 10.0)));
  p.setBrush(Qt::NoBrush);
  p.drawPath(eye);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  const qreal r = h * 0.32;
  p.drawEllipse(c, r, r);
  if (!isChecked()) {
    // Crossed out while what is typed stays hidden.
    p.setPen(QPen(ink, std::max(1.0, px(15) / 10.0)));
    p.drawLine(QPointF(c.x() - w / 2.4, c.y() + h * 0.75),
               QPointF(c.x() + w / 2.4, c.y() - h * 0.75));
  }
}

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
                     "padding: %2px %3px %2px %3px; }")
          .arg(TEXT)
          .arg(px(8))
          .arg(px(10)) +
      scroll_bar_sheet());
  txt->setAccessibleName(QCoreApplication::translate("ui", LOG_NAME));
  setAccessibleName(QCoreApplication::translate("ui", LOG_NAME));
  txt->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A line as the view lays it out: Chinese comes from a fallback family, and a line that mixes
  // it with Latin text stands taller than either font's own line spacing.
  QTextDocument sample;
  sample.setDefaultFont(txt->font());
  sample.setDocumentMargin(0);
  sample.setPlainText(QStringLiteral("第 1 行：Ag ✔"));
  const int line = static_cast<int>(std::ceil(sample.size().height()));
  // The document keeps a margin of its own inside the padding.
  const int margin = static_cast<int>(std::ceil(txt->document()->documentMargin()));
  txt->setMinimumHeight(line * height + 2 * px(8) + 2 * margin);
  txt->viewport()->installEventFilter(this);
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
  show_last_line();
}

void LogBox::show_last_line() {
  // Every message ends in a line break, so the document's last block is an empty line; the
  // bottom of the view belongs to the last written line, not to that empty one.
  // From the top, the view scrolls just far enough to bring that line to its bottom.
  QTextCursor last(txt->document()->lastBlock());
  if (last.block().previous().isValid()) last.movePosition(QTextCursor::PreviousCharacter);
  txt->verticalScrollBar()->setValue(0);
  txt->setTextCursor(last);
  txt->ensureCursorVisible();
}

bool LogBox::eventFilter(QObject* watched, QEvent* e) {
  // The view's size is known only once it has been laid out and shown, after the lines that
  // were written while the window was built: the end is brought into view again then, once the
  // view has taken its new size.
  if (watched == txt->viewport() && e->type() == QEvent::Resize)
    QMetaObject::invokeMethod(
        this, [this] { show_last_line(); }, Qt::QueuedConnection);
  return QFrame::eventFilter(watched, e);
}

void LogBox::clear() { txt->clear(); }

// ---- zoom buttons ------------------------------------------------------------------------------

Btn* zoom_in_button(QWidget* master, std::function<void()> command) {
  auto* b = new Btn(master, QStringLiteral("A+"), std::move(command),
                    {.kind = BtnKind::ghost, .width = 40, .height = 30});
  b->setAccessibleName(QCoreApplication::translate("ui", ZOOM_IN_NAME));
  return b;
}

Btn* zoom_out_button(QWidget* master, std::function<void()> command) {
  auto* b = new Btn(master, QStringLiteral("A-"), std::move(command),
                    {.kind = BtnKind::ghost, .width = 40, .height = 30});
  b->setAccessibleName(QCoreApplication::translate("ui", ZOOM_OUT_NAME));
  return b;
}

// ---- ProgressBar -------------------------------------------------------------------------------

ProgressBar::ProgressBar(QWidget* master) : QWidget(master) {
  setAccessibleName(QCoreApplication::translate("ui", PROGRESS_NAME));
  setFocusPolicy(Qt::NoFocus);
}

void ProgressBar::set_fraction(double f) {
  const int before = percent();
  fraction_ = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
  update();
  if (percent() != before && QAccessible::isActive()) {
    QAccessibleValueChangeEvent ev(this, percent());
    QAccessible::updateAccessibility(&ev);
  }
}

int ProgressBar::percent() const { return static_cast<int>(std::floor(fraction_ * 100.0)); }

int ProgressBar::filled_width() const { return static_cast<int>(std::max(1, width()) * fraction_); }

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(TROUGH));
  p.fillRect(QRect(0, 0, filled_width(), height()), QColor(GOLD));
}

// ---- ScrollList --------------------------------------------------------------------------------

QString scroll_bar_sheet(const char* handle) {
  return QStringLiteral(
             "QScrollBar:vertical { background: %1; width: %2px; border: none; margin: 0; }"
             "QScrollBar::handle:vertical { background: %3; min-height: %4px; }"
             "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
             "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: %1; }")
      .arg(TROUGH)
      .arg(px(12))
      .arg(handle)
      .arg(px(20));
}

ScrollList::ScrollList(QWidget* master, const QString& name) : QScrollArea(master) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  fill_background(this, QColor(BG));
  fill_background(viewport(), QColor(BG));
  content_ = new QWidget;
  fill_background(content_, QColor(BG));
  rows_ = new QVBoxLayout(content_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  rows_->addStretch(1);  // rows stay at the top; the room below them is empty
  setWidget(content_);
  verticalScrollBar()->setStyleSheet(scroll_bar_sheet(TEXT_FAINT));
  // The scroll bar's page and single steps, for the keys, in rows of a typical height.
  verticalScrollBar()->setSingleStep(px(24));
  if (!name.isEmpty()) setAccessibleName(name);
}

void ScrollList::add(QWidget* row) {
  row->setProperty("ui_list_row", true);  // an item of this list for assistive technology
  row->setParent(content_);
  rows_->insertWidget(rows_->count() - 1, row);
}

void ScrollList::clear() {
  while (rows_->count() > 1) {
    QLayoutItem* item = rows_->takeAt(0);
    if (QWidget* w = item->widget()) delete w;
    delete item;
  }
}

// ---- ElidedLabel --------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode)
    : QLabel(parent), mode_(mode) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  set_full_text(text);
}

void ElidedLabel::set_full_text(const QString& text) {
  full_ = text;
  updateGeometry();
  fit();
}

QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(full_) + m.left() + m.right() + 1,
          QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  const int dots = fontMetrics().horizontalAdvance(QStringLiteral("…"));
  return {std::min(sizeHint().width(), dots + m.left() + m.right() + 1),
          QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  fit();
}

void ElidedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) {
    updateGeometry();
    fit();
  }
}

void ElidedLabel::fit() {
  // Whole until a layout has given it its width: the size a new label starts with says nothing.
  const QString shown =
      testAttribute(Qt::WA_WState_Visible) && testAttribute(Qt::WA_Resized)
          ? fontMetrics().elidedText(full_, mode_, std::max(0, contentsRect().width()))
          : full_;
  const bool cut = shown != full_;
  if (text() != shown) QLabel::setText(shown);
  // Said in full where it is cut short: by the pointer and to assistive technology.
  const QString whole = cut ? full_ : QString();
  if (toolTip() != whole) setToolTip(whole);
  if (accessibleDescription() != whole) setAccessibleDescription(whole);
}

// ---- announcements -----------------------------------------------------------------------------

void announce(QWidget* from, const QString& text) {
  if (!from) return;
  QWidget* win = from->window();
  // One silent child per window: a notification whose appearing a screen reader speaks. It
  // draws nothing and lets every click through.
  auto* a = win->findChild<QWidget*>(QStringLiteral("ui_announcer"), Qt::FindDirectChildrenOnly);
  if (!a) {
    a = new QWidget(win);
    a->setObjectName(QStringLiteral("ui_announcer"));
    a->setProperty("ui_announcer", true);
    a->setAttribute(Qt::WA_TransparentForMouseEvents);
    a->setFocusPolicy(Qt::NoFocus);
    a->setGeometry(0, 0, 1, 1);
  }
  a->hide();
  // Name and description are this one text (see install_accessibility), in place before either
  // change is told; the name, which a screen reader speaks on, is told last.
  a->setProperty("ui_announced", text);
  a->setAccessibleDescription(text);
  a->setAccessibleName(text);
  a->show();
  a->lower();
  if (QAccessible::isActive()) {
    QAccessibleEvent ev(a, QAccessible::Alert);
    QAccessible::updateAccessibility(&ev);
  }
}

// ---- check boxes -----------------------------------------------------------------------------

void style_check_box(QCheckBox* box) {
  box->setFont(f(10).qfont());
  box->setStyleSheet(QStringLiteral("QCheckBox { color: %1; background: %2; }"
                                    "QCheckBox::indicator { background: %3; border: 1px solid "
                                    "%4; width: %5px; height: %5px; }"
                                    "QCheckBox::indicator:checked { background: %6; }"
                                    "QCheckBox::indicator:focus { border-color: %1; }"
                                    "QCheckBox:disabled { color: %7; }"
                                    "QCheckBox::indicator:checked:disabled { background: %8; }")
                         .arg(TEXT, BG, CARD, LINE)
                         .arg(px(12))
                         .arg(GOLD, TEXT_FAINT, GOLD_DIM));
}

void style_message_box(QWidget* box) {
  box->setFont(f(10).qfont());
  QPalette pal = box->palette();
  pal.setColor(QPalette::Window, QColor(BG));
  pal.setColor(QPalette::WindowText, QColor(TEXT));
  pal.setColor(QPalette::Button, QColor(CARD));
  pal.setColor(QPalette::ButtonText, QColor(GOLD));
  pal.setColor(QPalette::Base, QColor(CARD_HI));
  pal.setColor(QPalette::Text, QColor(TEXT));
  box->setPalette(pal);
  box->setAutoFillBackground(true);
  box->setStyleSheet(
      QStringLiteral("QMessageBox, QDialog { background: %1; }"
                     "QLabel { color: %2; background: transparent; }"
                     "QPushButton { background: %3; color: %4; border: %5px solid %6; "
                     "border-radius: %7px; padding: %8px %9px; min-width: %10px; }"
                     "QPushButton:hover { background: %11; }"
                     "QPushButton:focus { border-color: %4; }")
          .arg(BG, TEXT, CARD, GOLD)
          .arg(std::max(2, px(2)))
          .arg(LINE)
          .arg(px(6))
          .arg(px(4))
          .arg(px(14))
          .arg(px(60))
          .arg(CARD_HI));
}

void set_group(QWidget* w, const QString& name, const QString& description) {
  w->setProperty("ui_group", true);
  w->setAccessibleName(name);
  w->setAccessibleDescription(description);
}

}  // namespace ui
