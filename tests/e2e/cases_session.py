"""End-to-end cases of the session around the program: the desktop services that hold keep-awake and the
idle-suspend hold coming, going and hanging, the road each desktop gives them (GNOME's session manager, KDE's
power daemon and screen saver, logind on the system bus), and the session bus itself going away."""
import os
import re
import subprocess
import time

import harness
from harness import check, outcome_json
from app_dbus import AppBus
from dbus_fakes import FakeService, SystemBus
from cases_menus import KEEP_AWAKE, _inhibit_calls

RUN_HOLD = "Orvell — 공연 중 잠자기 막기"


def _held(fake, reason):
    """Cookies of `reason` the service holds now (granted, not released)."""
    calls = _inhibit_calls(fake, reason)
    granted = [c["result"] for c in calls if c["method"] == "Inhibit" and c["result"] is not None]
    released = {c["args"][0] for c in calls if c["method"] != "Inhibit"}
    return [c for c in granted if c not in released]


def _log(env):
    with open(os.path.join(env.tmp, "orvell.log"), errors="replace") as f:
        return f.read()


def _services_come_and_come_back(env, kind, reasons):
    # Nothing on the bus at launch: the inhibitions of `reasons` are taken when the service appears, and
    # again each time it comes back; the menu's check mark stays as set.
    env.launch("return 1;", quit=False)
    check(env.wait_outcome(30) == "1", "outcome")
    log = os.path.join(env.tmp, kind + ".log")
    for round in (1, 2, 3):
        fake = FakeService(env.bus.address, kind, log)
        try:
            for reason in reasons:
                check(harness._wait_for(lambda: len([c for c in _inhibit_calls(fake, reason)
                                                     if c["method"] == "Inhibit"]) == round, 10),
                      f"{kind}, round {round}: a new inhibition for {reason}: {fake.calls()}")
            for reason in {KEEP_AWAKE, RUN_HOLD} - set(reasons):
                check(not _inhibit_calls(fake, reason), f"{kind} is no road for {reason}: {fake.calls()}")
            if kind == "session-manager":
                flags = {c["args"][2]: c["args"][3] for c in fake.calls() if c["method"] == "Inhibit"}
                check(flags[KEEP_AWAKE] & 12 == 12 and flags[RUN_HOLD] & 12 == 4, f"flags: {flags}")
            bus = AppBus(env.bus.address)
            check(bus.actions()["keep-awake"]["state"] is True, f"round {round}: still checked")
            bus.close()
        finally:
            fake.stop()
    check(env.proc.poll() is None, "the program runs on")
    check("keep-awake lost" in _log(env), "a lost inhibition is said on standard error")


def case_keep_awake_follows_its_services(env, version):
    # The screen saver holds the screen only: the run's suspend hold is not its business.
    for kind, reasons in (("session-manager", (KEEP_AWAKE, RUN_HOLD)), ("screensaver", (KEEP_AWAKE,)),
                          ("power-management", (KEEP_AWAKE, RUN_HOLD))):
        _services_come_and_come_back(env, kind, reasons)
        harness._stop(env.proc)


def case_idle_suspend_held_with_keep_awake_off(env, version):
    os.makedirs(os.path.join(env.config, "orvell"), exist_ok=True)
    with open(os.path.join(env.config, "orvell", "settings.ini"), "w") as f:
        f.write("[defaults]\nkeepAwake=false\n")
    fake = FakeService(env.bus.address, "session-manager", os.path.join(env.tmp, "sm.log"))
    try:
        env.launch("return 1;", quit=False)
        check(env.wait_outcome(30) == "1", "outcome")
        check(harness._wait_for(lambda: _held(fake, RUN_HOLD), 10), f"idle suspend is held: {fake.calls()}")
        bus = AppBus(env.bus.address)
        check(bus.actions()["keep-awake"]["state"] is False, "keep-awake is off")
        # Keep-awake on and off again leaves the hold alone.
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: _held(fake, KEEP_AWAKE), 10), "keep-awake held")
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: not _held(fake, KEEP_AWAKE), 10), "keep-awake released")
        check(len(_held(fake, RUN_HOLD)) == 1, f"the hold stays: {fake.calls()}")
        bus.close()
    finally:
        fake.stop()


def case_hung_session_manager_does_not_freeze_the_window(env, version):
    silent = FakeService(env.bus.address, "session-manager:silent", os.path.join(env.tmp, "sm.log"))
    saver = FakeService(env.bus.address, "screensaver", os.path.join(env.tmp, "ss.log"))
    power = FakeService(env.bus.address, "power-management", os.path.join(env.tmp, "pm.log"))
    try:
        t0 = time.monotonic()
        env.launch("return 1;", quit=False)
        check(env.wait_outcome(30) == "1", "the page ran its self-test: the main loop runs")
        bus = AppBus(env.bus.address)
        check(bus.actions()["keep-awake"]["state"] is True, "the window answers")
        check(harness._wait_for(lambda: silent.calls(), 5), "the session manager was asked")
        # No answer in time: the screen saver and the power daemon hold them instead, and the failure is said.
        check(harness._wait_for(lambda: _held(saver, KEEP_AWAKE) and _held(power, KEEP_AWAKE)
                                and _held(power, RUN_HOLD), 15),
              f"the others hold them: {saver.calls()} {power.calls()}")
        check("keep-awake failed" in _log(env), "the failure is said on standard error")
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: not _held(saver, KEEP_AWAKE) and not _held(power, KEEP_AWAKE), 10),
              "toggling still works")
        check(len(_held(power, RUN_HOLD)) == 1, f"the run's hold stays: {power.calls()}")
        check(bus.actions()["keep-awake"]["state"] is False, "unchecked")
        bus.close()
        check(time.monotonic() - t0 < 60, "done in time")
    finally:
        silent.stop()
        saver.stop()
        power.stop()


def _quit(env):
    bus = AppBus(env.bus.address)
    bus.activate("quit")
    bus.close()
    try:
        return env.proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not quit")


def _toggle_off_and_on(env, where):
    """Keep-awake off and on again through the menu's action; `where` is [(fake, reason)] that must follow."""
    bus = AppBus(env.bus.address)
    check(bus.actions()["keep-awake"]["state"] is True, "checked")
    bus.activate("keep-awake")
    check(harness._wait_for(lambda: not any(_held(f, KEEP_AWAKE) for f, _ in where), 10),
          f"released when turned off: {[f.calls() for f, _ in where]}")
    bus.activate("keep-awake")
    check(harness._wait_for(lambda: all(_held(f, KEEP_AWAKE) for f, _ in where), 10),
          f"taken again when turned on: {[f.calls() for f, _ in where]}")
    bus.close()


def case_keep_awake_on_kde_holds_suspend(env, version):
    # Plasma: ksmserver's screen saver name holds the screen only; suspend is held by the power daemon's
    # inhibition, which keep-awake and the run's hold both take. logind runs too and is not needed.
    env.system_bus = SystemBus(os.path.join(env.tmp, "system-bus"))
    saver = FakeService(env.bus.address, "screensaver", os.path.join(env.tmp, "ss.log"))
    power = FakeService(env.bus.address, "power-management", os.path.join(env.tmp, "pm.log"))
    login = FakeService(env.system_bus.address, "logind", os.path.join(env.tmp, "login.log"))
    try:
        env.launch("return 1;", quit=False)
        check(env.wait_outcome(30) == "1", "outcome")
        check(harness._wait_for(lambda: _held(saver, KEEP_AWAKE) and _held(power, KEEP_AWAKE)
                                and _held(power, RUN_HOLD), 10),
              f"screen and suspend held: {saver.calls()} {power.calls()}")
        pm = [c for c in power.calls() if c["method"] == "Inhibit"]
        check(sorted(c["args"][1] for c in pm) == sorted([KEEP_AWAKE, RUN_HOLD]) and
              all(c["args"][0] == "Orvell" for c in pm), pm)
        r = subprocess.run(["gdbus", "call", "--address", env.bus.address, "-d", "org.freedesktop.PowerManagement",
                            "-o", "/org/freedesktop/PowerManagement/Inhibit",
                            "-m", "org.freedesktop.PowerManagement.Inhibit.HasInhibit"],
                           capture_output=True, text=True, timeout=10)
        check(r.stdout.strip() == "(true,)", f"the power daemon says suspend is held: {r.stdout} {r.stderr}")
        check(not _inhibit_calls(saver, RUN_HOLD), f"the run's hold leaves the screen alone: {saver.calls()}")
        check(not login.calls(), f"logind is not needed: {login.calls()}")
        _toggle_off_and_on(env, [(saver, KEEP_AWAKE), (power, KEEP_AWAKE)])
        check(len(_held(power, RUN_HOLD)) == 1, f"the run's hold stays through the toggles: {power.calls()}")
        check(_quit(env) == 0, "quit")
        check(harness._wait_for(lambda: not _held(saver, KEEP_AWAKE) and not _held(power, KEEP_AWAKE), 10),
              f"released at quit: {saver.calls()} {power.calls()}")
    finally:
        saver.stop()
        power.stop()
        login.stop()


def case_keep_awake_through_logind(env, version):
    # No session service holds suspend: logind's inhibitors on the system bus do, each held by a descriptor
    # the program keeps open ("block"); with a screen saver beside it, logind holds suspend only.
    env.system_bus = SystemBus(os.path.join(env.tmp, "system-bus"))
    log = os.path.join(env.tmp, "login.log")
    login = FakeService(env.system_bus.address, "logind", log)
    saver = None
    try:
        for round, with_saver in ((1, False), (2, True)):
            if with_saver:
                saver = FakeService(env.bus.address, "screensaver", os.path.join(env.tmp, "ss.log"))
            env.launch(f"return {round};", quit=False)
            check(env.wait_outcome(30) == str(round), "outcome")
            check(harness._wait_for(lambda: _held(login, KEEP_AWAKE) and _held(login, RUN_HOLD), 10),
                  f"round {round}: logind holds both: {login.calls()}")
            what = {c["args"][2]: c["args"] for c in login.calls() if c["method"] == "Inhibit"
                    and c["result"] in _held(login, KEEP_AWAKE) + _held(login, RUN_HOLD)}
            check(what[RUN_HOLD][0] == "sleep" and what[RUN_HOLD][3] == "block", what)
            check(what[KEEP_AWAKE][0] == ("sleep" if with_saver else "sleep:idle")
                  and what[KEEP_AWAKE][1] == "Orvell" and what[KEEP_AWAKE][3] == "block", what)
            if with_saver:
                check(harness._wait_for(lambda: _held(saver, KEEP_AWAKE), 10), f"the screen: {saver.calls()}")
            _toggle_off_and_on(env, [(login, KEEP_AWAKE)] + ([(saver, KEEP_AWAKE)] if with_saver else []))
            check(len(_held(login, RUN_HOLD)) == 1, f"the run's hold stays: {login.calls()}")
            check(_quit(env) == 0, "quit")
            # The process is gone, so are its descriptors: logind ends both.
            check(harness._wait_for(lambda: not _held(login, KEEP_AWAKE) and not _held(login, RUN_HOLD), 10),
                  f"round {round}: released at quit: {login.calls()}")
        # The system bus goes away under a running program: it runs on and says what it lost.
        env.launch("return 3;", quit=False)
        check(env.wait_outcome(30) == "3", "outcome")
        check(harness._wait_for(lambda: _held(login, KEEP_AWAKE), 10), f"held: {login.calls()}")
        env.system_bus.stop()
        check(harness._wait_for(lambda: "lost: org.freedesktop.login1" in _log(env), 10), _log(env)[-2000:])
        check(env.proc.poll() is None, "the program runs on without a system bus")
        _toggle_off_and_on(env, [(saver, KEEP_AWAKE)])
        check(_quit(env) == 0, "quit")
    finally:
        login.stop()
        if saver:
            saver.stop()


class GnomeSession:
    """The real GNOME session manager (gnome-session --builtin) on the case's session bus, with an empty
    session of its own: no Shell, no autostart programs. It needs a system bus; the case's private one
    serves (logind's absence only costs it warnings)."""

    def __init__(self, env):
        if not env.system_bus:
            env.system_bus = SystemBus(os.path.join(env.tmp, "system-bus"))
        root = os.path.join(env.tmp, "gnome-session")
        sessions = os.path.join(root, "data", "gnome-session", "sessions")
        os.makedirs(sessions)
        os.makedirs(os.path.join(root, "xdg"))
        os.makedirs(os.path.join(root, "runtime"), mode=0o700)
        with open(os.path.join(sessions, "orvell-e2e.session"), "w") as f:
            f.write("[GNOME Session]\nName=Orvell end-to-end\nRequiredComponents=\n")
        self.address = env.bus.address
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DISPLAY", "WAYLAND"))}
        environment.update({
            "HOME": root, "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_CONFIG_DIRS": os.path.join(root, "xdg"),
            "XDG_DATA_DIRS": os.path.join(root, "data") + ":/usr/share",
            "DBUS_SESSION_BUS_ADDRESS": env.bus.address, "DBUS_SYSTEM_BUS_ADDRESS": env.system_bus.address,
        })
        self.log = open(os.path.join(env.tmp, "gnome-session.log"), "ab")
        self.proc = subprocess.Popen(["gnome-session", "--builtin", "--session=orvell-e2e"], env=environment,
                                     stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        if not harness._wait_for(lambda: self._call("IsInhibited", "0") is not None, 15, 0.1):
            self.stop()
            raise RuntimeError("gnome-session did not come up")

    def _call(self, method, *args, path="/org/gnome/SessionManager", iface="org.gnome.SessionManager"):
        r = subprocess.run(["gdbus", "call", "--address", self.address, "-d", "org.gnome.SessionManager",
                            "-o", path, "-m", f"{iface}.{method}", *args], capture_output=True, text=True, timeout=10)
        return r.stdout.strip() if r.returncode == 0 else None

    def is_inhibited(self, flags):
        return self._call("IsInhibited", str(flags)) == "(true,)"

    def inhibitors(self):
        """(app id, reason, flags) of every inhibitor it holds."""
        out = []
        listed = self._call("GetInhibitors") or ""
        for path in re.findall(r"'(/org/gnome/SessionManager/Inhibitor\d+)'", listed):
            one = [self._call(m, path=path, iface="org.gnome.SessionManager.Inhibitor")
                   for m in ("GetAppId", "GetReason", "GetFlags")]
            if None in one:
                continue        # gone meanwhile
            app = re.match(r"\('(.*)',\)$", one[0])
            reason = re.match(r"\('(.*)',\)$", one[1])
            flags = re.match(r"\((?:uint32 )?(\d+),\)$", one[2])
            out.append((app and app.group(1), reason and reason.group(1), flags and int(flags.group(1))))
        return out

    def stop(self):
        harness._stop(self.proc)
        self.log.close()


def case_keep_awake_with_gnome_session(env, version):
    # GNOME: the session manager itself holds idle and suspend (GNOME Shell owns neither screen-saver name),
    # read back from it as its own tools see it.
    session = GnomeSession(env)
    try:
        env.launch("return 1;", quit=False)
        check(env.wait_outcome(30) == "1", "outcome")
        check(harness._wait_for(lambda: len(session.inhibitors()) == 2, 10),
              f"two inhibitors: {session.inhibitors()}")
        held = {reason: (app, flags) for app, reason, flags in session.inhibitors()}
        check(held.get(KEEP_AWAKE, (None, 0))[1] == 12 and held.get(RUN_HOLD, (None, 0))[1] == 4, held)
        check(held[KEEP_AWAKE][0] == "app.orvell.Orvell", held)
        check(session.is_inhibited(4) and session.is_inhibited(8), "suspend and idle are inhibited")
        bus = AppBus(env.bus.address)
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: not session.is_inhibited(8), 10), f"idle free: {session.inhibitors()}")
        check(session.is_inhibited(4) and [r for _, r, _ in session.inhibitors()] == [RUN_HOLD],
              f"the run's hold stays: {session.inhibitors()}")
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: session.is_inhibited(8), 10), f"idle held again: {session.inhibitors()}")
        bus.close()
        check(_quit(env) == 0, "quit")
        check(harness._wait_for(lambda: not session.is_inhibited(4) and not session.is_inhibited(8), 10),
              f"nothing held once the program ended: {session.inhibitors()}")
        check(session.proc.poll() is None, "the session manager runs on")
    finally:
        session.stop()


class PathBus:
    """A session bus on a socket path of the case's own, so that a new daemon can come back at the same
    address after the first one was killed."""

    def __init__(self, path):
        self.path = path
        self.address = "unix:path=" + path
        self.proc = None
        self.start()

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.address,
                                      "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        if not self.proc.stdout.readline().strip():
            raise RuntimeError("dbus-daemon did not start")

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        harness._stop(self.proc)


def case_session_bus_lost_and_back(env, version):
    env.bus.stop()
    env.bus = PathBus(os.path.join(env.tmp, "bus"))

    late = os.path.join(env.tmp, "late.cue")
    with open(late, "w") as f:
        f.write("late")
    # The bus is killed from here while the self-test sleeps (it starts 3 s after the page loaded): the web
    # engine's network process has a bus connection of its own and does not survive the loss.
    env.launch("""
        const before = await ask('udpListen', { port: 0 });
        await sleep(4000);
        const after = await ask('udpListen', { port: 0 });
        return { before, after };
    """, quit=False)
    check(harness._wait_for(lambda: env.server.seen("/cue/"), 30), "the page loaded")
    time.sleep(4.5)
    env.bus.kill()
    r = outcome_json(env.wait_outcome(60))
    check(r["before"] == r["after"] and r["after"] is not None, f"a bridge round trip works without the bus: {r}")
    check(env.proc.poll() is None, "the program runs on")
    check("session bus closed" in _log(env), "the loss is said on standard error")
    second = subprocess.run([os.path.join(env.bundle, "orvell"), late], env=env.environment(),
                            capture_output=True, text=True, timeout=60)
    check(second.returncode != 0 and "already running" in second.stderr and "cannot be handed" in second.stderr,
          f"the second launch ends with its message: {second.returncode} {second.stderr}")
    check(env.proc.poll() is None, "the first runs on")


def case_inhibitions_taken_again_on_a_new_bus(env, version):
    env.bus.stop()
    env.bus = PathBus(os.path.join(env.tmp, "bus"))
    env.launch("return 1;", quit=False)
    check(env.wait_outcome(30) == "1", "outcome")
    env.bus.kill()
    time.sleep(1)
    check(env.proc.poll() is None, "the program runs on without its bus")
    env.bus.start()
    fake = FakeService(env.bus.address, "session-manager", os.path.join(env.tmp, "sm.log"))
    try:
        check(harness._wait_for(lambda: _held(fake, KEEP_AWAKE) and _held(fake, RUN_HOLD), 20),
              f"both taken on the new bus: {fake.calls()}")
        r = subprocess.run([os.path.join(env.bundle, "orvell")], env=env.environment(), capture_output=True,
                           text=True, timeout=60)
        check(r.returncode != 0 and "already running" in r.stderr, f"no rival instance: {r.returncode} {r.stderr}")
        check(env.proc.poll() is None, "the first runs on")
    finally:
        fake.stop()


CASES = {
    "keep_awake_follows_its_services": (case_keep_awake_follows_its_services, {}),
    "keep_awake_on_kde_holds_suspend": (case_keep_awake_on_kde_holds_suspend, {}),
    "keep_awake_through_logind": (case_keep_awake_through_logind, {}),
    "keep_awake_with_gnome_session": (case_keep_awake_with_gnome_session, {}),
    "idle_suspend_held_with_keep_awake_off": (case_idle_suspend_held_with_keep_awake_off, {}),
    "hung_session_manager_does_not_freeze_the_window": (case_hung_session_manager_does_not_freeze_the_window, {}),
    "session_bus_lost_and_back": (case_session_bus_lost_and_back, {}),
    "inhibitions_taken_again_on_a_new_bus": (case_inhibitions_taken_again_on_a_new_bus, {}),
}
