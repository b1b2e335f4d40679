#!/usr/bin/python3
"""A small logind and screen saver for the tests, on two private buses.

On the system-like bus: org.freedesktop.login1 with its manager (GetSessionByPID, Inhibit,
PrepareForSleep) and one session (Lock). On the session bus: org.freedesktop.ScreenSaver
(GetActive, GetSessionIdleTime, ActiveChanged) and org.gnome.ScreenSaver (GetActive,
ActiveChanged). The test drives it through test.FakeDesktop on the session bus and reads what
happened from the events file, one line each: "ready", "inhibit WHAT MODE", "released".

Usage: fake_desktop.py SYSTEM_ADDRESS SESSION_ADDRESS EVENTS_FILE [no-logind] [no-saver]
"""
import os
import sys

import dbus
import dbus.bus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

system_address, session_address, events_path = sys.argv[1:4]
without = set(sys.argv[4:])
loop = DBusGMainLoop()
system = dbus.bus.BusConnection(system_address, mainloop=loop)
session = dbus.bus.BusConnection(session_address, mainloop=loop)
events = open(events_path, "a", buffering=1)

SESSION_PATH = "/org/freedesktop/login1/session/_31"
idle_ms = 0


def event(line):
    events.write(line + "\n")


class Manager(dbus.service.Object):
    def __init__(self):
        super().__init__(system, "/org/freedesktop/login1")

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        return dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        fd = dbus.types.UnixFd(w)  # holds a copy of its own
        os.close(w)
        event("inhibit %s %s" % (what, mode))

        def closed(source, condition):
            # Every copy of the writing end is closed: the inhibitor is released.
            event("released")
            os.close(r)
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, closed)
        return fd

    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, start):
        pass


class Session(dbus.service.Object):
    def __init__(self):
        super().__init__(system, SESSION_PATH)

    @dbus.service.signal("org.freedesktop.login1.Session", signature="")
    def Lock(self):
        pass


class FdoSaver(dbus.service.Object):
    def __init__(self):
        super().__init__(session, "/org/freedesktop/ScreenSaver")

    @dbus.service.method("org.freedesktop.ScreenSaver", out_signature="b")
    def GetActive(self):
        return False

    @dbus.service.method("org.freedesktop.ScreenSaver", out_signature="u")
    def GetSessionIdleTime(self):
        return dbus.UInt32(idle_ms)

    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class GnomeSaver(dbus.service.Object):
    def __init__(self):
        super().__init__(session, "/org/gnome/ScreenSaver")

    @dbus.service.method("org.gnome.ScreenSaver", out_signature="b")
    def GetActive(self):
        return False

    @dbus.service.signal("org.gnome.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


names = []
manager = session_object = fdo = gnome = None
if "no-logind" not in without:
    manager, session_object = Manager(), Session()
    names.append(dbus.service.BusName("org.freedesktop.login1", system))
if "no-saver" not in without:
    fdo, gnome = FdoSaver(), GnomeSaver()
    names.append(dbus.service.BusName("org.freedesktop.ScreenSaver", session))
    names.append(dbus.service.BusName("org.gnome.ScreenSaver", session))


class Control(dbus.service.Object):
    def __init__(self):
        super().__init__(session, "/control")

    @dbus.service.method("test.FakeDesktop", in_signature="b")
    def Sleep(self, start):
        manager.PrepareForSleep(start)

    @dbus.service.method("test.FakeDesktop")
    def LockSession(self):
        session_object.Lock()

    @dbus.service.method("test.FakeDesktop", in_signature="sb")
    def SaverActive(self, which, active):
        (gnome if which == "gnome" else fdo).ActiveChanged(active)

    @dbus.service.method("test.FakeDesktop", in_signature="u")
    def SetIdle(self, ms):
        global idle_ms
        idle_ms = ms


control = Control()
names.append(dbus.service.BusName("test.FakeDesktop", session))
event("ready")
GLib.MainLoop().run()
