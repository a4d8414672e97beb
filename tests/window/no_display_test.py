#!/usr/bin/env python3
"""The program where it cannot open a window: no display at all, a display
that no X server answers on, a window system whose toolkit plugin is not
installed. Each time it prints one line on stderr that says what is missing
and how to get it, and exits with 1: no abort, no core, none of the
toolkit's own advice. Where it can open its window, what the toolkit said on
the way up still reaches stderr.

Usage: no_display_test.py <path to mutexlamp>
"""
import os
import select
import subprocess
import sys
import tempfile
import time

PATIENCE = 60.0


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def unused_display():
    """A display number with no X server's socket or lock."""
    for number in range(4242, 4342):
        if not (os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock")):
            return f":{number}"
    raise Failure("no unused display number")


def environment(**settings):
    """The caller's environment without anything that names a window system
    or a desktop session, plus settings."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                        "QT_DEBUG_PLUGINS", "QT_LOGGING_RULES")}
    env.update(settings)
    return env


NOWHERE = unused_display()
CASES = [
    # (what, environment, words the line must hold)
    ("no display", environment(), ["no display", "DISPLAY", "WAYLAND_DISPLAY", "desktop session"]),
    ("a display nobody answers on", environment(DISPLAY=NOWHERE),
     ["cannot open the display", f'"{NOWHERE}"', "set DISPLAY"]),
    ("a window system not installed", environment(QT_QPA_PLATFORM="no-such-system"),
     ['"no-such-system"', "QT_QPA_PLATFORM", "not installed"]),
]


def refused(program, what, env, words):
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run([program], env=env, cwd=folder, capture_output=True, text=True,
                                timeout=PATIENCE)
        lines = result.stderr.splitlines()
        check(result.returncode == 1,
              f"{what}: exit code 1, found {result.returncode} (stderr: {result.stderr!r})")
        check(len(lines) == 1, f"{what}: one line on stderr, found {lines}")
        line = lines[0]
        check(line.startswith("mutexlamp: "), f"{what}: the line names the program: {line!r}")
        for word in words:
            check(word in line, f"{what}: the line says {word!r}: {line!r}")
        check("Reinstalling" not in line and "plugin" not in line.lower(),
              f"{what}: none of the toolkit's advice: {line!r}")
        check(result.stdout == "", f"{what}: nothing on stdout, found {result.stdout!r}")
        check(os.listdir(folder) == [], f"{what}: no core or other file left: {os.listdir(folder)}")
        print(f"PASS: {what}: {line}")


def toolkit_messages_kept(program):
    """Where the window opens (here on the offscreen platform), the toolkit's
    messages from its start still come out."""
    env = environment(QT_QPA_PLATFORM="offscreen", QT_DEBUG_PLUGINS="1")
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    try:
        said = b""
        deadline = time.monotonic() + PATIENCE
        while b"offscreen" not in said.lower():
            check(time.monotonic() < deadline,
                  f"the toolkit's plugin messages reach stderr; found {said[-2000:]!r}")
            ready, _, _ = select.select([process.stderr], [], [], 1.0)
            if ready:
                chunk = os.read(process.stderr.fileno(), 65536)
                check(chunk or process.poll() is None,
                      f"the program ended early with {process.poll()}: {said[-2000:]!r}")
                said += chunk
        check(process.poll() is None, "the program runs on the offscreen platform")
        print("PASS: the toolkit's start-up messages reach stderr when the window opens")
    finally:
        process.kill()
        process.wait()


def main(program):
    try:
        for what, env, words in CASES:
            refused(program, what, env, words)
        toolkit_messages_kept(program)
        return 0
    except (Failure, subprocess.SubprocessError) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
