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
      playing the same file from the test server's byte ranges (what the engine itself adds per seek), and
      the program playing those same ranges (what the program's own source element adds, if anything).
      Rounds of each, one after the other (--seek-rounds, 5 by default): a shared machine's figures move
      by several milliseconds from one run to the next, more than the differences looked for.
Usage: stream_bench.py --bundle DIR --certs DIR [--baseline DIR] [--raw BIN] [--mp4-mb 150] [--seek-rounds N]
       [--seek-only]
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
    // Not a whole number of display refreshes: the next seek meets the engine's rendering update at
    // another moment of it, so a round samples the wait for it rather than one phase of it.
    await sleep(300 + 17 * ((i * 7) % 10) / 10);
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


def gstreamer_seeks(path, display, pulse=None, threads=None):
    """Playbin on the file from disk, pictures into ximagesink on `display`, sound muted into the sound
    server `pulse` as the page's muted video does (into a fake sink without one); a flushing accurate seek
    is done when the pipeline prerolled again, the new frame shown. `threads`: the H.264 decoder's most
    threads (ffmpeg's own count, one per processor, without)."""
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
    if pulse:
        audio = Gst.ElementFactory.make("pulsesink")
        audio.set_property("server", pulse)
        p.set_property("mute", True)
    else:
        audio = Gst.ElementFactory.make("fakesink")
        audio.set_property("sync", True)
    p.set_property("audio-sink", audio)
    if threads:
        def setup(_, element):
            factory = element.get_factory()
            if factory and factory.get_name() == "avdec_h264":
                element.set_property("max-threads", threads)
        p.connect("element-setup", setup)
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
    a.add_argument("--seek-rounds", type=int, default=5)
    a.add_argument("--seek-only", action="store_true", help="only (3), the seek to first frame")
    args = a.parse_args()
    bundle, certs = os.path.abspath(args.bundle), os.path.abspath(args.certs)
    work = harness.tempfile.mkdtemp(prefix="orvell-stream-bench-")
    try:
        return measure(args, bundle, certs, work)
    finally:
        harness.shutil.rmtree(work, ignore_errors=True)


def measure(args, bundle, certs, work):
    mp4 = make_mp4(os.path.join(work, "clip.mp4"), args.mp4_mb)
    print(f"load average at the start: {load()} ({os.cpu_count()} processors)")
    ok = True
    if not args.seek_only:
        ok = memory_and_throughput(args, bundle, certs, work)
    seeks(args, bundle, certs, mp4)
    print(f"load average at the end: {load()}")
    return 0 if ok else 1


def memory_and_throughput(args, bundle, certs, work):
    big = sparse(os.path.join(work, "master.mov"), 4 << 30)
    gib = os.path.join(work, "one.bin")
    with open(gib, "wb") as f:          # written out, so reads come from the page cache, not a hole
        block = os.urandom(MiB)
        for _ in range(1024):
            f.write(block)
    wav, _ = make_long_wav(os.path.join(work, "long.wav"), 4 << 30)

    r = run_program(bundle, certs, """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const [big, gib, wav] = lists[0].map((rec) => fileUrl(rec.key));
        return {
          idle: await idle(5000),
          whole: await readBody(big, {}, 8 * 2 ** 30),
          ranged: await readBody(big, { Range: 'bytes=' + (1 << 30) + '-' + ((1 << 30) + (512 << 20) - 1) }, 8 * 2 ** 30),
          cancelled: await readBody(big, {}, 64 << 20),
          gib: await readBody(gib, {}, 8 * 2 ** 30),
          video: await videoRoad(wav),
        };
    """, [big, gib, wav], timeout=900)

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
    return ok


def medians(seeks):
    """The median `seeked` and first frame of one round's seeks (the frame None when none was reported)."""
    frames = [s["frameMs"] for s in seeks if s["frameMs"] is not None]
    return statistics.median(s["seekedMs"] for s in seeks), statistics.median(frames) if frames else None


def program_seeks(bundle, certs, mp4):
    """One round in the program: the opened file's address, then the test server's byte ranges of the same
    file (the engine's own source element in the same program)."""
    env = harness.Env(bundle, certs, pulse=True)
    try:
        add_controls(env)
        env.server.routes["/media/clip.mp4"] = serve_file(mp4, "video/mp4")
        out = env.run(PRELUDE + PAGE + """
            accept(() => true);
            if (!await until(() => lists.length > 0, 20000)) return 'no list';
            return { address: await seekFrames(fileUrl(lists[0][0].key)), ranges: await seekFrames('/media/clip.mp4') };
        """, args=[mp4], timeout=300)
        r = harness.outcome_json(out)
        return medians(r["address"]["seeks"]), medians(r["ranges"]["seeks"])
    finally:
        env.stop()


def bare_seeks(bundle, certs, raw, mp4):
    """One round in the bare WebKitGTK program, on the test server's byte ranges."""
    env = harness.Env(bundle, certs, pulse=True)
    try:
        env.server.routes["/media/clip.mp4"] = serve_file(mp4, "video/mp4")
        page = ("<!doctype html><html><head><meta charset='utf-8'></head><body><script>"
                "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));" + PAGE +
                "(async () => { const out = await seekFrames('/media/clip.mp4');"
                " await fetch('/ctl/result', { method: 'POST', body: JSON.stringify(out) }); })();"
                "</script></body></html>")
        env.server.routes["/cue/bench-seek.html"] = lambda h, q: (200, "text/html; charset=utf-8", page.encode())
        env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
        env.proc = harness.subprocess.Popen([os.path.abspath(raw), f"https://{harness.HOST_IP}/cue/bench-seek.html"],
                                            env=env.environment(), stdout=env.log, stderr=env.log)
        got = None
        if harness._wait_for(lambda: env.server.posted, 300, 0.5):
            got = medians(env.server.posted[0]["seeks"])
        harness._stop(env.proc)
        return got
    finally:
        env.stop()


def alone_seeks(bundle, certs, mp4):
    """GStreamer alone, on a display and sound server of the same kind as the program's; also with its sound
    into a fake sink, as this benchmark first measured it (the sound server's own share of a seek), and with
    its H.264 decoder on two threads: the page process decodes on no more than that (its threads counted
    while it plays), where GStreamer alone takes one per processor, and an accurate seek decodes every
    picture from the key frame before the place."""
    env = harness.Env(bundle, certs, pulse=True)
    try:
        return (statistics.median(gstreamer_seeks(mp4, env.display.name, env.pulse.server)),
                statistics.median(gstreamer_seeks(mp4, env.display.name)),
                statistics.median(gstreamer_seeks(mp4, env.display.name, env.pulse.server, threads=2)))
    finally:
        env.stop()


def seeks(args, bundle, certs, mp4):
    rows = {"address": [], "ranges": [], "bare": [], "alone": [], "fake": [], "two": []}
    print(f"(3) seek to first frame ({args.mp4_mb} MB MP4), {args.seek_rounds} rounds of 10 seeks each way "
          "(medians of a round, in ms: `seeked` / first frame):")
    for i in range(args.seek_rounds):
        at = load()
        address, ranges = program_seeks(bundle, certs, mp4)
        rows["address"].append(address)
        rows["ranges"].append(ranges)
        bare = bare_seeks(bundle, certs, args.raw, mp4) if args.raw else None
        if bare:
            rows["bare"].append(bare)
        alone, fake, two = alone_seeks(bundle, certs, mp4)
        rows["alone"].append((alone, None))
        rows["fake"].append((fake, None))
        rows["two"].append((two, None))
        show = lambda m: f"{m[0]:.0f} / {'%.0f' % m[1] if m[1] is not None else '-'}"  # noqa: E731
        print(f"  round {i + 1} (load {at}): address {show(address)}, program on the server's ranges {show(ranges)}"
              + (f", bare program {show(bare)}" if bare else "") + f", GStreamer alone {alone:.0f} (sound into a fake sink {fake:.0f}, decoder on 2 threads {two:.0f})")

    def overall(name):
        got = rows[name]
        frames = [m[1] for m in got if m[1] is not None]
        return (statistics.median(m[0] for m in got) if got else None, statistics.median(frames) if frames else None)
    seeked, frame = overall("address")
    alone = overall("alone")[0]
    mine = frame if frame is not None else seeked
    print(f"  medians of the rounds: address `seeked` {seeked:.0f} ms, first frame "
          f"{'%.0f ms' % frame if frame is not None else 'not reported (no requestVideoFrameCallback)'}; "
          f"GStreamer alone into ximagesink {alone:.0f} ms; ratio {mine / alone:.2f} -> "
          f"{'met' if mine <= 1.3 * alone else 'MISSED'} (goal <= 1.3); `seeked` alone {seeked / alone:.2f} x; "
          f"GStreamer alone with its sound into a fake sink {overall('fake')[0]:.0f} ms, with its decoder on 2 threads "
          f"{overall('two')[0]:.0f} ms")
    rs, rf = overall("ranges")
    print(f"  the program on the server's ranges: `seeked` {rs:.0f} ms, first frame "
          f"{'%.0f ms' % rf if rf is not None else 'not reported'}")
    if rows["bare"]:
        bs, bf = overall("bare")
        print(f"  bare WebKitGTK on the server's ranges: `seeked` {bs:.0f} ms, first frame "
              f"{'%.0f ms' % bf if bf is not None else 'not reported'}"
              + (f"; address / bare = {mine / bf:.2f}" if bf and frame is not None else ""))


if __name__ == "__main__":
    sys.exit(main())
