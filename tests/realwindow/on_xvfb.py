"""Runs a command on an X server of its own (Xvfb, as the real-window tests
use it) and exits with its exit code: for in-process tests that need the X11
platform rather than the offscreen one.

    on_xvfb.py [--screen WIDTHxHEIGHT] [--accessibility-bus] <command> [<argument>...]

--screen gives the server's screen that size (else Xvfb's usual 1024x768).

With --accessibility-bus the command also gets a D-Bus session of its own
with the accessibility bus on it, and Qt's accessibility bridge on
(QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1): as when a screen reader runs, but on
nobody's desktop.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
import subprocess  # noqa: E402

from xsession import DBusSession, XSession  # noqa: E402


def main(command, accessibility, screen):
    with XSession(*screen) as session:
        env = dict(session.env)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        if not accessibility:
            return subprocess.run(command, env=env).returncode
        bus = DBusSession()
        try:
            env.update(DBUS_SESSION_BUS_ADDRESS=bus.address, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
            return subprocess.run(command, env=env).returncode
        finally:
            bus.close()


if __name__ == "__main__":
    arguments = sys.argv[1:]
    screen = (1024, 768)
    if arguments[:1] == ["--screen"] and len(arguments) > 1:
        width, _, height = arguments[1].partition("x")
        if not (width.isdigit() and height.isdigit()):
            sys.exit(__doc__)
        screen = (int(width), int(height))
        arguments = arguments[2:]
    accessibility = bool(arguments) and arguments[0] == "--accessibility-bus"
    if accessibility:
        arguments = arguments[1:]
    if not arguments:
        sys.exit(__doc__)
    sys.exit(main(arguments, accessibility, screen))
