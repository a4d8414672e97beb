#!/usr/bin/env python3
"""The real program on a real X server (Xvfb), driven by real clicks.

The window "Form1" appears at its place; a screenshot shows the yellow lamp
with its black outline, the empty log pane and the three buttons with their
captions; a click on "close" ends the process with exit code 0.

Usage: realwindow_test.py <path to mutexlamp>
"""
import os
import subprocess
import sys
import tempfile
import time

PATIENCE = 60.0  # seconds for anything awaited; a passing wait returns early
SCREEN_W, SCREEN_H = 1024, 768

# The layout: the window's outer frame, and the controls in its client area.
WINDOW = (220, 102, 445, 392)
LAMP = (352, 32, 65, 65)
MEMO = (0, 0, 225, 337)
BUTTONS = {"start": (232, 0, 75, 41), "stop": (232, 48, 75, 41), "close": (232, 96, 75, 41)}

YELLOW, BLACK, WHITE = (255, 255, 0), (0, 0, 0), (255, 255, 255)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, probe, patience=PATIENCE):
    """Polls probe() until it returns something true; returns that."""
    deadline = time.monotonic() + patience
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.1)


def start_xvfb():
    """An Xvfb on the first free display number from 90 up."""
    for number in range(90, 190):
        if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        # -noreset: without it the server starts afresh whenever its last
        # client leaves, such as the probe below, and the program meets a
        # server that is not there for a moment.
        server = subprocess.Popen(
            ["Xvfb", f":{number}", "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp",
             "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready once it answers a client (its socket alone comes earlier).
        env = dict(os.environ, DISPLAY=f":{number}")
        deadline = time.monotonic() + PATIENCE
        while server.poll() is None and time.monotonic() < deadline:
            if os.path.exists(f"/tmp/.X11-unix/X{number}") and subprocess.run(
                    ["xdotool", "getdisplaygeometry"], env=env, capture_output=True,
                    timeout=PATIENCE).returncode == 0:
                return server, f":{number}"
            time.sleep(0.05)
        stop(server)  # taken meanwhile, or not starting: try the next number
    raise Failure("no free display for Xvfb")


def stop(process):
    """Ends the process: politely first (Xvfb then removes its lock and socket)."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run(env, *command):
    return subprocess.run(command, env=env, capture_output=True, text=True,
                          timeout=PATIENCE).stdout


def find_window(env):
    ids = run(env, "xdotool", "search", "--name", "^Form1$").split()
    return ids[0] if ids else None


def geometry(env, window):
    values = dict(line.split("=", 1)
                  for line in run(env, "xdotool", "getwindowgeometry", "--shell", window).split())
    return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))


class Screenshot:
    def __init__(self, env):
        self.pixels = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"],
                                     env=env, capture_output=True, timeout=PATIENCE).stdout
        check(len(self.pixels) == SCREEN_W * SCREEN_H * 3, "the screenshot has the screen's size")

    def at(self, x, y):
        i = (y * SCREEN_W + x) * 3
        return tuple(self.pixels[i:i + 3])


def main(program):
    server = app = None
    log = tempfile.TemporaryFile()
    try:
        server, display = start_xvfb()
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["DISPLAY"] = display
        app = subprocess.Popen([program], env=env, stdout=log, stderr=log)

        def window_or_exit():
            check(app.poll() is None, f"the program ended early with {app.returncode}")
            return find_window(env)
        window = wait_for("the window Form1", window_or_exit)

        # No window manager runs here: the client area is the whole window.
        check(geometry(env, window) == WINDOW,
              f"the window at {WINDOW}, found {geometry(env, window)}")
        left, top = WINDOW[0], WINDOW[1]

        def painted():
            shot = Screenshot(env)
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
        run(env, "xdotool", "mousemove", str(left + bx + bw // 2), str(top + by + bh // 2),
            "click", "1")
        try:
            code = app.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after 'close'")
        check(code == 0, f"exit code 0 after 'close', found {code}")
        print("PASS: Form1 shown as laid out; 'close' ended the program with exit code 0")
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        log.seek(0)
        sys.stderr.write(log.read().decode(errors="replace")[-4000:])
        return 1
    finally:
        stop(app)
        stop(server)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
