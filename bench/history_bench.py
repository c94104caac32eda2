#!/usr/bin/env python3
"""Going back in the history: what a show page loses because the program keeps no page for going back.

A page of the server goes to another page and straight back with history.back(), many times. The bare
WebKitGTK program (the engine's defaults: its page cache on) gives the page back from its cache; the program
loads it again, since a restored page would keep its frames and document without its page extension seeing a
new document. Measured for both in the same run, on the same page, server and display: time from leaving to
the page's pageshow, and to its first bridge reply after it.

Usage: history_bench.py --bundle DIR --raw BIN --certs DIR [--short]
"""
import argparse
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

ROUNDS, SHORT_ROUNDS = 30, 3
PAGES = ("/cue/", "/cue/bench-history.html", "/cue/bench-history-away.html", "/cue/e2e.js")


def measure(env, argv, rounds):
    env.server.posted.clear()
    env.log = open(os.path.join(env.tmp, "bench.log"), "ab")
    env.proc = subprocess.Popen(argv, env=env.environment(), stdout=env.log, stderr=env.log,
                                stdin=subprocess.DEVNULL)
    try:
        got = harness._wait_for(lambda: [p for p in env.server.posted if p and p.get("tag") == "history"],
                                60 + rounds * 5, 0.2)
        if not got:
            raise RuntimeError(f"no figures from {argv[0]}")
        return got[0]["runs"]
    finally:
        harness._stop(env.proc)
        env.proc = None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--short", action="store_true", help="three rounds")
    a = p.parse_args()
    rounds = SHORT_ROUNDS if a.short else ROUNDS
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs))
    # Kept for going back where the engine keeps pages (no "no-store").
    env.server.cacheable |= set(PAGES)
    env.server.routes["/cue/bench-rounds"] = lambda handler, query: (200, "application/json", str(rounds).encode())
    url = f"https://{harness.HOST_IP}/cue/bench-history.html"
    env.server.scenario = "bench-history.html"
    results = {}
    try:
        results["baseline"] = measure(env, [os.path.abspath(a.raw), url], rounds)
        print(f"baseline: {len(results['baseline'])} rounds", flush=True)
        results["shell"] = measure(env, [os.path.join(os.path.abspath(a.bundle), "orvell")], rounds)
        print(f"shell: {len(results['shell'])} rounds", flush=True)
    finally:
        env.stop()
    print(f"{'measure':44} {'baseline':>10} {'shell':>10} {'ratio':>7}")
    for key, label in (("shown", "leaving to pageshow, median"), ("replied", "leaving to first reply, median")):
        figures = {}
        for name, runs in results.items():
            values = [r[key] for r in runs if r[key] is not None]
            figures[name] = statistics.median(values) if values else float("nan")
        ratio = figures["shell"] / figures["baseline"] if figures["baseline"] else float("inf")
        print(f"{label:44} {figures['baseline']:8.1f}ms {figures['shell']:8.1f}ms {ratio:7.2f}")
    for name, runs in results.items():
        restored = sum(1 for r in runs if r["restored"])
        lost = sum(1 for r in runs if r["replied"] is None)
        print(f"{name}: {restored} of {len(runs)} restored from the engine's cache, {lost} without a reply")
    return 0


if __name__ == "__main__":
    sys.exit(main())
