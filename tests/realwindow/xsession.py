"""A real X server (Xvfb) for the real-window tests, and what they do on it:
start programs, find and move windows, click, read pixels and the clipboard.
"""
import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PATIENCE = 60.0  # seconds for anything awaited; a passing wait returns early


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, probe, patience=PATIENCE, pause=0.1):
    """Polls probe() until it returns something true; returns that."""
    deadline = time.monotonic() + patience
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {patience:.0f} s waiting for {what}")
        time.sleep(pause)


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


class XSession:
    """An Xvfb on a display number of its own, and the environment for
    programs shown on it: with an objects folder of its own, so that the
    copies started on it share their mutex with each other and not with a
    copy the user runs meanwhile, nor with another test's."""

    def __init__(self, width=1024, height=768):
        self.width, self.height = width, height
        # Xvfb picks a free display number itself and writes it to the pipe
        # once it accepts clients: no race with other tests starting servers.
        # -noreset: without it the server starts afresh whenever its last
        # client leaves, and a program meets a server that is not there for a
        # moment.
        reader, writer = os.pipe()
        try:
            self.server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(writer), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(writer,))
        finally:
            os.close(writer)
        with os.fdopen(reader) as announced:
            number = announced.readline().strip()
        if not number.isdigit():
            stop(self.server)
            raise Failure("Xvfb did not start")
        self.objects = tempfile.mkdtemp(prefix="xsession-objects-")  # mode 0700
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        self.env["DISPLAY"] = f":{number}"
        self.env["WIN32_OBJECTS_DIR"] = self.objects

    def close(self):
        stop(self.server)
        shutil.rmtree(self.objects, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()

    def run(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True,
                              timeout=PATIENCE).stdout

    def windows(self, name):
        return self.run("xdotool", "search", "--name", f"^{name}$").split()

    def geometry(self, window):
        values = dict(line.split("=", 1)
                      for line in self.run("xdotool", "getwindowgeometry", "--shell", window).split())
        return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def click(self, x, y):
        self.run("xdotool", "mousemove", str(x), str(y), "click", "1")

    def keys(self, *keys):
        self.run("xdotool", "key", "--clearmodifiers", *keys)

    def clipboard(self):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                              capture_output=True, text=True, timeout=PATIENCE).stdout

    def copied(self, *keys):
        """What the keys (a copy command) put on the clipboard. The program
        takes them in its own time: the clipboard is cleared first and read
        until something new is there."""
        sentinel = f"(nothing copied yet {time.monotonic()})"
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=sentinel, env=self.env,
                       text=True, timeout=PATIENCE)
        self.keys(*keys)
        return wait_for("the copied text", lambda: (lambda text: text if text != sentinel else None)(
            self.clipboard()))

    def screenshot(self):
        return Screenshot(self)

    def focused(self):
        """The window that has the keyboard focus."""
        return self.run("xdotool", "getwindowfocus").strip()

    def sampler(self, points):
        return PixelSampler(self.env["DISPLAY"], points)


class DBusSession:
    """A D-Bus session of the test's own: a dbus-daemon in a process group of
    its own (the accessibility bus launcher it starts on demand, and what
    that starts, share the group and end with it). Nothing of it sees the
    caller's display or runtime folder: the launcher would otherwise
    register its bus on them. A program with DBUS_SESSION_BUS_ADDRESS set to
    its address and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 has Qt's
    accessibility bridge on, talking to this session's accessibility bus."""

    def __init__(self):
        self.runtime = tempfile.mkdtemp(prefix="screen-reader-")
        os.chmod(self.runtime, 0o700)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "HOME": os.environ.get("HOME", self.runtime),
                    "XDG_RUNTIME_DIR": self.runtime}
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.close()
            raise Failure("dbus-daemon did not start")
        # The accessibility bus up before any program looks for it (Qt's
        # bridge waits for it to appear; it does not start it).
        asked = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"],
            env=dict(self.env, DBUS_SESSION_BUS_ADDRESS=self.address), capture_output=True,
            text=True, timeout=PATIENCE)
        if asked.returncode != 0:
            self.close()
            raise Failure(f"no accessibility bus (at-spi2-core): {asked.stderr.strip()}")

    def close(self):
        try:
            os.killpg(self.daemon.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.daemon.pid, signal.SIGKILL)
            self.daemon.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)



class Program:
    """A program started on the session (the real mutexlamp), its output kept
    for the report of a failure."""

    def __init__(self, session, path, env=None, args=()):
        self.session = session
        self.output = tempfile.TemporaryFile()
        self.process = subprocess.Popen([path, *args], env=env or session.env, stdout=self.output,
                                        stderr=self.output)

    def wait_for_window(self, name="Form1", known=()):
        """Waits for a window called name that is not one of known; fails at
        once if the program ends first."""
        def new_window():
            check(self.process.poll() is None,
                  f"the program ended early with {self.process.returncode}")
            fresh = [w for w in self.session.windows(name) if w not in known]
            return fresh[0] if fresh else None
        return wait_for(f"the window {name}", new_window)

    def exit_code(self):
        """The program's exit code once it ends (after 'close', say)."""
        try:
            return self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after 'close'")

    def tail(self, size=4000):
        """The end of what the program wrote."""
        self.output.seek(0)
        return self.output.read().decode(errors="replace")[-size:]

    def stop(self):
        stop(self.process)

    def __enter__(self):
        return self

    def __exit__(self, kind, failure, trace):
        """Stops the program; when a check failed, shows what it wrote."""
        if kind is not None and issubclass(kind, (Failure, subprocess.SubprocessError)):
            sys.stderr.write(self.tail())
        self.stop()


class Screenshot:
    def __init__(self, session):
        self.width = session.width
        self.pixels = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"],
                                     env=session.env, capture_output=True,
                                     timeout=PATIENCE).stdout
        check(len(self.pixels) == session.width * session.height * 3,
              "the screenshot has the screen's size")

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])


class _XImage(ctypes.Structure):
    """The leading fields of Xlib's XImage: what reading one pixel needs."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class PixelSampler:
    """Reads a few pixels of the screen over and over, on a thread and an X
    connection of its own, until stopped: (time, [colour of each point]) a
    round. One 1x1 read per point straight from the server (libX11 through
    ctypes) takes well under a millisecond, where a screenshot takes tens."""

    PAUSE = 0.001  # seconds between rounds

    def __init__(self, display, points):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XGetSubImage.restype = ctypes.POINTER(_XImage)
        x11.XGetSubImage.argtypes = x11.XGetImage.argtypes + [
            ctypes.POINTER(_XImage), ctypes.c_int, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11, self.points = x11, points
        self.display = x11.XOpenDisplay(display.encode())
        check(self.display, f"an X connection to {display}")
        self.root = x11.XDefaultRootWindow(self.display)
        self.image = x11.XGetImage(self.display, self.root, 0, 0, 1, 1, ~0, 2)  # ZPixmap
        check(self.image and self.image.contents.bits_per_pixel == 32,
              "the screen read back at 32 bits a pixel")
        self.samples = []
        self.running = threading.Event()
        self.thread = None

    def colour(self, x, y):
        self.x11.XGetSubImage(self.display, self.root, x, y, 1, 1, ~0, 2, self.image, 0, 0)
        image = self.image.contents
        data = image.data
        order = "little" if image.byte_order == 0 else "big"  # LSBFirst, MSBFirst
        value = int.from_bytes(bytes(data[i] for i in range(4)), order)
        return tuple((value & mask) >> ((mask & -mask).bit_length() - 1)
                     for mask in (image.red_mask, image.green_mask, image.blue_mask))

    def _run(self):
        while self.running.is_set():
            self.samples.append((time.monotonic(), [self.colour(x, y) for x, y in self.points]))
            time.sleep(self.PAUSE)

    def start(self):
        self.running.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.running.clear()
        if self.thread is not None:
            self.thread.join()
        self.x11.XDestroyImage(self.image)
        self.x11.XCloseDisplay(self.display)
        self.display = None
        return self.samples
