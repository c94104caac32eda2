"""End-to-end cases of the streaming address under a reader that takes its time or leaves early: a page that
reads part of a multi-GB file through fetch() and cancels, a ranged read, a request for several ranges. The
program's own memory is sampled by the test while the page reads; it must stay within the window the
program holds per request, and come back once the page cancels."""
import os
import shutil
import tempfile
import threading
import time

from cases_files import PRELUDE
from cases_transport import EXTENSION
from harness import check, outcome_json

MiB = 1 << 20
# What the program holds per request (docs/MANUAL.md), and what else its memory may do meanwhile (the allocator
# keeping freed pieces, the page's own traffic).
WINDOW = 4 * MiB
SLACK = 40 * MiB


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def add_memory_actions(env):
    """/ctl/mem_start begins sampling the program's resident memory every 20 ms; /ctl/mem_now gives the
    current figure and the highest since the last start."""
    state = {"peak": 0, "run": False}

    def sample():
        while state["run"]:
            state["peak"] = max(state["peak"], rss(env.proc.pid))
            time.sleep(0.02)

    def start(q):
        state["run"] = False
        time.sleep(0.05)
        state["peak"] = rss(env.proc.pid)
        state["run"] = True
        threading.Thread(target=sample, daemon=True).start()
        return {"now": state["peak"]}

    def now(q):
        return {"now": rss(env.proc.pid), "peak": state["peak"]}

    env.add_control("mem_start", start)
    env.add_control("mem_now", now)


def sparse(path, size):
    """A file of `size` bytes made at once: a few marked blocks over a hole."""
    with open(path, "wb") as f:
        for at in (0, 64 * MiB, size - 4096):
            f.seek(at)
            f.write(bytes((at // MiB + i) % 256 for i in range(4096)))
        f.truncate(size)
    return path


# Reads `total` bytes of the response's body, then cancels; the program's memory is noted at the start,
# at its highest while reading, and a second after the cancel.
READ = r"""
const readPart = async (url, headers, total) => {
  const base = (await ctl('mem_start')).now;
  const t0 = performance.now();
  const r = await fetch(url, { headers });
  const head = { status: r.status, range: r.headers.get('Content-Range'), length: r.headers.get('Content-Length'),
                 ms: Math.round(performance.now() - t0) };
  const reader = r.body.getReader();
  let got = 0, first = null;
  while (got < total) {
    const { value, done } = await reader.read();
    if (done) break;
    if (!first) first = Array.from(value.slice(0, 4));
    got += value.length;
  }
  const readMs = Math.round(performance.now() - t0);
  const during = await ctl('mem_now');
  await reader.cancel();
  await sleep(1000);
  const after = await ctl('mem_now');
  return { head, got, first, readMs, base, peak: after.peak, during: during.now, after: after.now };
};
"""


def case_partial_reads_of_a_huge_file_stay_within_the_window(env, version):
    size = 6 << 30
    path = sparse(os.path.join(env.tmp, "master.mov"), size)
    add_memory_actions(env)
    out = env.run(PRELUDE + READ + """
        accept(() => true);
        if (!await until(() => lists.length > 0, 20000)) return 'no list';
        const url = fileUrl(lists[0][0].key);
        const whole = await readPart(url, {}, 64 << 20);
        const open = await readPart(url, { Range: 'bytes=0-' }, 64 << 20);
        const far = await readPart(url, { Range: 'bytes=' + (64 << 20) + '-' }, 32 << 20);
        // Left unread for a while: the program reads nothing more meanwhile.
        const base = (await ctl('mem_start')).now;
        const idle = await fetch(url);
        const reader = idle.body.getReader();
        await reader.read();
        await sleep(3000);
        const idleNow = await ctl('mem_now');
        await reader.cancel();
        // Read by a stage window that then closes: its request ends with its page.
        const goneBase = (await ctl('mem_start')).now;
        const stage = window.open('/cue/stage.html');
        await until(() => stage && stage.document && stage.document.readyState === 'complete'
                          && stage.location.pathname === '/cue/stage.html', 15000);
        const inStage = await stage.fetch(url);
        const stageReader = inStage.body.getReader();
        let stageGot = 0;
        while (stageGot < (16 << 20)) stageGot += (await stageReader.read()).value.length;
        stage.close();
        await sleep(1500);
        const goneNow = await ctl('mem_now');
        const gone = { base: goneBase, peak: goneNow.peak, after: goneNow.now, got: stageGot };
        const multi = await fetch(url, { headers: { Range: 'bytes=0-1,4-5' } });
        const multiBody = Array.from(new Uint8Array(await multi.arrayBuffer()));
        return { whole, open, far, gone, idle: { base, peak: idleNow.peak },
                 multi: { status: multi.status, range: multi.headers.get('Content-Range'), body: multiBody } };
    """, args=[path], timeout=240)
    r = outcome_json(out)
    for name in ("whole", "open", "far"):
        m = r[name]
        print(f"  {name}: read {m['got'] / MiB:.0f} MiB in {m['readMs']} ms, program +{(m['peak'] - m['base']) / MiB:.1f} MiB"
              f" at most, +{(m['after'] - m['base']) / MiB:.1f} MiB a second after the cancel")
    for name in ("whole", "open", "far"):
        m = r[name]
        check(m["got"] >= (32 << 20), f"{name}: the page read what it wanted: {m}")
        check(m["peak"] - m["base"] <= WINDOW + SLACK,
              f"{name}: the program grew by {(m['peak'] - m['base']) / MiB:.0f} MiB while the page read: {m}")
        check(m["after"] - m["base"] <= WINDOW + SLACK, f"{name}: and is back after the cancel: {m}")
    check(r["whole"]["head"]["status"] == 200 and r["whole"]["head"]["length"] == str(size), r["whole"])
    check(r["open"]["head"]["status"] == 206 and r["open"]["head"]["range"] == f"bytes 0-{size - 1}/{size}", r["open"])
    check(r["far"]["head"]["status"] == 206 and r["far"]["first"] == [64, 65, 66, 67], f"the far range: {r['far']}")
    idle = r["idle"]
    check(idle["peak"] - idle["base"] <= WINDOW + SLACK,
          f"an unread body holds the program at its window: {(idle['peak'] - idle['base']) / MiB:.0f} MiB")
    gone = r["gone"]
    check(gone["got"] >= (16 << 20) and gone["after"] - gone["base"] <= WINDOW + SLACK,
          f"a request whose window closed holds nothing: {(gone['after'] - gone['base']) / MiB:.0f} MiB")
    # Several ranges: the first is answered alone, as a single part.
    m = r["multi"]
    check(m["status"] == 206 and m["range"] == f"bytes 0-1/{size}" and m["body"] == [0, 1], f"several ranges: {m}")


def case_streaming_without_the_page_extension_keeps_its_pace(env, version):
    # The bundle without its page extension: the page process confirms what it took another way, and a
    # page still reads a large file through the address, within the window.
    folder = tempfile.mkdtemp(prefix="orvell-noext-")
    try:
        bundle = os.path.join(folder, "Orvell.app")
        shutil.copytree(env.bundle, bundle, symlinks=True)
        os.remove(os.path.join(bundle, EXTENSION))
        path = sparse(os.path.join(env.tmp, "master.mov"), 2 << 30)
        add_memory_actions(env)
        env.launch(READ + """
            window.__macOpen = (list) => { window.key = list[0].key; return true; };
            await until(() => window.key, 20000);
            return await readPart('orvell-file://open/' + key, {}, 96 << 20);
        """, quit=False, executable=os.path.join(bundle, "orvell"), args=[path])
        out = env.wait_outcome(90)
        check(out is not None, "no outcome")
        m = outcome_json(out)
        check(m["got"] >= (96 << 20) and m["head"]["status"] == 200, f"the page read what it wanted: {m}")
        check(m["peak"] - m["base"] <= WINDOW + SLACK,
              f"the program grew by {(m['peak'] - m['base']) / MiB:.0f} MiB while the page read: {m}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


CASES = {
    "streaming_without_the_page_extension_keeps_its_pace": (
        case_streaming_without_the_page_extension_keeps_its_pace, {}),
    "partial_reads_of_a_huge_file_stay_within_the_window": (
        case_partial_reads_of_a_huge_file_stay_within_the_window, {}),
}
