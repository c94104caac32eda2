"""Fake desktop services on a test bus, for end-to-end cases.

Each fake runs as its own process (this file run as a program), owns its well-known name on the bus it is
given and writes every call it receives as one JSON line to a log file. Cases start one with
`FakeService(bus_address, kind, log)` before the program, so that the program finds it at start-up, and
stop it by pid with `stop()`.

Kinds (add more to SERVICES):
  session-manager  org.gnome.SessionManager: Inhibit(app_id, toplevel_xid, reason, flags) -> cookie,
                   Uninhibit(cookie), IsInhibited(flags) -> held
  screensaver      org.freedesktop.ScreenSaver: Inhibit(application_name, reason) -> cookie, UnInhibit(cookie)
  power-management org.freedesktop.PowerManagement (KDE's power daemon): Inhibit(application, reason) -> cookie,
                   UnInhibit(cookie), HasInhibit() -> held
  logind           org.freedesktop.login1, for a private system bus: Inhibit(what, who, why, mode) -> a
                   descriptor held open by the caller; its closing is logged as a "Release" of the cookie the
                   log gave the Inhibit ("result"), as logind ends an inhibitor when its descriptor closes.
                   ListInhibitors() -> the ones held
A kind ending in ":silent" records its calls but never answers Inhibit, as a hung service would.
Stopping a fake and starting another of the same kind with the same log restarts the service: the log goes on.
"""
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))

def _method(name, ins="", out=None):
    """A method's declaration: `ins`, its arguments' types (one letter each), and `out`, its answer's."""
    args = "".join(f'<arg type="{t}" direction="in"/>' for t in ins)
    if out:
        args += f'<arg type="{out}" direction="out"/>'
    return f'<method name="{name}">{args}</method>'


def _interface(iface, methods):
    return f'<node><interface name="{iface}">{methods}</interface></node>'


def _cookie_service(name, path, iface, inhibit, uninhibit, more=""):
    """A service whose inhibitions are cookies: Inhibit(`inhibit`) -> cookie, and its release `uninhibit`(cookie)
    (each service spells it its own way); `more`, its other methods. The fake answers the pair alike."""
    return {"name": name, "path": path, "uninhibit": uninhibit,
            "xml": _interface(iface, _method("Inhibit", inhibit, "u") + _method(uninhibit, "u") + more)}


SERVICES = {
    "session-manager": _cookie_service("org.gnome.SessionManager", "/org/gnome/SessionManager",
                                       "org.gnome.SessionManager", "susu", "Uninhibit",
                                       _method("IsInhibited", "u", "b")),
    "screensaver": _cookie_service("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver", "ss", "UnInhibit"),
    "power-management": _cookie_service("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                                        "org.freedesktop.PowerManagement.Inhibit", "ss", "UnInhibit",
                                        _method("HasInhibit", "", "b")),
    "logind": {
        "name": "org.freedesktop.login1",
        "path": "/org/freedesktop/login1",
        "xml": _interface("org.freedesktop.login1.Manager",
                          _method("Inhibit", "ssss", "h") + _method("ListInhibitors", "", "a(ssssuu)")),
    },
}


class _Held:
    """What a fake holds: its inhibitions' arguments by cookie. A restarted service hands out other cookies."""

    def __init__(self):
        self.by_cookie = {}
        self.last = 100 + os.getpid() % 1000 * 1000

    def take(self, args):
        self.last += 1
        self.by_cookie[self.last] = args
        return self.last

    def release(self, cookie):
        return self.by_cookie.pop(cookie, None) is not None


class SystemBus:
    """A private bus standing in for the system bus: the program finds it through DBUS_SYSTEM_BUS_ADDRESS,
    and nothing of the machine's own system bus is touched."""

    def __init__(self, path):
        if os.path.exists(path):
            os.unlink(path)
        self.address = "unix:path=" + path
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.address,
                                      "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        if not self.proc.stdout.readline().strip():
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class FakeService:
    """A fake service process on the bus at `address`; its calls are read with `calls()`."""

    def __init__(self, address, kind, log):
        self.log = log
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), address, kind, log],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = threading.Event()
        threading.Thread(target=lambda: (self.proc.stdout.readline() == "ready\n") and ready.set(),
                         daemon=True).start()
        if not ready.wait(15):
            self.stop()
            raise RuntimeError(f"fake {kind} did not start")

    def calls(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def _serve(address, kind, log):
    from gi.repository import Gio, GLib

    kind, _, mode = kind.partition(":")
    service = SERVICES[kind]
    held = _Held()
    pending = []

    def record(method, args, result):
        with open(log, "a") as f:
            f.write(json.dumps({"method": method, "args": args, "result": result}, ensure_ascii=False) + "\n")

    def on_call(conn, sender, path, iface, method, params, invocation):
        args = list(params.unpack())
        result = None
        if method == "Inhibit" and mode == "silent":
            pending.append(invocation)      # kept, never answered
            result = None
        elif method == "Inhibit" and kind == "logind":
            result = held.take(args)
            read_end, write_end = os.pipe()
            fds = Gio.UnixFDList.new()
            fds.append(write_end)
            os.close(write_end)
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

            def closed(fd, _condition, cookie=result):
                os.close(fd)
                held.release(cookie)
                record("Release", [cookie], True)
                return False
            GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.HUP | GLib.IOCondition.ERR,
                                  closed)
        elif method == "Inhibit":
            result = held.take(args)
            invocation.return_value(GLib.Variant("(u)", (result,)))
        elif method == service.get("uninhibit"):
            result = held.release(args[0])
            invocation.return_value(None)
        elif method == "HasInhibit":
            result = bool(held.by_cookie)
            invocation.return_value(GLib.Variant("(b)", (result,)))
        elif method == "ListInhibitors":
            result = list(held.by_cookie.values())
            invocation.return_value(GLib.Variant("(a(ssssuu))", ([(*a, 0, 0) for a in result],)))
        elif method == "IsInhibited":
            result = any(a[3] & args[0] for a in held.by_cookie.values())
            invocation.return_value(GLib.Variant("(b)", (result,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        record(method, args, result)

    conn = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    node = Gio.DBusNodeInfo.new_for_xml(service["xml"])
    conn.register_object(service["path"], node.interfaces[0], on_call, None, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(conn, service["name"], Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    _serve(*sys.argv[1:4])
