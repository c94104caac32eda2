"""End-to-end cases of opened media played by the page's own media elements straight from the streaming
address: an MP4 (index at its end) in the main window and in a stage window, a WAV of more than 2 GB, an
unknown key. The media are made by each case with GStreamer's own tools in its folder; sound goes to a
PulseAudio null sink. While playing, the page process must hold no file under /var/tmp (the engine's copy
of media it streams over the web)."""
import os
import struct
import subprocess

from cases_files import PRELUDE
from cases_recovery import web_processes
from harness import check, outcome_json

# The page's side: plays `url` in a media element made in `doc`, seeks near the end and reports what it
# saw. Asks the test, while playing, what the page processes hold under /var/tmp.
PLAY = r"""
const play = async (doc, tag, url, seekBack) => {
  const m = doc.createElement(tag);
  doc.body.appendChild(m);
  const seen = { events: [] };
  for (const e of ['canplay', 'canplaythrough', 'error', 'seeked']) m.addEventListener(e, () => seen.events.push(e));
  const t0 = performance.now();
  m.src = url;
  m.preload = 'auto';
  await until(() => m.readyState >= 4 || m.error, 20000);
  seen.ready = { state: m.readyState, ms: Math.round(performance.now() - t0), duration: m.duration };
  if (m.error) return { error: m.error.code, ...seen };
  try { await m.play(); } catch (e) { seen.play = String(e); }
  await until(() => m.currentTime > 0.6 || m.error, 15000);
  seen.played = m.currentTime;
  seen.varTmp = ctlNow('var_tmp', '').held;
  const target = m.duration - seekBack;
  m.currentTime = target;
  await until(() => seen.events.includes('seeked') || m.error, 15000);
  seen.seekedAt = m.currentTime;
  await until(() => m.currentTime > target + 0.3 || m.ended || m.error, 15000);
  seen.after = m.currentTime;
  seen.target = target;
  seen.error = m.error && m.error.code;
  m.pause();
  m.remove();
  return seen;
};
const mediaError = async (doc, url) => {
  const v = doc.createElement('video');
  doc.body.appendChild(v);
  v.src = url;
  v.play().catch(() => {});
  await until(() => v.error, 15000);
  return v.error && v.error.code;
};
"""


def make_mp4(path, seconds=6):
    """H.264 and AAC in MP4 with the index at the end (the muxer's default). The encoder's stream goes to the
    muxer as it is (no H.264 parser: that one is in a plugin package the program does not need)."""
    frames = seconds * 30
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={frames}", "!",
                    "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "speed-preset=ultrafast",
                    "key-int-max=15", "!", "video/x-h264,stream-format=avc,alignment=au", "!", "mux.", "audiotestsrc", f"num-buffers={seconds * 44}",
                    "!", "audio/x-raw,rate=44100,channels=2", "!", "avenc_aac", "!", "aacparse", "!", "mux.",
                    "mp4mux", "name=mux", "!", "filesink", f"location={path}"], check=True, timeout=120)
    return path


# GStreamer's WAV parser (1.22) takes at most 2 GiB - 1 of sample data, RIFF or RF64 alike, and reads
# what lies beyond as further chunks; a WAV larger than that therefore holds its samples in the first 2 GiB
# and the rest in a chunk of its own after them (a player of any kind skips it).
WAV_DATA_MAX = (1 << 31) - 4


def make_long_wav(path, size):
    """A WAV of `size` bytes: a valid header over a sparse file of silence, made at once."""
    rate, channels, bits = 48000, 2, 16
    data = min(size - 44, WAV_DATA_MAX)
    rest = size - 44 - data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", size - 8) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * bits // 8, channels * bits // 8, bits) +
                b"data" + struct.pack("<I", data))
        if rest >= 8:
            f.seek(44 + data)
            f.write(b"JUNK" + struct.pack("<I", rest - 8))
        f.truncate(size)
    return path, data / (rate * channels * bits // 8)


def add_var_tmp_action(env):
    """/ctl/var_tmp lists what the program's page processes hold open under /var/tmp."""
    def var_tmp(q):
        held = []
        for pid in web_processes(env.proc.pid):
            try:
                for fd in os.listdir(f"/proc/{pid}/fd"):
                    try:
                        target = os.readlink(f"/proc/{pid}/fd/{fd}")
                    except OSError:
                        continue
                    if target.startswith("/var/tmp/"):
                        held.append(target)
            except OSError:
                pass
        return {"held": held}
    env.controls["var_tmp"] = var_tmp


def check_played(seen, what, duration):
    check(seen.get("error") is None and seen["ready"]["state"] == 4, f"{what}: ready to play through: {seen}")
    check(abs(seen["ready"]["duration"] - duration) < 1.0, f"{what}: its whole duration is known: {seen}")
    check(seen["played"] > 0.6, f"{what}: time goes on while playing: {seen}")
    check(abs(seen["seekedAt"] - seen["target"]) < 1.0, f"{what}: the seek lands: {seen}")
    check(seen["after"] > seen["target"] + 0.3 or "ended" in seen["events"] or seen["after"] >= duration - 0.1,
          f"{what}: it plays on from there: {seen}")
    check(seen["varTmp"] == [], f"{what}: nothing copied to /var/tmp: {seen['varTmp']}")


def case_opened_video_plays_in_main_and_stage_windows(env, version):
    folder = os.path.join(env.tmp, "show")
    os.makedirs(folder)
    clip = make_mp4(os.path.join(folder, "clip.mp4"))
    add_var_tmp_action(env)
    out = env.run(PRELUDE + PLAY + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const url = fileUrl(lists[0][0].key);
        const main = await play(document, 'video', url, 1.0);
        const stage = window.open('/cue/stage.html');
        await until(() => stage && stage.document && stage.document.readyState === 'complete'
                          && stage.location.pathname === '/cue/stage.html', 15000);
        const inStage = await play(stage.document, 'video', url, 1.0);
        const unknown = await mediaError(document, fileUrl('00000000-0000-4000-8000-000000000000'));
        const notAddress = await mediaError(document, 'orvell-file://open/');
        return { main, inStage, unknown, notAddress };
    """, args=[clip], timeout=150)
    r = outcome_json(out)
    check_played(r["main"], "the main window", 6)
    check_played(r["inStage"], "a stage window", 6)
    # MEDIA_ERR_NETWORK, _DECODE or _SRC_NOT_SUPPORTED: the page hears of it, nothing plays.
    check(r["unknown"] in (2, 3, 4), f"an unknown key is a media error: {r['unknown']}")
    check(r["notAddress"] in (2, 3, 4), f"an address without a key is a media error: {r['notAddress']}")


def case_wav_over_2_gb_plays_and_seeks_to_its_end(env, version):
    size = (2 << 30) + (300 << 20)
    clip, duration = make_long_wav(os.path.join(env.tmp, "long.wav"), size)
    add_var_tmp_action(env)
    out = env.run(PRELUDE + PLAY + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        return await play(document, 'audio', fileUrl(lists[0][0].key), 50);
    """, args=[clip], timeout=120)
    seen = outcome_json(out)
    check_played(seen, "the long WAV", duration)
    check(seen["seekedAt"] > duration - 60, f"the seek reached the last minute: {seen}")


def make_busy_mp4(path, seconds):
    """A clip of `seconds` whose pictures are noise, so that its bytes spread over its whole length (several
    megabytes per ten seconds) and a damage at a place of it is met when playing reaches there."""
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "pattern=snow", f"num-buffers={seconds * 25}", "!",
                    "video/x-raw,width=320,height=240,framerate=25/1", "!", "x264enc", "speed-preset=ultrafast",
                    "bitrate=2000", "key-int-max=25", "!", "video/x-h264,stream-format=avc,alignment=au", "!",
                    "mp4mux", "!", "filesink", f"location={path}"], check=True, timeout=180)
    return path


def make_mp3(path, seconds):
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "wave=ticks", f"num-buffers={seconds * 44}", "!",
                    "audio/x-raw,rate=44100,channels=2", "!", "lamemp3enc", "target=bitrate", "bitrate=128", "cbr=true",
                    "!", "filesink", f"location={path}"], check=True, timeout=120)
    return path


def add_damage_action(env, files):
    """/ctl/damage?i=N&how=H does to the Nth file what an operator's shell would: `truncate -s` to a third
    ("third") or to nothing ("zero"), `cp` of a shorter clip over it ("replace"), or appending the rest of a
    recording ("grow")."""
    def damage(q):
        entry = files[int(q["i"])]
        path, how = entry["path"], q["how"]
        if how == "third":
            os.truncate(path, os.path.getsize(path) // 3)
        elif how == "zero":
            os.truncate(path, 0)
        elif how == "replace":
            with open(entry["other"], "rb") as src, open(path, "r+b") as dst:
                data = src.read()
                dst.truncate(0)
                dst.write(data)
        elif how == "grow":
            with open(path, "ab") as dst:
                dst.write(entry["rest"])
        return {"size": os.path.getsize(path)}
    env.controls["damage"] = damage


# Plays the Nth opened file, has it damaged once its time passed `at`, then (when `seekTo` is given) seeks
# there, and reports how the player took it: an `error` event, or `ended`, or neither after 25 s.
DAMAGE = r"""
const underDamage = async (key, i, how, at, seekTo) => {
  const v = document.createElement('video');
  document.body.appendChild(v);
  const seen = { events: [] };
  for (const e of ['error', 'ended', 'durationchange']) v.addEventListener(e, () => seen.events.push(e));
  v.src = fileUrl(key);
  try { await v.play(); } catch (e) { seen.play = String(e); }
  await until(() => v.currentTime > at || v.error, 15000);
  seen.before = { time: v.currentTime, duration: v.duration };
  seen.size = (await ctl('damage', 'i=' + i + '&how=' + how)).size;
  if (seekTo !== undefined) v.currentTime = seekTo;
  await until(() => v.error || v.ended, 25000);
  seen.after = { time: v.currentTime, duration: v.duration, paused: v.paused, ended: v.ended,
                 error: v.error && v.error.code };
  v.pause();
  v.remove();
  return seen;
};
"""


def case_clip_damaged_while_playing_is_a_media_error(env, version):
    folder = os.path.join(env.tmp, "show")
    os.makedirs(folder)
    clips = [make_busy_mp4(os.path.join(folder, f"clip{i}.mp4"), 40) for i in range(4)]
    other = make_mp4(os.path.join(env.tmp, "other.mp4"), seconds=2)
    files = [{"path": c, "other": other} for c in clips]
    add_damage_action(env, files)
    out = env.run(PRELUDE + DAMAGE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const byName = Object.fromEntries(lists[0].map((r) => [r.name, r.key]));
        return {
          third: await underDamage(byName['clip0.mp4'], 0, 'third', 1.5),
          zero: await underDamage(byName['clip1.mp4'], 1, 'zero', 1.5),
          replace: await underDamage(byName['clip2.mp4'], 2, 'replace', 1.5),
          seek: await underDamage(byName['clip3.mp4'], 3, 'third', 1.0, 30),
        };
    """, args=clips, timeout=170)
    r = outcome_json(out)
    for name, seen in r.items():
        check(seen["before"]["time"] > 1.0 and abs(seen["before"]["duration"] - 40) < 1, f"{name}: it played: {seen}")
        check(seen["after"]["error"] in (2, 3, 4) and "error" in seen["events"],
              f"{name}: the page's player reports a media error: {seen}")
        check("ended" not in seen["events"] and seen["after"]["time"] < 39,
              f"{name}: the clip does not end normally: {seen}")


def case_recording_in_progress_plays_to_its_new_end(env, version):
    # A recording still being written: half of it is there when the player starts, the rest comes while it
    # plays (before the player has read to the old end). It plays on past the old end, and seeks there.
    # As a recorder that does not know the length yet writes it: the sizes in the header say "as long as
    # it gets" (the largest a WAV can say), 40 s of ticks follow.
    rate = 48000
    samples = b"".join(struct.pack("<hh", v, v) for v in
                       (12000 if i % 4800 < 200 else 0 for i in range(rate * 40)))
    data = (b"RIFF" + struct.pack("<I", 0xFFFFFFFF - 8) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" + struct.pack("<I", 0xFFFFFFFF - 44) +
            samples)
    cut = 44 + len(samples) // 2
    path = os.path.join(env.tmp, "recording.wav")
    with open(path, "wb") as f:
        f.write(data[:cut])
    add_damage_action(env, [{"path": path, "rest": data[cut:]}])
    out = env.run(PRELUDE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const a = document.createElement('audio');
        document.body.appendChild(a);
        const events = [];
        for (const e of ['error', 'ended']) a.addEventListener(e, () => events.push([e, a.currentTime]));
        a.src = fileUrl(lists[0][0].key);
        await a.play();
        await until(() => a.currentTime > 1 || a.error, 15000);
        const before = { time: a.currentTime, duration: a.duration };
        await ctl('damage', 'i=0&how=grow');
        await sleep(1000);
        a.currentTime = 18;
        await until(() => a.currentTime > 22 || a.ended || a.error, 15000);
        const past = { time: a.currentTime, duration: a.duration };
        a.currentTime = 37;
        await until(() => a.ended || a.error, 15000);
        return { before, past, events, end: a.currentTime, duration: a.duration, error: a.error && a.error.code };
    """, args=[path], timeout=90)
    r = outcome_json(out)
    check(r["before"]["duration"] < 22, f"at first the recording is its first half: {r}")
    check(r["past"]["time"] > 22, f"it plays on past the end it had when it began: {r}")
    check(r["error"] is None and r["events"] and r["events"][-1][0] == "ended", f"it plays to an end: {r}")
    check(r["events"][-1][1] > 38, f"its new end, not the one it had when it began: {r}")


CASES = {
    "clip_damaged_while_playing_is_a_media_error": (case_clip_damaged_while_playing_is_a_media_error, {"pulse": True}),
    "opened_video_plays_in_main_and_stage_windows": (case_opened_video_plays_in_main_and_stage_windows,
                                                     {"pulse": True}),
    "wav_over_2_gb_plays_and_seeks_to_its_end": (case_wav_over_2_gb_plays_and_seeks_to_its_end, {"pulse": True}),
}
