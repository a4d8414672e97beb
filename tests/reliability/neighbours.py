#!/usr/bin/env python3
"""Hostile neighbours of "MyMutex": copies in other PID namespaces, openers
stopped or holding the file's lock, strict umasks, the runtime folder
appearing and going, and places that cannot be used. Whatever they do, the
mutex is never split (the exclusion invariant is checked across every
process that shares it), no copy crashes and nobody waits without a bound.

Parts (all when none is named):
  namespaces  holders in two sandboxes (user + PID namespaces) and outside,
              all in one objects folder: each PID namespace has a mutex of
              its own, and every one keeps its holders apart
  stopped     a process holding the file's lock byte, and openers stopped at
              random moments: other openers and the program's "start" answer
              within a bound, with a clear error when they cannot open
  umask       copies under umask 0277 and 0777, and a place or file left
              unusable by one: repaired, every copy shares
  logins      the runtime folder made while copies run from the fallback,
              removed while copies run in it, and the file removed by hand:
              a later copy shares with the running ones
  fallbacks   /dev/shm read-only or full: the private home place; a home
              others may write to is not used
  hidepid     /proc mounted with hidepid=2: a user's holder of a removed
              file is still found by the user's next copy
  removals    the file removed by hand every 20-50 ms while holders come
              and take turns and openers come and go: every opener shares
              the one mutex (the name is made once), 0 overlaps

Users, mounts and the runtime folder need root (a user of the test's own, a
mount namespace of this script's own); without them those parts are skipped
and say so.

Usage: neighbours.py <harness> <win32_helper> [part ...]
"""
import fcntl
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time


sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from rel import (PATIENCE, SKIP, Copy, Failure, User, can_make_users, check, environment,
                 in_own_mount_namespace, main, parse_fields, private_folder, users_home_parent,
                 wait_for)

ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT, ERROR_BUSY = 0, 5, 19, 170
ERROR_DISK_FULL, ERROR_ALREADY_EXISTS = 112, 183
WAIT_OBJECT_0, WAIT_TIMEOUT = 0, 258
SANDBOX = ["unshare", "--user", "--map-current-user", "--pid", "--fork", "--kill-child"]
HOLD_MS = 5


class Block:
    """The exclusion block that the helper's holders share (see Exclusion in win32_helper.cpp)."""

    def __init__(self):
        fd, self.path = tempfile.mkstemp(prefix="mutexlamp-block-")
        os.write(fd, bytes(40))
        os.close(fd)
        os.chmod(self.path, 0o666)

    def read(self):
        with open(self.path, "rb") as f:
            owner, stop, turns, violations, abandoned, held = struct.unpack("<iiqqqq", f.read(40))
        return dict(turns=turns, violations=violations, abandoned=abandoned)

    def stop(self):
        with open(self.path, "r+b") as f:
            f.seek(4)
            f.write(struct.pack("<i", 1))

    def remove(self):
        os.unlink(self.path)


class Holders:
    """`count` helper holders of `name` at one block, started with `prefix`
    (a sandbox, a user, a umask) and the environment `env`."""

    def __init__(self, helper_path, name, block, count=2, prefix=(), env=None, **popen):
        # One shell starts them all, so that in a sandbox they share it.
        one = f"'{helper_path}' holder '{name}' '{block.path}' {HOLD_MS}"
        starts = "".join(f"{one} & p{i}=$!; " for i in range(count))
        waits = " ".join(f"$p{i}" for i in range(count))
        script = f"{starts}fail=0; for p in {waits}; do wait $p || fail=$?; done; exit $fail"
        self.process = subprocess.Popen([*prefix, "sh", "-c", script], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env=environment(env), **popen)
        for _ in range(count):
            line = self.process.stdout.readline().strip()
            check(line == "ready", f"a holder could not open {name}: {line!r} "
                                   f"{self.process.stderr.read() if not line else ''}")

    def finish(self):
        try:
            out, err = self.process.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("holders did not end after stop")
        check(self.process.returncode == 0,
              f"holders ended with {self.process.returncode} (3: they saw two holders inside; "
              f"2: a wait or release failed):\n{err[-2000:]}")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def exclusion(blocks, groups, seconds):
    """Lets the groups of holders run, stops them and checks each block."""
    time.sleep(seconds)
    for block in blocks:
        block.stop()
    for group in groups:
        group.finish()
    results = [block.read() for block in blocks]
    for result in results:
        check(result["violations"] == 0, f"two holders were inside at once: {result}")
        check(result["turns"] > 0, f"a group of holders never had a turn: {result}")
    return results


def create(helper_path, name, wait_ms=0, prefix=(), env=None, **popen):
    """What CreateMutexA (and a wait with a time-out) says to a new opener."""
    try:
        result = subprocess.run([*prefix, helper_path, "open-and-wait", name, str(wait_ms)],
                                capture_output=True, text=True, timeout=PATIENCE,
                                env=environment(env), **popen)
    except subprocess.TimeoutExpired:
        raise Failure(f"an opener of {name} did not answer within {PATIENCE:.0f} s")
    check(result.returncode == 0, f"the helper ended with {result.returncode}: {result.stderr}")
    return parse_fields(result.stdout)


def as_user(user, umask=None):
    """Popen arguments that run a process as `user`."""
    args = dict(user=user.uid, group=user.gid, extra_groups=[])
    if umask is not None:
        args["umask"] = umask
    return args


def user_env(user):
    return dict(HOME=user.home, USER=user.name, LOGNAME=user.name, XDG_RUNTIME_DIR=user.runtime)


def mode(path):
    return os.lstat(path).st_mode & 0o7777


def files_in(folder):
    return sorted(f for f in os.listdir(folder) if f.startswith("mutex."))


# ---- Parts ---------------------------------------------------------------------


def namespaces(helper_path):
    """Two sandboxes and the outside share one objects folder and one name."""
    if shutil.which("unshare") is None:
        return "unshare is missing"
    tried = subprocess.run([*SANDBOX, "true"], capture_output=True, text=True)
    if tried.returncode != 0:
        return f"this kernel lets us make no user and PID namespace: {tried.stderr.strip()}"
    objects = private_folder()
    env = {"WIN32_OBJECTS_DIR": objects}
    blocks = [Block() for _ in range(3)]
    groups = []
    try:
        groups.append(Holders(helper_path, "MyMutex", blocks[0], env=env))
        for block in blocks[1:]:
            groups.append(Holders(helper_path, "MyMutex", block, prefix=SANDBOX, env=env))
        # Each sandbox made a mutex of its own: a newcomer in a third one too.
        made = create(helper_path, "MyMutex", 0, prefix=SANDBOX, env=env)
        check(made == dict(handle=1, error=ERROR_SUCCESS, wait=WAIT_OBJECT_0),
              f"a copy in a new sandbox makes its own MyMutex, found {made}")
        made = create(helper_path, "MyMutex", 0, env=env)
        check(made["handle"] == 1 and made["error"] == ERROR_ALREADY_EXISTS,
              f"a copy outside opens the one of the outside, found {made}")
        results = exclusion(blocks, groups, 4)
        print(f"PASS: namespaces: outside and two sandboxes in one folder, each its own mutex; "
              f"turns {[r['turns'] for r in results]}, 0 overlaps, every release accepted")
    finally:
        for group in groups:
            group.kill()
        for block in blocks:
            block.remove()
        shutil.rmtree(objects, ignore_errors=True)
    return None


def stopped(harness, helper_path):
    objects = private_folder()
    env = {"WIN32_OBJECTS_DIR": objects}
    try:
        # A process holding the file's lock byte: as one stopped while it
        # removes the name of a file nobody holds.
        holding = subprocess.Popen([helper_path, "hold-until-released", "MyMutex"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True, env=environment(env))
        check(holding.stdout.readline().strip() == "locked", "the helper could not hold MyMutex")
        (name,) = files_in(objects)
        holding.stdin.close()
        check(holding.wait(timeout=PATIENCE) == 0, "the helper's release failed")
        with open(os.path.join(objects, name), "wb") as leftover:
            leftover.write(bytes(4096))
            fcntl.lockf(leftover, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
            made = create(helper_path, "MyMutex", 0, env=env)
            check(made == dict(handle=0, error=ERROR_BUSY),
                  f"an opener meeting the held lock fails with ERROR_BUSY, found {made}")
            copy = Copy(harness, objects)
            try:
                text = copy.ask(f"text {ERROR_BUSY}")[len("text "):]
                copy.do("start")
                started = copy.status()
                check(started["mutex"] == 0 and started["threads"] == 0,
                      f"start got no mutex while the lock is held, and no worker, found {started}")
                check(copy.log() == [text], f"start said '{text}' at once, found {copy.log()}")
                check(copy.close() == 0, "the copy ends with 0")
            finally:
                copy.end()
        made = create(helper_path, "MyMutex", 0, env=env)
        check(made == dict(handle=1, error=ERROR_SUCCESS, wait=WAIT_OBJECT_0),
              f"once the lock is gone, the name is made afresh, found {made}")
        print(f"PASS: stopped: a held lock byte gives ERROR_BUSY ('{text}') within its bound; the program "
              f"answers, and its start names it at once")

        # Openers stopped at random moments of opening and closing.
        seed = int(os.environ.get("NEIGHBOURS_SEED", random.randrange(1 << 30)))
        rng = random.Random(seed)
        busy = 0
        for attempt in range(20):
            churn = [subprocess.Popen([helper_path, "open-and-wait", "Churn", "0"], stdout=subprocess.DEVNULL,
                                      env=environment(env)) for _ in range(4)]
            time.sleep(rng.uniform(0, 0.004))
            victim = rng.choice(churn)
            victim.send_signal(signal.SIGSTOP)
            try:
                made = create(helper_path, "Churn", 0, env=env)
                check(made["handle"] == 1 or made["error"] == ERROR_BUSY,
                      f"try {attempt} (NEIGHBOURS_SEED={seed}): an opener beside a stopped "
                      f"one: {made}")
                busy += made["handle"] == 0
            finally:
                victim.send_signal(signal.SIGCONT)
                for process in churn:
                    check(process.wait(timeout=PATIENCE) == 0, "a churning opener failed")
        print(f"PASS: stopped: 20 openers stopped at random, every other opener answered "
              f"({busy} with ERROR_BUSY)")
    finally:
        shutil.rmtree(objects, ignore_errors=True)


def umask(helper_path, home_parent):
    user = User("u", home_parent)
    place = f"/dev/shm/win32-{user.uid}"
    env = user_env(user)
    block = Block()
    groups = []
    try:
        # Under umask 0777 the place and the file are made, and private.
        groups.append(Holders(helper_path, "MyMutex", block, env=env, **as_user(user, 0o777)))
        check(mode(place) == 0o700, f"the place is 0700, found {mode(place):o}")
        (name,) = files_in(place)
        check(mode(os.path.join(place, name)) == 0o600,
              f"the file is 0600, found {mode(os.path.join(place, name)):o}")
        # Others, with a plain umask and with 0277, share it.
        groups.append(Holders(helper_path, "MyMutex", block, env=env, **as_user(user, 0o022)))
        groups.append(Holders(helper_path, "MyMutex", block, env=env, **as_user(user, 0o277)))
        # A file left read-only for its owner (by an older copy) is repaired.
        os.chmod(os.path.join(place, name), 0o400)
        made = create(helper_path, "MyMutex", 0, env=env, **as_user(user))
        check(made["handle"] == 1 and made["error"] == ERROR_ALREADY_EXISTS,
              f"a read-only file of ours is opened, found {made}")
        exclusion([block], groups, 2)
        # A place left d--------- is repaired.
        os.chmod(place, 0)
        made = create(helper_path, "MyMutex", 0, env=env, **as_user(user))
        check(made == dict(handle=1, error=ERROR_SUCCESS, wait=WAIT_OBJECT_0),
              f"a place left 000 is used, found {made}")
        check(mode(place) == 0o700, f"the place is 0700 again, found {mode(place):o}")
        print("PASS: umask: 0777, 0277 and 022 share one mutex; place 0700 and file 0600; "
              "a place left 000 and a file left 0400 are repaired")
    finally:
        for group in groups:
            group.kill()
        block.remove()
        user.remove()


def logins(helper_path, home_parent):
    if not os.path.isdir("/run/user"):
        return "no /run/user on this machine"
    user = User("l", home_parent)
    runtime = f"/run/user/{user.uid}"
    shm = f"/dev/shm/win32-{user.uid}"
    env = user_env(user)
    block = Block()
    groups = []

    def join(what):
        made = create(helper_path, "MyMutex", 0, env=env, **as_user(user))
        check(made["handle"] == 1 and made["error"] == ERROR_ALREADY_EXISTS,
              f"{what}: a new copy opens the running mutex, found {made}")
        groups.append(Holders(helper_path, "MyMutex", block, env=env, **as_user(user)))

    def login():
        os.mkdir(runtime, 0o700)
        os.chown(runtime, user.uid, user.gid)

    try:
        # Copies run from the fallback; then a login makes the runtime folder.
        groups.append(Holders(helper_path, "MyMutex", block, env=env, **as_user(user)))
        check(files_in(shm), "the first copy uses /dev/shm while there is no runtime folder")
        login()
        join("after a login")
        exclusion([block], groups, 1)
        groups.clear()
        block.remove()

        # Copies run in the runtime folder; a logout removes it.
        block = Block()
        groups.append(Holders(helper_path, "MyMutex", block, env=env, **as_user(user)))
        check(files_in(runtime), "with a runtime folder, the first copy uses it")
        shutil.rmtree(runtime)
        join("after the runtime folder went")
        # The clean-up at logout removes the user's shared-memory files too,
        # and a new login makes a new runtime folder.
        for name in files_in(shm):
            os.unlink(os.path.join(shm, name))
        login()
        join("after a logout and a new login")
        results = exclusion([block], groups, 2)
        print(f"PASS: logins: copies before and after a login, a logout and files removed by "
              f"hand share one mutex ({results[0]['turns']} turns, 0 overlaps)")
    finally:
        for group in groups:
            group.kill()
        block.remove()
        shutil.rmtree(runtime, ignore_errors=True)
        user.remove()


def hidepid(helper_path, home_parent):
    user = User("h", home_parent)
    objects = private_folder(owner=user)
    env = dict(user_env(user), WIN32_OBJECTS_DIR=objects)
    holder = None
    # A /proc of this mount namespace's own, on which each user sees only
    # their own processes.
    subprocess.run(["mount", "-t", "proc", "-o", "hidepid=2", "proc", "/proc"], check=True)
    try:
        holder = subprocess.Popen([helper_path, "hold-until-released", "MyMutex"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=environment(env),
                                  **as_user(user))
        check(holder.stdout.readline().strip() == "locked", "the user's holder could not hold it")
        for name in files_in(objects):
            os.unlink(os.path.join(objects, name))
        made = create(helper_path, "MyMutex", 0, env=env, **as_user(user))
        check(made == dict(handle=1, error=ERROR_ALREADY_EXISTS, wait=WAIT_TIMEOUT),
              f"under hidepid=2 the holder of the removed file is found, found {made}")
        print("PASS: hidepid: /proc with hidepid=2, the holder of a removed file is found")
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
        subprocess.run(["umount", "/proc"], check=True)
        shutil.rmtree(objects, ignore_errors=True)
        user.remove()


def fallbacks(helper_path, home_parent):
    user = User("f", home_parent)
    home_place = os.path.join(user.home, ".win32-objects")
    env = user_env(user)
    try:
        for what, options in (("read-only", "ro,mode=1777"), ("full", "size=16k,mode=1777")):
            subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", "/dev/shm"],
                           check=True)
            try:
                if what == "full":
                    with open("/dev/shm/filler", "wb") as filler:
                        try:
                            filler.write(bytes(1 << 20))
                        except OSError:
                            pass
                made = create(helper_path, "MyMutex", 0, env=env, **as_user(user))
                check(made == dict(handle=1, error=ERROR_SUCCESS, wait=WAIT_OBJECT_0),
                      f"/dev/shm {what}: the mutex is made in the home place, found {made}")
                check(os.path.isdir(home_place) and mode(home_place) == 0o700,
                      f"/dev/shm {what}: a private place in the home")
                # A home that others may write to is not used.
                os.chmod(user.home, 0o775)
                made = create(helper_path, "MyMutex", 0, env=env, **as_user(user))
                check(made["handle"] == 0 and made["error"] in (ERROR_ACCESS_DENIED,
                                                                ERROR_WRITE_PROTECT,
                                                                ERROR_DISK_FULL),
                      f"/dev/shm {what}, home group-writable: refused, found {made}")
                os.chmod(user.home, 0o755)
            finally:
                subprocess.run(["umount", "/dev/shm"], check=True)
        print("PASS: fallbacks: /dev/shm read-only or full: the home place; a home others may "
              "write to is not used")
    finally:
        user.remove()


def removals(helper_path):
    objects = private_folder()
    env = {"WIN32_OBJECTS_DIR": objects}
    block = Block()
    groups = []
    done = threading.Event()
    removed = [0]

    def remove_again_and_again():
        rng = random.Random()
        while not done.is_set():
            for name in files_in(objects):
                try:
                    os.unlink(os.path.join(objects, name))
                    removed[0] += 1
                except FileNotFoundError:
                    pass
            time.sleep(rng.uniform(0.02, 0.05))

    remover = threading.Thread(target=remove_again_and_again)
    gone = []
    try:
        groups.append(Holders(helper_path, "MyMutex", block, env=env))
        remover.start()
        afresh = []
        for attempt in range(12):
            made = create(helper_path, "MyMutex", 0, env=env)
            if made.get("error") != ERROR_ALREADY_EXISTS:
                afresh.append(made)
            if attempt % 3 == 0:
                groups.append(Holders(helper_path, "MyMutex", block, env=env))
            if attempt == 6:
                # The first holders go: the later ones keep the name alone.
                first = groups.pop(0)
                first.kill()
                gone.append(first)
            time.sleep(0.15)
        done.set()
        remover.join()
        check(removed[0] > 0, "the file was never there to remove")
        check(not afresh, f"openers while the file came and went made it afresh: {afresh}")
        results = exclusion([block], groups, 1)
        print(f"PASS: removals: the file removed as soon as it was there ({removed[0]} times) "
              f"while {2 * (len(groups) + len(gone))} holders came, the first ones were killed, "
              f"and 12 openers came and went: one mutex, "
              f"{results[0]['turns']} turns, 0 overlaps")
    finally:
        done.set()
        if remover.is_alive():
            remover.join()
        for group in groups:
            group.kill()
        block.remove()
        shutil.rmtree(objects, ignore_errors=True)


def neighbours(harness, helper_path, parts):
    skipped = []
    # First of all, as it runs the script again from the start.
    rooted = [p for p in parts if p in ("umask", "logins", "fallbacks", "hidepid")]
    why = can_make_users()
    if rooted and why is None and shutil.which("unshare") is None:
        why = "unshare is missing: no mount namespace of our own"
    elif rooted and why is None and not in_own_mount_namespace("MUTEXLAMP_NEIGHBOURS_NAMESPACE"):
        why = "no mount namespace of our own can be made here"
    if "namespaces" in parts and (unshared := namespaces(helper_path)) is not None:
        skipped.append(f"namespaces: {unshared}")
    if "stopped" in parts:
        stopped(harness, helper_path)
    if "removals" in parts:
        removals(helper_path)
    if rooted and why is not None:
        skipped.append(f"{', '.join(rooted)}: {why}")
    elif rooted:
        home_parent = users_home_parent()
        try:
            if "umask" in parts:
                umask(helper_path, home_parent)
            if "logins" in parts and (why := logins(helper_path, home_parent)) is not None:
                skipped.append(f"logins: {why}")
            if "fallbacks" in parts:
                fallbacks(helper_path, home_parent)
            if "hidepid" in parts:
                hidepid(helper_path, home_parent)
        finally:
            shutil.rmtree(home_parent, ignore_errors=True)
    for line in skipped:
        print(f"SKIP: {line}")
    return SKIP if skipped and len(skipped) == len(parts) else None


if __name__ == "__main__":
    chosen = sys.argv[3:] or ["namespaces", "stopped", "removals", "umask", "logins", "fallbacks",
                              "hidepid"]
    sys.exit(main(lambda: neighbours(sys.argv[1], sys.argv[2], chosen)))
