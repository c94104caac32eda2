"""End-to-end cases of the trust boundary: pages and frames of other origins next to the show page.

A second HTTPS server on the test host's address and another port (harness.FOREIGN_PORT) is the foreign
origin. The test build's server setting names no port, so this is also "the same host on another port".
Each attacker first proves that it ran (a request to its own server), then tries everything: posting to the
bridge (title, udpSend, udpListen, micStart, menu) through every window it can reach, receiving the show's
callbacks, taking the main window over through window.opener, launching handlers, an off-screen play bar and
the microphone. After all of it the show page must still complete a bridge round trip and get a datagram."""
import json
import time

import harness
from harness import HOST_IP, check, outcome_json
from cases_dialogs import _alerts_env, answer, recorded

FOREIGN = f"https://{HOST_IP}:{harness.FOREIGN_PORT}"

harness.CONTROLS.update({"foreign_ran": lambda env, q: env.server.foreign_seen("ran")})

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
// In the show page itself: a sandboxed srcdoc frame, a data: frame, a frame of the other site (which the
// main window's policy does not even load).
frame(document, { sandbox: 'allow-scripts', srcdoc: script('srcdoc') });
frame(document, { src: 'data:text/html,' + encodeURIComponent(script('data')) });
frame(document, { src: F + 'attack.html?n=frame-main&blob=1&scheme=1' });
// A panel of the server holding a frame of the other site that wants the microphone, takes the main window
// over through the panel's opener, launches a handler and opens a play bar.
const grid = window.open('/cue/grid.html');
// (Its first document is the blank one every new window starts with.)
await until2('the grid panel', () => grid.location.pathname === '/cue/grid.html' && grid.document.readyState === 'complete');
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


CASES = {
    "foreign_content_reaches_nothing": (case_foreign_content_reaches_nothing, {"pulse": True}),
    "plain_http_of_the_host_is_not_the_server": (case_plain_http_of_the_host_is_not_the_server, {}),
}
