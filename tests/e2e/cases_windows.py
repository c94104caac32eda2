"""End-to-end cases of secondary windows: panels, play bars and stage windows on a desktop of three monitors
(Xorg with the dummy driver: 1920x1080 primary at 0,0, 1280x720 at 1920,0, 1024x768 at 3200,0) with openbox.

The page script opens windows; the test reads what X shows through /ctl/wins and acts as the user would
(close buttons through the window manager, moves with xdotool)."""
import json
import os
import subprocess
import time

import harness
from harness import HOST_IP, OTHER_HOST, PLAIN_PORT, check, outcome_json

MONITORS = [(0, 0, 1920, 1080), (1920, 0, 1280, 720), (3200, 0, 1024, 768)]
XORG_MONITORS = list(MONITORS)
STAGE = "Orvell — 영상 창"
PLAY = "🎭 플레이"
GRID = "무대 그리드"
SCRIPT = "스크립트 플레이"


def _x(env, *args):
    r = subprocess.run(list(args), env=dict(os.environ, DISPLAY=env.display.name), capture_output=True, text=True,
                       timeout=20)
    return r.stdout


def _prop(env, wid, name):
    out = _x(env, "xprop", "-id", wid, name)
    _, _, value = out.partition("=")
    return value.strip() if "=" in out else ""


def window_list(env):
    """Every visible window of the program: title, client rectangle, frame extents, state and desktop."""
    result = []
    for wid in env.windows():
        info = _x(env, "xwininfo", "-id", wid)
        values = {}
        for line in info.splitlines():
            k, _, v = line.strip().partition(":")
            values[k] = v.strip()
        try:
            rect = [int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                    int(values["Width"]), int(values["Height"])]
        except (KeyError, ValueError):
            continue
        extents = [int(v) for v in _prop(env, wid, "_NET_FRAME_EXTENTS").split(",") if v.strip()] or [0, 0, 0, 0]
        desktop = _prop(env, wid, "_NET_WM_DESKTOP")
        result.append({
            "id": wid,
            "title": env.xdotool("getwindowname", wid),
            "rect": rect,
            "extents": extents,        # left, right, top, bottom
            "state": _prop(env, wid, "_NET_WM_STATE"),
            "sticky": desktop in ("4294967295", "-1"),
        })
    return result


def _by(env, title):
    return [w for w in window_list(env) if w["title"] == title]


def _covering(env, monitor):
    return [w for w in _by(env, STAGE) if tuple(w["rect"]) == MONITORS[monitor]]


def _wait(cond, what, timeout=20):
    value = harness._wait_for(cond, timeout, 0.2)
    check(value, what)
    return value


def _install_controls(env):
    # The desktop's own monitors (kwin's are all of one size): the list is changed in place, so every case
    # file that imported it reads them.
    MONITORS[:] = getattr(env.display, "rects", None) or XORG_MONITORS
    env.add_control("monitors", lambda q: [list(m) for m in MONITORS])
    env.add_control("wins", lambda q: window_list(env))

    def close(q):
        # The close button: a polite close request through the window manager.
        wid = q["id"]
        subprocess.run(["wmctrl", "-i", "-c", hex(int(wid))], env=dict(os.environ, DISPLAY=env.display.name),
                       timeout=10, check=True)
        return True
    env.add_control("close", close, replace=True)

    def move(q):
        env.xdotool("windowmove", "--sync", q["id"], q["x"], q["y"])
        time.sleep(0.3)
        return True
    env.add_control("move", move, replace=True)
    # Monitors unplugged and plugged in while the program runs.
    env.add_control("xrandr", lambda q: env.display._xrandr(*q["args"].split(" ")))


def _main_window_id(env):
    return next(w["id"] for w in window_list(env) if w["title"] == "Orvell" and w["rect"][2:] == [1400, 900])


def _beacons(env, tag, page=None):
    return [p for p in env.server.posted if isinstance(p, dict) and p.get("tag") == tag
            and (page is None or p.get("page") == page)]


# Helpers for the page scripts: the program's windows as X shows them, and waiting for a condition.
PRELUDE = """
const MONITORS = await ctl('monitors');
const wins = () => ctl('wins');
const titled = async (t) => (await wins()).filter((w) => w.title === t);
const stageRects = async () => (await titled('Orvell — 영상 창')).map((w) => w.rect);
const isMonitor = (r) => MONITORS.some((m) => m.join() === r.join());
const waitFor = async (what, cond, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
        const v = await cond();
        // A list of matching windows counts once it holds one: an empty list is "not yet".
        if (v && !(Array.isArray(v) && v.length === 0)) return v;
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await sleep(200);
    }
};
"""


def _launch(env, script):
    _install_controls(env)
    env.launch(PRELUDE + script, quit=False)
    out = env.wait_outcome(120)
    check(out is not None, "no outcome from the page script")
    return outcome_json(out)


def case_stage_windows_on_free_monitors(env, version):
    r = _launch(env, """
        const got = [];
        for (let i = 0; i < 3; i++) {
            got.push(window.open('/cue/stage.html?n=' + i) !== null);
            // Each one settles (full screen on its monitor) before the next request.
            await waitFor('stage window ' + i, async () => {
                const rects = await stageRects();
                return rects.length === i + 1 && rects.filter(isMonitor).length === Math.min(i + 1, 2);
            });
        }
        return got;
    """)
    check(r == [True, True, True], f"every stage request gets a window: {r}")
    second, third = _covering(env, 1), _covering(env, 2)
    check(len(second) == 1, f"one window covers the second monitor exactly: {window_list(env)}")
    check(len(third) == 1, f"one window covers the third monitor exactly: {window_list(env)}")
    for w in second + third:
        check(w["extents"] == [0, 0, 0, 0], f"covering stage windows are undecorated: {w}")
        check(w["sticky"], f"covering stage windows are on every workspace: {w}")
        check("_NET_WM_STATE_ABOVE" not in w["state"], f"at the normal level: {w}")
    main = _by(env, "Orvell")
    active = _x(env, "xprop", "-root", "_NET_ACTIVE_WINDOW").split()[-1]
    check(len(main) == 1 and int(active, 16) == int(main[0]["id"]),
          f"stage windows come to the front without taking the focus from the main window: {active} {window_list(env)}")
    titled = [w for w in _by(env, STAGE) if w not in second + third]
    check(len(titled) == 1, f"the third falls back to a titled window: {window_list(env)}")
    t = titled[0]
    check(t["rect"][2:] == [960, 560], f"960 x 560: {t}")
    check(t["extents"][2] > 0, f"with a title bar: {t}")
    check(not t["sticky"] and "_NET_WM_STATE_ABOVE" not in t["state"], f"at the defaults: {t}")
    cx, cy = t["rect"][0] + 480, t["rect"][1] + 280
    check(abs(cx - 960) <= 30 and abs(cy - 540) <= 40, f"centred on the primary monitor: {t}")

    # The user closes the window on the second monitor: its page hears window.close(), the monitor is free.
    before = len(_beacons(env, "close-script", "/cue/stage.html"))
    env.control("close", {"id": second[0]["id"]})
    _wait(lambda: not _covering(env, 1), "the closed stage window is gone")
    _wait(lambda: len(_beacons(env, "close-script", "/cue/stage.html")) == before + 1,
          "window.close() ran in the closing stage page")
    check(len(_by(env, STAGE)) == 2, "the other stage windows stay")


def case_freed_and_used_monitors(env, version):
    r = _launch(env, """
        window.open('/cue/stage.html?n=1');
        const [first] = await waitFor('the first stage window', async () =>
            (await titled('Orvell — 영상 창')).filter((w) => isMonitor(w.rect)));
        await ctl('close', 'id=' + first.id);
        await waitFor('the first stage window to close', async () => (await stageRects()).length === 0);
        // The second monitor is free again.
        window.open('/cue/stage.html?n=2');
        const again = await waitFor('the second stage window', async () => {
            const rects = await stageRects();
            return rects.length === 1 && isMonitor(rects[0]) && rects;
        });
        // A grid panel dragged onto the third monitor makes it used: the next stage request falls back.
        const grid = window.open('/cue/grid.html');
        const [g] = await waitFor('the grid panel', () => titled('무대 그리드'));
        await ctl('move', 'id=' + g.id + '&x=' + (MONITORS[2][0] + 100) + '&y=50');
        await waitFor('the grid on the third monitor', async () =>
            (await titled('무대 그리드'))[0].rect[0] >= MONITORS[2][0]);
        window.open('/cue/stage.html?n=3');
        const last = await waitFor('the third stage window', async () => {
            const rects = await stageRects();
            return rects.length === 2 && rects;
        });
        return { first: first.rect, again, last, gridOpened: grid !== null };
    """)
    check(r["first"] == list(MONITORS[1]), f"the first stage window covers the second monitor: {r}")
    check(r["again"] == [list(MONITORS[1])], f"after closing it, the second monitor is taken again: {r}")
    check(r["gridOpened"], "the grid panel opened")
    covering = [rect for rect in r["last"] if tuple(rect) in MONITORS]
    titled = [rect for rect in r["last"] if tuple(rect) not in MONITORS]
    check(covering == [list(MONITORS[1])] and len(titled) == 1 and titled[0][2:] == [960, 560],
          f"with the grid on the third monitor the next stage window is a titled 960 x 560 one: {r}")


def case_panel_closing_itself(env, version):
    r = _launch(env, """
        const grid = window.open('/cue/grid.html');
        await waitFor('the grid panel', async () => (await titled('무대 그리드')).length === 1);
        // From a panel, another page of the server opens a panel titled "Orvell".
        const panel = grid.open('/cue/panel.html');
        await waitFor('the Orvell panel', async () => (await titled('Orvell')).length === 2);
        await waitFor('the panel page', () => panel.document.readyState === 'complete' && panel.selfClose);
        const open = (await wins()).map((w) => w.title);
        const opener = panel.opener === grid;
        panel.selfClose();
        await waitFor('the panel to close', async () => (await titled('Orvell')).length === 1);
        const after = (await wins()).map((w) => w.title);
        return { open, opener, after };
    """)
    check(sorted(r["open"]) == sorted(["Orvell", GRID, "Orvell"]), f"main window, grid and an Orvell panel: {r}")
    check(r["opener"], "the panel's opener is the grid page")
    check(sorted(r["after"]) == sorted(["Orvell", GRID]), f"the panel closed itself: {r}")
    # Nothing may arrive: give a close script time to show itself.
    time.sleep(1.5)
    check(not _beacons(env, "close-script", "/cue/panel.html"),
          f"no close script ran in a page that closed itself: {env.server.posted}")
    check(env.proc.poll() is None, "the program keeps running")


def case_play_bar_and_pin(env, version):
    r = _launch(env, """
        const fromMain = [window.open(), window.open(''), window.open('about:blank')].map((w) => w === null);
        const grid = window.open('/cue/grid.html');
        await waitFor('the grid panel', async () => (await titled('무대 그리드')).length === 1);
        const bar = grid.open('', 'bar', 'width=600,height=80,left=50,top=60');
        await waitFor('the play bar', async () => (await titled('🎭 플레이')).length === 1);
        bar.document.body.textContent = 'GO';
        window.open('/cue/stage.html');
        await waitFor('the stage window', async () => (await stageRects()).filter(isMonitor).length === 1);
        const pinned = await wins();
        const barState = async () => (await titled('🎭 플레이'))[0];
        post('native', { op: 'pin', on: false, id: 11 });
        await waitFor('the play bar to come down', async () => {
            const b = await barState();
            return !b.state.includes('_NET_WM_STATE_ABOVE') && !b.sticky;
        });
        const unpinned = await wins();
        post('native', { op: 'pin', id: 12 });
        await waitFor('the play bar to go up', async () => {
            const b = await barState();
            return b.state.includes('_NET_WM_STATE_ABOVE') && b.sticky;
        });
        await waitFor('the replies', () => replies.length >= 2);
        return { fromMain, bar: bar !== null, text: bar.document.body.textContent, pinned, unpinned, replies };
    """)
    check(r["fromMain"] == [True, True, True], f"blank requests from the main page get no window: {r['fromMain']}")
    check(r["bar"] and r["text"] == "GO", "the play bar is the page's window")

    def one(wins, title):
        found = [w for w in wins if w["title"] == title]
        check(len(found) == 1, f"one {title}: {wins}")
        return found[0]

    bar = one(r["pinned"], PLAY)
    left, _, top, _ = bar["extents"]
    check(bar["rect"][2:] == [600, 80], f"the play bar has the requested size: {bar}")
    check(abs(bar["rect"][0] - left - 50) <= 2 and abs(bar["rect"][1] - top - 60) <= 2,
          f"its top-left corner is at 50, 60 of the primary monitor: {bar}")
    check("_NET_WM_STATE_ABOVE" in bar["state"] and bar["sticky"], f"a new play bar is pinned: {bar}")
    stage = one(r["pinned"], STAGE)
    grid = one(r["pinned"], GRID)
    check("_NET_WM_STATE_ABOVE" not in grid["state"] and not grid["sticky"], f"panels are not pinned: {grid}")
    stage2, grid2 = one(r["unpinned"], STAGE), one(r["unpinned"], GRID)
    check(stage2["state"] == stage["state"] and stage2["sticky"] == stage["sticky"], f"the stage window is untouched: {stage2}")
    check(grid2["state"] == grid["state"] and grid2["sticky"] == grid["sticky"], f"the grid is untouched: {grid2}")
    check(r["replies"] == [[11, {"result": False}], [12, {"result": True}]], f"pin replies: {r['replies']}")

    # Minimum sizes hold when the user shrinks the windows.
    for title, least in ((PLAY, [420, 70]), (GRID, [320, 240])):
        wid = one(window_list(env), title)["id"]
        env.xdotool("windowsize", wid, "100", "20")
        time.sleep(1.0)
        size = one(window_list(env), title)["rect"][2:]
        check(size[0] >= least[0] and size[1] >= least[1] and size != [100, 20],
              f"{title} stays at least {least}: {size}")


def case_routing_of_other_addresses(env, version):
    r = _launch(env, f"""
        // Asked on the operator's click in the page: only then does an address of another host go to the
        // system (a script's call, even the self-test's, does not).
        let foreign;
        const button = document.createElement('button');
        button.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:9';
        button.onclick = () => {{ foreign = window.open('https://{OTHER_HOST}/show?x=1') === null; button.remove(); }};
        document.body.appendChild(button);
        await sleep(300);
        await ctl('click');
        await waitFor('the click', async () => foreign !== undefined);
        // The grid page opens a play bar by itself (with the main page's settings: pop-ups allowed).
        const grid = window.open('/cue/grid.html?bar');
        await waitFor('the grid panel', async () => (await titled('무대 그리드')).length === 1);
        await waitFor('its play bar', async () => (await titled('🎭 플레이')).length === 1);
        const results = {{
            agent: grid.navigator.userAgent === navigator.userAgent,
            foreign,
            late: window.open('https://{OTHER_HOST}/late') === null,   // no operator's action any more
            mail: window.open('mailto:crew@cue.test') === null,
            custom: window.open('cuelist:open') === null,
            fromPanel: grid.open('/cue/panel.html') !== null,
            script: window.open('/cue/script-player.html?cue=3') !== null,
        }};
        await waitFor('the Orvell panel', async () => (await titled('Orvell')).length === 2);
        await waitFor('the script panel', async () => (await titled('스크립트 플레이')).length === 1);
        results.titles = (await wins()).map((w) => w.title).sort();
        // Last, because the main page moves on: another page of the server replaces it.
        setTimeout(() => window.open('/cue/other.html'), 300);
        return results;
    """)
    check(r["agent"], "secondary web views have the main one's settings (user agent)")
    check(r["foreign"] and r["late"] and r["mail"] and r["custom"], f"no window for other hosts and schemes: {r}")
    check(r["fromPanel"] and r["script"], "a same-host page from a panel, and the script page, open windows")
    check(r["titles"] == sorted(["Orvell", "Orvell", GRID, SCRIPT, PLAY]), f"panels titled Orvell and for the script: {r}")
    _wait(lambda: env.server.seen("/cue/other.html"), "the main page moved on to the other page")
    _wait(lambda: env.opened(), "the other host reached the default handler")
    # No window may appear for it: give one time to show itself.
    time.sleep(1.5)
    titles = sorted(w["title"] for w in window_list(env))
    check(titles == sorted(["Orvell", "Orvell", GRID, SCRIPT, PLAY]), f"in the main window, not a new one: {titles}")
    opened = env.opened()
    check(opened == [f"https://{OTHER_HOST}/show?x=1"], f"only the other host went to the default handler: {opened}")


def case_bridge_from_secondary_web_views(env, version):
    r = _launch(env, f"""
        const grid = window.open('/cue/grid.html');
        await waitFor('the grid page', () => grid.document.readyState === 'complete' && grid.post);
        // A panel of the server may use the bridge; the reply goes to the main page.
        grid.post({{ op: 'pin', id: 21 }});
        await waitFor('the reply', () => replies.length === 1);
        const fromPanel = replies.slice();
        // A page of another origin in a panel reaches nothing, and silences nobody: each web view is
        // judged on its own.
        grid.location = 'http://{HOST_IP}:{PLAIN_PORT}/cue/evil.html';
        await waitFor('the other origin', () => {{ try {{ grid.document; return false; }} catch (e) {{ return true; }} }});
        await sleep(500);
        post('native', {{ op: 'pin', id: 22 }});
        await waitFor('the reply to 22 ' + JSON.stringify(replies), () => replies.length === 2);
        const whileForeign = replies.slice();
        const [panel] = await titled('무대 그리드');
        await ctl('close', 'id=' + panel.id);
        await waitFor('the panel to close', async () => (await wins()).length === 1);
        post('native', {{ op: 'pin', id: 23 }});
        await waitFor('the reply to 23 ' + JSON.stringify(replies), () => replies.length === 3);
        return {{ fromPanel, whileForeign, after: replies.slice(), titles: (await wins()).map((w) => w.title),
                  evil: await ctl('seen', 'path=/cue/evil.html') }};
    """)
    check(r["fromPanel"] == [[21, {"result": True}]], f"the panel's message is answered in the main page: {r}")
    check(r["whileForeign"] == [[21, {"result": True}], [22, {"result": True}]],
          f"the show page is answered while another origin is shown in a panel: {r}")
    check(r["after"][-1] == [23, {"result": True}], f"and after it closed: {r}")
    check(r["evil"], "the page of another origin was shown in the panel")
    check(r["titles"] == ["Orvell"], f"the other origin's title op did not reach the window: {r['titles']}")


def case_monitors_changing_while_running(env, version):
    r = _launch(env, """
        await ctl('xrandr', 'args=--output DUMMY1 --off --output DUMMY2 --off');
        await sleep(2000);  // the program hears of it a moment after the X server
        window.open('/cue/stage.html?n=1');
        const alone = await waitFor('the stage window', async () => {
            const rects = await stageRects();
            return rects.length === 1 && rects;
        });
        await ctl('xrandr', 'args=--output DUMMY2 --mode 1024x768 --pos 1920x0');
        await sleep(2000);
        window.open('/cue/stage.html?n=2');
        const plugged = await waitFor('the second stage window', async () => {
            const rects = await stageRects();
            return rects.length === 2 && rects;
        });
        await sleep(1000);
        return { alone, plugged: await stageRects() };
    """)
    check(len(r["alone"]) == 1 and r["alone"][0][2:] == [960, 560], f"with one monitor left, a titled window: {r}")
    check([1920, 0, 1024, 768] in r["plugged"], f"a monitor plugged in is covered at the next request: {r}")

    # Closing the main window leaves the secondary windows open, and the program running.
    subprocess.run(["wmctrl", "-i", "-c", hex(int(_main_window_id(env)))],
                   env=dict(os.environ, DISPLAY=env.display.name), timeout=10, check=True)
    _wait(lambda: not [w for w in window_list(env) if w["title"] == "Orvell"], "the main window closed")
    time.sleep(1.5)
    check(env.proc.poll() is None, "the program keeps running while secondary windows are open")
    check(len(_by(env, STAGE)) == 2, f"the stage windows stay: {window_list(env)}")


THREE = {"monitors": 3}
CASES = {
    "stage_windows_on_free_monitors": (case_stage_windows_on_free_monitors, THREE),
    "freed_and_used_monitors": (case_freed_and_used_monitors, THREE),
    "panel_closing_itself": (case_panel_closing_itself, THREE),
    "play_bar_and_pin": (case_play_bar_and_pin, THREE),
    "routing_of_other_addresses": (case_routing_of_other_addresses, THREE),
    "bridge_from_secondary_web_views": (case_bridge_from_secondary_web_views, THREE),
    "monitors_changing_while_running": (case_monitors_changing_while_running, THREE),
}
