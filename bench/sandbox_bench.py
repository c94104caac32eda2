#!/usr/bin/env python3
"""Sandbox benchmark: Orvell with its page processes in the web engine's sandbox against Orvell without it
(ORVELL_WEB_SANDBOX=0), alternating in one run on the same page, server and display.

Usage: sandbox_bench.py --bundle DIR --certs DIR [--rounds N]
Per round and way: launch to the first finished load and the bridge round trip (the bench page, one in
flight: median and p99, and 100 in flight), then, in a second launch, media start: an opened 30 s WAV from
its streaming address to `canplay` and to playing. Prints medians over the rounds and the ratio
sandboxed / unsandboxed. Goal: every ratio within 1.1 (the sandbox costs nothing a show would notice).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from cases_files import PRELUDE, tone_wav  # noqa: E402

MEDIA = PRELUDE + r"""
accept(() => true);
if (!await until(() => lists.length > 0, 20000)) return 'no list';
const a = document.createElement('audio');
a.muted = true;
document.body.appendChild(a);
const t0 = performance.now();
const canplay = new Promise((resolve) => a.addEventListener('canplay', () => resolve(performance.now() - t0), { once: true }));
a.src = fileUrl(lists[0][0].key);
const canplayMs = await Promise.race([canplay, new Promise((r) => setTimeout(() => r(null), 30000))]);
a.play().catch(() => {});
await until(() => a.currentTime > 0 || a.error, 30000);
const playingMs = performance.now() - t0;
return { canplayMs, playingMs, error: a.error && a.error.code };
"""


def bridge_round(env, extra):
    env.server.scenario = "bench.html"
    env.server.posted.clear()
    env.log = open(os.path.join(env.tmp, "bench.log"), "ab")
    started = time.time()
    env.proc = subprocess.Popen([os.path.join(env.bundle, "orvell")], env=env.environment(extra), stdout=env.log,
                                stderr=env.log, stdin=subprocess.DEVNULL)
    try:
        if not harness._wait_for(lambda: env.server.posted, 180, 0.2):
            raise RuntimeError("no result from the bench page")
        result = dict(env.server.posted[0])
        result["launchMs"] = result["loadedAt"] - started * 1000
        return result
    finally:
        harness._stop(env.proc)
        env.proc = None


def media_round(env, extra, clip):
    env.server.scenario = "index.html"
    out = env.run(MEDIA, args=[clip], extra_env=extra, timeout=90)
    r = json.loads(out) if out and out.startswith("{") else None
    if not r or r.get("error") or r.get("canplayMs") is None:
        raise RuntimeError(f"media did not start: {out!r}")
    return r


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs), pulse=True)
    env.server.isolated = True
    clip = tone_wav(os.path.join(env.tmp, "clip.wav"), seconds=30.0, rate=48000)
    ways = {"sandboxed": {}, "unsandboxed": {"ORVELL_WEB_SANDBOX": "0"}}
    runs = {w: [] for w in ways}
    try:
        for n in range(a.rounds):
            # Alternating, and the first way changing every round, so drift on a shared machine falls on both.
            order = list(ways) if n % 2 == 0 else list(reversed(ways))
            for way in order:
                r = bridge_round(env, ways[way])
                r.update(media_round(env, ways[way], clip))
                runs[way].append(r)
        log = open(os.path.join(env.tmp, "orvell.log"), encoding="utf-8", errors="replace").read()
        if "sandbox cannot start" in log:
            print("the sandbox could not start on this machine: both ways ran without it")
    finally:
        env.stop()
    rows = [
        ("launchMs", "launch to first finished load", "ms"),
        ("rttMedian", "bridge round trip, one in flight, median", "ms"),
        ("rttP99", "bridge round trip, one in flight, p99", "ms"),
        ("inflightRate", "round trips/s, 100 in flight", "/s"),
        ("canplayMs", "opened WAV: address set to canplay", "ms"),
        ("playingMs", "opened WAV: address set to playing", "ms"),
    ]
    print(f"{'measure':44} {'unsandboxed':>13} {'sandboxed':>13} {'ratio':>7}")
    for key, label, unit in rows:
        base = statistics.median(r[key] for r in runs["unsandboxed"])
        boxed = statistics.median(r[key] for r in runs["sandboxed"])
        ratio = boxed / base if base else float("inf")
        print(f"{label:44} {base:11.3f}{unit:>2} {boxed:11.3f}{unit:>2} {ratio:7.3f}")
    print(f"rounds: {a.rounds}; medians over rounds; goal: every ratio within 1.1 (for round trips/s, at least 0.9)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
