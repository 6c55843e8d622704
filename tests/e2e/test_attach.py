#!/usr/bin/env python3
"""End-to-end tests of `pevra-session attach` in a real terminal emulator.

tmux plays the application's terminal view: each view is a tmux pane of a fixed size running the
attach command, keys are typed with send-keys, and what a person would see is read back with
capture-pane and the pane's mode flags. The view going away is killing its pane; re-attaching is a
new pane of the same size. Every wait polls a condition with a deadline.

    python3 tests/e2e/test_attach.py --executable build/debug/pevra-session [unittest options]
"""

import argparse
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

EXECUTABLE = ""
COLUMNS, ROWS = 80, 24
PATIENCE = 10.0  # seconds any one expected screen may take on a busy machine
POLL = 0.02

# A fixed, plain shell, so that screens are predictable (its environment: attach_command).
SHELL = ["bash", "--norc", "--noprofile"]


def wait_until(condition, timeout=PATIENCE):
    """Polls `condition` until it gives a true value, which it returns, or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(POLL)


def process_gone(pid):
    """True when `pid` no longer runs. A zombie counts as gone: its parent may never reap it."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Tmux:
    """A private tmux server whose panes are the views under test."""

    def __init__(self):
        self.base = ["tmux", "-L", f"pevra-e2e-{os.getpid()}-{time.monotonic_ns()}", "-f", "/dev/null"]
        # A session that only keeps the server alive; the views are windows beside it.
        self.run("new-session", "-d", "-s", "keeper", "-x", str(COLUMNS), "-y", str(ROWS), "cat")
        try:
            self.run("set-option", "-g", "remain-on-exit", "on")
        except RuntimeError:
            self.close()
            raise

    def run(self, *arguments):
        done = subprocess.run(self.base + list(arguments), capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(arguments)}: {done.stderr.strip()}")
        return done.stdout

    def close(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True, timeout=30)

    def new_pane(self, command, columns=COLUMNS, rows=ROWS):
        """A new view running `command` (a list of words), of the fixed size or, in a session of
        its own, of another size from its first moment."""
        line = "exec " + " ".join(shlex.quote(word) for word in command)
        if (columns, rows) == (COLUMNS, ROWS):
            pane = self.run("new-window", "-d", "-t", "keeper", "-P", "-F", "#{pane_id}",
                            line).strip()
        else:
            self.sized = getattr(self, "sized", 0) + 1
            pane = self.run("new-session", "-d", "-s", f"sized{self.sized}", "-x", str(columns),
                            "-y", str(rows), "-P", "-F", "#{pane_id}", line).strip()
        size = self.format(pane, "#{pane_width}x#{pane_height}")
        if size != f"{columns}x{rows}":
            raise RuntimeError(f"pane {pane} is {size}")
        return pane

    def kill_pane(self, pane):
        self.run("kill-pane", "-t", pane)

    def format(self, pane, text):
        return self.run("display-message", "-p", "-t", pane, text).rstrip("\n")

    def screen(self, pane, rows=ROWS):
        """The visible rows, trailing blanks removed, as a person reads them."""
        return [row.rstrip() for row in self.run("capture-pane", "-p", "-t", pane).split("\n")[:rows]]

    def transcript(self, pane):
        """Every row written, history included: a dead pane scrolls up one row for its notice."""
        rows = self.run("capture-pane", "-p", "-S", "-", "-E", "-", "-t", pane).split("\n")
        return [row.rstrip() for row in rows if row.strip() and not row.startswith("Pane is dead")]

    def cursor(self, pane):
        return tuple(int(v) for v in self.format(pane, "#{cursor_x} #{cursor_y}").split())

    def keys(self, pane, *keys):
        self.run("send-keys", "-t", pane, *keys)

    def type(self, pane, text):
        self.run("send-keys", "-t", pane, "-l", text)
        self.run("send-keys", "-t", pane, "Enter")


def visible(lines):
    """The screen without its trailing empty rows."""
    lines = list(lines)
    while lines and not lines[-1]:
        lines.pop()
    return lines


class AttachTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmux = Tmux()

    @classmethod
    def tearDownClass(cls):
        cls.tmux.close()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pevra-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.home = os.path.join(self.folder, "home")
        os.mkdir(self.home)
        # Readline's own bracketed paste off, so that only the program under test sets that mode.
        with open(os.path.join(self.home, "inputrc"), "w") as inputrc:
            inputrc.write("set enable-bracketed-paste off\n")
        self.sessions = os.path.join(self.folder, "sessions")
        self.panes = []
        self.addCleanup(self.end_sessions)
        self.addCleanup(self.kill_panes)

    # --- Helpers -------------------------------------------------------------------------------

    def session(self, name="main"):
        return (os.path.join(self.sessions, name + ".sock"), os.path.join(self.sessions, name + ".json"))

    def attach_command(self, name="main", executable=None, socket_path=None, program=None,
                       options=()):
        socket_path = socket_path or self.session(name)[0]
        environment = [
            "env", "-i", f"HOME={self.home}", "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=screen",
            "LANG=C.UTF-8", "PS1=$ ", f"INPUTRC={self.home}/inputrc", "HISTFILE=/dev/null",
            "LESSHISTFILE=-",
        ]
        return environment + [
            executable or EXECUTABLE, "attach", "--socket", socket_path,
            "--note", os.path.splitext(socket_path)[0] + ".json", "--program", "shell",
            *options, "--",
        ] + (program or SHELL)

    def view(self, name="main"):
        pane = self.tmux.new_pane(self.attach_command(name))
        self.panes.append(pane)
        return pane

    def kill_panes(self):
        for pane in self.panes:
            try:
                self.tmux.kill_pane(pane)
            except RuntimeError:
                pass  # already gone

    def end_sessions(self):
        """Ends every host this test started: an end frame first, a kill if it lingers."""
        for entry in os.listdir(self.sessions) if os.path.isdir(self.sessions) else []:
            if not entry.endswith(".json"):
                continue
            try:
                host = self.host(entry[:-5])
            except (OSError, ValueError, KeyError):
                continue
            try:
                with socket.socket(socket.AF_UNIX) as connection:
                    connection.settimeout(2)
                    connection.connect(os.path.join(self.sessions, entry[:-5] + ".sock"))
                    connection.sendall(b"\x04\x00\x00\x00\x00")
            except OSError:
                pass
            if not wait_until(lambda: process_gone(host), timeout=5):
                kill(host)
        # A host that failed the test before writing its note: its command line names this
        # test's private folder.
        for process in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{process}/cmdline", "rb") as cmdline:
                    words = cmdline.read().split(b"\0")
            except OSError:
                continue
            if b"host" in words and any(self.folder.encode() in word for word in words):
                kill(int(process))

    def wait_for_screen(self, pane, condition, what, rows=ROWS):
        lines = []

        def check():
            lines[:] = self.tmux.screen(pane, rows)
            return condition(lines)

        if not wait_until(check):
            self.fail(f"{what}; the screen shows:\n" + "\n".join(visible(lines)))

    def wait_for_prompt(self, pane, after=None):
        """Waits for an idle "$ " prompt on the last used row, below the row reading `after`."""

        def ready(lines):
            shown = visible(lines)
            if not shown or shown[-1] != "$":
                return False
            return after is None or after in shown[:-1]

        self.wait_for_screen(pane, ready, f"no prompt after {after!r}")

    def settled_screen(self, pane):
        """The screen once a few polls in a row have shown it unchanged."""
        shots = []

        def settled():
            shots.append(self.tmux.screen(pane))
            return len(shots) >= 5 and all(shot == shots[-1] for shot in shots[-5:])

        self.assertTrue(wait_until(settled), "the screen kept changing")
        return shots[-1]

    def host(self, name="main"):
        """The process id that the session's note names."""
        with open(self.session(name)[1]) as note:
            return json.load(note)["host"]

    def wait_for_format(self, pane, text, expected):
        value = wait_until(lambda: self.tmux.format(pane, text) == expected)
        self.assertTrue(value, f"{text} is {self.tmux.format(pane, text)!r}, not {expected!r}")

    def run_to_end(self, command, without_input=False):
        """Runs `command` in a new view until it ends; gives its exit status and what it showed."""
        return self.outcome(self.start(command, without_input))

    def start(self, command, without_input=False):
        """A new view running `command` inside a shell that then shows its exit status: tmux 3.3a
        now and then never collects a pane process that ends within moments, and so never learns
        its status."""
        # On a row of its own, and with "\r": the client leaves the terminal raw.
        script = '"$@"' + (" < /dev/null" if without_input else "")
        script += '; printf "\\r\\n[exit status %d]\\r\\n" $?'
        pane = self.tmux.new_pane(["sh", "-c", script, "sh"] + command)
        self.panes.append(pane)
        return pane

    def outcome(self, pane):
        """The exit status that a view made by start() shows, and the rows shown before it."""
        found = []

        def ended():
            found[:] = self.tmux.transcript(pane)
            return found and found[-1].startswith("[exit status ")

        if not wait_until(ended):
            self.fail("the view's command did not end; it shows:\n" + "\n".join(found))
        return int(found[-1][len("[exit status "):-1]), found[:-1]

    def reattach(self, pane):
        """Closes the view and opens a new one of the same size on the same session."""
        self.tmux.kill_pane(pane)
        return self.view()

    # --- Tests ---------------------------------------------------------------------------------

    def test_shell_screen_and_cursor_are_back_after_reattach(self):
        first = self.view()
        self.wait_for_prompt(first)
        self.tmux.type(first, "echo one; printf 'two\\n  three\\n'")
        self.wait_for_prompt(first, after="  three")
        self.tmux.keys(first, "-l", "echo half-typed")
        self.wait_for_screen(first, lambda lines: "$ echo half-typed" in lines, "no typed line")
        screen, cursor = self.tmux.screen(first), self.tmux.cursor(first)

        second = self.reattach(first)
        self.wait_for_screen(second, lambda lines: lines == screen, "the screen did not come back")
        self.assertEqual(self.tmux.cursor(second), cursor)

        # The same shell, still live: the half-typed line is its own.
        self.tmux.keys(second, "Enter")
        self.wait_for_prompt(second, after="half-typed")
        self.assertEqual(visible(self.tmux.screen(second))[-2:], ["half-typed", "$"])

    def test_full_screen_program_is_back_on_the_alternate_screen(self):
        text = os.path.join(self.home, "long.txt")
        with open(text, "w") as long_file:
            long_file.writelines(f"line {n}\n" for n in range(1, 201))
        programs = {
            "less": (["less", text], "line 1", "q"),
            "vim": (["vim", "-u", "NONE", "-i", "NONE", "-n", text], "line 1", ":q!\r"),
        }
        for name, (command, first_line, quit_keys) in programs.items():
            with self.subTest(name):
                if not shutil.which(command[0]):
                    self.skipTest(f"{command[0]} is not installed")
                view = self.view(name)
                self.wait_for_prompt(view)
                self.tmux.type(view, " ".join(shlex.quote(word) for word in command))
                self.wait_for_format(view, "#{alternate_on}", "1")
                self.wait_for_screen(view, lambda lines: lines[0] == first_line, f"{name} shows no text")
                # Move into the file, so that the screen to come back is not the first one.
                self.tmux.keys(view, "-l", "100g" if name == "less" else "100Gzt")
                self.wait_for_screen(view, lambda lines: lines[0] == "line 100", f"{name} did not move")
                screen = self.settled_screen(view)

                self.tmux.kill_pane(view)
                again = self.view(name)
                self.wait_for_format(again, "#{alternate_on}", "1")
                self.wait_for_screen(again, lambda lines: lines == screen,
                                     f"{name}'s screen did not come back")

                self.tmux.keys(again, "-l", quit_keys)
                self.wait_for_format(again, "#{alternate_on}", "0")
                self.wait_for_prompt(again)
                self.tmux.kill_pane(again)

    def test_a_program_that_redraws_only_on_a_real_size_change_gets_its_screen_back(self):
        # Like htop and many TUI libraries: on SIGWINCH it reads the size and redraws only when
        # the size differs from the one it drew for. After drawing it updates one counter cell
        # so often that the host's memory holds nothing but those updates: a re-attached view
        # shows the rows again only if the program redraws them.
        script = os.path.join(self.home, "tui.py")
        with open(script, "w") as tui:
            tui.write(
                "import os, signal, sys\n"
                "out = sys.stdout\n"
                "drawn = [None]\n"
                "def draw(*_):\n"
                "    size = os.get_terminal_size(1)\n"
                "    if size == drawn[0]:\n"
                "        return\n"
                "    drawn[0] = size\n"
                "    out.write('\\033[H\\033[2J' + ''.join(\n"
                "        f'\\033[{row};1Hrow {row} of {size.lines}' for row in range(1, size.lines - 1)))\n"
                "    out.flush()\n"
                "out.write('\\033[?1049h')\n"
                "draw()\n"
                "for n in range(80000):\n"
                "    out.write(f'\\033[{drawn[0].lines};1Hcounter {n:06d}')\n"
                "out.write('\\033[1;1H')\n"
                "out.flush()\n"
                "signal.signal(signal.SIGWINCH, draw)\n"
                "while True:\n"
                "    signal.pause()\n")
        first = self.view()
        self.wait_for_prompt(first)
        self.tmux.type(first, f"python3 {shlex.quote(script)}")
        self.wait_for_format(first, "#{alternate_on}", "1")
        self.wait_for_screen(first, lambda lines: lines[ROWS - 1] == "counter 079999",
                             "the program did not finish its updates")

        second = self.reattach(first)
        self.wait_for_format(second, "#{alternate_on}", "1")
        self.wait_for_screen(second, lambda lines: lines[0] == f"row 1 of {ROWS}"
                             and lines[ROWS - 3] == f"row {ROWS - 2} of {ROWS}",
                             "the program did not redraw its screen")

    def test_modes_set_by_a_program_are_set_again(self):
        first = self.view()
        self.wait_for_prompt(first)
        flags = "#{mouse_any_flag} #{mouse_sgr_flag} #{cursor_flag}"
        self.assertEqual(self.tmux.format(first, flags), "0 0 1")
        # Mouse reporting (any motion, SGR form), bracketed paste, hidden cursor; then a program
        # that waits for input, so that the shell's prompt does not change anything back.
        self.tmux.type(first, r"printf '\033[?1003h\033[?1006h\033[?2004h\033[?25l'; cat -v")
        self.wait_for_format(first, flags, "1 1 0")

        second = self.reattach(first)
        self.wait_for_format(second, flags, "1 1 0")
        # tmux brackets a paste only for a program that asked for it.
        self.tmux.run("set-buffer", "-b", "e2e", "pasted")
        self.tmux.run("paste-buffer", "-p", "-b", "e2e", "-t", second)
        self.tmux.keys(second, "Enter")
        self.wait_for_screen(second, lambda lines: "^[[200~pasted^[[201~" in lines,
                             "the paste was not bracketed")

    def test_the_program_follows_the_size_of_the_view(self):
        first = self.view()
        self.wait_for_prompt(first)
        self.tmux.run("resize-window", "-t", first, "-x", "100", "-y", "30")
        self.wait_for_format(first, "#{pane_width}x#{pane_height}", "100x30")
        self.tmux.type(first, "stty size")
        self.wait_for_prompt(first, after="30 100")

        # A new view of another size: the program gets that one.
        second = self.reattach(first)
        self.tmux.type(second, "stty size")
        self.wait_for_prompt(second, after=f"{ROWS} {COLUMNS}")

    def test_a_second_view_takes_the_session_over(self):
        first = self.start(self.attach_command())
        self.wait_for_prompt(first)
        self.tmux.type(first, "echo from-the-first-view")
        self.wait_for_prompt(first, after="from-the-first-view")

        second = self.view()
        self.wait_for_prompt(second, after="from-the-first-view")
        status, _ = self.outcome(first)
        self.assertEqual(status, 0)
        self.tmux.type(second, "echo from-the-second-view")
        self.wait_for_prompt(second, after="from-the-second-view")

    def test_end_of_input_ends_the_client_with_status_0_and_keeps_the_session(self):
        first = self.view()
        self.wait_for_prompt(first)
        self.tmux.type(first, "echo typed-before")
        self.wait_for_prompt(first, after="typed-before")
        host = self.host()
        self.tmux.kill_pane(first)

        # A view whose input is at its end from the start.
        status, shown = self.run_to_end(self.attach_command(), without_input=True)
        self.assertEqual(status, 0)

        again = self.view()
        self.wait_for_prompt(again, after="typed-before")
        self.assertEqual(self.host(), host, "the session did not outlive its views")

    def test_a_host_that_cannot_listen_is_reported_with_its_reason_on_request(self):
        # A socket path no Unix-domain address can hold: the host that the client starts cannot
        # listen on it, and says so to the client that started it.
        deep = os.path.join(self.folder, "d" * (110 - len(self.folder)))
        os.mkdir(deep, 0o700)
        socket_path = os.path.join(deep, "main.sock")
        self.assertGreater(len(socket_path.encode()), 103)

        for options, reason in (((), []), (("--verbose",), ["The session’s path is too long."])):
            with self.subTest(options=options):
                started = time.monotonic()
                status, shown = self.run_to_end(
                    self.attach_command(socket_path=socket_path, options=options))
                waited = time.monotonic() - started
                # The view shows standard error too: the reason comes only when asked for.
                self.assertEqual((status, shown),
                                 (1, ["The terminal session did not start."] + reason))
                sys.stderr.write(f"[reported after {waited:.2f} s] ")

    def test_vim_started_as_the_program_shows_its_first_screen_at_the_views_size(self):
        # A first line wider than 80 columns, which a 120-column view shows on one row.
        text = os.path.join(self.home, "file.txt")
        wide = "wide " + "w" * 95
        with open(text, "w") as lines:
            lines.write(wide + "\n")
            lines.writelines(f"line {n}\n" for n in range(2, 201))
        if not shutil.which("vim"):
            self.skipTest("vim is not installed")
        columns, rows = 120, 40
        # vim notes the size it found its terminal at as it started.
        vim = ["vim", "-u", "NONE", "-i", "NONE", "-n", "--cmd",
               'let g:started = &lines . "x" . &columns', text]
        pane = self.tmux.new_pane(self.attach_command(program=vim), columns, rows)
        self.panes.append(pane)
        self.wait_for_format(pane, "#{alternate_on}", "1")
        expected = [wide] + [f"line {n}" for n in range(2, rows)]
        self.wait_for_screen(
            pane, lambda lines: lines[:rows - 1] == expected and
            lines[rows - 1].startswith('"~/file.txt" 200 lines'),
            "vim's first screen is not at the view's size with its file message", rows)
        self.tmux.keys(pane, "-l", ':echo "started at " . g:started')
        self.tmux.keys(pane, "Enter")
        self.wait_for_screen(pane, lambda lines: lines[rows - 1].startswith("started at "),
                             "vim did not answer", rows)
        self.assertEqual(self.tmux.screen(pane, rows)[rows - 1], f"started at {rows}x{columns}")

    def test_a_missing_host_executable_is_reported_at_once(self):
        # The client starts its host from its own executable. Run a copy, hold its first
        # connection attempt with a full listen queue, delete the copy, then refuse the attempt.
        copy = os.path.join(self.folder, "pevra-session")
        shutil.copy2(EXECUTABLE, copy)
        os.mkdir(self.sessions, 0o700)
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(self.session()[0])
        listener.listen(0)
        filler = socket.socket(socket.AF_UNIX)
        self.addCleanup(filler.close)
        filler.connect(self.session()[0])  # the one queued connection a backlog of 0 allows

        def running_copy():
            for process in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink(f"/proc/{process}/exe") == copy:
                        return True
                except OSError:
                    pass
            return False

        pane = self.start(self.attach_command(executable=copy))
        self.assertTrue(wait_until(running_copy), "the copy did not start")
        os.unlink(copy)
        started = time.monotonic()
        listener.close()
        filler.close()
        outcome = self.outcome(pane)
        waited = time.monotonic() - started
        self.assertEqual(outcome, (1, ["The terminal session could not be started."]))
        sys.stderr.write(f"[reported after {waited:.2f} s] ")


def main():
    global EXECUTABLE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--executable", required=True, help="the pevra-session executable to test")
    options, rest = parser.parse_known_args()
    EXECUTABLE = os.path.abspath(options.executable)
    if not os.access(EXECUTABLE, os.X_OK):
        parser.error(f"{EXECUTABLE} is not an executable")
    if not shutil.which("tmux"):
        parser.error("tmux is needed: scripts/install-dependencies.sh installs it")
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
