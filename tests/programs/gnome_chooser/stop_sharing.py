#!/usr/bin/python3
"""Ends the desktop's screen sharing as a user would: presses the shell's
"Stop Screen Sharing" button in the top bar.

Usage: stop_sharing.py [TIMEOUT_SECONDS]
Exits 0 once pressed, 1 when the button did not show within the timeout
(default 20 s). Run it with the desktop's session bus in
DBUS_SESSION_BUS_ADDRESS.

The button is found through AT-SPI, but it offers no accessible action and
answers only a pointer press or a touch, so the press comes from a pointer of
mutter's remote-desktop API. That API places its pointer only within one of
its own screen casts: a cast of the button's own area. The button's extents
count only while it shows: hidden, it keeps a stale place and size (beside
the top bar's right end), where a press does nothing. It also stays shown
for 5 s after the last cast ends, and the remote-desktop session raises it
too, so a shown button does not prove that a cast runs: run this while the
cast to end is running.
"""

import sys

import pyatspi
from gi.repository import Gio, GLib

from accessible_tree import apps, find_all, showing, wait_for

NAME = "Stop Screen Sharing"
BTN_LEFT = 0x110
# A shell under heavy load can take seconds to answer.
CALL_TIMEOUT_MS = 20000


def is_stop_button(node):
    return node.name == NAME and showing(node)


def shown_button_area():
    """The button's extents (x, y, width, height) in the stage, once it shows."""
    for app in apps("gnome-shell"):
        button = next(find_all(app, is_stop_button), None)
        if button is None:
            return None
        box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (box.x, box.y, box.width, box.height) if box.width > 0 and box.height > 0 else None
    return None


def call(bus, path, interface, method, args=None, reply="()"):
    return bus.call_sync("org.gnome.Mutter." + interface.split(".")[0], path,
                         "org.gnome.Mutter." + interface, method, args,
                         GLib.VariantType.new(reply), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()


def press(area):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    x, y, width, height = area
    (desktop,) = call(bus, "/org/gnome/Mutter/RemoteDesktop", "RemoteDesktop", "CreateSession", None, "(o)")
    (session_id,) = bus.call_sync("org.gnome.Mutter.RemoteDesktop", desktop, "org.freedesktop.DBus.Properties",
                                  "Get", GLib.Variant("(ss)", ("org.gnome.Mutter.RemoteDesktop.Session",
                                                               "SessionId")),
                                  GLib.VariantType.new("(v)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()
    (cast,) = call(bus, "/org/gnome/Mutter/ScreenCast", "ScreenCast", "CreateSession",
                   GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)), "(o)")
    (stream,) = call(bus, cast, "ScreenCast.Session", "RecordArea",
                     GLib.Variant("(iiiia{sv})", (x, y, width, height, {})), "(o)")
    call(bus, desktop, "RemoteDesktop.Session", "Start")
    call(bus, desktop, "RemoteDesktop.Session", "NotifyPointerMotionAbsolute",
         GLib.Variant("(sdd)", (stream, width / 2, height / 2)))
    call(bus, desktop, "RemoteDesktop.Session", "NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, True)))
    # The press stopped every screen cast, this session's own among them: the
    # release and the stop may find it gone.
    for method, args in (("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, False))), ("Stop", None)):
        try:
            call(bus, desktop, "RemoteDesktop.Session", method, args)
        except GLib.Error:
            pass


def main():
    timeout = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    area = wait_for(shown_button_area, timeout)
    if area is None:
        print("no %s button showed within %g s" % (NAME, timeout), file=sys.stderr)
        return 1
    press(area)
    return 0


if __name__ == "__main__":
    sys.exit(main())
