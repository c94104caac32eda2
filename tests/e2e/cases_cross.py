"""End-to-end cases across areas: page menu shortcuts pressed in secondary windows, and page dialogs while
stage windows are open (three monitors, as in cases_windows.py).

The page script sets things up and returns; the test then acts as the operator would (xdotool) and reads
what the pages report through beacons to /ctl/result."""
import json

import harness
from cases_dialogs import _alerts_env, answer, find_window, gone, recorded, transient_for
from cases_menus import PAGE_HELPERS
from cases_windows import GRID, MONITORS, PRELUDE, STAGE, THREE, _beacons, _install_controls, _main_window_id, \
    _wait, window_list
from harness import check, outcome_json

# __macMenuRun in the main page tells the test server which item ran.
MENU_BEACON = """
    window.__macMenuRun = (id) => {
        ran.push(id);
        navigator.sendBeacon('/ctl/result', JSON.stringify({ tag: 'menu-run', id }));
    };
"""


def _setup(env, script, extra_env=None):
    _install_controls(env)
    env.launch(PAGE_HELPERS + PRELUDE + MENU_BEACON + script, quit=False, extra_env=extra_env)
    out = env.wait_outcome(120)
    check(out is not None, "no outcome from the page script")
    return outcome_json(out)


def _activate(env, wid):
    """Gives the window the keyboard as a click on it would; true once X says it is the active window."""
    def active():
        env.xdotool("windowactivate", "--sync", wid)
        return env.xdotool("getactivewindow") == wid
    return harness._wait_for(active, 15, 0.2)


def _covering_stage(env):
    return [w for w in window_list(env) if w["title"] == STAGE and tuple(w["rect"]) in MONITORS[1:]]


def _ran(env):
    return [p["id"] for p in _beacons(env, "menu-run")]


# Window title -> keys pressed in it -> the page item they must run.
SHORTCUT_WINDOWS = [
    (GRID, "ctrl+Return", "go"),
    (STAGE, "ctrl+shift+s", "save"),
]


def case_page_shortcuts_in_panel_and_stage_windows(env, version):
    defs = [{"t": "Cues", "items": [{"t": "GO", "id": "go", "k": "⌘↩"}, {"t": "Save", "id": "save", "k": "⇧⌘S"}]}]
    r = _setup(env, f"""
        post('native', {{ op: 'menu', defs: {json.dumps(defs, ensure_ascii=False)} }});
        await barUntil((b) => b.length === 5);
        window.open('/cue/grid.html');
        await waitFor('the grid panel', async () => (await titled('무대 그리드')).length === 1);
        window.open('/cue/stage.html');
        await waitFor('the stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        return ran;
    """)
    check(r == [], f"nothing ran before a key was pressed: {r}")
    expected = []
    for title, keys, item in SHORTCUT_WINDOWS:
        found = [w for w in window_list(env) if w["title"] == title]
        check(len(found) == 1, f"one {title} window: {window_list(env)}")
        check(_activate(env, found[0]["id"]), f"the {title} window took the keyboard")
        env.xdotool("key", "--clearmodifiers", keys)
        expected.append(item)
        _wait(lambda: _ran(env) == expected, f"{keys} in the {title} window ran {item} in the main page: {_ran(env)}")
    check(len(_covering_stage(env)) == 1, f"the stage window still covers its monitor: {window_list(env)}")


def case_confirm_in_stage_window_on_main_window(env, version):
    r = _setup(env, """
        const stage = window.open('/cue/stage.html');
        await waitFor('the stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        await waitFor('the stage page', () => stage.document.readyState === 'complete' && stage.beacon);
        // Asked by the stage page itself (its own realm), after this script has handed in its outcome: the
        // main page shares the stage page's web process and waits with it while the dialog is up.
        stage.eval(`setTimeout(() => {
            const answer = confirm('무대에서 물어요');
            navigator.sendBeacon('/ctl/result', JSON.stringify({ tag: 'stage-answer', answer }));
        }, 1000)`);
        return 'armed';
    """, extra_env=_alerts_env(env))
    check(r == "armed", f"outcome {r!r}")
    main = int(_main_window_id(env))
    w, owner = answer(env, "무대에서 물어요", ("key", "Return"))
    check(owner == main, f"the stage page's dialog belongs to the main window {main}: {owner}")
    _wait(lambda: _beacons(env, "stage-answer"), "the stage page got an answer")
    got = [p["answer"] for p in _beacons(env, "stage-answer")]
    check(got == [True], f"the stage page got the operator's answer: {got}")
    check(gone(env, w), "the dialog closed")
    shown = [a for a in recorded(env) if a["kind"] == "confirm"]
    check([a["message"] for a in shown] == ["무대에서 물어요"], f"one confirm recorded: {recorded(env)}")
    check(len(_covering_stage(env)) == 1, f"the stage window stays: {window_list(env)}")


def case_stage_window_while_main_dialog_is_open(env, version):
    r = _setup(env, """
        window.open('/cue/stage.html');
        await waitFor('the stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        setTimeout(() => {
            const answer = confirm('공연을 시작할까요');
            navigator.sendBeacon('/ctl/result', JSON.stringify({ tag: 'main-answer', answer }));
        }, 1000);
        return 'armed';
    """, extra_env=_alerts_env(env))
    check(r == "armed", f"outcome {r!r}")
    main = int(_main_window_id(env))
    dialog = find_window(env, "공연을 시작할까요")
    check(transient_for(env, dialog) == main, f"the dialog belongs to the main window {main}")
    # The dialog is modal for the main window only: the stage window stays on its monitor and takes the
    # keyboard when the operator goes to it.
    stage = _covering_stage(env)
    check(len(stage) == 1, f"the stage window still covers its monitor: {window_list(env)}")
    check(_activate(env, stage[0]["id"]), "the stage window can be brought forward while the dialog is up")
    check(dialog in env.windows(), "the dialog is still up")
    answer(env, "공연을 시작할까요", ("key", "Escape"))
    _wait(lambda: _beacons(env, "main-answer"), "the main page got an answer")
    check([p["answer"] for p in _beacons(env, "main-answer")] == [False], f"{_beacons(env, 'main-answer')}")
    check(len(_covering_stage(env)) == 1, f"the stage window stays: {window_list(env)}")


CASES = {
    "page_shortcuts_in_panel_and_stage_windows": (case_page_shortcuts_in_panel_and_stage_windows, THREE),
    "confirm_in_stage_window_on_main_window": (case_confirm_in_stage_window_on_main_window, THREE),
    "stage_window_while_main_dialog_is_open": (case_stage_window_while_main_dialog_is_open, THREE),
}
