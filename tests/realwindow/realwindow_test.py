#!/usr/bin/env python3
"""The real program on a real X server (Xvfb), driven by real clicks.

Started with a lone "--" (the end of the options), the window "Form1"
appears at its place; a screenshot shows the yellow lamp
with its black outline, the empty log pane and the three buttons with their
captions; a click on "close" ends the process with exit code 0.

Usage: realwindow_test.py <path to mutexlamp>
"""
import sys

from xsession import Failure, Program, XSession, check, wait_for

# The layout: the window's outer frame, and the controls in its client area.
WINDOW = (220, 102, 445, 392)
LAMP = (352, 32, 65, 65)
MEMO = (0, 0, 225, 337)
BUTTONS = {"start": (232, 0, 75, 41), "stop": (232, 48, 75, 41), "close": (232, 96, 75, 41)}

YELLOW, BLACK, WHITE = (255, 255, 0), (0, 0, 0), (255, 255, 255)


def main(program):
    try:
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
    sys.exit(main(sys.argv[1]))
