"""End-to-end cases of the road page callbacks take into the page: the page extension and the fallback."""
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import harness
from harness import check, outcome_json

MISSING_NOTE = "the page extension is missing"
EXTENSION = os.path.join("Resources", "web-extensions", "page_callbacks.so")

# The page counts datagrams, checks their order, and notices callbacks that ran together in one message:
# a promise reaction started by one callback has not run yet when the next callback starts.
FLOOD_SCRIPT = """
const s = { count: 0, expected: 0, outOfOrder: 0, together: 0 };
let reactionDue = false;
window.__macNet._udp = (host, port, b64) => {
  const b = atob(b64);
  const seq = b.charCodeAt(0) | (b.charCodeAt(1) << 8) | (b.charCodeAt(2) << 16) | (b.charCodeAt(3) << 24);
  if (seq !== s.expected) s.outOfOrder++;
  s.expected = seq + 1;
  s.count++;
  if (reactionDue) s.together++;
  reactionDue = true;
  Promise.resolve().then(() => { reactionDue = false; });
};
const r = { listen: await ask('udpListen', { port: %(port)d }) };
r.sent = await ctl('flood', 'port=%(port)d&total=%(total)d');
await until(() => s.count >= %(total)d, 180000);
r.replies = [];
for (let i = 0; i < 20; i++) r.replies.push(await ask('pin', { on: i %% 2 === 0 }));
return Object.assign(r, s);
"""


def _flood(port, total):
    """Numbered datagrams to the shell as fast as this process can send them."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    t0 = time.monotonic()
    for seq in range(total):
        data = struct.pack("<I", seq) + b"\x00" * 8
        while True:
            try:
                sock.sendto(data, ("127.0.0.1", port))
                break
            except BlockingIOError:
                time.sleep(0.0005)
    seconds = time.monotonic() - t0
    sock.close()
    return {"total": total, "rate": total / max(seconds, 1e-9)}


def _with_flood(env):
    env.add_control("flood", lambda q: _flood(int(q["port"]), int(q["total"])))


def _log(env):
    with open(os.path.join(env.tmp, "orvell.log"), errors="replace") as f:
        return f.read()


def _flood_case(env, executable=None, total=100000):
    _with_flood(env)
    port = env.control("free_port", {})
    out = env.run(FLOOD_SCRIPT % {"port": port, "total": total}, timeout=300, executable=executable)
    r = outcome_json(out)
    check(r["listen"] == {"result": "ok"}, r)
    check(r["count"] == total and r["outOfOrder"] == 0,
          f"all {total} datagrams in order: got {r['count']}, {r['outOfOrder']} out of order (sent at {r['sent']['rate']:.0f}/s)")
    check(r["replies"] == [{"result": i % 2 == 0} for i in range(20)], f"replies after the flood: {r['replies']}")
    print(f"{total} datagrams sent at {r['sent']['rate']:.0f}/s; {r['together']} callbacks shared a message", flush=True)
    return r


def case_udp_flood_in_order(env, version):
    r = _flood_case(env)
    check(r["together"] > 0, "callbacks of one turn travelled together in the page extension's messages")
    check(MISSING_NOTE not in _log(env), "the page extension was found")


def case_page_callbacks_without_extension(env, version):
    # The bundle without its page extension: nothing can tell a page's frames apart, so no page message is
    # taken (the page has no handlers at all), and it is said once. Callbacks still go, one engine
    # evaluation per text: a file opened on the command line reaches the page.
    folder = tempfile.mkdtemp(prefix="orvell-noext-")
    try:
        bundle = os.path.join(folder, "Orvell.app")
        shutil.copytree(env.bundle, bundle, symlinks=True)
        os.remove(os.path.join(bundle, EXTENSION))
        show = os.path.join(env.tmp, "gala.cue")
        with open(show, "w") as f:
            f.write("cue 1\n")
        env.launch("""
            window.got = [];
            window.__macOpen = (list) => { got.push(list.map((f) => f.name)); window.key = list[0].key; return true; };
            await until(() => got.length > 0, 20000);
            // Media elements cannot play the streaming address: the page hears a media error.
            const v = document.createElement('video');
            document.body.appendChild(v);
            v.src = 'orvell-file://open/' + key;
            v.play().catch(() => {});
            await until(() => v.error, 15000);
            return { handlers: typeof window.webkit, got, media: v.error && v.error.code };
        """, quit=False, executable=os.path.join(bundle, "orvell"), args=[show])
        out = env.wait_outcome(60)
        check(out is not None, "no outcome:\n" + _log(env)[-2000:])
        r = json.loads(out)
        check(r["handlers"] == "undefined", f"no message handlers without the extension: {r}")
        check(r["got"] == [["gala.cue"]], f"the opened file reached the page: {r}")
        check(r["media"] in (2, 3, 4), f"media on the streaming address fail clearly: {r}")
        check(_log(env).count(MISSING_NOTE) == 1, "said once on standard error:\n" + _log(env)[-2000:])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _probe(env, folder):
    exe = os.path.join(os.path.dirname(env.bundle), "page_host_probe")
    r = subprocess.run([exe, folder], env=env.environment(), capture_output=True, text=True, timeout=180)
    lines = [line for line in r.stdout.splitlines() if line.startswith("{")]
    check(r.returncode == 0 and lines, f"probe: status {r.returncode}\n{r.stdout[-2000:]}\n{r.stderr[-2000:]}")
    return json.loads(lines[-1]), r.stderr


def _check_probe_results(p):
    check(p["loaded"] and p["answered"], p)
    got = {x["i"]: x["r"] for x in p["results"]}
    check(sorted(got) == list(range(8)), f"every completion answered once: {p['results']}")
    check(got[0]["ok"] and got[0]["isBool"] and got[0]["bool"], got[0])
    check(got[1]["ok"] and got[1]["isBool"] and not got[1]["bool"], got[1])
    check(not got[2]["ok"] and "refused" in got[2]["text"], f"a thrown error reaches the shell: {got[2]}")
    check(got[3]["ok"] and got[3]["isString"] and got[3]["text"] == "text", got[3])
    check(got[4]["ok"] and got[4]["isBool"] and not got[4]["bool"], f"no __macOpen: false: {got[4]}")
    check(got[5]["ok"] and got[5]["isBool"] and got[5]["bool"], f"__macOpen accepted: {got[5]}")
    check(got[6]["ok"] and not got[6]["isBool"], got[6])
    check(got[7]["ok"] and got[7]["text"] == "9", f"a stream callback's result: {got[7]}")
    forms = p["state"]["forms"]
    check(forms == [["127.0.0.1", "number", 8, "AQ=="], "text", ["127.0.0.1", "number", 13, "Ag=="],
                    ["art", "::1", "QUJD"], "lexical:kAA", ["res", 5, ["b64"], "QUJD", "object"],
                    ["midi", "i42", True, [144, 60, 100], "number", 1767225600123],
                    ["midi", "i42", True, [144, 60, 100], "number", 1767225600124],
                    ["midi", "i43", True, [176, 7, 127], "number", 5],
                    ["127.0.0.1", "number", 9, "Aw=="]],
          f"stream callbacks in order, the thrown one not stopping the rest, names resolved as the page "
          f"script would, no caller of the program's own: {forms}")
    check(p["reactionRan"], "a promise reaction ran without anything else happening in the page")
    print(f"a lone reaction ran {p['reactionMs']:.1f} ms after its text was handed over; a throw reads "
          f"{got[2]['text']!r}", flush=True)
    state = p["state"]
    check(state["seqLength"] == 1000 and state["seqInOrder"], f"1000 texts of one turn, in order: {state}")


def case_page_extension_probe(env, version):
    folder = os.path.join(env.bundle, "Resources", "web-extensions")
    p, _ = _probe(env, folder)
    check(p["installed"] and p["extension"], f"the extension said it is up: {p}")
    _check_probe_results(p)
    # The text that threw did not stop the ones after it in its message; the reaction that 'c' started ran
    # after the rest of that message, not between its texts.
    check(p["state"]["log"] == ["a", "b", "c", "d", "reaction", "e", "f"], p["state"]["log"])


def case_page_extension_probe_without_module(env, version):
    p, err = _probe(env, os.path.join(env.tmp, "no-such-folder"))
    check(not p["installed"] and not p["extension"], p)
    check(err.count(MISSING_NOTE) == 1, f"said once: {err[-1000:]}")
    _check_probe_results(p)
    check(p["state"]["log"] == ["a", "b", "c", "reaction", "d", "e", "f"], p["state"]["log"])


def case_page_process_runs_on_through_memory_checks(env, version):
    # The engine's page process measures its memory every 30 s unless told otherwise, on the page's own main
    # thread, by reading and parsing /proc/self/smaps: tens to hundreds of milliseconds in which no callback
    # reaches the page. Traced from a few seconds after launch for well over one such period, the page
    # process must never open that file. The polls it makes meanwhile show the trace saw the process.
    from cases_recovery import web_processes
    env.launch("return true;", quit=False)
    check(env.wait_outcome(60) is not None, "the page ran its script")
    pages = web_processes(env.proc.pid)
    check(pages, "a page process")
    traces = []
    for pid in pages:
        out = os.path.join(env.tmp, f"trace-{pid}")
        traces.append((out, subprocess.Popen(["strace", "-qq", "-f", "-e", "trace=openat,open,poll,ppoll",
                                              "-e", "signal=none", "-o", out, "-p", str(pid)],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
    try:
        time.sleep(40)
    finally:
        for _, tracer in traces:
            harness._stop(tracer)
    for out, _ in traces:
        with open(out, errors="replace") as f:
            calls = f.read()
        check("poll(" in calls, f"the trace saw the page process: {calls[-500:]!r}")
        opened = [line for line in calls.splitlines() if "smaps" in line]
        check(not opened, f"the page process stopped to read its memory map: {opened[:3]}")


CASES = {
    "udp_flood_in_order": (case_udp_flood_in_order, {}),
    "page_process_runs_on_through_memory_checks": (case_page_process_runs_on_through_memory_checks, {}),
    "page_callbacks_without_extension": (case_page_callbacks_without_extension, {}),
    "page_extension_probe": (case_page_extension_probe, {}),
    "page_extension_probe_without_module": (case_page_extension_probe_without_module, {}),
}
