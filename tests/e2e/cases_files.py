"""End-to-end cases of opened files: command line and forwarded launches, records and companion media, the
delivery chain, "readFile" and the streaming address. Files are made by each case in its own folder."""
import hashlib
import math
import os
import signal
import struct
import subprocess
import time
import urllib.parse
import wave
import zlib

import harness
from harness import HOST_IP, check, outcome_json

APP_PATH = "/app/orvell/Orvell"

# Helpers every case's page script uses. The self-test runs 3 s after the page loaded, so a page that
# defines __macOpen here defines it late: the delivery chain has to wait for it.
PRELUDE = r"""
window.lists = [];
const accept = (answer) => {
  window.__macOpen = (list) => { lists.push(list); return answer(list, lists.length); };
};
const ctlNow = (action, query) => {     // blocks the page until the server has acted
  const x = new XMLHttpRequest();
  x.open('GET', '/ctl/' + action + '?' + query, false);
  x.send();
  return JSON.parse(x.responseText);
};
const fromB64 = (b64) => {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
};
const readAll = async (key, size, chunk) => {
  const out = new Uint8Array(size);
  for (let off = 0; off < size; off += chunk) {
    const r = await ask('readFile', { key, off, len: chunk });
    replies.length = 0;
    if (!('b64' in r)) throw new Error('readFile ' + JSON.stringify(r));
    out.set(fromB64(r.b64), off);
  }
  return out;
};
const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)))
  .map((b) => b.toString(16).padStart(2, '0')).join('');
const fileUrl = (key) => 'orvell-file://open/' + key;
"""


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def show(root):
    """gala.cue beside gala/ with media at two depths, hidden items and a text file."""
    write(os.path.join(root, "gala.cue"), b"cue-list v1")
    write(os.path.join(root, "gala", "a.MP3"), b"a" * 300)
    write(os.path.join(root, "gala", "sub", "b.png"), b"b" * 40)
    write(os.path.join(root, "gala", ".hidden.wav"))
    write(os.path.join(root, "gala", ".hid", "c.wav"))
    write(os.path.join(root, "gala", "notes.txt"))
    return os.path.join(root, "gala.cue")


def names(records):
    return [r["name"] for r in records]


def add_open_actions(env):
    """/ctl/launch runs a second orvell with files (relative to a folder) and returns its exit status;
    /ctl/dbus_open hands one file to the running instance over D-Bus and returns once it was taken."""
    def launch(q):
        files = [f for f in q.get("files", "").split("|") if f]
        t0 = time.monotonic()
        r = subprocess.run([os.path.join(env.bundle, "orvell"), *files], cwd=q.get("cwd") or env.tmp,
                           env=env.environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return {"code": r.returncode, "seconds": time.monotonic() - t0}

    def dbus_open(q):
        uri = "file://" + urllib.parse.quote(q["file"])
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "app.orvell.Orvell", "--object-path", APP_PATH,
                            "--method", "org.freedesktop.Application.Open", f"['{uri}']", "{}"],
                           env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=env.bus.address),
                           capture_output=True, text=True, timeout=30)
        return {"code": r.returncode, "err": r.stderr}

    env.add_control("launch", launch)
    env.add_control("dbus_open", dbus_open)


def case_file_on_the_command_line_reaches_a_late_page(env, version):
    path = write(os.path.join(env.tmp, "show", "first.cue"), b"first show")
    out = env.run(PRELUDE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        await sleep(1500);                  // accepted: no further attempt
        const r = await ask('readFile', { key: lists[0][0].key, off: 0, len: 100 });
        return { lists, text: atob(r.b64) };
    """, args=[path], timeout=60)
    r = outcome_json(out)
    check(len(r["lists"]) == 1, f"one accepted list: {r}")
    rec = r["lists"][0]
    check(len(rec) == 1 and rec[0]["name"] == "first.cue" and rec[0]["size"] == 10 and rec[0]["extra"] == [], rec)
    check(r["text"] == "first show", r)


def case_second_launch_hands_its_files_to_the_first(env, version):
    add_open_actions(env)
    folder = os.path.join(env.tmp, "show")
    write(os.path.join(folder, "later.cue"), b"later")
    out = env.run(PRELUDE + f"""
        accept(() => true);
        const titles = await ctl('titles');
        const second = await ctl('launch', 'cwd={urllib.parse.quote(folder)}&files=later.cue');
        if (!await until(() => lists.length > 0, 20000)) return {{ second, lists }};
        const bare = await ctl('launch', 'files=');   // no files: raises the running one and ends
        await sleep(500);
        return {{ second, bare, lists, before: titles, after: await ctl('titles') }};
    """, timeout=90)
    r = outcome_json(out)
    check(r["second"]["code"] == 0, f"the second process ended cleanly: {r['second']}")
    check(len(r["lists"]) == 1 and names(r["lists"][0]) == ["later.cue"], f"relative name resolved: {r['lists']}")
    check(r["bare"]["code"] == 0, f"a launch without files ends too: {r['bare']}")
    check(r["after"] == r["before"], f"still one program with its one window: {r['before']} -> {r['after']}")


def case_records_of_files_folders_and_media(env, version):
    root = os.path.join(env.tmp, "shows")
    gala = show(root)
    media = os.path.join(root, "Media")
    write(os.path.join(media, "intro.WAV"), b"w" * 10)
    write(os.path.join(media, "deep", "er", "clip.mp4"), b"m" * 20)
    write(os.path.join(media, "readme.md"))
    out = env.run(PRELUDE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        await sleep(1200);
        return lists;
    """, args=[gala, media], timeout=60)
    lists = outcome_json(out)
    check(len(lists) == 1 and len(lists[0]) == 2, f"one list of two records: {lists}")
    g, m = lists[0]
    check(g["name"] == "gala.cue" and g["size"] == 11, g)
    check(names(g["extra"]) == ["a.MP3", "b.png"], f"media at any depth, hidden and other files left out: {g}")
    check([e["size"] for e in g["extra"]] == [300, 40], g)
    check(m["name"] == "Media" and m["size"] == os.stat(media).st_size, m)
    check(names(m["extra"]) == ["clip.mp4", "intro.WAV"], f"a folder delivers itself with its media: {m}")
    keys = [g["key"], m["key"]] + [e["key"] for e in g["extra"] + m["extra"]]
    check(len(set(keys)) == len(keys), "every record has its own key")


def case_refused_five_times_then_accepted(env, version):
    gala = show(os.path.join(env.tmp, "shows"))
    out = env.run(PRELUDE + """
        accept((list, n) => n >= 6);
        if (!await until(() => lists.length >= 6, 30000)) return { lists };
        await sleep(1500);                  // the sixth was accepted: nothing more comes
        const texts = [];
        for (const list of lists) {
          const row = [];
          for (const rec of [list[0], ...list[0].extra]) {
            const r = await ask('readFile', { key: rec.key, off: 0, len: 64 });
            row.push(r.b64 === undefined ? r : atob(r.b64));
          }
          texts.push(row);
        }
        return { lists, texts };
    """, args=[gala], timeout=90)
    r = outcome_json(out)
    lists = r["lists"]
    check(len(lists) == 6, f"six lists: {len(lists)}")
    key_sets = [frozenset([l[0]["key"]] + [e["key"] for e in l[0]["extra"]]) for l in lists]
    check(len(set(key_sets)) == 6 and all(not (a & b) for i, a in enumerate(key_sets) for b in key_sets[i + 1:]),
          "six different key sets")
    for row in r["texts"]:
        check(row == ["cue-list v1", "a" * 64, "b" * 40], f"every key still resolves: {row}")


def case_files_opened_during_a_chain(env, version):
    add_open_actions(env)
    root = os.path.join(env.tmp, "shows")
    a = write(os.path.join(root, "a.cue"))
    b = write(os.path.join(root, "b.cue"))
    c = write(os.path.join(root, "c.cue"))
    out = env.run(PRELUDE + f"""
        // Refuse until b arrives. b is opened after the first refusal, while the chain waits for its retry.
        // When the list with b comes, c is opened before the answer leaves the page; then accept every list.
        let cOpened = null;
        accept((list) => {{
          if (list.some((r) => r.name === 'c.cue')) return true;
          if (!list.some((r) => r.name === 'b.cue')) return false;
          if (!cOpened) cOpened = ctlNow('dbus_open', 'file={urllib.parse.quote(c)}');
          return true;
        }});
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const bOpened = await ctl('dbus_open', 'file={urllib.parse.quote(b)}');
        if (!await until(() => lists.some((l) => l.some((r) => r.name === 'c.cue')), 20000)) return {{ lists, bOpened, cOpened }};
        await sleep(2500);
        return {{ lists: lists.map((l) => l.map((r) => r.name)), bOpened, cOpened }};
    """, args=[a], timeout=90)
    r = outcome_json(out)
    check(r["bOpened"]["code"] == 0 and r["cOpened"]["code"] == 0, f"handed over: {r}")
    lists = r["lists"]
    with_b = [l for l in lists if "b.cue" in l]
    check(with_b and with_b[0] == ["a.cue", "b.cue"], f"b travels with the chain's next attempt: {lists}")
    check(all(l == ["a.cue"] for l in lists[:lists.index(with_b[0])]), f"a alone until then: {lists}")
    check(lists[lists.index(with_b[0]) + 1:] == [["c.cue"]],
          f"c, opened while the answer was outstanding, came once in a chain of its own: {lists}")


def case_large_file_by_read_file_and_by_address(env, version):
    size = 50 * 1024 * 1024
    path = os.path.join(env.tmp, "big.bin")
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(size // (1 << 20)):
            block = os.urandom(1 << 20)
            digest.update(block)
            f.write(block)
    out = env.run(PRELUDE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const rec = lists[0][0];
        const chunked = await hex(await readAll(rec.key, rec.size, 1 << 20));
        const r = await fetch(fileUrl(rec.key));
        const streamed = await hex(await r.arrayBuffer());
        return { size: rec.size, chunked, streamed, status: r.status, type: r.headers.get('Content-Type') };
    """, args=[path], timeout=180)
    r = outcome_json(out)
    check(r["size"] == size, r)
    check(r["chunked"] == digest.hexdigest(), "readFile in 1 MiB chunks gives the file byte for byte")
    check(r["status"] == 200 and r["streamed"] == digest.hexdigest(), f"the streaming address gives it too: {r}")


def tone_wav(path, seconds=2.0, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(int(seconds * rate))))
    return path


def png(path, w, h):
    rows = b"".join(b"\x00" + b"".join(bytes((x * 10 % 256, y * 10 % 256, 90)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return write(path, b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                 chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def case_streaming_address(env, version):
    folder = os.path.join(env.tmp, "media")
    os.makedirs(folder)
    clip = tone_wav(os.path.join(folder, "clip.wav"))
    data = write(os.path.join(folder, "data.bin"), bytes(i % 251 for i in range(4096)))
    picture = png(os.path.join(folder, "still.png"), 24, 16)
    out = env.run(PRELUDE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const [clip, data, picture] = lists[0];
        const expect = (i) => i % 251;
        const whole = new Uint8Array(await (await fetch(fileUrl(data.key))).arrayBuffer());
        const r = await fetch(fileUrl(data.key), { headers: { Range: 'bytes=1000-1999' } });
        const part = new Uint8Array(await r.arrayBuffer());
        const tail = await fetch(fileUrl(data.key), { headers: { Range: 'bytes=-10' } });
        const tailBytes = Array.from(new Uint8Array(await tail.arrayBuffer()));
        const past = await fetch(fileUrl(data.key), { headers: { Range: 'bytes=5000-' } });
        const missing = await fetch(fileUrl('00000000-0000-4000-8000-000000000000'));
        // Media elements take the address itself, as images do.
        const v = document.createElement('video');
        document.body.appendChild(v);
        v.src = fileUrl(clip.key);
        const img = document.createElement('img');
        img.src = fileUrl(picture.key);
        let pictureSize;
        try { await img.decode(); pictureSize = [img.naturalWidth, img.naturalHeight]; } catch (e) { pictureSize = String(e); }
        let played = 'played';
        try { await v.play(); } catch (e) { played = 'play: ' + e; }
        await until(() => v.currentTime > 0.5 || v.error, 15000);
        return {
          whole: whole.length === 4096 && whole.every((b, i) => b === expect(i)),
          partStatus: r.status, contentRange: r.headers.get('Content-Range'), partLength: part.length,
          part: part.every((b, i) => b === expect(1000 + i)),
          tailStatus: tail.status, tailBytes,
          pastStatus: past.status,
          missing: missing.status,
          video: { played, readyState: v.readyState, currentTime: v.currentTime, error: v.error && v.error.code,
                   duration: v.duration },
          clipType: (await fetch(fileUrl(clip.key), { method: 'HEAD' })).headers.get('Content-Type'),
          pictureSize,
        };
    """, args=[clip, data, picture], timeout=90)
    r = outcome_json(out)
    check(r["whole"], f"the whole file: {r}")
    check(r["partStatus"] == 206 and r["contentRange"] == "bytes 1000-1999/4096" and r["partLength"] == 1000
          and r["part"], f"a byte range: {r}")
    check(r["tailStatus"] == 206 and r["tailBytes"] == [i % 251 for i in range(4086, 4096)], f"a suffix range: {r}")
    check(r["pastStatus"] == 416, f"a range past the end: {r}")
    check(r["missing"] == 404, f"an unknown key: {r}")
    v = r["video"]
    check(v["error"] is None and v["readyState"] >= 2 and v["currentTime"] > 0.5, f"the clip plays: {v}")
    check(r["clipType"] == "audio/wav", f"content type from the extension: {r['clipType']}")
    check(r["pictureSize"] == [24, 16], f"an image element loads the address itself: {r['pictureSize']}")


def case_other_origin_cannot_stream(env, version):
    data = write(os.path.join(env.tmp, "secret.bin"), b"secret" * 100)
    env.launch(PRELUDE + f"""
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const key = lists[0][0].key;
        const own = (await fetch(fileUrl(key))).status;      // the own page may
        // A page of another origin in a panel (the main window does not even load one) tries the address.
        const panel = window.open('/cue/grid.html');
        await until(() => panel.location.pathname === '/cue/grid.html', 10000);
        panel.location = 'http://{HOST_IP}:{harness.PLAIN_PORT}/cue/files-probe.html#' + key;
        return own;
    """, quit=False, args=[data])
    check(env.wait_outcome(40) == "200", f"the own page reads it: {env.outcome()}")
    # The grid page's own load beacon may arrive as well: the probe's report is the one with what it tried.
    posted = harness._wait_for(
        lambda: [p for p in env.server.posted if isinstance(p, dict) and "fetch" in p], 40, 0.2)
    check(posted, f"the probe page reported: {env.server.posted}")
    r = posted[0]
    check(r["fetch"].startswith("error"), f"another origin gets nothing: {r}")
    check(r["media"] != "loaded", f"nor can it play the file: {r}")




# ---- the delivery chain and the page's fate ----

OPEN_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><script>
  // %s
  window.__macOpen = (list) => {
    navigator.sendBeacon('/ctl/result', JSON.stringify({ tag: '%s', names: list.map((f) => f.name) }));
    %s
  };
</script></body></html>"""


def _opened_beacons(env, tag):
    return [p["names"] for p in env.server.posted if isinstance(p, dict) and p.get("tag") == tag]


def case_file_opened_while_the_server_is_down_arrives_later(env, version):
    # The venue's network is not up: the offline page stands in, and no attempt is made (or counted) against
    # it, however long it stays. Once a page of the server loads, the file arrives.
    env.server.routes["/cue/"] = lambda h, q: (200, "text/html; charset=utf-8",
                                               (OPEN_PAGE % ("takes every list", "opened", "return true;")).encode())
    path = write(os.path.join(env.tmp, "show", "gala.cue"), b"gala")
    env.launch(args=[path])
    time.sleep(95)          # longer than a whole chain of attempts (91, one a second)
    check(env.proc.poll() is None, "the program runs")
    env.server.start()
    # The operator reloads from the offline page.
    main = harness._wait_for(env.main_window, 10)
    check(main, "the main window")
    env.xdotool("windowactivate", "--sync", main)
    env.xdotool("key", "--clearmodifiers", "ctrl+alt+r")
    check(harness._wait_for(lambda: _opened_beacons(env, "opened"), 30), "the file reached the page once it loaded")
    check(_opened_beacons(env, "opened") == [["gala.cue"]], f"once: {_opened_beacons(env, 'opened')}")


def case_web_process_killed_during_an_attempt(env, version):
    # The page takes the list and never answers (its process hangs); the process is killed: that attempt
    # counts as refused, the files stay queued and arrive in the next page.
    from cases_recovery import web_processes
    loads = []

    def page(h, q):
        loads.append(1)
        if len(loads) == 1:
            return (200, "text/html; charset=utf-8", (OPEN_PAGE % ("hangs", "stuck", "for (;;) {}")).encode())
        return (200, "text/html; charset=utf-8", (OPEN_PAGE % ("takes it", "opened", "return true;")).encode())
    env.server.routes["/cue/"] = page
    path = write(os.path.join(env.tmp, "show", "gala.cue"), b"gala")
    env.launch(args=[path])
    check(harness._wait_for(lambda: _opened_beacons(env, "stuck"), 30), "the first page took the list and hung")
    time.sleep(0.5)
    for pid in web_processes(env.proc.pid):
        os.kill(pid, signal.SIGKILL)
    check(harness._wait_for(lambda: _opened_beacons(env, "opened"), 40), "the files arrived in the next attempt")
    check(_opened_beacons(env, "opened") == [["gala.cue"]], f"{_opened_beacons(env, 'opened')}")


CASES = {
    "file_on_the_command_line_reaches_a_late_page": (case_file_on_the_command_line_reaches_a_late_page, {}),
    "second_launch_hands_its_files_to_the_first": (case_second_launch_hands_its_files_to_the_first, {}),
    "records_of_files_folders_and_media": (case_records_of_files_folders_and_media, {}),
    "refused_five_times_then_accepted": (case_refused_five_times_then_accepted, {}),
    "files_opened_during_a_chain": (case_files_opened_during_a_chain, {}),
    "large_file_by_read_file_and_by_address": (case_large_file_by_read_file_and_by_address, {}),
    "streaming_address": (case_streaming_address, {"pulse": True}),
    "other_origin_cannot_stream": (case_other_origin_cannot_stream, {}),
    "file_opened_while_the_server_is_down_arrives_later": (case_file_opened_while_the_server_is_down_arrives_later,
                                                           {"start_server": False}),
    "web_process_killed_during_an_attempt": (case_web_process_killed_during_an_attempt, {}),
}
