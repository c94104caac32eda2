#!/usr/bin/env python3
"""Installs a build tree into a staging folder and checks the manual page orvell.1 as man shows it: man
formats it without a single warning, lexgrog finds its whatis line, it names the installed version, and it
documents what the program really offers: files as arguments and no options, every environment variable
the README lists under "Running", and the settings file.

Usage: check_manual.py BUILD_DIR SOURCE_DIR"""
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

MAN = "usr/share/man/man1/orvell.1.gz"
BUNDLE = "usr/lib/orvell/Orvell.app"

failures = []


def check(cond, message):
    if not cond:
        failures.append(message)
    return cond


def readme_variables(source):
    """The environment variables of the README's "Running" table."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    running = text.split("\n## Running\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^\| `([A-Z][A-Z0-9_]*)` \|", running, re.M)


def section(text, name):
    """The lines of one section of man's plain-text output."""
    m = re.search(rf"^{name}\n(.*?)(?=^\S|\Z)", text, re.M | re.S)
    return m.group(1) if m else ""


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("man", "lexgrog"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is not installed (Debian package man-db)")
            return 1
    stage = tempfile.mkdtemp(prefix="orvell-manual-")
    try:
        r = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=stage),
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            return 1
        page = os.path.join(stage, MAN)
        if not check(os.path.isfile(page), f"{MAN} is not installed"):
            return report()
        with open(os.path.join(stage, BUNDLE, "Info.json")) as f:
            version = json.load(f)["CFBundleShortVersionString"]
        with gzip.open(page, "rt", encoding="ascii", errors="replace") as f:
            source_text = f.read()
        check(source_text.isascii(), "the page is not plain ASCII (man in a C locale would mangle it)")

        # Every groff and man warning counts, in the locale a plain shell has and in a UTF-8 one.
        for locale in ("C", "C.UTF-8"):
            env = dict(os.environ, LC_ALL=locale, MANWIDTH="80", MANPAGER="cat", PAGER="cat")
            r = subprocess.run(["man", "--warnings", "-l", page], env=env, capture_output=True, text=True)
            check(r.returncode == 0 and not r.stderr.strip(),
                  f"man --warnings -l ({locale}) exited {r.returncode}:\n{r.stderr}")
        text = r.stdout
        r = subprocess.run(["lexgrog", page], capture_output=True, text=True)
        check(r.returncode == 0 and "orvell - " in r.stdout, f"lexgrog finds no whatis line: {r.stdout}{r.stderr}")

        check(re.search(rf"^Orvell {re.escape(version)}\s", text, re.M) is not None,
              f"the page's footer does not name the installed version {version}")
        synopsis = section(text, "SYNOPSIS").split()
        check(synopsis == ["orvell", "[file...]"], f"the synopsis is {' '.join(synopsis)!r}, not files to open")
        # Arguments are files, never options: nothing on the page may look like one.
        options = re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", text)
        check(not options, f"the page names options the program does not have: {options}")

        environment = section(text, "ENVIRONMENT")
        variables = readme_variables(source)
        check(variables, "no environment variables found in the README's Running section")
        missing = [v for v in variables if not re.search(rf"^\s+{v}\s*$", environment, re.M)]
        check(not missing, f"variables of the README not described under ENVIRONMENT: {missing}")
        check("$XDG_CONFIG_HOME/orvell/settings.ini" in section(text, "FILES"),
              "FILES does not name $XDG_CONFIG_HOME/orvell/settings.ini")
        check("/lib/orvell/Orvell.app/" in section(text, "FILES"), "FILES does not name the bundle")
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return report()


def report():
    for f in failures:
        print("FAIL:", f)
    print("manual page:", "ok" if not failures else f"{len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
