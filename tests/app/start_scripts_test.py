#!/usr/bin/env python3
"""What a new person meets when scripts/run or the scripts/setup it calls cannot go on: each says what
is missing and how to get it, and changes nothing. scripts/setup runs over stand-ins of the package
tools (dpkg-query, id, sudo, apt-get) on a PATH of their own, so no package is asked for or installed."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# dpkg-query -W -f=... NAME...: every name installed except those $MISSING lists.
DPKG_QUERY = """#!/bin/sh
shift 2
for name in "$@"; do
  case " $MISSING " in
    *" $name "*) ;;
    *) echo "$name install ok installed" ;;
  esac
done
"""
ID = '#!/bin/sh\necho "$UID_FOR_TEST"\n'
SUDO = '#!/bin/sh\necho "sudo $*" >> "$CALLS"\nexec "$@"\n'
# apt-get: records its call; the verb $APT_FAILS names fails.
APT_GET = """#!/bin/sh
echo "apt-get $*" >> "$CALLS"
for word in "$@"; do
  if [ "$word" = "$APT_FAILS" ]; then echo "E: stand-in failure" >&2; exit 100; fi
done
exit 0
"""


class SetupRefusals(unittest.TestCase):
    def run_setup(self, missing, uid, with_sudo, apt_fails=""):
        with tempfile.TemporaryDirectory() as folder:
            tools = os.path.join(folder, "bin")
            os.mkdir(tools)
            stand_ins = {"dpkg-query": DPKG_QUERY, "id": ID, "apt-get": APT_GET}
            if with_sudo:
                stand_ins["sudo"] = SUDO
            for name, text in stand_ins.items():
                path = os.path.join(tools, name)
                with open(path, "w") as file:
                    file.write(text)
                os.chmod(path, 0o755)
            calls = os.path.join(folder, "calls")
            env = {"PATH": tools, "MISSING": " ".join(missing), "UID_FOR_TEST": str(uid),
                   "CALLS": calls, "APT_FAILS": apt_fails}
            result = subprocess.run(["/bin/bash", os.path.join(ROOT, "scripts", "setup")], env=env,
                                    capture_output=True, text=True, timeout=60)
            recorded = []
            if os.path.exists(calls):
                with open(calls) as file:
                    recorded = file.read().splitlines()
            return result, recorded

    def test_each_way_the_packages_cannot_be_installed_says_which_and_how(self):
        # (missing packages, user id, sudo installed, failing apt verb, expected status, expected words,
        #  expected apt-get calls); the missing packages are named in scripts/setup's own order.
        cases = [
            ([], 1000, False, "", 0, [], []),
            (["fuse3"], 1000, False, "", 1, ["sudo is not installed", "fuse3",
                                             "apt-get install --no-install-recommends fuse3"], []),
            (["fuse3", "xvfb"], 1000, True, "install", 1,
             ["apt-get install failed", "xvfb fuse3", "install them as root"],
             ["apt-get update -q", "apt-get install -y -q --no-install-recommends xvfb fuse3"]),
            (["fuse3"], 0, False, "update", 1, ["apt-get update failed", "fuse3"], ["apt-get update -q"]),
            (["fuse3"], 0, False, "", 0, [],
             ["apt-get update -q", "apt-get install -y -q --no-install-recommends fuse3"]),
        ]
        for missing, uid, with_sudo, apt_fails, status, words, apt_calls in cases:
            with self.subTest(missing=missing, uid=uid, sudo=with_sudo, fails=apt_fails):
                result, recorded = self.run_setup(missing, uid, with_sudo, apt_fails)
                self.assertEqual(result.returncode, status, result.stderr)
                for word in words:
                    self.assertIn(word, result.stderr)
                self.assertEqual([call for call in recorded if call.startswith("apt-get")], apt_calls)
                if with_sudo and apt_calls:
                    self.assertTrue(all(call.startswith("sudo apt-get") for call in recorded
                                        if call.startswith("sudo")), recorded)
                    self.assertIn("sudo apt-get update -q", recorded)


class RunWithoutADisplay(unittest.TestCase):
    def test_it_says_there_is_no_display_before_it_installs_or_builds_anything(self):
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "build")
            env = {key: value for key, value in os.environ.items()
                   if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
            env["TESS_BUILD_DIR"] = build
            result = subprocess.run(["/bin/bash", os.path.join(ROOT, "scripts", "run")], env=env,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("no display", result.stderr)
            self.assertIn("xvfb-run -a scripts/run", result.stderr)
            self.assertNotIn("Starting Tessellarium", result.stdout)
            self.assertFalse(os.path.exists(build))


if __name__ == "__main__":
    sys.exit(0 if unittest.main(argv=[sys.argv[0]], exit=False).result.wasSuccessful() else 1)
