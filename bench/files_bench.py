#!/usr/bin/env python3
"""Reading an opened file: "readFile" in 1 MiB chunks and the streaming address, against the raw floor of
evaluating 1 MiB base64 strings in a bare WebKitGTK program, all in the same run.
Usage: files_bench.py --bundle DIR --raw BIN --certs DIR [--size-mb 200] [--short]
Goals: "readFile" at least 0.8 x the floor; the streaming address at least 5 x "readFile".
--short: an 8 MB file; its figures say only that the benchmark runs.
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

SCRIPT = """
let list = null;
window.__macOpen = (l) => { list = l; return true; };
if (!await until(() => list, 30000)) return 'no list';
// Replies are matched to their requests by id as they arrive (no polling, nothing kept).
const waiting = new Map();
__macNet._res = (id, r) => { const w = waiting.get(id); waiting.delete(id); if (w) w(r); };
let nextId = 1;
const req = (args) => new Promise((resolve) => {
  const id = nextId++;
  waiting.set(id, resolve);
  window.webkit.messageHandlers.native.postMessage(Object.assign({ op: 'readFile', id }, args));
});
// Counted, not decoded: the floor does not decode its strings either.
const count = (b64) => b64.length / 4 * 3 - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);
const rec = list[0];
const chunk = 1 << 20;
const offsets = [];
for (let off = 0; off < rec.size; off += chunk) offsets.push(off);
const readAll = async (lanes) => {
  const t0 = performance.now();
  let bytes = 0, next = 0;
  const lane = async () => {
    while (next < offsets.length) {
      const r = await req({ key: rec.key, off: offsets[next++], len: chunk });
      bytes += count(r.b64);
    }
  };
  await Promise.all(Array.from({ length: lanes }, lane));
  return { bytes, seconds: (performance.now() - t0) / 1000 };
};
// Each way starts on a page that has had time to collect the garbage of the one before.
const settle = () => new Promise((r) => setTimeout(r, 3000));
const readFile = await readAll(1);
await settle();
// With four requests in flight, as a page that reads ahead would.
const readAhead = await readAll(4);
await settle();
const t0 = performance.now();
const reader = (await fetch('orvell-file://open/' + rec.key)).body.getReader();
let streamed = 0;
for (;;) { const { done, value } = await reader.read(); if (done) break; streamed += value.length; }
const stream = { bytes: streamed, seconds: (performance.now() - t0) / 1000 };
return { size: rec.size, readFile, readAhead, stream };
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--raw", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("--size-mb", type=int, default=200)
    p.add_argument("--short", action="store_true", help="an 8 MB file: the benchmark runs, its figures say little")
    a = p.parse_args()
    if a.short:
        a.size_mb = 8
    env = harness.Env(os.path.abspath(a.bundle), os.path.abspath(a.certs))
    try:
        path = os.path.join(env.tmp, "big.bin")
        with open(path, "wb") as f:
            for _ in range(a.size_mb):
                f.write(os.urandom(1 << 20))
        env.server.scenario = "bench-files.html"
        env.log = open(os.path.join(env.tmp, "raw.log"), "ab")
        env.proc = subprocess.Popen([os.path.abspath(a.raw), f"https://{harness.HOST_IP}/cue/?floor&n={min(a.size_mb, 64)}"],
                                    env=env.environment(), stdout=env.log, stderr=env.log)
        if not harness._wait_for(lambda: env.server.posted, 600, 0.5):
            raise RuntimeError("no floor figures from the baseline program")
        floor = env.server.posted[0]
        harness._stop(env.proc)
        print(f"raw floor, 1 MiB base64 strings evaluated: {floor['mibPerS']:.1f} MiB/s", flush=True)
        env.server.scenario = "index.html"
        env.launch(SCRIPT, quit=True, args=[path])
        env.proc.wait(timeout=900)
        out = env.outcome()
        try:
            r = json.loads(out)
        except (TypeError, ValueError):
            raise RuntimeError(f"the page gave no figures: {out!r}")
    finally:
        env.stop()
    mib = 1 << 20
    rf = r["readFile"]["bytes"] / mib / r["readFile"]["seconds"]
    ra = r["readAhead"]["bytes"] / mib / r["readAhead"]["seconds"]
    st = r["stream"]["bytes"] / mib / r["stream"]["seconds"]
    fl = floor["mibPerS"]
    print(f"file {r['size'] / mib:.0f} MiB")
    print(f"readFile, 1 MiB chunks: {rf:.1f} MiB/s = {rf / fl:.2f} x floor  -> {'met' if rf >= 0.8 * fl else 'MISSED'} (goal 0.8 x)")
    print(f"readFile, 1 MiB chunks, 4 in flight: {ra:.1f} MiB/s = {ra / fl:.2f} x floor")
    print(f"streaming address: {st:.1f} MiB/s = {st / fl:.2f} x floor = {st / rf:.1f} x readFile  "
          f"-> {'met' if st >= 5 * rf else 'MISSED'} (goal 5 x readFile)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
