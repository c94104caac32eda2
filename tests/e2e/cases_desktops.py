"""End-to-end cases of how the program's windows meet the desktop: on openbox, and (registered as
case.gnome, case.kwin) on GNOME Shell and kwin (tests/e2e/desktops.py), two monitors each.

What is read is what the operator and the audience meet: the stacking order and the keyboard as the window
manager keeps them on the X server the program uses (_NET_CLIENT_LIST_STACKING, _NET_ACTIVE_WINDOW), every
window's _NET_WM_STATE sampled all along (an attention request comes and goes), on GNOME the Shell's own
records of notices and attention requests, and a picture of the monitor the stage window covers."""
import os
import threading
import time

import desktops
import harness
from cases_cross import _setup
from cases_dialogs import _alerts_env, answer, find_window
from cases_windows import GRID, MONITORS, PLAY, STAGE, _beacons, _wait, window_list
from harness import check

# The stage page's colour in the picture: the audience's monitor must show it and nothing else.
STAGE_RGB = "00c800"


class AttentionWatch:
    """Samples _NET_WM_STATE of every window of the program until stopped: the titles seen asking for
    attention."""

    def __init__(self, env):
        self.env = env
        self.seen = set()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                for w in self.env.windows():
                    if "DEMANDS_ATTENTION" in desktops.net_wm_state(self.env.display.name, w):
                        self.seen.add(self.env.xdotool("getwindowname", w))
            except Exception:
                pass
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join(5)
        return sorted(self.seen)


def _snapshot(env):
    """The program's windows bottom to top, and the one holding the keyboard, by title."""
    # A covering stage window stands apart: it shares no monitor with the others.
    titles = {int(w["id"]): w["title"] + (" (covering)" if tuple(w["rect"]) in map(tuple, MONITORS) else "")
              for w in window_list(env)}
    order = [titles[w] for w in desktops.stacking(env.display.name) if w in titles]
    active = titles.get(desktops.active_window(env.display.name), None)
    return {"order": order, "active": active, "wins": window_list(env)}


def _picture_of_monitor(env, monitor, name):
    """The colours a person sees on `monitor`: the desktop's own picture of what it shows (GNOME's screenshot,
    kwin's screenshot interface, the X root of Xorg), overlays the desktop draws over the program included.
    Only where kwin has no screenshot interface, the covering window's own picture as the X server holds it,
    which cannot show what kwin draws over that window."""
    path = os.path.join(env.tmp, name + ".png")
    if env.desktop == "openbox":
        shot = desktops.window_picture(env.display.name, "root", path)
        return desktops.colours(shot, monitor) if shot else None
    shot = env.display.screenshot(path)
    if shot:
        return desktops.colours(shot, monitor)
    if env.desktop != "kwin" or not env.display.no_screenshot:
        print(f"  no picture of the desktop: {getattr(env.display, 'shot_error', '')}")
        return None
    print(f"  kwin gives no screenshot ({env.display.no_screenshot}): the covering window's own picture, which "
          "cannot show what kwin draws over it")
    covering = [w for w in window_list(env) if w["title"] == STAGE and tuple(w["rect"]) == tuple(monitor)]
    if not covering:
        return None
    shot = desktops.window_picture(env.display.name, covering[0]["id"], path)
    return desktops.colours(shot) if shot else None


def case_secondary_windows_come_to_the_front(env, version):
    """The operator works in the main window on the second monitor; a stage window covers the primary. A
    titled stage window (no monitor left), a panel, a play bar and a question of the stage page (a dialog on
    the main window) then each open in front of the program's other windows; the stage windows leave the
    keyboard with the operator's window; no window asks for attention, and nothing of the desktop shows over
    the audience's picture."""
    snaps = {}

    def snap(q):
        time.sleep(1.0)     # the window manager settles
        snaps[q["step"]] = _snapshot(env)
        if q["step"] == "titled":
            snaps["picture"] = _picture_of_monitor(env, MONITORS[0], "covered")
        return True

    def focus_main(q):
        w = harness._wait_for(env.main_window, 10)
        env.xdotool("windowactivate", "--sync", w)
        return harness._wait_for(lambda: env.xdotool("getactivewindow") == w, 10, 0.1) or False

    def move_main(q):
        # Wholly on the second monitor (the main window's default size is larger than it).
        env.xdotool("windowsize", "--sync", env.main_window(), "1000", "560")
        env.xdotool("windowmove", "--sync", env.main_window(), q["x"], q["y"])
        time.sleep(0.5)
        return True

    env.controls.update(snap=snap, focus_main=focus_main, move_main=move_main)
    watch = AttentionWatch(env)
    try:
        r = _setup(env, f"""
            await ctl('move_main', 'x=' + (MONITORS[1][0] + 40) + '&y=40');
            await ctl('focus_main');
            window.stage = window.open('/cue/stage.html?n=1');
            await waitFor('the covering stage window', async () =>
                (await stageRects()).filter((r) => r.join() === MONITORS[0].join()).length === 1);
            await waitFor('the stage page', () => stage.document.readyState === 'complete' && stage.beacon);
            stage.document.documentElement.style.background = 'rgb(0, 200, 0)';
            stage.document.body.style.background = 'rgb(0, 200, 0)';
            stage.document.body.textContent = '';
            await ctl('snap', 'step=covering');
            window.open('/cue/stage.html?n=2');
            await waitFor('the titled stage window', async () => (await stageRects()).length === 2);
            await ctl('snap', 'step=titled');
            window.grid = window.open('/cue/grid.html');
            await waitFor('the grid panel', async () => (await titled('무대 그리드')).length === 1);
            await ctl('snap', 'step=panel');
            grid.open('', 'bar', 'width=600,height=80,left=100,top=100');
            await waitFor('the play bar', async () => (await titled('🎭 플레이')).length === 1);
            await ctl('snap', 'step=bar');
            // Last, the stage page asks a question (its own realm), after this script has handed in its
            // outcome: the dialog comes on the main window.
            stage.eval(`setTimeout(() => {{
                const answer = confirm('무대에서 물어요');
                navigator.sendBeacon('/ctl/result', JSON.stringify({{ tag: 'stage-answer', answer }}));
            }}, 1000)`);
            return 'done';
        """, extra_env=_alerts_env(env))
        check(r == "done", f"outcome {r!r}")
        dialog = find_window(env, "무대에서 물어요")
        time.sleep(1.0)
        snaps["dialog"] = _snapshot(env)
        answer(env, "무대에서 물어요", ("key", "Return"))
        _wait(lambda: _beacons(env, "stage-answer"), "the stage page got its answer")
        time.sleep(0.5)
    finally:
        asked = watch.stop()

    def above(step, upper, lower):
        order = snaps[step]["order"]
        top = max(i for i, t in enumerate(order) if t == upper) if upper in order else -1
        return lower in order and top > max(i for i, t in enumerate(order) if t == lower)

    main = "Orvell"
    check(snaps["covering"]["active"] == main,
          f"the covering stage window leaves the keyboard with the main window: {snaps['covering']}")
    check(above("titled", STAGE, main),
          f"the titled stage window opens in front of the main window: {snaps['titled']['order']}")
    check(snaps["titled"]["active"] == main,
          f"and leaves the keyboard with the main window: {snaps['titled']['active']}")
    check(above("panel", GRID, main) and above("panel", GRID, STAGE),
          f"a panel opens in front of the program's windows: {snaps['panel']['order']}")
    check(snaps["panel"]["active"] == GRID, f"and takes the keyboard: {snaps['panel']['active']}")
    check([t for t in snaps["bar"]["order"] if not t.endswith("(covering)")][-1] == PLAY,
          f"the play bar opens on top: {snaps['bar']['order']}")
    check(above("dialog", "무대에서 물어요", main), f"the dialog opens over the main window: {snaps['dialog']['order']}")
    check(asked == [], f"no window of the program asks for attention: {asked}")
    covering = [w for w in window_list(env) if w["title"] == STAGE and tuple(w["rect"]) == tuple(MONITORS[0])]
    check(len(covering) == 1, f"the stage window still covers the primary monitor: {window_list(env)}")
    if env.desktop == "gnome":
        asking = [a for a in env.display.attention() if a["title"].startswith("Orvell") or a["title"] in (GRID, PLAY)]
        check(asking == [], f"the Shell heard no window of the program ask for attention: {asking}")
        notices = env.display.notices()
        check(notices == [], f"the Shell showed no notice: {notices}")
    picture = snaps.get("picture")
    check(picture, "a picture of the covered monitor")
    others = {c: n for c, n in picture.items() if c != STAGE_RGB}
    check(not others, f"the covered monitor shows the stage page and nothing else: {sorted(others.items(), key=lambda kv: -kv[1])[:8]}"
          f" of {sum(picture.values())} samples")


def case_stage_windows_opened_together_leave_the_keyboard(env, version):
    """Two projectors started by one cue: two stage windows asked for in the same turn (and a titled one
    after them) all come up, and the keyboard ends where the operator works, not in the first of them."""
    env.add_control("active", lambda q: _snapshot(env)["active"])
    env.add_control("activate_main", lambda q: _activate_main(env, q))
    watch = AttentionWatch(env)
    try:
        r = _setup(env, """
            await ctl('activate_main');
            window.open('/cue/stage.html?n=1');
            window.open('/cue/stage.html?n=2');
            window.open('/cue/stage.html?n=3');
            await waitFor('three stage windows', async () => (await stageRects()).length === 3
                && (await stageRects()).filter(isMonitor).length === 2);
            await sleep(3500);      // longer than a window manager may take to hand out the keyboard
            return { active: await ctl('active') };
        """)
    finally:
        asked = watch.stop()
    check(r["active"] == "Orvell", f"the main window has the keyboard: {r}")
    check(asked == [], f"no window of the program asks for attention: {asked}")
    snap = _snapshot(env)
    titled = [t for t in snap["order"] if t == STAGE]
    check(titled and snap["order"].index(STAGE) > snap["order"].index("Orvell"),
          f"the titled stage window is in front of the main window: {snap['order']}")


def _activate_main(env, q):
    w = harness._wait_for(env.main_window, 10)
    env.xdotool("windowactivate", "--sync", w)
    return harness._wait_for(lambda: env.xdotool("getactivewindow") == w, 10, 0.1) or False


TWO = {"monitors": 2}
THREE = {"monitors": 3}
CASES = {
    "secondary_windows_come_to_the_front": (case_secondary_windows_come_to_the_front, TWO),
    "stage_windows_opened_together_leave_the_keyboard": (case_stage_windows_opened_together_leave_the_keyboard,
                                                         THREE),
}
