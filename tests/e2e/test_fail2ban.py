"""fail2ban fills the blacklist: deploy/fail2ban's filters against sample access-log lines with
fail2ban-regex, and the scan jail end to end with Debian's fail2ban-server.

The end-to-end lab: Redis, the socket service (refreshing with SCAN, so that switch runs here
too), the challenge page and nginx writing its access log in the combined format; fail2ban-server
runs unprivileged in the lab's folder with deploy/fail2ban's files and a jail.local that points
at that log with a short window. A client that asks for missing pages from a loopback address
of its own is listed by the jail's action, meets the challenge page, earns its cookie and
passes; unbanning takes it off the list. Every wait is bounded.
"""

import os
import subprocess
import tempfile
import unittest

import lab as L

SCANNER = "127.0.0.9"  # a loopback address of its own: the client's address in the log
HONEST = "127.0.0.10"
MAXRETRY = 8
REFRESH_WINDOW = 15 + 10  # the snapshot refresh interval and a margin for a busy machine
FILTERS = os.path.join(L.DEPLOY, "fail2ban", "filter.d")

# Combined-format lines (nginx's default, Apache's "combined"), with the addresses that a filter
# must take from them, in order.
SAMPLE = """\
203.0.113.7 - - [18/Dec/2026:10:00:00 +0000] "GET /wp-login.php HTTP/1.1" 404 153 "-" "curl/8"
2001:db8::7 - bob [18/Dec/2026:10:00:01 +0000] "HEAD /.env?x=1 HTTP/1.1" 404 - "-" "-"
::ffff:203.0.113.8 - - [18/Dec/2026:10:00:02 -0500] "POST /cgi-bin/x HTTP/1.0" 404 0 "-" "-"
198.51.100.1 - - [18/Dec/2026:10:00:03 +0000] "GET / HTTP/1.1" 200 612 "-" "Mozilla/5.0"
198.51.100.2 - - [18/Dec/2026:10:00:04 +0000] "GET /favicon.ico HTTP/1.1" 404 153 "-" "Mozilla"
198.51.100.2 - - [18/Dec/2026:10:00:04 +0000] "GET /robots.txt HTTP/1.1" 404 153 "-" "bot"
198.51.100.3 - - [18/Dec/2026:10:00:05 +0000] "GET /captcha?return=%2F HTTP/1.1" 200 900 "-" "x"
198.51.100.4 - - [18/Dec/2026:10:00:06 +0000] "GET /a HTTP/1.1" 4040 1 "-" "x"
198.51.100.5 - - [18/Dec/2026:10:00:07 +0000] "GET /404 HTTP/1.1" 200 1 "-" "x"
host.example - - [18/Dec/2026:10:00:08 +0000] "GET /x.php HTTP/1.1" 404 153 "-" "x"
198.51.100.6 - - [18/Dec/2026:10:00:09 +0000] "GET /$(id);`id` HTTP/1.1" 404 153 "-" "x"
"""
WANTED = {
    "blacklist-scan.conf": ["203.0.113.7", "2001:db8::7", "203.0.113.8", "198.51.100.6"],
    "blacklist-flood.conf": ["203.0.113.7", "2001:db8::7", "203.0.113.8", "198.51.100.1",
                             "198.51.100.2", "198.51.100.2", "198.51.100.5", "198.51.100.6"],
}


class Fail2banFilters(unittest.TestCase):
    def test_filters_take_the_addresses_they_should(self):
        with tempfile.NamedTemporaryFile("w", suffix=".log") as log:
            log.write(SAMPLE)
            log.flush()
            for name, wanted in WANTED.items():
                with self.subTest(name):
                    r = subprocess.run(["fail2ban-regex", "-o", "ip", log.name,
                                        os.path.join(FILTERS, name)],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(r.stdout.split(), wanted, r.stderr)


lab = None


def setUpModule():
    global lab
    lab = L.Lab(os.environ.get("BLACKLIST_BIN", os.path.join(L.ROOT, "build", "blacklist")))
    try:
        lab.start_redis()
        lab.write_env(IGNORE_PRIVATE_IPS="false", BLACKLIST_REFRESH="scan")
        lab.start_service()
        lab.start_challenge(DIFFICULTY="8")
        access_log = lab.path("logs", "nginx-access.log")
        lab.start_nginx(extra=[("server_name _;",
                                f"server_name _;\n    access_log {access_log} combined;")])
        # The shipped jail, with the lab's log, a short window and the lab's settings file and
        # tool; the lab's addresses are all its own, which fail2ban ignores by default.
        lab.start_fail2ban(f"""[DEFAULT]
ignoreself = false
ignoreip =
backend = polling

[blacklist-scan]
logpath = {access_log}
maxretry = {MAXRETRY}
findtime = 60
bantime = 120
action = blacklist[envfile="{lab.env_file}", blacklistctl="{lab.path('bin/blacklistctl')}"]
""")
    except BaseException:
        lab.close()
        raise


def tearDownModule():
    lab.close()


class Fail2banJail(unittest.TestCase):
    def listed(self, address):
        return lab.redis("EXISTS", "bl:" + address) == "1"

    def test_scanner_is_listed_challenged_and_passes_with_its_cookie(self):
        self.assertEqual(lab.get("nginx", "/", source=SCANNER).status, 200)
        # A few misses stay below the jail's count.
        for i in range(3):
            self.assertEqual(lab.get("nginx", f"/typo{i}", source=HONEST).status, 404)
        for i in range(MAXRETRY + 2):
            self.assertEqual(lab.get("nginx", f"/scan/{i}.php", source=SCANNER).status, 404)

        self.assertTrue(L.eventually(lambda: self.listed(SCANNER), 20),
                        "not listed:\n" + lab.log("fail2ban"))
        ttl = int(lab.redis("TTL", "bl:" + SCANNER))
        self.assertTrue(0 < ttl <= 120, ttl)  # listed for the ban's time, not for ever
        self.assertFalse(self.listed(HONEST))

        # At the service's next refresh (SCAN) the scanner meets the challenge page.
        challenged = lambda: lab.get("nginx", "/", source=SCANNER).return_uri() == "/"  # noqa: E731
        self.assertTrue(L.eventually(challenged, REFRESH_WINDOW), lab.log("service"))
        self.assertEqual(lab.get("nginx", "/", source=HONEST).status, 200)
        stats = lab.redis("INFO", "commandstats")
        self.assertIn("cmdstat_scan:", stats)
        self.assertNotIn("cmdstat_keys:", stats)  # BLACKLIST_REFRESH=scan from the settings file

        cookie = lab.earn_cookie("nginx", source=SCANNER)
        r = lab.get("nginx", "/", [("Cookie", f"{L.COOKIE_NAME}={cookie}")], source=SCANNER)
        self.assertEqual(r.status, 200, r.location)
        self.assertEqual(lab.get("nginx", "/", source=SCANNER).status, 302)

        # Unbanning takes the address off the list.
        lab.fail2ban_client("set", "blacklist-scan", "unbanip", SCANNER)
        self.assertTrue(L.eventually(lambda: not self.listed(SCANNER), 20),
                        lab.log("fail2ban"))


if __name__ == "__main__":
    unittest.main()
