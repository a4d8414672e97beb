#!/usr/bin/env python3
"""The program where it cannot open a window: no display at all, a display
that no X server answers on, a window system whose toolkit plugin is not
installed. Each time it prints one line on stderr that says what is missing
and how to get it, and exits with 1: no abort, no core, none of the
toolkit's own advice. Where it can open its window, what the toolkit said on
the way up still reaches stderr.

Its command line, without a display and where a window could open (the
offscreen platform, where a program that opened one would keep running):
--help and --version print on stdout and exit 0; an argument that the
toolkit does not take is one line on stderr naming it and pointing to
--help, exit 2.

Usage: no_display_test.py <path to mutexlamp> <its version>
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


# (what, arguments, exit code, words on stdout, the argument stderr names)
ARGUMENT_CASES = [
    ("--version", ["--version"], 0, ["mutexlamp {version}\n"], None),
    ("--help", ["--help"], 0,
     ["Usage: mutexlamp", "--help", "--version", "-platform", "man mutexlamp"], None),
    ("--help after an option of the toolkit", ["-reverse", "--help"], 0, ["Usage: mutexlamp"],
     None),
    ("--version after an option of the toolkit and its value",
     ["-platform", "offscreen", "--version"], 0, ["mutexlamp {version}\n"], None),
    ("a wrong option", ["--frobnicate"], 2, [], "--frobnicate"),
    ("a short wrong option", ["-x"], 2, [], "-x"),
    ("a wrong option after a good one of the toolkit", ["-platform", "offscreen", "--colour"], 2,
     [], "--colour"),
    ("a wrong option before --version", ["-x", "--version"], 2, [], "-x"),
    ("an argument that is no option", ["notes.txt"], 2, [], "notes.txt"),
    ("an option of the toolkit without its value", ["-style"], 2, [], "-style"),
]


def arguments(program, version):
    """Each case with no display, and again where a window could open."""
    places = [("no display", environment()),
              ("offscreen", environment(QT_QPA_PLATFORM="offscreen"))]
    for what, args, code, words, named in ARGUMENT_CASES:
        for where, env in places:
            with tempfile.TemporaryDirectory() as folder:
                result = subprocess.run([program] + args, env=env, cwd=folder,
                                        capture_output=True, text=True, timeout=PATIENCE)
            said = f"{what} ({where}): exit {result.returncode}, stdout {result.stdout!r}, " \
                   f"stderr {result.stderr!r}"
            check(result.returncode == code, f"exit code {code}: {said}")
            if code == 0:
                check(result.stderr == "", f"nothing on stderr: {said}")
                for word in words:
                    word = word.format(version=version)
                    check(word in result.stdout, f"stdout says {word!r}: {said}")
                if "--version" in args:
                    check(result.stdout == f"mutexlamp {version}\n", f"one line: {said}")
            else:
                lines = result.stderr.splitlines()
                check(result.stdout == "", f"nothing on stdout: {said}")
                check(len(lines) == 1, f"one line on stderr: {said}")
                check(lines[0].startswith("mutexlamp: "), f"the line names the program: {said}")
                check(f"'{named}'" in lines[0], f"the line names {named!r}: {said}")
                check("--help" in lines[0], f"the line points to --help: {said}")
        print(f"PASS: {what}: exit {code}")
    # Where the toolkit runs, an option of another window system (-display
    # is the X11 platform's) is left by it, and refused before any window
    # (after what the toolkit said on its way up).
    result = subprocess.run([program, "-display", ":0"], capture_output=True, text=True,
                            env=environment(QT_QPA_PLATFORM="offscreen"), timeout=PATIENCE)
    ours = [line for line in result.stderr.splitlines() if line.startswith("mutexlamp: ")]
    check(result.returncode == 2 and len(ours) == 1 and "'-display'" in ours[0] and
          "--help" in ours[0],
          f"-display on the offscreen platform: exit 2 and one line naming it, found "
          f"{result.returncode}, {result.stderr!r}")
    print(f"PASS: an option of another window system: {ours[0]}")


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


def main(program, version):
    try:
        for what, env, words in CASES:
            refused(program, what, env, words)
        arguments(program, version)
        toolkit_messages_kept(program)
        return 0
    except (Failure, subprocess.SubprocessError) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), sys.argv[2]))
