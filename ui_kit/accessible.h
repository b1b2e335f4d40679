// What the kit's widgets tell assistive technology (screen readers, and the desktop's
// accessibility bus that GUI automation uses).
//
// Btn is a push button named by its caption (or by the accessible name it is given), with its
// enabled and default states, its focus, and one "Press" action that does what a click does;
// Dot is a status indicator named by its meaning (the widget's accessible name, else its state);
// ProgressBar is a progress bar with a value in percent; LogBox is a group named "紀錄" holding
// Qt's read-only multi-line text of the same name; announce() speaks through a notification.
// EyeButton is a toggle button, checked and pressed while its field shows what is typed;
// Entry is Qt's own line view and reports itself as editable text (password text when masked),
// named by the label whose buddy it is; ScrollList is a list named by its name, whose items
// are its rows (a marked container added to it is a list item rather than a group). A button
// given a checked state (Btn::set_checked) reports itself checkable and whether it is checked.
//
// A field that hides what is typed (a masked Entry, or any line edit not in normal echo mode)
// never reports its characters: the text changes it sends out carry its mask character instead.
// A revealed masked Entry stays such a field: only its drawing shows the text.
#pragma once

#include <QChar>

class QObject;

namespace ui {

// Installs the kit's accessibility factory and the filter of secret text once per process;
// further calls do nothing. Run it before the first secret field is typed in.
void install_accessibility();

// The character that stands for each typed character of `object` when it reports a change of
// its text: null for anything that shows its text.
QChar secret_mask(const QObject* object);

}  // namespace ui
