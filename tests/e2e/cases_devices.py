"""End-to-end cases of the device services through the page: UDP, Art-Net, MIDI over JACK, audio capture."""
import harness
from harness import check, outcome_json

def case_udp_through_the_page(env, version):
    port, held, dest = (env.control("free_port", {}) for _ in range(3))
    env.control("bind", {"port": str(held)})        # held without reuse: unbindable for the shell
    env.control("bind", {"port": str(dest)})        # the shell sends here
    out = env.run(f"""
        const r = {{}};
        r.listen = await ask('udpListen', {{ port: {port} }});
        r.again = await ask('udpListen', {{ port: {port} }});
        r.from = await ctl('send', 'port={port}&data=0102,,03');   // an empty datagram in the middle
        await until(() => udp.length >= 2);
        r.udp = udp.slice();
        r.off = await ask('udpListen', {{ port: 0 }});
        r.held = await ask('udpListen', {{ port: {held} }});
        r.far = await ask('udpListen', {{ port: 70000 }});
        post('native', {{ op: 'udpSend', host: '127.0.0.1', port: {dest}, b64: 'AQI=' }});
        post('native', {{ op: 'udpSend', host: '127.0.0.1', port: {dest}, b64: 'AwQ=' }});
        post('native', {{ op: 'udpSend', host: 'localhost', port: {dest}, b64: 'BQ==' }});
        post('native', {{ op: 'udpSend', host: 'no-such-host.invalid', port: {dest}, b64: 'Bg==' }});
        post('native', {{ op: 'udpSend', host: '127.0.0.1', port: {dest}, b64: 'Bw==\\n' }});   // not base64: nothing
        post('native', {{ op: 'udpSend', host: '127.0.0.1', port: 65536, b64: 'CA==' }});     // outside: nothing
        r.got = await ctl('drain', 'port={dest}&ms=1000');
        return r;
    """)
    r = outcome_json(out)
    check(r["listen"] == {"result": "ok"} and r["again"] == {"result": "ok"}, r)
    check(r["udp"] == [["127.0.0.1", r["from"], "AQI="], ["127.0.0.1", r["from"], "Aw=="]], f"page got {r['udp']}")
    check(r["off"] == {"result": "off"}, r)
    check(r["held"]["result"].startswith("error: ") and len(r["held"]["result"]) > 7, r)
    check(r["far"]["result"].startswith("error: "), r)
    got = r["got"]
    check([g["hex"] for g in got if g["hex"] in ("0102", "0304")] == ["0102", "0304"], f"sends arrive in order: {got}")
    ports = {g["hex"]: g["port"] for g in got}
    check(ports["0102"] == ports["0304"], "one local port per destination key")
    check("05" in ports and ports["05"] != ports["0102"], f"'localhost' is another key with its own port: {got}")
    check(sorted(g["hex"] for g in got) == ["0102", "0304", "05"], f"nothing else was sent: {got}")


def case_art_net_through_the_page(env, version):
    out = env.run("""
        const r = {};
        r.open = await ask('artOpen');
        r.again = await ask('artOpen');
        r.ifaces = await ask('artIfaces');
        await ctl('send', 'port=6454&data=' + 'ab'.repeat(3000) + ',,0102');
        await until(() => art.length >= 2);
        r.art = art.map(([h, b]) => [h, b.length, b.slice(0, 8)]);
        await ctl('bind', 'port=6454&reuse=1&kind=v4');   // joins the reuse group: broadcasts reach it
        post('native', { op: 'artSend', host: 'localhost', b64: 'CQ==' });        // names are not looked up
        post('native', { op: 'artSend', host: '::1', b64: 'CQ==' });
        post('native', { op: 'artSend', host: '127.255.255.255', b64: 'AQI=' });
        r.got = await ctl('drain', 'port=6454&ms=800');
        return r;
    """)
    r = outcome_json(out)
    check(r["open"] == {"result": "ok"} and r["again"] == {"result": "ok"}, r)
    check(isinstance(r["ifaces"]["result"], list), r)
    for rec in r["ifaces"]["result"]:
        check(sorted(rec) == ["bc", "ip", "name"] and not rec["ip"].startswith("127."), rec)
    # 3000 bytes arrive as 2048 (2732 base64 characters); the empty datagram is skipped.
    check(r["art"] == [["127.0.0.1", 2732, "q6urq6ur"], ["127.0.0.1", 4, "AQI="]], r["art"])
    check([g["hex"] for g in r["got"]] == ["0102"], f"only the broadcast was sent: {r['got']}")


def case_art_net_port_taken(env, version):
    env.control("bind", {"port": "6454", "kind": "v4"})   # another program, without address reuse
    out = env.run("""
        const r = { open: await ask('artOpen') };
        post('native', { op: 'artSend', host: '127.0.0.1', b64: 'AQI=' });
        await sleep(300);
        return r;
    """)
    r = outcome_json(out)
    check(r["open"] == {"result": "error: 6454 번을 열지 못했어요 (다른 조명 프로그램이 쓰는 중?)"}, r)
    check(env.control("drain", {"port": "6454", "ms": "300"}) == [], "nothing sent without a socket")


def case_midi_over_jack(env, version):
    # The page uses standard Web MIDI; underneath, the shell's JACK client talks to a test device.
    out = env.run("""
        const access = await navigator.requestMIDIAccess({ sysex: true });
        const r = { before: [...access.inputs.values(), ...access.outputs.values()].map((p) => p.name) };
        const changes = [];
        access.onstatechange = (e) => changes.push(`${e.port.type} ${e.port.name} ${e.port.state}`);
        await ctl('peer', 'cmd=start');
        const find = (map, name) => [...map.values()].find((p) => p.name === name);
        await until(() => find(access.inputs, 'cuepad:out') && find(access.outputs, 'cuepad:in'), 5000);
        const input = find(access.inputs, 'cuepad:out'), output = find(access.outputs, 'cuepad:in');
        r.ids = [input && input.id, output && output.id];
        const got = [];
        input.onmidimessage = (e) => got.push(Array.from(e.data));
        // A note, running status, a clock inside a note, SysEx spread over two events.
        await ctl('peer', 'cmd=send&hex=903c64,3e65,90,f8,4064,f07e01,02f7');
        await until(() => got.length >= 5, 5000);
        r.got = got.slice();
        output.send([0x90, 60, 100]);
        output.send([0xF0, 0x7D, 1, 2, 3, 0xF7]);
        let received = [];
        await until(() => false, 300);
        for (let i = 0; i < 50 && received.length < 2; i++) { received = await ctl('peer', 'cmd=received'); await sleep(50); }
        r.received = received;
        await ctl('peer', 'cmd=stop');
        await until(() => input.state === 'disconnected', 5000);
        r.after = [input.state, output.state];
        // Plugged in again: the same port comes back and its input flows again.
        await ctl('peer', 'cmd=start');
        await until(() => input.state === 'connected', 5000);
        r.back = [input.state, find(access.inputs, 'cuepad:out') === input];
        await sleep(200);
        await ctl('peer', 'cmd=send&hex=b00740');
        await until(() => got.length >= 6, 5000);
        r.afterReplug = got.slice(5);
        r.changes = changes;
        return r;
    """, timeout=60)
    r = outcome_json(out)
    check(not any("cuepad" in n for n in r["before"]), r)
    check(r["ids"][0].startswith("i") and r["ids"][1].startswith("o"), r)
    check(r["got"] == [[0x90, 60, 100], [0x90, 62, 101], [0xF8], [0x90, 64, 100], [0xF0, 0x7E, 1, 2, 0xF7]],
          f"messages split as sent: {r['got']}")
    check(r["received"] == ["903c64", "f07d010203f7"], f"the device got the page's bytes: {r['received']}")
    check(r["after"] == ["disconnected", "disconnected"], r)
    check("input cuepad:out connected" in r["changes"] and "input cuepad:out disconnected" in r["changes"], r["changes"])
    check(r["back"] == ["connected", True], r)
    check(r["afterReplug"] == [[0xB0, 7, 64]], f"input after the replug: {r['afterReplug']}")


AUDIO_SCRIPT = """
const pcm = [];
window.__macAudio = { _pcm: (key, b64) => pcm.push([key, b64]) };
const of = (key) => pcm.filter((p) => p[0] === key);
const r = {};
r.list = (await ask('audioInputs')).result;
r.start = await ask('micStart', { key: 'm', n: 2 });
await until(() => of('m').length >= 1, 6000);
const c0 = of('m').length, t0 = performance.now();
await sleep(2000);
r.blocksPerSecond = (of('m').length - c0) / ((performance.now() - t0) / 1000);
const blocks = of('m').slice(-60).map((p) => p[1]);
r.lengths = [...new Set(blocks.map((b) => b.length))];
const left = [], right = [];
for (const b of blocks) {
  const s = atob(b);
  for (let i = 0; i < s.length; i += 4) {
    const v = (i2) => { let x = s.charCodeAt(i2) | (s.charCodeAt(i2 + 1) << 8); return x >= 32768 ? x - 65536 : x; };
    left.push(v(i)); right.push(v(i + 2));
  }
}
let crossings = 0;
for (let i = 1; i < left.length; i++) if ((left[i - 1] < 0) !== (left[i] < 0)) crossings++;
r.frequency = crossings / 2 / (left.length / 48000);
r.peak = Math.max(...left.map(Math.abs));
r.rightPeak = Math.max(...right.map(Math.abs));
r.ch2 = await ask('micStart', { key: 'x', ch: 2 });
r.ch1n4 = await ask('micStart', { key: 'y', ch: 1, n: 4 });
r.unknown = await ask('micStart', { key: 'z', uid: 'no-such-source' });
r.eight = await ask('micStart', { key: 'e', uid: 'interface', ch: 6, n: 2 });
await until(() => of('e').length >= 1, 6000);
r.twoAtOnce = of('e').length > 0 && of('m').length > c0;
r.eightLength = of('e').length ? of('e')[0][1].length : 0;
post('native', { op: 'micStop', key: 'm' });
await sleep(300);
const afterStop = of('m').length;
await sleep(600);
r.grewAfterStop = of('m').length - afterStop;
post('native', { op: 'micStopAll' });
await sleep(300);
const afterAll = pcm.length;
await sleep(600);
r.grewAfterStopAll = pcm.length - afterAll;
await ctl('pactl', 'args=set-default-source stereo.monitor');
r.noDefault = await ask('micStart', { key: 'q' });
r.video = (await ask('videoInputs')).result;
return r;
"""


def case_audio_capture(env, version):
    out = env.run(AUDIO_SCRIPT, timeout=90)
    r = outcome_json(out)
    by_uid = {d["uid"]: d for d in r["list"]}
    check(set(by_uid) == {"mic", "interface"}, f"monitors are not inputs: {r['list']}")
    check(by_uid["mic"] == {"uid": "mic", "name": "Test Mic", "mfr": "Acme", "model": "M2", "inCh": 2, "outCh": 0,
                            "rate": 48000, "def": True}, by_uid["mic"])
    check(by_uid["interface"]["inCh"] == 8 and by_uid["interface"]["def"] is False, by_uid["interface"])
    check(r["start"] == {"result": {"rate": 48000, "n": 2, "total": 2, "name": "Test Mic"}}, r["start"])
    check(r["lengths"] == [1368], f"2 channels x 256 frames: {r['lengths']}")
    check(abs(r["blocksPerSecond"] - 187.5) < 12, f"blocks per second {r['blocksPerSecond']}")
    check(abs(r["frequency"] - 1000) < 30, f"the tone is 1 kHz: {r['frequency']}")
    check(r["peak"] > 1000 and r["rightPeak"] > 1000, f"the tone is there on both channels: {r}")
    check(r["ch2"] == {"error": "이 장치는 2채널까지예요 (3번 채널 없음)"}, r["ch2"])
    check(r["ch1n4"]["result"]["n"] == 1 and r["ch1n4"]["result"]["total"] == 2, r["ch1n4"])
    check(r["unknown"] == {"error": "그 장치가 지금 연결돼 있지 않아요"}, r["unknown"])
    check("result" in r["eight"] and r["eight"]["result"]["n"] == 2 and r["eight"]["result"]["total"] == 8, r["eight"])
    check(r["twoAtOnce"] and r["eightLength"] == 1368, r)
    check(r["grewAfterStop"] == 0 and r["grewAfterStopAll"] == 0, f"nothing after stop: {r}")
    check(r["noDefault"] == {"error": "입력 장치가 없어요"}, r["noDefault"])
    check(r["video"] == [], f"no cameras here: {r['video']}")


def case_audio_capture_of_a_4_channel_pipewire_source(env, version):
    # A source of PipeWire's own (a loopback, as a virtual microphone is made there) at 44.1 kHz with four
    # channels and a tone played into its sink side: listed with its rate and channels, captured at them.
    env.pulse.spawn("pw-loopback", "-c", "4", "-m", "[ FL FR RL RR ]",
                    "--capture-props=media.class=Audio/Sink node.name=quadsink audio.rate=44100",
                    "--playback-props=media.class=Audio/Source node.name=quadmic node.description=Quad-Mic "
                    "audio.rate=44100")
    check(harness._wait_for(lambda: "quadsink" in env.pulse.pactl("list", "short", "sinks").stdout, 10, 0.1),
          "the loopback is up")
    env.pulse.spawn("gst-launch-1.0", "-q", "audiotestsrc", "freq=1000", "volume=0.4", "!",
                    "audio/x-raw,format=S16LE,rate=44100,channels=4,channel-mask=(bitmask)0x33", "!", "pulsesink",
                    "device=quadsink")
    out = env.run("""
        const pcm = [];
        window.__macAudio = { _pcm: (key, b64) => pcm.push([key, b64]) };
        const r = { list: (await ask('audioInputs')).result };
        r.start = await ask('micStart', { key: 'q', uid: 'quadmic', n: 4 });
        await until(() => pcm.length >= 1, 6000);
        const c0 = pcm.length, t0 = performance.now();
        await sleep(2000);
        r.blocksPerSecond = (pcm.length - c0) / ((performance.now() - t0) / 1000);
        const blocks = pcm.slice(-60).map((p) => p[1]);
        r.lengths = [...new Set(blocks.map((b) => b.length))];
        const chans = [[], [], [], []];
        for (const b of blocks) {
          const s = atob(b);
          for (let i = 0; i < s.length; i += 2) {
            let x = s.charCodeAt(i) | (s.charCodeAt(i + 1) << 8);
            chans[(i / 2) % 4].push(x >= 32768 ? x - 65536 : x);
          }
        }
        let crossings = 0;
        for (let i = 1; i < chans[0].length; i++) if ((chans[0][i - 1] < 0) !== (chans[0][i] < 0)) crossings++;
        r.frequency = crossings / 2 / (chans[0].length / 44100);
        r.peaks = chans.map((c) => Math.max(...c.map(Math.abs)));
        return r;
    """, timeout=60)
    r = outcome_json(out)
    quad = [d for d in r["list"] if d["uid"] == "quadmic"]
    check(len(quad) == 1 and quad[0]["inCh"] == 4 and quad[0]["rate"] == 44100 and quad[0]["name"] == "Quad-Mic",
          f"listed with its rate and channels: {r['list']}")
    check(r["start"] == {"result": {"rate": 44100, "n": 4, "total": 4, "name": "Quad-Mic"}}, r["start"])
    check(r["lengths"] == [2732], f"4 channels x 256 frames: {r['lengths']}")
    check(abs(r["blocksPerSecond"] - 44100 / 256) < 12, f"blocks per second {r['blocksPerSecond']}")
    check(abs(r["frequency"] - 1000) < 30, f"the tone is 1 kHz at 44.1 kHz: {r['frequency']}")
    check(all(p > 1000 for p in r["peaks"]), f"the tone is on all four channels: {r['peaks']}")


def case_audio_without_sound_server(env, version):
    out = env.run("""
        return { list: (await ask('audioInputs')).result, start: await ask('micStart', { key: 'm' }) };
    """)
    r = outcome_json(out)
    check(r == {"list": [], "start": {"error": "소리 부품을 못 찾았어요"}}, r)


CASES = {
    "udp_through_the_page": (case_udp_through_the_page, {}),
    "art_net_through_the_page": (case_art_net_through_the_page, {}),
    "art_net_port_taken": (case_art_net_port_taken, {}),
    "midi_over_jack": (case_midi_over_jack, {"jack": True}),
    "audio_capture": (case_audio_capture, {"pulse": True}),
    "audio_capture_on_pipewire": (case_audio_capture, {"pulse": "pipewire"}),
    "audio_capture_of_a_4_channel_pipewire_source": (case_audio_capture_of_a_4_channel_pipewire_source,
                                                     {"pulse": "pipewire"}),
    "audio_without_sound_server": (case_audio_without_sound_server, {}),
}
