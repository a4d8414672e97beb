#!/usr/bin/env python3
"""Many copies of the program at one "MyMutex", clicked at random and killed
at random, next to holders that check the mutex's exclusion across processes.

While it runs: copies are started and stopped and painted at random, and now
and then a copy or a holder is killed with SIGKILL (perhaps holding the mutex)
and a fresh one takes its place. The holders (win32_helper holder) each write
their pid into a shared block while they hold the mutex: two inside at once
is a violation. All the mutex's holders together, the copies' workers too,
can hold it no longer than the time that passed: every worker's turn holds it
55 ms, so more turns than that would mean overlapping turns.

At the end: every surviving copy still takes turns (none is stuck behind a
killed holder), its log holds only turn lines and system texts, its lamp
matched CurrentOwner at every paint, and "stop" then "close" ends it with 0;
every holder ends by itself with no violation.

Usage: soak.py <harness> <win32_helper> [--seconds S] [--copies N] [--holders N] [--seed S]
The seed comes from SOAK_SEED when set, and is printed.
"""
import argparse
import mmap
import os
import random
import struct
import subprocess
import sys
import tempfile
import time


sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from rel import ONE_TURN, PATIENCE, Copy, Failure, check, environment, main, private_folder, wait_for

BLOCK = struct.Struct("=iiqqqq")  # owner, stop, turns, violations, abandoned, held_ns


class Holder:
    def __init__(self, helper, objects, block_path, hold_ms):
        self.process = subprocess.Popen(
            [helper, "holder", "MyMutex", block_path, str(hold_ms)], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=environment({"WIN32_OBJECTS_DIR": objects}))
        line = self.process.stdout.readline().decode().strip()
        if line != "ready":
            raise Failure(f"holder said {line!r}: {self.process.stderr.read().decode()}")


def soak(args):
    seed = int(os.environ.get("SOAK_SEED", args.seed if args.seed is not None else
                              random.SystemRandom().randrange(1 << 32)))
    print(f"soak: seed {seed} (set SOAK_SEED to replay the same choices)")
    rng = random.Random(seed)
    objects = private_folder()
    block_fd, block_path = tempfile.mkstemp(prefix="mutexlamp-soak-")
    os.write(block_fd, bytes(4096))
    block = mmap.mmap(block_fd, 4096)
    copies, holders, gone = [], [], []
    figures = dict(started=0, kills=0, holder_kills=0, inside_kills=0, clicks=0)

    def read_block():
        return BLOCK.unpack_from(block, 0)

    def new_copy():
        copy = Copy(args.harness, objects)
        copy.starts = 0
        copies.append(copy)
        figures["started"] += 1
        return copy

    def new_holder():
        holders.append(Holder(args.helper, objects, block_path, rng.choice((5, 10, 20))))
        figures["started"] += 1

    try:
        began = time.monotonic()  # the holders take turns from their start on
        for _ in range(args.copies):
            new_copy()
        for _ in range(args.holders):
            new_holder()
        print(f"soak: {args.copies} copies and {args.holders} holders for {args.seconds} s")

        while time.monotonic() - began < args.seconds:
            roll = rng.random()
            if roll < 0.03:
                victim = rng.choice(copies)
                victim.status()  # its turns so far count in the pace check
                victim.kill()
                copies.remove(victim)
                gone.append(victim)
                figures["kills"] += 1
                new_copy()
            elif roll < 0.045:
                # Mostly while it holds the mutex: the next taker finds it
                # abandoned.
                victim = rng.choice(holders)
                deadline = time.monotonic() + 3
                while read_block()[0] != victim.process.pid and time.monotonic() < deadline:
                    time.sleep(0.001)
                if read_block()[0] == victim.process.pid:
                    figures["inside_kills"] += 1
                victim.process.kill()
                victim.process.wait(timeout=PATIENCE)
                holders.remove(victim)
                figures["holder_kills"] += 1
                new_holder()
            else:
                copy = rng.choice(copies)
                command = rng.choices(("start", "stop", "paint", "status"), (4, 3, 2, 2))[0]
                if command == "start" and copy.starts >= 3:
                    command = "stop"  # keeps each copy to a few pairs of workers
                if command == "status":
                    copy.status()
                else:
                    copy.do(command)
                if command == "start":
                    copy.starts += 1
                elif command == "stop":
                    copy.starts = 0
                figures["clicks"] += 1
            time.sleep(rng.uniform(0.0, 0.15))

        # Everyone still alive takes turns: a start, then two turns of this
        # copy's own at least, however many others queue at the mutex.
        for copy in copies:
            copy.do("start")
        for copy in copies:
            before = copy.status()["turns"]
            wait_for(f"copy {copy.pid} taking turns after the kills",
                     lambda: copy.status()["turns"] >= before + 2, patience=PATIENCE * 2)

        block[4:8] = struct.pack("=i", 1)  # holders: finish your turn and end
        for holder in holders:
            try:
                code = holder.process.wait(timeout=PATIENCE * 2)
            except subprocess.TimeoutExpired:
                raise Failure(f"holder {holder.process.pid} never ended: stuck at the mutex")
            if code != 0:
                raise Failure(f"holder {holder.process.pid} ended with {code}: "
                              f"{holder.process.stderr.read().decode()}")

        for copy in copies:
            copy.do("stop")
        for copy in copies:
            wait_for(f"copy {copy.pid}'s workers ending", lambda: copy.status()["threads"] == 0,
                     patience=PATIENCE * 2)
        elapsed = time.monotonic() - began

        turns = 0
        for copy in copies + gone:
            s = copy.last
            turns += s.get("turns", 0) + s.get("minus", 0)
            who = f"copy {copy.pid}" + (" (killed)" if copy.killed else "")
            check(s.get("bad", 0) == 0, f"{who}: lines that are neither turns nor system texts")
            check(s.get("shrunk", 0) == 0, f"{who}: its log lost lines")
            check(s.get("lampbad", 0) == 0, f"{who}: the lamp did not show CurrentOwner")
        for copy in copies:
            code = copy.close()
            check(code == 0, f"copy {copy.pid} ended with {code} after 'close'{copy.tail()}")

        _, _, holder_turns, violations, abandoned, held_ns = read_block()
        held = held_ns / 1e9 + turns * ONE_TURN
        print(f"soak: {figures['started']} processes started, {figures['kills']} copies and "
              f"{figures['holder_kills']} holders killed ({figures['inside_kills']} holding the "
              f"mutex), {figures['clicks']} clicks")
        print(f"soak: {turns} worker turns and {holder_turns} holder turns in {elapsed:.1f} s; "
              f"the mutex was held {held:.1f} s; {abandoned} abandoned waits; "
              f"{violations} violations")
        check(violations == 0, f"{violations} times two holders were inside at once")
        check(holder_turns > 0 and turns > 0, "holders and workers both took turns")
        # Turns counted are a lower bound (a killed copy's last ones are lost),
        # so this can only fail when turns overlapped.
        check(held <= elapsed + 1.0,
              f"the mutex was held {held:.1f} s in {elapsed:.1f} s: turns overlapped")
        print("PASS: exclusion kept, no copy stuck, every close gave 0")
    finally:
        block[4:8] = struct.pack("=i", 1)
        for copy in copies + gone:
            copy.end()
        for holder in holders:
            if holder.process.poll() is None:
                holder.process.kill()
                holder.process.wait()
        os.close(block_fd)
        os.unlink(block_path)
        for name in os.listdir(objects):
            os.unlink(os.path.join(objects, name))
        os.rmdir(objects)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("harness")
    parser.add_argument("helper")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 20)))
    parser.add_argument("--copies", type=int, default=6)
    parser.add_argument("--holders", type=int, default=3)
    parser.add_argument("--seed", type=int)
    arguments = parser.parse_args()
    sys.exit(main(lambda: soak(arguments)))
