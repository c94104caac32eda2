#!/usr/bin/env python3
"""The show day: every stream at the soak's rates while the services under them fail and come back.

Usage: showday_bench.py --bundle DIR --certs DIR [--rounds 3] [--short] [--only FAULT[,FAULT...]]
       [--sound pulseaudio|pipewire] [--pulse-away S]

Streams, all at once for the whole run: UDP 5,000/s and Art-Net 2,816/s (numbered, time-stamped datagrams
from their own processes), MIDI 1,000/s from a JACK device through Web MIDI, an 8-channel capture at 48 kHz
from a private PulseAudio (187.5 blocks/s), bridge round trips 50/s, and a small load from the test server
10/s (through the engine's network process). The page (bench-showday.html) keeps runs of what arrived and
posts them to the test server; a page process that dies comes back as a new load that opens its streams
again.

Faults, one after the other, each with time to settle, in rounds (three in full: 21 faults): PulseAudio
restarted on the same socket (back when its source sounds again: its sources are monitors of null sinks,
silent for the first 2 s block after a start; how long after its socket was made the capture's stream was
on it again is said too); JACK restarted under the same name (its device ends with it and is started again
on the new server); the web process killed; the engine's network process killed; the session bus
restarted on the same address; the test server down (30 s; 3 s in the short form) and back; the program's
settings folder made read-only (bound read-only onto itself too where the program runs as root) while the
main window is resized, and writable again, then a setting changed from the menu bar (keep-awake, with the
mouse and keys): the file must then hold it and the frame.

For each fault and stream: how long after the service was back the stream's items arrived again, what was
lost inside the fault's own window (the items sent while the service was away; for the web process, from
the page's last post before it died until its new load had opened its streams; for the engine's network
process, until its successor runs; the session bus takes the loads from the server too when the network
process ends with it, until its successor runs) and outside it, and whether
any other stream was disturbed (a hole, or a pause over 250 ms). For the page: its loads (a new one only
where its own process died) and its MIDI port changes (only across the JACK restart). The program's
resident memory after each fault, and the JACK server's late periods (MIDI of a late period can be lost
between the device and the program, whatever the fault). Goals: each stream again within 2 s of its service; nothing lost outside
a fault's window; no stream disturbed by another's fault; memory growth under 5 MB over the faults; the
setting changed after the settings folder was writable again written.
--short: one round with short pauses; the figures say little. --only: those faults alone (their names as
the report gives them: pulseaudio, jack, "web process", ...), in their order.
"""
import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import processes  # noqa: E402

UDP_RATE, ART_RATE, MIDI_RATE = 5000, 64 * 44, 1000
STREAMS = ("udp", "art", "midi", "pcm", "bridge", "server")
# A pause longer than this on a stream its fault leaves alone counts as a disturbance (the slowest stream,
# the server's loads, comes ten times a second; PCM blocks every 5.3 ms).
PAUSE_MS = {"udp": 250, "art": 250, "midi": 250, "pcm": 250, "bridge": 250, "server": 500}
SLACK_MS = 100          # of a fault's window, for the senders' and the page's clocks and batches


def now_ms():
    return time.time() * 1000


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class ShowDay:
    def __init__(self, env, short, rounds, log=print, sound="pulseaudio", only=None):
        self.env, self.short, self.rounds, self.log, self.sound = env, short, rounds, log, sound
        self.only = only            # the names of the faults to run, or None for all
        self.pulse_away = 1.0       # seconds PulseAudio is away
        self.pipewire = None
        self.faults = []            # {"name", "takes", "down", "up", "rss", ...}
        self.midi_generations = []  # wall ms at which each device started flooding
        self.floods = {}
        self.port = None

    # ---- the streams' sources ----
    def start_floods(self, seconds):
        flood = os.path.join(HERE, "udp_flood.py")
        self.floods = {
            "udp": subprocess.Popen([sys.executable, flood, str(self.port), str(UDP_RATE), str(seconds), "16",
                                     self.tag], stdout=subprocess.PIPE, text=True),
            "art": subprocess.Popen([sys.executable, flood, "6454", str(ART_RATE), str(seconds), "530", self.tag],
                                    stdout=subprocess.PIPE, text=True),
        }

    def start_device(self, seconds):
        env = self.env
        exe = os.path.join(os.path.dirname(env.bundle), "jack_peer")
        env.peers["cuepad"] = harness.JackPeer(exe, env.jack.name, "cuepad")
        # The page's MIDI input finds the device before the flood begins.
        time.sleep(0.5)
        self.midi_generations.append(now_ms())
        env.peers["cuepad"].flood(int(MIDI_RATE * seconds), MIDI_RATE)

    # ---- the faults: each returns (down, up) in wall ms, the service away from down to up ----
    def pulse(self):
        p = self.env.pulse
        down = now_ms()
        harness._stop(p.proc)
        time.sleep(self.pulse_away)
        p.proc = subprocess.Popen(["pulseaudio", "-n", "-F", os.path.join(p.dir, "test.pa"), "--daemonize=no",
                                   "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no"], env=p.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        made = now_ms() if harness._wait_for(lambda: os.path.exists(p.socket), 10, 0.002) else None
        if not harness._wait_for(lambda: "interface" in p.pactl("list", "short", "sources").stdout, 10, 0.05):
            raise SystemExit("PulseAudio did not start again")
        listed = now_ms()
        # The program's stream on the new server (a client's source output; the remapped sources' own are
        # the server's modules'): its reconnect.
        if made and harness._wait_for(lambda: "protocol-native.c" in p.pactl("list", "short", "source-outputs").stdout,
                                      10, 0.01):
            self.said.append(f"the capture's stream on the server {now_ms() - made:.0f} ms after its socket was made")
        # Back when its source gives sound to a client that asks for it now: the test server's sources are
        # monitors of null sinks, whose first block after a start is 2 s long, and nothing can flow before
        # that (a microphone's source sends at once).
        rec = subprocess.Popen(["parec", "-d", "interface", "--raw", "--latency-msec=5"],
                               env=dict(p.env, PULSE_SERVER=p.server), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            sounds = harness._wait_for(lambda: select.select([rec.stdout], [], [], 0.5)[0], 10, 0)
            up = now_ms()
        finally:
            harness._stop(rec)
        if not sounds:
            raise SystemExit("PulseAudio's source gave nothing after the restart")
        self.said.append(f"its sources listed {up - listed:.0f} ms before they sounded")
        return down, up

    def pipewire_restart(self):
        down = now_ms()
        self.pipewire.stop()
        time.sleep(1.0)
        self.pipewire.start()      # back with its loopback source and the tone in it
        return down, now_ms()

    def jack(self):
        env = self.env
        down = now_ms()
        for peer in env.peers.values():
            peer.stop()
        env.peers.clear()
        env.jack.stop()
        time.sleep(1.0)
        env.jack.proc = subprocess.Popen(["jackd", "-n", env.jack.name, "-d", "dummy", "-r", "48000", "-p", "256"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        jenv = dict(os.environ, JACK_DEFAULT_SERVER=env.jack.name)
        if not harness._wait_for(lambda: subprocess.run(["jack_lsp"], env=jenv, capture_output=True).returncode == 0,
                                 10, 0.1):
            raise SystemExit("jackd did not start again")
        self.start_device(self.remaining())
        return down, self.midi_generations[-1]

    def web(self):
        pids = processes.below(self.env.proc.pid, "WebKitWebProcess")
        if not pids:
            raise SystemExit("no web process to kill")
        lives = set(self.lives())
        down = now_ms()
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        # Back when the new load has opened its streams (its first post says so).
        ready = harness._wait_for(lambda: [p for p in self.posts() if p["life"] not in lives and p.get("ready")],
                                  30, 0.05)
        if not ready:
            raise SystemExit("the page did not come back after its process was killed")
        # The page process is back when its new load begins; what was sent until the load had opened its
        # streams again is the fault's too.
        self.window_end = ready[0]["at"]
        return down, ready[0]["born"]

    def successor(self, old, seconds=10):
        """When a network process other than `old` runs (the engine starts one on demand), wall ms."""
        found = harness._wait_for(lambda: set(processes.below(self.env.proc.pid, "WebKitNetworkProcess")) - set(old),
                                  seconds, 0.01)
        return now_ms() if found else None

    def network(self):
        pids = processes.below(self.env.proc.pid, "WebKitNetworkProcess")
        if not pids:
            raise SystemExit("no network process to kill")
        down = now_ms()
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        # Back when the engine's next network process runs.
        up = self.successor(pids)
        if up is None:
            raise SystemExit("no network process came after the one killed")
        return down, up

    def bus(self):
        bus = self.env.bus
        pids = processes.below(self.env.proc.pid, "WebKitNetworkProcess")
        listen = ",".join(part for part in bus.address.split(",") if not part.startswith("guid="))
        path = listen.split("path=", 1)[1] if "path=" in listen else None
        down = now_ms()
        bus.stop()
        if path and os.path.exists(path):
            os.unlink(path)
        time.sleep(0.5)
        bus.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=" + listen], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
        if not bus.proc.stdout.readline().strip():
            raise SystemExit("dbus-daemon did not start again")
        up = now_ms()
        # The engine's network process may end with the bus it was on: then the loads from the server are
        # this fault's too, until its successor runs.
        if harness._wait_for(lambda: not set(processes.below(self.env.proc.pid, "WebKitNetworkProcess")) & set(pids), 3,
                             0.02):
            self.takes = ("server",)
            self.window_end = self.successor(pids) or up
            self.said.append("the network process ended with the bus")
        return down, up

    def server(self):
        down = now_ms()
        self.env.server.stop_https()
        time.sleep(3 if self.short else 30)
        self.env.server.start()
        return down, now_ms()

    def settings(self):
        folder = os.path.join(self.env.config, "orvell")
        os.makedirs(folder, exist_ok=True)
        down = now_ms()
        os.chmod(folder, 0o555)
        # Permissions do not hold for root (the test command runs the program as root, in namespaces of its
        # own): the folder is then also bound read-only onto itself, which holds for root too.
        bound = os.geteuid() == 0 and subprocess.run(["mount", "--bind", "-o", "ro", folder, folder],
                                                     capture_output=True).returncode == 0
        try:
            # The main window resized meanwhile: its frame cannot be written now, and must be with the next
            # write (the file is written whole).
            frame = self.resize_main_window()
            time.sleep(2 if self.short else 5)
            refused = self.refused = self.stored_frame() != frame
        finally:
            if bound:
                subprocess.run(["umount", folder], capture_output=True)
            os.chmod(folder, 0o700)
        up = now_ms()
        # A setting changed once the folder is writable again lands in the settings file, with the frame.
        toggled = self.toggle_keep_awake()
        self.written = toggled and self.stored_frame() == frame
        self.said.append(("the frame not written while read-only" if refused else "the frame WRITTEN while read-only")
                         + "; keep-awake changed from the menu afterwards: "
                         + ("in the settings file" if toggled else "NOT in the settings file")
                         + (", the frame too" if self.stored_frame() == frame else ", the frame NOT"))
        return down, up

    def resize_main_window(self):
        """Makes the main window 20 pixels narrower or wider (every other time): its new (width, height)."""
        env = self.env
        w = env.main_window()
        g = env.geometry(w)
        width = g["w"] - 20 if g["w"] % 40 == 0 else g["w"] + 20
        env.xdotool("windowsize", "--sync", w, str(width), str(g["h"]))
        g = env.geometry(w)
        return g["w"], g["h"]

    def stored_frame(self):
        """The main window's (width, height) in the settings file, or None."""
        import configparser
        ini = configparser.ConfigParser(interpolation=None)
        try:
            ini.read(os.path.join(self.env.config, "orvell", "settings.ini"))
        except configparser.Error:
            return None
        for group in ini.sections():
            if group.endswith("main") and "width" in ini[group] and "height" in ini[group]:
                return int(ini[group]["width"]), int(ini[group]["height"])
        return None

    def keep_awake_stored(self):
        """The keep-awake setting in the settings file: True, False, or None where it holds none."""
        try:
            with open(os.path.join(self.env.config, "orvell", "settings.ini")) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key == "keepAwake":
                        return value == "true"
        except OSError:
            pass
        return None

    def toggle_keep_awake(self):
        """Turns keep-awake over from the main window's menu bar, with the mouse and the keys as an operator
        does (the application's actions on the session bus went with the bus restarted before), and tells
        whether the settings file then holds the new value."""
        stored = self.keep_awake_stored()
        want = not (True if stored is None else stored)   # on where nothing is stored
        if not self.open_app_menu():
            return False
        # Its fourth line (after a separator) is keep-awake.
        self.env.xdotool("key", "Down", "Down", "Down", "Return")
        return bool(harness._wait_for(lambda: self.keep_awake_stored() == want, 5, 0.05))

    def open_app_menu(self):
        """Opens the application menu, first on the main window's bar, with a click: True once it shows."""
        env = self.env
        w = env.main_window()
        if not w:
            return False
        env.xdotool("windowactivate", "--sync", w)
        g = env.geometry(w)
        shown = env.windows()
        # (Not --sync: it waits for a move, and the pointer is still there from the round before.)
        env.xdotool("mousemove", str(g["x"] + 20), str(g["y"] + 12), "click", "1")
        return bool(harness._wait_for(lambda: len(env.windows()) > len(shown), 5, 0.02))

    # The streams each fault necessarily takes away; the others must go on as if nothing happened.
    FAULTS = (("pulseaudio", "pulse", ("pcm",)),
              ("jack", "jack", ("midi",)),
              ("web process", "web", STREAMS),
              ("network process", "network", ("server",)),
              ("session bus", "bus", ()),
              ("test server", "server", ("server",)),
              ("settings read-only", "settings", ()))

    def xruns(self):
        peer = self.env.peers.get("cuepad")
        return peer.xruns() if peer else None

    def faults_to_run(self):
        faults = self.FAULTS
        if self.sound == "pipewire":
            faults = (("pipewire", "pipewire_restart", ("pcm",)),) + faults[1:]
        return tuple(f for f in faults if self.only is None or f[0] in self.only)

    # ---- what the page posted ----
    def posts(self):
        return [p for p in list(self.env.server.posted) if isinstance(p, dict) and p.get("tag") == "showday"]

    def lives(self):
        seen = []
        for p in self.posts():
            if p["life"] not in seen:
                seen.append(p["life"])
        return seen

    def remaining(self):
        return max(5.0, self.until - time.monotonic())

    def run(self):
        env = self.env
        settle = 3.0 if self.short else 8.0
        faults = self.faults_to_run()
        per_round = len(faults) * settle + 5 + (3 if self.short else 30) + 20
        total = 20 + self.rounds * per_round + 30
        self.until = time.monotonic() + total
        self.port = env.control("free_port", {})
        extra, mic = {}, {"uid": "interface", "ch": 0, "n": 8}
        if self.sound == "pipewire":
            import cases_faults     # its private PipeWire, WirePlumber and pulse server with a 2-channel source
            self.pipewire = cases_faults.PipeWire(env)
            extra, mic = {"PULSE_SERVER": self.pipewire.server}, {"uid": "stagemic", "n": 2}
        # Art-Net's port is the same for every program on the machine: this run's datagrams carry a tag.
        self.tag = os.urandom(4).hex()
        env.add_control("showday_config", lambda q: {"port": self.port, "mic": mic, "tag": self.tag})
        env.server.scenario = "bench-showday.html"
        env.launch(None, quit=False, extra_env=extra)
        if not harness._wait_for(lambda: [p for p in self.posts() if p.get("ready")], 40, 0.1):
            raise SystemExit("the page did not open its streams")
        self.log(f"page ready: {[p['ready'] for p in self.posts() if p.get('ready')][0]}")
        self.start_floods(total)
        self.start_device(total)
        self.started = now_ms()
        if any(method == "settings" for _, method, _ in faults):
            # The menu opened once before the faults: its first showing takes some MB (its widgets, the
            # glyphs), which would otherwise count as growth at the first settings fault.
            if self.open_app_menu():
                env.xdotool("key", "Escape")
        time.sleep(settle)
        self.rss = [(0, rss_kib(env.proc.pid))]
        for round_ in range(self.rounds):
            for name, method, takes in faults:
                if env.proc.poll() is not None:
                    raise SystemExit(f"the program ended (status {env.proc.returncode}) before the {name} fault")
                self.window_end, self.takes, self.said, self.written, self.refused = None, takes, [], None, None
                xruns = self.xruns()
                down, up = getattr(self, method)()
                fault = {"name": name, "round": round_, "takes": self.takes, "down": down, "up": up,
                         "end": max(up, self.window_end or up), "lives": len(self.lives()), "said": self.said,
                         "written": self.written, "refused": self.refused}
                self.faults.append(fault)
                self.log(f"round {round_ + 1}: {name} away {(up - down) / 1000:.1f} s", flush=True)
                time.sleep(settle)
                fault["rss"] = rss_kib(env.proc.pid)
                after = self.xruns()
                # The JACK server's late periods while the device sent (MIDI of a late period can be lost
                # between the device and the program); a device started anew counts from 0.
                fault["xruns"] = None if after is None or xruns is None else (after if method == "jack" else after - xruns)
                fault["alive"] = env.proc.poll() is None
        time.sleep(2)
        self.ended = now_ms()

    def stop(self):
        for p in self.floods.values():
            if p.poll() is None:
                p.terminate()
            p.wait()
        if self.pipewire:
            self.pipewire.stop()


class Record:
    """A run saved with --keep, as the analysis reads a ShowDay."""

    def __init__(self, saved):
        self._posts, self.faults = saved["posts"], saved["faults"]
        self.midi_generations, self.ended = saved["midi_generations"], saved["ended"]

    def posts(self):
        return self._posts

    def lives(self):
        return list(dict.fromkeys(p["life"] for p in self._posts))


# ---- the analysis ----
def runs_of(posts):
    """Every run the page posted, each once (an open run posted again and again, and closed at last, keeps
    its latest form): {stream: [(life, first, last, firstSent, lastSent, firstAt, lastAt, count), ...]}."""
    best = {}
    for p in posts:
        for run in p["closed"] + p["open"]:
            if any(v is None for v in run):
                continue
            key = (p["life"], run[0], run[1], run[5])
            if key not in best or run[7] > best[key][8]:
                best[key] = (p["life"],) + tuple(run)
    out = {s: [] for s in STREAMS}
    for life, name, *rest in best.values():
        out.setdefault(name, []).append((life,) + tuple(rest))
    for name in out:
        out[name].sort(key=lambda r: r[5])
    return out


def groups(name, runs, generations):
    """The runs of one stream in groups of one numbering: UDP and Art-Net number their datagrams across the
    whole run; MIDI per device (a new device after each JACK restart starts again at 0); the page's own
    calls per load."""
    if name in ("udp", "art"):
        return [runs]
    if name == "midi":
        out = [[] for _ in generations]
        for r in runs:
            g = max((i for i, t in enumerate(generations) if r[3] >= t - SLACK_MS), default=0)
            out[g].append(r)
        return out
    by_life = {}
    for r in runs:
        by_life.setdefault(r[0], []).append(r)
    return list(by_life.values())


def holes(group):
    """Numbers missing inside one numbering: (count, sent after, sent before), by number order."""
    out = []
    ordered = sorted(group, key=lambda r: r[1])
    for a, b in zip(ordered, ordered[1:]):
        if b[1] > a[2] + 1:
            out.append((b[1] - a[2] - 1, a[4], b[3]))
    return out


def analyse(show, log=print):
    posts = show.posts()
    runs = runs_of(posts)
    faults = show.faults
    # The web process's window begins at its page's last post before it died: what that page had taken in
    # after that died with it.
    for f in faults:
        if f["name"] == "web process":
            before = [p["at"] for p in posts if p["at"] <= f["down"]]
            if before:
                f["down"] = min(f["down"], max(before))
    result = {"faults": [], "lost_outside": {}, "disturbed": [], "late": [], "reloads": [], "ports": [],
              "unwritten": []}
    # Loss, by where the lost items were sent.
    per_fault_lost = {(i, s): 0 for i in range(len(faults)) for s in STREAMS}
    for name in STREAMS:
        outside = 0
        for group in groups(name, runs.get(name, []), show.midi_generations or [0]):
            for count, after, before in holes(group):
                for k in range(count):
                    sent = after + (k + 1) * (before - after) / (count + 1)
                    hit = next((i for i, f in enumerate(faults) if name in f["takes"] and
                                f["down"] - SLACK_MS <= sent <= f["end"] + SLACK_MS), None)
                    if hit is None:
                        outside += 1
                    else:
                        per_fault_lost[(hit, name)] += 1
        result["lost_outside"][name] = outside
    lives = show.lives()
    borns = {p["life"]: p["born"] for p in posts}
    for i, f in enumerate(faults):
        # What follows a fault is looked at until the next one begins.
        # (The page's last post, up to 200 ms before the end, is where the record ends.)
        until = faults[i + 1]["down"] if i + 1 < len(faults) else min(show.ended, max(p["at"] for p in posts))
        row = {"name": f["name"], "round": f["round"], "away_ms": f["up"] - f["down"], "streams": {},
               "rss": f.get("rss"), "xruns": f.get("xruns"), "said": f.get("said", []), "written": f.get("written"),
               "refused": f.get("refused")}
        if row["written"] is False:
            result["unwritten"].append((f["name"], f["round"]))
        for name in STREAMS:
            rs = runs.get(name, [])
            if name in f["takes"]:
                after = [r for r in rs if r[6] >= f["up"]]
                first = min((max(r[5], f["up"]) for r in after), default=None)
                # A run across the moment the service came back: the stream never stopped (the network
                # process is back at once, say, and the loads in flight were not disturbed).
                resume = None if first is None else first - f["up"]
                row["streams"][name] = {"resume_ms": resume, "lost": per_fault_lost[(i, name)]}
                if resume is None or resume > 2000:
                    result["late"].append((f["name"], f["round"], name, resume))
            else:
                lo, hi = f["down"] - 200, until
                # The longest time inside the window with nothing arriving (its edges count: a stream that
                # stopped before the window and never came back paused for all of it).
                pause, last = 0.0, lo
                for r in rs:
                    if r[6] < lo or r[5] > hi:
                        continue
                    pause = max(pause, r[5] - last)
                    last = max(last, r[6])
                pause = max(pause, hi - last)
                row["streams"][name] = {"pause_ms": pause}
                if pause > PAUSE_MS[name]:
                    result["disturbed"].append((f["name"], f["round"], name, pause))
        # The page: a new load only where its own process died; MIDI ports change only with JACK.
        new = [life for life in lives if f["down"] <= borns[life] <= until]
        row["new_loads"] = len(new)
        if new and f["name"] != "web process":
            result["reloads"].append((f["name"], f["round"], len(new)))
        events = [e for p in posts for e in p.get("events", []) if f["down"] <= e[0] <= until
                  and "cuepad" in e[1]]
        row["port_changes"] = len(events)
        if events and f["name"] not in ("jack", "web process"):
            result["ports"].append((f["name"], f["round"], [e[1] for e in events]))
        result["faults"].append(row)
    result["lives"] = len(lives)
    return result


def report(show, result, log=print):
    for row in result["faults"]:
        parts = []
        for name in STREAMS:
            s = row["streams"][name]
            if "resume_ms" in s:
                resume = "never" if s["resume_ms"] is None else f"{s['resume_ms']:.0f} ms"
                parts.append(f"{name} again after {resume}, {s['lost']} lost in its window")
            else:
                parts.append(f"{name} {'undisturbed' if s['pause_ms'] <= PAUSE_MS[name] else 'DISTURBED'} "
                             f"(longest pause {s['pause_ms']:.0f} ms)")
        log(f"{row['name']:>18} (round {row['round'] + 1}, away {row['away_ms'] / 1000:.1f} s): " + "; ".join(parts)
            + f"; page: {row['new_loads']} new loads, {row['port_changes']} MIDI port changes; "
            f"RSS {row['rss'] / 1024:.1f} MB; JACK late periods {row['xruns']}"
            + "".join(f"; {s}" for s in row["said"]))
    lost = result["lost_outside"]
    log("lost outside every fault's window: " + ", ".join(f"{k} {v}" for k, v in lost.items())
        + f" -> {'met' if not any(lost.values()) else 'MISSED'}")
    log(f"streams again within 2 s of their service: "
        + ("all -> met" if not result["late"] else
           "MISSED: " + "; ".join(f"{s} after {'never' if r is None else f'{r:.0f} ms'} ({f} round {k + 1})"
                                 for f, k, s, r in result["late"])))
    log("streams disturbed by another's fault: "
        + ("none -> met" if not result["disturbed"] else
           "MISSED: " + "; ".join(f"{s} paused {p:.0f} ms at the {f} (round {k + 1})"
                                 for f, k, s, p in result["disturbed"])))
    log(f"page loads: {result['lives']} (one, and one more per web process killed); other new loads: "
        + ("none -> met" if not result["reloads"] else f"MISSED {result['reloads']}")
        + "; MIDI port changes outside the JACK restarts: "
        + ("none" if not result["ports"] else f"{result['ports']}"))
    if any(r.get("written") is not None for r in result["faults"]):
        log("a setting changed after the settings folder was writable again is in the settings file, with the "
            "window frame changed while it was read-only: "
            + ("every time -> met" if not result["unwritten"] else
               "MISSED " + "; ".join(f"round {k + 1}" for _, k in result["unwritten"])))
    rss = [r["rss"] for r in result["faults"] if r.get("rss")]
    if rss:
        growth = (rss[-1] - rss[0]) / 1024
        log(f"program RSS after the first fault {rss[0] / 1024:.1f} MB, after the last ({len(rss)} faults) "
            f"{rss[-1] / 1024:.1f} MB: {growth:+.1f} MB -> {'met' if growth < 5 else 'MISSED'} (goal under 5 MB)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle")
    p.add_argument("--certs")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--short", action="store_true")
    p.add_argument("--log", help="keep the program's standard error here")
    p.add_argument("--keep", metavar="FILE", help="save the record (the page's posts, the faults) as JSON")
    p.add_argument("--analyse", metavar="FILE", help="run nothing: report a record saved with --keep")
    p.add_argument("--sound", choices=("pulseaudio", "pipewire"), default="pulseaudio",
                   help="the sound server under the capture: a private PulseAudio (8 channels), or a private "
                   "PipeWire with WirePlumber and its pulse server (a 2-channel source), restarted whole")
    p.add_argument("--only", metavar="FAULT[,FAULT...]",
                   help="run only these faults (pulseaudio or pipewire, jack, web process, network process, "
                   "session bus, test server, settings read-only)")
    p.add_argument("--pulse-away", type=float, default=1.0, metavar="S",
                   help="how long PulseAudio is away (1 s): the capture's reconnect against its looks a second apart")
    a = p.parse_args()
    only = None if not a.only else [n.strip() for n in a.only.split(",")]
    names = [f[0] for f in ShowDay.FAULTS] + ["pipewire"]
    if only and any(n not in names for n in only):
        p.error(f"--only takes {', '.join(names)}")
    if a.analyse:
        with open(a.analyse) as f:
            show = Record(json.load(f))
        report(show, analyse(show))
        return 0
    if not a.bundle or not a.certs:
        p.error("--bundle and --certs are needed to run it")
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs), jack=True,
                      pulse=a.sound == "pulseaudio")
    show = ShowDay(env, a.short, 1 if a.short else a.rounds,
                   log=lambda *x, **k: print(*x, flush=True), sound=a.sound, only=only)
    show.pulse_away = a.pulse_away
    try:
        show.run()
    finally:
        show.stop()
        if a.log and os.path.exists(os.path.join(env.tmp, "orvell.log")):
            shutil.copyfile(os.path.join(env.tmp, "orvell.log"), a.log)
        env.stop()
        if a.keep:
            with open(a.keep, "w") as f:
                json.dump({"posts": show.posts(), "faults": show.faults, "midi_generations": show.midi_generations,
                           "ended": getattr(show, "ended", now_ms())}, f)
    result = analyse(show)
    report(show, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
