"""Reads a GTK application's exported menu bar and actions over D-Bus, as a desktop shell does
(org.gtk.Menus and org.gtk.Actions on the application's bus name), and activates its actions."""
from gi.repository import Gio, GLib

APP_ID = "app.orvell.Orvell"
APP_PATH = "/app/orvell/Orvell"
MENUBAR_PATH = APP_PATH + "/menus/menubar"


class AppBus:
    def __init__(self, address, name=APP_ID, path=APP_PATH):
        self.name, self.path = name, path
        self.conn = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def close(self):
        self.conn.close_sync(None)

    def _call(self, path, iface, method, args, reply):
        r = self.conn.call_sync(self.name, path, iface, method, args, GLib.VariantType.new(reply),
                                Gio.DBusCallFlags.NONE, 10000, None)
        return r.unpack()

    def has_menubar(self):
        try:
            self._call(MENUBAR_PATH, "org.gtk.Menus", "Start", GLib.Variant("(au)", ([0],)), "(a(uuaa{sv}))")
            self._call(MENUBAR_PATH, "org.gtk.Menus", "End", GLib.Variant("(au)", ([0],)), "()")
            return True
        except GLib.Error:
            return False

    def menus(self):
        """The whole exported tree: {(group, menu): [item dict, ...]} from subscribing to every group."""
        found, wanted, started = {}, [0], set()
        while wanted:
            groups = [g for g in wanted if g not in started]
            wanted = []
            if not groups:
                break
            (entries,) = self._call(MENUBAR_PATH, "org.gtk.Menus", "Start", GLib.Variant("(au)", (groups,)),
                                    "(a(uuaa{sv}))")
            started.update(groups)
            for group, menu, items in entries:
                found[(group, menu)] = items
                for item in items:
                    for key in (":section", ":submenu"):
                        if key in item and item[key][0] not in started:
                            wanted.append(item[key][0])
        self._call(MENUBAR_PATH, "org.gtk.Menus", "End", GLib.Variant("(au)", (sorted(started),)), "()")
        return found

    def actions(self):
        """{name: {"enabled": bool, "state": value or None}} for every application action."""
        (described,) = self._call(self.path, "org.gtk.Actions", "DescribeAll", None, "(a{s(bgav)})")
        return {name: {"enabled": d[0], "state": d[2][0] if d[2] else None} for name, d in described.items()}

    def activate(self, action, target=None):
        params = [] if target is None else [target]
        self._call(self.path, "org.gtk.Actions", "Activate",
                   GLib.Variant("(sava{sv})", (action, params, {})), "()")

    def bar(self):
        """The bar as a list of {"title", "items"}; items are "-" for a section boundary or dicts with label,
        action, accel, enabled, state, target and, for submenus, items."""
        tree = self.menus()
        actions = self.actions()

        def flatten(key):
            out = []
            for item in tree.get(key, []):
                if ":section" in item:
                    out.append("-")
                    out.extend(flatten(tuple(item[":section"])))
                    continue
                entry = {"label": item.get("label", "").replace("__", "_")}
                action = item.get("action")
                if action:
                    entry["action"] = action
                    name = action.split(".", 1)[1]
                    info = actions.get(name, {})
                    entry["enabled"] = info.get("enabled")
                    entry["state"] = info.get("state")
                if "target" in item:
                    entry["target"] = item["target"]
                if "accel" in item:
                    entry["accel"] = item["accel"]
                if "submenu-action" in item:
                    name = item["submenu-action"].split(".", 1)[1]
                    entry["enabled"] = actions.get(name, {}).get("enabled")
                if ":submenu" in item:
                    entry["items"] = flatten(tuple(item[":submenu"]))
                out.append(entry)
            return out

        top = []
        for item in tree.get((0, 0), []):
            if ":submenu" in item:
                items = flatten(tuple(item[":submenu"]))
                # Each menu is made of sections: the first boundary and trailing empty ones say nothing.
                if items and items[0] == "-":
                    items = items[1:]
                top.append({"title": item.get("label", "").replace("__", "_"), "items": items})
        return top


def lines(items):
    """Compact text of a menu's items for comparisons: labels with [accel], (off), (ck)/(unck)."""
    out = []
    for it in items:
        if it == "-":
            if out and out[-1] != "-":
                out.append("-")
            continue
        s = it["label"]
        if "items" in it:
            s += " >"
        if it.get("accel"):
            s += f" [{it['accel']}]"
        if it.get("enabled") is False:
            s += " (off)"
        if it.get("state") is True:
            s += " (ck)"
        elif it.get("state") is False and "items" not in it:
            s += " (unck)"
        out.append(s)
    while out and out[-1] == "-":
        out.pop()
    return out


class MenuWatch:
    """Holds every group of the exported bar subscribed, as a desktop shell showing the bar does, and records
    each "Changed" signal's changes as (group, menu, position, removed, added) on a thread of its own."""

    def __init__(self, address, name=APP_ID):
        import threading
        self.changes, self._stop, self._ready = [], threading.Event(), threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, args=(address, name), daemon=True)
        self._thread.start()
        if not self._ready.wait(15) or self._error:
            raise RuntimeError(f"could not watch the menu bar: {self._error}")

    def _run(self, address, name):
        context = GLib.MainContext.new()
        context.push_thread_default()
        try:
            conn = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)

            def on_changed(_conn, _sender, _path, _iface, _signal, params):
                for group, menu, position, removed, added in params.unpack()[0]:
                    self.changes.append((group, menu, position, removed, len(added)))
            conn.signal_subscribe(None, "org.gtk.Menus", "Changed", MENUBAR_PATH, None,
                                  Gio.DBusSignalFlags.NONE, on_changed)
            started, wanted = set(), [0]
            while wanted:
                groups = [g for g in wanted if g not in started]
                wanted = []
                if not groups:
                    break
                (entries,) = conn.call_sync(name, MENUBAR_PATH, "org.gtk.Menus", "Start",
                                            GLib.Variant("(au)", (groups,)), GLib.VariantType.new("(a(uuaa{sv}))"),
                                            Gio.DBusCallFlags.NONE, 10000, None).unpack()
                started.update(groups)
                for _group, _menu, items in entries:
                    for item in items:
                        for key in (":section", ":submenu"):
                            if key in item and item[key][0] not in started:
                                wanted.append(item[key][0])
        except GLib.Error as e:
            self._error = e.message
            self._ready.set()
            return
        self._ready.set()
        while not self._stop.is_set():
            context.iteration(False)
            self._stop.wait(0.01)
        # A round trip to the program: every signal it sent before answering has reached this connection,
        # and is then dispatched here before the watch ends.
        try:
            conn.call_sync(name, APP_PATH, "org.freedesktop.DBus.Peer", "Ping", None, None,
                           Gio.DBusCallFlags.NONE, 10000, None)
        except GLib.Error:
            pass
        while context.pending():
            context.iteration(False)
        conn.close_sync(None)
        context.pop_thread_default()

    def stop(self):
        self._stop.set()
        self._thread.join(10)
