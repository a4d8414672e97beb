"""The real program as a screen reader meets it: through the real
accessibility bus (at-spi2-core) with the client a screen reader uses
(pyatspi), on a D-Bus session and an X server of the test's own.

Checked: the window is a frame named by its caption; "start", "stop" and
"close" are push buttons named by their captions with a Press action; the
lamp is an image named "lamp" and then its colour and who holds the mutex
(lamp_words_test.py reads it at every turn); the log is
multi-line text whose text a listener reads. Start pressed through the Action
interface fills the log with turns, each announced as a text insertion at
the offset where its text now stands; stop's two lines are readable, a line
at a time, and a line that wraps is read a row at a time, as the screen
shows it (again after the window is resized); close ends the program,
reached by Tab and pressed with Space. The tree as the
listener saw it is printed.

Run with Debian's python (/usr/bin/python3, where python3-pyatspi lives):
    screen_reader_test.py <mutexlamp>
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import DBusSession, Failure, Program, XSession, check, wait_for  # noqa: E402

TURNS = ("1", "2", "-1")


class Listener:
    """pyatspi on the session's accessibility bus, its events pumped while a
    check waits."""

    def __init__(self, bus):
        # Before pyatspi is loaded: it finds the accessibility bus through
        # the session bus (no AT_SPI_BUS_ADDRESS, no display to look on).
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        os.environ["XDG_RUNTIME_DIR"] = bus.runtime
        for name in ("AT_SPI_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"):
            os.environ.pop(name, None)
        import pyatspi
        from gi.repository import GLib
        self.pyatspi = pyatspi
        self.context = GLib.MainContext.default()
        self.inserted = []
        pyatspi.Registry.registerEventListener(self.on_insert, "object:text-changed:insert")

    def on_insert(self, event):
        if event.source is not None and event.source.getRoleName() == "text":
            self.inserted.append((event.detail1, event.detail2, str(event.any_data)))

    def pump(self):
        while self.context.pending():
            self.context.iteration(False)

    def wait_for(self, what, probe):
        def pumped():
            self.pump()
            return probe()
        return wait_for(what, pumped)

    def application(self, name):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        return None


def walk(node, depth=0, lines=None):
    """The tree under node as a screen reader's outline: role, name,
    description, actions, and the text's length."""
    lines = [] if lines is None else lines
    parts = [node.getRoleName(), repr(node.name)]
    if node.description:
        parts.append(f"description={node.description!r}")
    try:
        action = node.queryAction()
        if action.nActions:
            parts.append("actions=" + ",".join(action.getName(i) for i in range(action.nActions)))
    except NotImplementedError:
        pass
    try:
        parts.append(f"characters={node.queryText().characterCount}")
    except NotImplementedError:
        pass
    lines.append("  " * depth + " ".join(parts))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, lines)
    return lines


def find(node, role, name=None):
    if node.getRoleName() == role and (name is None or node.name == name):
        return node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        found = find(child, role, name) if child is not None else None
        if found is not None:
            return found
    return None


def press(node):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check("Press" in names, f"{node.name!r} offers Press, found {names}")
    action.doAction(names.index("Press"))


def whole_text(log):
    text = log.queryText()
    return text.getText(0, text.characterCount)


def settled(listener, log):
    """Waits until the log's text stays the same for a while."""
    seen = [None]
    def same():
        time.sleep(0.5)
        now = whole_text(log)
        unchanged, seen[0] = now == seen[0], now
        return unchanged
    listener.wait_for("the log to stay the same", same)


def read_by_rows(pyatspi, log, line):
    """Reads the last copy of line in the log through the text interface, a
    line at a time from its start, and checks each against the screen: a
    line is a row, the characters that stand at one height, and the next
    line is the next row; together they are the line with its break.
    Returns the rows."""
    text = log.queryText()
    whole = whole_text(log)
    at = whole.rfind(line + "\n")
    check(at >= 0, f"{line!r} in the log")
    tops = [text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS)[1]
            for offset in range(at, at + len(line))]
    starts = [at] + [at + i for i in range(1, len(line)) if tops[i] != tops[i - 1]]
    ends = starts[1:] + [at + len(line) + 1]
    rows = []
    for start, end in zip(starts, ends):
        for offset in (start, end - 1):
            row = text.getTextAtOffset(offset, pyatspi.TEXT_BOUNDARY_LINE_START)
            check(tuple(row) == (whole[start:end], start, end),
                  f"the line at {offset} is the row {whole[start:end]!r} at {start}..{end}, "
                  f"found {tuple(row)}")
        if end < at + len(line):
            after = text.getTextAfterOffset(start, pyatspi.TEXT_BOUNDARY_LINE_START)
            check(after[1] == end, f"the line after {start} begins at {end}, found {tuple(after)}")
        rows.append(whole[start:end])
    check("".join(rows) == line + "\n", f"the rows make the line: {rows}")
    print(f"{line!r} read as {len(rows)} rows: {rows}")
    return rows


def main(program):
    bus = DBusSession()
    try:
        listener = Listener(bus)
        with XSession() as session:
            env = dict(session.env, DBUS_SESSION_BUS_ADDRESS=bus.address,
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
            env.pop("AT_SPI_BUS_ADDRESS", None)
            with Program(session, program, env) as copy:
                window = copy.wait_for_window()
                name = os.path.basename(program)
                app = listener.wait_for(f"the application {name} on the bus",
                                        lambda: listener.application(name))
                frame = listener.wait_for("its frame", lambda: find(app, "frame", "Form1"))
                log = listener.wait_for("the log", lambda: find(frame, "text", "log"))
                lamp = find(frame, "image")

                def lamp_says():
                    lamp.clearCache()  # the program's name now, not the client's copy
                    return lamp.name
                buttons = {caption: find(frame, "push button", caption)
                           for caption in ("start", "stop", "close")}
                check(lamp is not None and lamp_says().startswith("lamp, "),
                      "the lamp is an image named 'lamp' and its words")
                check(all(buttons.values()), f"three push buttons by caption: {buttons}")
                check(log.getState().contains(listener.pyatspi.STATE_MULTI_LINE),
                      "the log is multi-line text")
                check(log.queryText().characterCount == 0, "the log starts empty")
                listener.wait_for("the lamp saying yellow, before any start",
                                  lambda: lamp_says() == "lamp, yellow, no worker holds the mutex")

                # start, as a screen reader's user presses it.
                press(buttons["start"])
                listener.wait_for("ten turns in the log's text",
                                  lambda: len([l for l in whole_text(log).splitlines()
                                               if l in ("1", "2")]) >= 10)
                listener.wait_for("insertions announced", lambda: len(listener.inserted) >= 5)
                workers = ("lamp, red, worker 1 holds the mutex",
                           "lamp, lime green, worker 2 holds the mutex")
                listener.wait_for("the lamp naming a worker", lambda: lamp_says() in workers)
                print("\n".join(walk(app)))

                # Each insertion stands in the text where it said, and the
                # next begins where it ended (text only grows at the end).
                text = whole_text(log)
                events = list(listener.inserted)
                for offset, length, inserted in events:
                    check(text[offset:offset + len(inserted)] == inserted,
                          f"insertion {inserted!r} at {offset} is in the text there")
                    check(length == len(inserted), f"insertion {inserted!r} says its length")
                    check(inserted.endswith("\n") and inserted.strip() in TURNS,
                          f"an insertion is one turn's line: {inserted!r}")
                for (at, _, was), (next_at, _, _) in zip(events, events[1:]):
                    check(next_at == at + len(was),
                          f"insertions follow each other: {at}+{len(was)} then {next_at}")
                print(f"{len(events)} insertions, the first at {events[0][0]}, "
                      f"the last at {events[-1][0]} of {len(text)} characters")

                # stop: its two lines (the system's texts for the closes)
                # can be read, after the turns.
                before = len(whole_text(log))
                press(buttons["stop"])
                def stop_lines():
                    lines = whole_text(log)[before:].splitlines()
                    said = [line for line in lines if line not in TURNS]
                    return said if len(said) >= 2 else None
                said = listener.wait_for("stop's two lines", stop_lines)
                print("stop's lines:", said)
                check(all(line.endswith(".") for line in said), f"two sentences: {said}")
                # A worker in the middle of its turn finishes it and may name
                # itself the owner again after the stop's repaint.
                said_by_lamp = lamp_says()
                check(said_by_lamp in ("lamp, red, worker 1 holds the mutex",
                                       "lamp, lime green, worker 2 holds the mutex",
                                       "lamp, yellow, no worker holds the mutex"),
                      f"the lamp after stop: {said_by_lamp!r}")

                # Each of stop's lines read row by row, as a reader steps
                # through the lines, once the workers have ended (a worker
                # finishing its turn adds a line after, and the view follows).
                settled(listener, log)
                for said_line in said[-2:]:
                    read_by_rows(listener.pyatspi, log, said_line)

                # A second stop finds the handles closed: its lines are
                # longer than the pane is wide, and read row by row.
                before = len(whole_text(log))
                press(buttons["stop"])
                invalid = "The handle is not valid: it was never opened or is already closed."
                listener.wait_for("the second stop's lines",
                                  lambda: whole_text(log)[before:].count(invalid + "\n") >= 2)
                settled(listener, log)
                rows = read_by_rows(listener.pyatspi, log, invalid)
                check(len(rows) >= 2, f"{invalid!r} wraps in the pane: {rows}")
                # The window made larger and smaller again: the rows are
                # read as the screen shows them then.
                session.run("xdotool", "windowsize", window, "700", "500")
                listener.wait_for("the window 700 wide",
                                  lambda: session.geometry(window)[2] == 700)
                read_by_rows(listener.pyatspi, log, invalid)
                session.run("xdotool", "windowsize", window, "445", "392")

                # The keyboard path, as the reader follows it: a click on the
                # lamp gives the window the keyboard, Tab walks start, stop,
                # log, close (the reader sees each focused), Space presses.
                focused = listener.pyatspi.STATE_FOCUSED
                left, top, _, _ = session.geometry(window)
                session.click(left + 352 + 32, top + 32 + 32)
                for name, node in (("stop", buttons["stop"]), ("log", log),
                                   ("close", buttons["close"])):
                    session.keys("Tab")
                    listener.wait_for(f"{name} focused",
                                      lambda node=node: node.getState().contains(focused))
                session.keys("space")
                code = copy.exit_code()
                check(code == 0, f"exit code 0 after 'close', found {code}")
    finally:
        bus.close()
    print("PASS: the window read and driven through the accessibility bus")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        main(sys.argv[1])
    except Failure as failure:
        sys.exit(f"FAIL: {failure}")
