#!/usr/bin/env python3
"""Runs end-to-end cases of the real program. Usage: run_e2e.py --bundle DIR --certs DIR [--own-network] CASE...

Cases live in the cases_*.py files beside this one, grouped by area; each file has a CASES table of
name -> (function(env, version), options for harness.Env). cases.list names every case once, with its area
and labels; CMake and scripts/test read it. `run_e2e.py --check-list` compares the list with the tables;
`run_e2e.py --names LABEL` prints the names of the cases with that label."""
import argparse
import glob
import importlib
import json
import os
import shutil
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


LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases.list")
# The labels cases.list may give (its head says what each means); key=value ones by their key.
LABELS = ("asan", "monitors", "serial", "desktop", "timeout=", "fixture=")


def read_list(path=None):
    """cases.list as name -> (area, [labels])."""
    path = path or LIST
    entries = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) < 2:
                raise RuntimeError(f"{path}:{number}: a case needs a name and an area")
            if fields[0] in entries:
                raise RuntimeError(f"{path}:{number}: {fields[0]} is listed twice")
            entries[fields[0]] = (fields[1], fields[2:])
    return entries


def check_list():
    """The faults between cases.list and the case tables, one line each."""
    listed = read_list()
    faults = []
    here = os.path.dirname(os.path.abspath(__file__))
    tables = {}
    for path in sorted(glob.glob(os.path.join(here, "cases_*.py"))):
        area = os.path.basename(path)[6:-3]
        for name, (_, options) in importlib.import_module("cases_" + area).CASES.items():
            tables[name] = (area, options)
    for name in sorted(set(tables) - set(listed)):
        faults.append(f"{name} (cases_{tables[name][0]}.py) is not in cases.list")
    for name in sorted(set(listed) - set(tables)):
        faults.append(f"{name} is in cases.list but in no case table")
    for name in sorted(set(tables) & set(listed)):
        (area, options), (listed_area, labels) = tables[name], listed[name]
        if area != listed_area:
            faults.append(f"{name} is in cases_{area}.py, listed under {listed_area}")
        for label in labels:
            if label not in LABELS and label.split("=", 1)[0] + "=" not in LABELS:
                faults.append(f"{name}: no label {label} (cases.list's head lists them)")
        if (options.get("monitors", 1) != 1) != ("monitors" in labels):
            faults.append(f"{name}: the label monitors and the case's monitors={options.get('monitors', 1)} disagree")
    return faults


def own_network(argv):
    """Runs this script again in a network namespace of its own with its loopback up: the case's servers
    and the program's sockets (fixed ports included) are then its own, and cases run side by side. The
    System V IPC and /dev/shm are its own too (a private mount namespace with a fresh /dev/shm): JACK keeps
    a registry of every server there, and servers of other cases that start and stop beside this one's
    left its programs without their devices."""
    if os.environ.get("ORVELL_E2E_OWN_NETWORK") == "1":
        return None
    env = dict(os.environ, ORVELL_E2E_OWN_NETWORK="1")
    setup = 'ip link set lo up && mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm && exec "$@"'
    command = ["unshare", "-n", "-i", "-m", "--propagation", "private", "--", "sh", "-c", setup, "sh",
               sys.executable, os.path.abspath(__file__), *[a for a in argv if a != "--own-network"]]
    return os.execvpe(command[0], command, env)


def keep_logs(env, name, bundle):
    """Copies a failed case's logs (the program's, the servers') to ORVELL_E2E_LOGS/NAME (scripts/test sets
    it to its run's log folder), or else to e2e-logs/NAME in the build tree."""
    root = os.environ.get("ORVELL_E2E_LOGS") or os.path.join(os.path.dirname(os.path.abspath(bundle)), "e2e-logs")
    target = os.path.join(root, name)
    shutil.rmtree(target, ignore_errors=True)     # an earlier failure's
    os.makedirs(target, exist_ok=True)
    for folder, _, files in os.walk(env.tmp):
        for file in files:
            path = os.path.join(folder, file)
            if file.endswith((".log", ".txt", ".conf", ".js", ".json")) or file.startswith("outcome-"):
                try:
                    if os.path.getsize(path) < 32 << 20:
                        shutil.copy(path, os.path.join(target, os.path.relpath(path, env.tmp).replace(os.sep, "_")))
                except OSError:
                    pass
    return target


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bundle")
    p.add_argument("--certs")
    p.add_argument("--own-network", action="store_true", help="run in a network namespace of its own")
    p.add_argument("--check-list", action="store_true", help="compare cases.list with the case tables")
    p.add_argument("--names", metavar="LABEL", help="print the names of the listed cases with LABEL")
    p.add_argument("cases", nargs="*")
    a = p.parse_args()
    if a.check_list:
        faults = check_list()
        print("\n".join(faults) or f"cases.list and the case tables agree ({len(read_list())} cases)")
        return 1 if faults else 0
    if a.names:
        print("\n".join(n for n, (area, labels) in read_list().items() if a.names in labels or a.names == area))
        return 0
    if not a.bundle or not a.certs:
        p.error("--bundle and --certs are needed to run cases")
    if a.own_network:
        own_network(sys.argv[1:])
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
            print(f"--- the case's logs are kept in {keep_logs(env, name, a.bundle)}")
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