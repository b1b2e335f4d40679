// Key presses sent to a widget as the window system delivers them (press, then release), for
// the target programs that type into real fields while the accessibility bus listens.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QWidget>

namespace fk::test {

inline void key(QWidget* field, int code, Qt::KeyboardModifiers mods = Qt::NoModifier,
                const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, code, mods, text);
  QApplication::sendEvent(field, &press);
  QKeyEvent release(QEvent::KeyRelease, code, mods, text);
  QApplication::sendEvent(field, &release);
}

// Each character as its own key; characters beyond ASCII as Qt::Key_unknown with their text.
inline void type_in(QWidget* field, const QString& text) {
  for (const QChar c : text) {
    const int code = c.unicode() < 0x80 ? QChar(c).toUpper().unicode() : int(Qt::Key_unknown);
    key(field, code, Qt::NoModifier, QString(c));
  }
}

}  // namespace fk::test
