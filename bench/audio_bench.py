#!/usr/bin/env python3
"""Audio capture into the page: 8 channels at 48 kHz from a private PulseAudio.

Usage: audio_bench.py --bundle DIR --certs DIR [--seconds 600] [--short]
Reports blocks per second (187.5 expected), gaps (frames delivered against the time that passed), how late
blocks reach the page compared with the steadiest block of the run (median, p99; the page cannot see the
server's own delivery time, so this is the delivery jitter on top of a fixed latency), and the CPU of the
program's UI process (all its threads). --short: three seconds; its figures say only that the benchmark runs.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from bridge_bench import cpu_seconds  # noqa: E402


class BenchEnv(harness.Env):
    mark = None

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.add_control("cpu_mark", self._control_cpu_mark)
        self.add_control("cpu_read", self._control_cpu_read)

    def _control_cpu_mark(self, q):
        self.mark = (cpu_seconds(self.proc.pid), time.monotonic())
        return True

    def _control_cpu_read(self, q):
        c0, t0 = self.mark
        return 100 * (cpu_seconds(self.proc.pid) - c0) / (time.monotonic() - t0)


SCRIPT = """
await ctl('pactl', 'args=load-module module-sine sink=eight frequency=440');
const arrivals = [];
let frames = 0;
window.__macAudio = { _pcm: (key, b64) => { arrivals.push(performance.now()); frames += (b64.length / 4 * 3 - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0)) / 16; } };
const start = await ask('micStart', { key: 'b', uid: 'interface', ch: 0, n: 8 });
if (!start.result) return { start };
const end0 = Date.now() + 6000;
while (arrivals.length < 10 && Date.now() < end0) await sleep(50);
arrivals.length = 0; frames = 0;
await ctl('cpu_mark');
const t0 = performance.now();
await sleep(%(seconds)d * 1000);
const cpu = await ctl('cpu_read');
const t1 = performance.now();
post('native', { op: 'micStopAll' });
const period = 256 / 48000 * 1000;
const offsets = arrivals.map((t, i) => t - i * period);
const base = Math.min(...offsets);
const late = offsets.map((o) => o - base).sort((a, b) => a - b);
const q = (p) => late[Math.min(late.length - 1, Math.floor(late.length * p))];
return { start, blocks: arrivals.length, seconds: (t1 - t0) / 1000, frames, cpu,
         lateMedian: q(0.5), lateP99: q(0.99), lateMax: late[late.length - 1] };
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--seconds", type=int, default=600)
    p.add_argument("--short", action="store_true", help="three seconds: the benchmark runs, its figures say little")
    a = p.parse_args()
    if a.short:
        a.seconds = 3
    env = BenchEnv(os.path.abspath(a.bundle), os.path.abspath(a.certs), pulse=True)
    try:
        out = env.run(SCRIPT % {"seconds": a.seconds}, timeout=a.seconds + 120)
    finally:
        env.stop()
    try:
        r = json.loads(out)
    except (TypeError, ValueError):
        raise SystemExit(f"the page gave no figures: {out!r}")
    if "blocks" not in r:
        raise SystemExit(f"capture did not start: {r}")
    rate = r["blocks"] / r["seconds"]
    expected = r["seconds"] * 48000
    print(f"8 channels at 48 kHz for {r['seconds']:.0f} s: {rate:.2f} blocks/s (187.5 expected, "
          f"{'within' if abs(rate / 187.5 - 1) <= 0.01 else 'OUTSIDE'} 1%)")
    print(f"frames delivered {r['frames']:.0f} for {expected:.0f} frames of time "
          f"({100 * (r['frames'] / expected - 1):+.3f}%; a gap would show as a deficit that grows with time)")
    print(f"delivery lateness against the steadiest block: median {r['lateMedian']:.2f} ms, "
          f"p99 {r['lateP99']:.2f} ms, max {r['lateMax']:.2f} ms")
    print(f"UI process CPU: {r['cpu']:.2f}% of one core (target under 5%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
