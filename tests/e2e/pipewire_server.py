"""A private PipeWire sound server for end-to-end cases: PipeWire, WirePlumber and its pulse server, each
started as a process with a runtime folder of the case's own and the case's session bus, stopped by pid.
Clients reach it as a PulseAudio server at `server`; `pactl` talks to it.

The devices are made by a function(pw) after the server is up, and again after every start(): a restarted
sound server has forgotten them, as a real one would. Two layouts:
  stage_mic        a 2-channel source "stagemic" (a pw-loopback whose sink side "micsink" plays a 1 kHz tone)
  test_sources     the PulseAudio cases' layout (harness.TEST_SOURCES): "mic" (2 channels) and "interface"
                   (8), remapped from the monitors of the null sinks "stereo" and "eight", a 1 kHz tone
                   played into "stereo" (PipeWire has no sine module), "mic" the default source
"""
import math
import os
import struct
import subprocess
import wave

import harness


def _tone_file(path, seconds=90):
    # A 1 kHz tone at 48 kHz in whole periods, so that it loops without a click.
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        one = b"".join(struct.pack("<hh", v, v) for v in
                       (int(12000 * math.sin(2 * math.pi * 1000 * k / 48000)) for k in range(48)))
        w.writeframes(one * 1000 * seconds)


def stage_mic(pw):
    pw.spawn("pw-loopback", "--capture-props=media.class=Audio/Sink node.name=micsink audio.channels=2",
             "--playback-props=media.class=Audio/Source node.name=stagemic node.description=Stage-Mic "
             "audio.channels=2")
    if not harness._wait_for(lambda: "micsink" in pw.pactl("list", "short", "sinks").stdout, 10, 0.1):
        raise RuntimeError("the loopback did not start")
    tone = os.path.join(pw.dir, "tone.wav")
    if not os.path.exists(tone):
        _tone_file(tone)
    pw.spawn("paplay", "-d", "micsink", tone)
    pw.pactl("set-default-source", "stagemic")


def test_sources(pw):
    for line in harness.TEST_SOURCES:
        r = pw.pactl(*_split_pa_line(line))
        if r.returncode != 0:
            raise RuntimeError(f"{line}: {r.stderr}")
    # Played for as long as the server runs.
    pw.spawn("gst-launch-1.0", "-q", "audiotestsrc", "freq=1000", "volume=0.4", "!",
             "audio/x-raw,format=S16LE,rate=48000,channels=2", "!", "pulsesink", "device=stereo")
    pw.pactl("set-default-source", "mic")


def _split_pa_line(line):
    # A .pa line as pactl arguments: spaces split, except inside a double-quoted value.
    out, word, quoted = [], "", False
    for ch in line:
        if ch == '"':
            quoted = not quoted
            word += ch
        elif ch == " " and not quoted:
            if word:
                out.append(word)
            word = ""
        else:
            word += ch
    if word:
        out.append(word)
    return out


class PipeWire:
    def __init__(self, tmp, bus_address, devices=stage_mic):
        self.dir = os.path.join(tmp, "pipewire")
        os.makedirs(self.dir, mode=0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, PIPEWIRE_RUNTIME_DIR=self.dir, HOME=self.dir,
                        DBUS_SESSION_BUS_ADDRESS=bus_address)
        self.env.pop("PULSE_SERVER", None)
        self.server = "unix:" + os.path.join(self.dir, "pulse", "native")
        self.devices = devices
        self.procs = []
        self.start()

    def spawn(self, *args):
        self.procs.append(subprocess.Popen(list(args), env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=dict(self.env, PULSE_SERVER=self.server), capture_output=True,
                              text=True, timeout=10)

    def start(self):
        self.spawn("pipewire")
        if not harness._wait_for(lambda: os.path.exists(os.path.join(self.dir, "pipewire-0")), 10, 0.05):
            raise RuntimeError("pipewire did not start")
        self.spawn("wireplumber")
        self.spawn("pipewire-pulse")
        if not harness._wait_for(lambda: self.pactl("info").returncode == 0, 10, 0.1):
            raise RuntimeError("pipewire-pulse did not start")
        self.devices(self)

    def restart_wireplumber(self):
        wp = self.procs[1]
        harness._stop(wp)
        self.procs[1] = subprocess.Popen(["wireplumber"], env=self.env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)

    def stop(self):
        # The tone and the devices first, then the server's parts: as a restart of the sound server ends them.
        for proc in reversed(self.procs):
            harness._stop(proc)
        self.procs = []
