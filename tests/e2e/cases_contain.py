"""End-to-end cases of containment: an open key reaches only the file the operator opened (a link swapped
in, or a file renamed over it, on every road: "readFile", the streaming address, a playing media element),
and the page processes run in the engine's sandbox, where the user's files do not exist."""
import os

from cases_files import PRELUDE, tone_wav, write
from harness import check, outcome_json

SECRET = b"-----BEGIN OPENSSH PRIVATE KEY-----\n" + b"b3BlbnNzaC1rZXktdjEAAAAA" * 40 + b"\n-----END OPENSSH PRIVATE KEY-----\n"

SWAP = r"""
const readB64 = async (key, len) => { const r = await ask('readFile', { key, off: 0, len }); replies.length = 0; return r; };
const fetched = async (key) => {
  try { const r = await fetch(fileUrl(key)); return { status: r.status, text: r.ok ? await r.text() : '' }; }
  catch (e) { return { status: 'error ' + e, text: '' }; }
};
const mediaError = async (url) => {
  const v = document.createElement('video');
  document.body.appendChild(v);
  v.src = url;
  v.play().catch(() => {});
  await until(() => v.error || v.currentTime > 0.3, 15000);
  const out = { error: v.error && v.error.code, duration: v.duration, time: v.currentTime };
  v.remove();
  return out;
};
"""


def case_opened_files_stay_the_files_opened(env, version):
    home = os.path.join(env.tmp, "home")
    secret = write(os.path.join(home, ".ssh", "id_rsa"), SECRET)
    # Another WAV, of another length: what a player would show had it read the file swapped in.
    other_wav = tone_wav(os.path.join(home, "other.wav"), seconds=3.0)
    folder = os.path.join(env.tmp, "show")
    intro = write(os.path.join(folder, "intro.wav"), b"RIFF-intro-original" * 10)
    data = write(os.path.join(folder, "data.bin"), b"original data " * 20)
    playing = tone_wav(os.path.join(folder, "playing.wav"), seconds=20.0)
    unplayed = tone_wav(os.path.join(folder, "unplayed.wav"), seconds=20.0)

    def swap(q):
        # A link to the private key in place of intro.wav, another file renamed over data.bin, and links to
        # another WAV in place of the one playing and of one never played.
        os.remove(intro)
        os.symlink(secret, intro)
        replacement = write(os.path.join(folder, ".data.new"), SECRET)
        os.rename(replacement, data)
        for path in (playing, unplayed):
            os.remove(path)
            os.symlink(other_wav, path)
        return True

    env.add_control("swap", swap)
    out = env.run(PRELUDE + SWAP + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const [intro, data, playing, unplayed] = lists[0];
        const before = { intro: await readB64(intro.key, 64), data: await fetched(data.key) };
        const v = document.createElement('video');
        document.body.appendChild(v);
        v.src = fileUrl(playing.key);
        v.play().catch(() => {});
        await until(() => v.currentTime > 0.5 || v.error, 15000);
        const playingBefore = { time: v.currentTime, duration: v.duration, error: v.error && v.error.code };
        ctlNow('swap', '');
        const after = {
          introChunk: await readB64(intro.key, 4096), introStream: await fetched(intro.key),
          dataChunk: await readB64(data.key, 4096), dataStream: await fetched(data.key),
          playingStream: await fetched(playing.key),
        };
        const t = v.currentTime;
        await until(() => v.currentTime > t + 1.0 || v.error || v.ended, 10000);
        const playingAfter = { time: v.currentTime, duration: v.duration, error: v.error && v.error.code };
        v.pause();
        v.remove();
        const fresh = await mediaError(fileUrl(unplayed.key));
        return { before, playingBefore, after, playingAfter, fresh };
    """, args=[intro, data, playing, unplayed], timeout=120)
    r = outcome_json(out)
    b = r["before"]
    check("b64" in b["intro"] and b["data"]["status"] == 200 and b["data"]["text"].startswith("original data"),
          f"both roads read the files before: {b}")
    a = r["after"]
    refused = {"error": "파일을 읽지 못했어요"}
    check(a["introChunk"] == refused, f"readFile of a file swapped for a link: {a['introChunk']}")
    check(a["introStream"]["status"] == 404, f"the streaming address of it: {a['introStream']}")
    check(a["dataChunk"] == refused, f"readFile of a file renamed over: {a['dataChunk']}")
    check(a["dataStream"]["status"] == 404, f"the streaming address of it: {a['dataStream']}")
    check(a["playingStream"]["status"] == 404, f"a new request for the swapped playing file: {a['playingStream']}")
    check("BEGIN OPENSSH" not in out and "LS0tLS1CRUdJTiBPUEVOU1NI" not in out, "no byte of the private key reached the page")
    pb, pa = r["playingBefore"], r["playingAfter"]
    check(pb["error"] is None and abs(pb["duration"] - 20.0) < 0.5, f"the clip played: {pb}")
    # The playing element reads the file it opened, or stops with an error: never the other WAV (3 s).
    check(pa["error"] is not None or (abs(pa["duration"] - 20.0) < 0.5 and pa["time"] > pb["time"]),
          f"the playing clip goes on with its own file or fails: {pa}")
    check(r["fresh"]["error"] in (2, 3, 4), f"a media element of a swapped file is a media error: {r['fresh']}")


def case_page_processes_run_in_the_sandbox(env, version):
    """The page process has a mount namespace of its own in which the user's home folder and the opened
    show's folder do not exist, while the page extension is there and an opened file still plays (its
    descriptor comes from the program)."""
    from cases_recovery import web_processes
    home = os.path.join(env.tmp, "home")
    key_file = write(os.path.join(home, ".ssh", "id_rsa"), SECRET)
    show = os.path.join(env.tmp, "show")
    os.makedirs(show)
    clip = tone_wav(os.path.join(show, "clip.wav"), seconds=10.0)
    extension = os.path.join(env.bundle, "Resources", "web-extensions")

    def probe(q):
        program = env.proc.pid
        out = []
        for pid in web_processes(program):
            root = f"/proc/{pid}/root"
            out.append({
                "own_mounts": os.readlink(f"/proc/{pid}/ns/mnt") != os.readlink(f"/proc/{program}/ns/mnt"),
                "home": os.path.exists(root + home),
                "key": os.path.exists(root + key_file),
                "show": os.path.exists(root + show),
                "extension": os.path.isdir(root + extension) and bool(os.listdir(root + extension)),
            })
        return out

    env.add_control("probe", probe)
    out = env.run(PRELUDE + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const a = document.createElement('audio');
        document.body.appendChild(a);
        a.src = fileUrl(lists[0][0].key);
        a.play().catch(() => {});
        await until(() => a.currentTime > 0.5 || a.error, 15000);
        const played = { time: a.currentTime, error: a.error && a.error.code };
        const ping = await ask('artIfaces', {});
        return { played, ping, pages: ctlNow('probe', '') };
    """, args=[clip], extra_env={"HOME": home}, timeout=90)
    r = outcome_json(out)
    check(r["pages"], f"page processes found: {r}")
    for page in r["pages"]:
        check(page["own_mounts"], f"a mount namespace of its own: {page}")
        check(not page["home"] and not page["key"], f"the home folder does not exist in it: {page}")
        check(not page["show"], f"nor the opened show's folder: {page}")
        check(page["extension"], f"the page extension is there: {page}")
    check(r["played"]["error"] is None and r["played"]["time"] > 0.5, f"an opened file plays: {r['played']}")
    check("result" in r["ping"], f"the bridge answers: {r['ping']}")
    log = open(os.path.join(env.tmp, "orvell.log"), encoding="utf-8", errors="replace").read()
    check("sandbox cannot start" not in log, "the sandbox started")


def case_without_a_sandbox_the_program_says_so_and_runs(env, version):
    """Where bubblewrap cannot make its namespaces (here: it fails at once), the program says so once on
    standard error and its pages run without the sandbox."""
    from cases_recovery import web_processes
    wrapper = os.path.join(env.tmp, "no-bwrap")
    exe = os.path.join(env.bundle, "orvell")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec unshare -m sh -c 'mount --bind /bin/false /usr/bin/bwrap && exec \"$0\"' \"" + exe + "\"\n")
    os.chmod(wrapper, 0o755)

    def probe(q):
        program = env.proc.pid
        # The wrapper's shell became the program (exec), so its namespace is the one the program runs in.
        return [os.readlink(f"/proc/{pid}/ns/mnt") == os.readlink(f"/proc/{program}/ns/mnt")
                for pid in web_processes(program)]

    env.add_control("probe", probe)
    out = env.run(PRELUDE + """
        const r = await ask('artIfaces', {});
        return { bridge: 'result' in r, shared: ctlNow('probe', '') };
    """, executable=wrapper, timeout=60)
    r = outcome_json(out)
    check(r["bridge"], f"the page works: {r}")
    check(r["shared"] and all(r["shared"]), f"its page process runs without a namespace of its own: {r}")
    log = open(os.path.join(env.tmp, "orvell.log"), encoding="utf-8", errors="replace").read()
    said = [line for line in log.splitlines() if "sandbox cannot start" in line]
    check(len(said) == 1, f"said once on standard error: {said}")


CASES = {
    "opened_files_stay_the_files_opened": (case_opened_files_stay_the_files_opened, {"pulse": True}),
    "page_processes_run_in_the_sandbox": (case_page_processes_run_in_the_sandbox, {"pulse": True}),
    "without_a_sandbox_the_program_says_so_and_runs": (case_without_a_sandbox_the_program_says_so_and_runs, {}),
}
