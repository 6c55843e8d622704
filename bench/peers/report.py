"""Turns the trials into docs/benchmarks.md (tables) and docs/benchmarks.png (gnuplot).

Every figure is a median over rounds with its range (lowest to highest). A ratio to direct is taken
per round, between trials that ran next to each other, and then its median is given.
"""

import datetime
import os
import platform
import shlex
import statistics
import subprocess
import sys


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine_facts(systems, command):
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) // 1024
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": os.cpu_count(),
        "cpu": model,
        "memory": f"{memory / 1024:.1f} GiB",
        "kernel": platform.release(),
        "os": _os_name(),
        "python": platform.python_version(),
        "load_before": load_average(),
        "command": command,
        "versions": {s.name: s.version() for s in systems if s.name != "direct"},
    }


def _os_name():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return platform.system()


def _values(results, measure, system, key):
    return [t[key] for t in results.get(measure, {}).get(system, []) if t.get(key) is not None]


def _median(values):
    return statistics.median(values) if values else None


def _percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return None
    index = min(len(ordered) - 1, max(0, round(fraction * (len(ordered) - 1))))
    return ordered[index]


def _fmt(value, digits=1):
    return "—" if value is None else f"{value:,.{digits}f}"


def _spread(values, scale=1.0, digits=1):
    """'median (low–high)'; just the median when there was one round."""
    if not values:
        return "—"
    scaled = [v * scale for v in values]
    middle = _fmt(statistics.median(scaled), digits)
    if len(scaled) == 1:
        return middle
    return f"{middle} ({_fmt(min(scaled), digits)}–{_fmt(max(scaled), digits)})"


def _paired_ratios(results, measure, system, key):
    """direct / system for each round both completed: 1.0 is as fast as the bare pty."""
    base = results.get(measure, {}).get("direct", [])
    mine = results.get(measure, {}).get(system, [])
    # Trials are recorded in round order; a failed trial leaves its round out of the pairing.
    return [b[key] / m[key] for b, m in zip(base, mine) if m.get(key) and b.get(key)]


def _session_cpu(trial, system, config):
    """The CPU seconds a session costs while it streams: its program (with the kernel's work for
    the program's pty), host and client, scaled to 64 MiB of program output. The view's reading
    is left out: every system has it alike. None when a process's figure is missing."""
    parts = ["program"] + (["host", "client"] if system.has_host else [])
    values = [trial.get(part + "_cpu") for part in parts]
    if any(v is None for v in values):
        return None
    return sum(values) * (64 << 20) / config["stream_bytes"]


class Summary:
    """The figures the tables, the plot and the target check share."""

    def __init__(self, systems, config, results):
        self.systems = systems
        self.config = config
        self.results = results
        self.rows = {}
        for system in systems:
            name = system.name
            row = {}
            spawn = _values(results, "throughput", name, "spawn")
            stream = _values(results, "throughput", name, "stream")
            row["spawn"] = spawn
            row["stream"] = stream
            row["ratio_spawn"] = _paired_ratios(results, "throughput", name, "spawn")
            row["ratio_stream"] = _paired_ratios(results, "throughput", name, "stream")
            for part in ("program", "host", "client", "view"):
                row[part + "_cpu"] = _values(results, "throughput", name, part + "_cpu")
            trials = results.get("throughput", {}).get(name, [])
            row["total_cpu"] = [sum(t.get(part + "_cpu") or 0.0
                                    for part in ("program", "host", "client", "view"))
                                for t in trials]
            row["cpu_64"] = [cpu for cpu in (_session_cpu(t, system, config) for t in trials)
                             if cpu is not None]
            for measure in ("echo", "echo_quiet"):
                echoes = results.get(measure, {}).get(name, [])
                row[measure + "_pooled"] = [x for t in echoes for x in t["latencies"]]
                row[measure + "_p50_rounds"] = [_percentile(t["latencies"], 0.5) for t in echoes]
            for key in ("cold", "warm_first", "warm_full", "replayed"):
                row[key] = _values(results, "attach", name, key)
            for key in ("host_idle", "client", "host_full", "host_after"):
                pairs = _values(results, "attach", name, key)
                row[key + "_rss"] = [p[0] for p in pairs]
                row[key + "_pss"] = [p[1] for p in pairs]
            for key in ("host", "client"):
                row["wake_" + key] = _values(results, "wakeups", name, key)
            for key in ("start", "pss_per_session", "rss_per_session", "end", "hosts",
                        "processes_left", "files_left"):
                row["scale_" + key] = _values(results, "scale", name, key)
            self.rows[name] = row

    def echo(self, name, fraction, measure="echo"):
        """A percentile of one kind of echo over all keys of all rounds, µs."""
        value = _percentile(self.rows[name][measure + "_pooled"], fraction)
        return None if value is None else value * 1e6

    def echo_added(self, name, measure="echo"):
        """p50 over direct's p50 for the same kind of typing, µs."""
        mine, base = self.echo(name, 0.5, measure), self.echo("direct", 0.5, measure)
        return None if mine is None or base is None else mine - base

    def cpu_64(self, name):
        return _median(self.rows[name]["cpu_64"]) if name in self.rows else None

    def stream_ratio(self, name):
        return _median(self.rows[name]["ratio_stream"]) if name in self.rows else None

    def before(self):
        """What the pevra-session under test is judged against for throughput and CPU: the build
        before the change when one was measured, else the relay path of the same build."""
        for name in ("baseline", "relay"):
            if name in self.rows and self.rows[name]["ratio_stream"]:
                return name
        return None

    def largest(self, name, *keys):
        values = [v for key in keys for v in self.rows[name][key]]
        return max(values) if values else None


def _table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def _targets(summary):
    """pevra-session against the targets it means to meet, from this run's figures."""
    if "pevra" not in summary.rows:
        return []
    row = summary.rows["pevra"]
    checks = []

    def check(what, measured, met):
        checks.append([what, measured, "—" if met is None else ("met" if met else "**missed**")])

    ratio = _median(row["ratio_spawn"])
    check("throughput ≥ 0.85 of direct (from spawn)", _fmt(ratio, 2),
          None if ratio is None else ratio >= 0.85)
    mine = summary.echo_added("pevra")
    theirs = summary.echo_added("dtach") if "dtach" in summary.rows else None
    check("echo latency added at p50 ≤ dtach's", f"{_fmt(mine, 0)} µs vs {_fmt(theirs, 0)} µs",
          None if mine is None or theirs is None else mine <= theirs)
    cold = _median(row["cold"])
    dtach = summary.rows.get("dtach", {})
    theirs = _median(dtach.get("cold", []))
    check("cold attach ≤ dtach's + 8 ms",
          f"{_fmt(cold and cold * 1e3)} ms vs {_fmt(theirs and theirs * 1e3)} ms",
          None if cold is None or theirs is None else cold <= theirs + 0.008)
    count = summary.config["sessions"]
    start = _median(row["scale_start"])
    theirs = _median(dtach.get("scale_start", []))
    check(f"start of {count} detached sessions, per session ≤ dtach's + 5 ms",
          f"{_fmt(start and start / count * 1e3, 2)} ms vs "
          f"{_fmt(theirs and theirs / count * 1e3, 2)} ms",
          None if start is None or theirs is None else start / count <= theirs / count + 0.005)
    first = _median(row["warm_first"])
    check("warm re-attach, full memory: first byte ≤ 5 ms", f"{_fmt(first and first * 1e3)} ms",
          None if first is None else first <= 0.005)
    idle = _median(row["host_idle_rss"])
    check("host RSS idle ≤ 1.5 MiB", f"{_fmt(idle and idle / 1024, 2)} MiB",
          None if idle is None else idle <= 1.5 * 1024)
    full = summary.largest("pevra", "host_full_rss", "host_after_rss")
    check("host RSS with a full memory ≤ 3 MiB (largest seen)",
          f"{_fmt(full and full / 1024, 2)} MiB",
          None if full is None else full <= 3 * 1024)
    pss = _median(row["scale_pss_per_session"])
    check(f"PSS per idle session at {summary.config['sessions']} sessions ≤ 200 KiB",
          f"{_fmt(pss, 0)} KiB", None if pss is None else pss <= 200)
    host, client = row["wake_host"], row["wake_client"]
    seconds = summary.config["idle_seconds"]
    check(f"no wake-ups of host and client while idle ({seconds:g} s)",
          f"host {_fmt(max(host) if host else None, 0)}, client "
          f"{_fmt(max(client) if client else None, 0)} (most in a round)",
          None if not host or not client else max(host) == 0 and max(client) == 0)

    # The view's terminal handed to the host: typing as fast as the servers that take the view's
    # terminal, and no slower or costlier a stream than the relay path it replaces.
    def against(measure, peer, label):
        mine = summary.echo_added("pevra", measure)
        theirs = summary.echo_added(peer, measure) if peer in summary.rows else None
        check(f"echo added at p50, {label}, ≤ {peer}'s",
              f"{_fmt(mine, 0)} µs vs {_fmt(theirs, 0)} µs",
              None if mine is None or theirs is None else mine <= theirs)

    quiet = summary.config["echo_quiet_seconds"] * 1e3
    against("echo_quiet", "tmux", f"{quiet:g} ms of quiet between keys")
    against("echo", "screen", "keys back to back")
    before = summary.before()
    what = {"baseline": "the baseline's", "relay": "the relay path's"}.get(before, "the old path's")
    mine, theirs = summary.stream_ratio("pevra"), summary.stream_ratio(before) if before else None
    check(f"streaming throughput (ratio to direct) ≥ {what}",
          f"{_fmt(mine, 2)} vs {_fmt(theirs, 2)}",
          None if mine is None or theirs is None else mine >= theirs)
    mine, theirs = summary.cpu_64("pevra"), summary.cpu_64(before) if before else None
    check(f"CPU per 64 MiB (program + host + client) < {what}",
          f"{_fmt(mine, 2)} s vs {_fmt(theirs, 2)} s",
          None if mine is None or theirs is None else mine < theirs)
    return checks


def markdown(systems, config, facts, results, failures):
    summary = Summary(systems, config, results)
    label = {s.name: s.label for s in systems}
    hosted = [s for s in systems if s.has_host]
    out = []
    size_mib = config["stream_bytes"] / (1 << 20)
    out.append("# Benchmarks: pevra-session and the tools users would pick instead\n")
    out.append(
        "Written by `bench/peers/run.sh`; do not edit by hand. Each system is driven as an "
        "application's terminal view drives it: the benchmark owns a pseudo-terminal "
        f"({40}×{140}) and runs the system's attach command on it, reading what arrives as the "
        "view's emulator would. *direct* is the program itself on that pty, the limit of this "
        "machine. Rounds are interleaved (every system once per round, the order rotated each "
        "round); figures are medians with the range over rounds in brackets, and ratios are taken "
        "per round against direct, so 1.00 means as fast as the bare pty.\n")
    busy = float(facts["load_before"].split()[0])
    if busy >= 0.5 and not facts.get("quick"):
        out.append(f"**The machine was busy** (load average {facts['load_before'].split()[0]} "
                   "before the run, with other work on its two cores): every figure here is "
                   "noisier, and times slower, than on an idle machine. Memory, wake-ups and "
                   "process counts do not depend on the load. Run `bench/peers/run.sh` again on "
                   "an idle machine for figures to quote.\n")
    if facts.get("quick"):
        out.append("**A quick run** (`--quick`): sizes and rounds are far too small for these "
                   "figures to mean anything; it only shows that every system and measure works.\n")
    out.append("## Machine and run\n")
    versions = ", ".join(f"{label[n]} {v}" for n, v in facts["versions"].items())
    out.append(_table(["fact", "value"], [
        ["date", facts["date"]],
        ["command", f"`{facts['command']}`"],
        ["CPU", f"{facts['cpu']}, `nproc` = {facts['nproc']}"],
        ["memory", facts["memory"]],
        ["system", f"{facts['os']}, kernel {facts['kernel']}, Python {facts['python']}"],
        ["load average (1, 5, 15 min)",
         f"{facts['load_before']} before, {facts['load_after']} after"],
        ["versions", versions],
        ["rounds", f"{config['rounds']} (idle wake-ups and scale: {config['idle_rounds']}, "
                   f"{config['scale_rounds']})"],
        ["duration", f"{facts['duration']:.0f} s"],
    ]))
    out.append("")

    out.append("## Headline\n")
    rows = []
    for s in systems:
        r = summary.rows[s.name]
        warm = r["warm_full"] if s.has_host and s.replays else []
        rows.append([
            label[s.name], _fmt(_median(r["ratio_spawn"]), 2), _fmt(summary.cpu_64(s.name), 2),
            "—" if s.name == "direct" else _fmt(summary.echo_added(s.name), 0),
            "—" if s.name == "direct" else _fmt(summary.echo_added(s.name, "echo_quiet"), 0),
            _fmt(_median(r["cold"]) and _median(r["cold"]) * 1e3, 1),
            _fmt(_median(warm) * 1e3, 1) if warm else "—",
            _fmt(_median(r["host_idle_rss"]) / 1024, 2) if r["host_idle_rss"] else "—",
            _fmt(_median(r["scale_pss_per_session"]), 0) if r["scale_pss_per_session"] else "—",
            "—" if not s.has_host or not r["wake_host"] else
            f"{max(r['wake_host']):.0f} / {max(r['wake_client']):.0f}" if r["wake_client"] else "—",
        ])
    quiet = f"{config['echo_quiet_seconds'] * 1e3:g} ms"
    out.append(_table(["system", "throughput vs direct", "CPU per 64 MiB, s",
                       "echo added at p50, keys back to back, µs",
                       f"echo added at p50, {quiet} quiet between keys, µs",
                       "cold attach, ms", "warm re-attach, replay complete, ms",
                       "host RSS idle, MiB", f"PSS per session at {config['sessions']}, KiB",
                       f"idle wake-ups host / client in {config['idle_seconds']:g} s"], rows))
    out.append("")
    out.append(
        "*CPU per 64 MiB*: what a session costs while its program streams output, the CPU seconds "
        "of the program (with the kernel's work for its pty), the host and the client added up "
        "and scaled to 64 MiB of program output; the view's reading, alike for all, is left out "
        "(section 1). *Echo added*: over direct's p50 for the same typing (section 2).\n")

    checks = _targets(summary)
    if checks:
        out.append("## pevra-session against its targets\n")
        out.append(_table(["target", "measured", "result"], checks))
        out.append("")
        out.append("The last four targets are those of the view's terminal handed to the host "
                   "(what `attach` does unless given `--relay`): echo as fast as the servers that "
                   "take their view's terminal, and a stream no slower and no costlier than "
                   "through the path before it (the `--baseline` build when one was measured, "
                   "else the relay path of the same build). Why the throughput target of 0.85 is "
                   "out of reach on two cores: "
                   "[performance.md](performance.md#the-relay-path).\n")

    out.append(f"## 1. Output throughput: {size_mib:g} MiB of coloured log output\n")
    out.append(
        f"The program writes {size_mib:g} MiB of log lines (80–120 visible characters with SGR "
        "colours) in 64 KiB writes once it reads a key, then an end marker. *From spawn* runs from "
        "starting the attach command (a new session) until the end marker shows; *streaming* from "
        "the key that starts the output.\n")
    rows = []
    for s in systems:
        r = summary.rows[s.name]
        rate = [config["stream_bytes"] / t / (1 << 20) for t in r["stream"]]
        rows.append([label[s.name], _spread(r["spawn"], 1e3, 0), _spread(r["ratio_spawn"], 1, 2),
                     _spread(rate, 1, 1), _spread(r["ratio_stream"], 1, 2)])
    out.append(_table(["system", "from spawn, ms", "ratio to direct", "streaming, MiB/s",
                       "ratio to direct"], rows))
    out.append("")
    out.append(
        "Where the two cores go while the output streams (CPU time of every thread from "
        "/proc/PID/task/*/schedstat, medians, ms): the program with the kernel's work for its "
        "pty, the host, the client, and the benchmark reading as the view's emulator would. A "
        "system that needs *k* times direct's CPU in all cannot stream faster than about 1/*k* of "
        "direct once both cores are busy. *Per 64 MiB* is what the session itself costs: "
        "program, host and client (not the view) added up in each round and scaled to 64 MiB of "
        "program output, median and range over rounds, in seconds.\n")
    rows = []
    base = _median(summary.rows["direct"]["total_cpu"])
    for s in systems:
        r = summary.rows[s.name]
        total = _median(r["total_cpu"])
        rows.append([label[s.name]] + [
            _fmt(_median(r[part + "_cpu"]) and _median(r[part + "_cpu"]) * 1e3, 0)
            if r[part + "_cpu"] else "—" for part in ("program", "host", "client", "view")] + [
            _fmt(total and total * 1e3, 0),
            _fmt(total / base, 2) if total and base else "—",
            _spread(r["cpu_64"], 1, 2)])
    out.append(_table(["system", "program", "host", "client", "view", "all", "all vs direct",
                       "program + host + client per 64 MiB, s"], rows))
    out.append("")

    out.append(f"## 2. Keystroke echo latency: {config['keys']:,} keys\n")
    out.append(
        "One key at a time is written to the view's pty; the time runs until the key comes back, "
        "echoed by the line discipline of the program's pty (the program reads nothing). For "
        "direct, the view's own pty echoes it. Percentiles are over all keys of all rounds; "
        "*added* is over direct's p50 for the same typing. Each system types both ways in every "
        "round, the two trials next to each other.\n")
    kinds = [
        ("echo", "Keys back to back",
         "each key as soon as the last one has come back, as in a burst or a paste: the CPUs stay "
         "busy and every process on the way is still awake."),
        ("echo_quiet", f"{quiet} of quiet between keys",
         f"a {quiet} sleep before each key, so that the CPUs idle between keys as in real typing "
         "and every key pays for waking each process on its way."),
    ]
    for measure, title, what in kinds:
        out.append(f"### {title}\n")
        out.append(what[0].upper() + what[1:] + "\n")
        rows = []
        for s in systems:
            rows.append([label[s.name], _fmt(summary.echo(s.name, 0.5, measure), 0),
                         _fmt(summary.echo(s.name, 0.9, measure), 0),
                         _fmt(summary.echo(s.name, 0.99, measure), 0),
                         _spread(summary.rows[s.name][measure + "_p50_rounds"], 1e6, 0),
                         "—" if s.name == "direct" else
                         _fmt(summary.echo_added(s.name, measure), 0)])
        out.append(_table(["system", "p50, µs", "p90, µs", "p99, µs", "p50 per round, µs",
                           "added at p50, µs"], rows))
        out.append("")

    fill_kib = config["fill_bytes"] / 1024
    out.append("## 3. Attach time\n")
    out.append(
        "*Cold*: no session yet; from starting the attach command until the program's first output "
        "shows. *Warm*: a session whose program has written "
        f"{fill_kib:,.0f} KiB of log output (a full replay memory for pevra-session), its view "
        "closed; from starting the re-attach command until its first byte, and until the end of "
        "the replay (the last line the program wrote) shows. tmux and screen redraw one screen "
        "rather than replaying output, and write their own terminal set-up first, so their first "
        "byte says little; dtach sends nothing on attach with `-r none`.\n")
    rows = []
    base = _median(summary.rows["direct"]["cold"])
    for s in systems:
        r = summary.rows[s.name]
        cold = _median(r["cold"])
        over = None if cold is None or base is None or s.name == "direct" else (cold - base) * 1e3
        warm = s.has_host and s.replays
        rows.append([label[s.name], _spread(r["cold"], 1e3, 1), _fmt(over, 1),
                     _spread(r["warm_first"], 1e3, 1) if warm else "—",
                     _spread(r["warm_full"], 1e3, 1) if warm else "—",
                     _fmt(_median(r["replayed"]) / 1024, 0) if r["replayed"] else "—"])
    out.append(_table(["system", "cold, ms", "over direct, ms", "warm: first byte, ms",
                       "warm: replay complete, ms", "re-attach sent, KiB"], rows))
    out.append("")

    out.append("## 4. Memory\n")
    out.append(
        "From /proc/PID/smaps_rollup, in MiB. The host is the process that owns the program's pty "
        "(the tmux server, screen's SCREEN process, dtach's master); the client is the attach "
        "command on the view's pty. *Idle*: the program has printed one line. *Full*: it has "
        f"written {fill_kib:,.0f} KiB; *after re-attach*: the same host once a view has attached "
        "again and been sent its replay.\n")
    rows = []
    for s in hosted:
        r = summary.rows[s.name]
        rows.append([label[s.name]] + [
            _spread(r[key], 1 / 1024, 2) for key in (
                "host_idle_rss", "host_idle_pss", "host_full_rss", "host_full_pss",
                "host_after_rss", "host_after_pss", "client_rss", "client_pss")])
    out.append(_table(["system", "host RSS idle", "host PSS idle", "host RSS full",
                       "host PSS full", "host RSS after re-attach", "host PSS after re-attach",
                       "client RSS", "client PSS"], rows))
    out.append("")

    seconds = config["idle_seconds"]
    out.append(f"## 5. Idle wake-ups over {seconds:g} s\n")
    out.append(
        "Every system at once, each with a view attached and its program idle (blocked in "
        "pause()); voluntary plus involuntary context switches of every thread, from "
        f"/proc/PID/task/*/status, over the same {seconds:g} s.\n")
    rows = [[label[s.name], _spread(summary.rows[s.name]["wake_host"], 1, 0),
             _spread(summary.rows[s.name]["wake_client"], 1, 0)] for s in hosted]
    out.append(_table(["system", "host", "client"], rows))
    out.append("")

    count = config["sessions"]
    out.append(f"## 6. Scale: {count} detached sessions\n")
    out.append(
        f"{count} sessions started one after another with each system's own detached start "
        "(pevra-session: its `host` command with `--no-wait`, each start returning once the host "
        "reports on its readiness channel that it listens; dtach `-n`; screen `-dmS`; "
        "tmux `new-session -d`, all in one server as one user's sessions are), timed until every "
        "program has started. Memory is the sum over the host processes, divided by the sessions. "
        "Then every session is ended with the system's own means (pevra-session: an end frame on "
        "its socket; dtach: ending the program, as it has no end command; screen `-X quit`; tmux "
        "`kill-session`), timed until no process of theirs is left. The relay path is not "
        "measured here: a detached start attaches nothing.\n")
    rows = []
    for s in (s for s in hosted if s.starts_detached):
        r = summary.rows[s.name]
        per = [t / count * 1e3 for t in r["scale_start"]]
        files = sorted({name for names in r["scale_files_left"] for name in names})
        processes = max(r["scale_processes_left"], default=0)
        clean = "—" if not r["scale_end"] else (
            "yes" if not files and not processes else
            "no: " + ", ".join(([f"{processes} processes killed"] if processes else []) +
                               ([f"{', '.join(files[:3])} left"] if files else [])))
        rows.append([label[s.name], _spread(r["scale_start"], 1e3, 0), _spread(per, 1, 2),
                     _fmt(_median(r["scale_hosts"]), 0), _spread(r["scale_pss_per_session"], 1, 0),
                     _spread(r["scale_rss_per_session"], 1, 0), _spread(r["scale_end"], 1e3, 0),
                     clean])
    out.append(_table(["system", "start all, ms", "per session, ms", "host processes",
                       "PSS per session, KiB", "RSS per session, KiB", "end all, ms", "clean end"],
                      rows))
    out.append("")

    out.append("## Systems\n")
    out.append(_table(["system", "driven as", "note"], [
        [label["direct"] if "direct" in label else "direct", "the program on the pty", "baseline"]
    ] + [[label[s.name], _how(s), s.note] for s in systems if s.name != "direct"]))
    out.append("")
    if failures:
        out.append("## Failed trials\n")
        rows = [[m, label.get(n, n), "; ".join(sorted(set(reasons)))]
                for m, by_system in failures.items() for n, reasons in by_system.items()]
        out.append(_table(["measure", "system", "what happened"], rows))
        out.append("")
    out.append("![benchmarks](benchmarks.png)")
    return "\n".join(out) + "\n", summary


def _how(system):
    return {
        "pevra": "`pevra-session attach --socket S --note N --program P -- prog`",
        "relay": "`pevra-session attach --relay …`, otherwise as pevra-session",
        "baseline": "as pevra-session",
        "dtach": "`dtach -A S -r none prog`, `dtach -a S -r none`",
        "screen": "`screen -c RC -S name prog`, `screen -r name` (RC: `startup_message off`)",
        "tmux": "`tmux -S S -f /dev/null new-session -s name prog`, `attach-session`",
    }.get(system.name, "")


def plot(path, summary, systems):
    """Eight panels with gnuplot; gives False when gnuplot is missing or fails."""
    label = {s.name: s.label for s in systems}
    hosted = [s for s in systems if s.has_host]

    def block(name, rows):
        lines = [f"${name} << EOD"]
        for row in rows:
            lines.append(" ".join(f'"{c}"' if isinstance(c, str) else
                                  ("?" if c is None else f"{c:.6g}") for c in row))
        lines.append("EOD")
        return "\n".join(lines)

    def med_range(values, scale=1.0):
        if not values:
            return [None, None, None]
        scaled = [v * scale for v in values]
        return [statistics.median(scaled), min(scaled), max(scaled)]

    rows = summary.rows
    echoes = {measure: [[label[s.name]] + [summary.echo(s.name, f, measure)
                                           for f in (0.5, 0.9, 0.99)] for s in systems]
              for measure in ("echo", "echo_quiet")}
    data = [
        block("ratio", [[label[s.name]] + med_range(rows[s.name]["ratio_spawn"]) for s in systems]),
        block("cpu", [[label[s.name]] + med_range(rows[s.name]["cpu_64"]) for s in systems]),
        block("echo", echoes["echo"]),
        block("quiet", echoes["echo_quiet"]),
        block("attach", [[label[s.name], _median(rows[s.name]["cold"]) and
                          _median(rows[s.name]["cold"]) * 1e3,
                          _median(rows[s.name]["warm_full"]) and
                          _median(rows[s.name]["warm_full"]) * 1e3] for s in systems]),
        block("memory", [[label[s.name]] + [
            _median(rows[s.name][k]) and _median(rows[s.name][k]) / 1024
            for k in ("host_idle_rss", "host_full_rss", "host_after_rss", "client_rss")]
            for s in hosted]),
        block("scale", [[label[s.name]] + med_range(rows[s.name]["scale_pss_per_session"])
                        for s in hosted if s.starts_detached]),
        block("wake", [[label[s.name], _median(rows[s.name]["wake_host"]),
                        _median(rows[s.name]["wake_client"])] for s in hosted]),
    ]
    # Both echo panels on one scale, so that the two kinds of typing compare at a glance.
    latencies = [v for table in echoes.values() for row in table for v in row[1:]
                 if v is not None and v > 0]
    # The top leaves room for the key above the tallest bar.
    echo_range = f"[{min(latencies) / 1.5:.6g}:{max(latencies) * 8:.6g}]" if latencies else None
    seconds = summary.config["idle_seconds"]
    sessions = summary.config["sessions"]
    quiet = f"{summary.config['echo_quiet_seconds'] * 1e3:g} ms"
    echo_clause = ' using 2:xtic(1) title "p50", "" using 3 title "p90", "" using 4 title "p99"'
    panels = [
        # (data block, title, style, plot clause, log scale)
        (data[0], "Throughput from spawn, ratio to direct (higher is better)", "errorbars",
         '$ratio using 2:3:4:xtic(1) notitle lc rgb "#4477aa"', False),
        (data[1], "CPU per 64 MiB: program + host + client, s", "errorbars",
         '$cpu using 2:3:4:xtic(1) notitle lc rgb "#aa3377"', False),
        (data[2], "Echo latency, keys back to back, µs (log scale)", "clustered",
         "$echo" + echo_clause, echo_range or True),
        (data[3], f"Echo latency, {quiet} quiet between keys, µs (log scale)", "clustered",
         "$quiet" + echo_clause, echo_range or True),
        (data[4], "Attach, ms (log scale)", "clustered",
         '$attach using 2:xtic(1) title "cold", "" using 3 title "warm, replay complete"', True),
        (data[5], "Memory, MiB", "clustered",
         '$memory using 2:xtic(1) title "host idle RSS", "" using 3 title "host full RSS", '
         '"" using 4 title "after re-attach", "" using 5 title "client RSS"', False),
        (data[6], f"PSS per session at {sessions} sessions, KiB", "errorbars",
         '$scale using 2:3:4:xtic(1) notitle lc rgb "#228833"', False),
        (data[7], f"Idle wake-ups in {seconds:g} s", "clustered",
         '$wake using 2:xtic(1) title "host", "" using 3 title "client"', False),
    ]
    lines = data + [
        'set terminal pngcairo size 2000,950 font "DejaVu Sans,10"',
        f'set output "{path}"',
        'set datafile missing "?"',
        'set style fill solid 0.8 border -1',
        'set boxwidth 0.8 relative',
        'set grid ytics',
        'set key top left',
        # Seven systems' names side by side would run into each other: slanted, they fit.
        'set xtics rotate by 30 right nomirror',
        'set bmargin 6',
        'set style data histogram',
        'set multiplot layout 2,4 title "pevra-session and its peers '
        '(medians; error bars: range over rounds)"',
    ]
    for block_text, title, style, clause, log in panels:
        values = [shlex.split(line)[1:] for line in block_text.splitlines()[1:-1]]
        numbers = [v for row in values for v in row if v != "?"]
        lines.append(f'set title "{title}"')
        if not numbers:
            # Nothing measured (a system failed every trial): an empty panel that says so.
            lines += ['unset logscale y', 'set xrange [0:1]', 'set yrange [0:1]', 'unset xtics',
                      'set label 1 "no figures" at graph 0.5, 0.5 center',
                      'plot NaN notitle', 'unset label 1', 'set xtics rotate by 30 right nomirror',
                      'set autoscale x']
            continue
        lines.append("set style histogram errorbars gap 1 lw 1" if style == "errorbars"
                     else "set style histogram clustered gap 1")
        if log:
            # A log panel may bring its own range (a string); else gnuplot picks one.
            lines += ["set logscale y", f"set yrange {log if isinstance(log, str) else '[*:*]'}"]
        else:
            zero = all(float(v) == 0 for v in numbers)
            lines += ["unset logscale y", "set yrange [0:1]" if zero else "set yrange [0:*]"]
        lines.append(f"plot {clause}")
    lines.append("unset multiplot")
    script = "\n".join(lines)
    try:
        done = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True, timeout=60)
    except OSError:
        return False
    if done.returncode != 0:
        print(done.stderr.decode(errors="replace"), file=sys.stderr)
    return done.returncode == 0


def write(folder, systems, config, facts, results, failures):
    """Writes benchmarks.md and benchmarks.png; gives False when the plot could not be made."""
    text, summary = markdown(systems, config, facts, results, failures)
    with open(os.path.join(folder, "benchmarks.md"), "w") as f:
        f.write(text)
    return plot(os.path.join(folder, "benchmarks.png"), summary, systems)
