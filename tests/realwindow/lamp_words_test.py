"""The lamp in words, on the real program, for a person who cannot see or
tell its colours: read by a screen reader's client (pyatspi) through the
real accessibility bus, and seen as a tooltip on a real X server.

name: while the workers take turns, the lamp's accessible name, read again
    and again over 5 s, is always the layout's "lamp" and then the colour
    and its holder together (red with worker 1, lime green with worker 2,
    yellow with nobody), never one worker's colour with the other's words;
    it names both workers and changes with the turns; the description stays
    as it was. Over the same 5 s the program sends at most 3 events on the
    bus for each line appended to the log (the line's insertion, the scroll
    bar, the lamp's name). After stop, at rest, the name says the colour the
    screen shows.
tooltip: the pointer resting on the lamp shows its words as a tooltip that
    changes with the turns: at least two of the lamp's texts over 4 s, read
    by the client and seen changing on the screen. F1, with the pointer away
    from the lamp, shows the words below the lamp, following the turns too.

The figures behind each check are printed before it.

Run with Debian's python (/usr/bin/python3, where python3-pyatspi lives):
    lamp_words_test.py <mutexlamp> name|tooltip
"""
import collections
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_reader_test import Listener, find, press, whole_text  # noqa: E402
from xsession import DBusSession, Failure, Program, XSession, check  # noqa: E402

LAMP = (352, 32, 65, 65)  # in the window's client area
WORDS = {"1": "red, worker 1 holds the mutex", "2": "lime green, worker 2 holds the mutex",
         "-1": "yellow, no worker holds the mutex"}
NAMES = {f"lamp, {words}": owner for owner, words in WORDS.items()}
SCREEN = {(255, 0, 0): "1", (0, 255, 0): "2", (255, 255, 0): "-1"}
SPAN = 5.0  # seconds of turns the name and the bus are watched over
TIP_SPAN = 4.0  # seconds of turns a tooltip is watched over
MOST_EVENTS_PER_LINE = 3


def turn_lines(log):
    return [line for line in whole_text(log).splitlines() if line in ("1", "2")]


def changes(values):
    return sum(1 for a, b in zip(values, values[1:]) if a != b)


class Window:
    """The program on a session and a bus of the test's own (its mutex apart
    from every other test's, as the session gives it), and its controls as the
    client finds them."""

    def __init__(self, bus, listener, session, program):
        env = dict(session.env, DBUS_SESSION_BUS_ADDRESS=bus.address,
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.pop("AT_SPI_BUS_ADDRESS", None)
        self.session, self.listener = session, listener
        self.copy = Program(session, program, env)
        self.window = self.copy.wait_for_window()
        self.left, self.top = session.geometry(self.window)[:2]
        name = os.path.basename(program)
        self.app = listener.wait_for(f"the application {name} on the bus",
                                     lambda: listener.application(name))
        frame = listener.wait_for("its frame", lambda: find(self.app, "frame", "Form1"))
        self.log = listener.wait_for("the log", lambda: find(frame, "text", "log"))
        self.lamp = listener.wait_for("the lamp", lambda: find(frame, "image"))
        self.buttons = {caption: find(frame, "push button", caption)
                        for caption in ("start", "stop", "close")}

    def lamp_name(self):
        # Asked of the program each time, not of the client's cache.
        self.lamp.clearCache()
        return self.lamp.name

    def lamp_middle(self):
        x, y, w, h = LAMP
        return self.left + x + w // 2, self.top + y + h // 2

    def start(self):
        press(self.buttons["start"])
        self.listener.wait_for("four turns in the log", lambda: len(turn_lines(self.log)) >= 4)

    def tip(self):
        """The tooltip showing now, or None."""
        for i in range(self.app.childCount):
            child = self.app.getChildAtIndex(i)
            if child is not None and child.getRoleName() == "tool tip":
                return child
        return None

    def close(self):
        press(self.buttons["close"])
        code = self.copy.exit_code()
        check(code == 0, f"exit code 0 after 'close', found {code}")


def name_follows_turns(window):
    listener = window.listener
    window.session.run("xdotool", "mousemove", "0", "0")  # no tooltip in the count
    events = collections.Counter()
    name = window.app.name

    def count(event):
        try:
            ours = event.host_application is not None and event.host_application.name == name
        except Exception:  # an object gone before its event was read
            ours = True
        if ours:
            events[event.type] += 1
    for kind in ("object", "window", "focus", "document"):
        listener.pyatspi.Registry.registerEventListener(count, kind)

    first = window.lamp_name()
    description = window.lamp.description
    print(f"before start: name {first!r}, description {description!r}")
    window.start()

    listener.pump()
    events.clear()
    lines_before = turn_lines(window.log)
    names, descriptions = [], []
    began = time.monotonic()
    while time.monotonic() - began < SPAN:
        listener.pump()
        names.append(window.lamp_name())
        window.lamp.clearCache()
        descriptions.append(window.lamp.description)
    lines_after = turn_lines(window.log)
    listener.pump()
    seconds = time.monotonic() - began
    appended = len(lines_after) - len(lines_before)
    turns = lines_after[len(lines_before) - 1:]

    total = sum(events.values())
    for kind, number in events.most_common():
        print(f"  {number:5} {kind} ({number / seconds:.1f}/s, "
              f"{number / max(appended, 1):.2f} a line)")
    print(f"{total} events on the bus for {appended} lines over {seconds:.1f} s: "
          f"{total / max(appended, 1):.2f} a line")
    wrong = [n for n in names if n not in NAMES]
    print(f"{len(names)} reads of the name: {len(wrong)} not the lamp's words "
          f"({sorted(set(wrong))[:3]}), {changes(names)} changes, "
          f"{collections.Counter(NAMES.get(n, '?') for n in names)}; "
          f"the turns changed hands {changes(turns)} times; "
          f"{len(set(descriptions))} descriptions, {changes(descriptions)} changes")

    check(first == "lamp, " + WORDS["-1"], f"before any start the lamp says yellow: {first!r}")

    check(appended >= SPAN * 5, f"the workers took turns: {appended} lines in {seconds:.1f} s")
    check(not wrong, f"every read names the colour with its own holder: {sorted(set(wrong))}")
    check({"1", "2"} <= {NAMES[n] for n in names}, "the name said both workers")
    check(changes(names) * 2 >= changes(turns),
          f"the name changed with the turns: {changes(names)} changes for "
          f"{changes(turns)} changes of hands")
    check(set(descriptions) == {description},
          f"the description stays {description!r}: {sorted(set(descriptions))}")
    check(total <= MOST_EVENTS_PER_LINE * appended,
          f"at most {MOST_EVENTS_PER_LINE} events a line: {total} for {appended} lines")

    # At rest after stop (a worker inside its turn may finish it and name
    # itself again), the name says what the screen shows.
    press(window.buttons["stop"])
    settled = [None]

    def at_rest():
        time.sleep(0.5)
        now = (len(whole_text(window.log)), window.lamp_name())
        unchanged, settled[0] = now == settled[0], now
        return unchanged
    listener.wait_for("the log and the lamp to stay the same", at_rest)
    shown = window.session.screenshot().at(*window.lamp_middle())
    said = window.lamp_name()
    print(f"at rest: the screen shows {shown}, the name says {said!r}")
    check(SCREEN.get(shown) == NAMES.get(said),
          f"the name {said!r} says the colour on the screen {shown}")
    window.close()
    print(f"PASS: the lamp's name followed the turns, right at every read; "
          f"{total / appended:.2f} events a line")


def watch_tip(window, what):
    """The tip's texts and pictures over TIP_SPAN seconds of turns."""
    session = window.session
    tip = window.listener.wait_for(f"{what}: a tooltip", window.tip)
    x, y, _, height = tip.queryComponent().getExtents(window.listener.pyatspi.DESKTOP_COORDS)
    width = min(360, session.width - x)
    texts, pictures = [], set()
    began = time.monotonic()
    while time.monotonic() - began < TIP_SPAN:
        window.listener.pump()
        shown = window.tip()
        texts.append(shown.name if shown is not None else None)
        pixels = session.screenshot().pixels
        row = session.width * 3
        pictures.add(b"".join(pixels[(y + r) * row + x * 3:(y + r) * row + (x + width) * 3]
                              for r in range(height)))
    print(f"{what}: {len(texts)} reads, texts {collections.Counter(texts)}, "
          f"{len(pictures)} different pictures of the tip")
    check(None not in texts, f"{what}: the tip stays up while the lamp changes")
    check(set(texts) <= set(WORDS.values()), f"{what}: the tip says the lamp's words: {set(texts)}")
    check(len(set(texts)) >= 2, f"{what}: the tip's text changes with the turns: {set(texts)}")
    check(len(pictures) >= 2, f"{what}: the tip's picture changes on the screen")
    return x, y


def tooltip_follows_turns(window):
    session = window.session
    session.run("xdotool", "mousemove", "0", "0")
    window.start()
    session.run("xdotool", "mousemove", *map(str, window.lamp_middle()))
    watch_tip(window, "the pointer resting on the lamp")

    # The keyboard's way: the pointer away (the tip goes), the window given
    # the keyboard by a click on its bare area, then F1.
    session.click(window.left + 330, window.top + 250)
    window.listener.wait_for("the tip gone", lambda: window.tip() is None)
    session.keys("F1")
    lamp_x, lamp_y, _, lamp_height = window.lamp.queryComponent().getExtents(
        window.listener.pyatspi.DESKTOP_COORDS)
    x, y = watch_tip(window, "F1")
    check(y >= lamp_y + lamp_height - 1 and abs(x - lamp_x) <= 40,
          f"F1 shows the tip below the lamp: at {x},{y}, the lamp at {lamp_x},{lamp_y}")
    press(window.buttons["stop"])
    window.close()
    print("PASS: a showing tooltip followed the turns, under the pointer and after F1")


def main(program, scenario):
    scenarios = {"name": name_follows_turns, "tooltip": tooltip_follows_turns}
    check(scenario in scenarios, f"a scenario of {sorted(scenarios)}, not {scenario!r}")
    bus = DBusSession()
    try:
        listener = Listener(bus)
        with XSession() as session:
            window = Window(bus, listener, session, program)
            with window.copy:
                scenarios[scenario](window)
    finally:
        bus.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        main(sys.argv[1], sys.argv[2])
    except Failure as failure:
        sys.exit(f"FAIL: {failure}")
