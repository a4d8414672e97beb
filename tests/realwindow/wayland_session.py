"""A real Wayland compositor for the real-window tests: a headless Weston of
the test's own (its own runtime folder, socket and settings), with the
desktop shell and no panel, on a black background; and screenshots of it.
"""
import os
import shutil
import subprocess
import tempfile

from xsession import PATIENCE, Failure, check, stop, wait_for

BACKGROUND = (0, 0, 0)

# No panel (it would take a strip of the screen), a plain background to
# tell the window from, and no screen blanking while a test waits.
SETTINGS = """\
[core]
idle-time=0
[shell]
panel-position=none
background-color=0xff000000
"""


class WaylandSession:
    """A headless Weston drawing into memory (pixman) with its screenshot
    interface on (--debug), and the environment for programs shown on it:
    Qt's Wayland platform, nothing of an X display."""

    def __init__(self, width=1024, height=768):
        self.width, self.height = width, height
        self.runtime = tempfile.mkdtemp(prefix="wayland-session-")
        os.chmod(self.runtime, 0o700)
        settings = os.path.join(self.runtime, "weston.ini")
        with open(settings, "w") as out:
            out.write(SETTINGS)
        socket = "wayland-test"
        # Nothing of the caller's session: its display, its runtime folder,
        # and the settings a Wayland desktop gives Qt (decorations, scale).
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM",
                             "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "QT_SCALE_FACTOR",
                             "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR")
                and not k.startswith("QT_WAYLAND_")}
        base["XDG_RUNTIME_DIR"] = self.runtime
        # The mutex of the copies started here is theirs alone, as on an
        # X session of the tests' own (see XSession).
        objects = os.path.join(self.runtime, "objects")
        os.mkdir(objects, 0o700)
        base["WIN32_OBJECTS_DIR"] = objects
        self.log = tempfile.TemporaryFile()
        self.compositor = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", f"--socket={socket}",
             f"--width={width}", f"--height={height}", "--debug", f"--config={settings}"],
            env=base, stdout=self.log, stderr=self.log)
        self.env = dict(base, WAYLAND_DISPLAY=socket, QT_QPA_PLATFORM="wayland")
        try:
            # Up once its socket is there and the shell has drawn the
            # background: before that a screenshot shows nothing.
            wait_for("the compositor", lambda: self._running() and os.path.exists(
                os.path.join(self.runtime, socket)))
            wait_for("the desktop's background", self._background_drawn)
        except Failure:
            self.close()
            raise

    def _background_drawn(self):
        try:
            return self.screenshot().at(self.width // 2, self.height // 2) == BACKGROUND
        except Failure:
            return self._running() and False

    def _running(self):
        if self.compositor.poll() is not None:
            self.log.seek(0)
            raise Failure("weston ended: " + self.log.read().decode(errors="replace")[-2000:])
        return True

    def close(self):
        stop(self.compositor)
        shutil.rmtree(self.runtime, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()

    def screenshot(self):
        return Screenshot(self)


class Screenshot:
    """The whole output as weston-screenshooter writes it (a PNG in the
    folder it runs in), read back as RGB pixels."""

    def __init__(self, session):
        self.width = session.width
        with tempfile.TemporaryDirectory(dir=session.runtime) as folder:
            taken = subprocess.run(["weston-screenshooter"], cwd=folder, env=session.env,
                                   capture_output=True, text=True, timeout=PATIENCE)
            pictures = [name for name in os.listdir(folder) if name.endswith(".png")]
            check(taken.returncode == 0 and len(pictures) == 1,
                  f"weston-screenshooter wrote one picture: {taken.stderr.strip()}")
            self.pixels = subprocess.run(
                ["convert", os.path.join(folder, pictures[0]), "-depth", "8", "rgb:-"],
                capture_output=True, check=True, timeout=PATIENCE).stdout
        check(len(self.pixels) == session.width * session.height * 3,
              "the screenshot has the screen's size")

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])
