// Caps Lock from the keyboard state, where the platform tells it. Apart from the window's other
// files: the X headers define names (KeyPress, FocusIn, None…) that Qt's enums use.
#include <QGuiApplication>
#include <optional>

#include "fennik/secret_field.h"

#if defined(FK_HAVE_X11) && QT_CONFIG(xcb)
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#endif

namespace fk::app {

std::optional<bool> caps_lock_state() {
#if defined(FK_HAVE_X11) && QT_CONFIG(xcb)
  // The X server's own lock state, asked over the display Qt draws on (not a second
  // connection); on any other platform the interface is absent.
  if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
    if (Display* d = x11->display()) {
      XkbStateRec state{};
      if (XkbGetState(d, XkbUseCoreKbd, &state) == Success)
        return (state.locked_mods & LockMask) != 0;
    }
#endif
  return std::nullopt;
}

}  // namespace fk::app
