"""End-to-end cases of the page's dialogs, file inputs, capture permission and downloads.

Dialogs are answered from outside as the operator would: xdotool finds the program's window whose title is
the dialog's text and presses keys in it. Every dialog the program shows is also recorded (ORVELL_TEST_ALERTS)
so that the cases can read what was shown, and how often.
"""
import json
import os
import socket
import subprocess
import time

import harness
from harness import check, outcome_json


def _alerts_env(env, extra=None):
    env.alerts_path = os.path.join(env.tmp, "alerts.jsonl")
    return dict(extra or {}, ORVELL_TEST_ALERTS=env.alerts_path)


def recorded(env):
    try:
        with open(env.alerts_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def _x(env, *args):
    return subprocess.run(list(args), env=dict(os.environ, DISPLAY=env.display.name), capture_output=True,
                          text=True, timeout=20).stdout.strip()


def find_window(env, title, timeout=40):
    """The program's visible window titled exactly `title`."""
    def look():
        for w in env.windows():
            if env.xdotool("getwindowname", w) == title:
                return w
        return None
    w = harness._wait_for(look, timeout, 0.2)
    check(w, f"no window titled {title!r}; windows: {[env.xdotool('getwindowname', x) for x in env.windows()]}")
    return w


def transient_for(env, window):
    out = _x(env, "xprop", "-id", window, "WM_TRANSIENT_FOR")
    return int(out.rsplit(" ", 1)[-1], 16) if "window id" in out else None


def answer(env, title, *steps):
    """Waits for the dialog titled `title`, gives it the keyboard and plays `steps`: ("key", k...) or
    ("type", text). Returns the window it answered and the window it was transient for."""
    w = find_window(env, title)
    owner = transient_for(env, w)
    harness._wait_for(lambda: _x(env, "xdotool", "windowactivate", "--sync", w) == "" and
                      _x(env, "xdotool", "getactivewindow") == w, 10, 0.2)
    time.sleep(0.3)   # the dialog's own focus handling runs once it is mapped and active
    for kind, *values in steps:
        if kind == "key":
            env.xdotool("key", "--clearmodifiers", *values)
        else:
            env.xdotool("type", "--delay", "40", *values)
        time.sleep(0.15)
    return w, owner


def gone(env, window, timeout=20):
    return harness._wait_for(lambda: window not in env.windows(), timeout, 0.1)


# ---- script dialogs ----

def case_script_dialogs(env, version):
    env.launch("""
        const r = {};
        r.alert = typeof alert('알림 하나');
        r.confirmYes = confirm('계속할까요 1');
        r.confirmNo = confirm('계속할까요 2');
        r.promptKept = prompt('큐 이름 1', '기본 큐');
        r.promptTyped = prompt('큐 이름 2', '기본 큐');
        r.promptEmptied = prompt('큐 이름 3', '기본 큐');
        r.promptCancelled = prompt('큐 이름 4', '기본 큐');
        r.promptNoDefault = prompt('큐 이름 5');
        return r;
    """, extra_env=_alerts_env(env))
    main = int(harness._wait_for(env.main_window, 30))
    answered = [
        answer(env, "알림 하나", ("key", "Return")),
        answer(env, "계속할까요 1", ("key", "Return")),
        answer(env, "계속할까요 2", ("key", "Escape")),
        answer(env, "큐 이름 1", ("key", "Return")),
        answer(env, "큐 이름 2", ("type", "GO 7"), ("key", "Return")),          # typing replaces the default
        answer(env, "큐 이름 3", ("key", "ctrl+a", "BackSpace", "Return")),
        answer(env, "큐 이름 4", ("type", "typed"), ("key", "Escape")),
        answer(env, "큐 이름 5", ("key", "Return")),
    ]
    r = outcome_json(env.wait_outcome(60))
    check(r == {"alert": "undefined", "confirmYes": True, "confirmNo": False, "promptKept": "기본 큐", "promptTyped": "GO 7",
                "promptEmptied": "", "promptCancelled": None, "promptNoDefault": ""}, f"answers {r}")
    # Every one belonged to the main window.
    check(all(owner == main for _, owner in answered), f"all belong to the main window {main}: {answered}")
    shown = recorded(env)
    check([a["kind"] for a in shown] == ["alert", "confirm", "confirm"] + ["prompt"] * 5, f"kinds {shown}")
    check(shown[0]["buttons"] == ["확인"] and shown[1]["buttons"] == ["확인", "취소"], f"buttons {shown[:2]}")
    check(all(a["text"] == "" for a in shown), "the page's text is the only text")
    check([a.get("entry") for a in shown[3:]] == ["기본 큐"] * 4 + [""], f"fields {shown[3:]}")


def case_dialog_on_main_window_while_page_waits(env, version):
    # The program does not wait for the page's dialog: a bridge message posted just before it is handled
    # while the dialog is up and the page is held.
    env.launch("""
        post('native', { op: 'title', t: 'Act 2' });
        return confirm('다음 막으로 갈까요');
    """, extra_env=_alerts_env(env))
    harness._wait_for(lambda: env.outcome() or "다음 막으로 갈까요" in env.control("titles", {}), 40)
    check(env.outcome() is None, f"the page did not wait: {env.outcome()!r}")
    w = find_window(env, "다음 막으로 갈까요")
    check(harness._wait_for(lambda: env.xdotool("getwindowname", env.main_window()) == "Orvell — Act 2", 20),
          "the title changed while the dialog was up")
    check(w in env.windows(), "the dialog is still up")
    answer(env, "다음 막으로 갈까요", ("key", "Escape"))
    check(env.wait_outcome(60) == "false", f"outcome {env.outcome()!r}")


# ---- file input ----

def case_file_chooser_two_files(env, version):
    folder = os.path.join(env.tmp, "show-files")
    os.makedirs(folder)
    for name, data in (("a-cue.wav", b"RIFFa"), ("b-cue.wav", b"RIFFbb")):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    env.launch("""
        const input = document.createElement('input');
        input.type = 'file';
        input.multiple = true;
        input.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;opacity:0.01';
        document.body.appendChild(input);
        const changed = new Promise((res) => input.addEventListener('change', res));
        await fetch('/ready');
        await changed;
        return [...input.files].map((f) => [f.name, f.size]).sort();
    """, extra_env=_alerts_env(env))
    main = harness._wait_for(env.main_window, 30)
    check(harness._wait_for(lambda: env.server.seen("/ready"), 40), f"the page did not get ready: {env.outcome()!r}")
    # A real click: the page may open a file chooser only from a user's gesture.
    env.xdotool("mousemove", "--window", main, "200", "200")
    env.xdotool("click", "1")
    # The chooser of the desktop (GTK's own outside a sandbox): go to the folder (the file list then has the
    # keyboard), select everything in it, open.
    answer(env, "열기", ("key", "ctrl+l"), ("type", folder + "/"), ("key", "Return"))
    time.sleep(1.5)
    env.xdotool("key", "--clearmodifiers", "ctrl+a")
    time.sleep(0.3)
    env.xdotool("key", "--clearmodifiers", "alt+o")
    files = outcome_json(env.wait_outcome(60))
    check(files == [["a-cue.wav", 5], ["b-cue.wav", 6]], f"files {files}")
    shown = recorded(env)
    check([a["kind"] for a in shown] == ["open"] and shown[0]["text"] == "multiple", f"shown {shown}")


# ---- capture permission ----

def case_capture_granted_for_own_server(env, version):
    out = env.run("""
        const s = await navigator.mediaDevices.getUserMedia({ audio: true });
        const n = s.getAudioTracks().length;
        s.getTracks().forEach((t) => t.stop());
        return n;
    """, timeout=60, extra_env=_alerts_env(env))
    check(out == "1", f"outcome {out!r}")
    check(not [a for a in recorded(env) if a["kind"] == "permission"], f"nobody was asked: {recorded(env)}")


# ---- downloads ----

REPORT = bytes(range(256)) * 300          # 76800 bytes


def _serve_report(handler, query):
    handler.send_response(200)
    if "name" in query:
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Disposition", f'Attachment; filename="{query["name"]}"')
    else:
        # A type the page could show: only the link's download attribute makes it a download.
        handler.send_header("Content-Type", "text/plain")
    handler.send_header("Content-Length", str(len(REPORT)))
    handler.end_headers()
    handler.wfile.write(REPORT)


def _serve_broken(handler, query):
    # Promises 4 MiB, sends a part and drops the connection.
    handler.send_response(200)
    handler.send_header("Content-Type", "application/octet-stream")
    handler.send_header("Content-Disposition", 'attachment; filename="broken.bin"')
    handler.send_header("Content-Length", str(4 << 20))
    handler.end_headers()
    handler.wfile.write(b"x" * 65536)
    handler.wfile.flush()
    time.sleep(0.5)
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def _download_env(env):
    downloads = os.path.join(env.tmp, "Downloads")
    os.makedirs(downloads)
    os.makedirs(env.config, exist_ok=True)
    with open(os.path.join(env.config, "user-dirs.dirs"), "w") as f:
        f.write(f'XDG_DOWNLOAD_DIR="{downloads}"\n')
    env.server.routes["/dl/report"] = _serve_report
    env.server.routes["/dl/report.bin"] = _serve_report
    env.server.routes["/dl/broken"] = _serve_broken
    return downloads


# The page asks the case which link to follow next (a download link the operator clicks), "wait" holds it
# until the case releases the next one, "done" ends the script.
DOWNLOAD_PAGE = """
    const a = document.createElement('a');
    a.download = '';
    a.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;z-index:9';
    document.body.appendChild(a);
    for (;;) {
        const r = await fetch('/ctl/next');
        const next = await r.json();
        if (next === 'done') return 'done';
        a.href = next;
        await ctl('click');
    }
"""


def _queue(env, links):
    env.pending = list(links)

    def next_link(q):
        while True:
            if env.pending:
                item = env.pending[0]
                if item != "wait":
                    env.pending.pop(0)
                    return item
            time.sleep(0.1)
    env.add_control("next", next_link)


def _release(env, *links):
    env.pending[:1] = list(links)


def _sheet_messages(env):
    return [a["message"] for a in recorded(env) if a["kind"] == "sheet"]


REPLACE = "같은 이름의 파일이 이미 있어요. 바꿀까요?"


def case_downloads_saved_replaced_cancelled(env, version):
    downloads = _download_env(env)
    target = os.path.join(downloads, "report.bin")
    with open(target, "wb") as f:
        f.write(b"an older report")
    _queue(env, ["/dl/report.bin", "wait"])
    env.launch(DOWNLOAD_PAGE, quit=False, extra_env=_alerts_env(env))

    # Saved where the dialog proposes, over a file already there: the operator is asked first, and Escape
    # keeps the old file.
    answer(env, "저장", ("key", "Return"))
    w, _ = answer(env, REPLACE, ("key", "Escape"))
    gone(env, w)
    kept = _wait_sheet(env)     # the engine's report of the download that did not happen
    answer(env, kept, ("key", "Return"))
    time.sleep(1.0)
    check(open(target, "rb").read() == b"an older report", "Escape kept the old file")
    check(sorted(os.listdir(downloads)) == ["report.bin"], f"downloads folder {os.listdir(downloads)}")
    # Asked again, Return replaces it.
    _release(env, "/dl/report.bin", "wait")
    answer(env, "저장", ("key", "Return"))
    answer(env, REPLACE, ("key", "Return"))
    check(harness._wait_for(lambda: open(target, "rb").read() == REPORT, 30), "the old file was not replaced")
    save = [a for a in recorded(env) if a["kind"] == "save"]
    check(save[0] == {"kind": "save", "message": "저장", "text": downloads, "buttons": [], "entry": "report.bin"},
          f"save dialog {save}")
    asked = [a for a in recorded(env) if a["kind"] == "replace"]
    check(len(asked) == 2 and asked[0]["text"] == "report.bin" and asked[0]["buttons"] == ["바꾸기", "취소"],
          f"replace questions {asked}")

    # Cancelled: no file, and the engine's report of the cancelled download is shown.
    _release(env, "/dl/report?name=cancelled.bin", "wait")
    w = answer(env, "저장", ("key", "Escape"))
    gone(env, w)
    sheet = find_window(env, _wait_sheet(env, 2))
    time.sleep(1.0)
    check(sorted(os.listdir(downloads)) == ["report.bin"], f"downloads folder {os.listdir(downloads)}")
    check(len(_sheet_messages(env)) == 2 and _sheet_messages(env)[1].startswith("저장하지 못했어요: "),
          f"sheets {_sheet_messages(env)}")
    check(transient_for(env, sheet) == int(env.main_window()), "the sheet belongs to the main window")
    _release(env, "done")


def _wait_sheet(env, count=1, timeout=30):
    messages = harness._wait_for(lambda: len(_sheet_messages(env)) >= count and _sheet_messages(env), timeout)
    check(messages, "no alert was shown")
    return messages[count - 1]


def case_download_dropped_by_the_server(env, version):
    downloads = _download_env(env)
    with open(os.path.join(downloads, "broken.bin"), "wb") as f:
        f.write(b"yesterday's backup")
    _queue(env, ["/dl/broken", "wait"])
    env.launch(DOWNLOAD_PAGE, quit=False, extra_env=_alerts_env(env))
    answer(env, "저장", ("key", "Return"))
    answer(env, REPLACE, ("key", "Return"))    # replace yesterday's file, once the download is complete
    message = _wait_sheet(env)
    check(message.startswith("저장하지 못했어요: ") and len(message) > len("저장하지 못했어요: "), f"alert {message!r}")
    sheet = find_window(env, message)
    time.sleep(2.0)
    check(len(_sheet_messages(env)) == 1, f"one alert only: {_sheet_messages(env)}")
    check(transient_for(env, sheet) == int(env.main_window()), "the alert belongs to the main window")
    # Its button only closes it.
    answer(env, message, ("key", "Return"))
    check(gone(env, sheet), "the alert stayed")
    check(env.proc.poll() is None, "the program is still running")
    # Nothing of the broken download is left, and the file it would have replaced is as it was.
    check(sorted(os.listdir(downloads)) == ["broken.bin"], f"downloads folder {os.listdir(downloads)}")
    with open(os.path.join(downloads, "broken.bin"), "rb") as f:
        check(f.read() == b"yesterday's backup", "the earlier file is kept")
    _release(env, "done")


CASES = {
    "script_dialogs": (case_script_dialogs, {}),
    "dialog_on_main_window_while_page_waits": (case_dialog_on_main_window_while_page_waits, {}),
    "file_chooser_two_files": (case_file_chooser_two_files, {}),
    "capture_granted_for_own_server": (case_capture_granted_for_own_server, {"pulse": True}),
    "downloads_saved_replaced_cancelled": (case_downloads_saved_replaced_cancelled, {}),
    "download_dropped_by_the_server": (case_download_dropped_by_the_server, {}),
}
