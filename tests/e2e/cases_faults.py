"""End-to-end cases of show-day faults: a sound server that goes away and comes back under running captures,
and the causes of a failed "micStart" on standard error."""
import math
import os
import struct
import subprocess
import wave

import harness
from harness import check, outcome_json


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


class PipeWire:
    """A private PipeWire with WirePlumber and its pulse server, and a 2-channel source "stagemic" (a
    loopback whose sink side plays a 1 kHz tone), all on the case's session bus and runtime folder."""

    def __init__(self, env):
        self.dir = os.path.join(env.tmp, "pipewire")
        os.makedirs(self.dir, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, PIPEWIRE_RUNTIME_DIR=self.dir, HOME=self.dir,
                        DBUS_SESSION_BUS_ADDRESS=env.bus.address)
        self.env.pop("PULSE_SERVER", None)
        self.server = "unix:" + os.path.join(self.dir, "pulse", "native")
        self.tone = os.path.join(self.dir, "tone.wav")
        with wave.open(self.tone, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            one = b"".join(struct.pack("<hh", v, v) for v in
                           (int(12000 * math.sin(2 * math.pi * 1000 * k / 48000)) for k in range(48)))
            w.writeframes(one * 1000 * 90)      # 90 s of whole periods
        self.procs = []
        self.start()

    def _spawn(self, *args):
        self.procs.append(subprocess.Popen(list(args), env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(self.env, PULSE_SERVER=self.server), capture_output=True,
                              text=True, timeout=10)

    def start(self):
        self._spawn("pipewire")
        if not harness._wait_for(lambda: os.path.exists(os.path.join(self.dir, "pipewire-0")), 10, 0.05):
            raise RuntimeError("pipewire did not start")
        self._spawn("wireplumber")
        self._spawn("pipewire-pulse")
        if not harness._wait_for(lambda: self.pactl("info").returncode == 0, 10, 0.1):
            raise RuntimeError("pipewire-pulse did not start")
        self._spawn("pw-loopback", "--capture-props=media.class=Audio/Sink node.name=micsink audio.channels=2",
                    "--playback-props=media.class=Audio/Source node.name=stagemic node.description=Stage-Mic "
                    "audio.channels=2")
        if not harness._wait_for(lambda: "micsink" in self.pactl("list", "short", "sinks").stdout, 10, 0.1):
            raise RuntimeError("the loopback did not start")
        self._spawn("paplay", "-d", "micsink", self.tone)
        self.pactl("set-default-source", "stagemic")

    def restart_wireplumber(self):
        wp = self.procs[1]
        harness._stop(wp)
        self.procs[1] = subprocess.Popen(["wireplumber"], env=self.env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)

    def stop(self):
        # The tone and the loopback first, then the server's parts: as a restart of the sound server ends them.
        for proc in reversed(self.procs):
            harness._stop(proc)
        self.procs = []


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
    env.jack.proc = subprocess.Popen(["jackd", "-n", env.jack.name, "-d", "dummy", "-r", "48000", "-p", "256"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def _said(env, q):
    return len([l for l in _log(env).splitlines() if l.startswith("orvell: ") and q["text"] in l])


harness.control("faults_said")(_said)


CASES = {
    "audio_capture_through_a_wireplumber_restart": (case_audio_capture_through_a_wireplumber_restart, {}),
    "midi_across_a_jack_restart": (case_midi_across_a_jack_restart, {"jack": True}),
    "audio_capture_through_a_pipewire_restart": (case_audio_capture_through_a_pipewire_restart, {}),
    "audio_capture_through_a_pulseaudio_restart": (case_audio_capture_through_a_pulseaudio_restart, {"pulse": True}),
    "audio_capture_waits_for_its_source": (case_audio_capture_waits_for_its_source, {"pulse": True}),
    "mic_start_failures_say_their_cause": (case_mic_start_failures_say_their_cause, {"pulse": True}),
}
