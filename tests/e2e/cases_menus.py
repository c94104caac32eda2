"""End-to-end cases of the menu bar: the exported model and actions as a desktop shell reads them, page menus
and their shortcuts from the keyboard, view commands, keep-awake against fake session services."""
import json
import os
import subprocess
import time

from gi.repository import GLib

import harness
from app_dbus import AppBus, MenuWatch, lines
from dbus_fakes import FakeService
from harness import HOST_IP, check, outcome_json

START = f"https://{HOST_IP}/cue/"


# ---- actions the page asks for through /ctl/ ----

def _bar(env, q):
    bus = AppBus(env.bus.address)
    try:
        # A rebuild exports a new model in place of the old one: a reading that overlaps it starts again.
        for attempt in range(50):
            try:
                bar = bus.bar()
                break
            except GLib.Error:
                if attempt == 49:
                    raise
                time.sleep(0.1)
        return [{"title": m["title"], "lines": lines(m["items"]), "items": m["items"]} for m in bar]
    finally:
        bus.close()


def _activate(env, q):
    bus = AppBus(env.bus.address)
    try:
        target = GLib.Variant("i", int(q["target"])) if "target" in q else None
        bus.activate(q["action"], target)
        return True
    finally:
        bus.close()


def _key(env, q):
    # Real key presses (XTEST) into the program's active window.
    env.xdotool("key", q["keys"])
    return True


def _focus(env, q):
    w = harness._wait_for(env.main_window, 10)
    if not w:
        raise AssertionError("no visible main window to focus")
    env.xdotool("windowactivate", "--sync", w)
    return True


def _fullscreen(env, q):
    r = subprocess.run(["xprop", "-id", env.main_window(), "_NET_WM_STATE"],
                       env=dict(os.environ, DISPLAY=env.display.name), capture_output=True, text=True, timeout=10)
    return "_NET_WM_STATE_FULLSCREEN" in r.stdout


def _iconic(env, q):
    # An iconified window is no longer "visible" to xdotool: look through all of the program's windows.
    for w in env.xdotool("search", "--pid", str(env.proc.pid), "--name", "^Orvell").split():
        r = subprocess.run(["xprop", "-id", w, "WM_STATE"], env=dict(os.environ, DISPLAY=env.display.name),
                           capture_output=True, text=True, timeout=10)
        if "Iconic" in r.stdout:
            return True
    return False


def _menu_watch(env, q):
    if q.get("stop"):
        watch = env.menu_watch
        watch.stop()
        return [list(c) for c in watch.changes]
    env.menu_watch = MenuWatch(env.bus.address)
    return True


for _name, _fn in {"menu_watch": _menu_watch, "bar": _bar, "activate": _activate, "key": _key, "focus": _focus,
                   "fullscreen": _fullscreen, "iconic": _iconic}.items():
    harness.control(_name)(_fn)

# The page's side: a recorder for the menu callback and a wait for the rebuilt bar.
PAGE_HELPERS = """
    window.ctl = async (action, query = '') => {
        const response = await fetch('/ctl/' + action + (query ? '?' + query : ''));
        const text = await response.text();
        if (!response.ok) throw new Error(action + ': ' + text);    // the harness's own error, for the report
        return JSON.parse(text);
    };
    window.ran = [];
    window.__macMenuRun = (id) => window.ran.push(id);
    // The bar once it passes `test`; with `settled`, once it also reads the same twice running (a menu's
    // items enter a few per main-loop turn after the menu itself).
    const barUntil = async (test, settled = true) => {
        let last = null;
        for (let i = 0; i < 100; i++) {
            const b = await ctl('bar');
            const text = JSON.stringify(b);
            if (test(b) && (!settled || text === last)) return b;
            last = test(b) ? text : null;
            if (!test(b)) await sleep(100);
        }
        return await ctl('bar');
    };
    const key = (keys) => ctl('key', 'keys=' + encodeURIComponent(keys));
    const actionOf = (bar, title, label) =>
        bar.find((m) => m.title === title).items.find((i) => i !== '-' && i.label === label).action.slice(4);
"""

DEFS = [
    {"t": "도움말", "items": [{"t": "Manual", "id": "help.manual"}]},
    {"t": "Cues", "items": [
        {"t": "GO", "id": "go", "k": "⌘↩"},
        {"t": "Stop", "id": "stop", "k": "⇧⌘S", "off": True},
        "-", "x", 5,
        {"t": "Loop", "id": "loop", "ck": True},
        {"t": "More", "id": "ignored", "ck": True, "sub": [{"t": "Panic", "id": "panic", "k": "⌥⌘⌫"}]},
        {"t": "Next_Cue", "id": "next", "k": "F5"},
    ]},
    {"t": "파일", "items": [{"t": "Save", "id": "save", "k": "⌘S"}]},
    {"t": "편집", "items": [{"t": "Undo", "id": "undo", "k": "⌘Z"}]},
    {"t": "창", "items": [{"t": "Stage", "id": "stage", "off": True}]},
]


def case_menu_bar_over_dbus(env, version):
    out = env.run(PAGE_HELPERS + f"""
        const r = {{}};
        r.before = await ctl('bar');
        post('native', {{ op: 'menu', defs: {json.dumps(DEFS, ensure_ascii=False)} }});
        r.after = await barUntil((b) => b.length === 7);
        post('native', {{ op: 'menu', defs: {{ t: 'Cues' }} }});          // not an array: nothing changes
        post('native', {{ op: 'menu', defs: [{{ t: 'Cues' }}, 3] }});      // not all dictionaries: nothing
        await sleep(500);
        r.ignored = await ctl('bar');
        await ctl('activate', 'action=' + actionOf(r.after, 'Cues', 'GO'));
        await ctl('activate', 'action=' + actionOf(r.after, '창', 'Stage'));
        await until(() => ran.length >= 2);
        await ctl('activate', 'action=' + actionOf(r.after, 'Cues', 'Stop'));   // disabled: nothing
        await sleep(300);
        r.ran = ran.slice();
        post('native', {{ op: 'menu', defs: [] }});
        r.cleared = await barUntil((b) => b.length === 4);
        return r;
    """, timeout=90)
    r = outcome_json(out)
    titles = lambda bar: [m["title"] for m in bar]
    menu = lambda bar, t: next(m["lines"] for m in bar if m["title"] == t)
    check(titles(r["before"]) == ["Orvell", "편집", "보기", "창"], titles(r["before"]))
    check(menu(r["before"], "Orvell") == [f"Orvell 정보 (판 {version})", "업데이트 확인…", "-",
                                          "공연 중 화면 꺼짐·잠자기 막기 (ck)", "-", "Orvell 가리기 [<Control>h]",
                                          "Orvell 끝내기 [<Control>q]"], menu(r["before"], "Orvell"))
    check(menu(r["before"], "편집") == ["오려 두기 [<Control>x]", "복사하기 [<Control>c]", "붙여넣기 [<Control>v]",
                                       "모두 고르기 [<Control>a]"], menu(r["before"], "편집"))
    check(menu(r["before"], "보기") == ["새로 고침 [<Control><Alt>r]", "Orvell 처음 화면", "-", "크게 [<Control>plus]",
                                       "작게 [<Control>minus]", "원래 크기 [<Control>0]", "-", "브라우저로 열기",
                                       "전체 화면 [<Control><Super>f]"], menu(r["before"], "보기"))
    check(menu(r["before"], "창")[0] == "작게 내리기 [<Control>m]", menu(r["before"], "창"))

    after = r["after"]
    check(titles(after) == ["Orvell", "파일", "편집", "Cues", "보기", "창", "도움말"], titles(after))
    # GTK draws no mark beside a submenu's item: a checked one carries it in its title.
    check(menu(after, "Cues") == ["GO [<Control>Return]", "Stop [<Control><Shift>s] (off)", "-", "Loop (ck)",
                                  "✓ More > (ck)", "Next_Cue    F5"], menu(after, "Cues"))
    more = next(i for i in next(m for m in after if m["title"] == "Cues")["items"] if i != "-" and i["label"] == "✓ More")
    check(lines(more["items"]) == ["Panic [<Control><Alt>BackSpace]"], more)
    check(menu(after, "파일") == ["Save [<Control>s]"], menu(after, "파일"))
    check(menu(after, "편집")[:2] == ["Undo    ⌘Z", "-"], menu(after, "편집"))
    check(menu(after, "창")[:3] == ["Stage", "-", "작게 내리기 [<Control>m]"], menu(after, "창"))
    check(menu(after, "도움말") == ["Manual"], menu(after, "도움말"))
    check([m["lines"] for m in r["ignored"]] == [m["lines"] for m in after], "a malformed op leaves the bar")
    check(r["ran"] == ["go", "stage"], r["ran"])
    check(titles(r["cleared"]) == ["Orvell", "편집", "보기", "창"], titles(r["cleared"]))


def case_menus_posted_again_redraw_only_what_changed(env, version):
    """A page posts its menus again after every cue. Every item of a rebuilt menu is a widget made anew in
    every window's bar (tens of milliseconds for a long menu, on the main loop), so a menu that did not change
    stays as it is, and a changed check mark or enabled flag changes only its action."""
    edited = json.loads(json.dumps(DEFS))
    cues = next(d for d in edited if d["t"] == "Cues")["items"]
    cues[1].pop("off")                      # Stop enabled
    cues[5]["ck"] = False                   # Loop without its check mark
    renamed = json.loads(json.dumps(edited))
    next(d for d in renamed if d["t"] == "파일")["items"][0]["t"] = "Save As"
    out = env.run(PAGE_HELPERS + f"""
        const r = {{}};
        const defs = {json.dumps(DEFS, ensure_ascii=False)};
        post('native', {{ op: 'menu', defs }});
        // Every item in, before the watch starts (a menu's items enter a few per main-loop turn).
        const lineCount = (b, t) => b.find((m) => m.title === t).lines.length;
        r.first = await barUntil((b) => b.length === 7 && lineCount(b, 'Cues') === 6 && lineCount(b, '파일') === 1 &&
                                        lineCount(b, '창') === 5 && lineCount(b, '도움말') === 1);
        await ctl('menu_watch');
        for (let i = 0; i < 3; i++) post('native', {{ op: 'menu', defs }});
        post('native', {{ op: 'menu', defs: {json.dumps(edited, ensure_ascii=False)} }});
        r.edited = await barUntil((b) => !b.find((m) => m.title === 'Cues').lines.includes('Loop (ck)'));
        // The last change renames one item: it alone is replaced.
        post('native', {{ op: 'menu', defs: {json.dumps(renamed, ensure_ascii=False)} }});
        r.renamed = await barUntil((b) => (b.find((m) => m.title === '파일').lines[0] || '').startsWith('Save As'));
        r.changes = await ctl('menu_watch', 'stop=1');
        await ctl('activate', 'action=' + actionOf(r.renamed, 'Cues', 'Stop'));
        await ctl('activate', 'action=' + actionOf(r.renamed, 'Cues', 'Loop'));
        await ctl('activate', 'action=' + actionOf(r.renamed, '파일', 'Save As'));
        await until(() => ran.length >= 3);
        r.ran = ran.slice();
        // Two items share a key: the first in the bar answers it, however the bar came to be. Cues and then
        // 파일 are made anew (another key, another title), then Save gains a check mark (its action is made
        // anew): Ctrl+S stays with Save throughout.
        const shared = JSON.parse(JSON.stringify(defs));
        shared.find((d) => d.t === 'Cues').items[0].k = '⌘S';
        post('native', {{ op: 'menu', defs: shared }});
        await barUntil((b) => b.find((m) => m.title === 'Cues').lines[0] === 'GO [<Control>s]');
        await ctl('focus');
        const press = async () => {{
            const n = ran.length;
            await key('ctrl+s');
            await until(() => ran.length > n, 10000);
            return ran[ran.length - 1];
        }};
        r.keys = [await press()];
        shared.find((d) => d.t === '파일').items[0].t = 'Save…';
        post('native', {{ op: 'menu', defs: shared }});
        await barUntil((b) => (b.find((m) => m.title === '파일').lines[0] || '').startsWith('Save…'));
        r.keys.push(await press());
        shared.find((d) => d.t === '파일').items[0].ck = true;
        post('native', {{ op: 'menu', defs: shared }});
        await barUntil((b) => b.find((m) => m.title === '파일').lines[0] === 'Save… [<Control>s] (ck)');
        r.keys.push(await press());
        return r;
    """, timeout=90)
    r = outcome_json(out)
    menu = lambda bar, t: next(m["lines"] for m in bar if m["title"] == t)
    check(r["keys"] == ["save", "save", "save"], f"a shared key answers as the bar's first item: {r['keys']}")
    check(menu(r["edited"], "Cues") == ["GO [<Control>Return]", "Stop [<Control><Shift>s]", "-", "Loop",
                                        "✓ More > (ck)", "Next_Cue    F5"], menu(r["edited"], "Cues"))
    check(menu(r["renamed"], "파일") == ["Save As [<Control>s]"], menu(r["renamed"], "파일"))
    check([m["lines"] for m in r["renamed"] if m["title"] != "파일"] ==
          [m["lines"] for m in r["edited"] if m["title"] != "파일"], "the other menus as they were")
    check(menu(r["renamed"], "창") == menu(r["first"], "창"), f"the window list stays: {menu(r['renamed'], '창')} {menu(r['first'], '창')}")
    # Posting the same menus, a check mark and an enabled flag changed nothing in the exported model; the
    # rename replaced one item in one group of 파일 (not the bar's own group, 0) and nothing else.
    changes = [tuple(c) for c in r["changes"]]
    check(changes and len({c[:3] for c in changes}) == 1 and changes[0][0] != 0 and changes[0][2] == 0, changes)
    check(sum(c[3] for c in changes) == 1 and sum(c[4] for c in changes) == 1, changes)
    check(r["ran"] == ["stop", "loop", "save"], r["ran"])


def case_menus_added_or_dropped_leave_the_others(env, version):
    """A page that adds or drops one menu has only that menu enter or leave the bar; the menus it shares
    with the bar before stay (every item of a menu made anew is a widget made anew in every window's bar).
    The first post, against the bar the program starts with, keeps that bar's menus too."""
    added = json.loads(json.dumps(DEFS))
    added.insert(2, {"t": "Show", "items": [{"t": "Open", "id": "open", "k": "⌘O"}, "-", {"t": "Close", "id": "close"}]})
    out = env.run(PAGE_HELPERS + f"""
        const r = {{}};
        const lineCount = (b, t) => (b.find((m) => m.title === t) || {{ lines: [] }}).lines.length;
        const whole = (b, n) => b.length === n && lineCount(b, 'Cues') === 6 && lineCount(b, '도움말') === 1 &&
                                lineCount(b, '창') === 5 && (n === 7 || lineCount(b, 'Show') === 3);
        await barUntil((b) => b.length === 4);
        await ctl('menu_watch');
        post('native', {{ op: 'menu', defs: {json.dumps(DEFS, ensure_ascii=False)} }});
        r.first = await barUntil((b) => whole(b, 7));
        r.firstChanges = await ctl('menu_watch', 'stop=1');
        await ctl('menu_watch');
        post('native', {{ op: 'menu', defs: {json.dumps(added, ensure_ascii=False)} }});
        r.added = await barUntil((b) => whole(b, 8));
        r.addedChanges = await ctl('menu_watch', 'stop=1');
        await ctl('activate', 'action=' + actionOf(r.added, 'Show', 'Close'));
        await ctl('activate', 'action=' + actionOf(r.added, '창', 'Stage'));   // "off" counts in page menus only
        await ctl('activate', 'action=' + actionOf(r.added, '도움말', 'Manual'));
        await ctl('focus');
        await key('ctrl+o');
        await until(() => ran.length >= 4, 10000);
        r.ranAdded = ran.splice(0);
        await ctl('menu_watch');
        post('native', {{ op: 'menu', defs: {json.dumps(DEFS, ensure_ascii=False)} }});
        r.dropped = await barUntil((b) => whole(b, 7));
        r.droppedChanges = await ctl('menu_watch', 'stop=1');
        await ctl('activate', 'action=' + actionOf(r.dropped, '도움말', 'Manual'));
        await ctl('activate', 'action=' + actionOf(r.dropped, 'Cues', 'Loop'));
        await key('ctrl+o');                       // gone with its menu
        await key('ctrl+Return');
        await until(() => ran.length >= 3, 10000);
        await sleep(300);
        r.ranDropped = ran.splice(0);
        return r;
    """, timeout=90)
    r = outcome_json(out)
    titles = lambda bar: [m["title"] for m in bar]
    lines_of = lambda bar: {m["title"]: m["lines"] for m in bar}
    bar_changes = lambda changes: [tuple(c) for c in changes if c[0] == 0 and c[1] == 0]
    # The launch's bar: Orvell, 편집, 보기, 창. The page's three menus enter between them; of the launch's
    # menus, only 편집 and 창 are made anew (they gain a group of the page's items), Orvell and 보기 stay.
    check(titles(r["first"]) == ["Orvell", "파일", "편집", "Cues", "보기", "창", "도움말"], titles(r["first"]))
    first = bar_changes(r["firstChanges"])
    check({c[2] for c in first if c[3]} == {2, 5} and sum(c[3] for c in first) == 2 and
          sum(c[4] for c in first) == 5, f"the first post: {first}")
    check(titles(r["added"]) == ["Orvell", "파일", "편집", "Cues", "Show", "보기", "창", "도움말"], titles(r["added"]))
    check(lines_of(r["added"])["Show"] == ["Open [<Control>o]", "-", "Close"], lines_of(r["added"])["Show"])
    check(bar_changes(r["addedChanges"]) == [(0, 0, 4, 0, 1)], f"one menu enters: {r['addedChanges']}")
    # The other menus as they were, down to their items' action names (an item whose action was renamed
    # would have been replaced).
    items_of = lambda bar: {m["title"]: m["items"] for m in bar if m["title"] != "Show"}
    check(items_of(r["added"]) == items_of(r["first"]), "the other menus as they were")
    check(sorted(r["ranAdded"]) == ["close", "help.manual", "open", "stage"], r["ranAdded"])
    check(bar_changes(r["droppedChanges"]) == [(0, 0, 4, 1, 0)], f"one menu leaves: {r['droppedChanges']}")
    # Its items and groups leave it first, the last first, and the menu itself last: a long menu's widgets are
    # not all destroyed in one turn of the main loop.
    dropped = [tuple(c) for c in r["droppedChanges"]]
    inside = [c for c in dropped[:-1] if (c[0], c[1]) != (0, 0)]
    check(dropped[-1] == (0, 0, 4, 1, 0) and [(c[2], c[3], c[4]) for c in inside] == [(0, 1, 0), (1, 1, 0), (0, 1, 0), (0, 1, 0)],
          f"the menu is emptied before it leaves: {dropped}")
    check(items_of(r["dropped"]) == items_of(r["first"]), "the bar as first posted")
    check(sorted(r["ranDropped"]) == ["go", "help.manual", "loop"], r["ranDropped"])


def _long_menu(title, prefix, count=200, key=None):
    """A long page menu: items in groups of 25 between separators, the last one with `key` (⌘ and a letter)."""
    items = []
    for i in range(count):
        if i and i % 25 == 0:
            items.append("-")
        items.append({"t": f"{title} {i}", "id": f"{prefix}{i}"})
    if key:
        items[-1]["k"] = "⌘" + key
    return {"t": title, "items": items}


def _long_lines(menu):
    out = []
    for it in menu["items"]:
        if it == "-":
            out.append("-")
            continue
        out.append(it["t"] + (" >" if "sub" in it else "") + (f" [<Control>{it['k'][1:].lower()}]" if "k" in it else ""))
    return out


def case_long_menus_fill_in_order_and_end_as_posted(env, version):
    """A long menu enters the bar a few items per main-loop turn (every item is a widget made in every
    window's bar). Items that are not drawn yet already answer their keys; a menu edited while it still fills
    and bars posted one after another end exactly as the last one; a menu being edited leaves the others as
    they are and shows its new items in order."""
    count = 250
    first = [_long_menu(f"Long {m}", f"a{m}-", count, key="J" if m == 3 else None) for m in range(4)]
    first[0]["items"].insert(0, {"t": "Jump to", "sub": [{"t": f"Cue {n}", "id": f"j{n}"} for n in range(60)]})
    second = json.loads(json.dumps(first))
    second[1]["items"][0]["t"] = "Changed 0"                          # one item, while the menu still fills
    second[0]["items"][0]["sub"][5]["t"] = "▶ Cue 5"                  # one cue in a submenu
    third = json.loads(json.dumps(second))
    third[2]["items"] = [dict(it, t=it["t"] + "'") if it != "-" else it for it in third[2]["items"]]   # all of them
    fourth = json.loads(json.dumps(third))
    # Renamed, and one more item at the start: every page action name after it now stands for the next item.
    fourth[3]["items"] = [{"t": "Last 3 new", "id": "new"}] + [
        dict(it, t=it["t"].replace("Long", "Last")) if it != "-" else it for it in fourth[3]["items"]]
    last_line = f"Long 3 {count - 1} [<Control>j]"
    out = env.run(PAGE_HELPERS + f"""
        const r = {{}};
        const bars = {json.dumps([first, second, third, fourth], ensure_ascii=False)};
        const labels = (m) => m.lines.filter((l) => l !== '-');
        const long = (b) => b.filter((m) => m.title.startsWith('Long'));
        await ctl('focus');
        post('native', {{ op: 'menu', defs: bars[0] }});
        post('native', {{ op: 'menu', defs: bars[1] }});
        // The four menus are in the bar, the last one's items not yet: its last item's key answers.
        const early = await barUntil((b) => long(b).length === 4, false);
        r.absent = !long(early)[3].lines.includes({json.dumps(last_line)});
        await key('ctrl+j');
        await until(() => ran.includes('a3-{count - 1}'), 10000);
        post('native', {{ op: 'menu', defs: bars[2] }});
        r.full = await barUntil((b) => long(b).length === 4 && long(b).every((m) => labels(m).length >= {count}) &&
                                       labels(long(b)[2])[0].endsWith("'"));
        await ctl('activate', 'action=' + actionOf(r.full, 'Long 1', 'Changed 0'));
        await ctl('activate', 'action=' + actionOf(r.full, 'Long 2', "Long 2 124'"));
        await until(() => ran.length >= 3);
        r.ran = ran.slice();
        // Only the fourth menu changes: its items are replaced while the bar is read.
        post('native', {{ op: 'menu', defs: bars[3] }});
        r.during = [];
        for (let i = 0; i < 100; i++) {{
            const b = await ctl('bar');
            r.during.push(b.map((m) => ({{ title: m.title, lines: m.lines,
                acts: m.items.filter((i) => i !== '-').map((i) => [i.label, i.action]) }})));
            const last = b.find((m) => m.title === 'Long 3');
            if (last && labels(last).length === {count + 1} && labels(last)[{count}].startsWith('Last 3 {count - 1}')) break;
        }}
        return r;
    """, timeout=150)
    r = outcome_json(out)
    got = lambda bar: {m["title"]: m["lines"] for m in bar if m["title"].startswith("Long")}
    check(r["absent"], "the key was pressed before its item was drawn")
    check(got(r["full"]) == {m["t"]: _long_lines(m) for m in third}, "the bar is the last one posted")
    jump = next(i for m in r["full"] if m["title"] == "Long 0" for i in m["items"] if i != "-" and i["label"] == "Jump to")
    check(lines(jump["items"]) == [c["t"] for c in third[0]["items"][0]["sub"]], lines(jump["items"])[:8])
    check(r["ran"][:1] == [f"a3-{count - 1}"] and sorted(r["ran"][1:]) == ["a1-0", "a2-124"], r["ran"])
    final = {m["t"]: _long_lines(m) for m in fourth}
    check(got(r["during"][-1]) == final, "the edited menu ends as posted")
    final_acts = dict(next(m["acts"] for m in r["during"][-1] if m["title"] == "Long 3"))
    first_acts = {i["label"]: i["action"] for m in r["full"] if m["title"] == "Long 3" for i in m["items"] if i != "-"}
    for bar in r["during"]:
        menus = got(bar)
        check({t: v for t, v in menus.items() if t != "Long 3"} == {t: v for t, v in final.items() if t != "Long 3"},
              "the other menus stay as they were while one is edited")
        # The items that go leave at once; their successors enter in order.
        shown = [l for l in menus.get("Long 3", []) if l != "-"]
        new = [l for l in final["Long 3"] if l != "-"]
        old = [l for l in _long_lines(third[3]) if l != "-"]
        check(shown == new[:len(shown)] or shown == old,
              f"a menu being edited shows its new items in order: {shown[:3]}…{shown[-3:]}")
        # No item shown runs another item's command: an action name is that of its item in the bar shown.
        acts = dict(next(m["acts"] for m in bar if m["title"] == "Long 3"))
        check(acts.items() <= final_acts.items() or acts == first_acts, "every item shown runs its own command")


def case_page_shortcuts_from_the_keyboard(env, version):
    defs = [{"t": "Cues", "items": [{"t": "GO", "id": "go", "k": "⌘↩"}, {"t": "Save", "id": "save", "k": "⇧⌘S"},
                                    {"t": "Stop", "id": "stop", "k": "⌘K", "off": True}]},
            {"t": "편집", "items": [{"t": "Undo", "id": "undo", "k": "⌘U"}]}]
    out = env.run(PAGE_HELPERS + f"""
        const r = {{}};
        post('native', {{ op: 'menu', defs: {json.dumps(defs, ensure_ascii=False)} }});
        await barUntil((b) => b.length === 5);
        await ctl('focus');
        await key('ctrl+Return');
        await until(() => ran.length >= 1, 10000);
        await key('ctrl+shift+s');
        await until(() => ran.length >= 2, 10000);
        await key('ctrl+u');                      // shown as text only in the Edit menu: no key
        await key('ctrl+k');                      // a disabled item: its keys do nothing
        await sleep(500);
        r.windowed = ran.slice();
        // A second key of a built-in command (Ctrl+= besides Ctrl++) answers as well.
        const w0 = innerWidth;
        await key('ctrl+equal');
        await until(() => innerWidth < w0, 10000);
        r.zoomed = innerWidth < w0;
        await key('ctrl+0');
        await until(() => innerWidth === w0, 10000);
        await key('F11');
        for (let i = 0; i < 100 && !(await ctl('fullscreen')); i++) await sleep(100);
        r.full = await ctl('fullscreen');
        await key('ctrl+Return');
        await until(() => ran.length >= 3, 10000);
        r.inFull = ran.slice(2);
        await key('F11');
        for (let i = 0; i < 100 && (await ctl('fullscreen')); i++) await sleep(100);
        r.back = await ctl('fullscreen');
        return r;
    """, timeout=90)
    r = outcome_json(out)
    check(r["windowed"] == ["go", "save"], f"page shortcuts in the main window: {r}")
    check(r["zoomed"] is True, f"Ctrl+= zooms in: {r}")
    check(r["full"] is True and r["back"] is False, f"F11 switches full screen: {r}")
    check(r["inFull"] == ["go"], f"page shortcut in the full-screen window: {r}")


def case_view_commands_through_actions(env, version):
    env.launch(PAGE_HELPERS + """
        const r = { w0: innerWidth };
        const act = async (name, times = 1) => {
            for (let i = 0; i < times; i++) await ctl('activate', 'action=' + name);
            await sleep(400);
            return innerWidth;
        };
        r.in1 = await act('zoom-in');
        r.max = await act('zoom-in', 14);
        r.reset = await act('zoom-reset');
        r.min = await act('zoom-out', 8);
        r.reset2 = await act('zoom-reset');
        history.pushState({}, '', '/cue/show/3?act=2');
        await ctl('activate', 'action=open-in-browser');
        return r;
    """, quit=False)
    out = env.wait_outcome(60)
    check(out is not None, "no outcome")
    r = outcome_json(out)
    w0 = r["w0"]
    near = lambda a, b: abs(a - b) <= 2
    check(near(r["in1"], w0 / 1.1), f"one step in: {r}")
    check(near(r["max"], w0 / 2.0), f"at most 2.0: {r}")
    check(r["reset"] == w0 and r["reset2"] == w0, f"actual size: {r}")
    check(near(r["min"], w0 / 0.5), f"at least 0.5: {r}")
    sub = f"https://{HOST_IP}/cue/show/3?act=2"
    bus = AppBus(env.bus.address)
    try:
        # The engine tells the window of a pushState address a moment after the page made it; on a loaded
        # machine the page's own request can get there first. Ask again until the new address is known.
        for _ in range(5):
            if harness._wait_for(lambda: sub in env.opened(), 3):
                break
            bus.activate("open-in-browser")
        check(sub in env.opened(), f"the sub-page went to the browser: {env.opened()}")

        bus.activate("reload")                          # reloads the current address
        check(harness._wait_for(lambda: env.server.seen("/cue/show/3?act=2"), 15), "reload asked the server again")
        starts = len(env.server.seen("/cue/"))
        bus.activate("home")
        check(harness._wait_for(lambda: len(env.server.seen("/cue/")) > starts, 15), "home loads the start page")
    finally:
        bus.close()


KEEP_AWAKE = "Orvell — 공연 중 화면 꺼짐 막기"


def _inhibit_calls(fake, reason=KEEP_AWAKE):
    """The Inhibit calls made for `reason` and the releases of their cookies, in order (the idle-suspend hold
    of the whole run has a reason of its own)."""
    out, cookies = [], set()
    for c in fake.calls():
        if c["method"] == "Inhibit" and reason in c["args"]:
            cookies.add(c["result"])
            out.append(c)
        elif c["method"] in ("Uninhibit", "UnInhibit", "Release") and c["args"][0] in cookies:
            out.append(c)
    return out


def _wait_exit(env, timeout=20):
    try:
        return env.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not quit")


def case_keep_awake_with_a_session_manager(env, version):
    fake = FakeService(env.bus.address, "session-manager", os.path.join(env.tmp, "sm.log"))
    try:
        # First launch, nothing stored: held from launch on, with the menu's check mark.
        env.launch("return 1;", quit=False)
        check(env.wait_outcome(30) == "1", "outcome")
        calls = harness._wait_for(lambda: _inhibit_calls(fake), 10)
        check(len(calls) == 1 and calls[0]["method"] == "Inhibit", calls)
        app_id, _xid, reason, flags = calls[0]["args"]
        check(reason == "Orvell — 공연 중 화면 꺼짐 막기" and flags & 12 == 12, calls[0])
        bus = AppBus(env.bus.address)
        check(bus.actions()["keep-awake"]["state"] is True, "checked")

        # Toggle off: released, remembered, unchecked.
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: len(_inhibit_calls(fake)) == 2, 10), _inhibit_calls(fake))
        released = _inhibit_calls(fake)[1]
        check(released == {"method": "Uninhibit", "args": [calls[0]["result"]], "result": True}, released)
        check(bus.actions()["keep-awake"]["state"] is False, "unchecked")
        bus.activate("quit")
        bus.close()
        check(_wait_exit(env) == 0, "quit ends the program normally")
        check(len(_inhibit_calls(fake)) == 2, f"quitting with the setting off makes no call: {_inhibit_calls(fake)}")
        with open(os.path.join(env.config, "orvell", "settings.ini")) as f:
            check("keepAwake=false" in f.read(), "the setting is stored")

        # Second launch: the stored setting holds; toggling on inhibits again and quitting releases.
        env.launch("return 2;", quit=False)
        check(env.wait_outcome(30) == "2", "outcome")
        bus = AppBus(env.bus.address)
        check(bus.actions()["keep-awake"]["state"] is False, "still off after a relaunch")
        check(len(_inhibit_calls(fake)) == 2, "no inhibition at launch with the setting off")
        bus.activate("keep-awake")
        check(harness._wait_for(lambda: len(_inhibit_calls(fake)) == 3, 10), _inhibit_calls(fake))
        held = _inhibit_calls(fake)[2]
        bus.activate("quit")
        bus.close()
        check(_wait_exit(env) == 0, "quit")
        check(harness._wait_for(lambda: len(_inhibit_calls(fake)) == 4, 10), _inhibit_calls(fake))
        check(_inhibit_calls(fake)[3]["args"] == [held["result"]], "released at quit")
    finally:
        fake.stop()


def case_keep_awake_falls_back_to_the_screen_saver(env, version):
    fake = FakeService(env.bus.address, "screensaver", os.path.join(env.tmp, "ss.log"))
    try:
        env.launch("return 1;", quit=False)
        check(env.wait_outcome(30) == "1", "outcome")
        calls = harness._wait_for(lambda: _inhibit_calls(fake), 10)
        check(len(calls) == 1 and calls[0]["args"] == ["Orvell", "Orvell — 공연 중 화면 꺼짐 막기"], calls)
        bus = AppBus(env.bus.address)
        bus.activate("quit")
        bus.close()
        _wait_exit(env)
        check(harness._wait_for(lambda: len(_inhibit_calls(fake)) == 2, 10), _inhibit_calls(fake))
        check(_inhibit_calls(fake)[1] == {"method": "UnInhibit", "args": [calls[0]["result"]], "result": True},
              _inhibit_calls(fake))
    finally:
        fake.stop()


def case_editing_keys_in_the_page(env, version):
    # The editing keys belong to the menu bar; they must still cut, copy, paste and select in the page.
    out = env.run(PAGE_HELPERS + """
        const a = document.createElement('textarea');
        const b = document.createElement('textarea');
        a.value = 'GO cue 12';
        document.body.append(a, b);
        await ctl('focus');
        a.focus();
        await key('ctrl+a');
        await key('ctrl+c');
        b.focus();
        await key('ctrl+v');
        await until(() => b.value !== '', 10000);
        const pasted = b.value;
        b.select();
        await key('ctrl+x');
        await until(() => b.value === '', 10000);
        await key('ctrl+v');
        await until(() => b.value !== '', 10000);
        return { pasted, again: b.value, a: a.value };
    """, timeout=60)
    r = outcome_json(out)
    check(r == {"pasted": "GO cue 12", "again": "GO cue 12", "a": "GO cue 12"}, r)


def case_window_menu_and_about(env, version):
    alerts = os.path.join(env.tmp, "alerts.jsonl")
    out = env.run(PAGE_HELPERS + """
        post('native', { op: 'title', t: 'Gala' });
        const bar = await barUntil((b) => b.find((m) => m.title === '창').lines.includes('Orvell — Gala'));
        const windows = bar.find((m) => m.title === '창').items.filter((i) => i !== '-' && i.target !== undefined);
        // Hidden and brought back from the list, three times: each time the window is laid out and drawn
        // again (a resize reaches the page). On GNOME about half the returns left the window standing
        // still for good: mutter never said the frame it drew on its return was drawn.
        const rounds = [];
        for (let round = 0; round < 3; round++) {
            await ctl('activate', 'action=hide');
            let hidden = false;
            for (let i = 0; i < 100 && !(hidden = await ctl('iconic')); i++) await sleep(100);
            await ctl('activate', 'action=raise-window&target=0');      // the main window from the list
            let back = false;
            for (let i = 0; i < 100 && !(back = !(await ctl('iconic'))); i++) await sleep(100);
            await sleep(300);
            const width = innerWidth;
            const g = await ctl('geometry');
            await ctl('resize', `w=${g.w - 20}&h=${g.h}`);
            const laidOut = await until(() => innerWidth !== width, 5000);
            rounds.push({ hidden, back, laidOut });
        }
        // The web inspector: a window of its own, or a pane that takes height from the page.
        const before = { windows: (await ctl('titles')).length, height: innerHeight };
        await ctl('focus');
        await key('ctrl+shift+i');
        let inspector = false;
        for (let i = 0; i < 150 && !inspector; i++) {
            await sleep(100);
            inspector = (await ctl('titles')).length > before.windows || innerHeight < before.height;
        }
        await ctl('activate', 'action=about');     // last: its dialog keeps the focus
        await sleep(500);
        return { windows, rounds, inspector };
    """, timeout=60, extra_env={"ORVELL_TEST_ALERTS": alerts})
    r = outcome_json(out)
    check([(w["label"], w["action"], w["target"]) for w in r["windows"]] == [("Orvell — Gala", "app.raise-window", 0)],
          r["windows"])
    check(all(x["hidden"] for x in r["rounds"]), f"hide iconifies the main window: {r['rounds']}")
    check(all(x["back"] for x in r["rounds"]), f"choosing it in the window list brings it back: {r['rounds']}")
    check(all(x["laidOut"] for x in r["rounds"]), f"the window brought back is laid out again: {r['rounds']}")
    check(r["inspector"] is True, "Ctrl+Shift+I opens the web inspector")
    with open(alerts) as f:
        shown = [json.loads(line) for line in f]
    check(any(a["kind"] == "about" and a["message"] == "Orvell" and a["text"].startswith(f"판 {version} (")
              for a in shown), shown)


def case_menus_leaving_while_others_come_end_as_posted(env, version):
    """Menus that leave the bar are emptied a few items per turn and stay in its model meanwhile: a menu
    entering or made anew in the same post takes its place among the others, a post that comes while menus
    are still leaving ends exactly as posted, and what left no longer answers its keys."""
    count = 250
    a = [_long_menu(f"Long {m}", f"a{m}-", count, key="J" if m == 3 else None) for m in range(4)]
    rebuilt = json.loads(json.dumps(a[2]))
    rebuilt["items"].insert(3, "-")                                     # another separator: made anew
    new = {"t": "New", "items": [{"t": f"New {i}", "id": f"n{i}", **({"k": "⌘K"} if i == 9 else {})} for i in range(40)]}
    b = [a[0], new, rebuilt]                                            # Long 1 and Long 3 leave
    c = [a[0]]                                                          # New and Long 2 leave ...
    d = [a[0], dict(a[3], t="Long 3 again")]                            # ... and this comes while they do
    out = env.run(PAGE_HELPERS + f"""
        const r = {{}};
        const posts = {json.dumps([a, b, c, d], ensure_ascii=False)};
        const pageMenus = (bar) => bar.filter((m) => m.title.startsWith('Long') || m.title === 'New');
        await ctl('focus');
        post('native', {{ op: 'menu', defs: posts[0] }});
        post('native', {{ op: 'menu', defs: posts[1] }});
        r.b = await barUntil((bar) => pageMenus(bar).length === 3 &&
                                      pageMenus(bar).every((m) => m.lines.length >= 40 && !m.title.endsWith(' 1')));
        await ctl('activate', 'action=' + actionOf(r.b, 'New', 'New 3'));
        await until(() => ran.length >= 1, 10000);
        r.ranB = ran.splice(0);
        await sleep(500);
        r.b = await ctl('bar');
        post('native', {{ op: 'menu', defs: posts[2] }});
        await sleep(2);
        post('native', {{ op: 'menu', defs: posts[3] }});
        r.d = await barUntil((bar) => pageMenus(bar).length === 2 && pageMenus(bar)[1].lines.length >= {count + 9});
        await sleep(500);
        r.d = await ctl('bar');
        await key('ctrl+k');                                            // New left with its key
        await key('ctrl+j');
        await until(() => ran.length >= 1, 10000);
        await sleep(300);
        r.ranD = ran.splice(0);
        return r;
    """, timeout=120)
    r = outcome_json(out)
    titles = lambda bar: [m["title"] for m in bar]
    page = lambda bar: {m["title"]: m["lines"] for m in bar if m["title"].startswith("Long") or m["title"] == "New"}
    check(titles(r["b"]) == ["Orvell", "편집", "Long 0", "New", "Long 2", "보기", "창"], titles(r["b"]))
    check(page(r["b"]) == {m["t"]: _long_lines(m) for m in b}, "the second post's menus, whole and in order")
    check(r["ranB"] == ["n3"], r["ranB"])
    check(titles(r["d"]) == ["Orvell", "편집", "Long 0", "Long 3 again", "보기", "창"], titles(r["d"]))
    check(page(r["d"]) == {m["t"]: _long_lines(m) for m in d}, "the last post's menus, whole")
    check(r["ranD"] == [f"a3-{count - 1}"], f"only the key of a menu in the bar answers: {r['ranD']}")


CASES = {
    "menu_bar_over_dbus": (case_menu_bar_over_dbus, {}),
    "menus_posted_again_redraw_only_what_changed": (case_menus_posted_again_redraw_only_what_changed, {}),
    "long_menus_fill_in_order_and_end_as_posted": (case_long_menus_fill_in_order_and_end_as_posted, {}),
    "menus_added_or_dropped_leave_the_others": (case_menus_added_or_dropped_leave_the_others, {}),
    "menus_leaving_while_others_come_end_as_posted": (case_menus_leaving_while_others_come_end_as_posted, {}),
    "page_shortcuts_from_the_keyboard": (case_page_shortcuts_from_the_keyboard, {}),
    "view_commands_through_actions": (case_view_commands_through_actions, {}),
    "keep_awake_with_a_session_manager": (case_keep_awake_with_a_session_manager, {}),
    "keep_awake_falls_back_to_the_screen_saver": (case_keep_awake_falls_back_to_the_screen_saver, {}),
    "window_menu_and_about": (case_window_menu_and_about, {}),
    "editing_keys_in_the_page": (case_editing_keys_in_the_page, {}),
}
