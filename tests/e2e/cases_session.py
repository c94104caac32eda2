"""End-to-end cases of the session around the program: the desktop services that hold keep-awake and the
idle-suspend hold coming, going and hanging, and the session bus itself going away."""
import os
import subprocess
import time

import harness
from harness import check, outcome_json
from app_dbus import AppBus
from dbus_fakes import FakeService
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


def _services_come_and_come_back(env, kind):
    # Nothing on the bus at launch: both inhibitions are taken when the service appears, and again each time
    # it comes back; the menu's check mark stays as set.
    env.launch("return 1;", quit=False)
    check(env.wait_outcome(30) == "1", "outcome")
    log = os.path.join(env.tmp, kind + ".log")
    for round in (1, 2, 3):
        fake = FakeService(env.bus.address, kind, log)
        try:
            for reason in (KEEP_AWAKE, RUN_HOLD):
                check(harness._wait_for(lambda: len([c for c in _inhibit_calls(fake, reason)
                                                     if c["method"] == "Inhibit"]) == round, 10),
                      f"{kind}, round {round}: a new inhibition for {reason}: {fake.calls()}")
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
    for kind in ("session-manager", "screensaver"):
        _services_come_and_come_back(env, kind)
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
    try:
        t0 = time.monotonic()
        env.launch("return 1;", quit=False)
        check(env.wait_outcome(30) == "1", "the page ran its self-test: the main loop runs")
        bus = AppBus(env.bus.address)
        check(bus.actions()["keep-awake"]["state"] is True, "the window answers")
        check(harness._wait_for(lambda: silent.calls(), 5), "the session manager was asked")
        # No answer in time: the screen saver holds both instead, and the failure is said.
        check(harness._wait_for(lambda: _held(saver, KEEP_AWAKE) and _held(saver, RUN_HOLD), 15),
              f"the screen saver holds them: {saver.calls()}")
        check("keep-awake failed" in _log(env), "the failure is said on standard error")
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: not _held(saver, KEEP_AWAKE), 10), "toggling still works")
        check(bus.actions()["keep-awake"]["state"] is False, "unchecked")
        bus.close()
        check(time.monotonic() - t0 < 60, "done in time")
    finally:
        silent.stop()
        saver.stop()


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
    "idle_suspend_held_with_keep_awake_off": (case_idle_suspend_held_with_keep_awake_off, {}),
    "hung_session_manager_does_not_freeze_the_window": (case_hung_session_manager_does_not_freeze_the_window, {}),
    "session_bus_lost_and_back": (case_session_bus_lost_and_back, {}),
    "inhibitions_taken_again_on_a_new_bus": (case_inhibitions_taken_again_on_a_new_bus, {}),
}
