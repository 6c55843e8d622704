#!/usr/bin/env python3
"""Measures pevra-session side by side with the tools users would pick instead.

Run it through bench/peers/run.sh, which installs the peers, builds what is needed and passes the
paths. Each measure runs its rounds interleaved: round r runs every system once, in an order
rotated by r, so that slow drifts of a busy machine spread over all systems alike.
"""

import argparse
import atexit
import gc
import json
import os
import shutil
import signal
import sys
import tempfile
import time

import measures
import report
import views
from systems import make_systems

FULL = {
    "rounds": 5, "idle_rounds": 3, "scale_rounds": 3,
    "stream_bytes": 64 << 20, "keys": 1000, "echo_quiet_seconds": 0.001,
    # Just under pevra-session's 1 MiB once the pty has turned each LF into CR LF, so that its
    # replay memory is full and not yet trimmed.
    "fill_bytes": 1000 << 10,
    "idle_seconds": 10.0, "sessions": 100, "detached_seconds": 1.5,
    "start_seconds": 10.0, "stream_seconds": 120.0, "scale_seconds": 60.0,
}
QUICK = {
    "rounds": 1, "idle_rounds": 1, "scale_rounds": 1,
    "stream_bytes": 1 << 20, "keys": 50, "echo_quiet_seconds": 0.001, "fill_bytes": 64 << 10,
    "idle_seconds": 1.0, "sessions": 5, "detached_seconds": 1.5,
    "start_seconds": 5.0, "stream_seconds": 20.0, "scale_seconds": 15.0,
}
SYSTEMS = ["direct", "pevra", "dtach", "screen", "tmux"]


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def log(text):
    print(text, file=sys.stderr, flush=True)


def trial(results, failures, measure, system, function, *arguments):
    started = time.perf_counter()
    try:
        figures = function(*arguments)
    except (measures.Failed, views.Timeout, OSError) as error:
        reason = str(error) or type(error).__name__
        if isinstance(error, views.Timeout):
            reason = "timed out"
        failures.setdefault(measure, {}).setdefault(system.name, []).append(reason)
        log(f"  {measure:10} {system.name:8} FAILED: {reason}")
        return
    results.setdefault(measure, {}).setdefault(system.name, []).append(figures)
    log(f"  {measure:10} {system.name:8} {time.perf_counter() - started:6.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, one round, seconds")
    parser.add_argument("--executable", required=True, help="the pevra-session executable")
    parser.add_argument("--benchprog", required=True, help="the compiled benchprog")
    parser.add_argument("--out", required=True, help="folder for benchmarks.md and benchmarks.png")
    parser.add_argument("--systems", default=",".join(SYSTEMS),
                        help="which systems; pevra brings relay (the same executable attached "
                        "with --relay) beside it, and relay may also be named alone")
    parser.add_argument("--measures", default="throughput,echo,attach,wakeups,scale")
    parser.add_argument("--command", default="bench/peers/run.sh", help="shown in the report")
    parser.add_argument("--baseline", help="another pevra-session executable to measure "
                        "beside the first, e.g. the build before a change")
    parser.add_argument("--rounds", type=int, help="rounds of throughput, echo and attach "
                        "(5 by default; more narrows the ranges of a comparison)")
    parser.add_argument("--sessions", type=int, help="detached sessions started at once by the "
                        "scale measure (100 by default, 5 with --quick)")
    parser.add_argument("--raw", help="also write every trial's figures to this JSON file")
    args = parser.parse_args()

    config = dict(QUICK if args.quick else FULL)
    if args.rounds:
        config["rounds"] = args.rounds
    if args.sessions:
        config["sessions"] = args.sessions
    # The harness allocates little; a collection pause inside a timed loop would be its own noise.
    gc.disable()
    workdir = tempfile.mkdtemp(prefix="pevra-peers-", dir="/tmp")
    bench = measures.Bench(workdir, f"{os.getpid()}", os.path.abspath(args.benchprog), config)

    def clean_up():
        views.kill_tagged(bench.run_marker())
        shutil.rmtree(workdir, ignore_errors=True)

    atexit.register(clean_up)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda n, _f: sys.exit(128 + n))

    systems = make_systems(args.systems.split(","), workdir, os.path.abspath(args.executable),
                           os.path.abspath(args.baseline) if args.baseline else None)
    if systems[0].name != "direct":
        parser.error("the systems must start with direct, the baseline")
    hosted = [s for s in systems if s.has_host]
    chosen = args.measures.split(",")
    facts = report.machine_facts(systems, args.command)
    facts["quick"] = args.quick
    results, failures = {}, {}
    started = time.perf_counter()

    if "throughput" in chosen:
        for r in range(config["rounds"]):
            log(f"throughput, round {r + 1} of {config['rounds']}")
            for system in rotated(systems, r):
                trial(results, failures, "throughput", system, measures.throughput, bench, system)
    if "echo" in chosen:
        # Both kinds of typing in the same rounds, each system's two trials next to each other and
        # their order swapped every round.
        kinds = [("echo", measures.echo), ("echo_quiet", measures.echo_quiet)]
        for r in range(config["rounds"]):
            log(f"echo, keys back to back and with {config['echo_quiet_seconds'] * 1e3:g} ms of "
                f"quiet between keys, round {r + 1} of {config['rounds']}")
            for system in rotated(systems, r):
                for measure, function in rotated(kinds, r):
                    trial(results, failures, measure, system, function, bench, system)
    if "attach" in chosen:
        for r in range(config["rounds"]):
            log(f"attach and memory, round {r + 1} of {config['rounds']}")
            for system in rotated(systems, r):
                trial(results, failures, "attach", system, measures.attach, bench, system)
    if "wakeups" in chosen and hosted:
        for r in range(config["idle_rounds"]):
            log(f"idle wake-ups, round {r + 1} of {config['idle_rounds']} "
                f"({config['idle_seconds']:g} s, all systems at once)")
            try:
                outcome = measures.wakeups(bench, rotated(hosted, r))
            except (measures.Failed, views.Timeout, OSError) as error:
                outcome = {s.name: measures.Failed(str(error) or "timed out") for s in hosted}
            for name, figures in outcome.items():
                if isinstance(figures, Exception):
                    failures.setdefault("wakeups", {}).setdefault(name, []).append(str(figures))
                    log(f"  wakeups    {name:8} FAILED: {figures}")
                else:
                    results.setdefault("wakeups", {}).setdefault(name, []).append(figures)
    if "scale" in chosen:
        for r in range(config["scale_rounds"]):
            log(f"scale ({config['sessions']} detached sessions), round {r + 1} of "
                f"{config['scale_rounds']}")
            for system in rotated([s for s in hosted if s.starts_detached], r):
                trial(results, failures, "scale", system, measures.scale, bench, system)

    facts["duration"] = time.perf_counter() - started
    facts["load_after"] = report.load_average()
    clean_up()
    os.makedirs(args.out, exist_ok=True)
    if args.raw:
        with open(args.raw, "w") as f:
            json.dump({"config": config, "facts": facts, "results": results,
                       "failures": failures}, f, indent=1)
    plotted = report.write(args.out, systems, config, facts, results, failures)
    log(f"wrote {os.path.join(args.out, 'benchmarks.md')}"
        + (" and benchmarks.png" if plotted else " (no plot: gnuplot failed or is missing)"))
    if failures:
        log("failed trials:")
        for measure, by_system in failures.items():
            for name, reasons in by_system.items():
                log(f"  {measure} {name}: {'; '.join(sorted(set(reasons)))}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
