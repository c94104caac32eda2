#!/usr/bin/env python3
"""Bridge benchmark: the shell against a bare WebKitGTK program on the same page, in the same run.

Usage: bridge_bench.py --bundle DIR --raw BIN --certs DIR [--rounds N] [--short]
Both programs load the bench page from the loopback test server; the page measures round trips (one in
flight, 100 in flight), small callbacks per second, and posts them. This script adds launch-to-load time
and the UI process's idle CPU and memory, then prints every figure as a ratio shell / baseline. --short: one round of a tenth of the round trips and
callbacks, two seconds of idle CPU; its figures say only that the benchmark runs.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


# The page's counts in the short form (the full run's are the page's own).
SHORT_SIZES = {"warm": 50, "rtt": 300, "inflight": 2000, "burst": 2000}


def measure(env, argv, settle=2.0, idle=6.0):
    """One launch: the page's figures, launch to first load, then the idle CPU over `idle` seconds after
    `settle` seconds and the resident memory."""
    env.server.posted.clear()
    env.log = open(os.path.join(env.tmp, "bench.log"), "ab")
    started = time.time()
    env.proc = subprocess.Popen(argv, env=env.environment(), stdout=env.log, stderr=env.log,
                                stdin=subprocess.DEVNULL)
    if not harness._wait_for(lambda: env.server.posted, 180, 0.2):
        raise RuntimeError(f"no result from {argv[0]}")
    result = dict(env.server.posted[0])
    result["launchMs"] = result["loadedAt"] - started * 1000
    time.sleep(settle)
    c0, t0 = cpu_seconds(env.proc.pid), time.monotonic()
    time.sleep(idle)
    result["idleCpuPct"] = 100 * (cpu_seconds(env.proc.pid) - c0) / (time.monotonic() - t0)
    result["rssMb"] = rss_mb(env.proc.pid)
    harness._stop(env.proc)
    env.proc = None
    return result


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--short", action="store_true", help="one small round: the benchmark runs, its figures say little")
    a = p.parse_args()
    if a.short:
        a.rounds = 1
    idle = (0.5, 2.0) if a.short else (2.0, 6.0)
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs))
    if a.short:
        env.add_control("sizes", lambda q: SHORT_SIZES)
    env.server.scenario = "bench.html"
    env.server.isolated = True
    runs = {"baseline": [], "shell": []}
    try:
        for _ in range(a.rounds):
            # Each round's figures as they come, so that a round that fails leaves those before it printed.
            for name, argv in (("baseline", [os.path.abspath(a.raw), f"https://{harness.HOST_IP}/cue/"]),
                               ("shell", [os.path.join(os.path.abspath(a.bundle), "orvell")])):
                runs[name].append(measure(env, argv, *idle))
                print(f"round {len(runs[name])}, {name}: " + ", ".join(
                    f"{k} {v:.3f}" for k, v in runs[name][-1].items() if k != "loadedAt"), flush=True)
    finally:
        env.stop()

    rows = [
        # key, label, unit, better, target ratio
        ("rttMedian", "round trip, one in flight, median", "ms", "lower", 1.15),
        ("rttP99", "round trip, one in flight, p99", "ms", "lower", None),
        ("inflightRate", "round trips/s, 100 in flight", "/s", "higher", None),
        ("callbackRate", "small page callbacks/s", "/s", "higher", 0.85),
        ("launchMs", "launch to first finished load", "ms", "lower", 1.1),
        ("idleCpuPct", "idle CPU of the UI process", "%", "lower", None),
        ("rssMb", "RSS of the UI process", "MB", "lower", 1.1),
    ]
    print(f"{'measure':40} {'baseline':>12} {'shell':>12} {'ratio':>7}  target")
    misses = 0
    for key, label, unit, better, target in rows:
        base = statistics.median(r[key] for r in runs["baseline"])
        shell = statistics.median(r[key] for r in runs["shell"])
        ratio = shell / base if base else float("inf")
        verdict = ""
        if target is not None:
            ok = ratio <= target if better == "lower" else ratio >= target
            misses += 0 if ok else 1
            verdict = f"{'<=' if better == 'lower' else '>='} {target}  {'met' if ok else 'MISSED'}"
        print(f"{label:40} {base:10.3f}{unit:>2} {shell:10.3f}{unit:>2} {ratio:7.3f}  {verdict}")
    print(f"rounds: {a.rounds}; medians over rounds; the same page, server and display for both")
    return 0


if __name__ == "__main__":
    sys.exit(main())
