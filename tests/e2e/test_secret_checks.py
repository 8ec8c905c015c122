"""Without a cookie secret nothing starts: the three units' ExecStartPre check and Apache's filter
wrapper, run for real with the settings file and the secret file beside it (a later line wins,
the secret file may be absent)."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import lab as L

UNITS = ("systemd/blacklist.service", "systemd/blacklist-challenge.service",
         "haproxy-spoe/blacklist-spoa.service")

# The variables that reach the check, and whether the program starts.
CASES = (
    ("no secret at all", {}, False),
    ("both empty", {"CHECKSUM_SECRET": "", "COOKIE_KEY": ""}, False),
    ("a checksum secret", {"CHECKSUM_SECRET": "abc"}, True),
    ("an encryption key alone", {"CHECKSUM_SECRET": "", "COOKIE_KEY": "a2V5"}, True),
)


class UnitCheck(unittest.TestCase):
    def test_refuses_without_either_secret(self):
        for source in UNITS:
            with open(os.path.join(L.DEPLOY, source)) as f:
                text = f.read()
            self.assertEqual(re.findall(r"^EnvironmentFile=(.*secret.*)$", text, re.M),
                             ["-/etc/blacklist/secret.env"], source)
            checks = [c for c in re.findall(r"^ExecStartPre=(.*)$", text, re.M)
                      if "CHECKSUM_SECRET" in c]
            self.assertEqual(len(checks), 1, source)
            # systemd turns "$$" into "$" and splits the line as a shell would here.
            argv = shlex.split(checks[0].replace("$$", "$"))
            name = os.path.basename(source).split(".")[0]
            for case, env, starts in CASES:
                with self.subTest(source, case=case):
                    r = subprocess.run(argv, env={"PATH": "/usr/bin:/bin", **env},
                                       capture_output=True, text=True, timeout=10)
                    self.assertEqual(r.returncode == 0, starts, r.stderr)
                    self.assertEqual(r.stdout, "")
                    if not starts:
                        self.assertRegex(r.stderr, rf"^{name}: CHECKSUM_SECRET and COOKIE_KEY "
                                         r"are both empty .*: not starting\n$")


class FilterWrapper(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.settings = os.path.join(self.dir, "blacklist.env")
        self.secret = os.path.join(self.dir, "secret.env")
        self.wrapper = os.path.join(self.dir, "blacklist-filter")
        # The filter itself stands in as "env", which shows what it would have been given.
        L.render("apache/blacklist-filter", self.wrapper, [
            ("/etc/blacklist/blacklist.env", self.settings),
            ("/etc/blacklist/secret.env", self.secret),
            ("exec /usr/local/bin/blacklist", "exec env"),
        ])

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_wrapper(self):
        # Apache starts the map program with an empty environment.
        return subprocess.run(["sh", self.wrapper], env={}, capture_output=True, text=True,
                              timeout=10)

    def test_secret_file_read_after_the_settings(self):
        cases = (
            # settings file, secret file (None: absent), the secret the filter gets (None: it
            # does not start)
            ("CHECKSUM_SECRET=\n", "CHECKSUM_SECRET=made\n", "made"),
            ("CHECKSUM_SECRET=own\n", None, "own"),
            ("CHECKSUM_SECRET=own\n", "# a comment\n\nCHECKSUM_SECRET=made", "made"),
            ("CHECKSUM_SECRET=\n", None, None),
            ("CHECKSUM_SECRET=own\n", "CHECKSUM_SECRET=\n", None),
            ("COOKIE_KEY=a2V5\n", "CHECKSUM_SECRET=\n", ""),
        )
        for settings, secret, expected in cases:
            with self.subTest(settings=settings, secret=secret):
                with open(self.settings, "w") as f:
                    f.write("REDIS_ADDRESS=/run/redis/redis-server.sock\n" + settings)
                if secret is None:
                    if os.path.exists(self.secret):
                        os.remove(self.secret)
                else:
                    with open(self.secret, "w") as f:
                        f.write(secret)
                r = self.run_wrapper()
                if expected is None:
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr, "blacklist-filter: CHECKSUM_SECRET and COOKIE_KEY "
                                     f"are both empty (set one in {self.secret} or "
                                     f"{self.settings}): not starting\n")
                else:
                    self.assertEqual((r.returncode, r.stderr), (0, ""))
                    env = dict(line.split("=", 1) for line in r.stdout.splitlines())
                    self.assertEqual(env["CHECKSUM_SECRET"], expected)
                    self.assertEqual(env["REDIS_ADDRESS"], "/run/redis/redis-server.sock")

    def test_unreadable_secret_file_stops_it(self):
        # As a web server's user outside the secret's group; root reads any file, so as nobody.
        with open(self.settings, "w") as f:
            f.write("CHECKSUM_SECRET=own\n")
        with open(self.secret, "w") as f:
            f.write("CHECKSUM_SECRET=made\n")
        os.chmod(self.dir, 0o755)
        os.chmod(self.settings, 0o644)
        os.chmod(self.secret, 0)
        user = [] if os.geteuid() else ["setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups"]
        r = subprocess.run([*user, "sh", self.wrapper], env={}, capture_output=True, text=True,
                           timeout=10)
        self.assertEqual((r.returncode, r.stderr), (1, f"blacklist-filter: cannot read "
                                                       f"{self.secret} (not readable by this "
                                                       "user): not starting\n"))


if __name__ == "__main__":
    unittest.main()
