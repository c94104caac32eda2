#!/usr/bin/env python3
"""Page callbacks through the page extension, against the engine's own evaluation, in one run.

Usage: transport_bench.py --bundle DIR --raw BIN --certs DIR [--seconds 20] [--art-seconds 60]
                          [--audio-seconds 60] [--rounds 3]
Measures, on the same display, server and page:
  - the floor: a bare WebKitGTK program evaluating one small (16-character payload) or 708-character call
    after another (bench_raw_webkit);
  - the shell as built ("extension") and the same bundle without its page extension ("plain"):
    page callbacks per second for a UDP flood offered faster than either can take it, with 12-byte and
    530-byte datagrams (the latter give 708 base64 characters, an Art-Net frame), and the same for Art-Net
    frames on its own port; UDP at 20,000/s and
    Art-Net at 22,528/s with loss, order, page rate and latency p99; the UI process's CPU while capturing
    8 audio channels; the bridge round trip.
Every figure is printed with its ratio to the floor or to the plain shell. Take figures on a quiet machine:
with other work running they say little.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import audio_bench  # noqa: E402
import bridge_bench  # noqa: E402
import net_bench  # noqa: E402

EXTENSION = os.path.join("Resources", "web-extensions", "page_callbacks.so")


class BenchEnv(net_bench.BenchEnv, audio_bench.BenchEnv):
    """Flood control of the net benchmark and CPU marks of the audio benchmark on one environment, and a
    burst: datagrams as fast as a second process can send them."""
    burst = None

    def control(self, action, q):
        if action == "burst":
            self.burst = subprocess.Popen([sys.executable, os.path.join(HERE, "udp_burst.py"), q["port"],
                                           q["seconds"], q["size"]], stdout=subprocess.PIPE, text=True)
            return True
        if action == "burst_done":
            sent = int(self.burst.stdout.read().strip() or 0)
            self.burst.wait()
            return {"sent": sent}
        return super().control(action, q)


NET_SCRIPT = """
const out = {};
async function phase(name, port, rate, seconds, size, measure) {
  bench.reset(); bench.setMeasuring(measure);
  await ctl('flood', `port=${port}&rate=${rate}&seconds=${seconds}&size=${size}`);
  const total = Math.floor(rate * seconds);
  const done = await ctl('flood_done');
  const end = Date.now() + (seconds + 60) * 1000;
  while (bench.stats.count < done.sent && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  out[name] = Object.assign(bench.summary(), done, { rate, total });
}
async function burst(name, port, seconds, size) {
  bench.reset(); bench.setMeasuring(false);
  await ctl('burst', `port=${port}&seconds=${seconds}&size=${size}`);
  const done = await ctl('burst_done');
  // Until all arrived, or nothing more came for 3 s (the receiving socket may have dropped some).
  let last = -1, still = Date.now();
  while (bench.stats.count < done.sent && Date.now() - still < 3000) {
    if (bench.stats.count !== last) { last = bench.stats.count; still = Date.now(); }
    await new Promise((r) => setTimeout(r, 100));
  }
  out[name] = Object.assign(bench.summary(), done);
}
const udpPort = %(udp_port)d;
await bench.ask('udpListen', { port: udpPort });
await burst('burstSmall', udpPort, %(seconds)d, 12);
await burst('burstLarge', udpPort, %(seconds)d, 530);
await phase('udp', udpPort, 20000, %(seconds)d, 12, true);
if (%(art_seconds)d > 0) {
  await bench.ask('artOpen');
  await burst('burstArt', 6454, %(seconds)d, 530);
  await phase('art', 6454, 22528, %(art_seconds)d, 530, true);
}
return out;
"""


def floor(env, raw):
    env.server.scenario = "bench-net.html"
    env.server.posted.clear()
    env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
    env.proc = subprocess.Popen([raw, f"https://{harness.HOST_IP}/cue/?floor"], env=env.environment(),
                                stdout=env.log, stderr=env.log)
    try:
        if not harness._wait_for(lambda: env.server.posted, 300, 0.5):
            raise RuntimeError("no floor figures from the baseline program")
        return env.server.posted[0]
    finally:
        harness._stop(env.proc)


def shell_figures(env, bundle, a):
    exe = os.path.join(bundle, "orvell")
    env.server.scenario = "bench-net.html"
    port = env.control("free_port", {})
    # Only a guard against a hang: a shell that takes a burst at a tenth of the sender's rate drains each one
    # for ten times its length.
    out = env.run(NET_SCRIPT % {"udp_port": port, "seconds": a.seconds, "art_seconds": a.art_seconds},
                  timeout=10 * (3 * a.seconds + a.art_seconds) + 600, executable=exe)
    try:
        net = json.loads(out)
    except (TypeError, ValueError):
        raise RuntimeError(f"the page gave no figures: {out!r}")
    env.server.scenario = "bench.html"
    bridge = [bridge_bench.measure(env, [exe]) for _ in range(a.rounds)]
    env.server.scenario = "index.html"
    audio = json.loads(env.run(audio_bench.SCRIPT % {"seconds": a.audio_seconds}, timeout=a.audio_seconds + 120,
                               executable=exe))
    return {"net": net, "rtt": statistics.median(b["rttMedian"] for b in bridge),
            "rttP99": statistics.median(b["rttP99"] for b in bridge), "audioCpu": audio.get("cpu")}


def page_rate(x):
    return (x["count"] - 1) / x["seconds"] if x["seconds"] > 0 else 0.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--art-seconds", type=int, default=60, help="0 leaves Art-Net out (port 6454 is busy)")
    p.add_argument("--audio-seconds", type=int, default=60)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    bundle = os.path.abspath(a.bundle)
    spare = tempfile.mkdtemp(prefix="orvell-bench-")
    plain = os.path.join(spare, "Orvell.app")
    shutil.copytree(bundle, plain, symlinks=True)
    os.remove(os.path.join(plain, EXTENSION))
    env = BenchEnv(bundle, os.path.abspath(a.certs), pulse=True)
    env.server.isolated = True
    try:
        base = floor(env, os.path.abspath(a.raw))
        shells = {"extension": shell_figures(env, bundle, a), "plain": shell_figures(env, plain, a)}
    finally:
        env.stop()
        shutil.rmtree(spare, ignore_errors=True)

    small, large = base["small"]["rate"], base["large"]["rate"]
    print(f"floor (bare program, one evaluation per call): {small:.0f} calls/s small, {large:.0f} calls/s 708-char")
    for name, s in shells.items():
        net = s["net"]
        print(f"--- shell, {name}")
        for key, label, ref, goal in (("burstSmall", "small callbacks/s", small, 2.5),
                                      ("burstLarge", "708-char callbacks/s", large, 1.5),
                                      ("burstArt", "Art-Net frames/s", large, 0.95)):
            if key not in net:
                continue
            x = net[key]
            r = page_rate(x)
            verdict = f"goal >= {goal}x: {'met' if r / max(ref, 1e-9) >= goal else 'MISSED'}" \
                if name == "extension" else ""
            print(f"{label:24} {r:9.0f}/s = {r / max(ref, 1e-9):5.2f} x floor ({x['count']} of {x['sent']} sent "
                  f"arrived, {x['outOfOrder']} out of order) {verdict}")
        for key, label in (("udp", "UDP 20,000/s"), ("art", "Art-Net 22,528/s")):
            if key not in net:
                continue
            x = net[key]
            r = page_rate(x)
            offered = x["sent"] / max(x["total"] / x["rate"], 1e-9)
            ok = x["count"] == x["sent"] and x["outOfOrder"] == 0 and r >= offered * 0.99
            print(f"{label:24} page {r:9.0f}/s = {r / offered:5.2f} x offered; {x['sent'] - x['count']} lost, "
                  f"{x['outOfOrder']} out of order; latency p99 {x['latP99'] or 0:.2f} ms; UI CPU "
                  f"{x['cpuPct']:.1f}%  {'no backlog' if ok else 'BACKLOG'}")
        print(f"{'audio 8 ch, UI CPU':24} {s['audioCpu'] or 0:.2f}% of one core")
        print(f"{'bridge round trip':24} median {s['rtt']:.3f} ms, p99 {s['rttP99']:.3f} ms")
    e, pl = shells["extension"], shells["plain"]
    print("--- extension / plain")
    print(f"bridge round trip median {e['rtt'] / max(pl['rtt'], 1e-9):.3f} (must not exceed ~1.0), "
          f"audio UI CPU {(e['audioCpu'] or 0) / max(pl['audioCpu'] or 0, 1e-9):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
