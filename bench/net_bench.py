#!/usr/bin/env python3
"""UDP and Art-Net delivery into the page, against the raw evaluation floor measured in the same run.

Usage: net_bench.py --bundle DIR --raw BIN --certs DIR [--udp-seconds 30] [--art-seconds 60] [--short]
A second process sends numbered, time-stamped datagrams on loopback; the page checks that every one
arrives, in order, and measures latency. The floor is a bare WebKitGTK program evaluating one small call
after another in the same page. --short: two seconds a phase and a tenth of the floor's calls; its figures
say only that the benchmark runs.
"""

# The floor's calls, small and 708-character, in the full run and in the short form.
FLOOR_CALLS = {False: (200000, 60000), True: (20000, 6000)}
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from bridge_bench import cpu_seconds  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class BenchEnv(harness.Env):
    flood = None
    cpu_mark = None

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.add_control("flood", self._control_flood)
        self.add_control("flood_done", self._control_flood_done)

    def _control_flood(self, q):
        self.flood = subprocess.Popen([sys.executable, os.path.join(HERE, "udp_flood.py"), q["port"], q["rate"],
                                       q["seconds"], q["size"]], stdout=subprocess.PIPE, text=True)
        self.cpu_mark = (cpu_seconds(self.proc.pid), time.monotonic())
        return True

    def _control_flood_done(self, q):
        sent = int(self.flood.stdout.read().strip() or 0)
        self.flood.wait()
        c0, t0 = self.cpu_mark
        return {"sent": sent, "cpuPct": 100 * (cpu_seconds(self.proc.pid) - c0) / (time.monotonic() - t0)}


SCRIPT = """
const out = {};
async function phase(name, port, rate, seconds, size, measure) {
  bench.reset(); bench.setMeasuring(measure);
  await ctl('flood', `port=${port}&rate=${rate}&seconds=${seconds}&size=${size}`);
  const total = Math.floor(rate * seconds);
  const end = Date.now() + (seconds + 60) * 1000;
  while (bench.stats.count < total && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  const done = await ctl('flood_done');
  out[name] = Object.assign(bench.summary(), done, { rate, total });
}
const udpPort = %(udp_port)d;
await bench.ask('udpListen', { port: udpPort });
await phase('udp', udpPort, %(udp_rate)d, %(udp_seconds)d, 12, false);
await phase('latency', udpPort, 5000, %(latency_seconds)d, 12, true);
await bench.ask('artOpen');
await phase('art', 6454, 22528, %(art_seconds)d, 530, false);
return out;
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--udp-seconds", type=int, default=30)
    p.add_argument("--art-seconds", type=int, default=60)
    p.add_argument("--udp-rate", type=int, default=20000)
    p.add_argument("--latency-seconds", type=int, default=10)
    p.add_argument("--short", action="store_true", help="two seconds a phase: the benchmark runs, its figures say little")
    a = p.parse_args()
    if a.short:
        a.udp_seconds = a.art_seconds = a.latency_seconds = 2
    small, large = FLOOR_CALLS[a.short]
    env = BenchEnv(os.path.abspath(a.bundle), os.path.abspath(a.certs))
    env.server.scenario = "bench-net.html"
    env.server.isolated = True
    try:
        env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
        env.proc = subprocess.Popen([os.path.abspath(a.raw), f"https://{harness.HOST_IP}/cue/?floor&small={small}&large={large}"],
                                    env=env.environment(), stdout=env.log, stderr=env.log)
        if not harness._wait_for(lambda: env.server.posted, 240, 0.5):
            raise RuntimeError("no floor figures from the baseline program")
        floor = env.server.posted[0]
        harness._stop(env.proc)
        print(f"raw evaluation floor: {floor['small']['rate']:.0f} calls/s (16-char payload), "
              f"{floor['large']['rate']:.0f} calls/s (708-char payload)", flush=True)

        udp_port = env.control("free_port", {})
        script = SCRIPT % {"udp_port": udp_port, "udp_rate": a.udp_rate, "udp_seconds": a.udp_seconds,
                           "art_seconds": a.art_seconds, "latency_seconds": a.latency_seconds}
        env.launch(script, quit=True)
        env.proc.wait(timeout=a.udp_seconds + a.art_seconds + a.latency_seconds + 400)
        out = env.outcome()
        try:
            r = json.loads(out)
        except (TypeError, ValueError):
            raise RuntimeError(f"the page gave no figures: {out!r}")
    finally:
        env.stop()

    for name, base in (("udp", floor["small"]["rate"]), ("art", floor["large"]["rate"])):
        x = r[name]
        page_rate = (x["count"] - 1) / x["seconds"] if x["seconds"] > 0 else 0
        lost = x["total"] - x["count"]
        print(f"{name}: offered {x['rate']}/s for {x['total'] / x['rate']:.0f} s; page got {x['count']} of {x['sent']} sent, "
              f"{lost} lost, {x['outOfOrder']} out of order; page rate {page_rate:.0f}/s = {page_rate / max(base, 1e-9):.2f} x floor; "
              f"UI CPU {x['cpuPct']:.1f}%  -> {'met' if lost == 0 and x['outOfOrder'] == 0 else 'MISSED'}")
    lat = r["latency"]
    print(f"latency send -> page callback at 5000/s for {a.latency_seconds} s: median {lat['latMedian']:.3f} ms, p99 {lat['latP99']:.3f} ms "
          f"({lat['latN']} datagrams, {lat['count']} of {lat['total']} arrived), UI CPU {lat['cpuPct']:.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
