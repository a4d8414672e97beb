#!/usr/bin/env python3
"""How the program ends, while its workers take turns: the close button, the
window manager's close, and SIGTERM, SIGINT and SIGHUP (a logout). The file
behind "MyMutex" goes with the copy that held it last and stays while another
copy holds it; a signal ends the copy as that signal does, so that whoever
started it sees what happened.

Usage: ends.py <harness> <win32_helper>
"""
import os
import shutil
import signal
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from rel import PATIENCE, Copy, check, main, private_folder, wait_for  # noqa: E402


def running(harness, objects):
    """A copy whose workers are taking turns at "MyMutex"."""
    copy = Copy(harness, objects)
    copy.do("start")
    wait_for("turns", lambda: copy.status()["turns"] >= 2)
    check(copy.last["mutex"] == 1, f"the copy holds a mutex handle: {copy.last}")
    return copy


def end(copy, how):
    """Ends the copy; returns its exit status as Popen gives it."""
    if how in ("close", "wm-close"):
        copy.do(how)
    else:
        copy.process.send_signal(how)
    return copy.process.wait(timeout=PATIENCE)


def label(how):
    return how if isinstance(how, str) else signal.Signals(how).name


def ends(harness):
    for how in ("close", "wm-close", signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        objects = private_folder()
        copies = []
        try:
            copies.append(running(harness, objects))
            check(len(os.listdir(objects)) == 1, f"one file for MyMutex: {os.listdir(objects)}")
            expected = 0 if isinstance(how, str) else -how
            code = end(copies[0], how)
            check(code == expected, f"{label(how)}: the copy ended with {code}, not {expected}")
            check(os.listdir(objects) == [],
                  f"{label(how)}: the last holder left {os.listdir(objects)} behind")

            # Two copies: the one that ends leaves the file to the other.
            copies = [running(harness, objects), running(harness, objects)]
            code = end(copies[0], how)
            check(code == expected, f"{label(how)}, two copies: ended with {code}")
            check(len(os.listdir(objects)) == 1,
                  f"{label(how)}: the file went while another copy held it")
            turns = copies[1].status()["turns"]
            wait_for("the other copy's turns", lambda: copies[1].status()["turns"] >= turns + 2)
            check(copies[1].close() == 0, "the other copy closes with 0")
            check(os.listdir(objects) == [], f"the last copy left {os.listdir(objects)} behind")
            print(f"PASS: {label(how)}: exit status {expected}; the file went with the last "
                  "holder and stayed for another")
        finally:
            for copy in copies:
                copy.end()
            shutil.rmtree(objects, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(lambda: ends(sys.argv[1])))
