#!/usr/bin/env python3
"""The real program on a real X server (Xvfb), driven by real clicks.

Started with a lone "--" (the end of the options), the window "Form1"
appears at its place; a screenshot shows the yellow lamp
with its black outline, the empty log pane and the three buttons with their
captions; a click on "close" ends the process with exit code 0.

First, what every real-window test stands on: the programs started on an X
session of the tests' own share their mutex only with each other. A holder
of "MyMutex" in the folder the caller's environment names (as a user's shell
may, or where a copy the user runs keeps it) is not seen from the session
(win32_helper "exists" makes the name afresh there).

Usage: realwindow_test.py <path to mutexlamp> <path to win32_helper>
"""
import os
import subprocess
import sys
import tempfile

from xsession import PATIENCE, Failure, Program, XSession, check, wait_for

# The layout: the window's outer frame, and the controls in its client area.
WINDOW = (220, 102, 445, 392)
LAMP = (352, 32, 65, 65)
MEMO = (0, 0, 225, 337)
BUTTONS = {"start": (232, 0, 75, 41), "stop": (232, 48, 75, 41), "close": (232, 96, 75, 41)}

YELLOW, BLACK, WHITE = (255, 255, 0), (0, 0, 0), (255, 255, 255)


def session_has_its_own_mutex(helper):
    with tempfile.TemporaryDirectory(prefix="callers-objects-") as callers:
        os.chmod(callers, 0o700)
        # As a user's shell may name a folder for every copy the user runs.
        before = os.environ.get("WIN32_OBJECTS_DIR")
        os.environ["WIN32_OBJECTS_DIR"] = callers
        outside = dict(os.environ)
        holder = subprocess.Popen([helper, "hold-until-released", "MyMutex"], env=outside,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            said = holder.stdout.readline().strip()
            check(said == "locked", f"a holder of MyMutex outside the session, it said {said!r}")
            with XSession() as session:
                made = subprocess.run([helper, "exists", "MyMutex"], env=dict(session.env),
                                      timeout=PATIENCE).returncode
                seen = subprocess.run([helper, "exists", "MyMutex"], env=outside,
                                      timeout=PATIENCE).returncode
            check(seen == 0, f"the holder's MyMutex seen from its own folder (exists said {seen})")
            check(made == 1, "MyMutex made afresh on the session, beside a holder outside it "
                             f"(exists said {made}, 0 meaning it was the holder's)")
        finally:
            holder.stdin.close()
            holder.wait(timeout=PATIENCE)
            if before is None:
                del os.environ["WIN32_OBJECTS_DIR"]
            else:
                os.environ["WIN32_OBJECTS_DIR"] = before


def main(program, helper):
    try:
        session_has_its_own_mutex(helper)
        # Started as a launcher or script may start it, with "--" to end
        # the options: the window opens all the same.
        with XSession() as session, Program(session, program, args=["--"]) as app:
            window = app.wait_for_window()

            # No window manager runs here: the client area is the whole window.
            check(session.geometry(window) == WINDOW,
                  f"the window at {WINDOW}, found {session.geometry(window)}")
            left, top = WINDOW[0], WINDOW[1]

            def painted():
                shot = session.screenshot()
                lamp_middle = (left + LAMP[0] + LAMP[2] // 2, top + LAMP[1] + LAMP[3] // 2)
                return shot if shot.at(*lamp_middle) == YELLOW else None
            shot = wait_for("the yellow lamp", painted)

            def client(x, y):
                return shot.at(left + x, top + y)

            # The lamp: yellow inside a one-pixel black outline, on the window's colour.
            lx, ly, lw, lh = LAMP
            for x, y in [(lx, ly + 32), (lx + lw - 1, ly + 32), (lx + 32, ly), (lx + 32, ly + lh - 1)]:
                check(client(x, y) == BLACK, f"the lamp's outline at {x},{y}, found {client(x, y)}")
            for x, y in [(lx + 1, ly + 32), (lx + lw - 2, ly + 32), (lx + 32, ly + 1), (lx + 10, ly + 50)]:
                check(client(x, y) == YELLOW, f"the lamp yellow at {x},{y}, found {client(x, y)}")
            background = client(lx - 5, ly + 32)
            check(background not in (BLACK, YELLOW, WHITE) and client(lx + lw + 5, ly + 32) == background,
                  f"the window's colour around the lamp, found {background}")

            # The log pane: white and empty (its scroll bar runs down the right edge).
            mx, my, mw, mh = MEMO
            blank = all(client(x, y) == WHITE
                        for x in range(mx + 6, mx + mw - 30, 3) for y in range(my + 6, my + mh - 6, 3))
            check(blank, "the log pane white and empty")
            check(client(mx + mw + 2, my + 100) == background, "the window's colour right of the pane")

            # Three buttons 48 pixels apart, each with a caption drawn in its middle
            # (dark pixels), and the window's colour in the gaps between them.
            for caption, (bx, by, bw, bh) in BUTTONS.items():
                dark = sum(1 for x in range(bx + 10, bx + bw - 10) for y in range(by + 10, by + bh - 10)
                           if sum(client(x, y)) < 300)
                check(dark >= 15, f"the caption of '{caption}' drawn ({dark} dark pixels)")
                check(client(bx + bw // 2, by + bh + 3) == background,
                      f"the window's colour below '{caption}'")
                edge = client(bx, by + bh // 2)
                check(edge != background, f"the edge of '{caption}' drawn, found {edge}")

            # "close", clicked where the screen shows it.
            bx, by, bw, bh = BUTTONS["close"]
            session.click(left + bx + bw // 2, top + by + bh // 2)
            code = app.exit_code()
            check(code == 0, f"exit code 0 after 'close', found {code}")
            print("PASS: Form1 shown as laid out; 'close' ended the program with exit code 0")
            return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
