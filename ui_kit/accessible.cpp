#include "ui_kit/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QLayout>
#include <QLineEdit>
#include <QMetaObject>
#include <vector>

#include "ui_kit/widgets.h"

namespace ui {
namespace {

class BtnAccessible : public QAccessibleWidget {
 public:
  explicit BtnAccessible(Btn* b) : QAccessibleWidget(b, QAccessible::Button) {}

  Btn* btn() const { return static_cast<Btn*>(widget()); }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return btn()->_text;
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.disabled = !btn()->_enabled;
    s.defaultButton = btn()->_default;
    s.checkable = btn()->_checked.has_value();
    s.checked = btn()->_checked.value_or(false);
    return s;
  }

  QStringList actionNames() const override { return {pressAction()}; }

  void doAction(const QString& name) override {
    if (name != pressAction()) return;
    Btn* b = btn();
    if (b->_press_later) {
      // Not run if the button goes first; nothing if it is disabled by then.
      QMetaObject::invokeMethod(
          b, [b] { b->_on_click(); }, Qt::QueuedConnection);
      return;
    }
    b->_on_click();  // nothing while disabled
  }

  QStringList keyBindingsForAction(const QString& name) const override {
    if (name == pressAction()) return {QStringLiteral("Space"), QStringLiteral("Return")};
    return {};
  }
};

class DotAccessible : public QAccessibleWidget {
 public:
  explicit DotAccessible(Dot* dot) : QAccessibleWidget(dot, QAccessible::Indicator) {}

  QString text(QAccessible::Text t) const override {
    const auto* dot = static_cast<Dot*>(widget());
    if (t == QAccessible::Name)
      return dot->accessibleName().isEmpty() ? dot->state : dot->accessibleName();
    if (t == QAccessible::Description || t == QAccessible::Value) return dot->state;
    return QAccessibleWidget::text(t);
  }
};

class ProgressAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit ProgressAccessible(ProgressBar* bar)
      : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  ProgressBar* bar() const { return static_cast<ProgressBar*>(widget()); }

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return QStringLiteral("%1%").arg(bar()->percent());
    return QAccessibleWidget::text(t);
  }

  QVariant currentValue() const override { return bar()->percent(); }
  void setCurrentValue(const QVariant&) override {}  // only the job moves it
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }
};

// The eye of a masked field: a toggle button (checkable, checked and pressed while the text
// shows) whose press and toggle actions toggle it as Space does.
class EyeAccessible : public QAccessibleWidget {
 public:
  explicit EyeAccessible(EyeButton* b) : QAccessibleWidget(b, QAccessible::Button) {}

  EyeButton* eye() const { return static_cast<EyeButton*>(widget()); }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return QCoreApplication::translate("ui", EYE_NAME);
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = eye()->isChecked();
    s.pressed = eye()->isChecked();
    return s;
  }

  QStringList actionNames() const override { return {pressAction(), toggleAction()}; }

  void doAction(const QString& name) override {
    if ((name == pressAction() || name == toggleAction()) && eye()->isEnabled()) eye()->click();
  }

  QStringList keyBindingsForAction(const QString& name) const override {
    if (name == pressAction() || name == toggleAction()) return {QStringLiteral("Space")};
    return {};
  }
};

// The window-wide announcer of announce(): a notification, named and described by what it
// says. Both come from the one text announce() keeps, so that whoever is told of a change of
// either reads the new message in both.
class AnnouncerAccessible : public QAccessibleWidget {
 public:
  explicit AnnouncerAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Notification) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name || t == QAccessible::Description)
      return widget()->property("ui_announced").toString();
    return QAccessibleWidget::text(t);
  }
};

// The ScrollList the row `w` was added to, or null.
ScrollList* list_of_row(const QWidget* w) {
  if (!w->property("ui_list_row").toBool()) return nullptr;
  for (QWidget* up = w->parentWidget(); up; up = up->parentWidget())
    if (auto* list = qobject_cast<ScrollList*>(up)) return list;
  return nullptr;
}

// A ScrollList: a list, named as the program calls it, whose items are its rows (the view and
// the box they live in are left out, as a screen reader has nothing to say of them).
class ListAccessible : public QAccessibleWidget {
 public:
  explicit ListAccessible(ScrollList* list) : QAccessibleWidget(list, QAccessible::List) {}

  std::vector<QWidget*> rows() const {
    std::vector<QWidget*> out;
    QLayout* layout = static_cast<ScrollList*>(widget())->rows();
    for (int i = 0; i < layout->count(); ++i)
      if (QWidget* w = layout->itemAt(i)->widget()) out.push_back(w);
    return out;
  }

  int childCount() const override { return static_cast<int>(rows().size()); }

  QAccessibleInterface* child(int index) const override {
    const std::vector<QWidget*> all = rows();
    if (index < 0 || index >= static_cast<int>(all.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(all[static_cast<size_t>(index)]);
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    const std::vector<QWidget*> all = rows();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == child->object()) return static_cast<int>(i);
    return -1;
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    for (QWidget* w : rows()) {
      QAccessibleInterface* row = QAccessible::queryAccessibleInterface(w);
      if (row && !row->state().invisible && row->rect().contains(x, y)) return row;
    }
    return nullptr;
  }
};

// A marked container: a group, or an item of the list it is a row of, whose parent is then
// that list. Asked each time, as the container may be named before it is added.
class GroupAccessible : public QAccessibleWidget {
 public:
  explicit GroupAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Grouping) {}

  QAccessible::Role role() const override {
    return list_of_row(widget()) ? QAccessible::ListItem : QAccessible::Grouping;
  }

  QAccessibleInterface* parent() const override {
    if (ScrollList* list = list_of_row(widget()))
      return QAccessible::queryAccessibleInterface(list);
    return QAccessibleWidget::parent();
  }
};

QAccessibleInterface* factory(const QString& class_name, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto* w = static_cast<QWidget*>(object);
  if (class_name == QLatin1String("ui::Btn")) return new BtnAccessible(static_cast<Btn*>(w));
  if (class_name == QLatin1String("ui::Dot")) return new DotAccessible(static_cast<Dot*>(w));
  if (class_name == QLatin1String("ui::EyeButton"))
    return new EyeAccessible(static_cast<EyeButton*>(w));
  if (class_name == QLatin1String("ui::ProgressBar"))
    return new ProgressAccessible(static_cast<ProgressBar*>(w));
  if (class_name == QLatin1String("ui::ScrollList"))
    return new ListAccessible(static_cast<ScrollList*>(w));
  // The log's frame groups its text view; both carry the log's name.
  if (class_name == QLatin1String("ui::LogBox"))
    return new QAccessibleWidget(w, QAccessible::Grouping);
  if (class_name == QLatin1String("QWidget") && w->property("ui_announcer").toBool())
    return new AnnouncerAccessible(w);
  // A plain top-level widget, a program's main window, is a window (Qt's own makes it a client
  // area, which a screen reader does not announce as a window).
  if (class_name == QLatin1String("QWidget") && w->isWindow() &&
      QLatin1String(w->metaObject()->className()) == QLatin1String("QWidget"))
    return new QAccessibleWidget(w, QAccessible::Window);
  // Asked for the most derived class first: a marked container of any class is a group.
  if (class_name == QLatin1String(w->metaObject()->className()) && w->property("ui_group").toBool())
    return new GroupAccessible(w);
  return nullptr;  // Entry and the log's text: Qt's own interfaces of their bases
}

// ---- no secret on the accessibility bus -----------------------------------------------------

// Qt's line edit reports every change of its text with the characters themselves, whatever its
// echo mode: each typed character of a password would go out as a text-changed insert, and
// clearing the field would send the whole secret as a delete. For a field that does not show
// what is typed these reports leave with every character replaced by the field's mask, so a
// screen reader still hears that a character came or went and nothing of the secret leaves the
// process.

void filter_update(QAccessibleEvent* event);

QAccessible::UpdateHandler& previous_handler() {
  static QAccessible::UpdateHandler previous = nullptr;
  return previous;
}

// Delivers an event as if no handler of ours were installed. Qt offers a handler no way to
// reach the platform's bridge but updateAccessibility itself, so ours steps aside for the one
// call (the GUI thread is the only one that reports).
void forward(QAccessibleEvent* event) {
  if (QAccessible::UpdateHandler previous = previous_handler()) {
    previous(event);
    return;
  }
  // A table has already taken its model change before any handler runs; a second round would
  // shift its cached rows twice. The desktop's bridge does nothing with the event itself.
  if (event->type() == QAccessible::TableModelChanged) return;
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(filter_update);
}

QString masked(const QString& text, QChar mask) { return QString(text.size(), mask); }

void filter_update(QAccessibleEvent* event) {
  const QChar mask = secret_mask(event->object());
  if (mask.isNull()) {
    forward(event);
    return;
  }
  switch (event->type()) {
    case QAccessible::TextInserted: {
      const auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
      QAccessibleTextInsertEvent safe(e->object(), e->changePosition(),
                                      masked(e->textInserted(), mask));
      safe.setCursorPosition(e->cursorPosition());
      forward(&safe);
      return;
    }
    case QAccessible::TextRemoved: {
      const auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
      QAccessibleTextRemoveEvent safe(e->object(), e->changePosition(),
                                      masked(e->textRemoved(), mask));
      safe.setCursorPosition(e->cursorPosition());
      forward(&safe);
      return;
    }
    case QAccessible::TextUpdated: {
      const auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
      QAccessibleTextUpdateEvent safe(e->object(), e->changePosition(),
                                      masked(e->textRemoved(), mask),
                                      masked(e->textInserted(), mask));
      safe.setCursorPosition(e->cursorPosition());
      forward(&safe);
      return;
    }
    default:
      forward(event);  // positions, focus, states: nothing of the text
  }
}

}  // namespace

QChar secret_mask(const QObject* object) {
  const auto* field = qobject_cast<const QLineEdit*>(object);
  if (!field || field->echoMode() == QLineEdit::Normal) return {};
  if (const auto* entry = qobject_cast<const Entry*>(field); entry && entry->_mask)
    return *entry->_mask;
  return QChar(0x25CF);
}

void install_accessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    previous_handler() = QAccessible::installUpdateHandler(filter_update);
    return true;
  }();
  (void)installed;
}

}  // namespace ui
