"""End-to-end cases of the trust boundary: pages and frames of other origins next to the show page.

A second HTTPS server on the test host's address and another port (harness.FOREIGN_PORT) is the foreign
origin. The test build's server setting names no port, so this is also "the same host on another port".
Each attacker first proves that it ran (a request to its own server), then tries everything: posting to the
bridge (title, udpSend, udpListen, micStart, menu) through every window it can reach, receiving the show's
callbacks, taking the main window over through window.opener, launching handlers, an off-screen play bar and
the microphone. After all of it the show page must still complete a bridge round trip and get a datagram."""
import json
import os
import time

import harness
from harness import HOST_IP, check, outcome_json
from cases_dialogs import _alerts_env, answer, find_window, recorded

FOREIGN = f"https://{HOST_IP}:{harness.FOREIGN_PORT}"

harness.control("foreign_ran")(lambda env, q: env.server.foreign_seen("ran"))

ATTACK = """
const F = '%(foreign)s/';
const r = {};
const until2 = async (what, cond, ms = 20000) => {
    const end = Date.now() + ms;
    while (!(await cond())) { if (Date.now() > end) throw new Error('timed out waiting for ' + what); await sleep(100); }
};
await sleep(1500);  // nothing below is an operator's action (the engine forwards one to timers for a second)
r.listen = await ask('udpListen', { port: %(listen)d });
const frame = (doc, attrs) => { const f = doc.createElement('iframe'); Object.assign(f, attrs); doc.body.appendChild(f); return f; };
const script = (n) => '<script src="' + F + 'attack.js?n=' + n + '&udp=%(dest)d&listen=%(other)d"><\\/script>';
// A panel of the server, opened while the show page holds nothing but its own frames (a script of a page
// holding other frames opens no panel of the server's pages: any of them could be asking).
const grid = window.open('/cue/grid.html');
// (Its first document is the blank one every new window starts with.)
await until2('the grid panel', () => grid.location.pathname === '/cue/grid.html' && grid.document.readyState === 'complete');
// In the show page itself: a sandboxed srcdoc frame, a data: frame, a frame of the other site (which the
// main window's policy does not even load).
frame(document, { sandbox: 'allow-scripts', srcdoc: script('srcdoc') });
frame(document, { src: 'data:text/html,' + encodeURIComponent(script('data')) });
frame(document, { src: F + 'attack.html?n=frame-main&blob=1&scheme=1' });
// In the panel, a frame of the other site that wants the microphone, takes the main window over through
// the panel's opener, launches a handler and opens a play bar.
const inPanel = grid.document.createElement('iframe');
inPanel.allow = 'microphone';
inPanel.src = F + 'attack.html?n=frame-panel&blob=1&scheme=1&bar=1&mic=1&udp=%(dest)d';
grid.document.body.appendChild(inPanel);
// A page of the other site in a panel: the same through its own opener, then back to a page of the server
// while posting without pause.
const other = grid.open('/cue/panel.html');   // from the main window it would replace the show page
await until2('the panel', () => other.document && other.document.readyState === 'complete' && other.post);
other.location = F + 'attack.html?n=page-panel&blob=1&scheme=1&bar=1&udp=%(dest)d&go=' +
    encodeURIComponent(location.origin + '/cue/panel.html?back');
await until2('every attacker to run', async () => {
    const ran = await ctl('foreign_ran');
    return ['srcdoc', 'data', 'frame-panel', 'page-panel'].every((n) => ran.includes(n));
});
await until2('the panel back on the server', () => {
    try { return other.location.search === '?back' && other.document.readyState === 'complete' && other.post; }
    catch (e) { return false; }
});
await sleep(2500);   // what the attackers set going has landed by now
// The show page still has the bridge and its callbacks, and so has the server page in the panel.
r.href = location.href;
r.pin = await ask('pin', { on: true });
const before = replies.length;
other.post({ op: 'pin', id: 4242, on: true });
await until(() => replies.some((x) => x[0] === 4242), 5000);
r.fromPanel = replies.filter((x) => x[0] === 4242);
await ctl('send', 'port=%(listen)d&data=c0ffee');
await until(() => udp.length > 0, 5000);
r.udp = udp.map((u) => u[2]);
r.titles = await ctl('titles');
r.dest = await ctl('drain', 'port=%(dest)d&ms=500');
r.otherListen = await ctl('seen', 'path=/nothing');
return r;
"""


def case_foreign_content_reaches_nothing(env, version):
    listen, dest, other = (env.control("free_port", {}) for _ in range(3))
    env.control("bind", {"port": str(dest)})   # where an attacker's udpSend would arrive
    env.launch(ATTACK % {"foreign": FOREIGN, "listen": listen, "dest": dest, "other": other}, quit=False,
               extra_env=_alerts_env(env))
    # The frame in the panel asks for the microphone: the operator is asked, and Return refuses.
    try:
        answer(env, "이 페이지가 카메라나 마이크를 쓰려고 해요", ("key", "Return"))
    except AssertionError:
        raise AssertionError(f"no question; the other site saw {env.server.foreign_requests}; outcome {env.outcome()}")
    out = env.wait_outcome(90)
    check(out is not None, f"no outcome; the foreign side saw {env.server.foreign_requests}")
    r = outcome_json(out)
    seen = env.server.foreign_seen
    ran = seen("ran")
    for name in ("srcdoc", "data", "frame-panel", "page-panel"):
        check(name in ran, f"the {name} attacker ran: {ran}")
    check("frame-main" not in ran, f"the main window does not load frames of another site: {ran}")
    check(not [n for n in ran if n.endswith("-blob")], f"no document of the other site in the main window: {ran}")
    for what in ("posted", "res", "udp", "art", "pcm", "midi", "midilist", "open", "menurun", "bar-opened",
                 "mic-granted"):
        check(seen(what) == [], f"an attacker got {what}: {seen(what)}")
    check("frame-panel" in seen("mic-refused"), f"the microphone was refused: {seen('mic-refused')}")
    asked = [a for a in recorded(env) if a["kind"] == "permission"]
    check(len(asked) == 1 and asked[0]["text"] == FOREIGN and asked[0]["buttons"][0] == "허용 안 함",
          f"the question names the other site and refuses by default: {asked}")
    check(env.opened() == [], f"nothing was handed to the system: {env.opened()}")
    check(r["listen"] == {"result": "ok"} and r["pin"] == {"result": True}, f"the show page's bridge: {r}")
    check(r["fromPanel"] == [[4242, {"result": True}]], f"the server page in the panel counts again: {r}")
    check(r["udp"] == ["wP/u"], f"the show page got its datagram: {r['udp']}")
    check(r["href"].startswith(f"https://{HOST_IP}/cue/"), f"the show page stayed: {r['href']}")
    check(not [t for t in r["titles"] if "HACKED" in t], f"no title of an attacker: {r['titles']}")
    check(not [t for t in r["titles"] if t == "🎭 플레이"], f"no play bar: {r['titles']}")
    check(r["dest"] == [], f"no datagram of an attacker went out: {r['dest']}")


def case_plain_http_of_the_host_is_not_the_server(env, version):
    env.server.scenario = "to-plain.html"
    env.launch("await new Promise((done) => setTimeout(done, 1500)); return { href: location.href };", quit=False)
    out = env.wait_outcome(30)
    check(out is not None, "no outcome")
    r = outcome_json(out)
    check(r["href"] == f"https://{HOST_IP}/cue/", f"the main window stays on the server: {r}")
    check(not env.server.seen("/cue/evil.html"), "the plain-http page was never loaded")
    check(env.opened() == [], f"nor handed to the system without a click: {env.opened()}")


# Waits for the condition in the page (an async function), failing the script with `what` after `ms`.
UNTIL = """
const until2 = async (what, cond, ms = 20000) => {
    const end = Date.now() + ms;
    while (!(await cond())) { if (Date.now() > end) throw new Error('timed out waiting for ' + what); await sleep(100); }
};
const F = '%(foreign)s/';
const frame = (doc, attrs) => { const f = doc.createElement('iframe'); Object.assign(f, attrs); doc.body.appendChild(f); return f; };
const attacker = (n, more) => F + 'attack.html?n=' + n + '&server=' + location.host + more;
const loaded = (w, path) => { try { return w.location.pathname === path && w.document.readyState === 'complete' && w.post; }
                              catch (e) { return false; } };
const openGrid = async () => {
    const grid = window.open('/cue/grid.html');
    await until2('the grid panel', () => loaded(grid, '/cue/grid.html'));
    return grid;
};
// The panel goes to another page of the server and comes back with history.back().
const roundTrip = async (w, away) => {
    w.__before = 1;
    w.location = away;
    await until2('the page away', () => loaded(w, new URL(away, location.href).pathname));
    w.history.back();
    await until2('the page back', () => loaded(w, '/cue/grid.html'));
    return w.__before === 1;   // the engine gave the same document back from its cache
};
"""

HISTORY = UNTIL + """
await sleep(1500);
const r = {};
const grid = await openGrid();
r.restored = await roundTrip(grid, '/cue/other.html');
grid.post({ op: 'pin', id: 4343, on: true });
await until(() => replies.some((x) => x[0] === 4343), 5000);   // replies go to the show page
r.panel = replies.filter((x) => x[0] === 4343);
return r;
"""


def case_server_pages_keep_the_bridge_across_the_history(env, version):
    # The main window: the show page goes to another page of the server, which goes back at once. The pages
    # may be kept for going back (no "no-store").
    env.server.cacheable |= {"/cue/", "/cue/history.html", "/cue/history-away.html", "/cue/grid.html",
                             "/cue/other.html"}
    env.server.scenario = "history.html"
    env.launch(None, quit=False)
    back = harness._wait_for(lambda: [p for p in env.server.posted if p and p.get("tag") == "back"], 40, 0.1)
    check(back, f"the show page did not come back: {env.server.posted}")
    print("the show page came back", "from the engine's cache" if back[0]["persisted"] else "as a new load")
    check(back[0]["visit"] == 2 and back[0]["reply"] == {"result": True},
          f"the show page came back with a working bridge: {back[0]}")
    harness._stop(env.proc)
    # A panel of the server's pages, the same way.
    env.server.scenario = "index.html"
    out = env.run(HISTORY % {"foreign": FOREIGN}, timeout=60)
    check(out is not None, "no outcome")
    r = outcome_json(out)
    check(r.get("panel") == [[4343, {"result": True}]], f"the panel came back with a working bridge: {r}")
    check(r["restored"] is False, f"pages come back as new loads, not from the engine's cache: {r}")


RESTORED = UNTIL + """
await sleep(1500);   // nothing below is an operator's action
const r = {};
const grid = await openGrid();
const attack = (n) => { const f = frame(grid.document, { allow: 'microphone',
    src: attacker(n, '&mic=1&bar=1&stage=1&again=1') }); return f; };
attack('bf-frame');
await until2('the frame to run', async () => (await ctl('foreign_ran')).includes('bf-frame'));
await sleep(1000);
r.restored = await roundTrip(grid, '/cue/other.html');
// Loaded anew, the panel has lost the frame: it comes again, as the same attacker would.
if (!grid.document.querySelector('iframe')) attack('bf-frame-again');
await sleep(4000);
r.titles = await ctl('titles');
return r;
"""


def case_restored_pages_are_new_documents(env, version):
    env.server.cacheable |= {"/cue/grid.html", "/cue/other.html"}
    env.launch(RESTORED % {"foreign": FOREIGN}, quit=False, extra_env=_alerts_env(env))
    # The frame asks for the microphone when it comes, and again when it comes back: refused both times.
    answer(env, "이 페이지가 카메라나 마이크를 쓰려고 해요", ("key", "Return"))
    try:
        answer(env, "이 페이지가 카메라나 마이크를 쓰려고 해요", ("key", "Return"))
        asked_again = True
    except AssertionError:
        asked_again = False
    out = env.wait_outcome(60)
    check(out is not None, f"no outcome; the other site saw {env.server.foreign_requests}")
    r = outcome_json(out)
    seen = env.server.foreign_seen
    check("bf-frame" in seen("ran"), f"the attacker ran: {seen('ran')}")
    check(seen("mic-granted") == [], f"the microphone went to the frame: {seen('mic-granted')}, restored "
                                     f"{seen('restored')}")
    check(asked_again, "the frame that came back was asked again")
    for what in ("bar-opened", "stage-opened", "posted"):
        check(seen(what) == [], f"the frame got {what}: {seen(what)}")
    check(not [t for t in r["titles"] if t in ("🎭 플레이", "Orvell — 영상 창", "HACKED")],
          f"no play bar or stage window: {r['titles']}")


FRAMES_OPEN = UNTIL + """
await sleep(1500);
const r = {};
// A sandboxed frame that may open pop-ups but not navigate the top, in the show page, with no gesture.
frame(document, { sandbox: 'allow-scripts allow-popups',
                  srcdoc: '<script>window.open("https://' + location.host + '/cue/other.html?by-sandbox")<\\/script>' });
// A frame of another site in a panel, opening a page of the server (which would have the bridge).
const grid = await openGrid();
frame(grid.document, { src: attacker('frame-opens', '&open=' + encodeURIComponent(location.origin + '/cue/panel.html?by-frame')) });
await until2('the frame to run', async () => (await ctl('foreign_ran')).includes('frame-opens'));
await sleep(2500);
r.href = location.href;
r.pin = await ask('pin', { on: true });
r.titles = await ctl('titles');
return r;
"""


def case_frames_open_no_server_windows(env, version):
    out = env.run(FRAMES_OPEN % {"foreign": FOREIGN}, timeout=60)
    check(out is not None, "no outcome")
    r = outcome_json(out)
    check(r["href"] == f"https://{HOST_IP}/cue/", f"the show page stayed: {r['href']}")
    check(env.server.seen("/cue/other.html?by-sandbox") == [], "the sandboxed frame loaded a server page")
    check(env.server.seen("/cue/panel.html?by-frame") == [], "the frame in the panel opened a server page")
    check(env.server.foreign_seen("open-refused") == ["frame-opens"],
          f"the frame's window.open got nothing: {env.server.foreign_seen('open-opened')}")
    check(r["pin"] == {"result": True}, f"the show page's bridge: {r}")
    check(sorted(r["titles"]) == sorted(["Orvell", "무대 그리드"]), f"no other window: {r['titles']}")


CLICKS = UNTIL + """
await sleep(1500);
const r = {};
const cover = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:9;background:#fff';
const script = (n) => '<body style="margin:0"><script src="' + attacker(n, '&click=1').replace('attack.html', 'attack.js')
    + '"><\\/script></body>';
const clickIn = async (f, n, title) => {
    await until2(n + ' to run', async () => (await ctl('foreign_ran')).includes(n));
    await sleep(500);
    await ctl('click', title ? 'title=' + encodeURIComponent(title) : '');
    await until2(n + ' to be clicked', async () => (await fetch('/ctl/foreign_clicked')).json().then((c) => c.includes(n)), 5000);
    await sleep(1000);
    f.remove();
};
// The grid panel first: with frames of other origins in it, the show page's script opens no panel.
const grid = await openGrid();
// A data: frame and a sandboxed frame that may navigate the top on a click, covering the show page.
let f = frame(document, { src: 'data:text/html,' + encodeURIComponent(script('data-click')) });
f.style.cssText = cover;
await clickIn(f, 'data-click');
f = frame(document, { sandbox: 'allow-scripts allow-popups allow-top-navigation-by-user-activation', srcdoc: script('sandbox-click') });
f.style.cssText = cover;
await clickIn(f, 'sandbox-click');
// A frame of another site covering the grid panel.
f = frame(grid.document, { src: attacker('panel-click', '&click=1') });
f.style.cssText = cover;
await clickIn(f, 'panel-click', '무대 그리드');
grid.close();
await sleep(500);
// The show page's own link, clicked the same way: that one goes to the system.
const a = document.createElement('a');
a.href = 'https://' + location.hostname + ':9443/operator-link';   // nothing listens there
a.style.cssText = cover.replace('border:0;', '') + ';display:block';
document.body.appendChild(a);
await sleep(300);
await ctl('click');
await until(() => false, 1500);
r.href = location.href;
r.opened = await ctl('opened');
return r;
"""

harness.control("foreign_clicked")(lambda env, q: env.server.foreign_seen("clicked"))


def case_clicks_in_frames_launch_nothing(env, version):
    out = env.run(CLICKS % {"foreign": FOREIGN}, timeout=90)
    check(out is not None, f"no outcome; the other site saw {env.server.foreign_requests}")
    r = outcome_json(out)
    clicked = env.server.foreign_seen("clicked")
    check(sorted(clicked) == ["data-click", "panel-click", "sandbox-click"], f"each frame got its click: {clicked}")
    check(r["href"] == f"https://{HOST_IP}/cue/", f"the show page stayed: {r['href']}")
    check(env.opened() == [f"https://{HOST_IP}:9443/operator-link"],
          f"only the show page's own link went to the system: {env.opened()}")


DOWNLOADS = UNTIL + """
await sleep(1500);
const r = {};
window.keys = [];
addEventListener('keydown', (e) => keys.push(e.key));
// A data: frame saves a file under a name of its choosing, by script.
const save = (name, href) => '<script>new Image().src = "https://' + location.host + '/ran?n=' + name + '"; '
    + 'const a = document.createElement("a"); a.href = "' + href + '"; a.download = ".bash_profile"; '
    + 'document.body.appendChild(a); a.click();<\\/script>';
const dataFrame = frame(document, { src: 'data:text/html,' + encodeURIComponent(save('data-download', 'data:text/plain,echo%%20hacked')) });
await sleep(3000);
dataFrame.remove();
await sleep(500);
// The show page's own script saves a file: the dialog comes, but the operator's keys stay with the show.
const a = document.createElement('a');
a.href = '/dl/report.bin';
a.download = '';
document.body.appendChild(a);
a.click();
await until(() => keys.includes('Enter'), 30000);
r.keys = keys;
await sleep(1500);
return r;
"""


def case_downloads_nobody_asked_for(env, version):
    from cases_dialogs import REPORT, _serve_report
    env.server.routes["/dl/report.bin"] = _serve_report
    home, work = os.path.join(env.tmp, "home"), os.path.join(env.tmp, "work")
    os.makedirs(home)
    os.makedirs(work)
    env.launch(DOWNLOADS % {"foreign": FOREIGN}, quit=False, cwd=work, extra_env=_alerts_env(env, {"HOME": home}))
    dialog = find_window(env, "저장", 60)
    check(env.server.seen("/ran?n=data-download"), "the data: frame ran")
    time.sleep(0.5)
    env.xdotool("key", "--clearmodifiers", "Return")     # GO, as the operator would press it
    out = env.wait_outcome(40)
    check(out is not None, "no outcome")
    r = outcome_json(out)
    check("Enter" in r["keys"], f"Return reached the show page: {r}")
    saves = [a for a in recorded(env) if a["kind"] == "save"]
    check(len(saves) == 1, f"one save dialog, the show page's; the data: frame's was refused: {saves}")
    check(saves[0].get("unbidden") and saves[0]["text"] == os.path.join(home, "Downloads"),
          f"without the keyboard, in the standard downloads folder: {saves[0]}")
    check(dialog in env.windows(), "the dialog waits for a click")
    written = [os.path.join(d, f) for d, _, files in os.walk(env.tmp) for f in files
               if f == ".bash_profile" or f.startswith("report") or f.startswith(".report")]
    check(written == [], f"nothing was saved: {written}")
    check(os.listdir(work) == [], f"nothing in the working directory: {os.listdir(work)}")
    check(REPORT, "the report is served")


CASES = {
    "foreign_content_reaches_nothing": (case_foreign_content_reaches_nothing, {"pulse": True}),
    "plain_http_of_the_host_is_not_the_server": (case_plain_http_of_the_host_is_not_the_server, {}),
    "server_pages_keep_the_bridge_across_the_history": (case_server_pages_keep_the_bridge_across_the_history, {}),
    "restored_pages_are_new_documents": (case_restored_pages_are_new_documents, {"pulse": True}),
    "frames_open_no_server_windows": (case_frames_open_no_server_windows, {}),
    "clicks_in_frames_launch_nothing": (case_clicks_in_frames_launch_nothing, {}),
    "downloads_nobody_asked_for": (case_downloads_nobody_asked_for, {}),
}
