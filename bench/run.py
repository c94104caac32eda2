#!/usr/bin/env python3
"""Runs the benchmarks one after another: in full (scripts/bench), or in their short forms (the test command).

Usage: run.py --build DIR --certs DIR [--short] [--only NAME[,NAME...]] [--list]
DIR is the test build (its Orvell.app, bench_raw_webkit, jack_peer, bench_open_describe). Every benchmark
runs even when one before it failed; each one's output is passed through as it comes, so the figures it
has printed stay printed when a later part of it fails.

A short form takes a few seconds at the smallest sizes. Its figures are printed and nothing is asserted
about them (a loaded machine's figures are not goals; the goals are the full runs' on a quiet machine): a
benchmark fails only when it does not run to its figures, that is when it ends with an error (an exception,
a missing program, a page that gave nothing) or prints nothing on its standard output. With --short the
unit tests of the soak's analysis (test_*.py beside this file) run first.

A new benchmark joins by one entry in BENCHMARKS: a Python script here that takes --bundle and --certs
(and --raw when `raw` is set) and --short, or a program of the build with the arguments of its short form.
"""
import argparse
import glob
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"   # the system's, which has gi and dbus (the one first on PATH may be another)


class Bench:
    """One benchmark: a script beside this file (`script`), or a program of the build (`program`).
    `raw`: it takes --raw (the bare WebKitGTK program). `args`: arguments of both forms. `short`: what
    makes the short form (default --short, which every script here takes)."""

    def __init__(self, name, script=None, program=None, raw=False, args=(), short=("--short",)):
        self.name, self.script, self.program, self.raw = name, script, program, raw
        self.args, self.short = list(args), list(short)

    def argv(self, build, certs, short):
        if self.program:
            return [os.path.join(build, self.program)] + self.args + (self.short if short else [])
        argv = [PYTHON, os.path.join(HERE, self.script), "--bundle", os.path.join(build, "Orvell.app"),
                "--certs", certs]
        if self.raw:
            argv += ["--raw", os.path.join(build, "bench_raw_webkit")]
        return argv + self.args + (self.short if short else [])


BENCHMARKS = [
    Bench("bridge", "bridge_bench.py", raw=True),
    Bench("net", "net_bench.py", raw=True),
    Bench("midi", "midi_bench.py"),
    Bench("audio", "audio_bench.py"),
    Bench("soak", "soak.py", raw=True, args=["--gc-log"]),
    Bench("share", "share_bench.py", raw=True),
    Bench("files", "files_bench.py", raw=True),
    Bench("open_describe", program="bench_open_describe", short=["200", "10", "3"]),
    Bench("transport", "transport_bench.py", raw=True),
    Bench("media", "media_bench.py", raw=True),
    Bench("history", "history_bench.py", raw=True),
    Bench("sandbox", "sandbox_bench.py", short=["--rounds", "1"]),
    Bench("showday", "showday_bench.py"),
]

# A short form that runs longer than this hangs.
SHORT_TIMEOUT = 300


def forward(pipe, sink, lines):
    for line in iter(pipe.readline, ""):
        sink.write(line)
        sink.flush()
        if lines is not None and line.strip():
            lines.append(line)
    pipe.close()


def run_one(bench, build, certs, short):
    """Runs one benchmark, passing its output through; returns (ran to its figures, why not, seconds)."""
    argv = bench.argv(build, certs, short)
    needed = [argv[0]] if bench.program else [argv[1], os.path.join(build, "Orvell.app", "orvell")] + \
        ([os.path.join(build, "bench_raw_webkit")] if bench.raw else [])
    missing = [path for path in needed if not os.path.exists(path)]
    if missing:
        return False, f"{', '.join(missing)} missing", 0.0
    t0 = time.monotonic()
    figures = []
    try:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                text=True, errors="replace", env=dict(os.environ, PYTHONUNBUFFERED="1"),
                                start_new_session=True)
    except OSError as e:
        return False, f"could not start: {e}", 0.0
    threads = [threading.Thread(target=forward, args=(proc.stdout, sys.stdout, figures), daemon=True),
               threading.Thread(target=forward, args=(proc.stderr, sys.stderr, None), daemon=True)]
    for t in threads:
        t.start()
    try:
        proc.wait(timeout=SHORT_TIMEOUT if short else None)
    except subprocess.TimeoutExpired:
        # It hangs: it and what it started (displays, servers, the program: all in the group it leads) end.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        for t in threads:
            t.join(timeout=10)
        return False, f"did not end within {SHORT_TIMEOUT} s", time.monotonic() - t0
    # (A process it left behind may hold its output open: not waited for long.)
    for t in threads:
        t.join(timeout=10)
    seconds = time.monotonic() - t0
    if proc.returncode != 0:
        return False, f"ended with status {proc.returncode}", seconds
    if not figures:
        return False, "printed no figures", seconds
    return True, "", seconds


def unit_tests():
    """The analysis' own tests (no display, no program): True when they pass."""
    tests = sorted(glob.glob(os.path.join(HERE, "test_*.py")))
    if not tests:
        return True
    r = subprocess.run([PYTHON, "-m", "unittest", "-v"] + [os.path.basename(t)[:-3] for t in tests], cwd=HERE)
    return r.returncode == 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="the test build (Orvell.app, bench_raw_webkit, ...)")
    p.add_argument("--certs", required=True)
    p.add_argument("--short", action="store_true", help="the short forms: a few seconds each, smallest sizes")
    p.add_argument("--only", help="these benchmarks only (names, comma separated)")
    p.add_argument("--list", action="store_true", help="print the benchmarks' names and commands")
    a = p.parse_args()
    build, certs = os.path.abspath(a.build), os.path.abspath(a.certs)
    chosen = BENCHMARKS
    if a.only:
        names = a.only.split(",")
        unknown = [n for n in names if n not in {b.name for b in BENCHMARKS}]
        if unknown:
            p.error(f"no benchmark {', '.join(unknown)}; there are {', '.join(b.name for b in BENCHMARKS)}")
        chosen = [b for b in BENCHMARKS if b.name in names]
    if a.list:
        for b in chosen:
            print(f"{b.name:14} {' '.join(b.argv(build, certs, a.short))}")
        return 0
    results = []
    if a.short and not a.only:
        print("---- the soak's analysis against its recorded fixtures", flush=True)
        results.append(("analysis", unit_tests(), "its unit tests failed", 0.0))
    for b in chosen:
        print(f"---- {b.name}{' (short form)' if a.short else ''}", flush=True)
        ok, why, seconds = run_one(b, build, certs, a.short)
        print(f"---- {b.name}: {'ran to its figures' if ok else 'FAILED: ' + why} ({seconds:.0f} s)", flush=True)
        results.append((b.name, ok, why, seconds))
    bad = [r for r in results if not r[1]]
    print(f"benchmarks{' (short forms)' if a.short else ''}: {len(results) - len(bad)} ran to their figures, "
          f"{len(bad)} failed{': ' + ', '.join(f'{n} ({why})' for n, _, why, _ in bad) if bad else ''}; "
          f"{sum(r[3] for r in results):.0f} s in all", flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
