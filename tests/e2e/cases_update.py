"""End-to-end cases of self-update: the check's alerts, the signed install with its swap and relaunch, and
the faults that must leave the installed program in place and running.

The test build trusts the update key made beside the test certificate (update-test.key); archives are made
with scripts/pack-update, the tool behind the update_artefacts target, and signed with minisign.
"""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import zipfile

import harness
from harness import check

HERE = os.path.dirname(os.path.abspath(__file__))
PACK = os.path.join(HERE, "..", "..", "scripts", "pack-update")
ZIP, SIG, MANIFEST = "/cue/ondix-linux.zip", "/cue/ondix-linux.zip.minisig", "/cue/ondix-linux.json"
NEW_VERSION = "9.9.9-e2e"


# ---- pieces ----

def key(env, name="test"):
    return os.path.join(os.path.dirname(env.server.cert), f"update-{name}.key")


def other_key(env):
    folder = os.path.join(env.tmp, "other-key")
    subprocess.run([os.path.join(HERE, "..", "..", "scripts", "make-update-key"), folder, "other"], check=True)
    return os.path.join(folder, "update-other.key")


def installed_copy(env, folder="apps"):
    apps = os.path.join(env.tmp, folder)
    os.makedirs(apps, exist_ok=True)
    target = os.path.join(apps, "Orvell.app")
    shutil.copytree(env.bundle, target, symlinks=True)
    return target


def bundle_info(bundle):
    with open(os.path.join(bundle, "Info.json")) as f:
        return json.load(f)


def pack_next(env, extra=()):
    """The newer build: the test bundle packed with a higher build number and its own VERSION, signed."""
    out = os.path.join(env.tmp, "next")
    subprocess.run(["/usr/bin/python3", PACK, "--bundle", env.bundle, "--out", out, "--set-version", NEW_VERSION,
                    "--set-build", "999", "--key", key(env), *extra], check=True, stdout=subprocess.DEVNULL)
    return out


def sign(env, path, with_key=None, comment=None):
    sig = path + ".minisig"
    if os.path.exists(sig):
        os.remove(sig)
    subprocess.run(["minisign", "-S", "-s", with_key or key(env), "-m", path, "-x", sig,
                    *(["-t", comment] if comment else [])], check=True, stdout=subprocess.DEVNULL)
    return sig


def pack(env, bundle, name, build=None):
    """`bundle` packed and signed by the publisher's tool, as build `build` (its own when None)."""
    out = os.path.join(env.tmp, name)
    extra = ["--set-build", str(build), "--set-version", NEW_VERSION] if build is not None else []
    subprocess.run(["/usr/bin/python3", PACK, "--bundle", bundle, "--out", out, "--key", key(env), *extra],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "ondix-linux.zip"), os.path.join(out, "ondix-linux.zip.minisig")


def small_zip(env, name, entries):
    """A zip of (path, data, mode) entries; mode with 0o120000 makes a link whose target is data."""
    path = os.path.join(env.tmp, name)
    with zipfile.ZipFile(path, "w") as z:
        for entry_path, data, mode in entries:
            info = zipfile.ZipInfo(entry_path)
            info.create_system = 3
            info.external_attr = mode << 16
            z.writestr(info, data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def serve_file(path, code=200, kind="application/octet-stream", delay=0.0):
    def answer(handler, query):
        if delay:
            time.sleep(delay)
        return code, kind, read(path)
    return answer


def serve_bytes(body, code=200, kind="application/json"):
    data = body.encode() if isinstance(body, str) else body
    return lambda handler, query: (code, kind, data)


def serve_update(env, zip_path, sig_path=None, manifest=None, delay=0.0):
    env.server.routes[ZIP] = serve_file(zip_path, delay=delay)
    if sig_path:
        env.server.routes[SIG] = serve_file(sig_path)
    else:
        env.server.routes.pop(SIG, None)
    if manifest is not None:
        env.server.routes[MANIFEST] = serve_bytes(json.dumps(manifest))


class Alerts:
    """The dialogs the program showed (its ORVELL_TEST_ALERTS record), and answering them with the keyboard."""

    def __init__(self, env):
        self.env = env
        self.path = os.path.join(env.tmp, "alerts.jsonl")

    def all(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait(self, count, timeout=90):
        got = harness._wait_for(lambda: len(self.all()) >= count and self.all(), timeout, 0.1)
        check(got and len(got) >= count, f"dialog {count} did not appear; dialogs so far: {self.all()}")
        return got[count - 1]

    def answer(self, message, key="Return", timeout=30, count=1):
        """Answers a dialog titled `message` once `count` of them are up: one is brought forward; of several
        (nested questions), the newest one on top has the focus."""
        pattern = "^" + "".join("\\" + c if c in "\\.^$|?*+()[]{}" else c for c in message) + "$"
        def find():
            out = self.env.xdotool("search", "--onlyvisible", "--name", pattern)
            return [w for w in out.split() if w]
        windows = harness._wait_for(lambda: len(find()) >= count and find(), timeout, 0.1)
        check(windows, f"no {count} dialog window(s) titled {message!r}")
        if len(windows) == 1 or count > 1:
            self.env.xdotool("windowactivate", "--sync", windows[0])
            time.sleep(0.2)
        self.env.xdotool("key", "--clearmodifiers", key)
        harness._wait_for(lambda: len(find()) < len(windows), timeout, 0.1)


def launch(env, extra=None, script=None, executable=None):
    temp = os.path.join(env.tmp, "t")
    os.makedirs(temp, exist_ok=True)
    alerts = Alerts(env)
    extra_env = {"ORVELL_TEST_ALERTS": alerts.path, "TMPDIR": temp}
    extra_env.update(extra or {})
    env.launch(script, quit=False, extra_env=extra_env, executable=executable)
    return alerts, temp


def loud_check(env):
    subprocess.run(["gdbus", "call", "--session", "--dest", "app.orvell.Orvell", "--object-path", "/app/orvell/Orvell",
                    "--method", "org.gtk.Actions.Activate", "check-update", "[]", "{}"],
                   env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=env.bus.address), check=True,
                   capture_output=True, timeout=30)


def wait_quiet_check(env):
    """The launch's quiet check (8 s after launch) has asked for the manifest."""
    check(harness._wait_for(lambda: env.server.seen(MANIFEST), 60, 0.2), "the quiet check asked for the manifest")
    time.sleep(0.5)


def title(env):
    w = env.main_window()
    return env.xdotool("getwindowname", w) if w else None


def stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def unshared(env, setup, exe):
    """A wrapper that runs `exe` in a private mount namespace prepared by the shell commands `setup`."""
    path = os.path.join(env.tmp, "in-namespace")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec unshare -m sh -c '" + setup + " && exec \"$0\"' \"" + exe + "\"\n")
    os.chmod(path, 0o755)
    return path


# The self-test of a program that is about to be replaced waits for ever; the one started after the swap
# (the second to load the start page) reports its VERSION and quits.
RELAUNCH_SCRIPT = """
    const n = Number(await (await fetch('/cue/page-loads')).text());
    if (n < 2) await new Promise(() => {});
    return navigator.userAgent;
"""


def relaunched_outcome(env):
    # The replaced program's own self-test may end with a "FAIL" line as it quits; the relaunched one's
    # outcome, the user agent, follows.
    return harness._wait_for(lambda: "Vantiro/" in (env.outcome() or "") and env.outcome(), 90, 0.2)


def count_launches(env):
    env.server.routes["/cue/page-loads"] = lambda handler, query: (200, "text/plain",
                                                             str(len(env.server.seen("/cue/"))).encode())


# ---- cases ----

def case_update_installs_and_relaunches(env, version):
    bundle = installed_copy(env)
    out = pack_next(env)
    serve_update(env, os.path.join(out, "ondix-linux.zip"), os.path.join(out, "ondix-linux.zip.minisig"),
                 {"build": 999, "name": NEW_VERSION})
    count_launches(env)
    alerts, temp = launch(env, {"ONDIX_UPDATE_NOW": "1", "ONDIX_TEST_QUIT": ""}, script=RELAUNCH_SCRIPT,
                          executable=os.path.join(bundle, "orvell"))
    first = env.proc
    try:
        code = first.wait(timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the program did not quit for the update; dialogs: {alerts.all()}")
    check(code == 0, f"exit status {code}")
    exe = os.path.join(bundle, "orvell")
    relaunched = harness._wait_for(lambda: harness.find_pids_with_exe(exe), 60, 0.2)
    try:
        ua = relaunched_outcome(env)
        check(ua and ua.endswith("Vantiro/" + NEW_VERSION + '"'), f"the relaunched self-test reports the new VERSION: {env.outcome()!r}")
        check(bundle_info(bundle)["CFBundleVersion"] == "999", "the installed bundle is the new build")
        check(os.access(exe, os.X_OK), "its program kept its executable mode")
        check(harness._wait_for(lambda: not os.path.exists(os.path.join(temp, f"ondix-update-{first.pid}")), 30),
              "the temporary folder is gone")
        check(sorted(os.listdir(os.path.dirname(bundle))) == ["Orvell.app"], "nothing left beside the bundle")
        # Had it inherited ONDIX_UPDATE_NOW, it would have fetched the archive a second time 2 s after launch
        # (and its self-test shows it kept the rest of the environment).
        time.sleep(3)
        check(len(env.server.seen(ZIP)) == 1, f"one download, no update loop: {len(env.server.seen(ZIP))}")
        check(alerts.all() == [], f"no dialogs: {alerts.all()}")
    finally:
        for pid in relaunched:
            stop_pid(pid)


def case_update_check_alerts(env, version):
    build = bundle_info(env.bundle)["CFBundleVersion"]
    env.server.routes[MANIFEST] = serve_bytes(json.dumps({"build": int(build)}))
    alerts, _ = launch(env)
    wait_quiet_check(env)
    check(alerts.all() == [], f"the quiet check with an equal build is silent: {alerts.all()}")
    current = {"kind": "alert", "message": "최신 판이에요", "text": f"지금 판 {version} ({build}) 이 가장 새 판이에요.",
               "buttons": ["확인"]}
    failed = "사이트에 연결하지 못했어요. 인터넷을 확인해 주세요.\n"
    rows = [
        ("build equal", json.dumps({"build": int(build), "name": "x"}), current, "Return"),
        ("build as a string", json.dumps({"build": "999", "name": "x"}), current, "Return"),
        ("no name", json.dumps({"build": 999}),
         {"kind": "ask", "message": f"새 판 ? 이 있어요 (지금 {version})",
          "text": "\n\n[지금 업데이트] 를 누르면 받아서 바꿔 깔고 Orvell를 다시 켜요. 공연 중이면 나중에 해 주세요.",
          "buttons": ["지금 업데이트", "나중에"]}, "Escape"),
        ("array body", "[1, 2]", {"kind": "alert", "message": "업데이트 확인 실패", "text": failed, "buttons": ["확인"]},
         "Return"),
    ]
    for n, (what, body, want, key) in enumerate(rows, start=1):
        env.server.routes[MANIFEST] = serve_bytes(body)
        loud_check(env)
        got = alerts.wait(n)
        check(got == want, f"{what}: {got}")
        alerts.answer(got["message"], key)
    env.server.stop_https()
    loud_check(env)
    got = alerts.wait(len(rows) + 1)
    check(got["message"] == "업데이트 확인 실패" and got["text"].startswith(failed) and len(got["text"]) > len(failed),
          f"server down: the transport's description after the line feed: {got}")
    alerts.answer(got["message"])
    check(env.server.seen(ZIP) == [], "declining the offer downloads nothing")
    check(env.proc.poll() is None, "still running")


def case_update_quiet_check_stays_silent(env, version):
    alerts, _ = launch(env)
    check(harness._wait_for(lambda: env.server.seen("/cue/"), 30), "the start page loaded")
    env.server.stop_https()
    # The quiet check runs 8 s after launch against the stopped server; give it ample time to fail.
    time.sleep(16)
    check(alerts.all() == [], f"no dialog after a failed quiet check: {alerts.all()}")
    env.server.start()
    loud_check(env)
    got = alerts.wait(1)
    check(got["message"] == "업데이트 확인 실패", f"a loud check still speaks: {got}")
    alerts.answer(got["message"])


def run_faults(env, rows, executable=None, bundle=None):
    """One running program; each row serves a faulty update, accepts the offer and expects the failure."""
    bundle = bundle or installed_copy(env)
    before = read(os.path.join(bundle, "Info.json"))
    build = bundle_info(bundle)["CFBundleVersion"]
    env.server.routes[MANIFEST] = serve_bytes(json.dumps({"build": int(build)}))
    alerts, temp = launch(env, executable=executable or os.path.join(bundle, "orvell"))
    wait_quiet_check(env)
    count = 0
    for what, serve, text in rows:
        serve()
        env.server.routes[MANIFEST] = serve_bytes(json.dumps({"build": 999, "name": "next"}))
        loud_check(env)
        count += 1
        offer = alerts.wait(count)
        check(offer["kind"] == "ask", f"{what}: offer {offer}")
        alerts.answer(offer["message"], "Return")
        count += 1
        got = alerts.wait(count)
        check(got["message"] == "업데이트 실패", f"{what}: {got}")
        check(text(got["text"]) if callable(text) else got["text"] == text, f"{what}: text {got['text']!r}")
        check(title(env) == "Orvell", f"{what}: the title is back: {title(env)!r}")
        alerts.answer(got["message"])
        check(env.proc.poll() is None, f"{what}: the program keeps running")
        check(read(os.path.join(bundle, "Info.json")) == before, f"{what}: the installed bundle is untouched")
        check(os.access(os.path.join(bundle, "orvell"), os.X_OK), f"{what}: still runnable")
    return alerts


BAD = "받은 파일이 이상해요"


# Fault archives are signed like a real update of build 999, so the build check passes and each one reaches
# the unpacking, where it must be refused (standard error says which rule did it).
SIGNED_999 = "ondix-linux.zip build 999"


def refusals(env):
    try:
        with open(os.path.join(env.tmp, "orvell.log"), encoding="utf-8", errors="replace") as f:
            return [line.split("refused: ", 1)[1].strip() for line in f if "the update archive was refused: " in line]
    except FileNotFoundError:
        return []


def refused_for(env, reason):
    """A row's text check: the failure alert, and a new refusal at the unpacking naming `reason`."""
    seen = len(refusals(env))
    state = {"seen": seen}

    def before():
        state["seen"] = len(refusals(env))

    def text(got):
        new = harness._wait_for(lambda: len(refusals(env)) > state["seen"] and refusals(env)[state["seen"]:], 10, 0.1)
        check(new and reason in new[0], f"refused at the unpacking for {reason!r}: {new or refusals(env)}")
        return got == BAD
    return before, text


def case_update_archive_faults(env, version):
    page = os.path.join(env.tmp, "page.html")
    with open(page, "w") as f:
        f.write("<html><body>502 Bad Gateway</body></html>")
    exe = ("Orvell.app/orvell", b"#!/bin/sh\n", 0o100755)
    wrong_top = small_zip(env, "top.zip", [("Orvell/", b"", 0o40755), ("Orvell/orvell", b"#!/bin/sh\n", 0o100755)])
    slip = small_zip(env, "slip.zip", [exe, ("../x", b"evil", 0o100644)])
    absolute = small_zip(env, "abs.zip", [exe, (os.path.join(env.tmp, "abs-evil"), b"evil", 0o100644)])
    dotdot = small_zip(env, "dotdot.zip", [exe, ("Orvell.app/../../dotdot-evil", b"evil", 0o100644)])
    link = small_zip(env, "link.zip", [exe, ("Orvell.app/out", b"../../../../../../tmp", 0o120777)])
    # Inside the extraction folder, but once swapped in it names the folder that holds the installed bundle.
    above = small_zip(env, "above.zip", [exe, ("Orvell.app/Resources/up", b"../..", 0o120777)])
    # "d" is the bundle itself, so "d/../x" leaves it, though the text alone stays inside.
    chained = small_zip(env, "chained.zip", [exe, ("Orvell.app/R/e", b"d/../x", 0o120777), ("Orvell.app/R/d", b"..", 0o120777)])
    through = small_zip(env, "through.zip", [exe, ("Orvell.app/l", b".", 0o120777), ("Orvell.app/l/f", b"x", 0o100644)])
    # A zip cannot carry a hard link that libarchive's reader hands over (it reads one, and a named pipe, as a
    # plain file of its own); a device node it does hand over, by its mode bits.
    device = small_zip(env, "device.zip", [exe, ("Orvell.app/sda", b"", 0o060600)])
    twice = small_zip(env, "twice.zip", [exe, ("Orvell.app/f", b"x", 0o100644), ("Orvell.app/./f", b"..", 0o120777)])
    no_program = small_zip(env, "noexe.zip", [("Orvell.app/orvell", b"#!/bin/sh\n", 0o100644)])
    # 300 MB of zeros deflate to about 300 KB: the 13.7 MB archive that unpacked 1 GB, made small.
    bomb = os.path.join(env.tmp, "bomb.zip")
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("Orvell.app/orvell")
        info.create_system, info.external_attr = 3, 0o100755 << 16
        z.writestr(info, b"#!/bin/sh\n")
        with z.open("Orvell.app/Resources/big.bin", "w", force_zip64=True) as big:
            chunk = bytes(1 << 20)
            for _ in range(300):
                big.write(chunk)

    def error_page():
        env.server.routes[ZIP] = serve_file(page, code=502, kind="text/html")
        env.server.routes[SIG] = serve_file(sign(env, page, comment=SIGNED_999))

    rows = [("an error page instead of a zip", error_page, refused_for(env, "not a zip archive"))]
    for what, path, reason in (
            ("top folder not Orvell.app", wrong_top, "outside Orvell.app"),
            ("zip-slip entry", slip, "outside the folder: ../x"),
            ("absolute path", absolute, "outside the folder: /"),
            ("'..' inside a path", dotdot, "outside the folder: Orvell.app/../"),
            ("a link out of x", link, "a link out of the bundle: Orvell.app/out"),
            ("a link to the folder holding the bundle", above, "a link out of the bundle: Orvell.app/Resources/up"),
            ("a link out through another link", chained, "a link out of the bundle: Orvell.app/R/e"),
            ("an entry written through a link", through, "written through a link"),
            ("a device node", device, "a special file"),
            ("one name twice", twice, "an entry twice"),
            ("a bomb", bomb, "more than the cap")):
        rows.append((what, lambda p=path: serve_update(env, p, sign(env, p, comment=SIGNED_999)), reason))
    table = []
    for what, serve, reason in rows:
        if isinstance(reason, str):
            reason = refused_for(env, reason)
        before, text = reason
        table.append((what, lambda s=serve, b=before: (b(), s()), text))
    # Unpacked fine but no program in it: refused after the unpacking, by the bundle check.
    table.append(("no executable program", lambda: serve_update(env, no_program, sign(env, no_program, comment=SIGNED_999)), BAD))
    bundle = installed_copy(env)
    run_faults(env, table, bundle=bundle)
    check(not os.path.exists(os.path.join(env.tmp, "t", "x")), "the zip-slip entry landed nowhere")
    check(not os.path.exists(os.path.join(env.tmp, "abs-evil")), "the absolute entry landed nowhere")
    check(sorted(os.listdir(os.path.dirname(bundle))) == ["Orvell.app"],
          f"nothing left beside the bundle: {sorted(os.listdir(os.path.dirname(bundle)))}")
    check(not os.listdir(os.path.join(env.tmp, "t")) or all(not n.startswith("ondix-update-") for n in os.listdir(os.path.join(env.tmp, "t"))),
          f"no work folder left in the temporary folder: {os.listdir(os.path.join(env.tmp, 't'))}")


def case_update_refused_on_a_full_disk(env, version):
    """The install folder on a small disk that takes the archive but not what it unpacks to (with the
    margin): refused at the unpacking, the old build stays, nothing beside it."""
    bundle = installed_copy(env)
    apps = os.path.dirname(bundle)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(bundle) for f in fs)
    out = pack_next(env)
    zip_path = os.path.join(out, "ondix-linux.zip")
    serve_update(env, zip_path, os.path.join(out, "ondix-linux.zip.minisig"), {"build": 999, "name": NEW_VERSION})
    stash = os.path.join(env.tmp, "stash")
    shutil.move(bundle, stash)
    # Room for the installed bundle, the archive and 16 MiB: less than the unpacked bundle plus 64 MiB.
    room = size + os.path.getsize(zip_path) + (16 << 20)
    exe = os.path.join(bundle, "orvell")
    wrapper = unshared(env, f'mount -t tmpfs -o size={room} tmpfs "{apps}" && cp -PpR "{stash}" "{bundle}"', exe)
    alerts, temp = launch(env, {"ONDIX_UPDATE_NOW": "1"}, executable=wrapper)
    got = alerts.wait(1, timeout=120)
    check(got == {"kind": "alert", "message": "업데이트 실패", "text": "받은 파일이 이상해요",
                  "buttons": got.get("buttons")}, f"the shortage is reported: {got}")
    check(any("free space" in r for r in refusals(env)), f"refused at the unpacking: {refusals(env)}")
    check(env.proc.poll() is None, "the program keeps running")
    check(title(env) == "Orvell", f"the title is back: {title(env)!r}")
    inside = f"/proc/{env.proc.pid}/root{apps}"
    check(sorted(os.listdir(inside)) == ["Orvell.app"], f"nothing left beside the bundle: {sorted(os.listdir(inside))}")
    check(bundle_info(os.path.join(inside, "Orvell.app"))["CFBundleVersion"] == bundle_info(stash)["CFBundleVersion"],
          "the old build stays installed")
    alerts.answer(got["message"])


def case_update_signature_faults(env, version):
    out = pack_next(env)
    zip_path = os.path.join(out, "ondix-linux.zip")
    tampered = os.path.join(env.tmp, "tampered.zip")
    data = bytearray(read(zip_path))
    data[len(data) // 2] ^= 0x01
    with open(tampered, "wb") as f:
        f.write(bytes(data))
    foreign = os.path.join(env.tmp, "foreign.zip")
    shutil.copy(zip_path, foreign)
    foreign_sig = sign(env, foreign, other_key(env))
    rows = [
        ("no signature", lambda: serve_update(env, zip_path, None), BAD),
        ("signed by another key", lambda: serve_update(env, foreign, foreign_sig), BAD),
        ("archive changed after signing", lambda: serve_update(env, tampered, os.path.join(out, "ondix-linux.zip.minisig")), BAD),
    ]
    run_faults(env, rows)


def case_update_read_only_location(env, version):
    bundle = installed_copy(env)
    apps = os.path.dirname(bundle)
    out = pack_next(env)
    wrapper = unshared(env, f'mount --bind "{apps}" "{apps}" && mount -o remount,ro,bind "{apps}"',
                       os.path.join(bundle, "orvell"))
    location = "응용 프로그램 폴더에 쓸 권한이 없어요 — 사이트 「내려받기」에서 받아 직접 바꿔 주세요"
    rows = [("read-only install folder",
             lambda: serve_update(env, os.path.join(out, "ondix-linux.zip"), os.path.join(out, "ondix-linux.zip.minisig")),
             location)]
    run_faults(env, rows, executable=wrapper, bundle=bundle)


def case_update_copy_fails_half_way(env, version):
    """A disk too small for the new build beside the installed one. The work folder is on that disk, so the
    shortage shows while the program still runs: it says so at once, keeps the old build and leaves nothing
    beside it (the swap itself only renames there and needs no room)."""
    bundle = installed_copy(env)
    apps = os.path.dirname(bundle)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(bundle) for f in fs)
    # The new build carries 16 MiB more than the folder has room for beside the installed one.
    padded = os.path.join(env.tmp, "padded")
    shutil.copytree(env.bundle, padded, symlinks=True)
    with open(os.path.join(padded, "Resources", "padding.bin"), "wb") as f:
        f.write(os.urandom(16 << 20))
    out = os.path.join(env.tmp, "next")
    subprocess.run(["/usr/bin/python3", PACK, "--bundle", padded, "--out", out, "--set-version", NEW_VERSION,
                    "--set-build", "999", "--key", key(env)], check=True, stdout=subprocess.DEVNULL)
    serve_update(env, os.path.join(out, "ondix-linux.zip"), os.path.join(out, "ondix-linux.zip.minisig"),
                 {"build": 999, "name": NEW_VERSION})
    stash = os.path.join(env.tmp, "stash")
    shutil.move(bundle, stash)
    room = size + (8 << 20)
    exe = os.path.join(bundle, "orvell")
    wrapper = unshared(env, f'mount -t tmpfs -o size={room} tmpfs "{apps}" && cp -PpR "{stash}" "{bundle}"', exe)
    alerts, temp = launch(env, {"ONDIX_UPDATE_NOW": "1"}, executable=wrapper)
    got = alerts.wait(1, timeout=120)
    check(got["message"] == "업데이트 실패" and "No space left" in got["text"], f"the shortage is reported: {got}")
    check(env.proc.poll() is None, "the program keeps running")
    check(title(env) == "Orvell", f"the title is back: {title(env)!r}")
    # The small disk exists only in the program's mount namespace: look at it through the program's root.
    inside = f"/proc/{env.proc.pid}/root{apps}"
    check(sorted(os.listdir(inside)) == ["Orvell.app"], f"nothing left beside the bundle: {sorted(os.listdir(inside))}")
    check(bundle_info(os.path.join(inside, "Orvell.app"))["CFBundleVersion"] == bundle_info(stash)["CFBundleVersion"],
          "the old build stays installed")
    alerts.answer(got["message"])
    time.sleep(1)
    check(len(env.server.seen(ZIP)) == 1 and len(alerts.all()) == 1, f"no loop: {alerts.all()}")


def case_update_second_accept_starts_nothing(env, version):
    foreign = small_zip(env, "slow.zip", [("Orvell.app/orvell", b"#!/bin/sh\n", 0o100755)])
    build = bundle_info(env.bundle)["CFBundleVersion"]
    env.server.routes[MANIFEST] = serve_bytes(json.dumps({"build": int(build)}))
    bundle = installed_copy(env)
    alerts, _ = launch(env, executable=os.path.join(bundle, "orvell"))
    wait_quiet_check(env)
    # The archive takes a while to come, and its signature is another key's: the install fails in the end.
    serve_update(env, foreign, sign(env, foreign, other_key(env)), {"build": 999, "name": "next"}, delay=8.0)
    loud_check(env)
    loud_check(env)
    # Both offers are up at once (no question holds the main queue); accepting one starts the install, and
    # the other, accepted while it runs, starts nothing.
    first = alerts.wait(1)
    check(first["kind"] == "ask", f"an offer: {first}")
    second = alerts.wait(2)
    check(second["kind"] == "ask", f"the second offer: {alerts.all()}")
    # Both on the screen, one of them brought forward: a dialog mapped between bringing one forward and the
    # key press would take the key.
    alerts.answer(first["message"], "Return", count=2)   # starts the install
    # The window's title follows the install's start on the main loop; read it once it has had the chance.
    check(harness._wait_for(lambda: title(env) == "Orvell — 새 판 받는 중…", 10),
          f"the install runs: {title(env)!r}")
    alerts.answer(second["message"], "Return")  # while it runs: nothing
    got = alerts.wait(3)
    check(got["message"] == "업데이트 실패" and got["text"] == BAD, f"{got}")
    alerts.answer(got["message"])
    time.sleep(1.0)
    check(len(env.server.seen(ZIP)) == 1, f"one download: {len(env.server.seen(ZIP))}")
    check(len(alerts.all()) == 3, f"one failure only: {alerts.all()}")
    check(title(env) == "Orvell", f"title {title(env)!r}")


def case_update_old_archives_are_refused(env, version):
    """Whoever can serve files cannot install an old build: neither an old signed archive under a manifest
    that says 999, nor an old bundle under a signature of a newer build, nor an archive signed without one."""
    build = int(bundle_info(env.bundle)["CFBundleVersion"])
    old_zip, old_sig = pack(env, env.bundle, "old")               # signed as the running build
    older = os.path.join(env.tmp, "older")
    shutil.copytree(env.bundle, older, symlinks=True)
    older_zip, older_sig = pack(env, older, "older", build - 1 if build > 0 else 0)
    relabelled = os.path.join(env.tmp, "relabelled.zip")
    shutil.copy(old_zip, relabelled)
    relabelled_sig = sign(env, relabelled, comment="ondix-linux.zip build 999")
    next_zip, _ = pack(env, env.bundle, "next", 999)
    unbound = os.path.join(env.tmp, "unbound.zip")
    shutil.copy(next_zip, unbound)
    unbound_sig = sign(env, unbound)                                # the tool's own comment: no build
    rows = [
        ("the running build's signed archive, manifest 999", lambda: serve_update(env, old_zip, old_sig), BAD),
        ("an older signed archive, manifest 999", lambda: serve_update(env, older_zip, older_sig), BAD),
        ("an old bundle signed as build 999", lambda: serve_update(env, relabelled, relabelled_sig), BAD),
        ("a new bundle signed without its build", lambda: serve_update(env, unbound, unbound_sig), BAD),
    ]
    alerts = run_faults(env, rows)
    # Refused, not installed: the same offer is no loop of relaunches; nothing beside the bundle either.
    check(len(alerts.all()) == 2 * len(rows), f"one offer and one failure each: {alerts.all()}")


def case_update_server_input_is_bounded(env, version):
    """A 64 MB manifest is not read to its end; 200 lines of notes leave the offer's buttons on the screen."""
    build = bundle_info(env.bundle)["CFBundleVersion"]
    env.server.routes[MANIFEST] = serve_bytes(json.dumps({"build": int(build)}))
    alerts, _ = launch(env)
    wait_quiet_check(env)
    huge = b'{"build": 999, "name": "big", "notes": "' + b"x" * (64 << 20) + b'"}'
    env.server.routes[MANIFEST] = serve_bytes(huge)
    loud_check(env)
    got = alerts.wait(1, timeout=30)
    check(got["message"] == "업데이트 확인 실패", f"a manifest past its limit is a failed check: {str(got)[:300]}")
    alerts.answer(got["message"])
    notes = "\n".join(f"{n}번째 줄: 큐 목록과 조명 고침" for n in range(1, 201))
    env.server.routes[MANIFEST] = serve_bytes(json.dumps({"build": 999, "name": "long", "notes": notes}))
    loud_check(env)
    offer = alerts.wait(2)
    shown = offer["text"].split("\n\n[지금 업데이트]")[0]
    check(shown.count("\n") == 11 and shown.endswith("…"), f"the notes are cut to 12 lines: {shown!r}")
    pattern = "^" + "".join("\\" + c if c in "\\.^$|?*+()[]{}" else c for c in offer["message"]) + "$"
    windows = harness._wait_for(lambda: [w for w in env.xdotool("search", "--onlyvisible", "--name", pattern).split()
                                         if w], 20, 0.1)
    check(windows, "the offer is on the screen")
    box = env.geometry(windows[0])
    check(box["h"] <= 700 and box["y"] >= 0, f"the offer fits the 1080-pixel screen with room to spare: {box}")
    alerts.answer(offer["message"], "Escape")
    check(env.proc.poll() is None, "still running")


def case_update_with_a_noexec_temporary_folder(env, version):
    """TMPDIR on a noexec mount (as on many hardened machines) takes nothing from a good update."""
    bundle = installed_copy(env)
    out = pack_next(env)
    serve_update(env, os.path.join(out, "ondix-linux.zip"), os.path.join(out, "ondix-linux.zip.minisig"),
                 {"build": 999, "name": NEW_VERSION})
    temp = os.path.join(env.tmp, "t")
    os.makedirs(temp, exist_ok=True)
    exe = os.path.join(bundle, "orvell")
    wrapper = unshared(env, f'mount -t tmpfs -o noexec,nosuid,size=256m tmpfs "{temp}"', exe)
    count_launches(env)
    alerts, _ = launch(env, {"ONDIX_UPDATE_NOW": "1", "ONDIX_TEST_QUIT": ""}, script=RELAUNCH_SCRIPT,
                       executable=wrapper)
    first = env.proc
    try:
        first.wait(timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the program did not quit for the update; dialogs: {alerts.all()}")
    relaunched = harness._wait_for(lambda: harness.find_pids_with_exe(exe), 60, 0.2)
    try:
        ua = relaunched_outcome(env)
        check(ua and ua.endswith("Vantiro/" + NEW_VERSION + '"'), f"the new build runs: {env.outcome()!r}")
        check(bundle_info(bundle)["CFBundleVersion"] == "999", "the installed bundle is the new build")
        check(alerts.all() == [], f"no dialogs: {alerts.all()}")
    finally:
        for pid in relaunched or []:
            stop_pid(pid)


def failed_swap(env, bundle, launcher, what):
    """Installs build 999 through `launcher`; the swap fails after the hand-over. The old build comes back,
    says so once, does not offer 999 again by itself, and nothing is left beside the bundle."""
    before = read(os.path.join(bundle, "Info.json"))
    exe = os.path.join(bundle, "orvell")
    count_launches(env)
    alerts, temp = launch(env, {"ONDIX_UPDATE_NOW": "1"}, script=RELAUNCH_SCRIPT, executable=launcher)
    first = env.proc
    try:
        first.wait(timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{what}: the program did not quit for the update; dialogs: {alerts.all()}")
    relaunched = harness._wait_for(lambda: [p for p in harness.find_pids_with_exe(exe) if p != first.pid], 60, 0.2)
    check(relaunched, f"{what}: the old build was started again")
    try:
        got = alerts.wait(1, timeout=60)
        check(got == {"kind": "alert", "message": "업데이트 실패", "text": "바꿔 깔지 못했어요 — 전에 쓰던 판을 다시 켰어요",
                      "buttons": ["확인"]}, f"{what}: the relaunched program says so: {got}")
        check(read(os.path.join(bundle, "Info.json")) == before, f"{what}: the old build is installed")
        manifests = len(env.server.seen(MANIFEST))
        check(harness._wait_for(lambda: len(env.server.seen(MANIFEST)) > manifests, 30, 0.2),
              f"{what}: the relaunched program made its quiet check")
        time.sleep(2)
        check(len(alerts.all()) == 1, f"{what}: no offer of the same build again: {alerts.all()}")
        check(len(env.server.seen(ZIP)) == 1, f"{what}: one download, no loop")
        alerts.answer(got["message"])
        check(sorted(os.listdir(os.path.dirname(bundle))) == ["Orvell.app"], f"{what}: nothing left beside the bundle: "
              f"{sorted(os.listdir(os.path.dirname(bundle)))}")
    finally:
        for pid in relaunched or []:
            stop_pid(pid)


def case_update_swap_in_a_sticky_folder(env, version):
    """A shared sticky folder, the folder and the bundle another user's: writable, yet the exchange is refused."""
    bundle = installed_copy(env)
    apps = os.path.dirname(bundle)
    os.chmod(apps, 0o1777)
    os.chown(apps, 65533, 65533)
    subprocess.run(["chown", "-R", "65534:65534", bundle], check=True)
    out = pack_next(env)
    serve_update(env, os.path.join(out, "ondix-linux.zip"), os.path.join(out, "ondix-linux.zip.minisig"),
                 {"build": 999, "name": NEW_VERSION})
    # Root without the capability that overrides the sticky bit, like any other user there.
    launcher = os.path.join(env.tmp, "without-fowner")
    with open(launcher, "w") as f:
        f.write(f'#!/bin/sh\nexec setpriv --inh-caps=-fowner --bounding-set=-fowner -- "{bundle}/orvell"\n')
    os.chmod(launcher, 0o755)
    failed_swap(env, bundle, launcher, "sticky folder")


def case_update_new_build_that_cannot_start(env, version):
    """A new build that ends at once: the old one is exchanged back, started, and says so."""
    bundle = installed_copy(env)
    broken = os.path.join(env.tmp, "broken")
    shutil.copytree(env.bundle, broken, symlinks=True)
    os.remove(os.path.join(broken, "orvell"))
    with open(os.path.join(broken, "orvell"), "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(os.path.join(broken, "orvell"), 0o755)
    zip_path, sig_path = pack(env, broken, "broken", 999)
    serve_update(env, zip_path, sig_path, {"build": 999, "name": NEW_VERSION})
    failed_swap(env, bundle, os.path.join(bundle, "orvell"), "new build ends at once")


# The page counts numbered datagrams and the Return keys it is given while the launch's own offer is up.
QUIET_OFFER_SCRIPT = """
const s = { count: 0, expected: 0, outOfOrder: 0, returns: 0 };
window.__macNet._udp = (host, port, b64) => {
  const b = atob(b64);
  const seq = b.charCodeAt(0) | (b.charCodeAt(1) << 8) | (b.charCodeAt(2) << 16) | (b.charCodeAt(3) << 24);
  if (seq !== s.expected) s.outOfOrder++;
  s.expected = seq + 1;
  s.count++;
};
window.addEventListener('keydown', (e) => { if (e.key === 'Enter') s.returns++; });
const r = { listen: await ask('udpListen', { port: %(port)d }) };
r.offer = await ctl('offer_up', 'wait=30');
r.sent = await ctl('paced', 'port=%(port)d&total=%(total)d&rate=1000');
await until(() => s.count >= %(total)d, 20000);
r.arrived = s.count;
r.upWhenAllArrived = await ctl('offer_up', 'wait=0');
await ctl('press', 'key=Return');
await until(() => s.returns >= 1, 5000);
await sleep(1500);
r.upAfterReturn = await ctl('offer_up', 'wait=0');
return Object.assign(r, s);
"""


def _paced(port, total, rate):
    """Numbered datagrams to the shell at `rate` a second."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t0 = time.monotonic()
    for seq in range(total):
        delay = t0 + seq / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        sock.sendto(struct.pack("<I", seq) + b"\x00" * 8, ("127.0.0.1", port))
    sock.close()
    return {"total": total, "seconds": time.monotonic() - t0}


def case_update_quiet_offer_keeps_the_show(env, version):
    """The launch's own check offers a newer build mid-show: traffic keeps reaching the page while the offer
    is up, and the operator's Return (GO) goes to the page, not to the offer."""
    env.server.routes[MANIFEST] = serve_bytes(json.dumps({"build": 999, "name": "next"}))
    alerts = Alerts(env)

    def offer_windows():
        return [w for w in env.xdotool("search", "--onlyvisible", "--name", "^새 판 next 이 있어요").split() if w]

    def offer_up(q):
        return bool(harness._wait_for(offer_windows, float(q["wait"]), 0.1)) if float(q["wait"]) else bool(offer_windows())

    env.add_control("offer_up", offer_up)
    env.add_control("paced", lambda q: _paced(int(q["port"]), int(q["total"]), int(q["rate"])))
    env.add_control("press", lambda q: env.xdotool("key", "--clearmodifiers", q["key"]))
    port = env.control("free_port", {})
    total = 3000
    launch(env, script=QUIET_OFFER_SCRIPT % {"port": port, "total": total})
    out = env.wait_outcome(90)
    check(out is not None, f"no outcome; dialogs: {alerts.all()}")
    r = harness.outcome_json(out)
    check(r["listen"] == {"result": "ok"} and r["offer"], f"the offer came by itself: {r}; {alerts.all()}")
    offer = alerts.wait(1)
    check(offer["kind"] == "ask" and offer.get("unbidden"), f"the launch's offer: {offer}")
    check(r["arrived"] == total and r["outOfOrder"] == 0 and r["upWhenAllArrived"],
          f"all {total} datagrams reached the page in order while the offer was up: {r}")
    check(r["returns"] >= 1, f"Return went to the page: {r}")
    check(r["upAfterReturn"] and env.server.seen(ZIP) == [] and title(env) == "Orvell",
          f"Return did not accept the offer: {r}, title {title(env)!r}")
    # A click answers it: "나중에", the left one of its two buttons along its bottom edge.
    window = offer_windows()[0]
    box = env.geometry(window)
    env.xdotool("mousemove", "--window", window, "--sync", str(box["w"] // 4), str(box["h"] - 15), "click", "1")
    check(harness._wait_for(lambda: not offer_windows(), 10, 0.1), f"a click on 나중에 answered the offer: {box}")
    time.sleep(1)
    check(env.server.seen(ZIP) == [] and env.proc.poll() is None, "put off: nothing downloaded, still running")


CASES = {
    "update_installs_and_relaunches": (case_update_installs_and_relaunches, {}),
    "update_check_alerts": (case_update_check_alerts, {}),
    "update_quiet_check_stays_silent": (case_update_quiet_check_stays_silent, {}),
    "update_archive_faults": (case_update_archive_faults, {}),
    "update_refused_on_a_full_disk": (case_update_refused_on_a_full_disk, {}),
    "update_signature_faults": (case_update_signature_faults, {}),
    "update_read_only_location": (case_update_read_only_location, {}),
    "update_copy_fails_half_way": (case_update_copy_fails_half_way, {}),
    "update_second_accept_starts_nothing": (case_update_second_accept_starts_nothing, {}),
    "update_old_archives_are_refused": (case_update_old_archives_are_refused, {}),
    "update_server_input_is_bounded": (case_update_server_input_is_bounded, {}),
    "update_with_a_noexec_temporary_folder": (case_update_with_a_noexec_temporary_folder, {}),
    "update_swap_in_a_sticky_folder": (case_update_swap_in_a_sticky_folder, {}),
    "update_new_build_that_cannot_start": (case_update_new_build_that_cannot_start, {}),
    "update_quiet_offer_keeps_the_show": (case_update_quiet_offer_keeps_the_show, {}),
}
