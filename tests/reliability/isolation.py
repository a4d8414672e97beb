#!/usr/bin/env python3
"""Another user on the machine, made for this test, against our "MyMutex":
it can neither open ours, nor make ours fail by making its own first, nor
read or change the file behind ours, nor take our place's name before we
ever run. Both users here are made for the test (as root) and use the places
the mutex layer picks by itself, as the program does.

Usage: isolation.py <harness> <win32_helper>
"""
import os
import shutil
import subprocess
import sys


sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from rel import (SKIP, Copy, User, can_make_users, check, environment, main, object_file,
                 parse_fields, run_helper, runs_for_user, users_home_parent, wait_for)

WAIT_OBJECT_0, WAIT_TIMEOUT = 0, 258
ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS = 0, 5, 183


def shm_place(user):
    return f"/dev/shm/win32-{user.uid}"


def home_place(user):
    return os.path.join(user.home, ".win32-objects")


def as_user(user, *command):
    return subprocess.run(command, user=user.uid, group=user.gid, extra_groups=[],
                          capture_output=True, text=True, timeout=60)


class Holding:
    """`user` holding "MyMutex" through the helper until released."""
    alive = []  # ended by the test's clean-up if it fails midway

    def __init__(self, helper_path, user, env=None):
        self.process = subprocess.Popen([helper_path, "hold-until-released", "MyMutex"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, user=user.uid,
                                        group=user.gid, extra_groups=[], env=environment(env))
        Holding.alive.append(self.process)
        line = self.process.stdout.readline().strip()
        check(line in ("locked", "abandoned"), f"{user.name} could not hold MyMutex: {line!r}")

    def release(self):
        self.process.stdin.write("release\n")
        self.process.stdin.close()
        check(self.process.wait(timeout=60) == 0, "the holder released and closed cleanly")


def create(helper_path, user, env=None):
    return parse_fields(run_helper(helper_path, "open-and-wait", "MyMutex", "0", user=user, env=env))


def reset(*users):
    for user in users:
        for place in (shm_place(user), home_place(user)):
            if os.path.islink(place) or os.path.isfile(place):
                os.unlink(place)
            elif os.path.isdir(place):
                shutil.rmtree(place)


def isolation(harness, helper_path):
    why = can_make_users()
    if why is not None:
        print(f"SKIP: {why}")
        return SKIP
    homes = users_home_parent()
    ours = them = None
    try:
        ours, them = User("a", homes), User("b", homes)
        for user in (ours, them):
            if not runs_for_user(user, helper_path):
                print(f"SKIP: the test user cannot reach {helper_path}")
                return SKIP
            if os.path.exists(f"/run/user/{user.uid}"):
                print(f"SKIP: /run/user/{user.uid} exists: not a place another user can take")
                return SKIP

        # 1. Ours is held; theirs, by the same name, is another mutex: made
        #    afresh and free. Pointed at our place, they are refused, and our
        #    file can be neither read, written nor listed.
        holding = Holding(helper_path, ours)
        theirs = create(helper_path, them)
        check(theirs == dict(handle=1, error=ERROR_SUCCESS, wait=WAIT_OBJECT_0),
              f"the other user's MyMutex is its own, found {theirs}")
        intruder = create(helper_path, them, env={"WIN32_OBJECTS_DIR": shm_place(ours)})
        check(intruder == dict(handle=0, error=ERROR_ACCESS_DENIED),
              f"the other user is refused in our place, found {intruder}")
        our_file = object_file(shm_place(ours), "MyMutex")
        check(os.path.isfile(our_file), f"our mutex lives in {our_file}")
        for attempt in (f"cat {our_file}", f"echo x >> {our_file}", f"ls {shm_place(ours)}"):
            result = as_user(them, "/bin/sh", "-c", attempt)
            check(result.returncode != 0 and "Permission denied" in result.stderr,
                  f"the other user ran '{attempt}': {result.returncode} {result.stderr.strip()}")
        check(create(helper_path, ours)["error"] == ERROR_ALREADY_EXISTS, "ours is still there")
        holding.release()
        print("PASS: the other user neither opens, reads nor writes our mutex")

        # 2. They hold their "MyMutex" first: ours is made afresh and is free.
        reset(ours, them)
        holding = Holding(helper_path, them)
        mine = create(helper_path, ours)
        check(mine == dict(handle=1, error=ERROR_SUCCESS, wait=WAIT_OBJECT_0),
              f"our MyMutex is ours although theirs came first, found {mine}")
        # The program itself: its workers take turns all the same.
        if runs_for_user(ours, harness):
            copy = Copy(harness, user=ours)
            try:
                copy.do("start")
                wait_for("our copy's turns", lambda: copy.status()["turns"] >= 4)
                copy.do("stop")
                wait_for("our workers ending", lambda: copy.status()["threads"] == 0)
                check(copy.close() == 0, "our copy ends with 0")
            finally:
                copy.end()
        holding.release()
        print("PASS: their MyMutex, made first, does not touch ours")

        # 3. They take our place's name before we ever run: a folder (private
        #    or open to all) or a link to a folder of theirs. Ours still works,
        #    every process of ours agrees on it, also once their folder goes.
        for squat in ("private folder", "folder open to all", "link"):
            reset(ours, them)
            theirs_dir = os.path.join(them.home, "trap")
            as_user(them, "mkdir", "-p", theirs_dir)
            if squat == "link":
                as_user(them, "ln", "-s", theirs_dir, shm_place(ours))
            else:
                as_user(them, "mkdir", "-m", "0700" if squat == "private folder" else "0777",
                        shm_place(ours))
            check(os.path.lexists(shm_place(ours)), f"the other user made {shm_place(ours)}")
            first = create(helper_path, ours)
            check(first == dict(handle=1, error=ERROR_SUCCESS, wait=WAIT_OBJECT_0),
                  f"{squat} in our place's name: our MyMutex still works, found {first}")
            holding = Holding(helper_path, ours)
            second = create(helper_path, ours)
            check(second == dict(handle=1, error=ERROR_ALREADY_EXISTS, wait=WAIT_TIMEOUT),
                  f"{squat}: a second process of ours meets the first one's mutex, found {second}")
            as_user(them, "rm", "-rf", shm_place(ours))
            third = create(helper_path, ours)
            check(third == dict(handle=1, error=ERROR_ALREADY_EXISTS, wait=WAIT_TIMEOUT),
                  f"{squat} gone: ours still meet in the same place, found {third}")
            check(os.listdir(theirs_dir) == [], "nothing of ours landed in their folder")
            holding.release()
            print(f"PASS: a {squat} in our place's name does not make ours fail")
    finally:
        for process in Holding.alive:
            if process.poll() is None:
                process.kill()
                process.wait()
        for user in (ours, them):
            if user is not None:
                reset(user)
                user.remove()
        shutil.rmtree(homes, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(lambda: isolation(sys.argv[1], sys.argv[2])))
