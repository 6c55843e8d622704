"""The systems compared, each driven the way its users drive it.

Every system gets the same program and the same view. `attach` starts a session and attaches the
view to it in one command (what a terminal view runs the first time), `reattach` joins a running
session, `start_detached` starts one with no view and `end` ends one with the system's own means.
`direct` is the program on the view's pty with nothing in between: the physical limit.
"""

import os
import signal
import socket
import subprocess

import views
from views import program_pid, run_quietly, spawn_quietly


class Session:
    """One session's names: unique per trial so that no two trials share a socket or a process.

    `tag` is an argument of the session's program, to find it; `env` is the environment every
    process of the trial starts with, marked so that whatever is left can be found and ended."""

    def __init__(self, folder, name, tag, env):
        self.folder = folder
        self.name = name
        self.tag = tag
        self.env = env
        self.program = None  # the program's process id, once a trial has looked it up


class System:
    name = ""
    label = ""
    has_host = True
    replays = True
    # Whether the scale measure starts this system's detached sessions; a system that differs from
    # another only in how a view attaches would measure the same start twice.
    starts_detached = True
    note = ""

    def __init__(self, workdir):
        self.workdir = workdir
        self.env = {}  # what this system's processes need on top of the trial's environment

    def version(self):
        return ""

    def attach(self, session, program):
        raise NotImplementedError

    def reattach(self, session):
        raise NotImplementedError

    def start_detached(self, session, program):
        raise NotImplementedError

    def end(self, session):
        raise NotImplementedError

    def detached(self, session):
        """Whether the system has taken in that the session's view has gone."""
        return True

    def _run(self, argv, session):
        if run_quietly(argv, session.env) is None:
            raise OSError(f"{argv[0]} did not return within 30 s")


def _first_line(argv):
    try:
        out = subprocess.run(argv, capture_output=True, timeout=10, check=False)
    except OSError:
        return "missing"
    text = (out.stdout or out.stderr).decode(errors="replace").strip().splitlines()
    return text[0] if text else ""


class Direct(System):
    name = "direct"
    label = "direct pty"
    has_host = False
    replays = False
    note = "the program itself on the benchmark's pty"

    def attach(self, session, program):
        return program


class Pevra(System):
    name = "pevra"
    label = "pevra-session"
    note = ("replays up to 1 MiB of raw output and the terminal modes; `attach` as it is by "
            "default, which hands the view's terminal to the host")

    def __init__(self, workdir, executable):
        super().__init__(workdir)
        self.executable = executable
        self.spawned = []

    def version(self):
        # The tree's commit names the executable run.sh built from it; any other executable is
        # named by its path, as the build a commit makes cannot be told from its --version.
        here = os.path.dirname(os.path.abspath(__file__))
        built = os.path.join(os.path.dirname(os.path.dirname(here)), "build", "benchpeers",
                             "pevra-session")
        if os.path.abspath(self.executable) != built:
            return self.executable
        return _first_line(["git", "-C", here, "describe", "--always", "--dirty"])

    def _paths(self, session):
        base = os.path.join(session.folder, session.name)
        return ["--socket", base + ".sock", "--note", base + ".json"]

    def attach(self, session, program):
        return [self.executable, "attach", *self._paths(session), "--program",
                os.path.basename(program[0]), "--", *program]

    def reattach(self, session):
        return self.attach(session, ["unused"])

    def start_detached(self, session, program):
        # What an application's "new session" does: the host in a session of its own, on
        # /dev/null, its program started at once, and the start returns once the host reports on
        # its readiness channel (descriptor 3) that it listens, as `dtach -n` returns once its
        # socket is up. The host is reaped once it has ended.
        read, write = os.pipe()
        try:
            self.spawned.append(spawn_quietly(
                [self.executable, "host", *self._paths(session), "--program",
                 os.path.basename(program[0]), "--ready", "3", "--no-wait", "--", *program],
                session.env, extra=[(write, 3)]))
            os.close(write)
            write = None
            with views.deadline(10.0):
                report = os.read(read, 512)
            if report != b"listening\n":
                raise OSError(f"the host reported {report!r}")
        finally:
            os.close(read)
            if write is not None:
                os.close(write)

    def end(self, session):
        # The end frame (kind 4, empty payload) as the first frame of a new connection is how an
        # application ends a session.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(os.path.join(session.folder, session.name + ".sock"))
            s.sendall(b"\x04\x00\x00\x00\x00")

    def reap(self):
        left = []
        for pid in self.spawned:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                continue
            if done != pid:
                left.append(pid)
        self.spawned = left


class Relay(Pevra):
    """The same executable with the view's keys and output through the attach process (`--relay`)
    instead of the view's terminal handed to the host: both paths of one build in the same rounds.
    An executable from before the flag ignores it and relays anyway."""
    name = "relay"
    label = "pevra-session, relay"
    starts_detached = False
    note = "the same executable attached with `--relay`: keys and output pass the attach process"

    def attach(self, session, program):
        argv = super().attach(session, program)
        return argv[:2] + ["--relay"] + argv[2:]


class Dtach(System):
    name = "dtach"
    label = "dtach"
    replays = False
    note = "keeps no output: `-r none` redraws nothing on attach"

    def version(self):
        return _first_line(["dtach", "--help"]).replace("dtach - version ", "")

    def _socket(self, session):
        return os.path.join(session.folder, session.name + ".dtach")

    def attach(self, session, program):
        return ["dtach", "-A", self._socket(session), "-r", "none", *program]

    def reattach(self, session):
        return ["dtach", "-a", self._socket(session), "-r", "none"]

    def start_detached(self, session, program):
        self._run(["dtach", "-n", self._socket(session), *program], session)

    def end(self, session):
        # dtach has no command to end a session: it ends with its program.
        pid = session.program or program_pid(session.tag)
        if pid is not None:
            os.kill(pid, signal.SIGTERM)


class Screen(System):
    name = "screen"
    label = "GNU screen"
    note = "redraws its screen on attach; default scrollback of 100 lines"

    def __init__(self, workdir):
        super().__init__(workdir)
        folder = os.path.join(workdir, "screen")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.env = {"SCREENDIR": folder}
        self.rc = os.path.join(workdir, "screenrc")
        with open(self.rc, "w") as f:
            f.write("startup_message off\n")

    def version(self):
        words = _first_line(["screen", "-v"]).split()
        return words[2] if len(words) > 2 else " ".join(words)

    def attach(self, session, program):
        return ["screen", "-c", self.rc, "-S", session.name, *program]

    def reattach(self, session):
        return ["screen", "-c", self.rc, "-r", session.name]

    def start_detached(self, session, program):
        self._run(["screen", "-c", self.rc, "-dmS", session.name, *program], session)

    def end(self, session):
        self._run(["screen", "-S", session.name, "-X", "quit"], session)

    def detached(self, session):
        # Until screen's own process has seen its view go, `screen -r` finds nothing to resume.
        out = subprocess.run(["screen", "-ls", session.name], env=session.env, capture_output=True,
                             timeout=10, check=False)
        return b"(Detached)" in out.stdout


class Tmux(System):
    name = "tmux"
    label = "tmux"
    note = "one server per socket; redraws its screen on attach; status line on (default)"

    def version(self):
        return _first_line(["tmux", "-V"]).replace("tmux ", "")

    def _server(self, session):
        # Sessions in one folder share a server, as one user's sessions do.
        return ["tmux", "-S", os.path.join(session.folder, "tmux.sock"), "-f", "/dev/null"]

    def attach(self, session, program):
        return [*self._server(session), "new-session", "-s", session.name, *program]

    def reattach(self, session):
        return [*self._server(session), "attach-session", "-t", session.name]

    def start_detached(self, session, program):
        self._run([*self._server(session), "new-session", "-d", "-s", session.name, *program],
                  session)

    def end(self, session):
        self._run([*self._server(session), "kill-session", "-t", session.name], session)


class Baseline(Pevra):
    """Another pevra-session executable, e.g. the build before a change, measured in the same
    interleaved rounds so that a change is judged against the same moments of a noisy machine."""
    name = "baseline"
    label = "pevra-session baseline"
    note = "the executable given with --baseline"

    def version(self):
        return self.executable

    def start_detached(self, session, program):
        # An older executable may have no readiness channel: start it as `attach` once did, without
        # waiting for it.
        self.spawned.append(spawn_quietly(
            [self.executable, "host", *self._paths(session), "--program",
             os.path.basename(program[0]), "--", *program], session.env))


def make_systems(names, workdir, executable, baseline=None):
    made = []
    for name in names:
        if name == "direct":
            made.append(Direct(workdir))
        elif name == "pevra":
            # The relay path of the same build goes wherever the build goes.
            made.append(Pevra(workdir, executable))
            made.append(Relay(workdir, executable))
            if baseline:
                made.append(Baseline(workdir, baseline))
        elif name == "relay":
            if "pevra" not in names:
                made.append(Relay(workdir, executable))
        elif name == "dtach":
            made.append(Dtach(workdir))
        elif name == "screen":
            made.append(Screen(workdir))
        elif name == "tmux":
            made.append(Tmux(workdir))
        else:
            raise ValueError(f"unknown system {name}")
    return made
