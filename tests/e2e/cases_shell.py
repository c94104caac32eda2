"""End-to-end cases of the running shell: start-up, the page bridge, self-test, the main window, navigation."""
import json
import os
import shutil
import signal
import tempfile
import time

import harness
from harness import HOST_IP, OTHER_HOST, check, outcome_json

START = f"https://{HOST_IP}/cue/"

def case_user_agent_and_shim(env, version):
    out = env.run("return { ua: navigator.userAgent, shim: window.__macMidi && window.__macMidi.version };")
    r = outcome_json(out)
    check(r["ua"].endswith(" Version/18.0 Safari/605.1.15 Vantiro/" + version), r["ua"])
    check(r["shim"] == version, f"the injected script carries the version: {r}")
    check(any(ua.endswith("Vantiro/" + version) for ua in env.server.seen("/cue/")), "the server saw the agent")


def case_replies_and_drops(env, version):
    out = env.run("""
        post('native', { op: 'pin' });                      // no id: 0
        post('native', { op: 'pin', id: '7' });             // text id: 0
        post('native', { op: 'pin', id: 7.9 });             // cut toward zero
        post('native', { op: 'pin', id: -3, on: false });
        post('native', { op: 'nope', id: 50 });             // unknown op: no reply
        post('midi', { op: 'pin', id: 51 });                // op of the other handler: no reply
        post('native', { op: 'list', id: 52 });             // midi op posted to native: no reply
        post('native', [1, 2]);                             // not a dictionary
        post('native', { op: 'readFile', id: 53 });         // required key missing
        post('native', { op: 'readFile', id: 54, key: 'NO-SUCH-KEY', len: 4 });
        post('native', { op: 'script', id: 55, src: 'return 1' });
        await sleep(700);
        return replies;
    """)
    check(out is not None, "no outcome")
    replies = outcome_json(out)
    want = [[0, {"result": True}], [0, {"result": True}], [7, {"result": True}], [-3, {"result": False}],
            [54, {"error": "파일을 읽지 못했어요"}], [55, {"error": "AppleScript는 macOS에서만 쓸 수 있어요"}]]
    check(replies == want, f"replies {replies}")


def case_title(env, version):
    out = env.run("""
        post('native', { op: 'title', t: 'Show A' });
        await sleep(300);
        const a = await ctl('titles');
        post('native', { op: 'title' });                    // no t: unchanged
        await sleep(300);
        const b = await ctl('titles');
        post('native', { op: 'title', t: '' });
        await sleep(300);
        const c = await ctl('titles');
        return [a, b, c];
    """)
    a, b, c = outcome_json(out)
    check("Orvell — Show A" in a, f"titles after 'Show A': {a}")
    check("Orvell — Show A" in b, f"titles after no t: {b}")
    check("Orvell" in c and not any(t.startswith("Orvell —") for t in c), f"titles after empty t: {c}")


def case_self_test_outcomes(env, version):
    table = [
        ("return 2;", lambda o: o == "2"),
        ("return { a: 1, b: [true, null], k: '공연' };", lambda o: o == '{"a":1,"b":[true,null],"k":"공연"}'),
        ("throw new Error('x');", lambda o: o == "ERR Error: x"),
        ("return (;", lambda o: o.startswith("FAIL ")),
        ("await sleep(50); return 'done';", lambda o: o == '"done"'),
    ]
    for script, ok in table:
        out = env.run(script)
        check(out is not None and ok(out), f"{script!r} gave {out!r}")
        check(not out.endswith("\n"), "no trailing line break")


def case_self_test_keeps_running_without_quit(env, version):
    env.launch("return 1;", quit=False)
    check(env.wait_outcome(20) == "1", "outcome")
    time.sleep(1.0)
    check(env.proc.poll() is None, "without ONDIX_TEST_QUIT the program keeps running")


def case_closing_the_last_window_ends_the_program(env, version):
    env.launch("return 1;", quit=False)
    check(env.wait_outcome(20) == "1", "outcome")
    env.control("close", {})
    try:
        code = env.proc.wait(timeout=15)
    except Exception:
        raise AssertionError("the program did not end when its only window closed; its threads:\n" +
                             harness.thread_stacks(env.proc.pid) + "\nwindows: " + repr(env.windows()))
    check(code == 0, f"exit status {code}")


def case_offline_page_and_retry(env, version):
    # The server is down at launch: the offline page stands in. The self-test then reads it and presses
    # the retry button once the server is back.
    env.launch("""
        const text = document.body.innerText;
        const button = document.querySelector('button');
        setTimeout(() => button.click(), 1500);
        return { text, button: button && button.textContent, href: location.href };
    """, quit=False)
    out = env.wait_outcome(30)
    check(out is not None, "no outcome from the offline page")
    r = outcome_json(out)
    check("Orvell에 연결하지 못했어요" in r["text"], r)
    check("인터넷이나 홈페이지 연결을 확인해 주세요." in r["text"], r)
    check(r["button"] == "다시 해 보기", r)
    env.server.start()
    check(harness._wait_for(lambda: env.server.seen("/cue/"), 15), "the retry button loads the start page again")


def case_foreign_links_go_to_the_system(env, version):
    # The operator's own clicks (a script's click, even the self-test's, launches nothing): each link in turn
    # covers the page and is clicked, and then a button that puts a frame of another site in the page.
    out = env.run(f"""
        const cover = (el) => {{ el.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;'
                                 + 'display:block;z-index:9;background:#fff'; document.body.appendChild(el); }};
        for (const id of ['foreign', 'mail']) {{
            const a = document.getElementById(id);
            cover(a);
            await sleep(300);
            await ctl('click');
            await sleep(500);
            a.remove();
        }}
        const button = document.createElement('button');
        button.onclick = () => {{ const frame = document.createElement('iframe');
                                 frame.src = 'https://{OTHER_HOST}/framed'; document.body.appendChild(frame);
                                 button.remove(); }};
        cover(button);
        await sleep(300);
        await ctl('click');
        await sleep(1500);
        return {{ href: location.href, opened: await ctl('opened') }};
    """)
    r = outcome_json(out)
    check(r["href"] == START, f"the page stays: {r['href']}")
    opened = set(env.opened())
    for uri in (f"https://{OTHER_HOST}/elsewhere?x=1", "mailto:crew@cue.test", f"https://{OTHER_HOST}/framed"):
        check(uri in opened, f"{uri} handed to the default handler: {opened}")


def case_relocation(env, version):
    folder = tempfile.mkdtemp(prefix="orvell-reloc-")
    try:
        moved = os.path.join(folder, "Orvell 2.app")
        shutil.copytree(env.bundle, moved, symlinks=True)
        first = env.launch(executable=os.path.join(moved, "orvell"))
        first.wait(timeout=20)
        target = os.path.join(folder, "Orvell.app")
        check(os.path.isdir(target) and not os.path.exists(moved), "renamed to Orvell.app")
        exe = os.path.join(target, "orvell")
        pids = harness._wait_for(lambda: harness.find_pids_with_exe(exe), 10)
        check(pids, "relaunched from the new name")
        try:
            check(harness._wait_for(lambda: env.server.seen("/cue/"), 20), "the relaunched program loads the start page")
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGTERM)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_window_size_and_remembered_frame(env, version):
    out = env.run("""
        const first = await ctl('geometry');
        const shrunk = await ctl('resize', 'w=300&h=200');
        await ctl('resize', 'w=1000&h=700');
        const moved = await ctl('move', 'x=40&y=60');
        await sleep(800);
        return { first, shrunk, moved };
    """)
    r = outcome_json(out)
    first, shrunk, moved = r["first"], r["shrunk"], r["moved"]
    check((first["w"], first["h"]) == (1400, 900), f"first launch 1400 x 900: {first}")
    check(abs(first["x"] + 700 - 960) <= 20 and abs(first["y"] + 450 - 540) <= 60, f"centred: {first}")
    check(shrunk["w"] >= 700 and shrunk["h"] >= 480, f"minimum size holds: {shrunk}")
    again = json.loads(env.run("return await ctl('geometry');"))
    check((again["w"], again["h"]) == (moved["w"], moved["h"]), f"size remembered: {again} vs {moved}")
    check(abs(again["x"] - moved["x"]) <= 4 and abs(again["y"] - moved["y"]) <= 4, f"place remembered: {again} vs {moved}")


CASES = {
    "user_agent_and_shim": (case_user_agent_and_shim, {}),
    "replies_and_drops": (case_replies_and_drops, {}),
    "title": (case_title, {}),
    "self_test_outcomes": (case_self_test_outcomes, {}),
    "self_test_keeps_running_without_quit": (case_self_test_keeps_running_without_quit, {}),
    "closing_the_last_window_ends_the_program": (case_closing_the_last_window_ends_the_program, {}),
    "offline_page_and_retry": (case_offline_page_and_retry, {"start_server": False}),
    "foreign_links_go_to_the_system": (case_foreign_links_go_to_the_system, {}),
    "relocation": (case_relocation, {}),
    "window_size_and_remembered_frame": (case_window_size_and_remembered_frame, {}),
}
