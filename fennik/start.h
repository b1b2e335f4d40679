// The program's start: the self-check switch, one instance per session, the display.
// Threads: the main thread, before and around the window's event loop.
#pragma once

#include <QCoreApplication>
#include <QString>

namespace fk::app {

class Asker;

// The Chinese source; shown in the language in force.
inline constexpr const char* ALREADY_OPEN_SOURCE =
    QT_TRANSLATE_NOOP("FKApp", "資料夾加密已經開著了（看看工作列）。");
inline const QString ALREADY_OPEN = QString::fromUtf8(ALREADY_OPEN_SOURCE);

// True when any argument is exactly "--selftest".
bool wants_selftest(int argc, char** argv);
// The self-check: the main scenarios through the window's own flows, in a throw-away folder,
// one line per check and a summary; 0 when all passed. Needs no display and no QApplication
// yet (it makes its own).
int run_selftest(int argc, char** argv);
// Takes the single-instance lock; true when another instance holds it.
bool _already_running();
// Tells the user that the program is open already, through a box owned by a hidden window made
// for it; answers the exit code, 0.
int refuse_second_start(Asker& ask);
// "" when a window can be shown, else why not and how to get a display (in the language in force
// once fk::lang::install has run in a QCoreApplication).
QString display_problem();

}  // namespace fk::app
