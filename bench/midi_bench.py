#!/usr/bin/env python3
"""MIDI input over JACK into the page (through Web MIDI): rate without loss and latency.

Usage: midi_bench.py --bundle DIR --certs DIR [--short]
A JACK device sends numbered SysEx messages that carry their send time, at several rates. Reported per
rate: messages that arrived, order, the page-side rate, latency from the device to the page callback
(median, p99) and the shell's share, from the read timestamp to the callback. The read timestamp has
millisecond resolution, so the share is an upper bound, up to 1 ms too high. --short: two low rates for a
few seconds; its figures say only that the benchmark runs.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

PHASES = [(2000, 100), (10000, 1000), (20000, 5000), (60000, 10000), (100000, 20000)]
SHORT_PHASES = [(200, 100), (2000, 1000)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--short", action="store_true", help="two low rates: the benchmark runs, its figures say little")
    a = p.parse_args()
    phases = SHORT_PHASES if a.short else PHASES
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs), jack=True)
    env.server.scenario = "bench-midi.html"
    env.server.isolated = True
    try:
        out = env.run(f"return await midiBench({json.dumps(phases)});", timeout=400)
    finally:
        env.stop()
    try:
        rows = json.loads(out)
    except (TypeError, ValueError):
        raise SystemExit(f"the page gave no figures: {out!r}")
    print(f"{'offered/s':>9} {'arrived':>15} {'order':>6} {'page/s':>8} {'device->page ms (med, p99)':>27} "
          f"{'shell share ms (med, p99)':>26}")
    for r in rows:
        print(f"{r['rate']:>9} {r['count']:>7}/{r['total']:<7} {('ok' if r['outOfOrder'] == 0 else r['outOfOrder']):>6} "
              f"{r['pageRate']:>8.0f} {r['e2eMedian']:>13.2f} {r['e2eP99']:>13.2f} {r['shareMedian']:>12.2f} {r['shareP99']:>13.2f}")
    print("JACK dummy driver, 48 kHz, 256-frame periods (5.3 ms): a device's message waits up to one period.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
