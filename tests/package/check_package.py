#!/usr/bin/env python3
"""Installs the Debian package into this machine, runs the installed program, and removes it again.

  1. dpkg -i PACKAGE, then apt-get -f install for what it depends on; dpkg must call it installed.
  2. The desktop entry, metainfo and icons are at their standard paths, as dpkg lists them.
  3. Smoke test: the installed program, started from its desktop entry under Xvfb against the loopback
     test server, answers its self-test with the installed version. The package trusts only the system's
     certificate authorities, so this step runs in a private mount namespace where the system bundle also
     holds the test server's certificate; nothing outside that namespace sees the change.
  4. dpkg --purge removes every installed file.

Needs root. Usage: check_package.py PACKAGE.deb CERTS_DIR   (CERTS_DIR holds test.pem and test.key)"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

APP_ID = "app.orvell.Orvell"
BUNDLE = "/usr/lib/orvell/Orvell.app"
DESKTOP = f"/usr/share/applications/{APP_ID}.desktop"
METAINFO = f"/usr/share/metainfo/{APP_ID}.metainfo.xml"
INSTALLED = ["/usr/bin/orvell", f"{BUNDLE}/orvell", f"{BUNDLE}/Info.json", DESKTOP, METAINFO,
             f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
             f"/usr/share/icons/hicolor/128x128/apps/{APP_ID}.png"]
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

failures = []


def check(cond, message):
    if not cond:
        failures.append(message)
        print("FAIL:", message, flush=True)
    return cond


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, **kw)


def package_status():
    r = run("dpkg-query", "-W", "-f=${Status}\t${Version}", "orvell")
    if r.returncode != 0:
        return None, None
    status, _, version = r.stdout.partition("\t")
    return status, version


def install(deb):
    apt_env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # dpkg leaves the package unconfigured when a dependency is missing; apt-get -f then pulls it in.
    first = run("dpkg", "-i", deb, env=apt_env)
    fix = run("apt-get", "-o", "DPkg::Lock::Timeout=300", "-f", "install", "-y", "-q", "--no-install-recommends",
              env=apt_env)
    status, version = package_status()
    if not check(status == "install ok installed", f"the package is not installed ({status}):\n"
                 f"{first.stdout}{first.stderr}{fix.stdout}{fix.stderr}"):
        return None
    return version


def check_standard_paths(version):
    listed = set(run("dpkg", "-L", "orvell").stdout.split())
    for path in INSTALLED:
        check(os.path.exists(path), f"{path} is missing")
        check(path in listed, f"{path} is not recorded as the package's")
    check(os.path.realpath("/usr/bin/orvell") == os.path.realpath(f"{BUNDLE}/orvell"),
          "/usr/bin/orvell does not lead to the bundle")
    with open(f"{BUNDLE}/Info.json") as f:
        info = json.load(f)
    check(info.get("CFBundleShortVersionString") == version,
          f"the bundle says {info.get('CFBundleShortVersionString')}, the package {version}")
    check(info.get("OrvellPackaged") is True, "the bundle does not say it was packaged")
    # The desktop's own lookup: by id, through the standard data folders.
    r = run("/usr/bin/python3", "-c",
            "import gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio;"
            f"i = Gio.DesktopAppInfo.new('{APP_ID}.desktop'); print(i.get_filename() if i else '')",
            env=dict(os.environ, XDG_DATA_DIRS="/usr/local/share:/usr/share", XDG_DATA_HOME="/nonexistent"))
    check(r.stdout.strip() == DESKTOP, f"the desktop entry is not found by its id: {r.stdout}{r.stderr}")
    r = run("appstreamcli", "validate", "--no-net", METAINFO)
    check(r.returncode == 0, f"installed metainfo does not validate:\n{r.stdout}{r.stderr}")
    r = run("desktop-file-validate", DESKTOP)
    check(r.returncode == 0, f"installed desktop entry does not validate:\n{r.stdout}{r.stderr}")


def smoke_in_private_namespace(certs, version):
    with tempfile.TemporaryDirectory(prefix="orvell-pkg-ca-") as tmp:
        bundle = os.path.join(tmp, "ca-certificates.crt")
        with open(bundle, "w") as out:
            with open(SYSTEM_BUNDLE) as f:
                out.write(f.read().rstrip("\n") + "\n")
            with open(os.path.join(certs, "test.pem")) as f:
                out.write(f.read())
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            'mount --bind "$1" "$2" && exec /usr/bin/python3 "$3" --smoke "$4" "$5"', "sh",
                            bundle, SYSTEM_BUNDLE, os.path.abspath(__file__), certs, version], timeout=240)
        check(r.returncode == 0, "the installed program failed its smoke test")


def smoke(certs, version):
    """Inside the private namespace: starts the program from its desktop entry, as a desktop does."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    import harness

    env = harness.Env(BUNDLE, certs)
    try:
        script = os.path.join(env.tmp, "script.js")
        with open(script, "w") as f:
            f.write("return { ua: navigator.userAgent, shim: window.__macMidi && window.__macMidi.version,"
                    " href: location.href };")
        outcome = os.path.join(env.tmp, "outcome")
        variables = env.environment({"ONDIX_TEST": script, "ONDIX_TEST_OUT": outcome, "ONDIX_TEST_QUIT": ""})
        context = Gio.AppLaunchContext()
        for name in os.environ:
            if name not in variables:
                context.unsetenv(name)
        for name, value in variables.items():
            context.setenv(name, value)
        info = Gio.DesktopAppInfo.new_from_filename(DESKTOP)
        pids = []
        info.launch_uris_as_manager([], context, GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD,
                                    None, None, lambda _info, pid, *_: pids.append(pid), None)
        if not pids:
            print("FAIL: the desktop entry did not start a process")
            return 1
        pid, deadline, ended = pids[0], time.monotonic() + 60, False
        while not ended and time.monotonic() < deadline:
            ended = os.waitpid(pid, os.WNOHANG) != (0, 0)
            if not ended:
                time.sleep(0.1)
        if not ended:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("FAIL: the installed program did not quit after its self-test")
            return 1
        try:
            with open(outcome, encoding="utf-8") as f:
                r = json.loads(f.read())
        except (OSError, ValueError) as e:
            print(f"FAIL: no self-test outcome from the installed program ({e})")
            return 1
        # The page must be the server's own (the offline page stands in when TLS is refused).
        start = f"https://{harness.HOST_IP}/cue/"
        good = (r.get("ua", "").endswith("Vantiro/" + version) and r.get("shim") == version
                and r.get("href") == start and any(ua.endswith("Vantiro/" + version) for ua in env.server.seen("/cue/")))
        print(("ok  " if good else "FAIL: ") + f"installed program answers {r}, package version {version}")
        return 0 if good else 1
    finally:
        env.stop()


def remove():
    r = run("dpkg", "--purge", "orvell", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    check(r.returncode == 0, f"dpkg --purge failed:\n{r.stdout}{r.stderr}")
    status, _ = package_status()
    check(status in (None, "", "unknown ok not-installed"), f"the package is still known to dpkg: {status}")
    for path in INSTALLED + ["/usr/lib/orvell"]:
        check(not os.path.lexists(path), f"{path} is left after removal")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--smoke":
        return smoke(os.path.abspath(sys.argv[2]), sys.argv[3])
    deb, certs = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        print("FAIL: installing a package needs root")
        return 1
    version = install(deb)
    if version:
        print(f"installed orvell {version}", flush=True)
        check_standard_paths(version)
        smoke_in_private_namespace(certs, version)
    remove()
    print("package:", "ok" if not failures else f"{len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
