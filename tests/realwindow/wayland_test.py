#!/usr/bin/env python3
"""The real program on a Wayland compositor (a headless Weston), where the
toolkit draws the window's decorations itself.

The window with its decorations measures the layout's outer size (445x392,
within 3 px), as under an X11 window manager, and its client area is that
size less the decorations: no band of the window's colour under the log
pane beyond what the layout leaves there. The window tells the compositor
its application ID, the name of its desktop entry, by which the compositor
finds the entry's name and icon (read from the client's side of the
protocol, WAYLAND_DEBUG).

Usage: wayland_test.py <path to mutexlamp> <ID of its desktop entry>
"""
import re
import sys

from wayland_session import BACKGROUND, WaylandSession
from xsession import Failure, Program, check, wait_for

OUTER = (445, 392)            # the layout's Width and Height
LAMP = (352, 32, 65, 65)      # in the client area; a one-pixel black outline
MEMO_HEIGHT = 337
TOLERANCE = 3
YELLOW = (255, 255, 0)


def bounding_box(shot, area, wanted):
    """The bounding box (left, top, right, bottom, inclusive) of the pixels
    in area (the same) for which wanted(pixel) holds, or None."""
    box = None
    for y in range(area[1], area[3] + 1):
        row = [x for x in range(area[0], area[2] + 1) if wanted(shot.at(x, y))]
        if row:
            l, t, r, b = box or (row[0], y, row[-1], y)
            box = (min(l, row[0]), t, max(r, row[-1]), y)
    return box


def window_box(shot, width, height):
    """Where anything but the desktop's background is: the window with its
    decorations (nothing else is on this desktop)."""
    box = None
    for y in range(height):
        row = shot.pixels[y * width * 3:(y + 1) * width * 3]
        first = len(row) - len(row.lstrip(b"\0"))
        if first == len(row):
            continue
        last = len(row.rstrip(b"\0")) - 1
        l, r = first // 3, last // 3
        t = box[1] if box else y
        box = (min(box[0], l) if box else l, t, max(box[2], r) if box else r, y)
    return box


def measure(session):
    """The window's outer box, its client area's origin (from the lamp) and
    the height of the band under the log pane, once the window is drawn and
    still."""
    def drawn():
        shot = session.screenshot()
        box = window_box(shot, session.width, session.height)
        if box is None:
            return None
        # The lamp: the yellow in the window's right half (the icon in the
        # title has some too).
        l, t, r, b = box
        lamp = bounding_box(shot, (l + 250, t, r, b), lambda p: p == YELLOW)
        return (shot, box, lamp) if lamp else None

    previous = None

    def still():
        nonlocal previous
        current = drawn()
        settled = current and previous and current[1:] == previous[1:]
        previous = current
        return current if settled else None

    shot, box, lamp = wait_for("the window drawn and still", still, pause=0.5)
    # The lamp's yellow starts one pixel inside its outline.
    origin = (lamp[0] - LAMP[0] - 1, lamp[1] - LAMP[1] - 1)
    colour = shot.at(origin[0] + LAMP[0] - 5, origin[1] + LAMP[1] + 32)
    check(colour not in (BACKGROUND, YELLOW, (255, 255, 255)),
          f"the window's colour beside the lamp, found {colour}")
    # The band under the log pane: the rows of the window's colour from the
    # window's lower edge up to the pane's border (the decoration's lower
    # edge has the window's colour too).
    x, y = origin[0] + 100, box[3]
    while y > origin[1] and shot.at(x, y) == colour:
        y -= 1
    return box, origin, box[3] - y


def main(program, app_id):
    try:
        with WaylandSession(1024, 768) as session, \
                Program(session, program, env=dict(session.env, WAYLAND_DEBUG="client")) as app:
            box, origin, band = measure(session)
            check(app.process.poll() is None, "the program still runs")
            app.output.seek(0)
            named = re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)',
                               app.output.read().decode(errors="replace"))
            check(named == [app_id], f"the window's application ID is {app_id!r} (its desktop "
                  f"entry), found {named}")
            left, top, right, bottom = box
            width, height = right - left + 1, bottom - top + 1
            title = origin[1] - top
            print(f"outer {width}x{height}; client area from {origin[0] - left},{title} inside it; "
                  f"{band} px under the log pane down to the window's edge")
            check(abs(width - OUTER[0]) <= TOLERANCE and abs(height - OUTER[1]) <= TOLERANCE,
                  f"the window with its decorations {OUTER[0]}x{OUTER[1]}, found {width}x{height}")
            room = OUTER[1] - title - MEMO_HEIGHT
            check(band <= room + TOLERANCE,
                  f"under the log pane the {room} px the layout leaves below the title, "
                  f"found {band} px")
            print(f"PASS: the window with its decorations as laid out, application ID {app_id}")
            return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
