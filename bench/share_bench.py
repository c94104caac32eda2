#!/usr/bin/env python3
"""The shell's own share of delivery, against a bare WebKitGTK program measured in the same run.

Usage: share_bench.py --bundle DIR --raw BIN --certs DIR [--seconds 30] [--short]
  - audio: the UI process's CPU while capturing 8 channels at 48 kHz (187.5 calls/s of 5,464 base64
    characters), against the bare program evaluating calls of the same form and size at the same steady rate
    (goal: at most 1.1 x);
  - MIDI at 1,000 messages/s over JACK: device-to-page latency and the shell's share (read time to page
    callback) at p99, against the bare program's evaluation latency p99 for calls of the same form made at
    the same rate (goal: at most 1.1 x).
UDP and Art-Net against the floor are net_bench.py's and transport_bench.py's figures.
Take figures on a quiet machine. --short: two seconds each; its figures say only that the benchmark runs.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import audio_bench  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--seconds", type=int, default=30)
    p.add_argument("--short", action="store_true", help="two seconds each: the benchmark runs, its figures say little")
    a = p.parse_args()
    if a.short:
        a.seconds = 2
    bundle, certs = os.path.abspath(a.bundle), os.path.abspath(a.certs)

    # Each part's figures are printed as soon as it has them: a later part that fails leaves them printed.
    env = audio_bench.BenchEnv(bundle, certs, pulse=True)
    try:
        env.server.scenario = "bench-pace.html"
        env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
        env.proc = subprocess.Popen([os.path.abspath(a.raw), f"https://{harness.HOST_IP}/cue/?seconds={a.seconds}"],
                                    env=env.environment(), stdout=env.log, stderr=env.log)
        if not harness._wait_for(lambda: env.server.posted, 2 * a.seconds + 120, 0.5):
            raise RuntimeError("no figures from the baseline program")
        floor = env.server.posted[0]
        harness._stop(env.proc)
        pcm, fm = floor["pcm"], floor["midi"]
        if not pcm["calls"] or not fm["calls"]:
            raise SystemExit(f"the bare program saw no calls: {floor}")
        print(f"bare program, pcm-sized calls at 187.5/s: {pcm['calls']} calls, CPU {pcm['cpu']:.2f}% of one core")
        # A page's wall clock (timeOrigin) is coarsened by the engine, so each page load reads the sender's
        # clock with an offset of its own (up to a millisecond). Latencies are therefore given above each run's
        # fastest message too, which takes the offset out; the ratio is taken on those.
        floor_p99 = fm["lateP99"] - fm["lateMin"]
        print(f"bare program, MIDI-sized calls at 1,000/s: {fm['calls']} calls, evaluation latency as read median "
              f"{fm['lateMedian']:.3f} ms, p99 {fm['lateP99']:.3f} ms; above the fastest: median "
              f"{fm['lateMedian'] - fm['lateMin']:.3f} ms, p99 {floor_p99:.3f} ms", flush=True)
        env.server.scenario = "index.html"
        audio = json.loads(env.run(audio_bench.SCRIPT % {"seconds": a.seconds}, timeout=a.seconds + 120))
    finally:
        env.stop()
    if not isinstance(audio, dict) or audio.get("cpu") is None:
        raise SystemExit(f"capture did not start: {audio!r}")
    cpu = audio["cpu"]
    r = cpu / max(pcm["cpu"], 1e-9)
    print(f"shell, 8-channel capture: {audio.get('blocks')} blocks, UI CPU {cpu:.2f}% = {r:.2f} x bare "
          f"-> {'met' if r <= 1.1 else 'MISSED'} (goal <= 1.1 x)", flush=True)

    env = harness.Env(bundle, certs, jack=True)
    env.server.scenario = "bench-midi.html"
    env.server.isolated = True
    try:
        total = 1000 * a.seconds
        midi = json.loads(env.run(f"return await midiBench({json.dumps([[total, 1000]])});",
                                  timeout=a.seconds + 120))[0]
    finally:
        env.stop()
    if not midi.get("count"):
        raise SystemExit(f"the shell saw no MIDI: {midi}")
    print(f"shell, MIDI at 1,000/s over JACK: {midi['count']} of {midi['total']} arrived, "
          f"{midi['outOfOrder']} out of order")
    for key, label in (("e2e", "device to page"), ("share", "shell share (read time to callback)")):
        low = midi[key + "Min"]
        p99 = midi[key + "P99"] - low
        r = p99 / max(floor_p99, 1e-9)
        print(f"  {label:36} as read median {midi[key + 'Median']:.3f} ms, p99 {midi[key + 'P99']:.3f} ms; above "
              f"the fastest: median {midi[key + 'Median'] - low:.3f} ms, p99 {p99:.3f} ms = {r:.2f} x the bare "
              f"p99 -> {'met' if r <= 1.1 else 'MISSED'} (goal <= 1.1 x)")
    print("The device-to-page time includes the wait for the JACK period (up to 5.3 ms at 256 frames); the "
          "share's start is a millisecond timestamp.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
