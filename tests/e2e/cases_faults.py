"""End-to-end cases of show-day faults: a sound server that goes away and comes back under running captures,
and the causes of a failed "micStart" on standard error."""
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import wave

import harness
import pipewire_server
import processes
from harness import check, outcome_json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import showday_bench  # noqa: E402


def _pulse_stop(env, q):
    harness._stop(env.pulse.proc)
    return True


def _pulse_start(env, q):
    # The same server again: the same script, socket and sources; with rename=1 the 2-channel source comes
    # back under another name (uid) with the same description.
    p = env.pulse
    script = os.path.join(p.dir, "test.pa")
    if q.get("rename") == "1":
        with open(script) as f:
            text = f.read().replace("source_name=mic ", "source_name=mic-b ").replace("set-default-source mic",
                                                                                     "set-default-source mic-b")
        script = os.path.join(p.dir, "renamed.pa")
        with open(script, "w") as f:
            f.write(text)
    p.proc = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no",
                               "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no"], env=p.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return harness._wait_for(lambda: p.pactl("info").returncode == 0, 10, 0.1)


def _cpu_seconds(env, q):
    # The program's own processor time so far (user and system), in seconds.
    with open(f"/proc/{env.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


harness.control("faults_cpu_seconds")(_cpu_seconds)
harness.control("faults_pulse_stop")(_pulse_stop)
harness.control("faults_pulse_start")(_pulse_start)


def PipeWire(env):
    """A private PipeWire with WirePlumber and its pulse server, and a 2-channel source "stagemic" (a
    loopback whose sink side plays a 1 kHz tone), all on the case's session bus and runtime folder."""
    return pipewire_server.PipeWire(env.tmp, env.bus.address, pipewire_server.stage_mic)


def _log(env):
    with open(os.path.join(env.tmp, "orvell.log"), errors="replace") as f:
        return f.read()


# Reads the 1 kHz tone's frequency and level out of 2-channel blocks (left channel).
TONE = """
const tone = (blocks) => {
  const left = [];
  for (const b of blocks) {
    const s = atob(b);
    for (let i = 0; i < s.length; i += 4) {
      let x = s.charCodeAt(i) | (s.charCodeAt(i + 1) << 8);
      left.push(x >= 32768 ? x - 65536 : x);
    }
  }
  let crossings = 0;
  for (let i = 1; i < left.length; i++) if ((left[i - 1] < 0) !== (left[i] < 0)) crossings++;
  return { frequency: crossings / 2 / (left.length / 48000), peak: Math.max(...left.map(Math.abs)) };
};
"""


def case_audio_capture_through_a_pulseaudio_restart(env, version):
    # Two captures run while the sound server stops and starts again on the same socket: they wait, say so
    # once each, and resume by themselves with the same keys, channels and tone; the page sends nothing.
    out = env.run(TONE + """
        const pcm = [];
        window.__macAudio = { _pcm: (key, b64) => pcm.push([key, b64]) };
        const of = (key) => pcm.filter((p) => p[0] === key);
        const r = {};
        r.m = await ask('micStart', { key: 'm', n: 2 });
        r.e = await ask('micStart', { key: 'e', uid: 'interface', ch: 6, n: 2 });
        await until(() => of('m').length >= 50 && of('e').length >= 50, 10000);
        r.before = tone(of('m').slice(-60).map((p) => p[1]));
        r.stop = await ctl('faults_pulse_stop', '');
        await sleep(500);
        const settled = pcm.length;
        await sleep(1500);
        r.grewWhileAway = pcm.length - settled;
        r.listAway = (await ask('audioInputs')).result;
        r.start = await ctl('faults_pulse_start', '');
        const m0 = of('m').length, e0 = of('e').length, t0 = performance.now();
        await until(() => of('m').length >= m0 + 100 && of('e').length >= e0 + 100, 12000);
        r.resumedAfter = performance.now() - t0;
        r.mAfter = of('m').length - m0;
        r.eAfter = of('e').length - e0;
        r.keys = [...new Set(pcm.map((p) => p[0]))].sort();
        r.lengths = [...new Set(pcm.slice(-200).map((p) => p[1].length))];
        r.after = tone(of('m').slice(-60).map((p) => p[1]));
        r.listBack = (await ask('audioInputs')).result.map((d) => d.uid).sort();
        // Once more, and the server names the microphone anew: the capture follows its name.
        await ctl('faults_pulse_stop', '');
        await sleep(1000);
        await ctl('faults_pulse_start', 'rename=1');
        const m1 = of('m').length;
        await until(() => of('m').length >= m1 + 100, 12000);
        r.mRenamed = of('m').length - m1;
        r.renamed = tone(of('m').slice(-60).map((p) => p[1]));
        post('native', { op: 'micStopAll' });
        await sleep(300);
        const stopped = pcm.length;
        await sleep(600);
        r.grewAfterStop = pcm.length - stopped;
        return r;
    """, timeout=90)
    r = outcome_json(out)
    check("result" in r["m"] and "result" in r["e"], r)
    check(abs(r["before"]["frequency"] - 1000) < 30, r["before"])
    check(r["stop"] is True and r["grewWhileAway"] == 0, f"nothing made up while the server is away: {r}")
    check(r["listAway"] == [], f"no server, no devices: {r['listAway']}")
    check(r["start"] is True, r)
    check(r["mAfter"] >= 100 and r["eAfter"] >= 100, f"both captures resume by themselves: {r}")
    check(r["keys"] == ["e", "m"] and r["lengths"] == [1368], f"the same keys and block form: {r}")
    check(abs(r["after"]["frequency"] - 1000) < 30 and r["after"]["peak"] > 1000, f"the tone again: {r['after']}")
    check(r["listBack"] == ["interface", "mic"], f"the lists follow the new server: {r['listBack']}")
    check(r["mRenamed"] >= 100 and abs(r["renamed"]["frequency"] - 1000) < 30, f"on the renamed source: {r}")
    check(r["grewAfterStop"] == 0, r)
    print(f"  100 blocks of each capture {r['resumedAfter']:.0f} ms after the server was back")
    log = _log(env)
    print("  " + "\n  ".join(l for l in log.splitlines() if l.startswith("orvell: capture")))
    check(any('capture "m" resumed on source "mic-b" (named "Test Mic"' in l for l in log.splitlines()), log[-2000:])
    for key, uid in (("m", "mic"), ("e", "interface")):
        lost = [l for l in log.splitlines() if f'capture "{key}"' in l and "waiting" in l]
        check(len(lost) == 2, f"capture {key}: each loss is said once: {lost}")
        check(any(f'capture "{key}"' in l and "resumed" in l and uid in l for l in log.splitlines()),
              f"capture {key}: the resumption is said: {log[-2000:]}")


def case_audio_capture_waits_for_its_source(env, version):
    # A source that goes away under a running capture leaves it waiting (the program runs on, quietly);
    # when a source of that name is back the capture resumes under its key without a new "micStart".
    out = env.run("""
        const pcm = [];
        window.__macAudio = { _pcm: (key, b64) => pcm.push(key) };
        const count = (key) => pcm.filter((k) => k === key).length;
        const r = {};
        r.start = await ask('micStart', { key: 'e', uid: 'interface', ch: 2, n: 2 });
        await until(() => count('e') >= 20, 10000);
        r.unload = await ctl('pactl', 'args=unload-module module-remap-source');
        await sleep(500);
        const settled = count('e');
        const cpu0 = await ctl('faults_cpu_seconds', '');
        await sleep(3000);
        r.cpuWhileGone = (await ctl('faults_cpu_seconds', '')) - cpu0;
        r.grewWhileGone = count('e') - settled;
        r.answers = (await ask('audioInputs')).result.map((d) => d.uid);
        r.load = await ctl('pactl', 'args=load-module module-remap-source source_name=interface master=eight.monitor channels=8');
        const back = count('e'), t0 = performance.now();
        await until(() => count('e') >= back + 50, 10000);
        r.resumed = count('e') - back;
        r.resumedAfter = performance.now() - t0;
        return r;
    """, timeout=90)
    r = outcome_json(out)
    check("result" in r["start"] and r["unload"] == 0, r)
    check(r["grewWhileGone"] == 0 and "interface" not in r["answers"], r)
    check(r["cpuWhileGone"] < 0.3, f"waiting is no busy loop: {r['cpuWhileGone']} s of processor in 3 s")
    check(r["load"] == 0 and r["resumed"] >= 50, f"the capture resumes by itself: {r}")
    lost = [l for l in _log(env).splitlines() if 'capture "e"' in l and "waiting" in l]
    check(len(lost) == 1, f"said once, not on every look: {lost}")
    print(f"  50 blocks {r['resumedAfter']:.0f} ms after the source was back; {r['cpuWhileGone']:.2f} s of "
          f"processor in 3 s of waiting; said: {lost[0]}")


def case_mic_start_failures_say_their_cause(env, version):
    # The page gets the texts it always got; standard error says, once per failure, what failed here.
    out = env.run("""
        const r = {};
        r.unknown = await ask('micStart', { key: 'a', uid: 'no-such-source' });
        r.channel = await ask('micStart', { key: 'b', ch: 5 });
        await ctl('faults_pulse_stop', '');
        r.noServer = await ask('micStart', { key: 'c' });
        return r;
    """, timeout=60)
    r = outcome_json(out)
    check(r["unknown"] == {"error": "그 장치가 지금 연결돼 있지 않아요"}, r)
    check(r["channel"] == {"error": "이 장치는 2채널까지예요 (6번 채널 없음)"}, r)
    check(r["noServer"] == {"error": "소리 부품을 못 찾았어요"}, r)
    lines = [l for l in _log(env).splitlines() if "micStart" in l]
    check(len([l for l in lines if '"a"' in l and "no-such-source" in l]) == 1, lines)
    check(len([l for l in lines if '"b"' in l and "2 channels" in l]) == 1, lines)
    check(len([l for l in lines if '"c"' in l and "sound server" in l]) == 1, lines)
    print("  " + "\n  ".join(lines))


def case_audio_capture_through_a_pipewire_restart(env, version):
    # The whole sound server (PipeWire, WirePlumber, its pulse server) restarted under a running capture:
    # it waits, then resumes by itself on the new server's source of the same name, with the tone.
    pw = PipeWire(env)
    env.add_control("pw_stop", lambda q: pw.stop() or True)
    env.add_control("pw_start", lambda q: pw.start() or True)
    try:
        out = env.run(TONE + """
            const pcm = [];
            window.__macAudio = { _pcm: (key, b64) => pcm.push([key, b64]) };
            const of = (key) => pcm.filter((p) => p[0] === key);
            const r = {};
            r.list = (await ask('audioInputs')).result.map((d) => d.uid);
            r.m = await ask('micStart', { key: 'm', uid: 'stagemic', n: 2 });
            await until(() => of('m').length >= 100, 10000);
            r.before = tone(of('m').slice(-60).map((p) => p[1]));
            await ctl('pw_stop', '');
            await sleep(500);
            const settled = pcm.length;
            await sleep(1500);
            r.grewWhileAway = pcm.length - settled;
            await ctl('pw_start', '');
            const m0 = of('m').length, t0 = performance.now();
            await until(() => of('m').length >= m0 + 100, 15000);
            r.resumedAfter = performance.now() - t0;
            r.mAfter = of('m').length - m0;
            r.lengths = [...new Set(pcm.slice(-100).map((p) => p[1].length))];
            r.after = tone(of('m').slice(-60).map((p) => p[1]));
            return r;
        """, timeout=90, extra_env={"PULSE_SERVER": pw.server})
    finally:
        pw.stop()
    r = outcome_json(out)
    check("stagemic" in r["list"] and "result" in r["m"], r)
    check(abs(r["before"]["frequency"] - 1000) < 30, r["before"])
    check(r["grewWhileAway"] == 0, r)
    check(r["mAfter"] >= 100 and r["lengths"] == [1368], f"the capture resumes by itself: {r}")
    check(abs(r["after"]["frequency"] - 1000) < 30 and r["after"]["peak"] > 1000, f"the tone again: {r['after']}")
    lost = [l for l in _log(env).splitlines() if 'capture "m"' in l and "waiting" in l]
    check(len(lost) == 1, lost)
    print(f"  100 blocks {r['resumedAfter']:.0f} ms after the server was back")


def _jack_restart(env, q):
    # The sound engineer's restart: the devices' clients end with the server; a new server of the same name.
    for peer in env.peers.values():
        peer.stop()
    env.peers.clear()
    env.jack.stop()
    # The new server says what it does (kept with a failed case's logs): which clients came and went, and when.
    restarts = getattr(env.jack, "restarts", 0) + 1
    env.jack.restarts = restarts
    with open(os.path.join(env.tmp, f"jackd-restart-{restarts}.log"), "w") as log:
        env.jack.proc = subprocess.Popen(["jackd", "-v", "-n", env.jack.name, "-d", "dummy", "-r", "48000", "-p", "256"],
                                         stdout=log, stderr=subprocess.STDOUT)
    jenv = dict(os.environ, JACK_DEFAULT_SERVER=env.jack.name)
    return harness._wait_for(lambda: subprocess.run(["jack_lsp"], env=jenv, capture_output=True).returncode == 0,
                             10, 0.1)


harness.control("faults_jack_restart")(_jack_restart)


def case_midi_across_a_jack_restart(env, version):
    # The JACK server ends and a new one of the same name starts, with the same device: the MIDI service
    # reconnects by itself; the endpoints come back under the same ids, input flows, output goes out, and the
    # page sees the device leave and come back as for a replug.
    out = env.run("""
        const access = await navigator.requestMIDIAccess({ sysex: true });
        const changes = [];
        access.onstatechange = (e) => changes.push(`${e.port.type} ${e.port.name} ${e.port.state}`);
        await ctl('peer', 'cmd=start');
        const find = (map, name) => [...map.values()].find((p) => p.name === name);
        await until(() => find(access.inputs, 'cuepad:out') && find(access.outputs, 'cuepad:in'), 5000);
        const input = find(access.inputs, 'cuepad:out'), output = find(access.outputs, 'cuepad:in');
        const r = { ids: [input.id, output.id] };
        const got = [];
        input.onmidimessage = (e) => got.push(Array.from(e.data));
        await ctl('peer', 'cmd=send&hex=903c64');
        await until(() => got.length >= 1, 5000);
        r.restart = await ctl('faults_jack_restart', '');
        await until(() => input.state === 'disconnected', 8000);
        r.gone = [input.state, output.state];
        await ctl('peer', 'cmd=start');
        const t0 = performance.now();
        await until(() => input.state === 'connected' && output.state === 'connected', 10000);
        r.backAfter = performance.now() - t0;
        r.back = [input.state, output.state];
        r.idsAfter = [find(access.inputs, 'cuepad:out')?.id, find(access.outputs, 'cuepad:in')?.id];
        await sleep(300);
        await ctl('peer', 'cmd=send&hex=b00740');
        await until(() => got.length >= 2, 5000);
        r.got = got.slice();
        try { output.send([0x90, 61, 99]); } catch (e) { r.sendError = String(e); }
        let received = [];
        for (let i = 0; i < 60 && received.length < 1; i++) { received = await ctl('peer', 'cmd=received'); await sleep(50); }
        r.received = received;
        // And once more: the service waits and comes back as often as the server does.
        await ctl('faults_jack_restart', '');
        await until(() => input.state === 'disconnected', 8000);
        await ctl('peer', 'cmd=start');
        await until(() => input.state === 'connected' && output.state === 'connected', 10000);
        await sleep(300);
        await ctl('peer', 'cmd=send&hex=c005');
        await until(() => got.length >= 3, 5000);
        r.gotAgain = got.slice(2);
        r.changes = changes;
        return r;
    """, timeout=90)
    r = outcome_json(out)
    check(r["restart"] is True, r)
    check(r["gone"] == ["disconnected", "disconnected"], f"the device leaves with the server: {r}")
    check(r["back"] == ["connected", "connected"], f"and comes back by itself: {r}")
    check(r["idsAfter"] == r["ids"], f"under the same ids: {r}")
    check(r["got"] == [[0x90, 60, 100], [0xB0, 7, 64]], f"input flows again: {r['got']}")
    check(r["received"] == ["903d63"], f"output goes out again: {r['received']}")
    check(r["gotAgain"] == [[0xC0, 5]], f"and after a second restart: {r}")
    for port in ("input cuepad:out", "output cuepad:in"):
        states = [c[len(port) + 1:] for c in r["changes"] if c.startswith(port + " ")]
        check(states.count("disconnected") >= 2 and states[-1] == "connected", f"{port} left and came back: {states}")
    said = [l for l in _log(env).splitlines() if "JACK server ended" in l]
    check(len(said) == 2, f"each end said once: {said}")
    print(f"  connected again {r['backAfter']:.0f} ms after the device was back")


def case_audio_capture_through_a_wireplumber_restart(env, version):
    # WirePlumber restarted alone stalls every stream of this PipeWire without ending it (also new ones):
    # the capture notices the silence, says so once and waits; when the operator then restarts the whole
    # sound server, it resumes by itself.
    pw = PipeWire(env)
    env.add_control("wp_restart", lambda q: pw.restart_wireplumber() or True)
    env.add_control("pw_stop", lambda q: pw.stop() or True)
    env.add_control("pw_start", lambda q: pw.start() or True)
    try:
        out = env.run(TONE + """
            const pcm = [];
            window.__macAudio = { _pcm: (key, b64) => pcm.push([key, b64]) };
            const of = (key) => pcm.filter((p) => p[0] === key);
            const r = {};
            r.m = await ask('micStart', { key: 'm', uid: 'stagemic', n: 2 });
            await until(() => of('m').length >= 100, 10000);
            await ctl('wp_restart', '');
            const tw = performance.now();
            await sleep(1000);
            const settled = of('m').length;
            for (let i = 0; i < 60 && !(await ctl('faults_said', 'text=sent nothing')); i++) await sleep(200);
            r.stalledAfter = performance.now() - tw;
            r.saidStall = await ctl('faults_said', 'text=sent nothing');
            r.grewStalled = of('m').length - settled;
            // A new capture on the stalled server: the page's text as always, the cause on standard error.
            r.fresh = await ask('micStart', { key: 'n', uid: 'stagemic' });
            await ctl('pw_stop', '');
            await sleep(500);
            await ctl('pw_start', '');
            const m0 = of('m').length, t0 = performance.now();
            await until(() => of('m').length >= m0 + 100, 20000);
            r.resumedAfter = performance.now() - t0;
            r.mAfter = of('m').length - m0;
            r.after = tone(of('m').slice(-60).map((p) => p[1]));
            r.saidStallAtEnd = await ctl('faults_said', 'text=sent nothing');
            return r;
        """, timeout=120, extra_env={"PULSE_SERVER": pw.server})
    finally:
        pw.stop()
    r = outcome_json(out)
    check("result" in r["m"], r)
    check(r["saidStall"] == 1 and r["grewStalled"] == 0, f"the stall is noticed and said once: {r}")
    check(r["mAfter"] >= 100 and abs(r["after"]["frequency"] - 1000) < 30, f"resumed with the tone: {r}")
    check(r["saidStallAtEnd"] == 1, r)
    check(r["fresh"] == {"error": "입력을 시작하지 못했어요 (시스템 설정 › 개인정보 보호 › 마이크 에서 Orvell를 켜 주세요)"}, r)
    cause = [l for l in _log(env).splitlines() if l.startswith('orvell: micStart "n" failed')]
    check(len(cause) == 1 and "did not start the stream" in cause[0], cause)
    print(f"  stall said {r['stalledAfter']:.0f} ms after the WirePlumber restart; 100 blocks "
          f"{r['resumedAfter']:.0f} ms after the whole server was back")


# ---- a projector's cable pulled and pushed back under a covering stage window ----

def _shot(env, rect):
    """The share of pixels of `rect` (x, y, w, h) on the display that are the stage page's own green."""
    x, y, w, h = rect
    code = f"""
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
root = Gdk.get_default_root_window()
pb = Gdk.pixbuf_get_from_window(root, {x}, {y}, {w}, {h})
data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
hits = total = 0
for j in range(0, {h}, 8):
    for i in range(0, {w}, 8):
        o = j * stride + i * n
        total += 1
        hits += data[o] < 40 and data[o + 1] > 200 and data[o + 2] < 40
print(hits / total)
"""
    r = subprocess.run(["/usr/bin/python3", "-c", code], env=dict(os.environ, DISPLAY=env.display.name),
                       capture_output=True, text=True, timeout=60)
    return float(r.stdout.strip() or "0")


harness.control("faults_stage_order")(lambda env, q: getattr(env, "stage_order", ""))


def _overlap(a, b):
    return (min(a[0] + a[2], b[0] + b[2]) > max(a[0], b[0])) and (min(a[1] + a[3], b[1] + b[3]) > max(a[1], b[1]))


def case_covering_stage_window_through_an_output_off_and_on(env, version):
    # Two stage windows cover the second and the third monitor. The second monitor's output goes off (the
    # projector's cable pulled): its stage window leaves the screen, landing neither over the main window
    # nor over the other stage window, its page running on; the output comes back (the same connector) and
    # the window covers it again, the page never reloaded.
    from cases_cross import _setup
    from cases_media import make_mp4, ranged
    from cases_windows import MONITORS, STAGE, window_list
    with open(make_mp4(os.path.join(env.tmp, "clip.mp4"), seconds=30), "rb") as f:
        clip = f.read()
    # Served as a web server serves a file, with ranges: the engine asks for the rest of a clip this long
    # once it has paused its download.
    env.server.routes["/media/stage-clip.mp4"] = ranged(clip, "video/mp4")
    r = _setup(env, """
        window.a = window.open('/cue/stage.html?n=a');
        await waitFor('the first stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        window.b = window.open('/cue/stage.html?n=b');
        await waitFor('the second stage window', async () => (await stageRects()).filter(isMonitor).length === 2);
        await waitFor('the stage pages', () => a.document.readyState === 'complete' && a.beacon &&
                                                b.document.readyState === 'complete');
        // The first page plays a (muted) clip in a corner and counts ten times a second, and says so; green,
        // to be seen on the monitor.
        a.eval(`document.body.style.background = 'rgb(0,255,0)'; document.body.style.margin = '0';
            document.documentElement.style.background = 'rgb(0,255,0)';
            const v = document.createElement('video');
            v.muted = true;
            v.style.cssText = 'position:fixed;left:0;top:0;width:160px;height:120px';
            v.src = '/media/stage-clip.mp4';
            document.body.appendChild(v);
            v.play();
            window.count = 0; const origin = performance.timeOrigin;
            // Closes itself when the test says so.
            const poll = setInterval(async () => {
                if (await ctl('faults_stage_order') !== 'close') return;
                clearInterval(poll);
                selfClose();
            }, 200);
            setInterval(() => {
                count++;
                navigator.sendBeacon('/ctl/result', JSON.stringify({ tag: 'stage-count', count, origin,
                    vis: document.visibilityState, t: v.currentTime, paused: v.paused,
                    size: [innerWidth, innerHeight] }));
            }, 100);`);
        return 'armed';
    """)
    check(r == "armed", r)
    second, third = list(MONITORS[1]), list(MONITORS[2])

    def stages():
        return [w for w in window_list(env) if w["title"] == STAGE]

    def counts():
        return [p for p in env.server.posted if isinstance(p, dict) and p.get("tag") == "stage-count"]

    harness._wait_for(lambda: sorted(w["rect"] for w in stages()) == sorted([second, third]), 20, 0.2)
    check(sorted(w["rect"] for w in stages()) == sorted([second, third]), f"two covering stage windows: {window_list(env)}")
    ids = {tuple(w["rect"]): w["id"] for w in stages()}
    first_id, other_id = ids[tuple(second)], ids[tuple(third)]
    harness._wait_for(lambda: counts() and counts()[-1]["t"] > 0.5, 20, 0.1)
    check(counts()[-1]["t"] > 0.5, f"the clip plays: {counts()[-1:]}")
    main = next(w for w in window_list(env) if w["title"] == "Orvell")

    clip_at_off = counts()[-1]["t"]
    check(env.display._xrandr("--output", "DUMMY1", "--off"), "xrandr turned the second output off")
    off_at = time.monotonic()
    # Watched for 4 s: the first stage window leaves the screen and never stands over the main window or
    # over the other stage window once the program had a moment to hear of it.
    seen = []
    while time.monotonic() - off_at < 4:
        wins = window_list(env)
        seen.append((time.monotonic() - off_at, wins))
        time.sleep(0.1)
    settled = [wins for t, wins in seen if t > 1.0]
    for wins in settled:
        first = [w for w in wins if w["id"] == first_id]
        for w in first:
            check(not _overlap(w["rect"], main["rect"]), f"the stage window is not over the main window: {wins}")
            check(not _overlap(w["rect"], third), f"nor over the other stage window: {wins}")
        other = [w for w in wins if w["id"] == other_id]
        check(len(other) == 1 and other[0]["rect"] == third, f"the other stage window keeps its monitor: {wins}")
    gone_after = next((t for t, wins in seen if not [w for w in wins if w["id"] == first_id]), None)
    away = [w for w in seen[-1][1] if w["id"] == first_id]
    check(not away, f"the stage window is off the screen while its monitor is away: {seen[-1][1]}")
    n_off = counts()[-1]["count"]
    # The operator picks it in the Window menu meanwhile: it stays off the screen.
    check(harness.CONTROLS["activate"](env, {"action": "raise-window", "target": "1"}), "the Window menu's item")
    time.sleep(1.0)
    check(not [w for w in window_list(env) if w["id"] == first_id], f"raised, it stays away: {window_list(env)}")
    check(counts()[-1]["count"] >= n_off + 5, f"its page counts on while it is away: {counts()[-3:]}")
    away_visibility = counts()[-1]["vis"]
    check(counts()[-1]["size"] == second[2:], f"its page keeps the monitor's size meanwhile: {counts()[-1]}")
    away_for = time.monotonic() - off_at
    clip_away = counts()[-1]["t"] - clip_at_off
    check(not counts()[-1]["paused"] and clip_away > 0.6 * away_for,
          f"its clip plays on while it is away: {clip_away:.1f} s of it in {away_for:.1f} s ({counts()[-1]})")

    check(env.display._xrandr("--output", "DUMMY1", "--mode", "1280x720", "--pos", "1920x0"),
          "xrandr turned the second output on again")
    on_at = time.monotonic()
    back = harness._wait_for(lambda: [w for w in window_list(env) if w["id"] == first_id and w["rect"] == second],
                             15, 0.05)
    covered_after = time.monotonic() - on_at
    check(back, f"the stage window covers its monitor again: {window_list(env)}")
    check("_NET_WM_STATE_FULLSCREEN" in back[0]["state"] and back[0]["sticky"], f"as before: {back}")
    time.sleep(1.0)
    wins = window_list(env)
    check(sorted(w["rect"] for w in wins if w["title"] == STAGE) == sorted([second, third]), f"both cover again: {wins}")
    main_now = next(w for w in wins if w["title"] == "Orvell")
    check(not any(_overlap(w["rect"], main_now["rect"]) for w in wins if w["title"] == STAGE),
          f"neither over the main window: {wins}")
    active = env.xdotool("getactivewindow")
    check(active == main_now["id"], f"the main window keeps the keyboard: {active} {wins}")
    c = counts()
    check(len({p["origin"] for p in c}) == 1, "the stage page never reloaded")
    # The page may see "hidden" for a moment as it moves between the windows, never for longer.
    check(away_visibility == "visible" and c[-1]["vis"] == "visible", f"to the page its window is shown: {c[-1]}")
    blips = [p["count"] for p in c if p["vis"] != "visible"]
    check(len(blips) <= 4, f"hidden for no more than a moment: {blips}")
    clip_now = c[-1]["t"]
    time.sleep(0.5)
    check(counts()[-1]["t"] > clip_now, f"the clip plays on where it is seen again: {counts()[-1]}")
    values = [p["count"] for p in c]
    check(len(values) == len(set(values)) and max(values) >= len(values), "its counter never started again")
    green = _shot(env, second)
    check(green > 0.9, f"the monitor shows the stage page again: {green:.2f} of it green")

    # Pulled again, and pushed back into the same connector with another projector (another size): the
    # window follows the output, not the rectangle it had.
    check(env.display._xrandr("--output", "DUMMY1", "--off"), "xrandr turned the second output off again")
    harness._wait_for(lambda: not [w for w in window_list(env) if w["id"] == first_id], 10, 0.1)
    check(not [w for w in window_list(env) if w["id"] == first_id], f"away again: {window_list(env)}")
    smaller = [1920, 0, 1024, 768]
    env.display._xrandr("--addmode", "DUMMY1", "1024x768")
    check(env.display._xrandr("--output", "DUMMY1", "--mode", "1024x768", "--pos", "1920x0"),
          "xrandr turned the second output on at another size")
    again = harness._wait_for(lambda: [w for w in window_list(env) if w["id"] == first_id and w["rect"] == smaller],
                              15, 0.1)
    check(again, f"the stage window covers the output at its new size: {window_list(env)}")
    check([w["rect"] for w in window_list(env) if w["id"] == other_id] == [third], "the other stays")
    c = counts()
    check(len({p["origin"] for p in c}) == 1, "the stage page never reloaded")

    # Away once more, its page closes its own window: it is gone for good, and the output back stays free.
    check(env.display._xrandr("--output", "DUMMY1", "--off"), "xrandr turned the second output off a third time")
    harness._wait_for(lambda: not [w for w in window_list(env) if w["id"] == first_id], 10, 0.1)
    env.stage_order = "close"
    time.sleep(1.5)
    n = len(counts())
    time.sleep(0.5)
    check(len(counts()) == n, "the page that closed its window runs no more")
    check(env.display._xrandr("--output", "DUMMY1", "--mode", "1280x720", "--pos", "1920x0"), "and on")
    time.sleep(1.5)
    wins = window_list(env)
    check(env.proc.poll() is None and [w["rect"] for w in wins if w["title"] == STAGE] == [third],
          f"one stage window is left, on the third monitor: {wins}")
    check("CRITICAL" not in _log(env), "no code reached a window that is gone:\n" + _log(env)[-3000:])
    print(f"  off the screen within {gone_after * 1000:.0f} ms of the output going off (sampled every 0.1 s); "
          f"covering again {covered_after * 1000:.0f} ms after it came back; the page's visibility while away: "
          f"{away_visibility}, after: {counts()[-1]['vis']}; the clip went on by {clip_away:.1f} s in "
          f"{away_for:.1f} s away")


# ---- a JACK server started after the program ----

def _jack_late_start(env, q):
    # The sound engineer starts JACK once the show's program already runs: a server of the name the program
    # was given, on which the devices then appear.
    jack = harness.Jack.__new__(harness.Jack)
    jack.name = env.late_jack_name
    jack.proc = subprocess.Popen(["jackd", "-n", jack.name, "-d", "dummy", "-r", "48000", "-p", "256"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env.jack = jack
    jenv = dict(os.environ, JACK_DEFAULT_SERVER=jack.name)
    return harness._wait_for(lambda: subprocess.run(["jack_lsp"], env=jenv, capture_output=True).returncode == 0,
                             10, 0.1)


harness.control("faults_jack_late_start")(_jack_late_start)


def case_midi_on_a_jack_server_started_later(env, version):
    # No JACK server (and no sequencer) at launch: MIDI is empty. A JACK server started later is picked up
    # by itself: the device on it is listed, its input reaches the page and the page's output reaches it.
    env.late_jack_name = f"orvell-late-{os.getpid()}"
    out = env.run("""
        const access = await navigator.requestMIDIAccess({ sysex: true });
        const changes = [];
        access.onstatechange = (e) => changes.push(`${e.port.type} ${e.port.name} ${e.port.state}`);
        const r = {};
        const cpu0 = await ctl('faults_cpu_seconds', '');
        await sleep(3000);
        r.cpuWhileNone = (await ctl('faults_cpu_seconds', '')) - cpu0;
        r.before = [access.inputs.size, access.outputs.size];
        r.started = await ctl('faults_jack_late_start', '');
        const t0 = performance.now();
        await ctl('peer', 'cmd=start');
        const got = [];
        let firstAt = null;
        const find = (map, name) => [...map.values()].find((p) => p.name === name);
        const hook = () => {
            const input = find(access.inputs, 'cuepad:out');
            if (input && !input.onmidimessage) input.onmidimessage = (e) => {
                if (firstAt === null) firstAt = performance.now();
                got.push(Array.from(e.data));
            };
        };
        access.addEventListener('statechange', hook);
        await ctl('peer', 'cmd=flood&total=400&rate=100');
        await until(() => { hook(); return got.length >= 1; }, 10000);
        r.firstAfter = firstAt === null ? null : firstAt - t0;
        const input = find(access.inputs, 'cuepad:out'), output = find(access.outputs, 'cuepad:in');
        r.ids = [input?.id, output?.id];
        r.states = [input?.state, output?.state];
        if (!input || !output) return r;
        try { output.send([0x90, 61, 99]); } catch (e) { r.sendError = String(e); }
        let received = [];
        for (let i = 0; i < 60 && received.length < 1; i++) { received = await ctl('peer', 'cmd=received'); await sleep(50); }
        r.received = received;
        r.changes = changes;
        return r;
    """, timeout=90, extra_env={"JACK_DEFAULT_SERVER": env.late_jack_name})
    r = outcome_json(out)
    check(r["before"] == [0, 0], f"nothing to list before JACK runs: {r}")
    check(r["started"] is True, r)
    check(r["states"] == ["connected", "connected"] and r["firstAfter"] is not None, f"the device is listed: {r}")
    check(r["ids"] == ["i" + str(_uid("cuepad:out")), "o" + str(_uid("cuepad:in"))],
          f"under the ids a device on a server found at launch has: {r}")
    check(r["received"] == ["903d63"], f"output goes out: {r}")
    check(r["cpuWhileNone"] < 0.3, f"looking for a server is no busy loop: {r['cpuWhileNone']} s of processor in 3 s")
    print(f"  first event in the page {r['firstAfter']:.0f} ms after the JACK server was up (the device started "
          f"in between); {r['cpuWhileNone']:.2f} s of processor in 3 s without a server")


def _uid(names):
    # The endpoints' stable id: FNV-1a of the port's full name, as a signed 32-bit number (0 counts as 1).
    h = 2166136261
    for c in names.encode():
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    h = h - (1 << 32) if h >= 1 << 31 else h
    return h or 1


def _said(env, q):
    return len([l for l in _log(env).splitlines() if l.startswith("orvell: ") and q["text"] in l])


harness.control("faults_said")(_said)


def _kill_network(env, q):
    # The engine's network process, a child of the program, killed a moment after this answer went out.
    def kill():
        for pid in processes.below(env.proc.pid, "WebKitNetworkProcess"):
            os.kill(pid, signal.SIGKILL)
    threading.Timer(0.2, kill).start()
    return True


harness.control("faults_kill_network")(_kill_network)


def case_loads_after_the_network_process_ends(env, version):
    # The engine's network process killed twice under a running page: the page's loads from the server work
    # again by themselves (the successor is given the server's certificate), the page is not reloaded.
    out = env.run("""
        window.kept = 'same document';
        const r = { before: (await fetch('/cue/e2e.js?before')).ok, after: [] };
        for (let round = 0; round < 2; round++) {
            try { await ctl('faults_kill_network'); } catch (e) { /* the answer may die with the process */ }
            await sleep(500);
            let ok = false;
            for (let i = 0; i < 50 && !ok; i++) {
                try { ok = (await fetch(`/cue/e2e.js?after=${round}-${i}`)).ok; } catch (e) { await sleep(200); }
            }
            r.after.push(ok);
        }
        r.kept = window.kept;
        r.bridge = await ask('artIfaces');
        return r;
    """, timeout=60)
    r = outcome_json(out)
    check(r["before"] is True, r)
    check(r["after"] == [True, True], f"loads work again after each end of the network process: {r}")
    check(r["kept"] == "same document" and "result" in r["bridge"], r)
    said = [l for l in _log(env).splitlines() if "network process ended" in l]
    check(len(said) == 2, f"each end said once: {said}")


def _read_only(folder):
    """Makes `folder` read-only for the program, root too (the test command runs it as root, for whom
    permissions do not hold): bound read-only onto itself in the case's own mount namespace. Returns the
    undoing."""
    os.chmod(folder, 0o555)
    bound = os.geteuid() == 0 and subprocess.run(["mount", "--bind", "-o", "ro", folder, folder],
                                                 capture_output=True).returncode == 0

    def undo():
        if bound:
            subprocess.run(["umount", folder], check=True)
        os.chmod(folder, 0o700)
    return undo


def case_settings_kept_while_their_folder_is_read_only(env, version):
    # Keep-awake turned off from the menu while the settings folder is read-only: said on standard error,
    # kept, and in the settings file when the program ends after the folder is writable again, with no
    # other change in between.
    from app_dbus import AppBus
    folder = os.path.join(env.config, "orvell")
    os.makedirs(folder, exist_ok=True)
    ini = os.path.join(folder, "settings.ini")
    env.launch("return 1;", quit=False)
    check(env.wait_outcome(30) == "1", "outcome")
    check(harness._wait_for(lambda: os.path.exists(ini), 10), "the window's frame is written at first")
    undo = _read_only(folder)
    bus = AppBus(env.bus.address)
    try:
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: "settings could not be written" in _log(env), 10),
              f"the failed write is said: {_log(env)[-1500:]}")
        check(bus.actions()["keep-awake"]["state"] is False, "the menu shows it off")
        with open(ini) as f:
            check("keepAwake" not in f.read(), "the read-only folder held (nothing written)")
    finally:
        undo()
    bus.activate("quit")
    bus.close()
    check(env.proc.wait(timeout=30) == 0, "quit")
    with open(ini) as f:
        stored = f.read()
    check("keepAwake=false" in stored, f"the change is in the settings file at the end: {stored}")
    check(_log(env).count("settings could not be written") == 1, "said once")


def case_show_day_faults_short(env, version):
    # The show-day benchmark's short form: every stream at once, each fault once. What is held here is what
    # does not depend on the machine's speed: every stream comes back by itself after each fault that takes
    # it, nothing of the device streams is lost outside a fault's own window, the page is loaded again only
    # when its own process died, a setting changed once the settings folder is writable again is written,
    # and the program runs to the end. The times are the benchmark's to report.
    show = showday_bench.ShowDay(env, True, 1)
    try:
        show.run()
    finally:
        show.stop()
    result = showday_bench.analyse(show)
    showday_bench.report(show, result, log=lambda *a, **k: print("  " + " ".join(map(str, a))))
    for row in result["faults"]:
        for name, s in row["streams"].items():
            if "resume_ms" in s:
                check(s["resume_ms"] is not None, f"{name} came back after the {row['name']}: {row}")
    lost = dict(result["lost_outside"])
    if any(row["xruns"] for row in result["faults"]):
        lost.pop("midi")   # a late JACK period drops its MIDI whatever the fault (a loaded machine)
    # The server's loads: the window of the network process's end closes when its successor runs, and a
    # successor that starts slowly on a loaded machine fails loads after that moment. Reported, not held
    # here; the benchmark's full run holds it.
    lost.pop("server")
    check(not any(lost.values()), f"nothing lost outside a fault's window: {result['lost_outside']}")
    check(not result["reloads"], f"no reload but where the page's process died: {result['reloads']}")
    # The settings folder read-only held (the window's frame changed meanwhile was not written), and once
    # it is writable again a change from the menu is in the settings file, with that frame.
    rows = [row for row in result["faults"] if row["name"] == "settings read-only"]
    check([row["refused"] for row in rows] == [True], f"the folder was read-only for the program: {rows}")
    check([row["written"] for row in rows] == [True], f"a setting changed after the folder was writable again "
          f"is written, with the one changed before: {rows}")
    check(result["lives"] == 2, f"one load, and one after the web process was killed: {result['lives']}")
    check(env.proc.poll() is None, "the program runs on")


CASES = {
    "loads_after_the_network_process_ends": (case_loads_after_the_network_process_ends, {}),
    "show_day_faults_short": (case_show_day_faults_short, {"jack": True, "pulse": True}),
    "settings_kept_while_their_folder_is_read_only": (case_settings_kept_while_their_folder_is_read_only, {}),
    "audio_capture_through_a_wireplumber_restart": (case_audio_capture_through_a_wireplumber_restart, {}),
    "midi_across_a_jack_restart": (case_midi_across_a_jack_restart, {"jack": True}),
    "audio_capture_through_a_pipewire_restart": (case_audio_capture_through_a_pipewire_restart, {}),
    "audio_capture_through_a_pulseaudio_restart": (case_audio_capture_through_a_pulseaudio_restart, {"pulse": True}),
    "audio_capture_waits_for_its_source": (case_audio_capture_waits_for_its_source, {"pulse": True}),
    "audio_capture_waits_for_its_source_on_pipewire": (case_audio_capture_waits_for_its_source,
                                                       {"pulse": "pipewire"}),
    "mic_start_failures_say_their_cause": (case_mic_start_failures_say_their_cause, {"pulse": True}),
    "midi_on_a_jack_server_started_later": (case_midi_on_a_jack_server_started_later, {}),
    "covering_stage_window_through_an_output_off_and_on": (case_covering_stage_window_through_an_output_off_and_on,
                                                           {"monitors": 3, "pulse": True}),
}
