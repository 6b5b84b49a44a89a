"""Walking a desktop program's accessibility tree (AT-SPI), shared by the
user actions here. Nodes can vanish while they are read: a node that cannot
be read counts as absent."""

import time

import pyatspi


def children(node):
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield child


def find_all(node, keep, depth=0):
    if depth > 30:
        return
    if keep(node):
        yield node
    for child in children(node):
        yield from find_all(child, keep, depth + 1)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def apps(name):
    """The running programs of that name on the accessibility bus."""
    return [app for app in children(pyatspi.Registry.getDesktop(0)) if (app.name or "") == name]


def wait_for(look, timeout):
    """What look() returns once it returns something, or None after timeout
    seconds."""
    deadline = time.monotonic() + timeout
    while True:
        found = look()
        if found is not None or time.monotonic() >= deadline:
            return found
        time.sleep(0.1)
