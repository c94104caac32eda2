"""End-to-end cases of show-time robustness: what a show page does that once lost data or left it waiting."""
import os
import socket
import ssl
import threading
import time

import harness
from harness import JackPeer, check, outcome_json


def _sysex(n, seed):
    """A SysEx message of n bytes in total, F0 ... F7, with data bytes that show their position."""
    return bytes([0xF0] + [(seed + i) & 0x7F for i in range(n - 2)] + [0xF7])


def case_midi_long_sysex_and_whole_events_over_jack(env, version):
    # The page chains its own __macMidi._in in front of Web MIDI (as show pages do); a device sends SysEx
    # longer than one packet; the page sends several messages at once and a long SysEx in 256-byte pieces.
    long1, long2 = _sysex(300, 1), _sysex(4000, 2)
    out = env.run(f"""
        const raw = [];
        const prev = window.__macMidi._in;
        window.__macMidi._in = function (id, bytes, t) {{
          raw.push([id, bytes.length, bytes[0], bytes[bytes.length - 1]]);
          return prev.apply(this, arguments);
        }};
        const access = await navigator.requestMIDIAccess({{ sysex: true }});
        await ctl('peer', 'cmd=start');
        const find = (map, name) => [...map.values()].find((p) => p.name === name);
        await until(() => find(access.inputs, 'cuepad:out') && find(access.outputs, 'cuepad:in'), 10000);
        const input = find(access.inputs, 'cuepad:out'), output = find(access.outputs, 'cuepad:in');
        const got = [];
        input.onmidimessage = (e) => got.push(Array.from(e.data));
        await ctl('peer', 'cmd=send&hex={long1.hex()}');
        await ctl('peer', 'cmd=send&hex={long2.hex()}');
        await until(() => got.length >= 2, 10000);
        await sleep(300);   // anything doubled would show by now
        const r = {{}};
        r.raw = raw.filter((c) => c[0] === input.id);
        r.got = got.map((m) => [m.length, m[0], m[m.length - 1], m.slice(1, 4)]);
        // Several complete messages in one send, then a long SysEx through Web MIDI (posted in pieces).
        post('midi', {{ op: 'send', id: output.id, data: [0x90, 60, 100, 0x80, 60, 0, 0xF8] }});
        output.send(new Uint8Array({list(_sysex(600, 3))}));
        let received = [];
        for (let i = 0; i < 100 && received.length < 4; i++) {{ received = await ctl('peer', 'cmd=received'); await sleep(50); }}
        r.received = received.map((h) => h.length > 16 ? [h.length / 2, h.slice(0, 8)] : h);
        return r;
    """, timeout=90)
    r = outcome_json(out)
    check(r["raw"] == [[r["raw"][0][0], 300, 0xF0, 0xF7], [r["raw"][0][0], 4000, 0xF0, 0xF7]] if r["raw"] else False,
          f"one _in call per event, every byte: {str(r['raw'])[:400]}")
    check(r["got"] == [[300, 0xF0, 0xF7, [1, 2, 3]], [4000, 0xF0, 0xF7, [2, 3, 4]]],
          f"Web MIDI gets each SysEx once and whole: {r['got']}")
    check(r["received"] == ["903c64", "803c00", "f8", [600, "f0030405"]],
          f"one JACK event per message, the SysEx whole: {r['received']}")


def case_midi_names_that_are_not_utf8(env, version):
    # A device whose client name holds a byte that is not UTF-8 must not hide the others or the list.
    exe = os.path.join(os.path.dirname(env.bundle), "jack_peer")
    env.peers["odd"] = JackPeer(exe, env.jack.name, "odd\udcffpad")   # argv byte 0xFF
    env.peers["plain"] = JackPeer(exe, env.jack.name, "plainpad")
    out = env.run("""
        const lists = [];
        const prev = window.__macMidi._list;
        window.__macMidi._list = (records) => { lists.push(records); return prev(records); };
        post('midi', { op: 'list' });
        await until(() => lists.length >= 1, 10000);
        return { names: lists[0].map((r) => r.name).sort() };
    """, timeout=60)
    r = outcome_json(out)
    check("odd\ufffdpad:out" in r["names"] and "plainpad:out" in r["names"], r)


def case_audio_source_removed_during_capture(env, version):
    # A sound source that goes away during a capture: its blocks stop (no made-up silence, and never some
    # other device's sound), it leaves "audioInputs", starting it again says it is not connected, and once
    # it is back it can be captured again.
    out = env.run("""
        const pcm = [];
        window.__macAudio = { _pcm: (key, b64) => pcm.push(key) };
        const count = (key) => pcm.filter((k) => k === key).length;
        const r = {};
        r.start = await ask('micStart', { key: 'e', uid: 'interface', ch: 0, n: 2 });
        await until(() => count('e') >= 20, 10000);
        r.flowing = count('e') >= 20;
        r.unload = await ctl('pactl', 'args=unload-module module-remap-source');
        await sleep(500);
        const settled = count('e');
        await sleep(1000);
        r.grewAfterRemoval = count('e') - settled;
        r.list = (await ask('audioInputs')).result.map((d) => d.uid);
        r.again = await ask('micStart', { key: 'e', uid: 'interface' });
        r.load = await ctl('pactl', 'args=load-module module-remap-source source_name=interface master=eight.monitor channels=8');
        await sleep(300);
        for (let i = 0; i < 50; i++) {
          r.back = await ask('micStart', { key: 'e', uid: 'interface', n: 2 });
          if (r.back.result) break;
          await sleep(100);
        }
        const before = count('e');
        await until(() => count('e') >= before + 10, 10000);
        r.flowsAgain = count('e') >= before + 10;
        return r;
    """, timeout=90)
    r = outcome_json(out)
    check("result" in r["start"] and r["flowing"], r)
    check(r["unload"] == 0 and r["grewAfterRemoval"] == 0, f"no blocks once the source is gone: {r}")
    check("interface" not in r["list"], r["list"])
    check(r["again"] == {"error": "그 장치가 지금 연결돼 있지 않아요"}, r["again"])
    check(r["load"] == 0 and "result" in r["back"] and r["flowsAgain"], f"captured again once it is back: {r}")


class SilentServer:
    """The server's address taken by a listener that completes the TLS handshake, reads the request and
    never answers. `closed` holds, per connection, the monotonic time the program gave it up (None while
    held)."""

    def __init__(self, env):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((harness.HOST_IP, 443))
        self.listener.listen(16)
        self.held, self.requested, self.closed, self.lines = [], [], [], []
        self.stop = threading.Event()
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(env.server.cert, env.server.key)
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _hold(self, conn, n):
        try:
            conn.settimeout(180)
            wrapped = self.tls.wrap_socket(conn, server_side=True)
            self.held.append(wrapped)
            first = wrapped.recv(65536)
            if first:
                self.requested[n] = time.monotonic()
                self.lines[n] = first.split(b"\r\n", 1)[0].decode(errors="replace")
            while wrapped.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass
        self.closed[n] = time.monotonic()

    def _accept(self):
        self.listener.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn = self.listener.accept()[0]
            except socket.timeout:
                continue
            except OSError:
                return
            self.held.append(conn)
            self.requested.append(None)
            self.closed.append(None)
            self.lines.append(None)
            threading.Thread(target=self._hold, args=(conn, len(self.closed) - 1), daemon=True).start()

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.listener.close()
        for c in self.held:
            try:
                c.close()
            except OSError:
                pass


def case_start_page_that_never_answers(env, version):
    # The server accepts the connection and then says nothing: after the start page's time limit the
    # offline page stands in, with its retry button, instead of a blank window for ever.
    silent = SilentServer(env)
    try:
        env.launch("""
            const button = document.querySelector('button');
            return { text: document.body.innerText, button: button && button.textContent };
        """, quit=False)
        out = env.wait_outcome(120)
        check(out is not None, "no offline page after the start page's time limit")
        r = outcome_json(out)
        check("Orvell에 연결하지 못했어요" in r["text"] and r["button"] == "다시 해 보기", r)
        check("timed out" in r["text"], f"the time limit is what ended the wait: {r['text']}")
        check(len(silent.held) >= 1, "the program did connect to the silent server")
    finally:
        silent.close()


def case_reload_from_the_offline_page_has_the_time_limit(env, version):
    # The server is down at launch: the offline page. The venue's server then comes back hung (it takes the
    # request and never answers) and the operator reloads: the reload is the start page's load again, with
    # its time limit, so the program gives the request up and the offline page stands in once more.
    env.launch("return document.body.innerText;", quit=False)
    out = env.wait_outcome(60)
    check(out is not None and "Orvell에 연결하지 못했어요" in out, f"the offline page: {out!r}")
    silent = SilentServer(env)
    try:
        main = harness._wait_for(env.main_window, 10)
        check(main, "the main window")
        env.xdotool("windowactivate", "--sync", main)
        env.xdotool("key", "--clearmodifiers", "ctrl+alt+r")
        # The start page's request, not the update check's (which has its own 15 s limit).
        start = lambda: [n for n, line in enumerate(silent.lines) if line and line.startswith("GET /cue/ ")]
        asked = harness._wait_for(start, 20, 0.1)
        check(asked, f"the reload asked the server for the start page: {silent.lines}")
        n = asked[0]
        check(harness._wait_for(lambda: silent.closed[n], 100, 0.2), "the reload was never given up: no time limit")
        waited = silent.closed[n] - silent.requested[n]
        check(50 <= waited <= 80, f"given up after the start page's time limit: {waited:.1f} s; "
              f"{list(zip(silent.lines, silent.requested, silent.closed))}")
    finally:
        silent.close()
    # The offline page stands in again, and its reload goes to the start page once the server answers.
    env.server.start()
    time.sleep(2)
    env.xdotool("key", "--clearmodifiers", "ctrl+alt+r")
    check(harness._wait_for(lambda: env.server.seen("/cue/"), 20), "the reload from it loads the start page")
    check(env.proc.poll() is None, "still running")


def case_unpaired_surrogates_still_get_answers(env, version):
    # Strings cut inside an emoji, as the engine hands them over: every op that answers still answers.
    out = env.run(r"""
        const cut = '🎭 Gala'.slice(1);          // starts with a lone low surrogate
        const half = 'Act 1 🎭'.slice(0, -1);    // ends with a lone high surrogate
        const r = {};
        r.pin = await ask('pin', { on: true, note: half });
        r.read = await ask('readFile', { key: cut, off: 0, len: 4 });
        r.mic = await ask('micStart', { key: half });
        post('native', { op: 'title', t: half });
        await sleep(300);
        r.title = await ctl('titles');
        return r;
    """)
    r = outcome_json(out)
    check(r["pin"] == {"result": True}, r)
    check("error" in r["read"], r)
    check(r["mic"] == {"error": "소리 부품을 못 찾았어요"}, r)
    check("Orvell — Act 1 \ufffd" in r["title"], f"the title shows U+FFFD for the cut character: {r['title']}")


CASES = {
    "midi_long_sysex_and_whole_events_over_jack": (case_midi_long_sysex_and_whole_events_over_jack, {"jack": True}),
    "midi_names_that_are_not_utf8": (case_midi_names_that_are_not_utf8, {"jack": True}),
    "audio_source_removed_during_capture": (case_audio_source_removed_during_capture, {"pulse": True}),
    "audio_source_removed_during_capture_on_pipewire": (case_audio_source_removed_during_capture,
                                                        {"pulse": "pipewire"}),
    "start_page_that_never_answers": (case_start_page_that_never_answers, {"start_server": False}),
    "reload_from_the_offline_page_has_the_time_limit": (case_reload_from_the_offline_page_has_the_time_limit,
                                                         {"start_server": False}),
    "unpaired_surrogates_still_get_answers": (case_unpaired_surrogates_still_get_answers, {}),
}
