#!/usr/bin/python3
"""Drives the program's tray icon on an X display with a tray host, as a user does: through the
X server's own input (XTest), never through the program.

    tray_x11.py host SECONDS     waits until a tray host owns the tray's selection
    tray_x11.py icon SECONDS     waits until the program's icon is docked in the host; prints
                                 where it is on the screen
    tray_x11.py lock_all         right-clicks the icon, waits for its menu, and chooses its
                                 first command (Down, Return: the vault lines cannot be chosen)
    tray_x11.py mapped           prints 1 when the program's main window is mapped, else 0
    tray_x11.py close            sends the main window WM_DELETE_WINDOW, as a window manager's
                                 close does (the host's own window has a title too)
"""
import sys
import time

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest

d = display.Display()
screen = d.screen()
root = screen.root
TRAY = d.intern_atom(f"_NET_SYSTEM_TRAY_S{d.get_default_screen()}")
NET_WM_NAME = d.intern_atom("_NET_WM_NAME")
UTF8 = d.intern_atom("UTF8_STRING")


def klass(w):
    try:
        c = w.get_wm_class()
        return c[0] if c else ""
    except Exception:
        return ""


def viewable(w):
    try:
        return w.get_attributes().map_state == X.IsViewable
    except Exception:
        return False


def title(w):
    try:
        p = w.get_full_property(NET_WM_NAME, UTF8)
        return p.value.decode("utf-8") if p is not None else ""
    except Exception:
        return ""


def walk(w, depth=0):
    try:
        children = w.query_tree().children
    except Exception:
        return
    for c in children:
        yield c, depth + 1
        yield from walk(c, depth + 1)


def host():
    owner = d.get_selection_owner(TRAY)
    return None if owner == X.NONE or owner is None or owner.id == 0 else owner


def docked_icon():
    """The program's window below the top level (a top-level window of the program is its main
    window or a menu; the icon is reparented into the host)."""
    tops = set(w.id for w in root.query_tree().children)
    for w, depth in walk(root):
        if w.id in tops or not viewable(w):
            continue
        if klass(w) == "fennik":
            return w
    return None


def until(what, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        got = what()
        if got:
            return got
        time.sleep(0.1)
    return None


def key(name):
    code = d.keysym_to_keycode(XK.string_to_keysym(name))
    xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyRelease, code)
    d.sync()
    time.sleep(0.2)


def menu():
    for w in root.query_tree().children:
        try:
            if viewable(w) and w.get_attributes().override_redirect and klass(w) == "fennik":
                return w
        except Exception:
            pass
    return None


cmd = sys.argv[1]
if cmd == "host":
    sys.exit(0 if until(host, float(sys.argv[2])) else 1)
elif cmd == "icon":
    w = until(docked_icon, float(sys.argv[2]))
    if not w:
        print("the program's icon is not docked in the tray host", file=sys.stderr)
        sys.exit(1)
    g = w.get_geometry()
    at = w.translate_coords(root, 0, 0)
    print(f"{-at.x} {-at.y} {g.width} {g.height}")
elif cmd == "lock_all":
    w = until(docked_icon, 10)
    if not w:
        sys.exit(1)
    g = w.get_geometry()
    at = w.translate_coords(root, 0, 0)
    x, y = -at.x + g.width // 2, -at.y + g.height // 2
    xtest.fake_input(d, X.MotionNotify, x=x, y=y)
    d.sync()
    time.sleep(0.2)
    xtest.fake_input(d, X.ButtonPress, 3)
    xtest.fake_input(d, X.ButtonRelease, 3)
    d.sync()
    if not until(menu, 10):
        print("no menu after a right click on the icon", file=sys.stderr)
        sys.exit(1)
    time.sleep(0.3)
    key("Down")
    key("Return")
    if until(lambda: not menu(), 5) is None:
        print("the menu stayed open", file=sys.stderr)
        sys.exit(1)
else:
    tops = [w for w in root.query_tree().children
            if viewable(w) and klass(w) == "fennik" and title(w)]
    if cmd == "mapped":
        print(1 if tops else 0)
    elif cmd == "close":
        if not tops:
            sys.exit(1)
        PROTOCOLS = d.intern_atom("WM_PROTOCOLS")
        DELETE = d.intern_atom("WM_DELETE_WINDOW")
        tops[0].send_event(protocol.event.ClientMessage(
            window=tops[0], client_type=PROTOCOLS, data=(32, [DELETE, X.CurrentTime, 0, 0, 0])))
        d.flush()
