"""Terminal views and process facts for the peer benchmarks.

A View is what an application's terminal view is to a session system: a pseudo-terminal that the
benchmark owns, with one command (the system's attach command, or the program itself) running on
its other side as standard input, output and controlling terminal. The benchmark reads the master
side as the view's emulator would and writes keystrokes into it.

Reads block; every wait is bounded by a deadline delivered as SIGALRM, so that a reading loop costs
one system call per chunk and a system that hangs cannot hang the benchmark. Everything here runs
on the main thread.
"""

import contextlib
import fcntl
import os
import re
import signal
import struct
import termios
import time


class Timeout(Exception):
    """A wait ran past its deadline."""


@contextlib.contextmanager
def deadline(seconds):
    def fire(_signum, _frame):
        raise Timeout()

    previous = signal.signal(signal.SIGALRM, fire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Process:
    """A child started with posix_spawn: what the benchmark needs of subprocess.Popen, without
    the cost of forking the Python process, which would land in every measured start-up."""

    def __init__(self, argv, env, terminal):
        # A new session, then opening the pty without O_NOCTTY: the pty becomes the child's
        # controlling terminal, as a terminal emulator starts its shell. The benchmark's own
        # descriptors are close-on-exec (Python opens them so), so the child gets only 0, 1, 2.
        actions = [(os.POSIX_SPAWN_OPEN, 0, terminal, os.O_RDWR, 0),
                   (os.POSIX_SPAWN_DUP2, 0, 1), (os.POSIX_SPAWN_DUP2, 0, 2)]
        self.pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions, setsid=True)
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            try:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
            except ChildProcessError:
                pid, status = self.pid, 0
            if pid == self.pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, seconds):
        """Gives True once the process has ended, False if it is still running after `seconds`."""
        end = time.perf_counter() + seconds
        while self.poll() is None:
            if time.perf_counter() >= end:
                return False
            time.sleep(0.002)
        return True

    def terminate(self):
        if self.poll() is None:
            os.kill(self.pid, signal.SIGTERM)


def spawn_quietly(argv, env, extra=()):
    """Starts a command in a session of its own on /dev/null, as a detached start is made.
    `extra` lists (descriptor, number) pairs that the command gets besides."""
    null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                   (os.POSIX_SPAWN_DUP2, null, 2)]
        actions += [(os.POSIX_SPAWN_DUP2, fd, number) for fd, number in extra]
        return os.posix_spawnp(argv[0], argv, env, file_actions=actions, setsid=True)
    finally:
        os.close(null)


def run_quietly(argv, env, seconds=30.0):
    """Runs a command on /dev/null to its end; gives its exit status, or None if it outlived
    `seconds` (it is then killed)."""
    pid = spawn_quietly(argv, env)
    end = time.perf_counter() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        if time.perf_counter() >= end:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.0005)


class View:
    def __init__(self, argv, env, rows, columns):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.master = master
        self.received = 0
        self.last = b""
        self.first_byte = None
        self.ended = False
        self._tail = b""
        try:
            self.started = time.perf_counter()
            self.process = Process(argv, env, os.ttyname(slave))
        finally:
            os.close(slave)

    def _read(self):
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            # Once every process has closed the slave side, reading the master fails with EIO.
            chunk = b""
        if not chunk:
            self.ended = True
            return chunk
        if self.first_byte is None:
            self.first_byte = time.perf_counter()
        self.received += len(chunk)
        self.last = (self.last + chunk)[-240:]
        return chunk

    def said(self):
        """The last text the view showed, for a failure message."""
        text = strip_sequences(self.last).decode(errors="replace")
        text = " ".join(text.split())
        return f' (last shown: "{text[-120:]}")' if text else " (nothing shown)"

    def read_until(self, needle, seconds):
        """Reads until `needle` has arrived; gives the time it was seen, None at end of output."""
        with deadline(seconds):
            while True:
                chunk = self._read()
                if not chunk:
                    return None
                haystack = self._tail + chunk
                if needle in haystack:
                    self._tail = b""
                    return time.perf_counter()
                self._tail = haystack[-(len(needle) - 1):] if len(needle) > 1 else b""

    def drain(self, quiet_seconds, limit_seconds=5.0):
        """Reads until nothing has arrived for `quiet_seconds` (or `limit_seconds` have passed)."""
        end = time.perf_counter() + limit_seconds
        while time.perf_counter() < end:
            try:
                with deadline(quiet_seconds):
                    if not self._read():
                        return
            except Timeout:
                return

    def echo_time(self, key, seconds):
        """Sends one key and gives the seconds until it shows in the output outside any escape
        sequence (a peer that redraws may move the cursor around it)."""
        seen = b""
        with deadline(seconds):
            start = time.perf_counter()
            os.write(self.master, key)
            while True:
                chunk = self._read()
                if not chunk:
                    raise Timeout()
                seen += chunk
                if key in chunk or key in seen:
                    if key in strip_sequences(seen):
                        return time.perf_counter() - start

    def send(self, data):
        os.write(self.master, data)

    def close(self, seconds=5.0):
        """Closes the view as a window closing would, and waits for its process to end."""
        if self.master >= 0:
            os.close(self.master)
            self.master = -1
        return self.process.wait(seconds)

    def wait_exit(self, seconds):
        """Waits for the view's process to end while consuming what it writes."""
        end = time.perf_counter() + seconds
        while self.process.poll() is None and time.perf_counter() < end:
            if self.ended:
                self.process.wait(max(0.0, end - time.perf_counter()))
                break
            try:
                with deadline(0.05):
                    self._read()
            except Timeout:
                pass
        return self.process.poll() is not None


_SEQUENCE = re.compile(
    rb"\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[P^_X][^\x1b]*\x1b\\|[ -/]*[0-~])")


def strip_sequences(data):
    return _SEQUENCE.sub(b"", data)


# Facts from /proc. A process that is gone gives None.

def program_pids(tags):
    """The benchmark programs carrying any of `tags`, by tag, from one pass over /proc: never a
    trampoline or host whose arguments name the tag."""
    found = {}
    wanted = {tag.encode() for tag in tags}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and words[0].endswith(b"benchprog"):
            for tag in wanted.intersection(words):
                found[tag.decode()] = int(entry)
    return found


def program_pid(tag):
    """The benchmark program carrying `tag`."""
    return program_pids([tag]).get(tag)


def _stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(b")") + 2:].split()


def parent_pid(pid):
    fields = _stat_fields(pid)
    return None if fields is None else int(fields[1])


def alive(pid):
    fields = _stat_fields(pid)
    return fields is not None and fields[0] != b"Z"


def memory_kib(pid):
    """(RSS, PSS) in KiB from /proc/PID/smaps_rollup."""
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Rss", "Pss"):
                    values[name] = int(rest.split()[0])
    except OSError:
        return None
    if "Rss" not in values or "Pss" not in values:
        return None
    return values["Rss"], values["Pss"]


def cpu_seconds(pid):
    """Time every thread of the process has run (on a CPU, user and kernel), from
    /proc/PID/task/*/schedstat (nanoseconds); None once the process is gone."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    total = 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return total / 1e9


def context_switches(pid):
    """Voluntary plus involuntary context switches of every thread of the process."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def tagged_pids(marker):
    """Processes whose environment holds `marker` (bytes), other than this one."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def kill_tagged(marker):
    """Ends every process started under `marker`, by id; gives how many were still there."""
    pids = [pid for pid in tagged_pids(marker) if alive(pid)]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return len(pids)
