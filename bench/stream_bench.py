#!/usr/bin/env python3
"""Opened files read by the page at its own pace, in one run:
  (1) the program's own memory (the process that carries MIDI, UDP, the bridge and every window) while a
      page reads a 4 GB opened file through fetch(): whole, a ranged part, and a read cancelled after
      64 MB; and while a <video> plays and seeks through a 4 GB WAV. Growth per request against the window
      the program states (4 MiB), and how long after a cancel it is back;
  (2) the throughput of a whole fetch() of a 1 GiB file, against the previous build of the program (the
      bundle given with --baseline) reading the same file in the same run;
  (3) seek to first frame on a ~150 MB H.264 MP4 from the streaming address (the seek's `seeked`, and the
      first frame the page is handed after it), against GStreamer alone playing the same file from disk
      into a real video sink (ximagesink) on the same display; with --raw, also the bare WebKitGTK program
      playing the same file from the test server's byte ranges (what the engine itself adds per seek).
Usage: stream_bench.py --bundle DIR --certs DIR [--baseline DIR] [--raw BIN] [--mp4-mb 150]
Goals: growth at most the window per request, back within a second of a cancel; whole-fetch throughput
at least 0.9 x the baseline's; seek to first frame at most 1.3 x GStreamer alone. Figures of a shared
machine are rough: say how loaded it was.
"""
import argparse
import os
import statistics
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
sys.path.insert(0, here)
import harness  # noqa: E402
from cases_files import PRELUDE  # noqa: E402
from cases_media import make_long_wav  # noqa: E402
from cases_recovery import web_processes  # noqa: E402
from cases_streaming import WINDOW, rss, sparse  # noqa: E402
from media_bench import make_mp4, serve_file  # noqa: E402

MiB = 1 << 20


class Sampler:
    """Samples the program's resident memory every 10 ms between start() and peak()."""

    def __init__(self, env):
        self.env, self.run, self.top = env, False, 0

    def start(self, q=None):
        self.run = False
        time.sleep(0.03)
        self.base = rss(self.env.proc.pid)
        self.top = self.base
        self.run = True
        threading.Thread(target=self._loop, daemon=True).start()
        return {"now": self.base}

    def _loop(self):
        while self.run:
            self.top = max(self.top, rss(self.env.proc.pid))
            time.sleep(0.01)

    def now(self, q=None):
        return {"now": rss(self.env.proc.pid), "peak": self.top}

    def settle(self, q):
        """Waits (up to 3 s) until the program is back within the window of where it began; the seconds taken."""
        limit = self.base + WINDOW
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3 and rss(self.env.proc.pid) > limit:
            time.sleep(0.02)
        return {"seconds": time.monotonic() - t0, "now": rss(self.env.proc.pid)}

    def pages(self, q=None):
        return {"rss": sum(rss(p) for p in web_processes(self.env.proc.pid))}


PAGE = r"""
const MiB = 1 << 20;
// Reads the body as it comes (nothing kept), up to `limit` bytes, then cancels when it stopped early.
const readBody = async (url, headers, limit) => {
  const base = (await ctl('mem_start')).now;
  const t0 = performance.now();
  const r = await fetch(url, { headers });
  const reader = r.body.getReader();
  let got = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    got += value.length;
    if (got >= limit) break;
  }
  const seconds = (performance.now() - t0) / 1000;
  const mid = await ctl('mem_now');
  let settle = null;
  if (got >= limit) {
    await reader.cancel();
    settle = await ctl('mem_settle');
  }
  const end = await ctl('mem_now');
  return { status: r.status, got, seconds, mibps: got / MiB / seconds, base, peak: end.peak, during: mid.now,
           settleSeconds: settle && settle.seconds, after: end.now };
};
// The program's own drift over a while of doing nothing, to tell the reads' share from it.
const idle = async (ms) => {
  const base = (await ctl('mem_start')).now;
  await sleep(ms);
  const end = await ctl('mem_now');
  return { base, peak: end.peak, after: end.now };
};
const videoRoad = async (url) => {
  const base = (await ctl('mem_start')).now;
  const pages0 = (await ctl('mem_pages')).rss;
  const v = document.createElement('video');
  v.muted = true;
  document.body.appendChild(v);
  v.src = url;
  await v.play();
  await sleep(2000);
  for (let i = 0; i < 8; i++) {
    v.currentTime = v.duration * (i + 0.5) / 8;
    await new Promise((r) => v.addEventListener('seeked', r, { once: true }));
    await sleep(700);
  }
  const end = await ctl('mem_now');
  const pages1 = (await ctl('mem_pages')).rss;
  v.remove();
  return { base, peak: end.peak, after: end.now, pageGrowth: pages1 - pages0, error: v.error && v.error.code };
};
const seekFrames = async (url) => {
  const v = document.createElement('video');
  v.muted = true;
  document.body.appendChild(v);
  v.src = url;
  await v.play();
  await sleep(1500);
  const rvfc = typeof v.requestVideoFrameCallback === 'function';
  const seeks = [];
  for (let i = 0; i < 10; i++) {
    const at = v.duration * (i % 2 ? 0.9 - i * 0.07 : 0.1 + i * 0.07);
    const t = performance.now();
    // The first frame handed to the page that shows the new place (a playing video hands on frames of
    // the old place until the seek is done).
    let frameMs = null;
    const frame = rvfc ? new Promise((r) => {
      const onFrame = (now, meta) => {
        if (Math.abs(meta.mediaTime - at) < 0.5) { frameMs = performance.now() - t; r(); }
        else v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
    }) : Promise.resolve();
    const seeked = new Promise((r) => v.addEventListener('seeked', () => r(performance.now() - t), { once: true }));
    v.currentTime = at;
    const seekedMs = await seeked;
    await Promise.race([frame, sleep(3000)]);
    seeks.push({ seekedMs, frameMs });
    await sleep(300);
  }
  v.remove();
  return { rvfc, seeks };
};
"""


def add_controls(env):
    s = Sampler(env)
    env.controls.update({"mem_start": s.start, "mem_now": s.now, "mem_settle": s.settle, "mem_pages": s.pages})


def run_program(bundle, certs, script, files, timeout):
    env = harness.Env(bundle, certs, pulse=True)
    try:
        add_controls(env)
        out = env.run(PRELUDE + PAGE + script, args=files, timeout=timeout)
        return harness.outcome_json(out)
    finally:
        env.stop()


def gstreamer_seeks(path, display):
    """Playbin on the file from disk, pictures into ximagesink on `display`, sound into a fake sink; a
    flushing accurate seek is done when the pipeline prerolled again, the new frame shown."""
    os.environ["DISPLAY"] = display
    # ximagesink talks to the X server from GStreamer's threads; Xlib must know that before any display
    # is opened (a program of GStreamer's own does the same).
    import ctypes
    ctypes.CDLL("libX11.so.6").XInitThreads()
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    p = Gst.ElementFactory.make("playbin")
    p.set_property("uri", "file://" + path)
    sink = Gst.ElementFactory.make("ximagesink")
    if sink is None:
        raise RuntimeError("no ximagesink (gstreamer1.0-x)")
    p.set_property("video-sink", sink)
    audio = Gst.ElementFactory.make("fakesink")
    audio.set_property("sync", True)
    p.set_property("audio-sink", audio)
    bus = p.get_bus()

    def wait(kinds, timeout=60):
        msg = bus.timed_pop_filtered(timeout * Gst.SECOND, kinds | Gst.MessageType.ERROR)
        if msg is None or msg.type == Gst.MessageType.ERROR:
            raise RuntimeError(f"gstreamer: {msg and msg.parse_error()}")
    p.set_state(Gst.State.PAUSED)
    wait(Gst.MessageType.ASYNC_DONE)
    _, duration = p.query_duration(Gst.Format.TIME)
    p.set_state(Gst.State.PLAYING)
    time.sleep(1.5)
    seeks = []
    for i in range(10):
        at = duration * (0.9 - i * 0.07 if i % 2 else 0.1 + i * 0.07)
        t = time.monotonic()
        p.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH | Gst.SeekFlags.ACCURATE, int(at))
        wait(Gst.MessageType.ASYNC_DONE)
        seeks.append((time.monotonic() - t) * 1000)
        time.sleep(0.3)
    p.set_state(Gst.State.NULL)
    return seeks


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--bundle", required=True)
    a.add_argument("--certs", required=True)
    a.add_argument("--baseline", help="bundle of the previous build, for the throughput ratio")
    a.add_argument("--raw", help="the bare WebKitGTK program (bench_raw_webkit), for the engine's own seek")
    a.add_argument("--mp4-mb", type=int, default=150)
    args = a.parse_args()
    bundle, certs = os.path.abspath(args.bundle), os.path.abspath(args.certs)
    work = harness.tempfile.mkdtemp(prefix="orvell-stream-bench-")
    try:
        return measure(args, bundle, certs, work)
    finally:
        harness.shutil.rmtree(work, ignore_errors=True)


def measure(args, bundle, certs, work):
    big = sparse(os.path.join(work, "master.mov"), 4 << 30)
    gib = os.path.join(work, "one.bin")
    with open(gib, "wb") as f:          # written out, so reads come from the page cache, not a hole
        block = os.urandom(MiB)
        for _ in range(1024):
            f.write(block)
    wav, _ = make_long_wav(os.path.join(work, "long.wav"), 4 << 30)
    mp4 = make_mp4(os.path.join(work, "clip.mp4"), args.mp4_mb)
    print(f"load average at the start: {load()} ({os.cpu_count()} processors)")

    r = run_program(bundle, certs, """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const [big, gib, wav, mp4] = lists[0].map((rec) => fileUrl(rec.key));
        return {
          idle: await idle(5000),
          whole: await readBody(big, {}, 8 * 2 ** 30),
          ranged: await readBody(big, { Range: 'bytes=' + (1 << 30) + '-' + ((1 << 30) + (512 << 20) - 1) }, 8 * 2 ** 30),
          cancelled: await readBody(big, {}, 64 << 20),
          gib: await readBody(gib, {}, 8 * 2 ** 30),
          video: await videoRoad(wav),
          seek: await seekFrames(mp4),
        };
    """, [big, gib, wav, mp4], timeout=900)

    drift = (r["idle"]["peak"] - r["idle"]["base"]) / MiB
    print(f"(1) the program's memory per request (window 4 MiB; while idle for 5 s it drifted by {drift:.1f} MiB):")
    ok = True
    for name in ("whole", "ranged", "cancelled", "video"):
        m = r[name]
        growth = (m["peak"] - m["base"]) / MiB
        met = growth - max(drift, 0) <= WINDOW / MiB
        ok &= met
        extra = ""
        if name != "video":
            extra = f", read {m['got'] / MiB:.0f} MiB at {m['mibps']:.0f} MiB/s"
        else:
            extra = f", page processes {m['pageGrowth'] / MiB:+.0f} MiB"
        if m.get("settleSeconds") is not None:
            back = m["settleSeconds"] <= 1.0
            ok &= back
            extra += f", back within the window {m['settleSeconds']:.2f} s after the cancel ({'met' if back else 'MISSED'})"
        print(f"  {name}: grew at most {growth:.1f} MiB -> {'met' if met else 'MISSED'}{extra}")
    now = r["gib"]["mibps"]
    print(f"(2) whole fetch() of 1 GiB: {now:.0f} MiB/s")
    if args.baseline:
        b = run_program(os.path.abspath(args.baseline), certs, """
            accept(() => true);
            if (!await until(() => lists.length > 0, 20000)) return 'no list';
            return { gib: await readBody(fileUrl(lists[0][0].key), {}, 8 * 2 ** 30) };
        """, [gib], timeout=600)
        then = b["gib"]["mibps"]
        print(f"  previous build: {then:.0f} MiB/s (it grew the program by {(b['gib']['peak'] - b['gib']['base']) / MiB:.0f} MiB); "
              f"ratio {now / then:.2f} -> {'met' if now >= 0.9 * then else 'MISSED'} (goal >= 0.9)")
    seeks = r["seek"]["seeks"]
    seeked = statistics.median(s["seekedMs"] for s in seeks)
    frames = [s["frameMs"] for s in seeks if s["frameMs"] is not None]
    frame = statistics.median(frames) if frames else None
    env = harness.Env(bundle, certs)    # a display of the same kind for GStreamer alone
    try:
        alone = statistics.median(gstreamer_seeks(mp4, env.display.name))
        raw = None
        if args.raw:
            env.server.routes["/media/clip.mp4"] = serve_file(mp4, "video/mp4")
            page = ("<!doctype html><html><head><meta charset='utf-8'></head><body><script>"
                    "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));" + PAGE +
                    "(async () => { const out = await seekFrames('/media/clip.mp4');"
                    " await fetch('/ctl/result', { method: 'POST', body: JSON.stringify(out) }); })();"
                    "</script></body></html>")
            env.server.routes["/cue/bench-seek.html"] = lambda h, q: (200, "text/html; charset=utf-8", page.encode())
            env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
            env.proc = harness.subprocess.Popen([os.path.abspath(args.raw), f"https://{harness.HOST_IP}/cue/bench-seek.html"],
                                                env=env.environment(), stdout=env.log, stderr=env.log)
            if harness._wait_for(lambda: env.server.posted, 300, 0.5):
                raw = env.server.posted[0]["seeks"]
            harness._stop(env.proc)
    finally:
        env.stop()
    mine = frame if frame is not None else seeked
    print(f"(3) seek to first frame ({args.mp4_mb} MB MP4): address `seeked` {seeked:.0f} ms, first frame "
          f"{'%.0f ms' % frame if frame is not None else 'not reported (no requestVideoFrameCallback)'}; "
          f"GStreamer alone into ximagesink {alone:.0f} ms; ratio {mine / alone:.2f} -> "
          f"{'met' if mine <= 1.3 * alone else 'MISSED'} (goal <= 1.3)")
    if raw:
        rs = statistics.median(x["seekedMs"] for x in raw)
        rf = [x["frameMs"] for x in raw if x["frameMs"] is not None]
        rf = statistics.median(rf) if rf else None
        print(f"  bare WebKitGTK on the server's ranges: `seeked` {rs:.0f} ms, first frame "
              f"{'%.0f ms' % rf if rf is not None else 'not reported'}"
              + (f"; address / bare = {mine / rf:.2f}" if rf and frame is not None else ""))
    print(f"load average at the end: {load()}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
