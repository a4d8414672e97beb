#!/usr/bin/env python3
"""The program's two workers take turns whatever a neighbour at "MyMutex"
does while it waits in line.

Parts (all when none is named):
  stopped    a neighbour queues at the mutex behind the workers and is
             stopped (SIGSTOP) in its wait, so that a release hands the mutex
             to a waiter that cannot take it: the workers still alternate
             (ALTERNATION of consecutive turns differ) at PACE of one turn per
             55 ms or better; continued, the neighbour takes its turn and
             ends cleanly
  throttled  a neighbour taking short turns too (as neighbours.py's holders), in
             a CPU cgroup that allows it 2 ms per 200 ms with a busy loop
             beside it, so that it is often woken and then not run: the
             workers still alternate (ALTERNATION); skipped where no CPU
             cgroup can be made

Usage: turns.py <harness> <win32_helper> [part ...]
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from neighbours import HOLD_MS, Block  # noqa: E402
from rel import (ONE_TURN, PATIENCE, SKIP, Copy, Failure, check, environment, main,
                 private_folder, wait_for)

ALTERNATION = 0.95
PACE = 0.80
SECONDS = 6  # of turns measured, after the neighbour is in place
THROTTLED_SECONDS = 10
THROTTLED_TRIES = 3
QUOTA_US, PERIOD_US = 2000, 200_000


def measure(copy, seconds=SECONDS):
    """The workers' turns over `seconds`: (share of consecutive turns by
    different workers, turns per second, the turns as a string)."""
    start = len(copy.log())
    began = time.monotonic()
    time.sleep(seconds)
    turns = [line for line in copy.log(start) if line in ("1", "2")]
    elapsed = time.monotonic() - began
    check(len(turns) > 1, f"the workers took {len(turns)} turns in {elapsed:.1f} s")
    changes = sum(a != b for a, b in zip(turns, turns[1:]))
    return changes / (len(turns) - 1), len(turns) / elapsed, "".join(turns)


def proc_text(pid, name):
    try:
        with open(f"/proc/{pid}/{name}") as f:
            return f.read().strip()
    except OSError:
        return ""


def stopped_by_signal(pid):
    stat = proc_text(pid, "stat")
    return stat[stat.rfind(")") + 2:][:1] == "T"


def stop_in_its_wait(process):
    """Stops a process that waits in line for a mutex inside its wait (the
    kernel's futex wait), not inside the instant the wait spends updating the
    line: a process stopped there holds everyone up, as on the original
    system. False if its turn came first (it said "locked")."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 0.001)[0]:
            return False
        if "futex" not in proc_text(process.pid, "wchan"):
            continue
        call = proc_text(process.pid, "syscall")  # the call and its futex word
        process.send_signal(signal.SIGSTOP)
        wait_for("the neighbour to stop", lambda: stopped_by_signal(process.pid), pause=0.001)
        if proc_text(process.pid, "syscall") == call:
            return True
        process.send_signal(signal.SIGCONT)
    raise Failure(f"the neighbour neither waited for MyMutex nor had its turn within "
                  f"{PATIENCE:.0f} s")


def stopped_neighbour(helper_path, env):
    """A neighbour in line at "MyMutex" behind the workers, stopped in its
    wait. Its turn comes a worker's turn or two after it queues; a try that
    loses that race gives its turn back and tries again."""
    for _ in range(20):
        neighbour = subprocess.Popen([helper_path, "hold-until-released", "MyMutex"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=environment(env))
        if stop_in_its_wait(neighbour):
            return neighbour
        neighbour.stdin.close()
        check(neighbour.wait(timeout=PATIENCE) == 0, "a neighbour could not give its turn back")
    raise Failure("20 neighbours had their turn before they could be stopped in line")


def stopped(harness, helper_path):
    objects = private_folder()
    env = {"WIN32_OBJECTS_DIR": objects}
    copy = Copy(harness, objects)
    neighbour = None
    try:
        copy.do("start")
        wait_for("the workers' first turns", lambda: copy.status()["turns"] >= 2)
        neighbour = stopped_neighbour(helper_path, env)
        alternation, pace, turns = measure(copy)
        check(stopped_by_signal(neighbour.pid), "the neighbour ran: the test proved nothing")
        goal = PACE / ONE_TURN
        check(alternation >= ALTERNATION and pace >= goal,
              f"beside a neighbour stopped in line, {alternation:.0%} of the turns alternated "
              f"(goal {ALTERNATION:.0%}) at {pace:.1f} a second (goal {goal:.1f}): {turns}")
        # Continued, it queues again and takes its turn; its stdin closed
        # (by communicate), it releases at once.
        neighbour.send_signal(signal.SIGCONT)
        try:
            said, _ = neighbour.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            raise Failure(f"the continued neighbour had no turn within {PATIENCE:.0f} s")
        check(neighbour.returncode == 0 and said.split() == ["locked"],
              f"the continued neighbour ended with {neighbour.returncode}, saying {said!r}")
        print(f"PASS: stopped: {alternation:.0%} of {len(turns)} turns alternated at "
              f"{pace:.1f} a second beside a neighbour stopped in line; continued, it had its "
              f"turn")
        check(copy.close() == 0, "the copy ends with 0")
    finally:
        if neighbour is not None and neighbour.poll() is None:
            neighbour.send_signal(signal.SIGCONT)
            neighbour.kill()
            neighbour.wait(timeout=PATIENCE)
        copy.end()
        shutil.rmtree(objects, ignore_errors=True)


class CpuGroup:
    """A CPU cgroup of this test's own that allows QUOTA_US of CPU per
    PERIOD_US: cgroup v2's cpu.max where the cpu controller can be had, else
    cgroup v1's CFS quota."""

    def __init__(self):
        self.path = None
        name = f"mutexlamp-turns-{os.getpid()}"
        for mount in self.mounts():
            kind, root, options = mount
            try:
                if kind == "cgroup2":
                    with open(os.path.join(root, "cgroup.controllers")) as f:
                        if "cpu" not in f.read().split():
                            continue
                    path = os.path.join(root, name)
                    os.mkdir(path)
                    self.path = path
                    with open(os.path.join(root, "cgroup.subtree_control"), "w") as f:
                        f.write("+cpu")
                    self.write("cpu.max", f"{QUOTA_US} {PERIOD_US}")
                elif "cpu" in options.split(","):
                    path = os.path.join(root, name)
                    os.mkdir(path)
                    self.path = path
                    self.write("cpu.cfs_period_us", str(PERIOD_US))
                    self.write("cpu.cfs_quota_us", str(QUOTA_US))
                return
            except OSError:
                self.remove()
        self.path = None

    @staticmethod
    def mounts():
        with open("/proc/self/mounts") as f:
            for line in f:
                _, root, kind, options, *_ = line.split()
                if kind in ("cgroup", "cgroup2"):
                    yield kind, root, options

    def write(self, file, text):
        with open(os.path.join(self.path, file), "w") as f:
            f.write(text)

    def add(self, pid):
        self.write("cgroup.procs", str(pid))

    def remove(self):
        if self.path is None:
            return
        parent = os.path.dirname(self.path)
        with open(os.path.join(self.path, "cgroup.procs")) as f:
            pids = f.read().split()
        for pid in pids:  # back to the parent, or the folder cannot go
            try:
                with open(os.path.join(parent, "cgroup.procs"), "w") as f:
                    f.write(pid)
            except OSError:
                pass
        try:
            os.rmdir(self.path)
        except OSError:
            pass
        self.path = None


def throttled(harness, helper_path):
    group = CpuGroup()
    if group.path is None:
        return ("no writable CPU cgroup here (neither cgroup v2 with the cpu controller nor "
                "cgroup v1's cpu controller): a throttled neighbour cannot be made")
    objects = private_folder()
    env = {"WIN32_OBJECTS_DIR": objects}
    block = Block()
    copy = holder = busy = None
    try:
        copy = Copy(harness, objects)
        copy.do("start")
        wait_for("the workers' first turns", lambda: copy.status()["turns"] >= 2)
        busy = subprocess.Popen(["sh", "-c", "while :; do :; done"])
        group.add(busy.pid)
        holder = subprocess.Popen([helper_path, "holder", "MyMutex", block.path, str(HOLD_MS)],
                                  stdout=subprocess.PIPE, text=True, env=environment(env))
        check(holder.stdout.readline().strip() == "ready", "the neighbour could not open MyMutex")
        group.add(holder.pid)
        before = block.read()["turns"]
        # A neighbour starved of CPU when its turn comes is passed over, and
        # on a loaded machine may be for a while: measured until it has had
        # a turn, so that it really was a neighbour.
        for _ in range(THROTTLED_TRIES):
            alternation, pace, turns = measure(copy, THROTTLED_SECONDS)
            taken = block.read()["turns"] - before
            if taken > 0:
                break
        check(taken > 0, f"the throttled neighbour never had a turn in "
              f"{THROTTLED_TRIES * THROTTLED_SECONDS} s: it was no neighbour")
        check(alternation >= ALTERNATION,
              f"beside a throttled neighbour ({taken} turns of its own), {alternation:.0%} of the "
              f"turns alternated (goal {ALTERNATION:.0%}), {pace:.1f} a second: {turns}")
        print(f"PASS: throttled: {alternation:.0%} of {len(turns)} turns alternated at "
              f"{pace:.1f} a second beside a neighbour allowed {QUOTA_US // 1000} ms per "
              f"{PERIOD_US // 1000} ms ({taken} turns of its own)")
        check(copy.close() == 0, "the copy ends with 0")
    finally:
        for process in (busy, holder):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait(timeout=PATIENCE)
        if copy is not None:
            copy.end()
        group.remove()
        block.remove()
        shutil.rmtree(objects, ignore_errors=True)
    return None


def turns(harness, helper_path, parts):
    skipped = []
    if "stopped" in parts:
        stopped(harness, helper_path)
    if "throttled" in parts and (why := throttled(harness, helper_path)) is not None:
        skipped.append(f"throttled: {why}")
    for line in skipped:
        print(f"SKIP: {line}")
    return SKIP if skipped and len(skipped) == len(parts) else None


if __name__ == "__main__":
    chosen = sys.argv[3:] or ["stopped", "throttled"]
    sys.exit(main(lambda: turns(sys.argv[1], sys.argv[2], chosen)))
