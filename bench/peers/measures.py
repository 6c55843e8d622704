"""The measures. Each trial function runs one system once and gives a dict of figures, or raises
Failed (or views.Timeout) with what went wrong; whatever the trial started is ended either way.

Times are perf_counter seconds; memory is KiB; wake-ups are context switches.
"""

import os
import signal
import sys
import time

import views
from systems import Session
from views import View


class Failed(Exception):
    """A system did not do what the trial needed."""


class Bench:
    """What every trial shares: the run's folder, environment, program and sizes."""

    def __init__(self, workdir, run_id, benchprog, config, rows=40, columns=140):
        self.workdir = workdir
        self.run_id = run_id
        self.benchprog = benchprog
        self.config = config
        self.rows = rows
        self.columns = columns
        self.count = 0
        self.base_env = {
            "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
            "HOME": os.path.join(workdir, "home"),
            "TERM": "xterm-256color",
            "LANG": "C.UTF-8",
            "SHELL": "/bin/sh",
        }
        os.makedirs(self.base_env["HOME"], exist_ok=True)

    def marker(self, tag):
        return f"PEVRA_BENCH_TAG={tag}\0".encode()

    def run_marker(self):
        return f"PEVRA_BENCH_TAG={self.run_id}-".encode()

    def session(self, system, folder=None, name=None, env_tag=None):
        self.count += 1
        tag = f"{self.run_id}-{self.count}"
        if folder is None:
            folder = os.path.join(self.workdir, f"t{self.count}")
            os.makedirs(folder, mode=0o700, exist_ok=True)
        env = dict(self.base_env, **system.env, PEVRA_BENCH_TAG=env_tag or tag)
        return Session(folder, name or f"s{self.count}", tag, env)

    def program(self, mode, session, *extra):
        return [self.benchprog, mode, session.tag, *extra]

    def view(self, argv, session):
        return View(argv, session.env, self.rows, self.columns)

    def end_trial(self, system, session, view, seconds=10.0):
        """Ends the session by ending its program (every system ends with it), waits for the view's
        process to leave, and then ends by id whatever of the trial is still running."""
        if view is not None and view.process.poll() is None:
            if system.has_host:
                pid = views.program_pid(session.tag)
                if pid is not None:
                    os.kill(pid, signal.SIGTERM)
            else:
                view.process.terminate()
            view.wait_exit(seconds)
        if view is not None:
            view.close(1.0)
        deadline = time.perf_counter() + 2.0
        marker = self.marker(session.env["PEVRA_BENCH_TAG"])
        while time.perf_counter() < deadline:
            if not [pid for pid in views.tagged_pids(marker) if views.alive(pid)]:
                break
            time.sleep(0.01)
        left = views.kill_tagged(marker)
        if left:
            print(f"  note: {left} process(es) of {system.name} outlived the session's program "
                  "and were killed", file=sys.stderr, flush=True)
        if hasattr(system, "reap"):
            system.reap()


def _expect(view, needle, seconds, what):
    """Reads until `needle`; gives the time it was seen or raises Failed saying what was missing."""
    try:
        seen = view.read_until(needle, seconds)
    except views.Timeout:
        raise Failed(f"{what} did not show within {seconds:g} s" + view.said()) from None
    if seen is None:
        raise Failed(f"output ended before {what}" + view.said())
    return seen


def _host_and_client(session, view):
    program = views.program_pid(session.tag)
    host = views.parent_pid(program) if program is not None else None
    return host, view.process.pid


def throughput(bench, system):
    size = bench.config["stream_bytes"]
    session = bench.session(system)
    view = bench.view(system.attach(session, bench.program("stream", session, str(size))), session)
    try:
        _expect(view, b"<<ready>>", bench.config["start_seconds"], "the program's first line")
        # Where the time goes while the output streams: the program (and the kernel's work for its
        # pty), the host, the client, and this process, which reads as the view's emulator would.
        host, client = _host_and_client(session, view) if system.has_host else (None, None)
        program = views.program_pid(session.tag) if system.has_host else view.process.pid
        pids = {"program": program, "host": host, "client": client, "view": os.getpid()}
        before = {name: views.cpu_seconds(pid) if pid else None for name, pid in pids.items()}
        go = time.perf_counter()
        view.send(b"\r")
        done = _expect(view, b"<<done>>", bench.config["stream_seconds"], "the end marker")
        figures = {"spawn": done - view.started, "stream": done - go, "bytes": view.received}
        for name, pid in pids.items():
            after = views.cpu_seconds(pid) if pid else None
            figures[name + "_cpu"] = None if after is None or before[name] is None else \
                after - before[name]
        return figures
    finally:
        bench.end_trial(system, session, view)


def echo(bench, system, quiet=0.0):
    """Echo latency of one key at a time. With `quiet` seconds of sleep before each key the CPUs
    idle between keys, as in real typing, so that every key pays for waking each process on its
    way; with none, each key follows the last one's echo at once, as in a burst."""
    keys = bench.config["keys"]
    session = bench.session(system)
    view = bench.view(system.attach(session, bench.program("idle", session)), session)
    try:
        _expect(view, b"<<ready>>", bench.config["start_seconds"], "the program's first line")
        view.drain(0.1)
        letters = b"abcdefghijklmnopqrstuvwxyz"
        times = []
        for i in range(keys):
            key = letters[i % len(letters):i % len(letters) + 1]
            if quiet:
                time.sleep(quiet)
            try:
                times.append(view.echo_time(key, 5.0))
            except views.Timeout:
                raise Failed(f"key {i + 1} did not come back within 5 s" + view.said()) from None
        return {"latencies": times, "quiet": quiet}
    finally:
        bench.end_trial(system, session, view)


def echo_quiet(bench, system):
    return echo(bench, system, bench.config["echo_quiet_seconds"])


def attach(bench, system):
    """Cold attach and idle memory; then, for systems with a host, warm re-attach with a full
    memory and the memory that takes."""
    figures = {}
    session = bench.session(system)
    view = bench.view(system.attach(session, bench.program("idle", session)), session)
    try:
        ready = _expect(view, b"<<ready>>", bench.config["start_seconds"],
                        "the program's first line")
        figures["cold"] = ready - view.started
        if system.has_host:
            view.drain(0.2)
            host, client = _host_and_client(session, view)
            if host is None:
                raise Failed("no host process found")
            figures["host_idle"] = views.memory_kib(host)
            figures["client"] = views.memory_kib(client)
    finally:
        bench.end_trial(system, session, view)
    if not system.has_host:
        return figures

    fill = bench.config["fill_bytes"]
    session = bench.session(system)
    view = bench.view(system.attach(session, bench.program("fill", session, str(fill))), session)
    again = None
    try:
        _expect(view, b"<<full>>", bench.config["stream_seconds"], "the end of the fill")
        view.drain(0.2)
        host, _ = _host_and_client(session, view)
        figures["host_full"] = views.memory_kib(host)
        if not view.close(5.0):
            raise Failed("the view's process did not leave when its pty closed")
        # A view comes back seconds later, not at once; screen in particular takes up to a second
        # to take in that its view has gone and answers a re-attach only then.
        time.sleep(bench.config["detached_seconds"])
        waited = time.perf_counter() + bench.config["start_seconds"]
        while not system.detached(session):
            if time.perf_counter() > waited:
                raise Failed("the session never showed as detached")
            time.sleep(0.1)
        if views.program_pid(session.tag) is None:
            raise Failed("the session did not outlive its view")
        again = bench.view(system.reattach(session), session)
        if system.replays:
            full = _expect(again, b"<<full>>", bench.config["start_seconds"], "the replay's end")
            figures["warm_first"] = again.first_byte - again.started
            figures["warm_full"] = full - again.started
            figures["replayed"] = again.received
        again.drain(0.2)
        if again.process.poll() is not None:
            raise Failed("re-attach ended at once")
        figures["host_after"] = views.memory_kib(host)
        return figures
    finally:
        bench.end_trial(system, session, again if again is not None else view)


def wakeups(bench, systems):
    """Idle wake-ups of host and client, all systems side by side over the same seconds."""
    seconds = bench.config["idle_seconds"]
    running = []
    results = {}
    try:
        for system in systems:
            session = bench.session(system)
            view = bench.view(system.attach(session, bench.program("idle", session)), session)
            running.append((system, session, view))
        for system, session, view in running:
            try:
                _expect(view, b"<<ready>>", bench.config["start_seconds"],
                        "the program's first line")
            except Failed as failure:
                results[system.name] = failure
        for _system, _session, view in running:
            view.drain(0.1)
        time.sleep(1.0)
        first = {}
        for system, session, view in running:
            if system.name in results:
                continue
            host, client = _host_and_client(session, view)
            if host is None:
                results[system.name] = Failed("no host process found")
                continue
            first[system.name] = (host, client, views.context_switches(host),
                                  views.context_switches(client))
        time.sleep(seconds)
        for name, (host, client, host_before, client_before) in first.items():
            host_after = views.context_switches(host)
            client_after = views.context_switches(client)
            if host_after is None or client_after is None:
                results[name] = Failed("host or client ended while idle")
                continue
            results[name] = {"host": host_after - host_before,
                             "client": client_after - client_before, "seconds": seconds}
        return results
    finally:
        for system, session, view in running:
            bench.end_trial(system, session, view)


def scale(bench, system):
    """Starts many detached sessions, weighs their hosts, ends them with the system's own means."""
    count = bench.config["sessions"]
    bench.count += 1
    folder = os.path.join(bench.workdir, f"scale{bench.count}")
    os.makedirs(folder, mode=0o700)
    env_tag = f"{bench.run_id}-scale{bench.count}"
    sessions = [bench.session(system, folder=folder, name=f"n{i}", env_tag=env_tag)
                for i in range(count)]
    ready = [os.path.join(folder, f"ready{i}") for i in range(count)]
    figures = {}
    try:
        start = time.perf_counter()
        for session, path in zip(sessions, ready):
            system.start_detached(session, bench.program("idle", session, path))
        waiting = list(ready)
        try:
            with views.deadline(bench.config["scale_seconds"]):
                while waiting:
                    waiting = [path for path in waiting if not os.path.exists(path)]
                    if waiting:
                        time.sleep(0.002)
        except views.Timeout:
            raise Failed(f"{len(waiting)} of {count} sessions had not started after "
                         f"{bench.config['scale_seconds']:g} s") from None
        figures["start"] = time.perf_counter() - start
        time.sleep(1.0)
        programs = views.program_pids({session.tag for session in sessions})
        hosts = set()
        for session in sessions:
            session.program = programs.get(session.tag)
            parent = views.parent_pid(session.program) if session.program else None
            if parent is not None:
                hosts.add(parent)
        memory = [views.memory_kib(pid) for pid in hosts]
        memory = [m for m in memory if m is not None]
        figures["hosts"] = len(hosts)
        figures["rss_per_session"] = sum(m[0] for m in memory) / count
        figures["pss_per_session"] = sum(m[1] for m in memory) / count

        marker = bench.marker(env_tag)
        start = time.perf_counter()
        for session in sessions:
            system.end(session)
        # Every process of these sessions is a host or a program, so watching those ids is enough
        # and cheap; one look through /proc afterwards finds anything else left behind.
        watched = hosts | {session.program for session in sessions if session.program}
        try:
            with views.deadline(bench.config["scale_seconds"]):
                while watched:
                    watched = {pid for pid in watched if views.alive(pid)}
                    if watched:
                        time.sleep(0.002)
        except views.Timeout:
            raise Failed(f"processes were left {bench.config['scale_seconds']:g} s after every "
                         "session was told to end") from None
        figures["end"] = time.perf_counter() - start
        time.sleep(0.1)
        figures["files_left"] = _session_files(system, folder)
        figures["processes_left"] = len([p for p in views.tagged_pids(marker) if views.alive(p)])
        return figures
    finally:
        views.kill_tagged(bench.marker(env_tag))
        if hasattr(system, "reap"):
            system.reap()


def _session_files(system, folder):
    left = [name for name in os.listdir(folder) if not name.startswith("ready")]
    if system.name == "screen":
        # Screen keeps its sockets in SCREENDIR, named PID.NAME.
        left += [name for name in os.listdir(system.env["SCREENDIR"])
                 if name.partition(".")[2].startswith("n")]
    return left
