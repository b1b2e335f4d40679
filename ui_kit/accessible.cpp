#include "ui_kit/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>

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
    s.focusable = false;
    return s;
  }

  QStringList actionNames() const override { return {pressAction()}; }

  void doAction(const QString& name) override {
    if (name == pressAction()) btn()->_on_click();  // nothing while disabled
  }

  QStringList keyBindingsForAction(const QString&) const override { return {}; }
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

QAccessibleInterface* factory(const QString& class_name, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  if (class_name == QLatin1String("ui::Btn")) return new BtnAccessible(static_cast<Btn*>(object));
  if (class_name == QLatin1String("ui::Dot")) return new DotAccessible(static_cast<Dot*>(object));
  return nullptr;  // Entry and LogBox: Qt's own interfaces of their base classes
}

}  // namespace

void install_accessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(factory);
    return true;
  }();
  (void)installed;
}

}  // namespace ui
