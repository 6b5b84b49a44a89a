#!/usr/bin/python3
"""Answers GNOME's screen-cast chooser as a user would, through AT-SPI.

Usage: answer_chooser.py ACTION [TIMEOUT_SECONDS]
  share N     select the N-th monitor of the list (from 0), tick "Remember
              this selection" and press Share
  pick TITLE  select the window of that title in the window list, tick
              "Remember this selection" and press Share
  cancel      press Cancel
  wait        only wait until the chooser is showing
Exits 0 once done, 1 when no chooser showed within the timeout (default 20 s).
Run it with the desktop's session bus in DBUS_SESSION_BUS_ADDRESS.
"""

import sys
import time

import pyatspi

from accessible_tree import apps, children, find_all, showing, wait_for

APP = "xdg-desktop-portal-gnome"


def chooser():
    for app in apps(APP):
        for window in children(app):
            if showing(window) and any(True for _ in find_all(window, lambda n: is_button(n, "Share"))):
                return window
    return None


def is_button(node, label):
    # GTK 4 names a button by its mnemonic and its label: "_Share Share".
    name = node.name or ""
    return node.getRoleName() == "push button" and (name == label or name.endswith(" " + label))


def act(node, *names):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in names:
            action.doAction(i)
            return
    raise RuntimeError("%s %r has none of the actions %s" % (node.getRoleName(), node.name, names))


def button(window, name):
    for node in find_all(window, lambda n: is_button(n, name)):
        return node
    raise RuntimeError("no %s button" % name)


def find_row(window, what, value):
    """The chooser's list and the place in it of the row to select, or None
    while the list does not show that row (it is filled after the chooser
    shows)."""
    lists = list(find_all(window, lambda n: n.getRoleName() == "list"))
    if not lists:
        return None
    rows = list(children(lists[0]))
    if what == "share":
        index = int(value)
        return (lists[0], index) if index < len(rows) else None
    # A window's row is named by its title.
    for index, row in enumerate(rows):
        if (row.name or "") == value:
            return lists[0], index
    return None


def main():
    what = sys.argv[1]
    takes_value = what in ("share", "pick")
    rest = sys.argv[3:] if takes_value else sys.argv[2:]
    timeout = float(rest[0]) if rest else 20
    window = wait_for(chooser, timeout)
    if window is None:
        print("no chooser showed within %g s" % timeout, file=sys.stderr)
        return 1
    if what == "wait":
        return 0
    if what == "cancel":
        act(button(window, "Cancel"), "click", "activate")
        return 0
    # GTK 4 gives the list's rows no actions: they are picked through the
    # list's selection, as a screen reader does.
    found = wait_for(lambda: find_row(window, what, sys.argv[2]), 10)
    if found is None:
        print("the chooser lists no %s %s" % ("monitor" if what == "share" else "window", sys.argv[2]),
              file=sys.stderr)
        return 1
    rows, index = found
    rows.querySelection().selectChild(index)
    for box in find_all(window, lambda n: n.getRoleName() in ("check box", "toggle button")):
        if not box.getState().contains(pyatspi.STATE_CHECKED):
            act(box, "click", "activate", "toggle")
    share = button(window, "Share")
    for _ in range(50):
        if share.getState().contains(pyatspi.STATE_SENSITIVE):
            break
        time.sleep(0.1)
    act(share, "click", "activate")
    return 0


if __name__ == "__main__":
    sys.exit(main())
