"""End-to-end cases of the show going on whatever the operator does with the windows and keys: the menu bar
in the main window, the main window closed while a stage window is open, F10, full screen and minimise in a
covering stage window. The page script sets things up; the test acts as the operator would (xdotool, the
window manager's close) and reads what the pages report through beacons to /ctl/result."""
import json
import os
import subprocess
import time

import harness
from cases_cross import _activate, _covering_stage, _ran, _setup
from cases_dialogs import _alerts_env, answer, recorded
from cases_windows import MONITORS as THREE_MONITORS
from cases_windows import STAGE, THREE, _beacons, _wait, window_list
from harness import check

DEFS = [{"t": "파일", "items": [{"t": "GO 열기", "id": "file-go"}]},
        {"t": "Cues", "items": [{"t": "GO", "id": "go", "k": "⌘↩"}]}]


_start = _setup   # the page script sets things up and returns; the test then acts


def _main(env):
    return next((w for w in window_list(env) if w["title"].startswith("Orvell") and w["title"] != STAGE), None)


def _log(env):
    with open(os.path.join(env.tmp, "orvell.log"), errors="replace") as f:
        return f.read()


# A page key that is also the second key of a view command (Ctrl+= zooms in): the page's item wins.
HELP = [{"t": "도움말", "items": [{"t": "크게 보기", "id": "help-bigger", "k": "⌘="}]}]


def case_menu_bar_in_the_main_window(env, version):
    r = _start(env, f"""
        post('native', {{ op: 'menu', defs: {json.dumps(DEFS + HELP, ensure_ascii=False)} }});
        await barUntil((b) => b.length === 7);
        window.addEventListener('keydown', (e) => navigator.sendBeacon('/ctl/result',
            JSON.stringify({{ tag: 'key', key: e.key }})));
        return {{ inner: window.innerHeight }};
    """, extra_env=_alerts_env(env))
    main = _main(env)
    check(main, f"the main window: {window_list(env)}")
    bar = main["rect"][3] - r["inner"]
    check(20 <= bar <= 60, f"the window holds a menu bar above the page: window {main['rect']}, page {r['inner']}")
    # As the operator meets it: a click on the bar's first title opens that menu; moving right goes to the
    # page's own "파일", whose first item runs in the page.
    check(_activate(env, main["id"]), "the main window took the keyboard")
    x, y = main["rect"][0], main["rect"][1]
    env.xdotool("mousemove", "--sync", str(x + 25), str(y + bar // 2), "click", "1")
    time.sleep(0.8)
    for k in ("Right", "Down", "Return"):
        env.xdotool("key", k)
        time.sleep(0.3)
    _wait(lambda: _ran(env) == ["file-go"], f"the page's menu item ran from the bar: {_ran(env)}")
    # F10 is the page's: it does not move the keyboard into the bar, so Return after it reaches the page
    # and chooses no menu item.
    env.xdotool("key", "F10")
    time.sleep(0.3)
    env.xdotool("key", "Return")
    _wait(lambda: [p["key"] for p in _beacons(env, "key")][-2:] == ["F10", "Enter"],
          f"F10 and Return reached the page: {[p['key'] for p in _beacons(env, 'key')]}")
    time.sleep(0.5)
    check(_ran(env) == ["file-go"], f"no menu item ran: {_ran(env)}")
    check(not [a for a in recorded(env) if a["kind"] == "about"], f"no About dialog: {recorded(env)}")
    env.xdotool("key", "--clearmodifiers", "ctrl+equal")
    _wait(lambda: _ran(env) == ["file-go", "help-bigger"], f"the page's Ctrl+= ran its item: {_ran(env)}")


def case_closing_the_main_window_keeps_the_show(env, version):
    env.order = ""
    env.add_control("order", lambda q: env.order)
    r = _start(env, f"""
        post('native', {{ op: 'menu', defs: {json.dumps(DEFS, ensure_ascii=False)} }});
        await barUntil((b) => b.length === 6);
        window.stage = window.open('/cue/stage.html');
        await waitFor('the stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        await waitFor('the stage page', () => stage.document.readyState === 'complete' && stage.beacon);
        // The stage page asks when the test says so (its own realm: the question is the stage page's).
        stage.eval(`const poll = setInterval(async () => {{
            if (await ctl('order') !== 'confirm') return;
            clearInterval(poll);
            const answer = confirm('무대에서 물어요');
            navigator.sendBeacon('/ctl/result', JSON.stringify({{ tag: 'stage-answer', answer }}));
        }}, 200)`);
        // The main page's timers go on while its window is closed.
        setInterval(() => navigator.sendBeacon('/ctl/result', JSON.stringify({{ tag: 'tick' }})), 300);
        return 'armed';
    """, extra_env=_alerts_env(env))
    check(r == "armed", r)
    main = _main(env)
    subprocess.run(["wmctrl", "-i", "-c", hex(int(main["id"]))], env=dict(os.environ, DISPLAY=env.display.name),
                   timeout=10, check=True)
    _wait(lambda: _main(env) is None, "the main window went from the screen")
    time.sleep(1.0)
    check(env.proc.poll() is None, "the program keeps running")
    check(len(_covering_stage(env)) == 1, f"the stage window stays: {window_list(env)}")
    ticks = len(_beacons(env, "tick"))
    time.sleep(1.5)
    check(len(_beacons(env, "tick")) > ticks, "the main page keeps running")

    # A page shortcut pressed in the stage window still runs in the main page.
    stage = _covering_stage(env)[0]
    check(_activate(env, stage["id"]), "the stage window took the keyboard")
    env.xdotool("key", "--clearmodifiers", "ctrl+Return")
    _wait(lambda: _ran(env) == ["go"], f"Ctrl+Return in the stage window ran GO: {_ran(env)}")

    # The stage page asks: the main window comes back to carry the question, which is answered.
    env.order = "confirm"
    answer(env, "무대에서 물어요", ("key", "Return"))
    _wait(lambda: _beacons(env, "stage-answer"), "the stage page got an answer")
    check([p["answer"] for p in _beacons(env, "stage-answer")] == [True], _beacons(env, "stage-answer"))
    check(_main(env) is not None, "the main window is back")
    # A second launch shows the main window too (after closing it again).
    subprocess.run(["wmctrl", "-i", "-c", hex(int(_main(env)["id"]))], env=dict(os.environ, DISPLAY=env.display.name),
                   timeout=10, check=True)
    _wait(lambda: _main(env) is None, "the main window went again")
    second = subprocess.run([os.path.join(env.bundle, "orvell")], env=env.environment(), timeout=30,
                            capture_output=True)
    check(second.returncode == 0, f"the second launch hands over: {second}")
    _wait(lambda: _main(env) is not None, "a second launch brings the main window back")
    check("Gtk-CRITICAL" not in _log(env), "no code reached a window that is gone:\n" + _log(env)[-3000:])
    check(len(_covering_stage(env)) == 1, f"the stage window stays: {window_list(env)}")


def case_covering_stage_window_keeps_covering(env, version):
    r = _start(env, """
        window.stage = window.open('/cue/stage.html');
        await waitFor('the stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        return 'armed';
    """)
    check(r == "armed", r)
    stage = _covering_stage(env)[0]
    check(_activate(env, stage["id"]), "the stage window took the keyboard")
    for keys in ("F11", "ctrl+m", "ctrl+super+f"):
        env.xdotool("key", "--clearmodifiers", keys)
        time.sleep(1.0)
        covering = _covering_stage(env)
        check(len(covering) == 1 and "HIDDEN" not in covering[0]["state"],
              f"{keys} in the covering stage window: it still covers its monitor: {window_list(env)}")


def _within(rect, monitor):
    x, y, w, h = rect
    mx, my, mw, mh = monitor
    return mx <= x and my <= y and x + w <= mx + mw and y + h <= my + mh


def case_windows_keep_off_a_covered_monitor(env, version):
    # The main window on the second monitor; a stage window then covers the first (the primary). A panel,
    # a play bar asking for a spot on the covered monitor and one asking for a spot off every monitor all
    # open where the operator works, never above the audience's picture.
    def move_main(q):
        env.xdotool("windowmove", "--sync", env.main_window(), q["x"], q["y"])
        time.sleep(0.3)
        return True
    env.add_control("move_main", move_main)
    r = _start(env, """
        await ctl('move_main', 'x=2000&y=40');
        window.stage = window.open('/cue/stage.html');
        await waitFor('the stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        const grid = window.open('/cue/grid.html');
        await waitFor('the grid panel', async () => (await titled('무대 그리드')).length === 1);
        grid.open('', 'bar', 'width=600,height=80,left=100,top=100');
        grid.open('', 'far', 'width=600,height=80,left=9000,top=50');
        await waitFor('the play bars', async () => (await titled('🎭 플레이')).length === 2);
        await sleep(500);
        return { wins: await wins() };
    """)
    wins = r["wins"]
    stage = [w for w in wins if w["title"] == STAGE]
    check(len(stage) == 1 and tuple(stage[0]["rect"]) == THREE_MONITORS[0],
          f"the stage window covers the primary monitor: {wins}")
    main = _main(env)
    check(main and _within(main["rect"][:2] + [1, 1], THREE_MONITORS[1]),
          f"the main window is on the second monitor: {main}")
    others = [w for w in wins if w["title"] != STAGE and not w["title"].startswith("Orvell")]
    check(sorted(w["title"] for w in others) == sorted(["무대 그리드", "🎭 플레이", "🎭 플레이"]), f"{wins}")
    for w in others:
        check(any(_within(w["rect"], m) for m in THREE_MONITORS[1:]),
              f"{w['title']} lies whole on an uncovered monitor: {w['rect']}")
    grid = next(w for w in others if w["title"] == "무대 그리드")
    check(_within(grid["rect"], THREE_MONITORS[1]), f"the panel opens on the main window's monitor: {grid}")


CASES = {
    "menu_bar_in_the_main_window": (case_menu_bar_in_the_main_window, {}),
    "closing_the_main_window_keeps_the_show": (case_closing_the_main_window_keeps_the_show, THREE),
    "covering_stage_window_keeps_covering": (case_covering_stage_window_keeps_covering, THREE),
    "windows_keep_off_a_covered_monitor": (case_windows_keep_off_a_covered_monitor, THREE),
}
