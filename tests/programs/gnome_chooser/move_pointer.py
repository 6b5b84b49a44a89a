#!/usr/bin/python3
"""Moves the desktop's pointer as a user's mouse would, through mutter's
remote-desktop API, to places the caller names.

Usage: move_pointer.py
Reads "X Y" lines on standard input (stage coordinates: the first monitor's
top-left corner is 0,0) and answers each with "at X Y" once mutter has taken
the move. Exits 0 at the end of its input, which also removes its pointer.
Run it with the desktop's session bus in DBUS_SESSION_BUS_ADDRESS.

The session lives as long as this program: mutter shows a pointer only while
a pointing device exists, and the remote-desktop session's virtual pointer is
the only one a headless desktop has. Mutter 43 places that pointer at a
given point only within one of the session's own screen casts (relative
moves need none, but start from wherever the pointer is): the session casts
the area of the stage it moves in, a cast nobody reads.
"""

import sys

from gi.repository import Gio, GLib

# A shell under heavy load can take seconds to answer.
CALL_TIMEOUT_MS = 20000
# The stage's area the pointer moves in: both virtual monitors of the
# desktop (1280x720 at 0,0 and 800x600 at 1280,0).
AREA = (0, 0, 2080, 720)


def call(bus, name, path, interface, method, args=None, reply="()"):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType.new(reply),
                         Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    remote = "org.gnome.Mutter.RemoteDesktop"
    (desktop,) = call(bus, remote, "/org/gnome/Mutter/RemoteDesktop", remote, "CreateSession", None, "(o)")
    (session_id,) = call(bus, remote, desktop, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (remote + ".Session", "SessionId")), "(v)")
    cast_name = "org.gnome.Mutter.ScreenCast"
    (cast,) = call(bus, cast_name, "/org/gnome/Mutter/ScreenCast", cast_name, "CreateSession",
                   GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)), "(o)")
    (stream,) = call(bus, cast_name, cast, cast_name + ".Session", "RecordArea",
                     GLib.Variant("(iiiia{sv})", AREA + ({},)), "(o)")
    call(bus, remote, desktop, remote + ".Session", "Start")
    try:
        for line in sys.stdin:
            x, y = (float(v) for v in line.split())
            call(bus, remote, desktop, remote + ".Session", "NotifyPointerMotionAbsolute",
                 GLib.Variant("(sdd)", (stream, x - AREA[0], y - AREA[1])))
            print("at %g %g" % (x, y), flush=True)
    finally:
        try:
            call(bus, remote, desktop, remote + ".Session", "Stop")
        except GLib.Error:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
