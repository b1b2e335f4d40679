// What the kit's widgets tell assistive technology (screen readers, and the desktop's
// accessibility bus that GUI automation uses).
//
// Btn is a push button named by its caption, with its enabled state and one "Press" action
// that does what a click does; Dot is a status indicator named by its meaning (the widget's
// accessible name, else its state). Entry and LogBox are Qt's own line and text views and
// report themselves as editable text (password text when masked) and read-only multi-line
// text; an Entry is named by the label whose buddy it is.
#pragma once

namespace ui {

// Installs the kit's accessibility factory once per process; further calls do nothing.
void install_accessibility();

}  // namespace ui
