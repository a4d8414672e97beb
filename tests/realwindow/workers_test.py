#!/usr/bin/env python3
"""The real program's workers on a real X server, driven by real clicks.

two-copies: two copies of the program, both started, share "MyMutex": both
    log panes grow, and together at the pace of one mutex held 55 ms a turn
    (about 18 turns a second, not 36). A copy killed with SIGKILL while it
    runs leaves the other taking turns; "stop" then "close" ends it with 0.
close-while-running: a started copy closed with "close" mid-turn ends with
    exit code 0, again and again.
no-mutex: where "MyMutex" cannot be made, "start" shows why in the log pane
    at once, and no worker ever takes a turn: the lamp stays yellow.
hung-neighbour: beside a process of the user whose descriptor points into a
    FUSE file system that has stopped answering, shaped like a holder of a
    removed mutex file (hung_fuse_neighbour), "start" shows turns on the lamp
    and in the log as it does without it, and "stop" and "close" answer.
    Skipped (77) only where the machine has no /dev/fuse.
lamp-one-copy, lamp-two-copies: the lamp's middle, read every millisecond or
    two for ten seconds of turns, changes colour about once for each worker
    line of its own copy (at least 9 times in 10); with two copies sharing
    "MyMutex" each lamp shows red and lime each at least 15 % of the time.

Usage: workers_test.py <path to mutexlamp> two-copies|close-while-running|no-mutex|
                                           lamp-one-copy|lamp-two-copies|
                                           hung-neighbour <path to hung_fuse_neighbour>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from xsession import PATIENCE, Failure, Program, XSession, check, wait_for

# The layout, in the window's client area.
LAMP = (352, 32, 65, 65)
MEMO = (0, 0, 225, 337)
BUTTONS = {"start": (232, 0, 75, 41), "stop": (232, 48, 75, 41), "close": (232, 96, 75, 41)}
RED, LIME, YELLOW = (255, 0, 0), (0, 255, 0), (255, 255, 0)

ONE_MUTEX = 1000 / 55  # turns a second when every turn holds one mutex 55 ms


class Copy(Program):
    """One running copy of the program, with its window."""

    def __init__(self, session, program, objects, where=None):
        known = set(session.windows("Form1"))
        super().__init__(session, program, env=dict(session.env, WIN32_OBJECTS_DIR=objects))
        self.window = self.wait_for_window(known=known)
        if where is not None:
            session.run("xdotool", "windowmove", self.window, str(where[0]), str(where[1]))
            wait_for("the window moved", lambda: session.geometry(self.window)[:2] == where)
        self.left, self.top = session.geometry(self.window)[:2]

    def press(self, caption):
        x, y, w, h = BUTTONS[caption]
        self.session.click(self.left + x + w // 2, self.top + y + h // 2)

    def lamp_middle(self):
        x, y, w, h = LAMP
        return self.left + x + w // 2, self.top + y + h // 2

    def lamp(self):
        return self.session.screenshot().at(*self.lamp_middle())

    def shows_a_line(self):
        """Whether the log pane's first row has text in it (dark pixels)."""
        x, y, w, h = MEMO
        shot = self.session.screenshot()
        return any(sum(shot.at(self.left + px, self.top + py)) < 300
                   for px in range(x + 4, x + 40) for py in range(y + 4, y + 24))

    def focus_by_click(self, x, y):
        """Clicks at x, y until this window has the keyboard focus. A click
        makes the program ask for the focus in its own time, and not at all
        while it still counts itself focused, a moment after another copy
        took the focus: keys sent before the focus came would go to the
        window that has it, and copy another copy's log."""
        self.session.click(x, y)
        clicked = [time.monotonic()]

        def focused():
            if self.session.focused() == self.window:
                return True
            if time.monotonic() - clicked[0] >= 1:
                self.session.click(x, y)
                clicked[0] = time.monotonic()
            return False
        wait_for("the window clicked to have the keyboard focus", focused, pause=0.02)

    def log(self):
        """The log pane's lines, as a user copies them: select all, copy.
        An empty pane copies nothing: read it once it shows a line."""
        x, y, w, h = MEMO
        self.focus_by_click(self.left + x + w // 2, self.top + y + h // 2)
        self.session.keys("ctrl+a")
        return self.session.copied("ctrl+c").splitlines()


def turn_lines(lines):
    return [line for line in lines if line in ("1", "2", "-1")]


def what_copies_show(copies):
    """Each copy's log and lamp as they are now, for the report of a failure."""
    said = []
    for number, c in enumerate(copies, 1):
        if c.process.poll() is not None:
            said.append(f"copy {number} ended with {c.process.returncode}")
            continue
        try:
            lines = c.log()
            log = f"{len(lines)} lines, the last {lines[-6:]}"
        except Failure as failure:
            log = f"nothing readable ({failure})"
        said.append(f"copy {number}: its log held {log}; its lamp showed {c.lamp()}")
    return "; ".join(said)


def wait_for_copies(copies, what, probe, seen=lambda: ""):
    """wait_for, telling on a time-out what each copy showed (and what
    seen() says of the wait)."""
    try:
        return wait_for(what, probe)
    except Failure as failure:
        raise Failure(f"{failure}{seen()}: {what_copies_show(copies)}") from None


def logs_growing(copies, lines):
    """A probe for wait_for_copies: every copy's log holds at least `lines`
    lines; and what it saw, the log sizes when the wait began and at its
    last look. One copy's log still while the other's grew is a copy kept
    from its turns; both still, a copy stuck while it holds the mutex."""
    sizes = []

    def probe():
        sizes.append([len(c.log()) for c in copies])
        return min(sizes[-1]) >= lines

    def seen():
        return f" (the logs held {sizes[0]} lines, at the end {sizes[-1]})" if sizes else ""
    return probe, seen


def two_copies(session, program, objects):
    a = Copy(session, program, objects)
    b = Copy(session, program, objects, where=(700, 102))
    copies = [a, b]
    try:
        a.press("start")
        b.press("start")
        wait_for_copies(copies, "a line in both logs",
                        lambda: all(c.shows_a_line() for c in copies))
        wait_for_copies(copies, "both logs growing", *logs_growing(copies, 3))

        # Together, one mutex's worth of turns.
        first = [len(turn_lines(c.log())) for c in copies]
        began = time.monotonic()
        time.sleep(8)  # the span the pace is measured over
        second = [len(turn_lines(c.log())) for c in copies]
        rate = (sum(second) - sum(first)) / (time.monotonic() - began)
        print(f"two copies: {second[0] - first[0]} + {second[1] - first[1]} turns, "
              f"{rate:.1f} turns/s together")
        check(all(s > f for s, f in zip(second, first)), "both logs grew")
        check(rate < 1.35 * ONE_MUTEX,
              f"one shared mutex allows at most {ONE_MUTEX:.1f} turns/s, found {rate:.1f}")
        check(rate > 0.3 * ONE_MUTEX, f"the copies kept taking turns, found {rate:.1f} turns/s")

        # One copy killed while it runs, perhaps holding the mutex: the other
        # goes on taking turns.
        os.kill(b.process.pid, signal.SIGKILL)
        b.process.wait(timeout=PATIENCE)
        before = len(a.log())
        wait_for_copies([a], "the surviving copy taking turns",
                        lambda: len(a.log()) >= before + 6)

        a.press("stop")
        wait_for("the stop's error lines", lambda: any(
            line not in ("1", "2", "-1") for line in a.log()))
        a.press("close")
        code = a.exit_code()
        check(code == 0, f"exit code 0 after 'stop' and 'close', found {code}")
        print("PASS: two copies shared the mutex; the survivor of a SIGKILL went on; close gave 0")
    finally:
        for c in copies:
            if c.process.poll() is None:
                print(c.tail(3000), file=sys.stderr)
            c.stop()


def lamp_shows_turns(session, program, objects, count):
    """The lamps' middles sampled every millisecond or two over SPAN seconds
    of turns, with each copy's log read at both ends of the span."""
    SPAN = 10  # seconds of turns the lamps are watched over
    copies = [Copy(session, program, objects, where=(220 + 480 * i, 102)) for i in range(count)]
    try:
        for c in copies:
            c.press("start")
        wait_for_copies(copies, "turns in every log",
                        lambda: all(len(turn_lines(c.log())) >= 3 for c in copies))
        sampler = session.sampler([c.lamp_middle() for c in copies]).start()
        try:
            def read_logs():
                """Each copy's worker lines, and the moment they were read
                (the middle of the reading: the program copies somewhere in
                it)."""
                read = []
                for c in copies:
                    began = time.monotonic()
                    lines = turn_lines(c.log())
                    read.append((lines, (began + time.monotonic()) / 2))
                return read
            first = read_logs()
            time.sleep(SPAN)  # the span the lamps are watched over
            second = read_logs()
        finally:
            samples = sampler.stop()

        verdicts = []
        for i, ((lines0, t0), (lines1, t1)) in enumerate(zip(first, second)):
            shown = [(t, colours[i]) for t, colours in samples if t0 <= t <= t1]
            changes, last, held = 0, None, {RED: 0.0, LIME: 0.0}
            for (t, colour), (t_next, _) in zip(shown, shown[1:]):
                if colour in held:
                    held[colour] += t_next - t
                    changes += last is not None and colour != last
                    last = colour
            # A worker that takes two turns in a row leaves the lamp nothing
            # to change: how often the log itself changed worker is told
            # beside the figures, for whoever reads a failure.
            new_lines = lines1[len(lines0) - 1:]
            alternations = sum(a != b for a, b in zip(new_lines, new_lines[1:]))
            lines = len(lines1) - len(lines0)
            held_total = sum(held.values()) or 1
            red, lime = held[RED] / held_total, held[LIME] / held_total
            gaps = [b - a for (a, _), (b, _) in zip(shown, shown[1:])]
            print(f"copy {i + 1}: {changes} colour changes / {lines} worker lines "
                  f"({alternations} of them by the other worker); red {red:.0%}, "
                  f"lime {lime:.0%}; sampled every {1000 * (t1 - t0) / max(1, len(shown)):.1f} ms "
                  f"(longest gap {1000 * max(gaps, default=0):.0f} ms)")
            verdicts.append((i, changes, lines, red, lime))
        for i, changes, lines, red, lime in verdicts:
            check(lines > 0, f"copy {i + 1}: its workers took turns while watched")
            check(changes >= 0.9 * lines,
                  f"copy {i + 1}: the lamp changed colour at least 9 times for every 10 of its "
                  f"copy's worker lines, found {changes} changes for {lines} lines")
            if count > 1:
                check(min(red, lime) >= 0.15,
                      f"copy {i + 1}: the lamp red and lime each at least 15 % of the time, "
                      f"found red {red:.0%}, lime {lime:.0%}")
        print(f"PASS: {count} {'copy' if count == 1 else 'copies'}: each lamp changed colour "
              "with its copy's turns")
    finally:
        for c in copies:
            c.stop()


def close_while_running(session, program, objects):
    for attempt in range(5):
        copy = Copy(session, program, objects)
        try:
            copy.press("start")
            wait_for("a worker's turn on the lamp", lambda: copy.lamp() in (RED, LIME))
            pressed = time.monotonic()
            copy.press("close")
            code = copy.exit_code()
            print(f"attempt {attempt + 1}: ended {time.monotonic() - pressed:.3f} s after 'close'")
            check(code == 0, f"exit code 0 after 'close' mid-turn, found {code}: {copy.tail()}")
        finally:
            copy.stop()
    print("PASS: closed mid-turn five times, exit code 0 each time")


def no_mutex(session, program, objects):
    os.chmod(objects, 0o777)  # open to others: the mutex is not made there
    copy = Copy(session, program, objects)
    try:
        wait_for("the yellow lamp", lambda: copy.lamp() == YELLOW)
        copy.press("start")
        wait_for("start's line", copy.shows_a_line)
        said = copy.log()
        check(len(said) == 1 and said[0] not in ("1", "2", "-1"),
              f"one line, the reason, found {said}")
        time.sleep(20 / ONE_MUTEX)  # time for turns that must not come; not a verdict
        check(copy.log() == said, f"no turn after it, found {copy.log()}")
        check(copy.lamp() == YELLOW, f"the lamp stays yellow, found {copy.lamp()}")
        copy.press("stop")
        wait_for("stop's two lines", lambda: len(copy.log()) == 3)
        copy.press("close")
        code = copy.exit_code()
        check(code == 0, f"exit code 0 after 'close', found {code}")
        print(f"PASS: no mutex: start said '{said[0]}' at once; no turn, the lamp stayed yellow")
    finally:
        if copy.process.poll() is None:
            print(copy.tail(3000), file=sys.stderr)
        copy.stop()


SKIP = 77


class HungFuseNeighbour:
    """hung_fuse_neighbour on a mount point of its own; ended and unmounted
    by close()."""

    def __init__(self, path):
        self.mount = tempfile.mkdtemp(prefix="mutexlamp-fuse-")
        self.process = subprocess.Popen([path, self.mount], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        said = self.process.stdout.readline().strip()
        if said != "ready":
            self.close()
            raise Failure(f"the FUSE neighbour did not come up: {said!r} "
                          f"{self.process.stderr.read()[-500:]}")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        # The server is gone: whatever still waits on the mount fails now.
        if subprocess.run(["umount", "-l", self.mount], stderr=subprocess.DEVNULL).returncode:
            subprocess.run(["fusermount3", "-u", "-z", self.mount], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.mount, ignore_errors=True)


def first_turn_after_start(session, program, objects):
    """Starts a copy and returns the seconds from the click on "start" to the
    first worker colour on its lamp; then stops and closes it."""
    copy = Copy(session, program, objects)
    try:
        wait_for("the yellow lamp", lambda: copy.lamp() == YELLOW)
        pressed = time.monotonic()
        copy.press("start")
        wait_for_copies([copy], "a worker's turn on the lamp", lambda: copy.lamp() in (RED, LIME))
        shown = time.monotonic() - pressed
        wait_for_copies([copy], "turns in the log", lambda: len(turn_lines(copy.log())) >= 3)
        copy.press("stop")
        wait_for_copies([copy], "stop's two lines in the log",
                        lambda: copy.log().count("The operation succeeded.") >= 2)
        copy.press("close")
        code = copy.exit_code()
        check(code == 0, f"exit code 0 after 'close', found {code}: {copy.tail()}")
        return shown
    finally:
        copy.stop()


def hung_neighbour(session, program, objects, neighbour_path):
    alone = first_turn_after_start(session, program, objects)
    neighbour = HungFuseNeighbour(neighbour_path)
    try:
        beside = first_turn_after_start(session, program, objects)
    finally:
        neighbour.close()
    # Times for the reader; the verdict is that turns came at all, as a start
    # that opened the neighbour's descriptor would wait for good.
    print(f"PASS: hung neighbour: the first turn showed {beside:.3f} s after 'start' beside "
          f"it, {alone:.3f} s without it; stop and close answered")


def main(program, scenario, extra=None):
    if scenario == "hung-neighbour":
        if not os.path.exists("/dev/fuse"):
            print("SKIP: hung-neighbour: no /dev/fuse on this machine")
            return SKIP
        if not extra:
            print("FAIL: hung-neighbour: hung_fuse_neighbour was not built (install fuse3 and "
                  "libfuse3-dev, then configure again)", file=sys.stderr)
            return 1
    session = None
    with tempfile.TemporaryDirectory() as objects:
        os.chmod(objects, 0o700)  # a "MyMutex" of this test's own
        try:
            session = XSession(1440, 900)
            {"two-copies": two_copies, "close-while-running": close_while_running,
             "no-mutex": no_mutex,
             "lamp-one-copy": lambda *a: lamp_shows_turns(*a, count=1),
             "lamp-two-copies": lambda *a: lamp_shows_turns(*a, count=2),
             "hung-neighbour": lambda *a: hung_neighbour(*a, extra)}[scenario](
                session, program, objects)
            return 0
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1
        finally:
            if session is not None:
                session.close()


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
