#include "fennik/secret_field.h"

#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "fennik/app.h"
#include "fennik/dialog.h"
#include "fk_core/vault.h"
#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

// Where the platform does not tell Caps Lock: what the last typed letter said, for every field.
std::optional<bool>& guessed() {
  static std::optional<bool> g;
  return g;
}
// Whether the screen reader has heard the line since Caps Lock was last found on.
bool& announced() {
  static bool a = false;
  return a;
}

struct Strength {
  const char* text;
  const char* color;
};

Strength strength_line(int score) {
  static const Strength table[] = {{"", ui::TEXT_FAINT},
                                   {QT_TRANSLATE_NOOP("FKApp", "強度：弱"), ui::ERR},
                                   {QT_TRANSLATE_NOOP("FKApp", "強度：普通"), ui::WARN},
                                   {QT_TRANSLATE_NOOP("FKApp", "強度：好"), ui::GREEN},
                                   {QT_TRANSLATE_NOOP("FKApp", "強度：很強"), ui::GREEN}};
  return table[std::clamp(score, 0, 4)];
}

}  // namespace

SecretField::SecretField(QWidget* dialog, int chars, const ui::Font& font, int pad, bool span)
    : QObject(dialog) {
  auto* col = new QVBoxLayout();
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col_ = col;
  entry_ = new ui::Entry(dialog, {}, chars, QChar(0x25CF));
  entry_->setFont(font.qfont());
  entry_->setFixedWidth(QFontMetrics(entry_->font()).horizontalAdvance(QLatin1Char('0')) * chars +
                        ui::px(8));
  if (span) {
    entry_->setMinimumWidth(entry_->width());
    entry_->setMaximumWidth(QWIDGETSIZE_MAX);
    col->addWidget(entry_);
  } else {
    col->addWidget(entry_, 0, Qt::AlignLeft);
  }
  // Made after the entry: Tab reaches it next, and it lies over the entry's right end.
  eye_ = new ui::EyeButton(dialog);
  entry_->setTextMargins(0, ui::px(pad), eye_->width() + ui::px(4), ui::px(pad));
  caps_ =
      text_label(dialog, QCoreApplication::translate("FKApp", CAPS_LOCK_TEXT), ui::WARN, ui::f(9));
  caps_->setObjectName(QStringLiteral("caps_lock"));
  caps_->hide();
  col->addWidget(caps_);

  connect(eye_, &QAbstractButton::toggled, entry_, &ui::Entry::set_revealed);
  entry_->installEventFilter(this);
  dialog->window()->installEventFilter(this);
  poll_.setInterval(500);
  connect(&poll_, &QTimer::timeout, this, [this] { refresh_caps(); });
}

void SecretField::hide_text() { eye_->setChecked(false); }

void SecretField::place_eye() {
  const QRect r = entry_->geometry();
  eye_->move(r.right() + 1 - eye_->width() - ui::px(3), r.y() + (r.height() - eye_->height()) / 2);
  eye_->raise();
}

void SecretField::refresh_caps() {
  const std::optional<bool> told = caps_lock_state();
  const bool on = told ? *told : guessed().value_or(false);
  if (told && entry_->hasFocus())
    poll_.start();
  else
    poll_.stop();
  if (!on) announced() = false;
  const bool show = on && entry_->hasFocus();
  if (show == !caps_->isHidden()) return;
  caps_->setVisible(show);
  if (show && !announced()) {
    announced() = true;
    ui::announce(caps_, caps_->text());
  }
}

bool SecretField::eventFilter(QObject* watched, QEvent* e) {
  if (watched == entry_) {
    switch (e->type()) {
      case QEvent::Resize:
      case QEvent::Move:
        place_eye();
        break;
      case QEvent::FocusIn:
      case QEvent::FocusOut:
      case QEvent::KeyRelease:
        refresh_caps();
        break;
      case QEvent::KeyPress: {
        const auto* k = static_cast<QKeyEvent*>(e);
        // Caps Lock itself pressed: what the letters said no longer holds.
        if (k->key() == Qt::Key_CapsLock)
          guessed().reset();
        else if (const std::optional<bool> said = caps_from_key(*k))
          guessed() = said;
        refresh_caps();
        break;
      }
      default:
        break;
    }
    return false;
  }
  switch (e->type()) {
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
    case QEvent::Close:
      hide_text();  // the window left or went: what is typed hides again
      break;
    case QEvent::WindowActivate:
      // Caps Lock may have changed in another window: what the letters said there is stale.
      guessed().reset();
      refresh_caps();
      break;
    default:
      break;
  }
  return false;
}

std::optional<bool> caps_from_key(const QKeyEvent& e) {
  const QString t = e.text();
  if (t.size() != 1 || !t[0].isLetter()) return std::nullopt;
  const QChar c = t[0];
  if (c.toUpper() == c.toLower()) return std::nullopt;  // a letter without case
  const bool shift = e.modifiers() & Qt::ShiftModifier;
  return c.isUpper() != shift;
}

QLabel* strength_label(QWidget* parent) {
  QLabel* l = text_label(parent, {}, ui::TEXT_FAINT, ui::f(9));
  l->setObjectName(QStringLiteral("strength"));
  l->setMinimumHeight(QFontMetrics(l->font()).height());
  return l;
}

void follow_strength(ui::Entry* field, QLabel* line) {
  on_key_release(field, [field, line] {
    const SecretBytes text = typed(field);
    const Strength shown = strength_line(password_strength(text.view()));
    show_message(line, FKApp::tr(shown.text), shown.color);
    // The field is described by its strength line, which a screen reader does not find by
    // itself.
    field->setAccessibleDescription(line->text());
  });
}

}  // namespace fk::app
