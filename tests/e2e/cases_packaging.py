"""End-to-end cases of the installed layout: the program as `cmake --install` lays it out."""
import os
import subprocess

from harness import check, outcome_json


def case_installed_launcher_finds_its_bundle(env, version):
    # Installed into a private prefix and started through PREFIX/bin/orvell, the link a desktop entry runs:
    # the program must find Info.json (its version) and Resources/midi-shim.js in PREFIX/lib/orvell/Orvell.app.
    prefix = os.path.join(env.tmp, "prefix")
    r = subprocess.run(["cmake", "--install", os.path.dirname(env.bundle), "--prefix", prefix],
                       capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"cmake --install failed: {r.stdout}{r.stderr}")
    launcher = os.path.join(prefix, "bin", "orvell")
    check(os.path.islink(launcher), "bin/orvell is not a link")
    out = env.run("return { ua: navigator.userAgent, shim: window.__macMidi && window.__macMidi.version };",
                  executable=launcher)
    r = outcome_json(out)
    check(r["ua"].endswith(" Vantiro/" + version), f"the installed program reads another version: {r}")
    check(r["shim"] == version, f"the installed program did not inject its own script: {r}")
    check(os.path.isdir(os.path.join(prefix, "lib", "orvell", "Orvell.app")), "the bundle moved away")


CASES = {
    "installed_launcher_finds_its_bundle": (case_installed_launcher_finds_its_bundle, {}),
}
