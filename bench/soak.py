#!/usr/bin/env python3
"""Soak at show rates, all streams at once: UDP 5,000/s, Art-Net 64 universes at 44 Hz (2,816 frames/s of 530
bytes), MIDI 1,000/s over JACK through Web MIDI, PCM 8 channels at 48 kHz from a private PulseAudio.

Usage: soak.py --bundle DIR --certs DIR [--seconds 600]
Reports for every stream what arrived of what was sent, the order, and the latency from the sender to the
page callback (median, p99; PCM: lateness against the steadiest block), and the UI process's resident memory
over the run (growth after the first minute; goal under 5 MB).
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UDP_RATE, ART_RATE, MIDI_RATE = 5000, 64 * 44, 1000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class SoakEnv(harness.Env):
    floods = None
    samples = None
    stop_sampling = None

    def control(self, action, q):
        if action == "soak_start":
            seconds = int(q["seconds"])
            flood = os.path.join(HERE, "udp_flood.py")
            self.floods = {
                "udp": subprocess.Popen([sys.executable, flood, q["port"], str(UDP_RATE), str(seconds), "12"],
                                        stdout=subprocess.PIPE, text=True),
                "art": subprocess.Popen([sys.executable, flood, "6454", str(ART_RATE), str(seconds), "530"],
                                        stdout=subprocess.PIPE, text=True),
            }
            self.peers["cuepad"].flood(MIDI_RATE * seconds, MIDI_RATE)
            self.samples, self.stop_sampling = [], threading.Event()
            pid, t0 = self.proc.pid, time.monotonic()

            def sample():
                while not self.stop_sampling.wait(5):
                    self.samples.append([round(time.monotonic() - t0), rss_kib(pid)])
            threading.Thread(target=sample, daemon=True).start()
            return {"udp": UDP_RATE * seconds, "art": ART_RATE * seconds, "midi": MIDI_RATE * seconds}
        if action == "soak_done":
            self.stop_sampling.set()
            sent = {name: int(p.stdout.read().strip() or 0) for name, p in self.floods.items()}
            for p in self.floods.values():
                p.wait()
            sent["midi"] = None   # the JACK device sends all it was told to, in its own periods
            return {"sent": sent, "rss": self.samples}
        return super().control(action, q)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--seconds", type=int, default=600)
    a = p.parse_args()
    env = SoakEnv(os.path.abspath(a.bundle), os.path.abspath(a.certs), jack=True, pulse=True)
    env.server.scenario = "bench-soak.html"
    env.server.isolated = True
    try:
        out = env.run(f"return await soak({a.seconds});", timeout=a.seconds + 180)
    finally:
        env.stop()
    try:
        r = json.loads(out)
    except (TypeError, ValueError):
        raise SystemExit(f"the page gave no figures: {out!r}")
    if "udp" not in r:
        raise SystemExit(f"the soak did not start: {r}")
    print(f"soak for {a.seconds} s, all streams at once")
    for name in ("udp", "art", "midi"):
        s = r[name]
        lost = s["expected"] - s["count"]
        print(f"{name:>5}: {s['count']} of {s['expected']} arrived ({lost} lost), {s['outOfOrder']} out of order; "
              f"sender -> page median {s['median']:.2f} ms, p99 {s['p99']:.2f} ms, max {s['max']:.1f} ms"
              f"  -> {'ok' if lost == 0 and s['outOfOrder'] == 0 else 'MISSED'}")
    pcm = r["pcm"]
    print(f"  pcm: {pcm['blocks']} blocks for {pcm['expected']:.0f} expected at 187.5/s; lateness against the "
          f"steadiest block median {pcm['median']:.2f} ms, p99 {pcm['p99']:.2f} ms, max {pcm['max']:.1f} ms")
    rss = r["rss"]
    after_minute = [kib for t, kib in rss if t >= 60]
    if len(after_minute) >= 2:
        growth = (after_minute[-1] - after_minute[0]) / 1024
        print(f"UI process RSS: {rss[0][1] / 1024:.1f} MB at start, {after_minute[0] / 1024:.1f} MB at 1 min, "
              f"{after_minute[-1] / 1024:.1f} MB at the end: {growth:+.1f} MB after the first minute "
              f"({'within' if growth < 5 else 'OVER'} 5 MB)")
    else:
        print(f"UI process RSS samples (s, KiB): {rss} (run longer than a minute for the growth figure)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
