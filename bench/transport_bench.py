#!/usr/bin/env python3
"""Page callbacks through the page extension, against the bare engine program, in one run.

Usage: transport_bench.py --bundle DIR --raw BIN --certs DIR [--seconds 20] [--art-seconds 60]
                          [--audio-seconds 60] [--rounds 3] [--short]
Measures, on the same display, server and page:
  - the floor: the bare WebKitGTK program (bench_raw_webkit) evaluating one small (16-character payload) or
    708-character call after another;
  - the shell's page callbacks: callbacks per second for a UDP flood offered faster than it can take it,
    with 12-byte and 530-byte datagrams (the latter give 708 base64 characters, an Art-Net frame), and the
    same for Art-Net frames on its own port, each against the floor; UDP at 20,000/s and Art-Net at
    22,528/s with loss, order, page rate, latency p99 and the UI process's CPU;
  - the UI process's CPU while capturing 8 audio channels, against the bare program evaluating calls of
    the same form and size at the same 187.5 per second;
  - the bridge round trip (one in flight), against the bare program answering the same messages.
The shell is not compared with the same bundle without its page extension any more: since the shell
trusts page messages only from documents its extension has vouched for, such a bundle takes no page
message at all (its page has no `window.webkit.messageHandlers`), so there is nothing to measure on it.
Each part prints its figures as soon as it has them; a part that fails is reported, the parts after it
still run, and the benchmark then ends with an error. Take figures on a quiet machine: with other work
running they say little. --short: a second a phase, one round, a tenth of the floor's calls; its figures
say only that the benchmark runs.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import audio_bench  # noqa: E402
import bridge_bench  # noqa: E402
import net_bench  # noqa: E402


class BenchEnv(net_bench.BenchEnv, audio_bench.BenchEnv):
    """Flood control of the net benchmark and CPU marks of the audio benchmark on one environment, and a
    burst: datagrams as fast as a second process can send them."""
    burst = None

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.add_control("burst", self._control_burst)
        self.add_control("burst_done", self._control_burst_done)

    def _control_burst(self, q):
        self.burst = subprocess.Popen([sys.executable, os.path.join(HERE, "udp_burst.py"), q["port"],
                                       q["seconds"], q["size"]], stdout=subprocess.PIPE, text=True)
        return True

    def _control_burst_done(self, q):
        sent = int(self.burst.stdout.read().strip() or 0)
        self.burst.wait()
        return {"sent": sent}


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


def bare(env, raw, page, query, timeout):
    """Runs the bare program on one of the bench pages until it posts its figures."""
    env.server.scenario = page
    env.server.posted.clear()
    env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
    env.proc = subprocess.Popen([raw, f"https://{harness.HOST_IP}/cue/{query}"], env=env.environment(),
                                stdout=env.log, stderr=env.log)
    try:
        if not harness._wait_for(lambda: env.server.posted, timeout, 0.5):
            raise RuntimeError(f"no figures from the bare program on {page}")
        return env.server.posted[0]
    finally:
        harness._stop(env.proc)
        env.proc = None


def page_rate(x):
    return (x["count"] - 1) / x["seconds"] if x["seconds"] > 0 else 0.0


def floor_part(env, a):
    small, large = net_bench.FLOOR_CALLS[a.short]
    base = bare(env, a.raw, "bench-net.html", f"?floor&small={small}&large={large}", 300)
    print(f"floor (bare program, one evaluation per call): {base['small']['rate']:.0f} calls/s small, "
          f"{base['large']['rate']:.0f} calls/s 708-char")
    return base


def callbacks_part(env, a, floor):
    env.server.scenario = "bench-net.html"
    port = env.control("free_port", {})
    # Only a guard against a hang: a shell that takes a burst at a tenth of the sender's rate drains each one
    # for ten times its length.
    out = env.run(NET_SCRIPT % {"udp_port": port, "seconds": a.seconds, "art_seconds": a.art_seconds},
                  timeout=10 * (3 * a.seconds + a.art_seconds) + 600)
    try:
        net = json.loads(out)
    except (TypeError, ValueError):
        raise RuntimeError(f"the page gave no figures: {out!r}")
    if not isinstance(net, dict):
        raise RuntimeError(f"the page gave no figures: {out!r}")
    refs = {"small": floor["small"]["rate"], "large": floor["large"]["rate"]} if floor else {}
    for key, label, ref, goal in (("burstSmall", "small callbacks/s", "small", 2.5),
                                  ("burstLarge", "708-char callbacks/s", "large", 1.5),
                                  ("burstArt", "Art-Net frames/s", "large", 0.95)):
        if key not in net:
            continue
        x = net[key]
        r = page_rate(x)
        against = (f"= {r / max(refs[ref], 1e-9):5.2f} x floor, goal >= {goal} x: "
                   f"{'met' if r / max(refs[ref], 1e-9) >= goal else 'MISSED'}") if ref in refs else "(no floor)"
        print(f"{label:24} {r:9.0f}/s {against} ({x['count']} of {x['sent']} sent arrived, "
              f"{x['outOfOrder']} out of order)")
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
    return net


def audio_part(env, a):
    base = bare(env, a.raw, "bench-pace.html", f"?seconds={a.audio_seconds}&forms=pcm", 2 * a.audio_seconds + 120)
    pcm = base["pcm"]
    print(f"{'audio, bare program':24} {pcm['calls']} pcm-sized calls at 187.5/s, CPU {pcm['cpu']:.2f}% of one core")
    env.server.scenario = "index.html"
    out = env.run(audio_bench.SCRIPT % {"seconds": a.audio_seconds}, timeout=a.audio_seconds + 120)
    try:
        audio = json.loads(out)
    except (TypeError, ValueError):
        raise RuntimeError(f"the page gave no audio figures: {out!r}")
    if not isinstance(audio, dict) or audio.get("cpu") is None:
        raise RuntimeError(f"capture did not start: {audio!r}")
    r = audio["cpu"] / max(pcm["cpu"], 1e-9)
    print(f"{'audio 8 ch, shell':24} {audio.get('blocks')} blocks, UI CPU {audio['cpu']:.2f}% of one core "
          f"= {r:.2f} x bare (goal <= 1.1 x: {'met' if r <= 1.1 else 'MISSED'})")
    return {"bare": pcm["cpu"], "shell": audio["cpu"]}


def bridge_part(env, a):
    env.server.scenario = "bench.html"
    if a.short:
        env.add_control("sizes", lambda q: bridge_bench.SHORT_SIZES)
    idle = (0.5, 1.0)
    runs = {"bare": [], "shell": []}
    for _ in range(a.rounds):
        runs["bare"].append(bridge_bench.measure(env, [a.raw, f"https://{harness.HOST_IP}/cue/"], *idle))
        runs["shell"].append(bridge_bench.measure(env, [os.path.join(a.bundle, "orvell")], *idle))
    med = {k: (statistics.median(r["rttMedian"] for r in v), statistics.median(r["rttP99"] for r in v))
           for k, v in runs.items()}
    for k in ("bare", "shell"):
        print(f"{'bridge round trip, ' + k:24} median {med[k][0]:.3f} ms, p99 {med[k][1]:.3f} ms "
              f"(medians over {a.rounds} rounds)")
    ratio = med["shell"][0] / max(med["bare"][0], 1e-9)
    print(f"{'bridge round trip':24} shell / bare = {ratio:.3f} (median; goal <= 1.15 x: "
          f"{'met' if ratio <= 1.15 else 'MISSED'})")
    return med


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--art-seconds", type=int, default=60, help="0 leaves Art-Net out (port 6454 is busy)")
    p.add_argument("--audio-seconds", type=int, default=60)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--short", action="store_true", help="a second a phase, one round: the benchmark runs, "
                   "its figures say little")
    a = p.parse_args()
    if a.short:
        a.seconds, a.art_seconds, a.audio_seconds, a.rounds = 1, min(a.art_seconds, 1), 2, 1
    a.bundle, a.raw = os.path.abspath(a.bundle), os.path.abspath(a.raw)
    env = BenchEnv(a.bundle, os.path.abspath(a.certs), pulse=True)
    env.server.isolated = True
    got, failed = {}, []

    def part(name, fn):
        print(f"--- {name}", flush=True)
        try:
            got[name] = fn()
        except Exception as e:  # reported, and the other parts still run
            failed.append(name)
            print(f"{name}: FAILED ({type(e).__name__}: {e})", flush=True)
            traceback.print_exc()
        sys.stdout.flush()

    try:
        part("floor", lambda: floor_part(env, a))
        part("page callbacks", lambda: callbacks_part(env, a, got.get("floor")))
        part("audio capture", lambda: audio_part(env, a))
        part("bridge", lambda: bridge_part(env, a))
    finally:
        env.stop()
    if failed:
        print(f"parts that failed: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
