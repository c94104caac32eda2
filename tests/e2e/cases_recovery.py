"""End-to-end cases of recovery: the web process behind the main window dies during a show."""
import os
import signal
import time

import harness
import processes
from harness import check


def web_processes(pid):
    """The web engine's page processes started by the program: its children, or, in the engine's sandbox,
    the children of the bubblewrap processes it started (seen here by their pids outside the sandbox)."""
    return processes.below(pid, "WebKitWebProcess", via={"bwrap"})


def captures(env):
    """Recording streams of clients (the test's own remapped sources record too, inside the server)."""
    out = env.pulse.pactl("list", "short", "source-outputs").stdout
    return [line for line in out.splitlines() if "protocol-native" in line]


def case_web_process_crash_recovery(env, version):
    env.server.scenario = "revive.html"
    env.control("peer", {"cmd": "start"})
    env.launch()
    check(harness._wait_for(lambda: len(env.server.posted) >= 1, 40), "the page reported its first load")
    first = env.server.posted[0]
    want = {"ping": {"result": True}, "listen": {"result": "ok"}, "udp": "Cgs=", "midi": [0x90, 60, 100]}
    check({k: first.get(k) for k in want} == want and first["load"] == 1, f"first load: {first}")
    check("result" in first["capture"], f"the first page captures: {first}")
    check(harness._wait_for(lambda: len(captures(env)) == 1, 10), "one capture runs")

    # Killed from outside, as an out-of-memory kill or a crash would end it: the page comes back by itself,
    # the bridge, UDP and MIDI reach the new page, and the dead page's capture is stopped.
    for n in (2, 3, 4):
        victims = web_processes(env.proc.pid)
        check(victims, "the program has a web process")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        check(harness._wait_for(lambda: len(env.server.posted) >= n, 40), f"the page came back ({n})")
        again = env.server.posted[n - 1]
        check({k: again.get(k) for k in want} == want and again["load"] == n, f"load {n}: {again}")
        check(harness._wait_for(lambda: not captures(env), 10), f"the dead page's capture stopped: {captures(env)}")
        check(env.proc.poll() is None, "the program runs on")

    # A fourth death within the minute: the offline page stands in instead of another load.
    for pid in web_processes(env.proc.pid):
        os.kill(pid, signal.SIGKILL)
    time.sleep(3)
    check(len(env.server.seen("/cue/")) == 4, f"no fifth load: {len(env.server.seen('/cue/'))}")
    check(env.proc.poll() is None, "the program runs on")


CASES = {
    "web_process_crash_recovery": (case_web_process_crash_recovery, {"jack": True, "pulse": True}),
}
