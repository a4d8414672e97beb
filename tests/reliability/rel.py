"""What the reliability scripts share: copies of the program under remote
control (the harness, see harness_driver.cpp), the win32 helper, bounded waits,
private object folders, and test users.
"""
import os
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "realwindow"))
from xsession import PATIENCE, Failure, check, wait_for  # noqa: E402,F401 (shared with the scripts)

SKIP = 77        # the exit code CTest reads as "skipped"

ONE_TURN = 0.055  # every turn holds the mutex this long, at least
TURN_LINES = ("1", "2", "-1")  # what the workers write; anything else is a system text


def stop_lines(copy, start):
    """The two lines stop wrote: the first system texts from line `start` on.
    A worker's line may land between the count and the click."""
    return [line for line in copy.log(start) if line not in TURN_LINES][:2]


def private_folder(parent=None, owner=None):
    """A new folder that only its owner may enter, as the mutex layer wants
    its place; owned by `owner` (a User) when given."""
    path = tempfile.mkdtemp(prefix="mutexlamp-rel-", dir=parent)
    if owner is not None:
        os.chown(path, owner.uid, owner.gid)
    os.chmod(path, 0o700)
    return path


def environment(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    env.update(extra or {})
    return env


class Copy:
    """One copy of the program, driven through its stdin."""

    def __init__(self, harness, objects=None, user=None, env=None):
        extra = dict(env or {})
        if objects is not None:
            extra["WIN32_OBJECTS_DIR"] = objects
        kwargs = {}
        if user is not None:
            kwargs = dict(user=user.uid, group=user.gid, extra_groups=[])
            # A runtime folder in the user's home, or the toolkit makes one
            # in /tmp that outlives the user.
            extra.update(HOME=user.home, USER=user.name, LOGNAME=user.name,
                         XDG_RUNTIME_DIR=user.runtime)
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=environment(extra), **kwargs)
        self.pending = b""
        self.killed = False
        self.last = {}
        line = self.read_line()
        check(line == "ready", f"the copy said it was ready, found {line!r}{self.tail()}")

    @property
    def pid(self):
        return self.process.pid

    def read_line(self, patience=PATIENCE):
        """The next line of the copy's answers; a copy that says nothing for
        `patience` seconds has hung."""
        deadline = time.monotonic() + patience
        fd = self.process.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"copy {self.pid} did not answer within {patience:.0f} s{self.tail()}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise Failure(f"copy {self.pid} ended (code {self.process.poll()}) "
                                  f"instead of answering{self.tail()}")
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace")

    def ask(self, command, patience=PATIENCE):
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        return self.read_line(patience)

    def do(self, command, patience=PATIENCE):
        """Clicks (or paints) and checks that the click came back."""
        answer = self.ask(command, patience)
        check(answer.startswith("ok"), f"copy {self.pid}: '{command}' answered {answer!r}")
        return answer

    def status(self):
        answer = self.ask("status")
        check(answer.startswith("status "), f"copy {self.pid}: status answered {answer!r}")
        self.last = {k: int(v) for k, v in (field.split("=") for field in answer.split()[1:])}
        return self.last

    def log(self, start=0):
        head = self.ask(f"log {start}")
        check(head.startswith("log "), f"copy {self.pid}: log answered {head!r}")
        lines = []
        while (line := self.read_line()) != "end":
            lines.append(line[2:])
        return lines

    def close(self):
        """Presses "close" and returns the exit code."""
        self.do("close")
        try:
            return self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            raise Failure(f"copy {self.pid} did not end after 'close'{self.tail()}")

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=PATIENCE)
        self.killed = True

    def tail(self):
        self.stderr.seek(0)
        text = self.stderr.read().decode(errors="replace")[-2000:]
        return f"\n--- its stderr:\n{text}" if text.strip() else ""

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def run_helper(path, *args, user=None, env=None, patience=PATIENCE):
    """Runs the win32 helper to its end; returns its first line of output."""
    kwargs = dict(user=user.uid, group=user.gid, extra_groups=[]) if user is not None else {}
    result = subprocess.run([path, *args], capture_output=True, text=True, timeout=patience,
                            env=environment(env), **kwargs)
    check(result.returncode == 0,
          f"win32_helper {' '.join(args)} ended with {result.returncode}: {result.stderr}")
    return result.stdout.strip()


def object_file(objects, name):
    """The file behind the named mutex `name` in the folder `objects`, as the
    mutex layer names it for this process's PID namespace."""
    return os.path.join(objects, f"mutex.pid-{os.stat('/proc/self/ns/pid').st_ino}.{name}")


def parse_fields(line):
    """'handle 1 error 0 wait 0' -> {'handle': 1, 'error': 0, 'wait': 0}"""
    words = line.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


class User:
    """A user made for the test (root only), removed again by remove()."""

    def __init__(self, tag, home_parent):
        self.name = f"mlrel{os.getpid() % 100000}{tag}"
        self.home = os.path.join(home_parent, self.name)
        subprocess.run(["useradd", "--system", "--no-user-group", "--gid", "nogroup",
                        "--home-dir", self.home, "--create-home", "--shell", "/usr/sbin/nologin",
                        self.name], check=True, capture_output=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.runtime = os.path.join(self.home, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.chown(self.runtime, self.uid, self.gid)

    def remove(self):
        subprocess.run(["userdel", self.name], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)
        for place in (f"/dev/shm/win32-{self.uid}", f"/run/user/{self.uid}"):
            if os.path.lexists(place) and not os.path.islink(place) and os.path.isdir(place):
                shutil.rmtree(place, ignore_errors=True)
            elif os.path.lexists(place):
                os.unlink(place)


def can_make_users():
    """Why users cannot be made here, or None."""
    if os.geteuid() != 0:
        return "not root: no second user can be made"
    for tool in ("useradd", "userdel"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    return None


def users_home_parent():
    """A folder every user may pass through, for the test users' homes."""
    path = tempfile.mkdtemp(prefix="mutexlamp-homes-")
    os.chmod(path, 0o755)
    return path


def runs_for_user(user, path):
    """Whether `user` may run the program at `path` (every folder above it
    must let them through)."""
    result = subprocess.run(["test", "-x", path], user=user.uid, group=user.gid, extra_groups=[])
    return result.returncode == 0


def in_own_mount_namespace(mark):
    """Re-runs this script in a mount namespace of its own, once (the
    environment variable `mark` tells the second run); False if none can be
    made here."""
    if os.environ.get(mark) == "1":
        return True
    if subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                      capture_output=True).returncode != 0:
        return False
    os.environ[mark] = "1"
    os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                          *sys.argv])


def main(run):
    """Runs run() and turns its outcome into an exit code."""
    try:
        code = run()
        return 0 if code is None else code
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
