#!/usr/bin/env python3
"""Installs a build tree into a staging folder (cmake --install --strip, prefix /usr, as the package is
made) and checks the layout of a Linux desktop program: the bundle, the launcher link, desktop entry, icons
and AppStream metainfo, all named after the application id, validated by the standard tools; the manual
page, copyright file and changelog as Debian wants them; every installed object stripped; and nothing else
installed.

Usage: check_layout.py BUILD_DIR"""
import configparser
import datetime
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

APP_ID = "app.orvell.Orvell"
BUNDLE = "usr/lib/orvell/Orvell.app"
EXPECTED = {
    "usr/bin/orvell",
    f"{BUNDLE}/orvell",
    f"{BUNDLE}/Info.json",
    f"{BUNDLE}/Resources/midi-shim.js",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    f"usr/share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"usr/share/metainfo/{APP_ID}.metainfo.xml",
    "usr/share/man/man1/orvell.1.gz",
    "usr/share/doc/orvell/copyright",
    "usr/share/doc/orvell/changelog.gz",
}

failures = []


def check(cond, message):
    if not cond:
        failures.append(message)
    return cond


def installed_files(root):
    found = set()
    for folder, _, files in os.walk(root):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def elf_objects(root):
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def check_gzip_n(path, name):
    """Compressed like Debian wants (gzip -9n): no stored name, no time stamp, so builds give one file."""
    with open(path, "rb") as f:
        head = f.read(10)
    if check(head[:3] == b"\x1f\x8b\x08", f"{name} is not gzip"):
        check(not head[3] & 0x08, f"{name} stores a file name (gzip without -n)")
        check(head[4:8] == b"\0\0\0\0", f"{name} stores a time stamp (gzip without -n)")
        check(head[8] == 2, f"{name} is not compressed at the highest level (-9)")


def check_changelog(path, version, date):
    with tempfile.NamedTemporaryFile("wb", suffix=".changelog") as plain:
        with gzip.open(path) as f:
            plain.write(f.read())
        plain.flush()
        r = subprocess.run(["dpkg-parsechangelog", "-l", plain.name], capture_output=True, text=True)
    if not check(r.returncode == 0, f"dpkg-parsechangelog cannot read the changelog:\n{r.stderr}"):
        return
    fields = dict(re.findall(r"^(\w+): (.*)$", r.stdout, re.M))
    check(fields.get("Source") == "orvell", f"the changelog is of {fields.get('Source')!r}")
    check(fields.get("Version") == version, f"the changelog's version {fields.get('Version')} is not {version}")
    # Dated by the release, not by the build.
    stamp = fields.get("Timestamp", "")
    day = datetime.datetime.fromtimestamp(int(stamp), datetime.timezone.utc).date().isoformat() if stamp else ""
    check(day == date, f"the changelog is dated {day!r}, the release {date!r}")


def check_copyright(path, project_license):
    """Machine-readable (DEP-5): the program's own files under the licence the metainfo states, the
    headers of nlohmann/json compiled into it under theirs, and a text for every licence named."""
    with open(path, encoding="utf-8") as f:
        paragraphs = [p for p in f.read().split("\n\n") if p.strip()]
    check(paragraphs[0].startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"),
          "the copyright file is not in the machine-readable format")
    fields = [dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", p, re.M)) for p in paragraphs[1:]]
    files = {f["Files"]: f.get("License") for f in fields if "Files" in f}
    texts = {f["License"] for f in fields if "Files" not in f and "License" in f}
    check(files.get("*") == project_license,
          f"the copyright file gives the program's files {files.get('*')!r}, the metainfo {project_license!r}")
    check(files.get("nlohmann/*") == "Expat", "the copyright file does not cover nlohmann/json (MIT)")
    check(set(files.values()) <= texts, f"licences without their text: {sorted(set(files.values()) - texts)}")


def validate(tool, path):
    if not check(shutil.which(tool[0]) is not None, f"{tool[0]} is not installed"):
        return
    r = subprocess.run(tool + [path], capture_output=True, text=True)
    check(r.returncode == 0, f"{' '.join(tool)} {os.path.basename(path)} failed:\n{r.stdout}{r.stderr}")


def main():
    build = os.path.abspath(sys.argv[1])
    stage = tempfile.mkdtemp(prefix="orvell-install-")
    try:
        r = subprocess.run(["cmake", "--install", build, "--prefix", "/usr", "--strip"],
                           env=dict(os.environ, DESTDIR=stage), capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            return 1
        files = installed_files(stage)
        # Later files of the bundle may join; anything else outside the list is a stray install.
        strays = {f for f in files - EXPECTED if not f.startswith(f"{BUNDLE}/")}
        check(not strays, f"unexpected files installed: {sorted(strays)}")
        check(not (EXPECTED - files), f"missing: {sorted(EXPECTED - files)}")

        # The package is made from a stripped install: every object in it, the page extension too.
        objects = [os.path.relpath(p, stage) for p in elf_objects(stage)]
        check(f"{BUNDLE}/orvell" in objects and any(o.endswith(".so") for o in objects),
              f"the executable or the page extension is missing among the objects {objects}")
        for obj in objects:
            r = subprocess.run(["readelf", "-S", "-W", os.path.join(stage, obj)], capture_output=True, text=True)
            check(r.returncode == 0 and not re.search(r"\] \.(symtab|debug_\w+|comment|note) ", r.stdout),
                  f"{obj} is not stripped (symbols, debug information, .comment or .note left)")

        launcher = os.path.join(stage, "usr/bin/orvell")
        exe = os.path.join(stage, BUNDLE, "orvell")
        if check(os.path.islink(launcher), "usr/bin/orvell is not a link"):
            target = os.readlink(launcher)
            check(not os.path.isabs(target), f"the launcher link is absolute: {target}")
            check(os.path.realpath(launcher) == os.path.realpath(exe), f"the launcher points elsewhere: {target}")
        check(os.access(exe, os.X_OK), "the bundle's executable is not executable")

        with open(os.path.join(stage, BUNDLE, "Info.json")) as f:
            info = json.load(f)
        version = info.get("CFBundleShortVersionString")
        check(info.get("CFBundleIdentifier") == APP_ID, "Info.json names another application id")

        desktop_path = os.path.join(stage, f"usr/share/applications/{APP_ID}.desktop")
        validate(["desktop-file-validate"], desktop_path)
        entry = configparser.ConfigParser(interpolation=None, strict=False)
        entry.optionxform = str
        entry.read(desktop_path, encoding="utf-8")
        d = entry["Desktop Entry"]
        check(d.get("Exec", "").split()[:2] == ["orvell", "%F"], f"Exec is {d.get('Exec')!r}")
        check(d.get("Icon") == APP_ID, f"Icon is {d.get('Icon')!r}")

        meta_path = os.path.join(stage, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
        validate(["appstreamcli", "validate", "--no-net"], meta_path)
        meta = ET.parse(meta_path).getroot()
        check(meta.findtext("id") == APP_ID, "metainfo id differs from the application id")
        check(meta.findtext("launchable") == f"{APP_ID}.desktop", "metainfo launchable is not the desktop entry")
        releases = [r.get("version") for r in meta.iter("release")]
        check(releases[:1] == [version], f"metainfo releases {releases} do not start with {version}")
        check(meta.find("content_rating") is not None, "metainfo has no content rating")

        check_gzip_n(os.path.join(stage, "usr/share/man/man1/orvell.1.gz"), "the manual page")
        changelog = os.path.join(stage, "usr/share/doc/orvell/changelog.gz")
        check_gzip_n(changelog, "the changelog")
        release_dates = [r.get("date") for r in meta.iter("release")]
        check_changelog(changelog, version, release_dates[0] if release_dates else None)
        check_copyright(os.path.join(stage, "usr/share/doc/orvell/copyright"), meta.findtext("project_license"))

        check(png_size(os.path.join(stage, f"usr/share/icons/hicolor/128x128/apps/{APP_ID}.png")) == (128, 128),
              "the 128 px icon is not a 128x128 PNG")
        svg = ET.parse(os.path.join(stage, f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg")).getroot()
        check(svg.tag.endswith("svg"), "the scalable icon is not SVG")
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print("install layout:", "ok" if not failures else f"{len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
