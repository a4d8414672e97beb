#!/usr/bin/env python3
"""Faults under the program: the object place full or read-only, threads
refused, and the file behind a mutex broken or left by a crash.

- A mutex that cannot be made fails with a clear code (the helper shows it),
  and the program's start says so at once and starts no worker: no turn is
  ever taken unguarded.
- Threads refused by the user's process limit: one worker runs, or none;
  start says why at once for each worker it could not start, nothing
  crashes, and stop's lines name the missing handle.
- A broken file with no live handle is started afresh; with a live handle it
  is refused with ERROR_FILE_CORRUPT; something that is not a file is
  refused. Never a crash, never a hang (every run here has a bound).

Mounting needs root, and runs in a mount namespace of this script's own (the
mounts go with it); the process limit needs a user of the test's own (root
makes it). Without root those parts are skipped, and say so.

Usage: faults.py <harness> <win32_helper> [files] [places] [threads]
"""
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time


sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from rel import (ONE_TURN, PATIENCE, SKIP, Copy, Failure, User, can_make_users, check, environment,
                 in_own_mount_namespace, main, object_file, parse_fields, private_folder, run_helper,
                 runs_for_user, stop_lines, users_home_parent, wait_for, TURN_LINES)

ERROR_SUCCESS = 0
ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_WRITE_PROTECT, ERROR_DISK_FULL = 5, 6, 19, 112
ERROR_FILE_CORRUPT, ERROR_CANT_ACCESS_FILE = 1392, 1920
WAIT_OBJECT_0 = 0


class Holding:
    """The helper holding `name` in `objects` until released or killed."""

    def __init__(self, helper_path, objects, name):
        self.process = subprocess.Popen([helper_path, "hold-until-released", name], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True,
                                        env=environment({"WIN32_OBJECTS_DIR": objects}))
        line = self.process.stdout.readline().strip()
        check(line == "locked", f"the helper could not hold {name}: {line!r}")

    def release(self):
        self.process.stdin.write("release\n")
        self.process.stdin.close()
        return self.process.wait(timeout=60)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def create(helper_path, objects, name):
    env = {"WIN32_OBJECTS_DIR": objects} if objects is not None else {}
    return parse_fields(run_helper(helper_path, "open-and-wait", name, "0", env=env))


def mount_tmpfs(where, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "mutexlamp-faults", where], check=True)


def fill(folder):
    """Writes into folder until its file system is full (of data, or of
    files when it has no inode left for even one)."""
    try:
        with open(os.path.join(folder, "filler"), "wb") as filler:
            while True:
                filler.write(bytes(4096))
                filler.flush()
    except OSError:
        pass


def refused_program(harness, objects, code, texts):
    """The program with a mutex that cannot be made: start says why at once
    (`code`'s text), starts no worker and takes no turn; stop's lines then
    name the thread handles that start never filled."""
    copy = Copy(harness, objects)
    try:
        expected = copy.ask(f"text {code}")[5:]
        invalid = copy.ask(f"text {ERROR_INVALID_HANDLE}")[5:]
        copy.do("start")
        first = copy.status()
        check(first["mutex"] == 0 and first["threads"] == 0,
              f"a failed creation leaves no mutex handle and starts no worker, found {first}")
        said = copy.log()
        # The code's text, then which folder it was about.
        check(len(said) == 1 and said[0].startswith(expected + " ") and
              f"the folder {objects} (named by WIN32_OBJECTS_DIR)" in said[0],
              f"start says '{expected}' and names {objects} at once, found {said}")
        time.sleep(20 * ONE_TURN)  # time for turns that must not come; not a verdict on speed
        check(copy.status()["turns"] == 0 and copy.last["threads"] == 0,
              f"no worker ever takes a turn, found {copy.last}")
        copy.do("stop")
        said = stop_lines(copy, 1)
        check(said == [invalid, invalid], f"stop's lines name the empty handles, found {said}")
        check(copy.status()["bad"] == 0 and copy.last["lampbad"] == 0, f"a clean log: {copy.last}")
        check(copy.close() == 0, "the copy ends with 0")
        texts.append(expected)
    finally:
        copy.end()


def place_faults(harness, helper_path):
    """A full and a read-only object place, mounted here."""
    base = tempfile.mkdtemp(prefix="mutexlamp-faults-")
    try:
        rows = [("full of data", "size=64k,mode=0700", True, ERROR_DISK_FULL),
                ("out of files", "size=1m,nr_inodes=2,mode=0700", True, ERROR_DISK_FULL),
                ("read-only", "size=64k,mode=0700,ro", False, ERROR_WRITE_PROTECT)]
        for what, options, fills, code in rows:
            place = os.path.join(base, what.replace(" ", "-"))
            os.mkdir(place)
            mount_tmpfs(place, options)
            if fills:
                fill(place)
                if "nr_inodes" in options:
                    try:
                        open(os.path.join(place, "one-more"), "wb").close()
                        raise Failure(f"a place {what} still takes a file")
                    except OSError:
                        pass
            made = create(helper_path, place, "MyMutex")
            check(made == dict(handle=0, error=code),
                  f"a place {what}: CreateMutexA fails with {code}, found {made}")
            texts = []
            refused_program(harness, place, code, texts)
            print(f"PASS: a place {what}: error {code} ('{texts[0]}'); the program's start said "
                  f"so and started no worker")
            subprocess.run(["umount", place], check=True)
    finally:
        subprocess.run(["umount", "-R", base], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


def sanitized(path):
    """Whether the program was built with a sanitizer, which needs threads
    and address space of its own."""
    with open(path, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def refused_at_start_up(harness, user, objects):
    """The program started with threads or memory refused comes up, or says
    why on stderr and exits non-zero within seconds; it never waits silently
    and never aborts."""
    def start(limit, value):
        def limited():
            resource.setrlimit(limit, (value, value))
        process = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, preexec_fn=limited,
                                   env=environment({"WIN32_OBJECTS_DIR": objects, "HOME": user.home,
                                                    "XDG_RUNTIME_DIR": user.runtime}),
                                   user=user.uid, group=user.gid, extra_groups=[])
        try:
            first = process.stdout.readline().strip()
            process.stdin.close()
            code = process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            raise Failure(f"limit {value}: the program neither came up nor ended")
        return first, code, process.stderr.read()

    said = "cannot start: the system refuses the threads or memory that the toolkit needs"
    first, code, err = start(resource.RLIMIT_NPROC, 1)
    check(first != "ready" and code == 1 and said in err,
          f"no thread allowed: a clear line and exit 1, found {first!r}, {code}, {err[-500:]!r}")
    outcomes = {}
    for megabytes in range(64, 168, 8):
        first, code, err = start(resource.RLIMIT_AS, megabytes << 20)
        if first == "ready":
            check(code == 0, f"{megabytes} MB: the copy came up but ended with {code}")
            outcome = "up"
        elif code == 1 and said in err:
            outcome = "refused"
        elif code == 127 and "error while loading shared libraries" in err:
            outcome = "not loaded"
        else:
            raise Failure(f"{megabytes} MB of address space: neither up nor a clear refusal: "
                          f"exit {code}, {err[-800:]!r}")
        outcomes.setdefault(outcome, []).append(megabytes)
    check("up" in outcomes and "refused" in outcomes, f"outcomes by limit: {outcomes}")
    print(f"PASS: refused at start-up: no thread: '{said}', exit 1; address space (MB): "
          f"{outcomes}")


def refused_threads(harness):
    """Threads refused by the process limit of a user of the test's own."""
    homes = users_home_parent()
    user = None
    copy = None
    try:
        user = User("t", homes)
        if not runs_for_user(user, harness):
            print(f"SKIP: the test user cannot reach {harness}")
            return
        objects = private_folder(homes, owner=user)
        if sanitized(harness):
            print("SKIP: refused at start-up: the sanitizer needs threads and address space of "
                  "its own")
        else:
            refused_at_start_up(harness, user, objects)
        # On a dense screen (scale 3) the buttons' shading is tall enough for
        # the toolkit to fill it on its helper threads.
        copy = Copy(harness, objects, user=user, env={"QT_SCALE_FACTOR": "3"})
        invalid = copy.ask(f"text {ERROR_INVALID_HANDLE}")[5:]
        # The toolkit's own helper threads (it fills large areas on them) are
        # all started with the program and kept: under the limit a large fill
        # needs no new one.
        for allowed, workers in ((1, 1), (0, 0)):
            answer = copy.ask(f"limit-threads {allowed}")
            check(answer.startswith("limited "), f"the process limit was set: {answer}")
            lines = copy.status()["lines"]
            copy.do("start")
            started = copy.status()
            check(started["threads"] == workers,
                  f"{allowed} thread allowed: {workers} worker(s) run, found {started}")
            # Start's own lines, one for each worker it could not start, at
            # once: the system's text for why (never success).
            refused = [line for line in copy.log(lines) if line not in TURN_LINES]
            success = copy.ask(f"text {ERROR_SUCCESS}")[5:]
            check(len(refused) == 2 - workers and success not in refused,
                  f"{allowed} thread allowed: start said why for {2 - workers} worker(s), "
                  f"found {refused}")
            if workers:
                # Enough lines for the log pane to scroll; then the whole
                # window drawn at once: all painted after the limit.
                wait_for("the one worker's turns", lambda: copy.status()["turns"] >= 40)
                turns = [line for line in copy.log(lines) if line in ("1", "2")]
                check(set(turns) == {"1"}, f"only the first worker takes turns, found {turns}")
                check(copy.do("paint") == "ok 1", "the window still takes paints")
                check(copy.do("redraw") == "ok", "the whole window is drawn again")
            log_before_stop = copy.status()["lines"]
            copy.do("stop")
            said = stop_lines(copy, log_before_stop)
            check(said == [invalid, invalid],
                  f"stop's lines name the missing handle, found {said}")
            wait_for("the workers ending", lambda: copy.status()["threads"] == 0)
            print(f"PASS: {allowed} thread allowed: {workers} worker(s) ran; start said "
                  f"{refused}; stop said '{invalid}' twice")
        check(copy.status()["bad"] == 0, f"a clean log: {copy.last}")
        check(copy.close() == 0, "the copy ends with 0")
    finally:
        if copy is not None:
            copy.end()
        if user is not None:
            user.remove()
        shutil.rmtree(homes, ignore_errors=True)


def broken_files(harness, helper_path):
    """Files behind a mutex that are broken, cut short, left by a crash or
    not files at all."""
    objects = private_folder()
    name = "Broken"
    path = object_file(objects, name)
    rng = random.Random(os.getpid())
    try:
        holding = Holding(helper_path, objects, name)
        with open(path, "rb") as f:
            good = f.read()
        check(holding.release() == 0, "the helper released cleanly")
        check(not os.path.exists(path), "the last handle took the file with it")
        size = len(good)

        # No live handle: whatever is there is started afresh.
        crashed = Holding(helper_path, objects, name)
        crashed.kill()
        with open(path, "rb") as f:
            left_by_crash = f.read()
        rows = {"empty": b"", "cut short": good[:7], "half": good[:size // 2],
                "zeros": bytes(size), "garbage": rng.randbytes(size),
                "garbage mutex": good[:16] + rng.randbytes(size - 16),
                "left by a killed owner": left_by_crash}
        for what, content in rows.items():
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, 0o600)
            made = create(helper_path, objects, name)
            check(made == dict(handle=1, error=0, wait=WAIT_OBJECT_0),
                  f"{what}, no live handle: started afresh and free, found {made}")
        print(f"PASS: {len(rows)} kinds of broken file with no live handle were started afresh")

        # Not a file: refused.
        # The helper held the name last: its end took the file with it.
        check(not os.path.lexists(path), "the last holder's end left the file behind")
        for what, make in (("a folder", lambda: os.mkdir(path)),
                           ("a link", lambda: os.symlink("/dev/null", path)),
                           ("a pipe", lambda: os.mkfifo(path, 0o600))):
            make()
            made = create(helper_path, objects, name)
            check(made == dict(handle=0, error=ERROR_CANT_ACCESS_FILE),
                  f"{what} in the mutex's place is refused as not a file, found {made}")
            os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)
        print("PASS: a folder, a link and a pipe in the mutex's place were refused")

        # A live handle: a broken file is refused, the holder is unharmed.
        for what, damage in (("magic overwritten", lambda f: f.write(bytes(8))),
                             ("layout changed", lambda f: (f.seek(8), f.write(b"\xff\xff"))),
                             ("cut short", lambda f: f.truncate(7))):
            holding = Holding(helper_path, objects, name)
            with open(path, "r+b") as f:
                damage(f)
            made = create(helper_path, objects, name)
            check(made == dict(handle=0, error=ERROR_FILE_CORRUPT),
                  f"{what}, live handle: refused as corrupt, found {made}")
            if what == "cut short":
                holding.kill()  # its mapping now ends before the mutex
            else:
                check(holding.release() == 0, f"{what}: the holder released and closed cleanly")
            made = create(helper_path, objects, name)
            check(made["handle"] == 1 and made["error"] == 0,
                  f"{what}: once the holder is gone the name works again, found {made}")
        print("PASS: broken files under a live handle were refused with ERROR_FILE_CORRUPT")

        # The program meets a broken file under a live handle.
        holding = Holding(helper_path, objects, "MyMutex")
        with open(object_file(objects, "MyMutex"), "r+b") as f:
            f.write(bytes(8))
        texts = []
        refused_program(harness, objects, ERROR_FILE_CORRUPT, texts)
        check(holding.release() == 0, "the holder released cleanly")
        print(f"PASS: a corrupt MyMutex: the program's start said '{texts[0]}' and started no "
              f"worker")
    finally:
        shutil.rmtree(objects, ignore_errors=True)


def faults(harness, helper_path, parts):
    why = can_make_users()
    if why is None and shutil.which("unshare") is None:
        why = "unshare is missing: no mount namespace of our own"
    elif why is None and not in_own_mount_namespace("MUTEXLAMP_FAULTS_NAMESPACE"):
        why = "no mount namespace of our own can be made here"
    if "files" in parts:
        broken_files(harness, helper_path)
    if why is not None:
        print(f"SKIP: full and read-only places, refused threads: {why}")
        return SKIP if parts == ["threads"] else None
    if "places" in parts:
        place_faults(harness, helper_path)
    if "threads" in parts:
        refused_threads(harness)
    return None


if __name__ == "__main__":
    # Parts: files, places, threads (all three when none is named).
    chosen = sys.argv[3:] or ["files", "places", "threads"]
    sys.exit(main(lambda: faults(sys.argv[1], sys.argv[2], chosen)))
