"""End-to-end cases of opened media played by the page's own media elements straight from the streaming
address: an MP4 (index at its end) in the main window and in a stage window, a WAV of more than 2 GB, an
unknown key, clips cut short or overwritten while they play, a recording that grows while it plays, and
every format of the table in docs/MANUAL.md. The media are made by each case with GStreamer's own tools in its folder; sound goes to a
PulseAudio null sink. While playing, the page process must hold no file under /var/tmp (the engine's copy
of media it streams over the web)."""
import os
import re
import ssl
import struct
import subprocess

import harness
from cases_files import PRELUDE
from cases_recovery import web_processes
from harness import check, outcome_json

# The page's side: plays `url` in a media element made in `doc`, seeks near the end and reports what it
# saw. Asks the test, while playing, what the page processes hold under /var/tmp. Where the player stalls
# (no time before the seek, no `seeked`, no time after it), the report says in what state: the element's
# own (paused, readyState, networkState, its buffered, played and seekable ranges) and what the test sees
# of the page process's pipeline (/ctl/media_pipeline).
PLAY = r"""
const mediaState = (m) => {
  const ranges = (r) => Array.from({ length: r.length }, (_, i) => [+r.start(i).toFixed(3), +r.end(i).toFixed(3)]);
  return { time: m.currentTime, paused: m.paused, seeking: m.seeking, ended: m.ended, readyState: m.readyState,
           networkState: m.networkState, error: m.error && m.error.code, buffered: ranges(m.buffered),
           played: ranges(m.played), seekable: ranges(m.seekable), muted: m.muted, volume: m.volume,
           page: m.ownerDocument.visibilityState };
};
const stalled = (m) => {
  const state = mediaState(m);
  try { state.pipeline = ctlNow('media_pipeline', ''); } catch (e) { state.pipeline = String(e); }
  return state;
};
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
  if (!await until(() => m.currentTime > 0.6 || m.error, 15000)) seen.stallBeforeSeek = stalled(m);
  seen.played = m.currentTime;
  seen.varTmp = ctlNow('var_tmp', '').held;
  const target = m.duration - seekBack;
  m.currentTime = target;
  if (!await until(() => seen.events.includes('seeked') || m.error, 15000)) seen.stallInSeek = stalled(m);
  seen.seekedAt = m.currentTime;
  if (!await until(() => m.currentTime > target + 0.3 || m.ended || m.error, 15000)) seen.stall = stalled(m);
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
    muxer as it is, without an H.264 parser."""
    frames = seconds * 30
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={frames}", "!",
                    "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "speed-preset=ultrafast",
                    "key-int-max=15", "!", "video/x-h264,stream-format=avc,alignment=au", "!", "mux.", "audiotestsrc", f"num-buffers={seconds * 44}",
                    "!", "audio/x-raw,rate=44100,channels=2", "!", "avenc_aac", "!", "aacparse", "!", "mux.",
                    "mp4mux", "name=mux", "!", "filesink", f"location={path}"], check=True, timeout=120)
    return path


def ranged(body, kind):
    """A route serving `body` as a web server serves a file: whole (200, "Accept-Ranges: bytes"), or the one
    byte range asked for (206). The engine's media source stops the download of a resource over 2 MiB with
    a length when it runs ahead of the player and goes on later from where it stopped, asking for the rest;
    an answer of 200 to that ends the load with MEDIA_ERR_SRC_NOT_SUPPORTED. A slow player (a loaded
    machine) meets it, a fast one may take the whole answer before it would stop."""
    def route(handler, query):
        asked = re.fullmatch(r"bytes=(\d*)-(\d*)", handler.headers.get("Range", "").strip())
        size, start, end = len(body), 0, len(body) - 1
        if asked and asked.group(1):
            start = int(asked.group(1))
            if asked.group(2):
                end = min(int(asked.group(2)), size - 1)
        elif asked and asked.group(2):
            start = max(size - int(asked.group(2)), 0)
        if asked and (start >= size or start > end):
            handler.send_response(416)
            handler.send_header("Content-Range", f"bytes */{size}")
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return None
        handler.send_response(206 if asked else 200)
        handler.send_header("Content-Type", kind)
        handler.send_header("Accept-Ranges", "bytes")
        if asked:
            handler.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        handler.send_header("Content-Length", str(end + 1 - start))
        handler.send_header("Cache-Control", "no-store")
        handler.end_headers()
        try:
            handler.wfile.write(body[start:end + 1])
        except (OSError, ssl.SSLError):
            pass  # the engine closed the connection: it stopped the download, or needs another part
        return None
    return route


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
    env.add_control("var_tmp", var_tmp)


def playing_env(env):
    """The program's environment for a case that plays: the engine dumps its pipelines' graphs at each of
    their state changes into the case's folder, for /ctl/media_pipeline to read when a player stalls."""
    env.gst_dot = os.path.join(env.tmp, "gst-dot")
    os.makedirs(env.gst_dot, exist_ok=True)
    return {"GST_DEBUG_DUMP_DOT_DIR": env.gst_dot}


# An element's label in a pipeline's graph: "GstWavParse\nwavparse0\n[>]", or "[=] -> [>]" while it
# changes; a pad's: "src\n[>][bfb]" (upper case: blocked, flushing, blocking, EOS set).
DOT_ELEMENT = re.compile(r'label="<?(\w+)>?\\n([^"\\]+)\\n\[(.)\](?: -> \[(.)\])?')
DOT_PAD = re.compile(r'label="(\w+)(?:\\n[^"]*)?\\n\[(.)\]\[([a-zA-Z]+)\]')


def _pipelines(folder):
    """The pipelines' last dumped graphs, each said as its last state changes and its elements' states."""
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return "no graphs"
    out = {}
    for player in sorted({n.split("-", 1)[1].rsplit("_", 2)[0] for n in names if n.endswith(".dot") and "-" in n}):
        own = [n for n in names if n.split("-", 1)[1].startswith(player + "_")]
        with open(os.path.join(folder, own[-1]), errors="replace") as f:
            text = f.read()
        elements, pads, last = [], [], "?"
        for line in text.splitlines():
            e = DOT_ELEMENT.search(line)
            if e and e.group(1) != "Legend":
                last = e.group(2)
                elements.append(f"{last}[{e.group(3)}{'->' + e.group(4) if e.group(4) else ''}]")
                continue
            pad = DOT_PAD.search(line)
            if pad and pad.group(3) != pad.group(3).lower():
                pads.append(f"{last}.{pad.group(1)}[{pad.group(3)}]")
        out[player] = {"changes": [n.split("-", 1)[0] + " " + n.rsplit("_", 2)[-2] + "->" + n.rsplit("_", 1)[-1][:-4]
                                   for n in own[-6:]],
                       "elements then": " ".join(elements), "pads flagged then": " ".join(pads)}
    return out


# The system calls a thread of the page process is most often found waiting in.
SYSCALLS = {"0": "read", "7": "poll", "17": "pread", "35": "nanosleep", "202": "futex", "230": "clock_nanosleep",
            "232": "epoll_wait", "271": "ppoll", "281": "epoll_pwait", "running": "running"}


def _threads(pids):
    """Each page process's threads: name, state and the system call it waits in."""
    out = {}
    for pid in pids:
        seen = []
        try:
            tasks = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    stat = f.read()
                with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                    call = (f.read().split() or ["?"])[0]
            except OSError:
                continue
            name = re.sub(r"[-_]?\d+$", "", stat[stat.index("(") + 1:stat.rindex(")")]) or "?"
            seen.append(f"{name}:{stat[stat.rindex(')') + 2]}:{SYSCALLS.get(call, call)}")
        # The engine's pools (rendering, compositing) said once each, with their count.
        out[pid] = " ".join(t if seen.count(t) == 1 else f"{t}x{seen.count(t)}" for t in dict.fromkeys(seen))
    return out


@harness.control("media_pipeline")
def media_pipeline(env, q):
    """What the test sees of a stalled player from outside: its pipeline as the engine last dumped it, the
    page processes' threads, and the sound server's streams."""
    state = {"pipelines": _pipelines(getattr(env, "gst_dot", "")),
             "threads": _threads(web_processes(env.proc.pid))}
    if env.pulse:
        r = env.pulse.pactl("list", "short", "sinks")
        state["pulse sinks"] = (r.stdout + r.stderr).strip()
        # Each stream into the sound server: whether it is corked, and its latencies.
        r = env.pulse.pactl("list", "sink-inputs")
        state["pulse streams"] = [line.strip() for line in (r.stdout + r.stderr).splitlines()
                                  if re.match(r"\s*(Sink Input #|Corked|Buffer Latency|Sink Latency|"
                                              r"application.name|media.name)", line)]
    return state


def _stalled(seen, key):
    """The player's state where it stalled (PLAY's `key`), first, then the rest of what the page saw."""
    if key not in seen:
        return str(seen)
    rest = {k: v for k, v in seen.items() if not k.startswith("stall")}
    return f"stalled in this state: {seen[key]}; the page saw: {rest}"


def check_played(seen, what, duration):
    check(seen.get("error") is None and seen["ready"]["state"] == 4, f"{what}: ready to play through: {seen}")
    check(abs(seen["ready"]["duration"] - duration) < 1.0, f"{what}: its whole duration is known: {seen}")
    check(seen["played"] > 0.6, f"{what}: time goes on while playing: {_stalled(seen, 'stallBeforeSeek')}")
    check(abs(seen["seekedAt"] - seen["target"]) < 1.0, f"{what}: the seek lands: {_stalled(seen, 'stallInSeek')}")
    check(seen["after"] > seen["target"] + 0.3 or "ended" in seen["events"] or seen["after"] >= duration - 0.1,
          f"{what}: it plays on from there: {_stalled(seen, 'stall')}")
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
    """, args=[clip], timeout=150, extra_env=playing_env(env))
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
    """, args=[clip], timeout=120, extra_env=playing_env(env))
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
    env.add_control("damage", damage)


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


def make_ts_sound(path, seconds):
    """AAC in an MPEG transport stream, as a recorder writes it: no length anywhere, packets to the end."""
    subprocess.run(["gst-launch-1.0", "-q", "audiotestsrc", "wave=ticks", f"num-buffers={seconds * 44100 // 1024}", "!",
                    "audio/x-raw,rate=44100,channels=2", "!", "avenc_aac", "!", "aacparse", "!", "mpegtsmux", "!",
                    "filesink", f"location={path}"], check=True, timeout=120)
    return path


# Plays the Nth opened file, which is a recording of which half is written; once playing, the rest is
# written (how=grow), and the player is sent near the end it had first. Without being loaded again it must
# learn the new length and play on to the new end.
FOLLOW = r"""
const followGrowth = async (key, i) => {
  const a = document.createElement('audio');
  document.body.appendChild(a);
  const events = [];
  for (const e of ['error', 'ended', 'durationchange']) a.addEventListener(e, () => events.push([e, a.currentTime, a.duration]));
  a.src = fileUrl(key);
  await a.play();
  await until(() => a.currentTime > 1 || a.error, 15000);
  const first = a.duration;
  await ctl('damage', 'i=' + i + '&how=grow');
  a.currentTime = first - 3;
  await until(() => events.some((e) => e[0] === 'ended' || e[0] === 'error')
                    || (a.currentTime >= a.duration && a.duration > first + 1), 30000);
  const seen = { first, duration: a.duration, at: a.currentTime, events, error: a.error && a.error.code };
  a.remove();
  return seen;
};
"""


def case_recording_in_progress_plays_to_its_new_end(env, version):
    # Recordings still being written: half of each is there when its player starts, the rest comes while it
    # plays. A transport stream and an MP3 (no length of their own: the player's length follows the file's
    # size) play on to the new end as they are. A WAV says its length in its header and GStreamer's parser
    # holds it to the file's size when it read the header, so its player ends where the recording ended
    # when it started; loaded again, it plays to the new end.
    # The WAV is written as a recorder that does not know the length yet writes it: the sizes in the header
    # say "as long as it gets" (the largest a WAV can say); 40 s of ticks follow.
    rate = 48000
    tick = struct.pack("<hh", 12000, 12000) * 200 + bytes(4 * 4600)
    samples = tick * (rate * 40 // 4800)
    wav = (b"RIFF" + struct.pack("<I", 0xFFFFFFFF - 8) + b"WAVEfmt " +
           struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" + struct.pack("<I", 0xFFFFFFFF - 44) +
           samples)
    made = os.path.join(env.tmp, "made")
    os.makedirs(made)
    ts = open(make_ts_sound(os.path.join(made, "camera.ts"), 40), "rb").read()
    mp3 = open(make_mp3(os.path.join(made, "voice.mp3"), 40), "rb").read()
    files = []
    for name, data, cut in (("recording.wav", wav, 44 + len(samples) // 2),
                            ("recording.ts", ts, len(ts) // 2 // 188 * 188),
                            ("recording.mp3", mp3, len(mp3) // 2)):
        path = os.path.join(env.tmp, name)
        with open(path, "wb") as f:
            f.write(data[:cut])
        files.append({"path": path, "rest": data[cut:]})
    add_damage_action(env, files)
    out = env.run(PRELUDE + FOLLOW + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const byName = Object.fromEntries(lists[0].map((r) => [r.name, r.key]));
        const [ts, mp3] = await Promise.all([followGrowth(byName['recording.ts'], 1),
                                             followGrowth(byName['recording.mp3'], 2)]);
        const a = document.createElement('audio');
        document.body.appendChild(a);
        const events = [];
        for (const e of ['error', 'ended']) a.addEventListener(e, () => events.push([e, a.currentTime]));
        a.src = fileUrl(byName['recording.wav']);
        await a.play();
        await until(() => a.currentTime > 1 || a.error, 15000);
        const first = { duration: a.duration };
        await ctl('damage', 'i=0&how=grow');
        a.currentTime = 18;
        await until(() => a.ended || a.error || a.currentTime >= a.duration, 15000);
        first.events = events.splice(0);
        first.at = a.currentTime;
        a.load();
        await until(() => a.readyState >= 1 || a.error, 15000);
        const again = { duration: a.duration };
        await a.play();
        a.currentTime = 37;
        await until(() => a.ended || a.error || a.currentTime >= a.duration, 15000);
        again.events = events.splice(0);
        again.at = a.currentTime;
        return { ts, mp3, wav: { first, again, error: a.error && a.error.code } };
    """, args=[f["path"] for f in files], timeout=150)
    r = outcome_json(out)
    # The end is reached (the engine's `ended` follows its end of stream, which may come after the time
    # reached the length: the other media cases take the end the same way).
    for name in ("ts", "mp3"):
        seen = r[name]
        check(abs(seen["first"] - 20) < 1, f"{name}: at first the player knows the half there was: {seen}")
        check(abs(seen["duration"] - 40) < 1, f"{name}: without a reload the player learns the new length: {seen}")
        check(seen["at"] >= seen["duration"] - 0.1, f"{name}: and plays to the new end: {seen}")
        check(seen["error"] is None and not any(e[0] == "error" for e in seen["events"]),
              f"{name}: no media error on the way: {seen}")
        ends = [e for e in seen["events"] if e[0] == "ended"]
        check(all(e[1] >= seen["duration"] - 0.1 for e in ends), f"{name}: no end before the new end: {seen}")
        learnt = [e for e in seen["events"] if e[0] == "durationchange" and e[2] and e[2] > seen["first"] + 1]
        check(learnt and learnt[0][1] < seen["first"],
              f"{name}: the new length comes before the time reaches the old one (3 s after the growth): {seen}")
    first, again = r["wav"]["first"], r["wav"]["again"]
    check(abs(first["duration"] - 20) < 0.5 and first["at"] >= 19.9, f"the WAV at first plays its first half: {r}")
    check(abs(again["duration"] - 40) < 0.5, f"loaded again, the WAV's player sees the whole recording: {r}")
    check(again["at"] >= 39.9, f"and plays to its new end: {r}")
    check(r["wav"]["error"] is None and all(e[0] == "ended" for e in first["events"] + again["events"]),
          f"no media error on the way: {r}")


# Every format the table in docs/MANUAL.md names, made small with GStreamer's own encoders: name -> (file name, what
# goes between the test source and the file). Video formats carry pictures only (MPEG-TS carries AAC sound
# too, as a camera's recording does); sound formats carry a tone.
VIDEO = "videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! "
SOUND = "audiotestsrc num-buffers=100 ! audio/x-raw,rate=48000,channels=2 ! "
FORMATS = {
    "H.264 in MP4": ("h264.mp4", VIDEO + "x264enc speed-preset=ultrafast ! h264parse ! mp4mux"),
    "HEVC in QuickTime": ("hevc.mov", VIDEO + "x265enc speed-preset=ultrafast ! h265parse ! qtmux"),
    "ProRes in QuickTime": ("prores.mov", VIDEO + "videoconvert ! avenc_prores ! qtmux"),
    "MJPEG in QuickTime": ("mjpeg.mov", VIDEO + "jpegenc ! qtmux"),
    "AV1 in MP4": ("av1.mp4", VIDEO + "av1enc cpu-used=8 usage-profile=realtime ! av1parse ! mp4mux"),
    "VP8 in WebM": ("vp8.webm", VIDEO + "vp8enc deadline=1 ! webmmux"),
    "VP9 in Matroska": ("vp9.mkv", VIDEO + "vp9enc deadline=1 cpu-used=8 ! matroskamux"),
    "Theora in Ogg": ("theora.ogv", VIDEO + "theoraenc ! oggmux"),
    "H.264 and AAC in MPEG-TS": ("camera.ts", SOUND + "avenc_aac ! aacparse ! mux. " + VIDEO +
                                 "x264enc speed-preset=ultrafast ! h264parse ! mpegtsmux name=mux"),
    "WAV": ("tone.wav", SOUND + "wavenc"),
    "MP3": ("tone.mp3", SOUND + "lamemp3enc"),
    "AAC in M4A": ("tone.m4a", SOUND + "avenc_aac ! aacparse ! mp4mux"),
    "FLAC": ("tone.flac", SOUND + "flacenc"),
    "Vorbis in Ogg": ("tone.ogg", SOUND + "vorbisenc ! oggmux"),
    "Opus in Ogg": ("tone.opus", SOUND + "opusenc ! oggmux"),
    "Opus in WebM": ("tone-opus.webm", SOUND + "opusenc ! webmmux"),
    "AIFF": ("tone.aiff", SOUND + "audioconvert ! audio/x-raw,format=S16BE ! aiffmux"),
}


def case_every_format_in_the_table_plays(env, version):
    folder = os.path.join(env.tmp, "formats")
    os.makedirs(folder)
    paths = []
    for name, (file, pipeline) in FORMATS.items():
        path = os.path.join(folder, file)
        subprocess.run(["gst-launch-1.0", "-q", *pipeline.split(), "!", "filesink", f"location={path}"],
                       check=True, timeout=120)
        paths.append(path)
    out = env.run(PRELUDE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const out = {};
        const canvas = document.createElement('canvas');
        canvas.width = 32; canvas.height = 24;
        const g = canvas.getContext('2d', { willReadFrequently: true });
        for (const rec of lists[0]) {
          const v = document.createElement('video');
          document.body.appendChild(v);
          v.muted = true;
          v.src = fileUrl(rec.key);
          let played = true;
          try { await v.play(); } catch (e) { played = String(e); }
          await until(() => v.currentTime > 1.0 || v.error, 10000);
          const seen = { played, time: v.currentTime, error: v.error && v.error.code, width: v.videoWidth,
                         frames: v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : null };
          if (v.videoWidth > 0) {
            g.drawImage(v, 0, 0, 32, 24);
            const px = g.getImageData(0, 0, 32, 24).data;
            let sum = 0;
            for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
            seen.brightness = Math.round(sum / (px.length / 4) / 3);
          }
          out[rec.name] = seen;
          v.pause();
          v.remove();
        }
        const probe = document.createElement('video');
        out.canPlay = { av1: probe.canPlayType('video/mp4; codecs="av01.0.04M.08"'), ts: probe.canPlayType('video/mp2t') };
        return out;
    """, args=paths, timeout=170)
    r = outcome_json(out)
    print("  " + ", ".join(f"{name}: {r[file].get('frames')} frames" for name, (file, p) in FORMATS.items()
                           if "videotestsrc" in p))
    for name, (file, pipeline) in FORMATS.items():
        seen = r[file]
        check(seen["error"] is None and seen["played"] is True and seen["time"] > 1.0, f"{name} plays: {seen}")
        if "videotestsrc" in pipeline:
            # Pictures, not a black frame: the test pattern's bars are bright.
            check(seen["width"] == 320 and (seen["frames"] is None or seen["frames"] > 10)
                  and seen.get("brightness", 0) > 40, f"{name} shows its pictures: {seen}")
    # The engine's own answer for AV1 follows the decoders it finds; for MPEG-TS it answers "" whatever is
    # installed (it lists no transport-stream type for plain playback), though such a file plays.
    check(r["canPlay"]["av1"] in ("maybe", "probably"), f"the engine says it plays AV1: {r['canPlay']}")


CASES = {
    "every_format_in_the_table_plays": (case_every_format_in_the_table_plays, {"pulse": True}),
    "recording_in_progress_plays_to_its_new_end": (case_recording_in_progress_plays_to_its_new_end, {"pulse": True}),
    "clip_damaged_while_playing_is_a_media_error": (case_clip_damaged_while_playing_is_a_media_error, {"pulse": True}),
    "opened_video_plays_in_main_and_stage_windows": (case_opened_video_plays_in_main_and_stage_windows,
                                                     {"pulse": True}),
    "wav_over_2_gb_plays_and_seeks_to_its_end": (case_wav_over_2_gb_plays_and_seeks_to_its_end, {"pulse": True}),
}
