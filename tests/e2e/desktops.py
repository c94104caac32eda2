"""The desktops operators run, for the end-to-end cases: GNOME Shell 43 and KDE's kwin 5.27, each headless on
Wayland with several virtual monitors and XWayland, on which the program runs as an X client.

Each desktop is a real component started here and stopped by its pid: its own runtime folder, home and
buses (the harness's session bus, which the program shares, and for GNOME a private bus standing in for the
system bus, which it needs at start and which touches nothing of the machine). The XWayland display number
is chosen beforehand, so the case knows it before anything connects; once up, the display accepts the local
user without the desktop's authority file, so every xdotool and xprop of the harness works unchanged.

`Env(..., desktop="gnome" | "kwin")` starts one (`session=True`: GNOME with gnome-session) in place of Xorg and openbox (`desktop="openbox"` is the
default). The display object answers like the harness's: `name`, `monitors()`, `stop()`, and `rects`, the
monitors' rectangles left to right.
"""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import time

import harness
import processes

DESKTOPS = ("openbox", "gnome", "kwin")

# GNOME takes monitors of any size: the same three as the harness's Xorg. kwin's virtual outputs all have one
# size, side by side.
GNOME_SIZES = [(1920, 1080), (1280, 720), (1024, 768)]
KWIN_SIZE = (1920, 1080)

PROBE_UUID = "orvell-probe@orvell.test"
# A GNOME Shell extension of the tests: it lets the harness ask the Shell over the bus (its Eval, otherwise
# closed), and records every notification the Shell shows and every window it hears ask for attention, so a
# case can read them afterwards even when they came and went between two looks.
PROBE_JS = r"""
const Main = imports.ui.main;

class Probe {
    enable() {
        global.context.unsafe_mode = true;
        globalThis.orvellProbe = { notices: [], attention: [] };
        const seen = globalThis.orvellProbe;
        const now = () => GLib.get_monotonic_time() / 1000;
        const watch = (source) => source.connect('notification-added', (s, n) => seen.notices.push({
            t: now(), source: s.title || '', title: n.title || '', body: n.bannerBodyText || '' }));
        Main.messageTray.getSources().forEach(watch);
        this._tray = Main.messageTray.connect('source-added', (tray, source) => watch(source));
        const attention = (kind) => (display, w) => seen.attention.push({
            t: now(), kind, title: w.get_title() || '' });
        this._display = [
            global.display.connect('window-demands-attention', attention('demands-attention')),
            global.display.connect('window-marked-urgent', attention('urgent')),
        ];
    }

    disable() {
        Main.messageTray.disconnect(this._tray);
        this._display.forEach((id) => global.display.disconnect(id));
    }
}

const GLib = imports.gi.GLib;

function init() {
    return new Probe();
}
"""


def _free_display_pair():
    """Two display numbers in a row that nobody uses (mutter takes the one after its own)."""
    for _ in range(100):
        n = harness._free_display_number()
        if all(not os.path.exists(f"/tmp/.X11-unix/X{k}") and not os.path.exists(f"/tmp/.X{k}-lock")
               for k in (n, n + 1)):
            return n
    raise RuntimeError("no free pair of display numbers")


def _stop_pid(pid, grace=3.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + grace
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _clean_environment(**values):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "WAYLAND", "DBUS_", "ONDIX_", "LD_PRELOAD")) and k not in ("DISPLAY", "XAUTHORITY")}
    env.update(values)
    env["NO_AT_BRIDGE"] = "1"
    return env


class _XWaylandDisplay:
    """What the desktops share: a display number, and reading the X server the program uses."""

    kind = None

    def __init__(self):
        self.proc = None
        self.number = None
        self.name = None
        self.rects = []
        self.log = None

    def _x(self, *args, timeout=10, extra=None):
        env = dict(os.environ, DISPLAY=self.name)
        env.pop("XAUTHORITY", None)
        env.update(extra or {})
        try:
            return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=timeout)
        except (subprocess.TimeoutExpired, OSError):
            return None

    def monitors(self):
        return len(self._monitor_rects())

    def _monitor_rects(self):
        r = self._x("xrandr", "--listmonitors")
        rects = []
        for line in (r.stdout.splitlines()[1:] if r and r.returncode == 0 else []):
            # " 0: +*XWAYLAND0 1920/508x1080/286+0+0  XWAYLAND0"
            geometry = line.split()[2]
            size, _, pos = geometry.partition("+")
            w, h = (int(part.split("/")[0]) for part in size.split("x"))
            x, y = (int(v) for v in pos.split("+"))
            rects.append((x, y, w, h))
        return sorted(rects)

    def _wm_ready(self):
        r = self._x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
        return r is not None and "window id" in r.stdout

    def _wait_ready(self, count, timeout=60):
        ok = harness._wait_for(lambda: self.proc.poll() is None and self._wm_ready()
                               and len(self._monitor_rects()) == count, timeout, 0.2)
        if not ok:
            self.stop()
            raise RuntimeError(f"{self.kind} did not come up with {count} monitors on {self.name}: "
                               + self._log_tail())
        self.rects = self._monitor_rects()

    def _log_tail(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()[-2000:]
        except (OSError, TypeError):
            return ""

    def _xrandr(self, *args):
        # XWayland's outputs are the compositor's; they cannot be changed from X.
        raise RuntimeError(f"monitors cannot be changed from X on {self.kind}")

    def screenshot(self, path):
        """A picture of the whole desktop as a person sees it (every monitor), or None where the desktop
        gives none."""
        return None


class GnomeShell(_XWaylandDisplay):
    kind = "gnome"

    def __init__(self, tmp, bus, monitors=2, tools=None, session=False):
        super().__init__()
        self.system_bus = None
        self.session = None
        self.children = []
        count = monitors if isinstance(monitors, int) else len(monitors)
        sizes = GNOME_SIZES[:count] if isinstance(monitors, int) else list(monitors)
        self.dir = os.path.join(tmp, "gnome")
        runtime = os.path.join(self.dir, "runtime")
        home = os.path.join(self.dir, "home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        self.runtime = runtime
        self.bus = bus
        self._install_probe(home)
        # The Shell's login-manager code needs a system bus at start: a private one serves.
        system = os.path.join(self.dir, "system-bus")
        self.system_bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                            f"--address=unix:path={system}"],
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if not self.system_bus.stdout.readline().strip():
            self.stop()
            raise RuntimeError("the private system bus did not start")
        self.number = _free_display_pair()
        self.name = f":{self.number}"
        preload = os.path.join(tools or "", "mutter_display_number.so")
        if not os.path.exists(preload):
            self.stop()
            raise RuntimeError(f"the preload library is missing: {preload}")
        env = _clean_environment(
            XDG_RUNTIME_DIR=runtime, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
            XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="GNOME",
            DBUS_SESSION_BUS_ADDRESS=bus.address, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={system}",
            GSETTINGS_BACKEND="keyfile", LD_PRELOAD=preload, ORVELL_E2E_XWAYLAND_DISPLAY=str(self.number))
        args = ["gnome-shell", "--headless", "--wayland", "--wayland-display", f"orvell-e2e-{self.number}"]
        for w, h in sizes:
            args += ["--virtual-monitor", f"{w}x{h}"]
        self.log = os.path.join(self.dir, "gnome-shell.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        # XWayland starts when the first X client comes; the authority file is mutter's own. Once the local
        # user is let in, the harness's tools need no authority file.
        def opened():
            if self.proc.poll() is not None:
                return True
            auth = glob.glob(os.path.join(runtime, ".mutter-Xwaylandauth.*"))
            if not auth:
                return False
            r = self._x("xhost", "+si:localuser:" + _user(), extra={"XAUTHORITY": auth[0]}, timeout=20)
            return r is not None and r.returncode == 0
        if not harness._wait_for(opened, 60, 0.2) or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError("GNOME Shell did not start: " + self._log_tail())
        self._wait_ready(len(sizes))
        if not harness._wait_for(lambda: self.eval("1") == 1, 30, 0.2):
            self.stop()
            raise RuntimeError("the Shell's probe extension did not come up: " + self._log_tail())
        # The Shell starts in its overview, where a new window gets no focus: out of it, as after the
        # operator's first click. Its own notices of the start (a privileged user, no screen lock) go, so that
        # a picture of the primary monitor holds only what the program shows.
        ready = harness._wait_for(lambda: self.eval(
            "(Main.layoutManager._startingUp || (Main.overview.hide(), Main.overview.visible || "
            "Main.overview.animationInProgress)) ? 0 : 1") == 1, 30, 0.2)
        if not ready:
            self.stop()
            raise RuntimeError("the Shell stayed in its overview")
        time.sleep(0.5)
        self.eval("Main.messageTray.getSources().forEach((s) => s.destroy()), 1")
        # What came before the case belongs to the start.
        self.before = len(self.eval("globalThis.orvellProbe.notices") or [])
        if session:
            self._start_session(home, system)

    def _start_session(self, home, system):
        """gnome-session (built-in session management, no systemd) on the same buses: the session manager
        that answers inhibitions (org.gnome.SessionManager). Its session names no component and it starts
        nothing from the machine's autostart folders."""
        sessions = os.path.join(home, ".config", "gnome-session", "sessions")
        os.makedirs(sessions)
        with open(os.path.join(sessions, "orvell-e2e.session"), "w") as f:
            f.write("[GNOME Session]\nName=Orvell tests\nRequiredComponents=\n")
        autostart = os.path.join(self.dir, "autostart")
        os.makedirs(autostart)
        env = _clean_environment(
            XDG_RUNTIME_DIR=self.runtime, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_CONFIG_DIRS=os.path.join(self.dir, "xdg"), XDG_CURRENT_DESKTOP="GNOME", DISPLAY=self.name,
            DBUS_SESSION_BUS_ADDRESS=self.bus.address, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={system}",
            GSETTINGS_BACKEND="keyfile")
        with open(os.path.join(self.dir, "gnome-session.log"), "wb") as log:
            self.session = subprocess.Popen(["gnome-session", "--builtin", "--session=orvell-e2e", "-a", autostart,
                                             "--disable-acceleration-check"], env=env, stdout=log,
                                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not harness._wait_for(lambda: self.session.poll() is not None or self._session_answers(), 20, 0.2) \
                or self.session.poll() is not None:
            self.stop()
            raise RuntimeError("gnome-session did not start")

    def _session_answers(self):
        r = subprocess.run(["gdbus", "call", "--address", self.bus.address, "--dest", "org.gnome.SessionManager",
                            "--object-path", "/org/gnome/SessionManager",
                            "--method", "org.gnome.SessionManager.IsInhibited", "4"],
                           capture_output=True, text=True, timeout=10)
        return r.returncode == 0

    def _install_probe(self, home):
        folder = os.path.join(home, ".local", "share", "gnome-shell", "extensions", PROBE_UUID)
        os.makedirs(folder)
        with open(os.path.join(folder, "metadata.json"), "w") as f:
            json.dump({"uuid": PROBE_UUID, "name": "Orvell test probe", "description": "tests only",
                       "shell-version": ["43"]}, f)
        with open(os.path.join(folder, "extension.js"), "w") as f:
            f.write(PROBE_JS)
        settings = os.path.join(home, ".config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write(f"[org/gnome/shell]\nenabled-extensions=['{PROBE_UUID}']\nwelcome-dialog-last-shown-version='999'\n")

    def eval(self, expression):
        """The value of a JavaScript expression in the Shell (JSON), or None."""
        from gi.repository import Gio, GLib
        try:
            bus = Gio.DBusConnection.new_for_address_sync(
                self.bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            try:
                reply = bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                      GLib.Variant("(s)", (f"JSON.stringify({expression})",)),
                                      GLib.VariantType("(bs)"), Gio.DBusCallFlags.NONE, 10000, None)
            finally:
                bus.close_sync(None)
        except Exception:
            return None
        ok, text = reply.unpack()
        if not ok:
            return None
        try:
            value = json.loads(text)
            return json.loads(value) if isinstance(value, str) else value
        except ValueError:
            return None

    def notices(self):
        """Every notification the Shell has shown since it started: {source, title, body}."""
        return (self.eval("globalThis.orvellProbe.notices") or [])[self.before:]

    def attention(self):
        """Every window the Shell heard ask for attention: {kind, title}."""
        return self.eval("globalThis.orvellProbe.attention") or []

    def screenshot(self, path):
        r = subprocess.run(["gnome-screenshot", "-f", path],
                           env=dict(_clean_environment(DBUS_SESSION_BUS_ADDRESS=self.bus.address,
                                                       XDG_RUNTIME_DIR=self.runtime), DISPLAY=self.name),
                           capture_output=True, timeout=30)
        return path if r.returncode == 0 and os.path.exists(path) else None

    def stop(self):
        harness._stop(self.session)
        self.session = None
        if self.proc is not None:
            self.children = processes.below(self.proc.pid, via=())
            harness._stop(self.proc, grace=5)
            # XWayland and what else the Shell started, should it not have taken them along.
            for pid in self.children:
                _stop_pid(pid)
            self.proc = None
        harness._stop(self.system_bus)


def _user():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


class Kwin(_XWaylandDisplay):
    kind = "kwin"

    def __init__(self, tmp, bus, monitors=2, tools=None):
        super().__init__()
        self.sockets = []
        self.lock = None
        self.bus = bus
        self.no_screenshot = None
        self.shot_error = ""
        count = monitors if isinstance(monitors, int) else len(monitors)
        self.dir = os.path.join(tmp, "kwin")
        runtime = os.path.join(self.dir, "runtime")
        home = os.path.join(self.dir, "home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        # The installed binary carries file capabilities, with which it may not start here: a plain copy runs.
        exe = os.path.join(self.dir, "kwin_wayland")
        shutil.copy(shutil.which("kwin_wayland") or "/usr/bin/kwin_wayland", exe)
        # The X sockets are made here and handed over, on a number chosen beforehand.
        self.number = _free_display_pair()
        self.name = f":{self.number}"
        self.lock = f"/tmp/.X{self.number}-lock"
        fd = os.open(self.lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        os.write(fd, f"{os.getpid():10d}\n".encode())
        os.close(fd)
        self.path = f"/tmp/.X11-unix/X{self.number}"
        for address in (self.path, "\0" + self.path):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(address)
            s.listen(64)
            self.sockets.append(s)
        env = _clean_environment(
            XDG_RUNTIME_DIR=runtime, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
            XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="KDE", KDE_FULL_SESSION="true",
            DBUS_SESSION_BUS_ADDRESS=bus.address, QT_QPA_PLATFORM="wayland",
            # Its screenshot interface answers any caller: the case takes the output's pictures through it.
            KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1")
        args = [exe, "--virtual", "--xwayland", "--socket", f"orvell-e2e-{self.number}", "--no-lockscreen",
                "--width", str(KWIN_SIZE[0]), "--height", str(KWIN_SIZE[1]), "--output-count", str(count),
                "--xwayland-display", self.name]
        for s in self.sockets:
            args += ["--xwayland-fd", str(s.fileno())]
        self.log = os.path.join(self.dir, "kwin.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         pass_fds=[s.fileno() for s in self.sockets])
        self._wait_ready(count)

    def screenshot(self, path):
        """The output as kwin composites it, every monitor (its ScreenShot2 interface on the session bus,
        open to this instance's callers). None when the picture failed; `no_screenshot` then says why when
        kwin has no such interface at all, and the case may read the covering window instead."""
        x0, y0 = min(r[0] for r in self.rects), min(r[1] for r in self.rects)
        x1, y1 = max(r[0] + r[2] for r in self.rects), max(r[1] + r[3] for r in self.rects)
        try:
            r = subprocess.run(["/usr/bin/python3", "-c", KWIN_SHOT, path, json.dumps([x0, y0, x1 - x0, y1 - y0])],
                               env=_clean_environment(DBUS_SESSION_BUS_ADDRESS=self.bus.address),
                               capture_output=True, text=True, timeout=60)
        except subprocess.TimeoutExpired:
            self.shot_error = "kwin screenshot: no picture within 60 s"
            return None
        self.shot_error = (r.stdout + r.stderr).strip()
        if r.returncode == 3:
            self.no_screenshot = self.shot_error
        return path if r.returncode == 0 and os.path.exists(path) else None

    def stop(self):
        if self.proc is not None:
            children = processes.below(self.proc.pid, via=())
            harness._stop(self.proc, grace=5)
            for pid in children:
                _stop_pid(pid)
            self.proc = None
        for s in self.sockets:
            s.close()
        self.sockets = []
        for path in (self.lock, getattr(self, "path", None)):
            if path and os.path.exists(path):
                try:
                    os.unlink(path)
                except OSError:
                    pass


# kwin's screenshot of an area: asked for over the bus with a pipe's write end, the raw image comes through the
# pipe (the reply gives its width, height, stride and QImage format) and is written out as a PNG. Exit 3: kwin
# has no screenshot interface.
KWIN_SHOT = r"""
import json, os, sys, threading, gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import Gio, GLib, GdkPixbuf
path, (x, y, w, h) = sys.argv[1], json.loads(sys.argv[2])
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
rfd, wfd = os.pipe()
fds = Gio.UnixFDList.new()
handle = fds.append(wfd)
os.close(wfd)
chunks = []
def drain():
    while True:
        b = os.read(rfd, 1 << 20)
        if not b:
            break
        chunks.append(b)
reader = threading.Thread(target=drain, daemon=True)
reader.start()
try:
    reply, _ = bus.call_with_unix_fd_list_sync(
        'org.kde.KWin', '/org/kde/KWin/ScreenShot2', 'org.kde.KWin.ScreenShot2', 'CaptureArea',
        GLib.Variant('(iiuua{sv}h)', (x, y, w, h, {'native-resolution': GLib.Variant('b', True)}, handle)),
        GLib.VariantType('(a{sv})'), Gio.DBusCallFlags.NONE, 30000, fds, None)
except GLib.Error as e:
    missing = any(Gio.DBusError.is_remote_error(e) and Gio.DBusError.get_remote_error(e) == name
                  for name in ('org.freedesktop.DBus.Error.ServiceUnknown', 'org.freedesktop.DBus.Error.UnknownObject',
                               'org.freedesktop.DBus.Error.UnknownInterface', 'org.freedesktop.DBus.Error.UnknownMethod'))
    print('kwin screenshot: ' + e.message)
    os._exit(3 if missing else 2)
finally:
    fds = None      # our copy of the write end: the image ends when kwin closes its own
reader.join(60)
info = reply.unpack()[0]
data = b''.join(chunks)
width, height, stride, fmt = info['width'], info['height'], info['stride'], info['format']
if len(data) < stride * height:
    print(f'kwin screenshot: {len(data)} bytes for {width}x{height}, stride {stride}')
    os._exit(2)
buf = bytearray(data[:stride * height])
if fmt in (4, 5, 6):            # QImage RGB32 / ARGB32 / ARGB32 premultiplied: B, G, R, A in memory here
    buf[0::4], buf[2::4] = buf[2::4], buf[0::4]
elif fmt not in (16, 17, 18):   # RGBX8888 / RGBA8888 / premultiplied: already R, G, B, A
    print(f'kwin screenshot: QImage format {fmt}')
    os._exit(2)
buf[3::4] = bytes([255]) * (len(buf) // 4)     # the output is opaque
GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(buf)), GdkPixbuf.Colorspace.RGB, True, 8,
                                width, height, stride).savev(path, 'png', [], [])
"""


def start(desktop, tmp, bus, monitors, tools, session=False):
    """The desktop `desktop` with `monitors` monitors (two when a case asks for one: the desktops are there for
    the window cases); `session`: GNOME with its session manager."""
    if desktop == "gnome":
        return GnomeShell(tmp, bus, monitors=2 if monitors == 1 else monitors, tools=tools, session=session)
    if desktop == "kwin":
        return Kwin(tmp, bus, monitors=2 if monitors == 1 else monitors, tools=tools)
    raise ValueError("unknown desktop " + desktop)


# ---- reading what the operator and the audience see ----

def window_picture(display_name, wid, path):
    """The picture of one window as the X server holds it (XGetImage of the window; "root": the screen)."""
    script = ("import sys, gi\n"
              "gi.require_version('Gdk', '3.0'); gi.require_version('GdkX11', '3.0')\n"
              "from gi.repository import Gdk, GdkX11\n"
              "d = GdkX11.X11Display.get_default()\n"
              "w = Gdk.get_default_root_window() if sys.argv[1] == 'root' else "
              "GdkX11.X11Window.foreign_new_for_display(d, int(sys.argv[1]))\n"
              "p = Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height())\n"
              "p.savev(sys.argv[2], 'png', [], [])\n")
    r = subprocess.run(["/usr/bin/python3", "-c", script, str(wid), path], env=dict(os.environ, DISPLAY=display_name),
                       capture_output=True, timeout=30)
    return path if r.returncode == 0 and os.path.exists(path) else None


def colours(path, rect=None, step=7):
    """Counts of the colours of a picture (or of `rect` in it: x, y, w, h), sampled every `step` pixels."""
    script = ("import sys, json, gi\n"
              "gi.require_version('GdkPixbuf', '2.0')\n"
              "from gi.repository import GdkPixbuf\n"
              "p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])\n"
              "x0, y0, w, h = json.loads(sys.argv[2]) or [0, 0, p.get_width(), p.get_height()]\n"
              "step = int(sys.argv[3]); n = p.get_n_channels(); rs = p.get_rowstride(); px = p.get_pixels()\n"
              "counts = {}\n"
              "for y in range(max(0, y0), min(p.get_height(), y0 + h), step):\n"
              "    for x in range(max(0, x0), min(p.get_width(), x0 + w), step):\n"
              "        i = y * rs + x * n\n"
              "        c = '%02x%02x%02x' % (px[i], px[i + 1], px[i + 2])\n"
              "        counts[c] = counts.get(c, 0) + 1\n"
              "print(json.dumps(counts))\n")
    r = subprocess.run(["/usr/bin/python3", "-c", script, path, json.dumps(list(rect) if rect else None), str(step)],
                       capture_output=True, text=True, timeout=60)
    return json.loads(r.stdout) if r.returncode == 0 else None


def net_wm_state(display_name, wid):
    r = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], env=dict(os.environ, DISPLAY=display_name),
                       capture_output=True, text=True, timeout=10)
    return r.stdout.partition("=")[2].strip() if "=" in r.stdout else ""


def _root(display_name, name):
    r = subprocess.run(["xprop", "-root", name], env=dict(os.environ, DISPLAY=display_name), capture_output=True,
                       text=True, timeout=10)
    return r.stdout if "#" in r.stdout else ""


def active_window(display_name):
    """The window that holds the keyboard as the window manager says (_NET_ACTIVE_WINDOW), 0 for none."""
    out = _root(display_name, "_NET_ACTIVE_WINDOW")
    try:
        return int(out.split("#", 1)[1].split(",")[0].strip(), 16) if out else 0
    except ValueError:
        return 0


def stacking(display_name):
    """The managed windows of the X server, bottom to top (_NET_CLIENT_LIST_STACKING)."""
    out = _root(display_name, "_NET_CLIENT_LIST_STACKING")
    return [int(v.strip(), 16) for v in out.split("#", 1)[1].split(",") if v.strip()] if out else []
