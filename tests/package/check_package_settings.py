#!/usr/bin/env python3
"""A package build refuses the settings that belong to the demo and the tests: the demo host, and a
certificate trusted beside the system's authorities; and a maintainer that is not "Name <address>". Each
case configures a fresh build tree.

Usage: check_package_settings.py SOURCE_DIR"""
import shutil
import subprocess
import sys
import tempfile

CASES = [
    # (settings, configure succeeds, text the refusal must contain)
    (["-DORVELL_HOST=localhost:8443"], False, "demo host"),
    (["-DORVELL_HOST=cue.example.org", "-DORVELL_TRUST_CERT=/nonexistent/test.pem"], False, "ORVELL_TRUST_CERT"),
    ([], False, "demo host"),  # the default host is the demo's
    # The maintainer signs the changelog and fills the Maintainer field: "Name <address>" only.
    (["-DORVELL_HOST=cue.example.org", "-DORVELL_PACKAGE_CONTACT=packagers@example.org"], False,
     "ORVELL_PACKAGE_CONTACT"),
    # The server's address is a line of the package description, which Debian keeps within 80 columns.
    (["-DORVELL_HOST=" + "cue." * 18 + "example.org"], False, "longer than"),
    (["-DORVELL_HOST=cue.example.org"], True, ""),
]


def main():
    source = sys.argv[1]
    failed = 0
    for settings, ok, text in CASES:
        build = tempfile.mkdtemp(prefix="orvell-pkg-settings-")
        try:
            r = subprocess.run(["cmake", "-S", source, "-B", build, "-DORVELL_PACKAGE=ON", "-DORVELL_TESTS=OFF",
                                *settings], capture_output=True, text=True)
            out = r.stdout + r.stderr
            good = (r.returncode == 0) == ok and text in out
            if not good:
                failed += 1
                print(f"FAIL {settings}: exit {r.returncode}, expected {'success' if ok else 'refusal'}\n{out[-2000:]}")
            else:
                print(f"ok   {settings}")
        finally:
            shutil.rmtree(build, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
