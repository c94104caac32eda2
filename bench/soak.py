#!/usr/bin/env python3
"""Soak at show rates, all streams at once: UDP 5,000/s, Art-Net 64 universes at 44 Hz (2,816 frames/s of 530
bytes), MIDI 1,000/s over JACK through Web MIDI, PCM 8 channels at 48 kHz from a private PulseAudio.

Usage: soak.py --bundle DIR --certs DIR [--raw BIN] [--seconds 600] [--actions] [--gc-log] [--cpus 0,1]
               [--sched FILE] [--keep DIR] [--short]
       soak.py --analyse DIR
Reports for every stream what arrived of what was sent, holes and reorderings apart, the latency from the
sender to the page callback (median, p99, p99.9, max; PCM: lateness against the steadiest block), every
stall (nothing arrived for longer than 16.7 ms) with its time, and the UI process's resident memory over
the run (growth after the first minute; goal under 5 MB).

With --raw, the bare WebKitGTK program first evaluates the same calls (numbered and time-stamped the same way,
of the same sizes) at the same rates for as long, on the same page with the same bookkeeping: the floor's tail,
measured in the same run. Goals: no stall over 16.7 ms on any stream, p99.9 at most 1.2 x the floor's, and no
more stalls than the floor.

The program runs with ORVELL_LOOP_TIMING: what its main thread did for longer than 2 ms (a whole turn of the
main loop, one of its own tasks, one page message), and what the main thread of each page process did (a turn
of its main loop, one message of texts from the program), is matched with each stall, so that a stall is told
the program's, the page process's (the engine's or the page's script), the processor's, or the sender's.

--keep DIR saves the recording the analysis reads (the page's figures, the timing notes, the collections,
the scheduler's trace as `perf script` text), and --analyse DIR tells what such a recording says without
running anything: the tests' fixtures under bench/fixtures are such recordings. --short: five seconds; the
soak and its analysis run, its figures say little.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import sched_trace  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UDP_RATE, ART_RATE, MIDI_RATE = 5000, 64 * 44, 1000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class SoakEnv(harness.Env):
    show_folder = None
    perf_window = None
    perf_out = None
    floods = None
    samples = None
    stop_sampling = None
    sched_out = None
    sched = None

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.add_control("soak_start", self._control_soak_start)
        self.add_control("soak_done", self._control_soak_done)
        self.add_control("open_folder", self._control_open_folder)
        self.add_control("check_update", self._control_check_update)

    def _control_soak_start(self, q):
        seconds = int(q["seconds"])
        flood = os.path.join(HERE, "udp_flood.py")
        self.floods = {
            "udp": subprocess.Popen([sys.executable, flood, q["port"], str(UDP_RATE), str(seconds), "12"],
                                    stdout=subprocess.PIPE, text=True),
            "art": subprocess.Popen([sys.executable, flood, "6454", str(ART_RATE), str(seconds), "530"],
                                    stdout=subprocess.PIPE, text=True),
        }
        self.xruns_before = self.peers["cuepad"].xruns()
        self.peers["cuepad"].flood(MIDI_RATE * seconds, MIDI_RATE)
        self.samples, self.stop_sampling = [], threading.Event()
        pid, t0 = self.proc.pid, time.monotonic()

        def sample():
            while not self.stop_sampling.wait(5):
                self.samples.append([round(time.monotonic() - t0), rss_kib(pid)])
        threading.Thread(target=sample, daemon=True).start()
        if self.sched_out:
            # The main threads as they are when the streams start: the program's and its page processes'.
            threads = sched_trace.main_threads(pid)
            self.sched = {"threads": threads, "offset": sched_trace.wall_offset_ms(),
                          "perf": sched_trace.record(list(threads), seconds + 5, self.sched_out),
                          "profile": sched_trace.profile(list(threads), seconds + 5, self.sched_out + ".cpu")}
        if self.perf_window:
            start, end = self.perf_window

            def profile():
                time.sleep(start)
                subprocess.run(["perf", "record", "-q", "--call-graph", os.environ.get("SOAK_PERF_CALLGRAPH", "fp"), "-k", "CLOCK_MONOTONIC", "-F", "2000",
                                "-o", self.perf_out, "-p", str(pid), "--", "sleep", str(end - start)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            threading.Thread(target=profile, daemon=True).start()
        return {"udp": UDP_RATE * seconds, "art": ART_RATE * seconds, "midi": MIDI_RATE * seconds}

    def _control_soak_done(self, q):
        self.stop_sampling.set()
        sent = {name: int(p.stdout.read().strip() or 0) for name, p in self.floods.items()}
        for p in self.floods.values():
            p.wait()
        sent["midi"] = None   # the JACK device sends all it was told to, in its own periods
        after = self.peers["cuepad"].xruns()
        xruns = after - self.xruns_before if after is not None and self.xruns_before is not None else None
        return {"sent": sent, "rss": self.samples, "xruns": xruns}

    def _control_open_folder(self, q):
        # A second launch hands a show folder of 300 media files to the running program.
        subprocess.run([os.path.join(self.bundle, "orvell"), self.show_folder], env=self.environment(),
                       timeout=30, capture_output=True)
        return True

    def _control_check_update(self, q):
        subprocess.run(["gdbus", "call", "--session", "--dest", "app.orvell.Orvell", "--object-path",
                        "/app/orvell/Orvell", "--method", "org.gtk.Actions.Activate", "check-update", "[]", "{}"],
                       env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address), timeout=30,
                       capture_output=True)
        # The operator reads what the check says and puts it away, as with the offer's "later": a dialog
        # left open is memory the program keeps on purpose (each one 200-300 KB of widgets and surfaces).
        def dialogs():
            return [w for w in self.windows()
                    if self.xdotool("getwindowname", w).startswith(("업데이트", "새 판", "최신"))]
        for w in harness._wait_for(dialogs, 10, 0.2) or []:
            self.xdotool("windowactivate", "--sync", w)
            self.xdotool("key", "--clearmodifiers", "Escape")
        return True


class GcLog:
    """The engine's own garbage-collection log (JSC_logGC=1 in the page processes), each collection timed by when
    its lines arrived: (start_ms, end_ms, scope, its longest pause ms), wall clock. A collection logs its
    phases on one line or on several ("START ... => EdenCollection", ... "p=1.3ms (max ...)", ... "cycle
    2.4ms END]"); "p=" is a phase's pause of the page's script, "(max ...)" the process's longest so far."""
    HEAP = re.compile(r"\[GC<(\w+)>:")
    SCOPE = re.compile(r"START .*?=> (\w+)")
    PAUSE = re.compile(r"\bp=([\d.]+)ms")
    END = re.compile(r"cycle ([\d.]+)ms END\]")

    def __init__(self):
        self.events, self._open = [], {}

    def line(self, now, text):
        heap = self.HEAP.search(text)
        if not heap:
            return
        entry = self._open.setdefault(heap.group(1), {"scope": "?", "pause": 0.0})
        scope = self.SCOPE.search(text)
        if scope:
            entry["scope"], entry["pause"] = scope.group(1), 0.0
        for pause in self.PAUSE.findall(text):
            entry["pause"] = max(entry["pause"], float(pause))
        end = self.END.search(text)
        if end:
            del self._open[heap.group(1)]
            cycle = float(end.group(1))
            self.events.append((now - cycle, now, entry["scope"], entry["pause"]))


def read_timing(path):
    """The program's notes of long work: (start_ms, end_ms, kind, what, cpu_ms), wall clock; cpu_ms is the main
    thread's own CPU time in it (the rest it waited: for the processor, a lock or a synchronous call)."""
    out = []
    try:
        with open(path, errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 4)
                if len(parts) >= 4:
                    end, ms, cpu = float(parts[0]), float(parts[1]), float(parts[2])
                    out.append((end - ms, end, parts[3], parts[4] if len(parts) > 4 else "", cpu))
    except (FileNotFoundError, ValueError):
        pass
    return out


def in_soak(r, t):
    """A note of work that overlapped the soak (not the setting up, nor the page's figures at the end)."""
    return t[1] >= r["from"] and t[0] <= r["to"]


def is_page(t):
    """A note of a page process (its page extension's), not of the program's own main loop."""
    return t[2].startswith("page-")


def report_main_loop(r, timing, label, turn_kind):
    turns = [t for t in timing if t[2] == turn_kind]
    own = [t for t in timing if t[2] != turn_kind]
    long_turns = [t for t in turns if in_soak(r, t)]
    print(f"{label}: {len(long_turns)} turns over 2 ms during the soak, longest "
          f"{max((t[1] - t[0] for t in long_turns), default=0):.1f} ms; other notes over 2 ms: "
          f"{len([t for t in own if in_soak(r, t)])}")
    by_what = {}
    for t in turns + own:
        if in_soak(r, t):
            entry = by_what.setdefault((t[2], t[3]), [0, 0.0, 0.0])
            entry[0] += 1
            if t[1] - t[0] > entry[1]:
                entry[1], entry[2] = t[1] - t[0], t[4]
    for (kind, what), (n, longest, cpu) in sorted(by_what.items(), key=lambda kv: -kv[1][1])[:10]:
        print(f"  {kind} x{n}, longest {longest:.1f} ms (its own CPU {cpu:.1f} ms): {what[:160]}")
    busy = [t for t in long_turns if worked(t)]
    print(f"  of the turns over 2 ms, {len(busy)} spent at least half of it on the thread's own CPU; the others "
          f"waited (for the processor, a lock or a synchronous call)")


def report_waits(label, notes, offs, found, tid):
    """Where the program's main thread was in its notes of long work, from the scheduler's trace: on the
    processor (and in which libraries), or off it, blocked in what until which thread woke it (a poll inside
    a turn is a synchronous call waiting for its answer, from the X server, say), or waiting for a processor."""
    wall = sum(t[1] - t[0] for t in notes)
    if not notes or not wall:
        return
    waits, running = {}, {}
    for s, e, kind, what, cpu in notes:
        for left, woken, back, blocked, by in offs:
            if left >= e or back <= s:
                continue
            if woken is not None and blocked != "preempted":
                who = by.split(" [")[0] if by else "?"
                key = f"blocked in {blocked}, woken by {who}"
                waits[key] = waits.get(key, 0.0) + max(0.0, min(woken, e) - max(left, s))
                waits["waiting for a processor"] = waits.get("waiting for a processor", 0.0) + \
                    max(0.0, min(back, e) - max(woken, s))
            else:
                waits["waiting for a processor"] = waits.get("waiting for a processor", 0.0) + \
                    max(0.0, min(back, e) - max(left, s))
        for what_lib, n in sched_trace.on_cpu(found, tid, s, e, top=100)[1]:
            running[what_lib] = running.get(what_lib, 0) + n
    print(f"  across its {len(notes)} notes \"{label[:60]}\" ({wall:.0f} ms in all), the program's main thread was:")
    for key, ms in sorted(waits.items(), key=lambda kv: -kv[1])[:6]:
        print(f"    {key}: {ms:.0f} ms ({100 * ms / wall:.0f} %)")
    top = sorted(running.items(), key=lambda kv: -kv[1])[:6]
    print(f"    on the processor ~{sum(running.values())} ms, most in " + ", ".join(f"{k} {n}" for k, n in top))


def worked(t):
    """A note whose thread was on the processor for at least half of it: work, not waiting."""
    return t[4] >= 0.5 * (t[1] - t[0])


# What held a stall up, most telling first. Long turns of a page process's main thread that cover a good
# part of it and worked are the page process's own work (the engine's, or the page's script: its garbage
# collections are told apart with --gc-log); such turns of the program's main loop that worked are the
# program's; turns of either that waited were off the processor (a lock, a blocking call, or the
# scheduler). With no main loop's turns across it, the item after the gap tells the rest: one that
# arrived at once after it (latency well under the gap) was not held anywhere, so nothing was sent (the
# sender, or the scheduler running it); one that arrived late was held between the sender and the page
# outside any main-loop turn (the sockets, the service threads and the scheduler running them).
CAUSES = [
    ("page", "a page process's main thread worked (the engine or the page's script)"),
    ("page+gc", "a page process's main thread worked, with a garbage collection of the engine across it"),
    ("program", "the program's main loop worked"),
    ("page-wait", "a page process's main thread was off the processor (a lock or a call of the engine's, or the scheduler)"),
    ("program-wait", "the program's main loop waited (for the processor, a lock or a synchronous call)"),
    ("sender", "nothing was held: the sender sent nothing (the sender, or the scheduler running it)"),
    ("between", "held, but no main loop's long turns cover it (sockets, service threads, short turns, the scheduler)"),
    ("pcm", "audio only, no main-loop turn across it (the audio server's or the capture's timing)"),
]


def cause_of(start, end, gaps, timing, gc):
    """What held one stall: the main loop whose long turns cover at least a third of it (a page process's
    first), by whether those turns worked or waited; else what the item after the gap says."""
    def covered(turns):
        return sum(max(0.0, min(end, t[1]) - max(start, t[0])) for t in turns)

    def busy(turns):
        return sum(t[4] for t in turns) >= 0.5 * sum(t[1] - t[0] for t in turns)

    during = [t for t in timing if t[0] < end and t[1] > start]
    page = [t for t in during if t[2] == "page-turn"]
    ui = [t for t in during if t[2] == "turn"]
    need = (end - start) / 3
    if page and covered(page) >= need:
        if busy(page):
            return "page+gc" if any(g[0] < end and g[1] > start for g in gc) else "page"
        return "page-wait"
    if ui and covered(ui) >= need:
        return "program" if busy(ui) else "program-wait"
    timed = [g for g in gaps if g.get("latency") is not None]
    if not timed:
        return "pcm"
    if all(g["latency"] < 0.5 * g["gap"] for g in timed):
        return "sender"
    return "between"


def stall_events(r):
    """The stalls of all streams in time order, [start_ms, end_ms, stream names, their gaps]; stalls of several
    streams that overlap are one event."""
    stalls = []
    for name in ("udp", "art", "midi", "pcm"):
        for g in r[name]["gaps"]:
            stalls.append((g["at"] - g["gap"], g["at"], name, g))
    stalls.sort(key=lambda s: s[:2])
    events = []
    for start, end, name, g in stalls:
        if events and start <= events[-1][1]:
            events[-1][1] = max(events[-1][1], end)
            events[-1][2].add(name)
            events[-1][3].append(g)
        else:
            events.append([start, end, {name}, [g]])
    return events


def report_stalls(r, timing, gc, sched=None):
    """Every stall of every stream with what the program's main loop and the page processes' main threads were
    doing across it, the page processes' garbage collections across it, and a count of the stalls by cause.
    With the scheduler's trace (`sched`: each main thread's name and its times off the processor), also when
    those threads were off the processor across each stall, where they blocked and what woke them."""
    collections_in_soak = [g for g in gc if g[1] >= r["from"]]
    by_scope = {}
    for g in collections_in_soak:
        by_scope.setdefault(g[2], []).append(g)
    print("engine's garbage collections (with --gc-log): " + ("; ".join(
        f"{scope} x{len(gs)}, longest cycle {max(g[1] - g[0] for g in gs):.1f} ms, longest pause "
        f"{max(g[3] for g in gs):.1f} ms" for scope, gs in sorted(by_scope.items())) or "none logged"))
    if timing is not None:
        report_main_loop(r, [t for t in timing if not is_page(t)], "program's main loop", "turn")
        report_main_loop(r, [t for t in timing if is_page(t)], "page processes' main threads", "page-turn")
        if sched and "program" in sched:
            tid, offs, found = sched["program"]
            groups = {}
            for t in timing:
                if not is_page(t) and in_soak(r, t):
                    groups.setdefault(f"{t[2]} {t[3]}".strip(), []).append(t)
            for label, notes in sorted(groups.items(), key=lambda kv: -len(kv[1])):
                report_waits(label, notes, offs, found, tid)
    events = stall_events(r)
    with_gc = 0
    causes = {}
    for i, (start, end, names, gaps) in enumerate(events):
        if timing is not None:
            c = cause_of(start, end, gaps, timing, gc)
            causes.setdefault(c, []).append(end - start)
        if i >= 40:
            continue
        during = [t for t in timing or [] if t[0] < end and t[1] > start]
        cause = "; ".join(f"{t[2]} {t[1] - t[0]:.1f} ms (CPU {t[4]:.1f}) {t[3][:80]}".strip() for t in during[:4]) or \
            ("no main loop was busy" if timing is not None else "")
        late = [f"{g['latency']:.1f}" for g in gaps if g.get("latency") is not None]
        if late:
            cause += f"; the next item's latency {'/'.join(late)} ms"
        collections = [g for g in gc if g[0] < end and g[1] > start]
        if collections:
            with_gc += 1
            cause += "; GC " + ", ".join(f"{g[2]} cycle {g[1] - g[0]:.1f} ms pause {g[3]:.1f} ms" for g in collections[:3])
        print(f"  stall at {(start - r['from']) / 1000:7.2f} s, {end - start:6.1f} ms, "
              f"{'+'.join(sorted(names))}{' [' + c + ']' if timing is not None else ''}: {cause}")
        for name, (tid, offs, found) in (sched or {}).items():
            for part in sched_trace.describe(offs, start, end):
                print(f"      {name}: {part}")
            total, busy = sched_trace.on_cpu(found, tid, start, end)
            if total >= 3:
                print(f"      {name}: on the processor ~{total} ms, in " + ", ".join(f"{what} {n}" for what, n in busy))
    if len(events) > 40:
        print(f"  ... {len(events) - 40} more")
    print(f"  {with_gc} of the first {min(len(events), 40)} stalls had a garbage collection of the page process "
          f"across them")
    if sched:
        # Where the main threads were held, stall by stall: the longest time each was off the processor across
        # it, other than waiting in its own poll with nothing to do.
        held = {}
        for start, end, names, gaps in events:
            for name, (tid, offs, found) in sched.items():
                w = sched_trace.worst(offs, start, end)
                if w and w[0] >= (end - start) / 3:
                    held.setdefault((name.split()[0], w[1]), []).append(w[0])
        print("main threads off the processor for a third of a stall or more, other than idle in their poll:")
        for (who, what), ms in sorted(held.items(), key=lambda kv: -len(kv[1])):
            print(f"  {who:>8} {what}: {len(ms)} stalls, longest {max(ms):.1f} ms")
    if timing is not None:
        print(f"what held the {len(events)} stalls (several streams at once counted once):")
        for key, text in CAUSES:
            if key in causes:
                ms = causes[key]
                print(f"  {key:>12}: {len(ms):4} stalls, longest {max(ms):6.1f} ms, median {sorted(ms)[len(ms) // 2]:5.1f} ms"
                      f" - {text}")


def print_streams(r):
    for name in ("udp", "art", "midi"):
        s = r[name]
        lost = s["expected"] - s["count"]
        print(f"{name:>5}: {s['count']} of {s['expected']} arrived ({lost} lost); {s['skipped']} holes, "
              f"{s['back']} reordered; sender -> page median {s['median']:.2f} ms, p99 {s['p99']:.2f} ms, "
              f"p99.9 {s['p999']:.2f} ms, max {s['max']:.1f} ms; {len(s['gaps'])} stalls over 16.7 ms"
              f"  -> {'ok' if lost == 0 and s['outOfOrder'] == 0 else 'MISSED'}")
    pcm = r["pcm"]
    print(f"  pcm: {pcm['blocks']} blocks for {pcm['expected']:.0f} expected at 187.5/s; lateness against the "
          f"steadiest block median {pcm['median']:.2f} ms, p99 {pcm['p99']:.2f} ms, p99.9 {pcm['p999']:.2f} ms, "
          f"max {pcm['max']:.1f} ms; {len(pcm['gaps'])} stalls over 16.7 ms")


def compare(r, floor):
    """The goals, stream by stream, against the floor measured in the same run."""
    for name in ("udp", "art", "midi", "pcm"):
        s, f = r[name], floor[name]
        ratio = s["p999"] / max(f["p999"], 1e-9)
        stalls, floor_stalls = len(s["gaps"]), len(f["gaps"])
        print(f"{name:>5}: p99.9 {s['p999']:.2f} ms against the floor's {f['p999']:.2f} ms = {ratio:.2f} x "
              f"-> {'met' if ratio <= 1.2 else 'MISSED'} (goal <= 1.2 x); stalls over 16.7 ms {stalls}, the "
              f"floor's {floor_stalls} -> {'met' if stalls == 0 or stalls <= floor_stalls else 'MISSED'}")


def run_floor(raw, bundle, certs, seconds, gc_log):
    env = harness.Env(bundle, certs)
    try:
        env.server.scenario = "bench-soak.html"
        env.server.isolated = True   # the page's clock as fine as in the program's run
        env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
        gc = GcLog()
        env.proc = subprocess.Popen([raw, f"https://{harness.HOST_IP}/cue/?floor={seconds}"],
                                    env=env.environment({"JSC_logGC": "1"} if gc_log else {}), stdout=env.log,
                                    stderr=subprocess.PIPE if gc_log else env.log)
        if gc_log:
            threading.Thread(target=harness.Env._pump_stderr, args=(env.proc.stderr, env.log, gc.line),
                             daemon=True).start()
        if not harness._wait_for(lambda: env.server.posted, seconds + 120, 0.5):
            raise SystemExit("no figures from the bare program")
        return env.server.posted[0], gc.events
    finally:
        env.stop()


def report_floor(floor, floor_gc, seconds):
    print(f"floor: the bare program evaluating the same calls at the same rates for {seconds} s")
    print_streams(floor)
    report_stalls(floor, None, floor_gc)


def report(rec):
    """Everything the soak tells of one recording (what --keep saves and --analyse reads): the streams, the
    goals against the floor, the stalls and what held them, the memory."""
    r, floor = rec["page"], rec.get("floor")
    print(f"soak for {rec['seconds']} s, all streams at once"
          + (f"; the operator meanwhile: {', '.join(r.get('actions', []))}" if "actions" in r else ""))
    print_streams(r)
    print(f"JACK server periods run late (xruns) during the soak, as the MIDI device saw them: {r.get('xruns')} "
          f"(MIDI of a late period can be lost between the device and the program)")
    if floor:
        compare(r, floor)
    sched = None
    if rec.get("sched"):
        sc = rec["sched"]
        offs = sched_trace.off_times(sc["switches"], list(sc["threads"]), sc["offset"])
        found = sched_trace.samples(sc["samples"], sc["offset"])
        sched = {sc["threads"][t]: (t, o, found) for t, o in offs.items()}
    report_stalls(r, rec["timing"], rec["gc"], sched)
    rss = r.get("rss") or []
    after_minute = [kib for t, kib in rss if t >= 60]
    if len(after_minute) >= 2:
        growth = (after_minute[-1] - after_minute[0]) / 1024
        print(f"UI process RSS: {rss[0][1] / 1024:.1f} MB at start, {after_minute[0] / 1024:.1f} MB at 1 min, "
              f"{after_minute[-1] / 1024:.1f} MB at the end: {growth:+.1f} MB after the first minute "
              f"({'within' if growth < 5 else 'OVER'} 5 MB)")
        # Its course, one sample a minute: a steady climb is kept memory, a step is something the operator did.
        print("  by the minute (s: MB): " + ", ".join(f"{t}: {kib / 1024:.1f}" for t, kib in rss if t % 60 < 5))
    else:
        print(f"UI process RSS samples (s, KiB): {rss} (run longer than a minute for the growth figure)")


# A kept recording: the page's figures (page.json: the floor's too, the soak's length, the scheduler trace's
# threads and clock offset), the program's timing notes as it wrote them (loop-timing), the engine's
# collections (gc.json) and, with --sched, `perf script` text of the switches (sched.txt) and of the
# samples (sched-cpu.txt).
def keep(folder, rec, timing_path, sched_out):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "page.json"), "w") as f:
        json.dump({"seconds": rec["seconds"], "page": rec["page"], "floor": rec.get("floor"),
                   "sched": {"threads": {str(t): n for t, n in rec["sched"]["threads"].items()},
                             "offset": rec["sched"]["offset"]} if rec.get("sched") else None}, f)
    with open(os.path.join(folder, "gc.json"), "w") as f:
        json.dump({"soak": rec["gc"], "floor": rec.get("floor_gc", [])}, f)
    if os.path.exists(timing_path):
        shutil.copyfile(timing_path, os.path.join(folder, "loop-timing"))
    if sched_out:
        for source, name, fields in ((sched_out, "sched.txt", sched_trace.SWITCH_FIELDS),
                                     (sched_out + ".cpu", "sched-cpu.txt", sched_trace.SAMPLE_FIELDS)):
            with open(os.path.join(folder, name), "w") as f:
                f.writelines(sched_trace.script_lines(source, fields))


def load(folder):
    """A recording that keep() saved, as report() takes it."""
    with open(os.path.join(folder, "page.json")) as f:
        saved = json.load(f)
    with open(os.path.join(folder, "gc.json")) as f:
        gc = json.load(f)
    rec = {"seconds": saved["seconds"], "page": saved["page"], "floor": saved.get("floor"),
           "timing": read_timing(os.path.join(folder, "loop-timing")),
           "gc": [tuple(g) for g in gc["soak"]], "floor_gc": [tuple(g) for g in gc["floor"]], "sched": None}
    if saved.get("sched"):
        with open(os.path.join(folder, "sched.txt"), errors="replace") as f:
            switches = f.readlines()
        with open(os.path.join(folder, "sched-cpu.txt"), errors="replace") as f:
            found = f.readlines()
        rec["sched"] = {"threads": {int(t): n for t, n in saved["sched"]["threads"].items()},
                        "offset": saved["sched"]["offset"], "switches": switches, "samples": found}
    return rec


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle")
    p.add_argument("--certs")
    p.add_argument("--seconds", type=int, default=600)
    p.add_argument("--actions", action="store_true",
                   help="the operator works meanwhile: menus rebuilt, a stage window opened and closed, a file read, "
                   "a show folder opened, the update check, one every 3 s")
    p.add_argument("--perf", metavar="FROM,TO", help="also profile the UI process with perf between these seconds "
                   "of the soak (call graphs, monotonic clock) into --perf-out")
    p.add_argument("--perf-out", default="soak-ui.perf")
    p.add_argument("--sched", metavar="FILE", help="also record the scheduler's switches and wake-ups of the "
                   "program's and its page processes' main threads with perf into FILE, and tell for each stall "
                   "where they were off the processor")
    p.add_argument("--gc-log", action="store_true", help="have the page processes log the engine's garbage "
                   "collections (JSC_logGC) and match them with the stalls")
    p.add_argument("--raw", help="the bare WebKitGTK program (bench_raw_webkit): measure the floor first")
    p.add_argument("--cpus", help="run everything (both programs, their engine processes, the senders and the "
                   "servers) on these processors only, e.g. 0,1 for a two-core machine's load on a larger one")
    p.add_argument("--keep", metavar="DIR", help="save the recording (figures, timing notes, collections, the "
                   "scheduler's trace as text) into DIR, for --analyse")
    p.add_argument("--analyse", metavar="DIR", help="run nothing: tell what a recording saved with --keep says")
    p.add_argument("--short", action="store_true", help="five seconds: the soak and its analysis run, its figures "
                   "say little")
    a = p.parse_args()
    if a.analyse:
        rec = load(a.analyse)
        if rec.get("floor"):
            report_floor(rec["floor"], rec["floor_gc"], rec["seconds"])
        report(rec)
        return 0
    if not a.bundle or not a.certs:
        p.error("--bundle and --certs are needed to run the soak")
    if a.short:
        a.seconds = 5
    if a.cpus:
        # Every process of the run is started from here and inherits this.
        os.sched_setaffinity(0, {int(c) for c in a.cpus.split(",")})
    floor, floor_gc = run_floor(os.path.abspath(a.raw), os.path.abspath(a.bundle), os.path.abspath(a.certs), a.seconds,
                                a.gc_log) \
        if a.raw else (None, [])
    if floor:
        # Printed now: the floor's figures stay when the program's run fails.
        report_floor(floor, floor_gc, a.seconds)
        sys.stdout.flush()
    env = SoakEnv(os.path.abspath(a.bundle), os.path.abspath(a.certs), jack=True, pulse=True)
    if a.sched:
        env.sched_out = os.path.abspath(a.sched)
    if a.perf:
        env.perf_window = tuple(float(v) for v in a.perf.split(","))
        env.perf_out = os.path.abspath(a.perf_out)
    env.server.scenario = "bench-soak.html"
    env.server.isolated = True
    timing_path = os.path.join(env.tmp, "loop-timing")
    gc = GcLog()
    if a.gc_log:
        env.stderr_lines = gc.line
    show = os.path.join(env.tmp, "show")
    os.makedirs(os.path.join(show, "media"))
    with open(os.path.join(show, "show.bin"), "wb") as f:
        f.truncate(64 << 20)
    for i in range(300):
        with open(os.path.join(show, "media", f"cue-{i:03}.wav"), "wb") as f:
            f.write(b"RIFF" + bytes(40))
    env.show_folder = show
    try:
        out = env.run(f"return await soak({a.seconds}, {'true' if a.actions else 'false'});",
                      timeout=a.seconds + 180, extra_env=dict({"ORVELL_LOOP_TIMING": timing_path},
                                                                       **({"JSC_logGC": "1"} if a.gc_log else {})),
                      args=[os.path.join(show, "show.bin")])
        timing = read_timing(timing_path)
        if a.keep and os.path.exists(timing_path):
            os.makedirs(a.keep, exist_ok=True)
            shutil.copyfile(timing_path, os.path.join(a.keep, "loop-timing"))
    finally:
        for recording in ("perf", "profile") if env.sched else ():
            try:
                env.sched[recording].wait(timeout=60)
            except subprocess.TimeoutExpired:
                env.sched[recording].send_signal(2)
                env.sched[recording].wait()
        env.stop()
    try:
        r = json.loads(out)
    except (TypeError, ValueError):
        raise SystemExit(f"the page gave no figures: {out!r}")
    if not isinstance(r, dict) or "udp" not in r:
        raise SystemExit(f"the soak did not start: {r}")
    r["to"] = r["from"] + a.seconds * 1000
    rec = {"seconds": a.seconds, "page": r, "floor": floor, "floor_gc": floor_gc, "timing": timing,
           "gc": gc.events, "sched": None}
    if env.sched:
        rec["sched"] = {"threads": env.sched["threads"], "offset": env.sched["offset"],
                        "switches": sched_trace.script_lines(env.sched_out, sched_trace.SWITCH_FIELDS),
                        "samples": sched_trace.script_lines(env.sched_out + ".cpu", sched_trace.SAMPLE_FIELDS)}
    if a.keep:
        keep(a.keep, rec, timing_path, env.sched_out if env.sched else None)
    report(rec)
    return 0


if __name__ == "__main__":
    sys.exit(main())
