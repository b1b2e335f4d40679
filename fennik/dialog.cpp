/*
 * Builds the parts that the window's dialogs share, and the small key hooks on their fields. A
 * caller makes a dialog, fills its column with labels, fields and an answer row, and then shows
 * it. Each hook is an event filter whose parent is the field it watches, so it goes with the field
 * and needs no removal.
 */
#include "fennik/dialog.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

// Qt puts the typed character into a line edit on the key press, so by the release `fn_` reads the
// changed text.
class KeyReleaseHook : public QObject {
 public:
  KeyReleaseHook(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyRelease) fn_();
    // False passes the event on, so the field still handles it.
    return false;
  }

 private:
  std::function<void()> fn_;
};

class EnterMovesOn : public QObject {
 public:
  EnterMovesOn(QObject* parent, QWidget* next) : QObject(parent), next_(next) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    const int k = static_cast<QKeyEvent*>(e)->key();
    if (k != Qt::Key_Return && k != Qt::Key_Enter) return false;
    // `next_` turns null when its widget is deleted; the key is swallowed even then, so it never
    // reaches the default button. With the Tab reason a line edit selects its text on focus, as if
    // tabbed into.
    if (next_) next_->setFocus(Qt::TabFocusReason);
    return true;
  }

 private:
  QPointer<QWidget> next_;
};

}  // namespace

void enter_moves_on(QWidget* field, QWidget* next) {
  field->installEventFilter(new EnterMovesOn(field, next));
}

QDialog* make_dialog(QWidget* owner, const QString& title, int w, int h,
                     std::optional<QSize> screen) {
  auto* dlg = new QDialog(owner);
  // Closing deletes the dialog, so a pointer kept past that must be a QPointer.
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(title);
  dlg->setAutoFillBackground(true);
  QPalette pal = dlg->palette();
  pal.setColor(QPalette::Window, QColor(ui::BG));
  dlg->setPalette(pal);
  const QRect r = ui::center_window(dlg, w, h, screen);
  dlg->setFixedSize(r.size());
  return dlg;
}

void show_modal(QDialog* dlg) {
  // Set before show(): Qt does not apply a changed modality to a window already visible.
  dlg->setWindowModality(Qt::ApplicationModal);
  dlg->show();
  dlg->activateWindow();
}

QHBoxLayout* button_row(QWidget* left, QWidget* right) {
  auto* row = new QHBoxLayout();
  row->setSpacing(0);
  row->addWidget(left);
  row->addStretch(1);
  if (right) row->addWidget(right);
  return row;
}

void add_answer_row(QDialog* dlg, QVBoxLayout* col, ui::Btn* ok, ui::Btn* cancel, int gap) {
  col->addSpacing(ui::px(gap));
  col->addLayout(button_row(ok, cancel));
  ui::set_dialog_buttons(dlg, ok, cancel);
  col->addSpacing(ui::px(gap));
  col->addStretch(1);
}

QLabel* text_label(QWidget* parent, const QString& text, const char* color, const ui::Font& font) {
  auto* l = new QLabel(text, parent);
  l->setFont(font.qfont());
  set_color(l, color);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

void set_color(QLabel* label, const char* color) {
  // This replaces the label's whole style sheet, so a rule set on it elsewhere is lost at the next
  // colour change.
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
}

QLabel* message_line(QWidget* parent, const ui::Font& font, int wrap) {
  QLabel* l = text_label(parent, {}, ui::ERR, font);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setWordWrap(true);
  l->setMaximumWidth(ui::px(wrap));
  // Messages can carry error texts and paths; as plain text, any markup in them shows literally.
  l->setTextFormat(Qt::PlainText);
  // One line tall while empty, so that nothing moves when a message comes.
  l->setMinimumHeight(QFontMetrics(l->font()).height());
  return l;
}

void show_message(QLabel* line, const QString& text, const char* color) {
  set_color(line, color);
  line->setText(text);
}

SecretBytes typed(const QLineEdit* field) {
  QByteArray utf8 = field->text().toUtf8();
  SecretBytes out(reinterpret_cast<const uint8_t*>(utf8.constData()),
                  static_cast<size_t>(utf8.size()));
  // Overwrites the temporary UTF-8 bytes once `out` holds them. The field keeps its own text until
  // the caller clears it.
  utf8.fill('\0');
  return out;
}

void paint_now(QWidget* window) {
  if (!window) return;
  // Pending layout changes are applied first, or a label that just got its text could be drawn at
  // its old size. repaint() draws at once, where update() would wait for the event loop.
  if (QLayout* layout = window->layout()) layout->activate();
  window->repaint();
}

void on_key_release(QWidget* field, std::function<void()> fn) {
  field->installEventFilter(new KeyReleaseHook(field, std::move(fn)));
}

}  // namespace fk::app
