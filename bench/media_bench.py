#!/usr/bin/env python3
"""Opened media played by a media element: a ~150 MB H.264/AAC MP4 (index at its end) and a 2 GB WAV, in
one run, three ways:
  (a) the streaming address in Orvell (the page extension's source element, a descriptor from the program),
  (b) the same file served with Range by the loopback HTTPS test server to a bare WebKitGTK program (what a
      web page gets),
  (c) GStreamer alone playing the file from disk (playbin, no WebKit): the floor.
For each: time to `canplay`, ten seeks (median, worst), CPU and the page process's memory while playing;
for the WAV also the page process's growth over twenty seeks spread through the file, a few seconds of
playing after each.
Usage: media_bench.py --bundle DIR --raw BIN --certs DIR [--mp4-mb 150] [--short]
Goals: seeks at most 1.3 x (c) and at least 2 x faster than (b); the page process grows by less than
64 MB over the twenty seeks through the WAV. The figures of a shared two-core machine are rough.
--short: a 4 MB, ten-second MP4, three seeks, three sweeps of half a second; its figures say only that the
benchmark runs.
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
from cases_media import make_long_wav  # noqa: E402
from cases_recovery import web_processes  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")

# How many seeks, how many sweeps through the WAV and how long each plays, how long the CPU is sampled while
# playing: the full run's, and the short form's.
COUNTS = {"seeks": 10, "sweeps": 20, "sweep_ms": 2500, "play_ms": 4000}
SHORT_COUNTS = {"seeks": 3, "sweeps": 3, "sweep_ms": 500, "play_ms": 1000}

# The page's part, the same in (a) and (b): `sample()` asks the bench for the page processes' CPU time
# and memory.
PAGE = r"""
const sample = () => { const x = new XMLHttpRequest(); x.open('GET', '/ctl/sample', false); x.send();
                       return JSON.parse(x.responseText); };
const waitEvent = (m, name, ms) => new Promise((resolve) => {
  const t = setTimeout(() => resolve(false), ms);
  m.addEventListener(name, () => { clearTimeout(t); resolve(true); }, { once: true });
  m.addEventListener('error', () => { clearTimeout(t); resolve(false); }, { once: true });
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const measure = async (url, tag, sweeps) => {
  const m = document.createElement(tag);
  m.preload = 'auto';
  // Muted, so the engine's autoplay policy lets the bare program play without a user's gesture; the
  // sound is decoded all the same.
  m.muted = true;
  document.body.appendChild(m);
  const t0 = performance.now();
  const ready = waitEvent(m, 'canplay', 60000);
  m.src = url;
  if (!await ready) return { error: m.error ? m.error.code : 'timeout' };
  const canplayMs = performance.now() - t0;
  m.play().catch(() => {});
  await sleep(1000);
  const s0 = sample(), c0 = m.currentTime;
  await sleep(__PLAY_MS__);
  const s1 = sample(), advanced = m.currentTime - c0;
  const seeks = [];
  for (let i = 0; i < __SEEKS__; i++) {
    const at = m.duration * (i % 2 ? 0.9 - i * 0.07 : 0.1 + i * 0.07);
    const done = waitEvent(m, 'seeked', 30000);
    const t = performance.now();
    m.currentTime = at;
    if (!await done) return { error: 'seek ' + i };
    seeks.push(performance.now() - t);
    await sleep(300);
  }
  let growth = null;
  if (sweeps) {
    const before = sample();
    for (let i = 0; i < __SWEEPS__; i++) {
      const done = waitEvent(m, 'seeked', 30000);
      m.currentTime = m.duration * (i + 0.5) / __SWEEPS__;
      await done;
      await sleep(__SWEEP_MS__);
    }
    growth = sample().rssMb - before.rssMb;
  }
  m.pause();
  m.remove();
  return { canplayMs, advanced, seeks, cpuPct: 100 * (s1.cpu - s0.cpu) / ((s1.t - s0.t)), rssMb: s1.rssMb, growth };
};
"""

RAW_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><script>%s
(async () => {
  const out = { mp4: await measure('/media/clip.mp4', 'video', false),
                wav: await measure('/media/long.wav', 'audio', true) };
  await fetch('/ctl/result', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>"""

SHELL_SCRIPT = PAGE + """
let list = null;
window.__macOpen = (l) => { list = l; return true; };
if (!await until(() => list, 30000)) return 'no list';
const url = (name) => 'orvell-file://open/' + list.find((r) => r.name === name).key;
return { mp4: await measure(url('clip.mp4'), 'video', false), wav: await measure(url('long.wav'), 'audio', true) };
"""


def counted(text):
    """The page's part with the counts of this run."""
    for key, value in COUNTS.items():
        text = text.replace(f"__{key.upper()}__", str(value))
    return text


def process_figures(pids):
    cpu = rss = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / CLK
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1]) / 1024
        except OSError:
            pass
    return {"cpu": cpu, "rssMb": rss, "t": time.monotonic()}


def serve_file(path, kind):
    """A route of the test server that answers one byte range, as web servers do for media."""
    size = os.path.getsize(path)

    def route(h, q):
        first, last = 0, size - 1
        rng = h.headers.get("Range")
        if rng and rng.startswith("bytes="):
            a, _, b = rng[6:].split(",")[0].partition("-")
            first = int(a) if a else size - int(b)
            last = min(int(b), size - 1) if a and b else last
        h.send_response(206 if rng else 200)
        h.send_header("Content-Type", kind)
        h.send_header("Accept-Ranges", "bytes")
        h.send_header("Content-Length", str(last - first + 1))
        if rng:
            h.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        h.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            left = last - first + 1
            try:
                while left > 0:
                    block = f.read(min(left, 1 << 20))
                    if not block:
                        break
                    h.wfile.write(block)
                    left -= len(block)
            except (BrokenPipeError, ConnectionResetError, OSError):
                pass
        return None
    return route


def gstreamer_alone(path, sweeps):
    """(c): playbin on the file, sound to the null sink, video to a fake sink that keeps time."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    p = Gst.ElementFactory.make("playbin")
    p.set_property("uri", "file://" + path)
    video = Gst.ElementFactory.make("fakesink")
    video.set_property("sync", True)
    p.set_property("video-sink", video)
    # As muted media elements: decoded and timed, not sent to the sound server.
    audio = Gst.ElementFactory.make("fakesink")
    audio.set_property("sync", True)
    p.set_property("audio-sink", audio)
    bus = p.get_bus()

    def wait(kinds, timeout=60):
        msg = bus.timed_pop_filtered(timeout * Gst.SECOND, kinds | Gst.MessageType.ERROR)
        if msg is None or msg.type == Gst.MessageType.ERROR:
            raise RuntimeError(f"gstreamer: {msg and msg.parse_error()}")
    t0 = time.monotonic()
    p.set_state(Gst.State.PAUSED)
    wait(Gst.MessageType.ASYNC_DONE)
    canplay = (time.monotonic() - t0) * 1000
    _, duration = p.query_duration(Gst.Format.TIME)
    p.set_state(Gst.State.PLAYING)
    time.sleep(1)
    me = [os.getpid()]
    s0, c0 = process_figures(me), p.query_position(Gst.Format.TIME)[1]
    time.sleep(COUNTS["play_ms"] / 1000)
    s1, advanced = process_figures(me), (p.query_position(Gst.Format.TIME)[1] - c0) / Gst.SECOND
    seeks = []
    for i in range(COUNTS["seeks"]):
        at = duration * (0.9 - i * 0.07 if i % 2 else 0.1 + i * 0.07)
        t = time.monotonic()
        p.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, int(at))
        wait(Gst.MessageType.ASYNC_DONE)
        seeks.append((time.monotonic() - t) * 1000)
        time.sleep(0.3)
    growth = None
    if sweeps:
        before = process_figures(me)["rssMb"]
        for i in range(COUNTS["sweeps"]):
            p.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE,
                          int(duration * (i + 0.5) / COUNTS["sweeps"]))
            wait(Gst.MessageType.ASYNC_DONE)
            time.sleep(COUNTS["sweep_ms"] / 1000)
        growth = process_figures(me)["rssMb"] - before
    p.set_state(Gst.State.NULL)
    return {"canplayMs": canplay, "advanced": advanced, "seeks": seeks, "cpuPct": 100 * (s1["cpu"] - s0["cpu"]) / (s1["t"] - s0["t"]),
            "rssMb": s1["rssMb"], "growth": growth}


def make_mp4(path, megabytes, seconds=60):
    kbps = megabytes * 8 * 1024 // seconds - 128
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "pattern=snow", f"num-buffers={seconds * 25}", "!",
                    "video/x-raw,width=960,height=540,framerate=25/1", "!", "x264enc", "speed-preset=ultrafast",
                    f"bitrate={kbps}", "key-int-max=25", "!", "video/x-h264,stream-format=avc,alignment=au", "!", "mux.", "audiotestsrc",
                    f"num-buffers={seconds * 44}", "!", "audio/x-raw,rate=44100,channels=2", "!", "avenc_aac", "!",
                    "aacparse", "!", "mux.", "mp4mux", "name=mux", "!", "filesink", f"location={path}"],
                   check=True, timeout=1200)
    return path


def summary(r):
    if "error" in r:
        return f"error {r['error']}"
    s = r["seeks"]
    g = f", grows {r['growth']:.0f} MB over {COUNTS['sweeps']} seeks" if r.get("growth") is not None else ""
    return (f"canplay {r['canplayMs']:.0f} ms, played {r['advanced']:.1f} s in {COUNTS['play_ms'] / 1000:g} s, seeks median {statistics.median(s):.0f} ms worst {max(s):.0f} ms, "
            f"CPU {r['cpuPct']:.0f}%, RSS {r['rssMb']:.0f} MB{g}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--mp4-mb", type=int, default=150)
    p.add_argument("--ways", default="abc", help="which of (a), (b), (c) to run")
    p.add_argument("--short", action="store_true", help="a small MP4, three seeks: the benchmark runs, its figures "
                   "say little")
    a = p.parse_args()
    if a.short:
        COUNTS.update(SHORT_COUNTS)
        a.mp4_mb = 4
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs))
    results = {}
    try:
        mp4 = make_mp4(os.path.join(env.tmp, "clip.mp4"), a.mp4_mb, 10 if a.short else 60)
        wav, _ = make_long_wav(os.path.join(env.tmp, "long.wav"), 2 << 30)
        print(f"MP4 {os.path.getsize(mp4) / (1 << 20):.0f} MiB, WAV {os.path.getsize(wav) / (1 << 20):.0f} MiB",
              flush=True)
        pids = lambda: web_processes(env.proc.pid)  # noqa: E731
        env.add_control("sample", lambda q: process_figures(pids()))
        # (c) first: it warms the page cache for the others.
        if "c" in a.ways:
            results["c"] = {"mp4": gstreamer_alone(mp4, False), "wav": gstreamer_alone(wav, True)}
        # (b) the bare program on the server's ranges
        if "b" in a.ways:
            env.server.routes["/media/clip.mp4"] = serve_file(mp4, "video/mp4")
            env.server.routes["/media/long.wav"] = serve_file(wav, "audio/wav")
            env.server.routes["/cue/bench-media.html"] = lambda h, q: (200, "text/html; charset=utf-8",
                                                                       (RAW_PAGE % counted(PAGE)).encode())
            env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
            env.proc = subprocess.Popen([os.path.abspath(a.raw), f"https://{harness.HOST_IP}/cue/bench-media.html"],
                                        env=env.environment(), stdout=env.log, stderr=env.log)
            if not harness._wait_for(lambda: env.server.posted, 900, 0.5):
                raise RuntimeError("no figures from the bare program")
            results["b"] = env.server.posted[0]
            harness._stop(env.proc)
        # (a) the shell
        if "a" in a.ways:
            env.launch(counted(SHELL_SCRIPT), quit=True, args=[mp4, wav])
            env.proc.wait(timeout=900)
            out = env.outcome()
            try:
                results["a"] = json.loads(out)
            except (TypeError, ValueError):
                with open(os.path.join(env.tmp, "orvell.log"), errors="replace") as f:
                    print(f.read()[-3000:])
                raise RuntimeError(f"the shell's page gave no figures: {out!r}")
    except Exception:
        # The ways measured before the one that failed.
        for way in sorted(results):
            for media in ("mp4", "wav"):
                print(f"({way}) {media}: {summary(results[way][media])}", flush=True)
        raise
    finally:
        env.stop()
    names = {"a": "streaming address", "b": "HTTPS ranges, bare WebKitGTK", "c": "GStreamer alone"}
    for media in ("mp4", "wav"):
        print(f"-- {media}")
        for way in sorted(results):
            print(f"  ({way}) {names[way]}: {summary(results[way][media])}")
        try:
            sa, sb, sc = (statistics.median(results[w][media]["seeks"]) for w in "abc")
            print(f"  seeks: (a)/(c) = {sa / sc:.2f} -> {'met' if sa <= 1.3 * sc else 'MISSED'} (goal <= 1.3); "
                  f"(b)/(a) = {sb / sa:.2f} -> {'met' if sb >= 2 * sa else 'MISSED'} (goal >= 2)")
            ca, cb = results["a"][media]["canplayMs"], results["b"][media]["canplayMs"]
            print(f"  canplay: (a) {ca:.0f} ms, (b)/(a) = {cb / ca:.2f}")
        except (KeyError, TypeError, ZeroDivisionError):
            pass
    g = results.get("a", {}).get("wav", {}).get("growth")
    if g is not None:
        print(f"page process growth over {COUNTS['sweeps']} seeks through the WAV: {g:.0f} MB -> {'met' if g < 64 else 'MISSED'} "
              f"(goal < 64 MB)")
    print("(a shared two-core machine: figures are rough)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
