"""End-to-end cases of Web MIDI as pages get it: the interfaces, listener options, unplugged and replugged
devices over JACK, and the web-platform-tests' Web MIDI checks run in the program and in Chromium."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from harness import HOST_IP, HERE, JackPeer, _stop, _wait_for, check, outcome_json

# name -> (parent interface, expression for an object of it or None, constructible). The page evaluates each
# row; the case compares the whole table.
INTERFACES = {
    "MIDIAccess": ("EventTarget", "access", False),
    "MIDIPort": ("EventTarget", None, False),
    "MIDIInput": ("MIDIPort", "input", False),
    "MIDIOutput": ("MIDIPort", "output", False),
    "MIDIInputMap": (None, "access.inputs", False),
    "MIDIOutputMap": (None, "access.outputs", False),
    "MIDIMessageEvent": ("Event", "new MIDIMessageEvent('midimessage', { data: new Uint8Array([0x90, 1, 2]) })", True),
    "MIDIConnectionEvent": ("Event", "new MIDIConnectionEvent('statechange', { port: input })", True),
}

OPEN_DEVICE = """
    const find = (map, name) => [...map.values()].find((p) => p.name === name);
    await ctl('peer', 'cmd=start');
    await until(() => find(access.inputs, 'cuepad:out') && find(access.outputs, 'cuepad:in'), 10000);
    const input = find(access.inputs, 'cuepad:out'), output = find(access.outputs, 'cuepad:in');
    const received = async (n) => {
      let got = [];
      for (let i = 0; i < 100 && got.length < n; i++) { got = await ctl('peer', 'cmd=received'); await sleep(50); }
      return got;
    };
"""


def case_webmidi_interfaces_over_jack(env, version):
    # The interface objects as a page sees them; writes to attributes change nothing; a page's own handler
    # chained in front still gets every message.
    rows = json.dumps({k: [v[0], v[1], v[2]] for k, v in INTERFACES.items()})
    out = env.run(f"""
        const raw = [];
        const prev = window.__macMidi._in;
        window.__macMidi._in = function (id, bytes) {{ raw.push([id, ...bytes]); return prev.apply(this, arguments); }};
        const access = await navigator.requestMIDIAccess();
        {OPEN_DEVICE}
        const r = {{ table: {{}} }};
        for (const [name, [parent, expr, constructible]] of Object.entries({rows})) {{
          const cls = window[name];
          const row = {{ defined: typeof cls === 'function' }};
          if (row.defined) {{
            const up = parent ? window[parent] : null;
            row.chain = Object.getPrototypeOf(cls) === (up || Function.prototype)
              && Object.getPrototypeOf(cls.prototype) === (up ? up.prototype : Object.prototype);
            row.protoClass = Object.prototype.toString.call(cls.prototype);
            try {{ new cls('statechange'); row.constructible = true; }} catch (e) {{ row.constructible = e.name; }}
            if (expr) {{
              const object = eval(expr);
              row.instance = object instanceof cls && (!up || object instanceof up);
              row.classString = Object.prototype.toString.call(object);
              row.ownKeys = Object.keys(object);
            }}
          }}
          r.table[name] = row;
        }}
        r.eventBase = [new MIDIConnectionEvent('x') instanceof Event, new MIDIMessageEvent('x').data];
        r.request = [typeof Navigator.prototype.requestMIDIAccess, Object.hasOwn(navigator, 'requestMIDIAccess')];
        // Writes to attributes: ignored (sloppy), refused (strict); the port goes on as it was.
        output.state = 'x'; output.connection = 'closed'; output.id = 'o1'; input.state = 'disconnected';
        access.sysexEnabled = true;
        r.strict = (() => {{ 'use strict'; try {{ output.state = 'x'; return 'no error'; }} catch (e) {{ return e.name; }} }})();
        r.after = [output.state, output.id, input.state, access.sysexEnabled];
        output.send([0x90, 60, 100]);
        try {{ output.send([0xF0, 1, 0xF7]); r.sysex = 'sent'; }} catch (e) {{ r.sysex = e.name; }}
        r.received = await received(1);
        // The chained page handler and the port both get every message.
        const got = [];
        input.onmidimessage = (e) => got.push(Array.from(e.data));
        raw.length = 0;
        await ctl('peer', 'cmd=send&hex=903c64,b00740,f8,803c00');
        await until(() => got.length >= 4, 5000);
        await sleep(200);
        r.got = got;
        r.raw = raw.filter((c) => c[0] === input.id).flatMap((c) => c.slice(1));
        return r;
    """, timeout=60)
    r = outcome_json(out)
    for name, (_, expr, constructible) in INTERFACES.items():
        row = r["table"][name]
        want = {"defined": True, "chain": True, "protoClass": f"[object {name}]",
                "constructible": True if constructible else "TypeError"}
        if expr:
            # Events have their unforgeable isTrusted as their own, as every Event does.
            want.update({"instance": True, "classString": f"[object {name}]",
                         "ownKeys": ["isTrusted"] if constructible else []})
        check(row == want, f"{name}: {row}, wanted {want}")
    check(r["eventBase"] == [True, None], r)
    check(r["request"] == ["function", False], r)
    check(r["strict"] == "TypeError", r)
    check(r["after"][0] == "connected" and r["after"][1].startswith("o") and r["after"][1] != "o1"
          and r["after"][2:] == ["connected", False], f"attributes as they were: {r['after']}")
    check(r["sysex"] == "InvalidAccessError", r)
    check(r["received"] == ["903c64"], f"the port still sends: {r['received']}")
    check(r["got"] == [[0x90, 60, 100], [0xB0, 7, 64], [0xF8], [0x80, 60, 0]], r["got"])
    check(r["raw"] == [0x90, 60, 100, 0xB0, 7, 64, 0xF8, 0x80, 60, 0],
          f"the page's handler in front got every byte: {r['raw']}")


def case_webmidi_listener_options_over_jack(env, version):
    # "MIDI learn" takes the next message only (once), a signal removes its listener, passive ones run,
    # and one handler shared by two devices tells them apart by currentTarget.
    out = env.run(f"""
        const access = await navigator.requestMIDIAccess();
        {OPEN_DEVICE}
        const changes = [];
        access.addEventListener('statechange', (e) => changes.push(e.port.name), {{ once: true }});
        await ctl('peer', 'name=padtwo&cmd=start');
        await until(() => find(access.inputs, 'padtwo:out') && find(access.outputs, 'padtwo:in'), 10000);
        const two = find(access.inputs, 'padtwo:out');
        const r = {{}};
        const log = [], from = [];
        input.addEventListener('midimessage', (e) => log.push('learn ' + e.data[1]), {{ once: true }});
        const stop = new AbortController();
        input.addEventListener('midimessage', (e) => log.push('signal ' + e.data[1]), {{ signal: stop.signal }});
        input.addEventListener('midimessage', (e) => log.push('passive ' + e.data[1]), {{ passive: true }});
        const shared = function (e) {{
          from.push([e.currentTarget.name, this === e.currentTarget, e.target === e.currentTarget,
                     e instanceof MIDIMessageEvent && e instanceof Event, e.constructor.name, e.data[1]]);
        }};
        input.addEventListener('midimessage', shared);
        two.addEventListener('midimessage', shared);
        r.opened = [input.connection, two.connection];
        await ctl('peer', 'cmd=send&hex=903c64');
        await until(() => log.length >= 3, 5000);
        stop.abort();
        await ctl('peer', 'cmd=send&hex=903d64');
        await ctl('peer', 'name=padtwo&cmd=send&hex=903e64');
        await until(() => from.length >= 3, 5000);
        await sleep(200);
        r.log = log; r.from = from; r.changes = changes;
        return r;
    """, timeout=60)
    r = outcome_json(out)
    check(r["opened"] == ["open", "open"], f"a midimessage listener opens its port: {r['opened']}")
    check(r["log"] == ["learn 60", "signal 60", "passive 60", "passive 61"], f"once and signal: {r['log']}")
    check(r["from"] == [["cuepad:out", True, True, True, "MIDIMessageEvent", 60],
                        ["cuepad:out", True, True, True, "MIDIMessageEvent", 61],
                        ["padtwo:out", True, True, True, "MIDIMessageEvent", 62]], f"currentTarget: {r['from']}")
    check(len(r["changes"]) == 1 and r["changes"][0].startswith("padtwo:"), f"a once statechange listener: {r['changes']}")


def case_webmidi_unplug_and_replug_over_jack(env, version):
    # An unplugged device's ports leave the maps with statechange on the port and then the access; plugged
    # in again, the same objects return, open again, with their listeners, receiving without a new open().
    out = env.run(f"""
        const access = await navigator.requestMIDIAccess();
        {OPEN_DEVICE}
        const got = [];
        input.addEventListener('midimessage', (e) => got.push(Array.from(e.data)));
        output.send([0xF8]);
        await received(1);
        let events = [];
        const note = (where) => (e) => events.push([where, e.port.type, e.port.state, e.port.connection,
          (e.port.type === 'input' ? access.inputs : access.outputs).has(e.port.id),
          e.currentTarget === (where === 'access' ? access : e.port), e instanceof MIDIConnectionEvent]);
        access.onstatechange = note('access');
        input.onstatechange = note('port');
        output.addEventListener('statechange', note('port'));
        const r = {{ ids: [input.id, output.id] }};
        await ctl('peer', 'cmd=stop');
        await until(() => !access.inputs.has(input.id) && !access.outputs.has(output.id), 10000);
        await sleep(300);
        r.unplugged = {{
          events, state: [input.state, input.connection, output.state, output.connection],
          names: [...access.inputs.values(), ...access.outputs.values()].map((p) => p.name),
        }};
        try {{ output.send([0x90, 1, 1]); r.sendGone = 'sent'; }} catch (e) {{ r.sendGone = e.name; }}
        events = [];
        await ctl('peer', 'cmd=start');
        await until(() => access.inputs.has(input.id) && access.outputs.has(output.id), 10000);
        await sleep(300);
        r.replugged = {{
          events, state: [input.state, input.connection, output.state, output.connection],
          same: [access.inputs.get(input.id) === input, access.outputs.get(output.id) === output,
                 find(access.inputs, 'cuepad:out') === input],
        }};
        await ctl('peer', 'cmd=send&hex=b00740');
        await until(() => got.length >= 1, 5000);
        r.got = got;
        output.send([0x90, 1, 2]);
        r.received = await received(1);
        return r;
    """, timeout=60)
    r = outcome_json(out)
    u = r["unplugged"]
    by_type = lambda events, t: [e for e in events if e[1] == t]
    check(by_type(u["events"], "input") == [["port", "input", "disconnected", "pending", False, True, True],
                                            ["access", "input", "disconnected", "pending", False, True, True]],
          f"input unplugged: {u['events']}")
    check(by_type(u["events"], "output") == [["port", "output", "disconnected", "pending", False, True, True],
                                             ["access", "output", "disconnected", "pending", False, True, True]],
          f"output unplugged: {u['events']}")
    check(u["state"] == ["disconnected", "pending", "disconnected", "pending"], u)
    check(not any(n.startswith("cuepad") for n in u["names"]), f"gone from the maps: {u['names']}")
    check(r["sendGone"] == "InvalidStateError", r)
    p = r["replugged"]
    check(by_type(p["events"], "input") == [["port", "input", "connected", "open", True, True, True],
                                            ["access", "input", "connected", "open", True, True, True]],
          f"input back: {p['events']}")
    check(by_type(p["events"], "output") == [["port", "output", "connected", "open", True, True, True],
                                             ["access", "output", "connected", "open", True, True, True]],
          f"output back: {p['events']}")
    check(p["state"] == ["connected", "open", "connected", "open"] and p["same"] == [True, True, True], p)
    check(r["got"] == [[0xB0, 7, 64]], f"input after the replug, no new open(): {r['got']}")
    check(r["received"] == ["900102"], f"output after the replug: {r['received']}")


# ---- the web-platform-tests' Web MIDI checks, in the program and in Chromium ----
# The suite's non-manual files, each written as a group of tests/e2e/pages/cue/webmidi/suite.js.
SUITE_FILES = ["idlharness", "requestmidiaccess", "requestmidiaccess_false", "requestmidiaccess_true",
               "midiinputmap", "midioutputmap", "midiinput_onmidimessage", "midioutput_send"]
# What the program fails on purpose: receivedTime is no longer in the W3C Web MIDI API (events carry
# their time in timeStamp, as in browsers).
KNOWN = {("midiinput_onmidimessage", f"7.1 Attributes Test (MIDIMessageEvent Interface) (#{n})"): "receivedTime"
         for n in range(8)}


def _suite_root(env):
    """The harness and the IDL, fetched into the build tree by the fixture e2e.webmidi_suite_harness."""
    root = os.path.join(os.path.dirname(env.bundle), "webmidi-suite", "node_modules")
    check(os.path.isfile(os.path.join(root, "wpt-runner", "testharness", "testharness.js")),
          f"the suite's harness is not in {root} (the fixture fetches it with npm)")
    return root


def _serve_suite(env):
    root = _suite_root(env)
    files = {
        "/resources/testharness.js": os.path.join(root, "wpt-runner", "testharness", "testharness.js"),
        "/resources/idlharness.js": os.path.join(root, "wpt-runner", "testharness", "idlharness.js"),
        "/resources/WebIDLParser.js": os.path.join(root, "wpt-runner", "testharness", "webidl2", "lib", "webidl2.js"),
        "/resources/testharnessreport.js": os.path.join(HERE, "pages", "cue", "webmidi", "report.js"),
        "/interfaces/webmidi.idl": os.path.join(root, "@webref", "idl", "webmidi.idl"),
        "/interfaces/html.idl": os.path.join(root, "@webref", "idl", "html.idl"),
        "/interfaces/dom.idl": os.path.join(root, "@webref", "idl", "dom.idl"),
        "/interfaces/permissions.idl": os.path.join(root, "@webref", "idl", "permissions.idl"),
    }
    for path, file in files.items():
        kind = "text/javascript; charset=utf-8" if file.endswith(".js") else "text/plain; charset=utf-8"
        env.server.routes[path] = lambda h, q, file=file, kind=kind: (200, kind, open(file, "rb").read())
    for group in SUITE_FILES:
        idl = ('<script src="/resources/WebIDLParser.js"></script><script src="/resources/idlharness.js"></script>'
               if group == "idlharness" else "")
        page = (f'<!doctype html><meta charset="utf-8"><title>webmidi {group}</title>'
                '<script src="/resources/testharness.js"></script><script src="/resources/testharnessreport.js"></script>'
                f'{idl}<script>window.SUITE_GROUP = "{group}";</script><script src="/cue/webmidi/suite.js"></script>'
                '<div id="log"></div>').encode()
        env.server.routes[f"/suite/{group}"] = lambda h, q, page=page: (200, "text/html; charset=utf-8", page)


def _in_program(env, group):
    env.server.routes["/cue/"] = env.server.routes[f"/suite/{group}"]
    out = env.run("""
        const end = Date.now() + 30000;
        while (!window.suiteResults && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
        return window.suiteResults || null;
    """, timeout=60)
    return outcome_json(out)


class Chromium:
    """Debian's Chromium, headless, driven over its DevTools pipe: the test server's origin is granted MIDI
    (with SysEx), as a user who answers the browser's question would, and each suite page opens in a tab."""

    def __init__(self, env):
        self.env = env
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=env.tmp)
        self.log = open(os.path.join(env.tmp, "chromium.log"), "ab")
        to_browser, self.commands = os.pipe()
        self.answers, from_browser = os.pipe()

        def pipes():        # the browser reads commands on descriptor 3 and answers on 4
            a, b = os.dup(to_browser), os.dup(from_browser)
            os.dup2(a, 3)
            os.dup2(b, 4)

        # The test server's certificate is the test authority's: this browser is told to take it on loopback.
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
             "--disable-extensions", "--ignore-certificate-errors", "--remote-debugging-pipe",
             f"--user-data-dir={self.profile}", "about:blank"],
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=pipes, close_fds=False, env=dict(os.environ, HOME=self.profile))
        os.close(to_browser)
        os.close(from_browser)
        self.replies = {}
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        granted = self.call("Browser.grantPermissions", {"origin": f"https://{HOST_IP}", "permissions": ["midi", "midiSysex"]})
        check(granted is not None and "error" not in granted, f"Chromium did not grant MIDI: {granted}")

    def _read(self):
        buffer = b""
        while True:
            try:
                chunk = os.read(self.answers, 65536)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while b"\0" in buffer:
                message, buffer = buffer.split(b"\0", 1)
                try:
                    value = json.loads(message)
                except ValueError:
                    continue
                if "id" in value:
                    self.replies[value["id"]] = value

    def call(self, method, params):
        self.next_id += 1
        n = self.next_id
        os.write(self.commands, json.dumps({"id": n, "method": method, "params": params}).encode() + b"\0")
        return _wait_for(lambda: self.replies.get(n), 30)

    def run(self, group):
        before = len(self.env.server.posted)
        self.call("Target.createTarget", {"url": f"https://{HOST_IP}/suite/{group}"})
        found = _wait_for(lambda: next((p for p in self.env.server.posted[before:] if p and p.get("group") == group),
                                       None), 60)
        check(found, f"Chromium gave no results for {group}")
        return found["results"]

    def stop(self):
        try:
            os.write(self.commands, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        _stop(self.proc)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)      # its own helpers, in the session it leads
        except ProcessLookupError:
            pass
        for fd in (self.commands, self.answers):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()


def _table(program, chromium):
    rows = []
    for group in SUITE_FILES:
        names = list(dict.fromkeys([t["name"] for t in program[group]["tests"]] + [t["name"] for t in chromium[group]["tests"]]))
        status = lambda res, n: next((t["status"] for t in res[group]["tests"] if t["name"] == n), "-")
        for n in names:
            rows.append((group, n, status(program, n), status(chromium, n)))
    return rows


def case_webmidi_suite_against_chromium(env, version):
    # Every test Chromium passes here passes in the program; every test that needs a device passes with
    # the JACK device, but those named in KNOWN.
    if not shutil.which("chromium"):
        raise AssertionError("chromium is not installed (scripts/install-deps installs it)")
    _serve_suite(env)
    exe = os.path.join(os.path.dirname(env.bundle), "jack_peer")
    env.peers["cuepad"] = JackPeer(exe, env.jack.name, "cuepad")
    program, chromium = {}, {}
    for group in SUITE_FILES:
        program[group] = _in_program(env, group)
        check(program[group], f"the program gave no results for {group}")
    sent = list(env.peers["cuepad"].received)
    browser = Chromium(env)
    try:
        for group in SUITE_FILES:
            chromium[group] = browser.run(group)
    finally:
        browser.stop()
    rows = _table(program, chromium)
    lines = ["| file | test | Orvell | Chromium |", "|---|---|---|---|"]
    lines += [f"| {g} | {n.replace('|', '/')} | {p} | {c} |" for g, n, p, c in rows]
    count = lambda col, value: sum(1 for r in rows if r[col] == value)
    summary = (f"{len(rows)} tests: Orvell passes {count(2, 'PASS')}, Chromium passes {count(3, 'PASS')}; "
               f"harness: " + ", ".join(f"{g} {program[g]['harness']}/{chromium[g]['harness']}" for g in SUITE_FILES))
    table = "\n".join(lines + ["", summary])
    folder = os.path.join(os.path.dirname(env.bundle), "webmidi-suite")
    with open(os.path.join(folder, "table.md"), "w") as f:
        f.write(table + "\n")
    with open(os.path.join(folder, "results.json"), "w") as f:
        json.dump({"program": program, "chromium": chromium}, f, indent=1, ensure_ascii=False)
    print(table, flush=True)
    worse = [(g, n, p) for g, n, p, c in rows if c == "PASS" and p != "PASS"]
    check(not worse, f"Chromium passes these and the program does not: {worse}")
    failing = [(g, n, p) for g, n, p, c in rows if p != "PASS" and (g, n) not in KNOWN]
    check(not failing, f"the program fails: {failing}")
    for g in SUITE_FILES:
        check(program[g]["harness"] == "OK", f"{g}: the harness ended {program[g]['harness']} {program[g]['harnessMessage']}")
    # What the send file played reached the device: a program change before each of its 16 notes.
    # Time-stamped sends of one test may land after the next test's first ones: count, do not order.
    played = [h for h in sent if h != "c001"]
    ons, offs = [h for h in played if h.startswith("90")], [h for h in played if h.startswith("80")]
    check(sent.count("c001") >= 16 and ons and offs and "903c7f" in ons and "803c7f" in offs,
          f"the device got the sends: {sent[:8]}")


DEMO = os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo", "www", "cue")


def case_demo_midi_panel_lists_connected_devices(env, version):
    # The bundled demo's MIDI panel, served as the start page: a device shows while it is plugged in, and
    # goes from the panel's table and output menu when it is unplugged.
    kinds = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css"}
    for name in os.listdir(DEMO):
        file = os.path.join(DEMO, name)
        if os.path.isfile(file) and os.path.splitext(name)[1] in kinds:
            route = lambda h, q, file=file: (200, kinds[os.path.splitext(file)[1]], open(file, "rb").read())
            env.server.routes["/cue/" + name] = route
            if name == "index.html":
                env.server.routes["/cue/"] = route
    out = env.run("""
        const ctl = async (action, query) => (await fetch('/ctl/' + action + '?' + query)).json();
        const until = async (cond, ms) => { const end = Date.now() + ms; while (!cond() && Date.now() < end) await new Promise((r) => setTimeout(r, 20)); return cond(); };
        const rows = () => [...document.querySelectorAll('#endpoints tr')].slice(1).map((tr) => [...tr.cells].map((c) => c.textContent).slice(tr.cells.length > 1 ? 1 : 0).join(' '));
        const options = () => [...document.querySelectorAll('#midiOut option')].map((o) => o.textContent);
        const has = () => rows().some((r) => r.startsWith('cuepad'));
        // The panel listens to every input it lists: it shows the input "open" once its open is through.
        const settled = () => rows().length >= 2 && rows().some((r) => r === 'cuepad:out input open');
        const r = {};
        await ctl('peer', 'cmd=start');
        await until(settled, 10000);
        r.plugged = [rows().sort(), options()];
        await ctl('peer', 'cmd=stop');
        await until(() => !has(), 10000);
        await new Promise((res) => setTimeout(res, 300));
        r.unplugged = [rows(), options()];
        await ctl('peer', 'cmd=start');
        await until(settled, 10000);
        r.back = [rows().sort(), options()];
        return r;
    """, timeout=60)
    r = outcome_json(out)
    plugged = [["cuepad:in output closed", "cuepad:out input open"], ["cuepad:in"]]
    check(r["plugged"] == plugged, f"plugged in: {r['plugged']}")
    check(r["unplugged"] == [["no MIDI devices"], []], f"unplugged: {r['unplugged']}")
    check(r["back"] == plugged, f"plugged in again: {r['back']}")


def _serve_libraries(env):
    root = _suite_root(env)
    for path, file in {"/lib/webmidi.js": os.path.join(root, "webmidi", "dist", "iife", "webmidi.iife.js"),
                       "/lib/JZZ.js": os.path.join(root, "jzz", "javascript", "JZZ.js")}.items():
        env.server.routes[path] = lambda h, q, file=file: (200, "text/javascript; charset=utf-8", open(file, "rb").read())


def case_midi_libraries_over_jack(env, version):
    # Two MIDI libraries written for browsers (WEBMIDI.js and JZZ, from the npm registry at test time) on
    # the program's Web MIDI: notes, control changes and SysEx both ways, byte for byte; an unplugged device
    # leaves their device lists, and WEBMIDI.js's input keeps its listeners when the device comes back.
    _serve_libraries(env)
    out = env.run(f"""
        const load = (src) => new Promise((res, rej) => {{
          const s = document.createElement('script'); s.src = src; s.onload = res; s.onerror = rej; document.head.append(s);
        }});
        await load('/lib/webmidi.js');
        await load('/lib/JZZ.js');
        const r = {{}};
        await ctl('peer', 'cmd=start');
        const WebMidi = window.WebMidi;
        await WebMidi.enable({{ sysex: true }});
        await until(() => WebMidi.getInputByName('cuepad:out') && WebMidi.getOutputByName('cuepad:in'), 10000);
        const wIn = WebMidi.getInputByName('cuepad:out'), wOut = WebMidi.getOutputByName('cuepad:in');
        const w = [];
        wIn.addListener('noteon', (e) => w.push(['noteon', e.note.number, e.rawValue === undefined ? e.note.rawAttack : e.rawValue]));
        wIn.addListener('controlchange', (e) => w.push(['cc', e.controller.number, e.rawValue]));
        wIn.addListener('sysex', (e) => w.push(['sysex', ...e.data]));
        const jzzEngine = await new Promise((res, rej) => JZZ({{ sysex: true }}).or(rej).and(function () {{ res({{ it: this }}); }}));
        const engine = jzzEngine.it;
        r.jzzEngine = engine.info().engine;
        const jin = (await new Promise((res, rej) => engine.openMidiIn('cuepad:out').or(rej).and(function () {{ res({{ it: this }}); }}))).it;
        const jout = (await new Promise((res, rej) => engine.openMidiOut('cuepad:in').or(rej).and(function () {{ res({{ it: this }}); }}))).it;
        const j = [];
        jin.connect((msg) => j.push(Array.from(msg)));
        await ctl('peer', 'cmd=send&hex=903c64,b00740,f07d010203f7');
        await until(() => w.length >= 3 && j.length >= 3, 5000);
        r.webmidiIn = w.slice(); r.jzzIn = j.slice();
        wOut.send([0x90, 62, 90]);
        wOut.sendSysex(0x7D, [1, 2, 3]);
        jout.send([0xB0, 1, 2]);
        jout.send([0xF0, 0x7D, 4, 5, 0xF7]);
        let got = [];
        for (let i = 0; i < 100 && got.length < 4; i++) {{ got = await ctl('peer', 'cmd=received'); await sleep(50); }}
        r.sent = got;
        await ctl('peer', 'cmd=stop');
        await until(() => !WebMidi.getInputByName('cuepad:out'), 10000);
        await sleep(300);
        r.webmidiGone = [WebMidi.inputs.map((i) => i.name), WebMidi.outputs.map((o) => o.name)];
        engine.refresh();
        r.jzzGone = [engine.info().inputs.map((i) => i.name), engine.info().outputs.map((o) => o.name)];
        await ctl('peer', 'cmd=start');
        await until(() => WebMidi.getInputByName('cuepad:out'), 10000);
        await sleep(300);
        r.sameInput = WebMidi.getInputByName("cuepad:out") === wIn;
        r.wrappers = WebMidi.inputs.filter((i) => i.name === 'cuepad:out').length;
        w.length = 0;
        await ctl('peer', 'cmd=send&hex=903e40');
        await until(() => w.length >= 1, 5000);
        r.webmidiBack = w.slice();
        return r;
    """, timeout=90)
    r = outcome_json(out)
    check(r["jzzEngine"] == "webmidi", f"JZZ runs on the page's Web MIDI: {r['jzzEngine']}")
    check(r["webmidiIn"] == [["noteon", 60, 100], ["cc", 7, 64], ["sysex", 0xF0, 0x7D, 1, 2, 3, 0xF7]], r["webmidiIn"])
    check(r["jzzIn"] == [[0x90, 60, 100], [0xB0, 7, 64], [0xF0, 0x7D, 1, 2, 3, 0xF7]], r["jzzIn"])
    check(r["sent"] == ["903e5a", "f07d010203f7", "b00102", "f07d0405f7"], f"the device got: {r['sent']}")
    gone = lambda lists: not any(n.startswith("cuepad") for names in lists for n in names)
    check(gone(r["webmidiGone"]), f"WEBMIDI.js lists the unplugged device: {r['webmidiGone']}")
    check(gone(r["jzzGone"]), f"JZZ lists the unplugged device: {r['jzzGone']}")
    check(r["sameInput"] and r["wrappers"] == 1 and r["webmidiBack"] == [["noteon", 62, 64]], f"after the replug: {r}")


CASES = {
    "webmidi_interfaces_over_jack": (case_webmidi_interfaces_over_jack, {"jack": True}),
    "webmidi_listener_options_over_jack": (case_webmidi_listener_options_over_jack, {"jack": True}),
    "webmidi_unplug_and_replug_over_jack": (case_webmidi_unplug_and_replug_over_jack, {"jack": True}),
    "webmidi_suite_against_chromium": (case_webmidi_suite_against_chromium, {"jack": True}),
    "demo_midi_panel_lists_connected_devices": (case_demo_midi_panel_lists_connected_devices, {"jack": True}),
    "midi_libraries_over_jack": (case_midi_libraries_over_jack, {"jack": True}),
}
