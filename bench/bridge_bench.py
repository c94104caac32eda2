#!/usr/bin/env python3
"""Bridge benchmark: the shell against a bare WebKitGTK program on the same page, in the same run.

Usage: bridge_bench.py --bundle DIR --raw BIN --certs DIR [--rounds N]
Both programs load the bench page from the loopback test server; the page measures round trips (one in
flight, 100 in flight), small callbacks per second, and posts them. This script adds launch-to-load time
and the UI process's idle CPU and memory, then prints every figure as a ratio shell / baseline.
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


def measure(env, argv):
    env.server.posted.clear()
    env.log = open(os.path.join(env.tmp, "bench.log"), "ab")
    started = time.time()
    env.proc = subprocess.Popen(argv, env=env.environment(), stdout=env.log, stderr=env.log,
                                stdin=subprocess.DEVNULL)
    if not harness._wait_for(lambda: env.server.posted, 180, 0.2):
        raise RuntimeError(f"no result from {argv[0]}")
    result = dict(env.server.posted[0])
    result["launchMs"] = result["loadedAt"] - started * 1000
    time.sleep(2.0)
    c0, t0 = cpu_seconds(env.proc.pid), time.monotonic()
    time.sleep(6.0)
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
    a = p.parse_args()
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs))
    env.server.scenario = "bench.html"
    env.server.isolated = True
    runs = {"baseline": [], "shell": []}
    try:
        for _ in range(a.rounds):
            runs["baseline"].append(measure(env, [os.path.abspath(a.raw), f"https://{harness.HOST_IP}/cue/"]))
            runs["shell"].append(measure(env, [os.path.join(os.path.abspath(a.bundle), "orvell")]))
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
