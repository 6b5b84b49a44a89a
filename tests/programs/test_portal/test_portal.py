#!/usr/bin/python3
"""A screen-cast portal backend for the Wayland backend's tests.

xdg-desktop-portal loads it through tamseltest.portal (XDG_DESKTOP_PORTAL_DIR
names this folder, XDG_CURRENT_DESKTOP=tamseltest). It answers SelectSources
and Start without a dialog and hands out the PipeWire node of the test source.

Everything goes through the control directory named by its only argument:
  node      the source's node id (written by tamsel_pw_source)
  geometry  "x,y,w,h" of the output a chooser would pick (default 0,0,320,240)
  next      one-shot commands for the next Start, one per line, removed when
            read: "cancel" (the user cancels the chooser), "pick x,y,w,h" (the
            user picks another output), "close-after S" (the user ends the
            screen cast S seconds after it started), "hold S" (the chooser stays
            open S seconds before the answer), "no-position" (the reply leaves the
            monitor stream's position out, as KDE Plasma 5.27 does)
  log       what the backend was asked, one line per call, appended
  cursor-modes  the cursor modes offered (AvailableCursorModes; default 7,
            all of them), read as the front end starts, which asks once
"""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.tamseltest"
SCREENCAST = "org.freedesktop.impl.portal.ScreenCast"
SESSION = "org.freedesktop.impl.portal.Session"
REQUEST = "org.freedesktop.impl.portal.Request"
RESTORE_VENDOR = "tamseltest"

control = sys.argv[1]


def read(name, default=""):
    try:
        with open(os.path.join(control, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def log(line):
    with open(os.path.join(control, "log"), "a") as f:
        f.write(line + "\n")


def take_commands():
    path = os.path.join(control, "next")
    try:
        with open(path) as f:
            lines = [l.strip() for l in f if l.strip()]
        os.unlink(path)
        return lines
    except OSError:
        return []


def rect(text):
    x, y, w, h = (int(v) for v in text.split(","))
    return x, y, w, h


class Session(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.closed = False
        self.types = 1

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        log("session-close-by-client")
        self.end()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass

    def end(self):
        if not self.closed:
            self.closed = True
            self.remove_from_connection()

    def close_by_user(self):
        if not self.closed:
            log("session-closed-by-user")
            self.Closed()
            self.end()
        return False


class Request(dbus.service.Object):
    """A pending Start: the front end closes it when the client withdraws it."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.closed = False

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        log("request-close")
        self.end()

    def end(self):
        if not self.closed:
            self.closed = True
            self.remove_from_connection()


class ScreenCast(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus = bus
        self.sessions = {}

    @dbus.service.method(SCREENCAST, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.sessions[str(session_handle)] = Session(self.bus, session_handle)
        log("create")
        return 0, {"session_id": dbus.String("tamseltest")}

    @dbus.service.method(SCREENCAST, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectSources(self, handle, session_handle, app_id, options):
        session = self.sessions.get(str(session_handle))
        restore = options.get("restore_data")
        restored = "none" if restore is None else "%s:%s" % (restore[0], restore[2])
        session.types = int(options.get("types", 1))
        log("select types=%d cursor=%d persist=%d restore=%s" % (
            session.types, int(options.get("cursor_mode", 0)),
            int(options.get("persist_mode", 0)), restored))
        return 0, {}

    @dbus.service.method(SCREENCAST, in_signature="oossa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def Start(self, handle, session_handle, app_id, parent_window, options, reply, error):
        commands = take_commands()
        request = Request(self.bus, handle)
        hold = [float(c[5:]) for c in commands if c.startswith("hold ")]
        if hold:
            log("start held %g s" % hold[0])
            GLib.timeout_add(int(hold[0] * 1000), lambda: self.answer(session_handle, request, commands, reply))
        else:
            self.answer(session_handle, request, commands, reply)

    def answer(self, session_handle, request, commands, reply):
        withdrawn = request.closed
        request.end()
        session = self.sessions.get(str(session_handle))
        if withdrawn or session is None or session.closed:
            log("start withdrawn")
            reply(dbus.UInt32(2), dbus.Dictionary({}, signature="sv"))
            return False
        if "cancel" in commands:
            log("start cancelled")
            reply(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            return False
        geometry = rect(read("geometry", "0,0,320,240"))
        for c in commands:
            if c.startswith("pick "):
                geometry = rect(c[5:])
            if c.startswith("close-after "):
                GLib.timeout_add(int(float(c[12:]) * 1000), session.close_by_user)
        node = int(read("node", "0"))
        x, y, w, h = geometry
        props = {"size": dbus.Struct((dbus.Int32(w), dbus.Int32(h)), signature="ii"),
                 "source_type": dbus.UInt32(session.types)}
        if session.types == 1 and "no-position" not in commands:
            props["position"] = dbus.Struct((dbus.Int32(x), dbus.Int32(y)), signature="ii")
        streams = dbus.Array([dbus.Struct((dbus.UInt32(node), dbus.Dictionary(props, signature="sv")),
                                          signature="ua{sv}")], signature="(ua{sv})")
        log("start node=%d geometry=%d,%d,%d,%d" % (node, x, y, w, h))
        restore = dbus.Struct((dbus.String(RESTORE_VENDOR), dbus.UInt32(1),
                               dbus.String("%d,%d,%d,%d" % geometry, variant_level=1)), signature="suv")
        reply(dbus.UInt32(0), dbus.Dictionary({"streams": streams, "persist_mode": dbus.UInt32(2),
                                               "restore_data": restore}, signature="sv"))
        return False

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != SCREENCAST:
            return {}
        return {"AvailableSourceTypes": dbus.UInt32(3),
                "AvailableCursorModes": dbus.UInt32(int(read("cursor-modes", "7"))),
                "version": dbus.UInt32(4)}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = ScreenCast(bus)
    name = dbus.service.BusName(BUS_NAME, bus)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 2, loop.quit)
    log("ready")
    loop.run()
    del name, portal


if __name__ == "__main__":
    main()
