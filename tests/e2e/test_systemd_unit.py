"""The shipped systemd units, in the tree and as installed, pass systemd's own checks, with
their binaries at a path that exists, and the service's unit keeps the settings the web servers depend on."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import lab as L


class SystemdUnit(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(L.DEPLOY, "systemd/blacklist.service")) as f:
            self.text = f.read()

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_verify_reports_nothing(self):
        # The service's unit, the challenge page's and the offload agent's, and the first two
        # with their drop-ins for HAProxy.
        for source, dropin, binary in (
                ("systemd/blacklist.service", None, "/usr/local/bin/blacklist "),
                ("systemd/blacklist.service", "haproxy/blacklist.service.d/haproxy.conf",
                 "/usr/local/bin/blacklist "),
                ("systemd/blacklist-challenge.service", None,
                 "/usr/local/bin/blacklist-challenge "),
                ("systemd/blacklist-challenge.service",
                 "systemd/blacklist-challenge.service.d/haproxy.conf",
                 "/usr/local/bin/blacklist-challenge "),
                ("haproxy-spoe/blacklist-spoa.service", None, "/usr/local/bin/blacklist-spoa ")):
            with self.subTest(source, dropin=dropin):
                d = tempfile.mkdtemp()
                try:
                    unit = os.path.join(d, os.path.basename(source))
                    files = [(source, unit)]
                    if dropin:
                        os.mkdir(unit + ".d")
                        files.append((dropin, os.path.join(unit + ".d", "haproxy.conf")))
                    for name, dest in files:
                        with open(os.path.join(L.DEPLOY, name)) as f:
                            text = f.read()
                        # verify insists that ExecStart exists: any executable at that place
                        # will do.
                        self.assertIn(binary, text)
                        with open(dest, "w") as f:
                            f.write(text.replace(binary, shutil.which("true") + " "))
                    self.assert_verifies(unit)
                finally:
                    shutil.rmtree(d)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_installed_units_verify(self):
        # The copies that "cmake --install" and the packages ship, with the paths of the prefix
        # (the build folder's installed/, written when it is configured).
        build = os.path.dirname(os.environ.get("BLACKLIST_BIN") or
                                os.path.join(L.ROOT, "build", "blacklist"))
        installed = os.path.join(build, "installed")
        if not os.path.isdir(installed):
            self.skipTest("the build folder has no installed/ copies")
        for source in ("systemd/blacklist.service", "systemd/blacklist-challenge.service",
                       "haproxy-spoe/blacklist-spoa.service"):
            with self.subTest(source):
                with open(os.path.join(installed, source)) as f:
                    text = f.read()
                self.assertNotIn("/usr/local/lib/", text)
                d = tempfile.mkdtemp()
                try:
                    unit = os.path.join(d, os.path.basename(source))
                    with open(unit, "w") as f:
                        f.write(re.sub(r"^ExecStart=\S+", "ExecStart=" + shutil.which("true"),
                                       text, flags=re.M))
                    self.assert_verifies(unit)
                finally:
                    shutil.rmtree(d)

    def assert_verifies(self, unit):
        r = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True,
                           timeout=60)
        # Unknown or misspelt keys are only warnings, so any output counts as a failure.
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_socket_pid_file_and_snapshot_live_in_the_runtime_directory(self):
        unit = L.unit_settings(self.text)
        runtime = "/run/" + unit["RuntimeDirectory"]
        args = unit["ExecStart"].split()
        for option in ("-socket", "-pidfile"):
            self.assertTrue(args[args.index(option) + 1].startswith(runtime + "/"), option)
        # So does the shared snapshot, which the web servers map.
        self.assertEqual(unit["Environment"], "BLACKLIST_SHARED_SNAPSHOT=" + runtime + "/snapshot")
        # The web server's group may connect; others may not.
        self.assertEqual(unit["UMask"], "0007")
        self.assertEqual(unit["Restart"], "always")


if __name__ == "__main__":
    unittest.main()
