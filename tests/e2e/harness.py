"""End-to-end harness: runs the real orvell under X against a loopback HTTPS server.

Every component is started here and stopped by its pid: Xvfb on a display number nobody uses (Xorg with
the dummy driver when a case asks for several monitors: Env(..., monitors=3)), openbox,
a private D-Bus session bus, the test server. The program is driven by its self-test mode; the test
script in the page can ask the server to act from outside through /ctl/ endpoints.
"""
import functools
import http.server
import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

# The address the test build's server setting names (ORVELL_HOST of the build; scripts/test and CTest pass
# it as ORVELL_E2E_HOST). It lies in 127.0.0.0/8 and is unlikely to be taken by other work on the machine;
# two checkouts tested at once use two addresses.
HOST_IP = os.environ.get("ORVELL_E2E_HOST", "127.4.7.1")
OTHER_HOST = "127.4.7.2"      # a foreign server: nothing listens there, nothing is sent there
PLAIN_PORT = 8080             # plain-HTTP page on the test host (another origin of the same host)
FOREIGN_PORT = 8443           # HTTPS on the test host's address, another port: a foreign origin the web view
                              # can load (the same certificate), serving the pages under pages/foreign
HERE = os.path.dirname(os.path.abspath(__file__))
# The schemes whose addresses the case's own default handler records (nothing is opened for real).
RECORDED_SCHEMES = ("http", "https", "mailto", "ssh", "cuelist")
PAGES = os.path.join(HERE, "pages")


# The /ctl/ actions every case has: name -> function(env, query) returning a JSON value. Filled by @control
# (below, and in the case files at import); each Env copies them into its own table, env.controls, to which
# a case adds its own with env.add_control.
CONTROLS = {}


def control(name):
    """Registers the decorated function(env, query) as the /ctl/NAME action of every case."""
    def register(fn):
        if name in CONTROLS:
            raise RuntimeError(f"control {name} is registered twice")
        CONTROLS[name] = fn
        return fn
    return register


def outcome_json(out):
    try:
        return json.loads(out)
    except (TypeError, ValueError):
        raise AssertionError(f"the self-test gave no JSON: {out!r}")


def check(cond, message):
    if not cond:
        raise AssertionError(message)



def _wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def _stop(proc, grace=3.0):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=grace)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        try:
            os.kill(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def _free_display_number():
    """A display number nobody uses (other work may run X servers on this machine)."""
    for _ in range(50):
        n = random.randint(200, 899)
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free display number")


class Display:
    def __init__(self, wm=True, size="1920x1080"):
        self.xvfb = None
        self.wm = None
        self.number = _free_display_number()
        self.name = f":{self.number}"
        # -noreset: by default the server resets when its last client leaves (a probe of ours, say), and a
        # client connecting during the reset is refused.
        self.xvfb = subprocess.Popen(["Xvfb", self.name, "-screen", "0", f"{size}x24", "-nolisten", "tcp", "-noreset"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The socket appears before the server takes clients: wait until one can talk to it.
        if not _wait_for(lambda: self.xvfb.poll() is not None or (os.path.exists(f"/tmp/.X11-unix/X{self.number}")
                                                                  and self._accepts()), 10) \
                or self.xvfb.poll() is not None:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        if wm:
            self._start_wm()

    def _root_property(self, name, *more):
        try:
            r = subprocess.run(["xprop", "-root", *more, name], env=dict(os.environ, DISPLAY=self.name),
                               capture_output=True, text=True, timeout=10)
        except (subprocess.TimeoutExpired, OSError):
            return 1, ""
        return r.returncode, r.stdout

    def _accepts(self):
        return self._root_property("_NET_SUPPORTING_WM_CHECK")[0] == 0

    def _wm_ready(self):
        return "window id" in self._root_property("_NET_SUPPORTING_WM_CHECK")[1]

    def _start_wm(self):
        # Windows mapped without a manager are never managed (no iconify, no focus rules): a manager that did
        # not take the screen is a failure of the set-up, not something for a case to trip over later.
        for _ in range(3):
            # The server keeps root properties of a manager that left: only a new mark counts.
            self._root_property("_NET_SUPPORTING_WM_CHECK", "-remove")
            self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.name),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if _wait_for(lambda: self._wm_ready() or self.wm.poll() is not None, 10) and self.wm.poll() is None:
                return
            _stop(self.wm)
        self.stop()
        raise RuntimeError("the window manager did not start")

    def stop(self):
        _stop(self.wm)
        _stop(self.xvfb)


class XorgDisplay(Display):
    """Xorg with the dummy video driver on a display number nobody uses: several monitors side by side (the
    first one primary), which Xvfb cannot give GTK. `monitors` lists their sizes, left to right."""

    SIZES = [(1920, 1080), (1280, 720), (1024, 768)]

    def __init__(self, tmp, wm=True, monitors=3):
        self.xvfb = None
        self.wm = None
        sizes = self.SIZES[:monitors] if isinstance(monitors, int) else list(monitors)
        self.number = _free_display_number()
        self.name = f":{self.number}"
        width = max(4096, sum(w for w, _ in sizes))
        height = max(2160, max(h for _, h in sizes))
        config = os.path.join(tmp, "xorg-dummy.conf")
        with open(config, "w") as f:
            f.write(f"""Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual {width} {height}
  EndSubSection
EndSection
""")
        # The process started is Xorg itself (stopped by its pid like Xvfb).
        self.xvfb = subprocess.Popen(["Xorg", self.name, "-config", config, "-noreset", "-nolisten", "tcp",
                                      "-novtswitch", "-logfile", os.path.join(tmp, "xorg.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not _wait_for(lambda: self.xvfb.poll() is not None or (os.path.exists(f"/tmp/.X11-unix/X{self.number}")
                                                                  and self._xrandr("--query")), 20) \
                or self.xvfb.poll() is not None:
            self.stop()
            raise RuntimeError("Xorg did not start")
        args, x = [], 0
        self.rects = []             # the monitors, left to right
        for i, (w, h) in enumerate(sizes):
            self.rects.append((x, 0, w, h))
            if i > 0:
                self._xrandr("--addmode", f"DUMMY{i}", f"{w}x{h}")
            args += ["--output", f"DUMMY{i}", "--mode", f"{w}x{h}", "--pos", f"{x}x0"] + (["--primary"] if i == 0 else [])
            x += w
        if not self._xrandr(*args):
            self.stop()
            raise RuntimeError("xrandr could not set up the monitors")
        if not _wait_for(lambda: self.monitors() == len(sizes), 10):
            self.stop()
            raise RuntimeError("the monitors did not appear")
        if wm:
            self._start_wm()

    def _xrandr(self, *args):
        r = subprocess.run(["xrandr", *args], env=dict(os.environ, DISPLAY=self.name), capture_output=True,
                           text=True, timeout=20)
        return r.returncode == 0

    def monitors(self):
        r = subprocess.run(["xrandr", "--listmonitors"], env=dict(os.environ, DISPLAY=self.name),
                           capture_output=True, text=True, timeout=20)
        first = r.stdout.splitlines()[:1]
        return int(first[0].split(":")[1]) if first and ":" in first[0] else 0


class Bus:
    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        _stop(self.proc)


class Server:
    """HTTPS on HOST_IP:443 (the program's own server) and plain HTTP on HOST_IP:PLAIN_PORT."""

    def __init__(self, env, cert, key):
        self.env = env
        self.cert, self.key = cert, key
        self.requests = []          # (path, user agent)
        self.posted = []            # bodies posted to /ctl/result, parsed as JSON
        self.scenario = "index.html"
        # path -> function(handler, query) for responses a case makes itself: it answers through the handler,
        # or returns (code, content type, body bytes) to be sent.
        self.routes = {}
        self.isolated = False
        # Paths served without "Cache-Control: no-store", which keeps a page out of the engine's cache of
        # pages to go back to.
        self.cacheable = set()
        self.httpd = None
        self.plain = None
        self.foreign = None
        self.foreign_requests = []  # paths asked of the foreign origin, query included

    def start(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                server.requests.append((self.path, self.headers.get("User-Agent", "")))
                url = urllib.parse.urlparse(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                if url.path.startswith("/ctl/"):
                    try:
                        body = json.dumps(server.env.control(url.path[5:], query)).encode()
                        self._send(200, "application/json", body)
                    except Exception as e:  # reported to the page, which fails the case
                        self._send(500, "text/plain", str(e).encode())
                    return
                path = url.path
                if path in server.routes:
                    try:
                        answer = server.routes[path](self, query)
                        if answer is not None:
                            self._send(*answer)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    return
                if path in ("/cue/", "/cue"):
                    path = "/cue/" + server.scenario
                file = os.path.normpath(os.path.join(PAGES, path.lstrip("/")))
                if not file.startswith(PAGES) or not os.path.isfile(file):
                    self._send(404, "text/plain", b"not found")
                    return
                with open(file, "rb") as f:
                    data = f.read()
                kind = "text/html; charset=utf-8" if file.endswith(".html") else "application/octet-stream"
                if file.endswith(".js"):
                    kind = "text/javascript"
                self._send(200, kind, data, store=url.path in server.cacheable)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                if self.path == "/ctl/result":
                    try:
                        server.posted.append(json.loads(body))
                    except ValueError:
                        server.posted.append(None)
                self._send(200, "application/json", b"{}")

            def _send(self, code, kind, body, store=False):
                self.send_response(code)
                if server.isolated:
                    # Cross-origin isolation gives the page a fine-grained clock (performance.now).
                    self.send_header("Cross-Origin-Opener-Policy", "same-origin")
                    self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-cache" if store else "no-store")
                self.end_headers()
                self.wfile.write(body)

        class Reusing(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

        self.httpd = Reusing((HOST_IP, 443), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        if self.plain is None:
            self.plain = Reusing((HOST_IP, PLAIN_PORT), Handler)
            threading.Thread(target=self.plain.serve_forever, daemon=True).start()
        if self.foreign is None:
            self.foreign = Reusing((HOST_IP, FOREIGN_PORT), self._foreign_handler())
            self.foreign.socket = context.wrap_socket(self.foreign.socket, server_side=True)
            threading.Thread(target=self.foreign.serve_forever, daemon=True).start()

    def _foreign_handler(self):
        server = self
        folder = os.path.join(PAGES, "foreign")

        class Foreign(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                server.foreign_requests.append(self.path)
                path = urllib.parse.urlparse(self.path).path
                file = os.path.normpath(os.path.join(folder, path.lstrip("/")))
                if file.startswith(folder + os.sep) and os.path.isfile(file):
                    with open(file, "rb") as f:
                        body = f.read()
                    kind = "text/javascript" if file.endswith(".js") else "text/html; charset=utf-8"
                else:
                    body, kind = b"", "text/plain"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

        return Foreign

    def foreign_seen(self, what):
        """The /ran reports of the foreign pages with what=`what`: the names of those that made one."""
        names = []
        for path in list(self.foreign_requests):
            url = urllib.parse.urlparse(path)
            q = dict(urllib.parse.parse_qsl(url.query))
            if url.path == "/ran" and q.get("what") == what:
                names.append(q.get("n", ""))
        return names

    def stop_https(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None

    def stop(self):
        self.stop_https()
        for name in ("plain", "foreign"):
            httpd = getattr(self, name)
            if httpd:
                httpd.shutdown()
                httpd.server_close()
                setattr(self, name, None)

    def seen(self, path):
        return [ua for p, ua in self.requests if p == path]


class Jack:
    """A private JACK server with the dummy driver, under a name nobody else uses."""

    def __init__(self):
        self.name = f"orvell-e2e-{os.getpid()}-{random.randint(0, 1 << 30)}"
        self.proc = subprocess.Popen(["jackd", "-n", self.name, "-d", "dummy", "-r", "48000", "-p", "256"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, JACK_DEFAULT_SERVER=self.name)
        ok = _wait_for(lambda: subprocess.run(["jack_lsp"], env=env, capture_output=True).returncode == 0, 10, 0.1)
        if not ok:
            raise RuntimeError("jackd did not start")

    def stop(self):
        _stop(self.proc)


# The audio cases' sources, as PulseAudio script lines (pipewire_server plays the same on PipeWire).
TEST_SOURCES = [
    "load-module module-null-sink sink_name=stereo channels=2 rate=48000 sink_properties=device.description=Stereo",
    "load-module module-null-sink sink_name=eight channels=8 rate=48000 sink_properties=device.description=Eight",
    "load-module module-remap-source source_name=mic master=stereo.monitor channels=2 source_properties=\"device"
    ".description='Test Mic' device.vendor.name='Acme' device.product.name='M2'\"",
    "load-module module-remap-source source_name=interface master=eight.monitor channels=8 source_properties=\""
    "device.description='Test Interface' device.vendor.name='Acme' device.product.name='X8'\"",
]


class Pulse:
    """A private PulseAudio: a 2-channel default source "mic" with a 1 kHz tone, an 8-channel "interface"."""

    def __init__(self, tmp):
        self.dir = os.path.join(tmp, "pulse")
        os.makedirs(self.dir, mode=0o700)
        self.socket = os.path.join(self.dir, "native")
        script = os.path.join(self.dir, "test.pa")
        with open(script, "w") as f:
            f.write(f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
                    + "".join(line + "\n" for line in TEST_SOURCES)
                    + "load-module module-sine sink=stereo frequency=1000\nset-default-source mic\n")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, HOME=self.dir)
        self.proc = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                      "--disallow-exit", "--use-pid-file=no"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.server = "unix:" + self.socket
        if not _wait_for(lambda: self.pactl("info").returncode == 0, 10, 0.1):
            raise RuntimeError("pulseaudio did not start")

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(self.env, PULSE_SERVER=self.server),
                              capture_output=True, text=True, timeout=10)

    def stop(self):
        _stop(self.proc)


class JackPeer:
    """A MIDI device on the test JACK server (tests/e2e/jack_peer): sends what it is told, records what arrives."""

    def __init__(self, exe, server, name):
        self.received = []
        self.proc = subprocess.Popen([exe, name], env=dict(os.environ, JACK_DEFAULT_SERVER=server),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        self.sent = threading.Semaphore(0)
        self.xrun_counts = []
        self.counted = threading.Semaphore(0)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(10):
            raise RuntimeError("JACK peer did not start")

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line == "ready":
                self.ready.set()
            elif line == "sent":
                self.sent.release()
            elif line.startswith("in "):
                self.received.append(line[3:])
            elif line.startswith("xruns "):
                self.xrun_counts.append(int(line[6:]))
                self.counted.release()

    def send(self, hex_bytes):
        self.proc.stdin.write(f"send {hex_bytes}\n")
        self.proc.stdin.flush()
        self.sent.acquire(timeout=5)

    def flood(self, total, rate):
        self.proc.stdin.write(f"flood {total} {rate}\n")
        self.proc.stdin.flush()
        self.sent.acquire(timeout=5)

    def xruns(self):
        """How many periods the JACK server has run late since the device started."""
        self.proc.stdin.write("xruns\n")
        self.proc.stdin.flush()
        return self.xrun_counts[-1] if self.counted.acquire(timeout=5) else None

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except Exception:
            _stop(self.proc)


class Env:
    """One display, bus and server for a case; runs orvell in it as often as the case needs."""

    def __init__(self, bundle, certs, wm=True, start_server=True, jack=False, pulse=False, monitors=1,
                 desktop="openbox", session=False):
        self.bundle = bundle
        self.tmp = tempfile.mkdtemp(prefix="orvell-e2e-")
        self.desktop = desktop
        self.bus = Bus()
        if desktop != "openbox":
            # GNOME Shell or kwin on Wayland (tests/e2e/desktops.py), sharing the case's session bus.
            import desktops
            try:
                self.display = desktops.start(desktop, self.tmp, self.bus, monitors, os.path.dirname(bundle),
                                              session=session)
            except Exception:
                self.bus.stop()
                raise
        else:
            # Several monitors need Xorg with the dummy driver; one is Xvfb. A case started at the same time
            # may take the same free number: then another one.
            for attempt in range(3):
                try:
                    self.display = (XorgDisplay(self.tmp, wm=wm, monitors=monitors) if monitors != 1
                                    else Display(wm=wm))
                    break
                except RuntimeError:
                    if attempt == 2:
                        self.bus.stop()
                        raise
        # The case's /ctl/ actions: name -> function(query); every registered control, then the case's own.
        self.controls = {name: functools.partial(fn, self) for name, fn in CONTROLS.items()}
        self.system_bus = None      # a case's private stand-in for the system bus (dbus_fakes.SystemBus)
        self.server = Server(self, os.path.join(certs, "test.pem"), os.path.join(certs, "test.key"))
        self.jack = self.pulse = None
        try:
            if start_server:
                self.server.start()
            self.jack = Jack() if jack else None
            # pulse: True for PulseAudio, "pipewire" for PipeWire with the same sources.
            if pulse == "pipewire":
                import pipewire_server
                self.pulse = pipewire_server.PipeWire(self.tmp, self.bus.address, pipewire_server.test_sources)
            else:
                self.pulse = Pulse(self.tmp) if pulse else None
        except Exception:
            # A port taken, a sound server that did not start: what did start is stopped, not left behind.
            for part in (self.jack, self.server, self.display, self.bus):
                if part:
                    part.stop()
            raise
        self.peers = {}
        self.proc = None
        self.sockets = {}           # port -> socket held for the case (loopback only)
        self.config = os.path.join(self.tmp, "config")
        self.opened_log = os.path.join(self.tmp, "opened.txt")
        self._install_recording_handler()

    def _install_recording_handler(self):
        # The system's default handler for web addresses, mail links and the other schemes pages try to hand
        # out, for this case only: it records.
        data = os.path.join(self.tmp, "data")
        apps = os.path.join(data, "applications")
        os.makedirs(apps)
        recorder = os.path.join(self.tmp, "record-uri")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_log}"\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "orvell-test-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={recorder} %u\nMimeType=" + "".join(f"x-scheme-handler/{s};" for s in RECORDED_SCHEMES)
                    + "\nNoDisplay=true\n")
        os.makedirs(self.config, exist_ok=True)
        with open(os.path.join(self.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in RECORDED_SCHEMES:
                f.write(f"x-scheme-handler/{scheme}=orvell-test-recorder.desktop\n")

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ONDIX_", "XDG_", "WAYLAND"))}
        env.update({
            "DISPLAY": self.display.name,
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_DATA_DIRS": os.path.join(self.tmp, "data") + ":/usr/share",
            "XDG_RUNTIME_DIR": self._runtime(),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        if self.jack:
            env["JACK_DEFAULT_SERVER"] = self.jack.name
        # The program only ever talks to the case's own sound server, or to none.
        env["PULSE_SERVER"] = self.pulse.server if self.pulse else "unix:" + os.path.join(self.tmp, "no-pulse")
        # Nor to the machine's system bus (logind would hold real inhibitors): the case's own, or none.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = (self.system_bus.address if self.system_bus
                                          else "unix:path=" + os.path.join(self.tmp, "no-system-bus"))
        env.update(extra or {})
        return env

    def _runtime(self):
        path = os.path.join(self.tmp, "runtime")
        os.makedirs(path, mode=0o700, exist_ok=True)
        return path

    def launch(self, script=None, quit=True, extra_env=None, executable=None, args=(), cwd=None):
        extra = dict(extra_env or {})
        self.outcome_path = os.path.join(self.tmp, f"outcome-{random.randint(0, 1 << 30)}")
        if script is not None:
            path = os.path.join(self.tmp, "script.js")
            with open(path, "w") as f:
                f.write(script)
            extra.setdefault("ONDIX_TEST", path)
            extra.setdefault("ONDIX_TEST_OUT", self.outcome_path)
            if quit:
                extra.setdefault("ONDIX_TEST_QUIT", "")
        exe = executable or os.path.join(self.bundle, "orvell")
        self.log = open(os.path.join(self.tmp, "orvell.log"), "ab")
        watch = self.stderr_lines
        self.proc = subprocess.Popen([exe, *args], env=self.environment(extra), stdout=self.log,
                                     stderr=subprocess.PIPE if watch else self.log, stdin=subprocess.DEVNULL,
                                     cwd=cwd)
        if watch:
            threading.Thread(target=self._pump_stderr, args=(self.proc.stderr, self.log, watch), daemon=True).start()
        return self.proc

    # A benchmark that reads the program's (and its page processes') standard error as it comes sets this to
    # a function(wall_ms, line); the lines still go to the log.
    stderr_lines = None

    @staticmethod
    def _pump_stderr(pipe, log, watch):
        for line in iter(pipe.readline, b""):
            now = time.time() * 1000
            watch(now, line.decode(errors="replace"))
            try:
                log.write(line)
                log.flush()
            except ValueError:      # the case is over and its log closed; page processes may outlive it
                pass

    def run(self, script, timeout=40, **kw):
        """Runs orvell with a self-test script that quits; returns the outcome text (None if none)."""
        self.launch(script, quit=True, **kw)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _stop(self.proc)
            raise AssertionError("orvell did not quit after the self-test")
        return self.outcome()

    def outcome(self):
        try:
            with open(self.outcome_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def wait_outcome(self, timeout=30):
        return _wait_for(self.outcome, timeout, 0.1)

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # ---- actions the page may ask for through /ctl/ ----
    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=self.display.name),
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def windows(self):
        if not self.proc:
            return []
        out = self.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid))
        return [w for w in out.split() if w]

    def main_window(self):
        for w in self.windows():
            if self.xdotool("getwindowname", w).startswith("Orvell"):
                return w
        return None

    def geometry(self, window=None):
        w = window or self.main_window()
        # xwininfo's absolute corner: xdotool's counts the frame's offset twice under mutter's frames.
        r = subprocess.run(["xwininfo", "-id", w], env=dict(os.environ, DISPLAY=self.display.name),
                           capture_output=True, text=True, timeout=10)
        values = {}
        for line in r.stdout.splitlines():
            k, _, v = line.strip().partition(":")
            values[k] = v.strip()
        return {"x": int(values["Absolute upper-left X"]), "y": int(values["Absolute upper-left Y"]),
                "w": int(values["Width"]), "h": int(values["Height"])}

    def add_control(self, name, fn, replace=False):
        """Adds the /ctl/NAME action for this case: fn(query) returns a JSON value. The actions registered
        with @control are in every case's table already: replacing one of them is said with replace=True.
        (The case's own replace each other silently: a helper that adds them may run at every launch.)"""
        if name in CONTROLS and not replace:
            raise RuntimeError(f"control {name} is registered for every case (replace=True to replace it)")
        self.controls[name] = fn

    def control(self, action, q):
        """Answers /ctl/ACTION (the page's ctl()); a case may call it too."""
        fn = self.controls.get(action)
        if fn is None:
            raise ValueError("unknown action " + action)
        return fn(q)

    def stop(self):
        _stop(self.proc)
        for sock in self.sockets.values():
            sock.close()
        for peer in self.peers.values():
            peer.stop()
        if self.jack:
            self.jack.stop()
        if self.pulse:
            self.pulse.stop()
        if getattr(self, "log", None):
            self.log.close()
        self.server.stop()
        # The display first: a desktop on the case's bus would otherwise see its bus go from under it.
        self.display.stop()
        self.bus.stop()
        if self.system_bus:
            self.system_bus.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


# ---- the actions every case has, through /ctl/ ----
@control("titles")
def _titles(env, q):
    return [env.xdotool("getwindowname", w) for w in env.windows()]


@control("geometry")
def _geometry(env, q):
    return env.geometry()


@control("resize")
def _resize(env, q):
    env.xdotool("windowsize", "--sync", env.main_window(), q["w"], q["h"])
    time.sleep(0.3)
    return env.geometry()


@control("move")
def _move(env, q):
    env.xdotool("windowmove", "--sync", env.main_window(), q["x"], q["y"])
    time.sleep(0.3)
    return env.geometry()


@control("close")
def _close(env, q):
    # A polite close, as the window manager's close button does it.
    w = env.main_window()
    subprocess.run(["wmctrl", "-i", "-c", hex(int(w))], env=dict(os.environ, DISPLAY=env.display.name),
                   timeout=10, check=True)
    return True


@control("opened")
def _opened(env, q):
    return env.opened()


@control("click")
def _click(env, q):
    # A real click (the engine takes it for the operator's) in the middle of the program's window
    # titled `title`, the main window by default.
    w = env.main_window() if "title" not in q else next(
        (x for x in env.windows() if env.xdotool("getwindowname", x) == q["title"]), None)
    if w is None:
        raise ValueError("no window titled " + q.get("title", "Orvell"))
    g = env.geometry(w)
    # On top of the program's other windows first.
    env.xdotool("windowactivate", w)
    env.xdotool("windowraise", w)
    time.sleep(0.3)
    # --sync waits for the pointer to move: it must not stand where it goes already.
    env.xdotool("mousemove", "--window", w, "1", "1")
    env.xdotool("mousemove", "--window", w, "--sync", str(g["w"] // 2), str(g["h"] // 2),
                "click", "1")
    time.sleep(0.2)
    return True


@control("send")
def _send(env, q):
    # Datagrams (hex, comma separated; an empty item is an empty datagram) from one socket to
    # 127.0.0.1:port. Returns the sending port.
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    for item in q.get("data", "").split(","):
        sender.sendto(bytes.fromhex(item), ("127.0.0.1", int(q["port"])))
    port = sender.getsockname()[1]
    sender.close()
    return port


@control("bind")
def _bind(env, q):
    # Holds a socket on the port: dual-stack, or IPv4 on all addresses with kind=v4.
    port, reuse = int(q["port"]), q.get("reuse") == "1"
    if q.get("kind") == "v4":
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        address = ("0.0.0.0", port)
    else:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        address = ("::", port)
    if reuse:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(address)
    sock.settimeout(0.05)
    env.sockets[port] = sock
    return sock.getsockname()[1]


@control("drain")
def _drain(env, q):
    sock = env.sockets[int(q["port"])]
    got, end = [], time.monotonic() + int(q.get("ms", "500")) / 1000
    while time.monotonic() < end:
        try:
            data, sender = sock.recvfrom(65536)
            host = sender[0][7:] if sender[0].startswith("::ffff:") else sender[0]
            got.append({"hex": data.hex(), "host": host, "port": sender[1]})
        except socket.timeout:
            pass
    return got


@control("peer")
def _peer(env, q):
    # A MIDI device on the test JACK server: start, send HEX, received, stop.
    name, cmd = q.get("name", "cuepad"), q["cmd"]
    if cmd == "start":
        exe = os.path.join(os.path.dirname(env.bundle), "jack_peer")
        env.peers[name] = JackPeer(exe, env.jack.name, name)
        return True
    peer = env.peers[name]
    if cmd == "send":
        for item in q["hex"].split(","):
            peer.send(item)
        return True
    if cmd == "flood":
        peer.flood(int(q["total"]), float(q["rate"]))
        return True
    if cmd == "received":
        return list(peer.received)
    if cmd == "stop":
        peer.stop()
        del env.peers[name]
        return True
    raise ValueError("unknown action peer")


@control("pactl")
def _pactl(env, q):
    r = env.pulse.pactl(*q["args"].split(" "))
    return r.returncode


@control("free_port")
def _free_port(env, q):
    probe = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    probe.bind(("::", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@control("seen")
def _seen(env, q):
    return env.server.seen(q["path"])


def thread_stacks(pid):
    """Every thread's stack of a process that hangs, for the failure report."""
    r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 25"],
                       capture_output=True, text=True, timeout=60)
    return r.stdout[-6000:]


def find_pids_with_exe(path):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == path:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids
