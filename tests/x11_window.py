#!/usr/bin/python3
"""Finds the program's top-level window on an X display and asks it to close.

    x11_window.py wait SECONDS [PID]  prints the window's title and WM_CLASS once it is mapped
    x11_window.py close [PID]         sends WM_DELETE_WINDOW, as a window manager's close does

With PID, only a window of that process counts (its _NET_WM_PID): a display that another
test's program reached by mistake never has that program's window taken for this one.
"""
import sys
import time

from Xlib import X, display, protocol

d = display.Display()
root = d.screen().root
NET_WM_NAME = d.intern_atom("_NET_WM_NAME")
UTF8 = d.intern_atom("UTF8_STRING")
WM_PROTOCOLS = d.intern_atom("WM_PROTOCOLS")
WM_DELETE = d.intern_atom("WM_DELETE_WINDOW")
NET_WM_PID = d.intern_atom("_NET_WM_PID")


def title(w):
    p = w.get_full_property(NET_WM_NAME, UTF8)
    if p is not None:
        v = p.value
        return v.decode("utf-8") if isinstance(v, bytes) else str(v)
    name = w.get_wm_name()
    return name if isinstance(name, str) else None


def pid_of(w):
    p = w.get_full_property(NET_WM_PID, X.AnyPropertyType)
    return int(p.value[0]) if p is not None and len(p.value) else None


def mapped_windows(pid=None):
    out = []
    for w in root.query_tree().children:
        try:
            if w.get_attributes().map_state != X.IsViewable:
                continue
            if pid is not None and pid_of(w) != pid:
                continue
            t = title(w)
            if t:
                out.append((w, t))
        except Exception:
            pass
    return out


def find(deadline, pid=None):
    while time.time() < deadline:
        ws = mapped_windows(pid)
        if ws:
            return ws[0]
        time.sleep(0.1)
    return None


if sys.argv[1] == "wait":
    found = find(time.time() + float(sys.argv[2]),
                 int(sys.argv[3]) if len(sys.argv) > 3 else None)
    if not found:
        print("no window", file=sys.stderr)
        sys.exit(1)
    w, t = found
    cls = w.get_wm_class() or ("", "")
    sys.stdout.write(f"{t}\n{cls[0]}\n{cls[1]}\n")
elif sys.argv[1] == "close":
    found = find(time.time() + 5, int(sys.argv[2]) if len(sys.argv) > 2 else None)
    if not found:
        sys.exit(1)
    w, _ = found
    ev = protocol.event.ClientMessage(window=w, client_type=WM_PROTOCOLS,
                                      data=(32, [WM_DELETE, X.CurrentTime, 0, 0, 0]))
    w.send_event(ev)
    d.flush()
elif sys.argv[1] == "list":
    # What the display holds, for a failure's report: each top-level window with a title, its
    # process and whether it is mapped, and whether a system tray is there.
    for w in root.query_tree().children:
        try:
            t = title(w)
            if t:
                print(f"window {t!r} pid {pid_of(w)} mapped {w.get_attributes().map_state == X.IsViewable}")
        except Exception:
            pass
    tray = d.get_selection_owner(d.intern_atom("_NET_SYSTEM_TRAY_S0"))
    print(f"system tray: {'yes' if tray != X.NONE else 'no'}")
