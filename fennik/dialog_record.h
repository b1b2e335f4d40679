// DialogRecord: the dialog that holds the window's input, recorded so that the self-check and the
// tests can fill it in and act on it. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <vector>

namespace ui {
class Entry;
}

namespace fk::app {

// The open dialog: its one field; the create dialog: its four fields (password, password again,
// PIN, PIN again) and the lock-right-away box.
struct DialogRecord {
  QPointer<QDialog> win;
  std::vector<QPointer<ui::Entry>> fields;
  QPointer<QCheckBox> flag;
  std::function<void()> act;  // its submit action (a dialog without fields: its repaint)
  explicit operator bool() const { return !win.isNull(); }
};

}  // namespace fk::app
