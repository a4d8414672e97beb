#!/usr/bin/env python3
"""The program where it cannot open a window: no display at all, a display
that no X server answers on, a window system whose toolkit plugin is not
installed (named by QT_QPA_PLATFORM or by -platform). Each time it prints
one line on stderr that names what the user gave, says what is missing and
how to get it, and exits with 1: no abort, no core, none of the toolkit's
own advice. Where it can open its window, what the toolkit said on
the way up still reaches stderr.

Its command line, without a display and where a window could open (the
offscreen platform, where a program that opened one would keep running):
--help and --version print on stdout and exit 0; an argument that the
toolkit does not take is one line on stderr naming it and pointing to
--help, exit 2. "--" ends the options: an argument after it is refused, a
lone "--" at the end is taken (the window opening with one is
realwindow_test.py's). An empty value is called empty, and -display is named
before DISPLAY.

`make run` without a display stops before it builds anything and points to
`make screenshot`, naming the folder that writes into.

Usage: no_display_test.py <path to mutexlamp> <its version> <the source folder>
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


def unused_displays(count):
    """Display numbers with no X server's socket or lock."""
    found = [f":{number}" for number in range(4242, 4342)
             if not (os.path.exists(f"/tmp/.X11-unix/X{number}") or
                     os.path.exists(f"/tmp/.X{number}-lock"))]
    if len(found) < count:
        raise Failure("no unused display number")
    return found[:count]


def environment(**settings):
    """The caller's environment without anything that names a window system
    or a desktop session, plus settings."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE",
                        "QT_DEBUG_PLUGINS", "QT_LOGGING_RULES")}
    env.update(settings)
    return env


NOWHERE, ELSEWHERE = unused_displays(2)
CASES = [
    # (what, arguments, environment, words the line must hold, words it must not)
    ("no display", [], environment(),
     ["no display", "DISPLAY", "WAYLAND_DISPLAY", "desktop session"], []),
    ("a display nobody answers on", [], environment(DISPLAY=NOWHERE),
     [f'cannot open the X display "{NOWHERE}" (DISPLAY)', "set DISPLAY"], ["Wayland"]),
    # The toolkit tries the Wayland display first, then falls back to X
    # with no DISPLAY: the line names the display the user gave.
    ("a Wayland display nobody answers on", [], environment(WAYLAND_DISPLAY="nope"),
     ['cannot open the Wayland display "nope" (WAYLAND_DISPLAY)', "set WAYLAND_DISPLAY"],
     ['""', "(DISPLAY)"]),
    ("a Wayland and an X display nobody answers on", [],
     environment(WAYLAND_DISPLAY="nope", DISPLAY=NOWHERE),
     ['the Wayland display "nope" (WAYLAND_DISPLAY) nor the X display '
      f'"{NOWHERE}" (DISPLAY)', "set WAYLAND_DISPLAY or DISPLAY"], []),
    ("a window system not installed", [], environment(QT_QPA_PLATFORM="no-such-system"),
     ['"no-such-system" named by QT_QPA_PLATFORM', "not installed", "unset QT_QPA_PLATFORM"],
     ["-platform"]),
    ("-platform naming a window system not installed", ["-platform", "no-such-system"],
     environment(), ['"no-such-system" named by -platform', "not installed",
                     "leave out -platform"], ["QT_QPA_PLATFORM"]),
    ("--platform naming one not installed, over QT_QPA_PLATFORM",
     ["--platform", "no-such-system"], environment(QT_QPA_PLATFORM="offscreen"),
     ['"no-such-system" named by -platform', "leave out -platform"], ["QT_QPA_PLATFORM"]),
    ("-platform empty", ["-platform", ""], environment(DISPLAY=NOWHERE),
     ['the window system named by -platform is "" (empty)', "leave out -platform"],
     ["()", "not installed", "could not be opened"]),
    ("--platform empty, over QT_QPA_PLATFORM", ["--platform", ""],
     environment(QT_QPA_PLATFORM="offscreen"),
     ['the window system named by -platform is "" (empty)'], ["QT_QPA_PLATFORM"]),
    # -display wins over DISPLAY, as the toolkit reads them.
    ("-display naming a display nobody answers on, over DISPLAY", ["-display", NOWHERE],
     environment(DISPLAY=ELSEWHERE),
     [f'cannot open the X display "{NOWHERE}" named by -display', "give -display a display"],
     [ELSEWHERE, "DISPLAY)", "set DISPLAY"]),
    ("-display without DISPLAY", ["--display", NOWHERE], environment(),
     [f'cannot open the X display "{NOWHERE}" named by -display'], ["no display", "not set"]),
    ("-display empty: the toolkit goes on to DISPLAY", ["-display", ""],
     environment(DISPLAY=NOWHERE),
     [f'the X display "{NOWHERE}" (DISPLAY, and -display is "" (empty))', "set DISPLAY"], []),
    ("-display empty and no display at all", ["-display", ""], environment(),
     ["no display", 'and -display is "" (empty)'], []),
    ("a Wayland display and -display nobody answers on", ["-display", NOWHERE],
     environment(WAYLAND_DISPLAY="nope", DISPLAY=ELSEWHERE),
     [f'the Wayland display "nope" (WAYLAND_DISPLAY) nor the X display "{NOWHERE}" named by '
      '-display', "set WAYLAND_DISPLAY or give -display a display you may use"], [ELSEWHERE]),
    # A lone -- ends the options and is no argument: the program goes on
    # to open its window.
    ("a lone -- at the end", ["-platform", "xcb", "--"], environment(DISPLAY=NOWHERE),
     [f'cannot open the X display "{NOWHERE}" (DISPLAY)'], ["'--'", "option", "argument"]),
]


def refused(program, what, args, env, words, unwanted):
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as runtime:
        # A runtime folder of its own: the Wayland client library says so
        # on stderr when there is none, and no compositor of the user's is
        # found in it.
        env = dict(env, XDG_RUNTIME_DIR=runtime)
        result = subprocess.run([program] + args, env=env, cwd=folder, capture_output=True,
                                text=True, timeout=PATIENCE)
        lines = result.stderr.splitlines()
        check(result.returncode == 1,
              f"{what}: exit code 1, found {result.returncode} (stderr: {result.stderr!r})")
        check(len(lines) == 1, f"{what}: one line on stderr, found {lines}")
        line = lines[0]
        check(line.startswith("mutexlamp: "), f"{what}: the line names the program: {line!r}")
        for word in words:
            check(word in line, f"{what}: the line says {word!r}: {line!r}")
        for word in unwanted:
            check(word not in line, f"{what}: the line does not say {word!r}: {line!r}")
        check("Reinstalling" not in line and "plugin" not in line.lower(),
              f"{what}: none of the toolkit's advice: {line!r}")
        check(result.stdout == "", f"{what}: nothing on stdout, found {result.stdout!r}")
        check(os.listdir(folder) == [], f"{what}: no core or other file left: {os.listdir(folder)}")
        print(f"PASS: {what}: {line}")


# (what, arguments, exit code, words on stdout, the argument stderr names)
ARGUMENT_CASES = [
    ("--version", ["--version"], 0, ["mutexlamp {version}\n"], None),
    ("--help", ["--help"], 0,
     ["Usage: mutexlamp", "--help", "--version", "-platform", "man mutexlamp",
      "man -l packaging/mutexlamp.1", "WIN32_OBJECTS_DIR"], None),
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
    # The program takes no arguments: whatever follows -- is one.
    ("an argument after --", ["--", "notes.txt"], 2, [], "notes.txt"),
    ("an option after -- is an argument", ["-reverse", "--", "--help"], 2, [], "--help"),
    ("--version before a lone --", ["--version", "--"], 0, ["mutexlamp {version}\n"], None),
    ("-- as the value of an option of the toolkit", ["-title", "--", "--help"], 0,
     ["Usage: mutexlamp"], None),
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


def make_run_without_display(source):
    """`make run` names the build's folder for the screenshot it advises."""
    with tempfile.TemporaryDirectory() as build:
        result = subprocess.run(["make", "--no-print-directory", "-C", source, "run",
                                 f"BUILD={build}"], env=environment(), capture_output=True,
                                text=True, timeout=PATIENCE)
        said = f"exit {result.returncode}, stderr {result.stderr!r}"
        check(result.returncode != 0, f"make run without a display fails: {said}")
        check("no display" in result.stderr, f"make run says there is no display: {said}")
        check("make screenshot" in result.stderr and f"{build}/screenshots/screenshot.png" in
              result.stderr, f"make run names where make screenshot writes: {said}")
        check(os.listdir(build) == [], f"make run built nothing: {os.listdir(build)}")
    print("PASS: make run without a display names where make screenshot writes")


def main(program, version, source):
    try:
        for what, args, env, words, unwanted in CASES:
            refused(program, what, args, env, words, unwanted)
        arguments(program, version)
        toolkit_messages_kept(program)
        make_run_without_display(source)
        return 0
    except (Failure, subprocess.SubprocessError) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), sys.argv[2], os.path.abspath(sys.argv[3])))
