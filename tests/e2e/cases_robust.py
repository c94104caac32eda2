"""End-to-end cases of show-time robustness: what a show page does that once lost data or left it waiting."""
import os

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


CASES = {
    "midi_long_sysex_and_whole_events_over_jack": (case_midi_long_sysex_and_whole_events_over_jack, {"jack": True}),
    "midi_names_that_are_not_utf8": (case_midi_names_that_are_not_utf8, {"jack": True}),
}
