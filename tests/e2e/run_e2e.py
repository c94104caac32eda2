#!/usr/bin/env python3
"""Runs end-to-end cases of the real program. Usage: run_e2e.py --bundle DIR --certs DIR CASE...

Cases live in the cases_*.py files beside this one, grouped by area; each file has a CASES table of
name -> (function(env, version), options for harness.Env)."""
import argparse
import glob
import importlib
import json
import os
import sys
import time
import traceback

import harness
from harness import Env


def all_cases():
    cases = {}
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "cases_*.py"))):
        module = importlib.import_module(os.path.basename(path)[:-3])
        for name, entry in module.CASES.items():
            if name in cases:
                raise RuntimeError(f"case {name} is defined twice")
            cases[name] = entry
    return cases


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle", required=True)
    p.add_argument("--certs", required=True)
    p.add_argument("cases", nargs="*")
    a = p.parse_args()
    with open(os.path.join(a.bundle, "Info.json")) as f:
        version = json.load(f)["CFBundleShortVersionString"]
    CASES = all_cases()
    names = a.cases or list(CASES)
    failed = 0
    for name in names:
        # "case.gnome", "case.kwin": the case on that desktop (tests/e2e/desktops.py) in place of openbox.
        base, _, desktop = name.rpartition(".") if name.endswith((".gnome", ".kwin")) else (name, "", "")
        fn, options = CASES[base]
        if desktop:
            options = dict(options, desktop=desktop)
        env = Env(os.path.abspath(a.bundle), os.path.abspath(a.certs), **options)
        t0 = time.monotonic()
        try:
            fn(env, version)
            print(f"PASS {name} ({time.monotonic() - t0:.1f} s)", flush=True)
        except Exception:
            failed += 1
            print(f"FAIL {name}", flush=True)
            traceback.print_exc()
            try:
                with open(os.path.join(env.tmp, "orvell.log"), errors="replace") as f:
                    print("--- orvell log (tail) ---\n" + f.read()[-3000:])
            except OSError:
                pass
        finally:
            env.stop()
    print(f"{len(names) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())