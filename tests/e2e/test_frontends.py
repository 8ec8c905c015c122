"""Apache, nginx and HAProxy in front of the blacklist, with the configurations under deploy/.

One Redis, one socket service (nginx and HAProxy; it also shares its snapshot with the three
in-process front-ends, which decide inside the web server) and Apache's own filter serve all tests;
the tests run in the order of their names, and the fault tests come last because they stop
and restart parts of the lab. Every wait is bounded; the 15-second refresh windows are waited
for once, with all front-ends checked in the same window.
"""

import http.client
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

import lab as L

# The front-ends that decide in the web server, from the snapshot file the service shares.
INPROCESS_FRONTENDS = ("nginx-inprocess", "apache-inprocess", "haproxy-inprocess")
FRONTENDS = ("apache", "nginx", "haproxy", "apache-lua", "haproxy-spoe", *INPROCESS_FRONTENDS)
# The front-ends that ask the socket service over connections they keep.
SOCKET_FRONTENDS = ("nginx", "haproxy", "apache-lua")
LISTED_V4 = "203.0.113.7"
LISTED_V6 = "2001:db8::7"
LISTED_REMOTE = "127.0.0.2"  # a second loopback address as the client's own address
UNLISTED = "198.51.100.1"
# The service runs with IGNORE_PRIVATE_IPS=false, so that a loopback address can stand for a
# client's own address; every request therefore starts its candidate list with it.
HERE = "127.0.0.1"
# With an IPv6 loopback, ::1 is listed and stands for a listed IPv6 client address.
HERE_V6 = "::1"
REFRESH_WINDOW = 15 + 10  # the snapshot refresh interval and a margin for a busy machine
# How old the shared snapshot may get before the in-process front-ends stop using it: above the
# service's refresh interval (15 s), or the file would go stale between two refreshes.
STALE_AFTER = 20
COOKIE_KEY = os.urandom(32)
# The challenge page's work, small enough for Python to do at once.
DIFFICULTY = "8"

lab = None
SETTINGS = {"IGNORE_PRIVATE_IPS": "false", "BLACKLIST_STALE_AFTER": f"{STALE_AFTER}s"}


def setUpModule():
    global lab
    lab = L.Lab(os.environ.get("BLACKLIST_BIN", os.path.join(L.ROOT, "build", "blacklist")))
    try:
        lab.start_redis()
        lab.block(LISTED_V4, LISTED_V6, LISTED_REMOTE, *([HERE_V6] if L.IPV6 else []))
        lab.write_env(**SETTINGS)
        lab.start_service()
        lab.start_challenge(DIFFICULTY=DIFFICULTY)
        lab.start_standin()
        lab.start_apache()
        lab.start_nginx()
        lab.start_haproxy()
        lab.start_apache_lua()
        lab.start_spoa()
        lab.start_haproxy_spoe()
        for fe in INPROCESS_FRONTENDS:
            start(fe)
    except BaseException:
        lab.close()
        raise


def start(fe, *args, **kwargs):
    getattr(lab, "start_" + fe.replace("-", "_"))(*args, **kwargs)


def tearDownModule():
    lab.close()


def xff(value):
    return [("X-Forwarded-For", value)]


COUNTS = ("ok", "block", "not_listed", "cookie_checksum", "cookie_encrypted", "no_snapshot")


def inprocess_counts():
    """The sums over the slots of the counters file beside the snapshot (shared_counters.h): a
    128-byte header, then slots of 128 bytes, each the owner's PID and the counts."""
    with open(lab.snapshot + ".counters", "rb") as f:
        data = f.read()
    magic, _, slots, size, per_slot = struct.unpack_from("=QIIII", data)
    assert magic == 0x31544E43534C4221 and per_slot == len(COUNTS), (magic, per_slot)
    sums = [0] * per_slot
    for i in range(slots):
        counts = struct.unpack_from(f"={per_slot}Q", data, 128 + i * size + 8)
        sums = [a + b for a, b in zip(sums, counts)]
    return dict(zip(COUNTS, sums))


class FrontEnds(unittest.TestCase):
    def assertBlocked(self, fe, path="/", headers=(), source=HERE):
        r = lab.get(fe, path, headers, source)
        self.assertEqual((r.status, r.return_uri()), (302, path),
                         f"{fe} {path} {headers} from {source}: {r.location}")

    def assertPasses(self, fe, path="/", headers=(), source=HERE):
        r = lab.get(fe, path, headers, source)
        self.assertEqual(r.status, 200, f"{fe} {path} {headers} from {source}: {r.location}")
        return r

    def wait_all(self, predicate, what, limit=REFRESH_WINDOW):
        """Waits until predicate(fe) holds for every front-end, all in the same window."""
        pending = set(FRONTENDS)

        def done():
            for fe in list(pending):
                if predicate(fe):
                    pending.discard(fe)
            return not pending
        self.assertTrue(L.eventually(done, limit), f"{what}: still not so for {sorted(pending)}")

    @staticmethod
    def blocked(fe, headers=xff(LISTED_V4)):
        r = lab.get(fe, "/", headers)
        return r.status == 302

    @staticmethod
    def passes(fe, headers=xff(LISTED_V4)):
        r = lab.get(fe, "/", headers)
        # Failing open must not cost more than the front-ends' own time-outs.
        return r.status == 200 and r.elapsed < 2

    def assertFailsOpen(self, fe, headers=xff(LISTED_V4)):
        r = lab.get(fe, "/", headers)
        self.assertTrue(r.status == 200 and r.elapsed < 2,
                        f"{fe}: status {r.status} after {r.elapsed:.3f} s, not a quick pass")

    def test_10_listed_addresses_are_sent_to_the_captcha_page(self):
        blocked = [
            ("remote address", [], LISTED_REMOTE),
            ("only item", xff(LISTED_V4), HERE),
            ("later item", xff(f"{UNLISTED}, {LISTED_V4}"), HERE),
            ("IPv6", xff(LISTED_V6), HERE),
            ("IPv6 in upper case, uncompressed", xff("2001:DB8:0:0:0:0:0:7"), HERE),
            ("IPv4-mapped", xff("::ffff:" + LISTED_V4), HERE),
            ("two header lines", xff(UNLISTED) + xff(LISTED_V4), HERE),
        ] + ([("IPv6 remote address", [], HERE_V6)] if L.IPV6 else [])
        for fe in FRONTENDS:
            with self.subTest(fe, case="unlisted"):
                self.assertPasses(fe, "/", xff(UNLISTED))
            for name, headers, source in blocked:
                with self.subTest(fe, case=name):
                    self.assertBlocked(fe, "/", headers, source)
            with self.subTest(fe, case="return keeps the request URI"):
                self.assertBlocked(fe, "/a/b%20c?x=1&y=%2F&z=a+b", xff(LISTED_V4))
        # The filter's request line separates its fields with "/": one inside X-Forwarded-For
        # must not shift the listed address into another field. (For the socket front-ends
        # the item is just no address.)
        self.assertBlocked("apache", "/", xff(f"{UNLISTED}/{LISTED_V4}"))
        self.assertBlocked("apache", "/", xff(f"{LISTED_V4}/-/a=1"))

    def earn_cookie(self, fe, headers=(), source=HERE):
        """Does what the page's script does, through fe: gets the challenge, does the work and
        posts the answer. Returns the captcha cookie's value that the page sets."""
        back = "/back?x=1&y=%2F"
        r = self.assertPasses(fe, "/captcha?return=" + urllib.parse.quote(back, safe=""),
                              headers, source)
        token, bits = L.challenge_of(r.body)
        # The page's test cookie goes back with the answer, as a browser sends it. Every shipped
        # configuration reports the scheme: on plain HTTP neither cookie is marked Secure.
        test_cookie = r.header("Set-Cookie")
        self.assertNotIn("Secure", test_cookie)
        form = urllib.parse.urlencode({"challenge": token, "nonce": L.solve(token, bits),
                                       "return": back}).encode()
        r = lab.request(fe, "POST", "/captcha/verify", [
            *headers, ("Content-Type", "application/x-www-form-urlencoded"),
            ("Cookie", test_cookie.split(";")[0])], form, source)
        self.assertEqual((r.status, r.location), (303, back), r.body[:300])
        self.assertNotIn("Secure", r.header("Set-Cookie"))
        name, value = r.header("Set-Cookie").split(";")[0].split("=", 1)
        self.assertEqual(name, L.COOKIE_NAME)
        return value

    # The addresses the page binds its cookie to (the connection's address, then X-Forwarded-For
    # exactly as the client sent it), per way of being listed.
    EARN_CASES = [
        ("listed forwarded item", xff(f"{LISTED_V4}, {UNLISTED}"), HERE,
         [HERE, LISTED_V4, UNLISTED]),
        ("listed remote address", [], LISTED_REMOTE, [LISTED_REMOTE]),
    ]

    def test_20_captcha_page_is_never_checked_and_gets_the_client_addresses(self):
        for fe in FRONTENDS:
            for path in ("/captcha", "/captcha/?return=%2F"):
                with self.subTest(fe, path=path):
                    r = self.assertPasses(fe, path, xff(LISTED_V4), LISTED_REMOTE)
                    L.challenge_of(r.body)
            with self.subTest(fe, case="the form is not checked either"):
                r = lab.get(fe, "/captcha/verify?a=1", xff(LISTED_V4), LISTED_REMOTE)
                self.assertEqual((r.status, r.header("Allow")), (405, "POST"))
            for name, headers, source, candidates in self.EARN_CASES:
                with self.subTest(fe, case=name):
                    # A checksum cookie shows the exact list: one address more (an appended
                    # X-Forwarded-For item) and it would never pass the check.
                    value = self.earn_cookie(fe, headers, source)
                    self.assertEqual(value, L.checksum_cookie(candidates, value.split(".")[0]))
                    self.assertPasses(fe, "/", headers + [("Cookie", f"{L.COOKIE_NAME}={value}")],
                                      source)
            with self.subTest(fe, case="only /captcha itself and below it"):
                self.assertBlocked(fe, "/captchas", xff(LISTED_V4))

    def cookie_cases(self, mint):
        good = mint([HERE, LISTED_V4])
        return [
            (True, "valid", [("Cookie", f"{L.COOKIE_NAME}={good}")]),
            (True, "among others", [("Cookie", f"a=1; {L.COOKIE_NAME}={good}; b=2")]),
            (True, "on a second Cookie line", [("Cookie", "a=1"),
                                               ("Cookie", f"{L.COOKIE_NAME}={good}")]),
            (False, "for another address", [("Cookie",
                                             f"{L.COOKIE_NAME}={mint([UNLISTED])}")]),
            (False, "under another name", [("Cookie", f"other={good}")]),
            # Right after a passing cookie: a pooled connection must not lend it to this one.
            (False, "none", []),
        ]

    def check_cookies(self, mint):
        for fe in FRONTENDS:
            for passes, name, cookies in self.cookie_cases(mint):
                with self.subTest(fe, cookie=name):
                    if passes:
                        self.assertPasses(fe, "/", xff(LISTED_V4) + cookies)
                    else:
                        self.assertBlocked(fe, "/", xff(LISTED_V4) + cookies)

    def test_30_checksum_cookie_lets_a_listed_client_pass(self):
        self.check_cookies(L.checksum_cookie)

    def test_40_oversized_cookie_does_not_stop_apaches_filter(self):
        filters = lab.apache_filter_pids()
        self.assertEqual(len(filters), 1)
        for cookies in ([("Cookie", "a=" + "x" * 70000)],
                        [("Cookie", "a=" + "x" * 40000), ("Cookie", "b=" + "y" * 40000)]):
            r = lab.get("apache", "/", xff(LISTED_V4) + cookies)
            self.assertEqual(r.status, 302)
        self.assertEqual(lab.apache_filter_pids(), filters)
        self.assertBlocked("apache", "/", xff(LISTED_V4))
        self.assertPasses("apache", "/", xff(UNLISTED))

    def test_45_filter_without_its_settings_does_not_start(self):
        # Apache gives the filter no environment: without its settings file it would run with
        # an empty checksum secret (anyone could compute a passing cookie) and the default
        # Redis, and with a file that sets no secret likewise. The wrapper refuses with one line
        # instead, and Apache then lets every request pass.
        unreadable = lab.path("etc", "unreadable.env")
        with open(lab.env_file) as f, open(unreadable, "w") as g:
            g.write(f.read())
        # Readable, but with neither cookie secret (and no secret file beside it).
        no_secret = lab.path("etc", "nosecret.env")
        with open(lab.env_file) as f, open(no_secret, "w") as g:
            g.write(f.read().replace(f"CHECKSUM_SECRET={L.SECRET}\n", "CHECKSUM_SECRET=\n"))
        lab.own_files()
        os.chmod(unreadable, 0)
        unreadable_line = ("blacklist-filter: cannot read {} (missing, or not readable by this "
                           "user): not starting")
        for case, env_file, line in (
                ("missing", lab.path("etc", "missing.env"), unreadable_line),
                ("unreadable", unreadable, unreadable_line),
                ("no secret", no_secret, "blacklist-filter: CHECKSUM_SECRET and COOKIE_KEY are "
                 "both empty (set one in " + lab.path("etc", "secret.env") + " or {}): not "
                 "starting")):
            with self.subTest(case):
                try:
                    lab.start_apache(name="apache-noenv", env_file=env_file)
                    self.assertTrue(L.eventually(
                        lambda: not lab.apache_filter_pids("apache-noenv"), 10))
                    self.assertFailsOpen("apache-noenv")
                    lines = [line for line in lab.log("apache-noenv-error").splitlines()
                             if "blacklist-filter:" in line]
                    self.assertEqual(lines, [line.format(env_file)])
                finally:
                    lab.stop("apache-noenv")
                    os.remove(lab.path("logs", "apache-noenv-error.log"))

    def test_47_inprocess_without_library_or_settings_lets_every_request_pass(self):
        # The web server starts all the same, every request passes at once, and the reason is
        # logged once per worker process (HAProxy has one), never once per request or thread.
        empty = lab.path("empty-lib")
        os.makedirs(empty, exist_ok=True)
        lab.own_files()
        cases = (("settings missing", {"settings": lab.path("etc", "missing.env")}),
                 ("library missing", {"lib": empty}))
        for fe in INPROCESS_FRONTENDS:
            for case, kwargs in cases:
                name = fe + "-broken"
                with self.subTest(fe, case=case):
                    try:
                        start(fe, name=name, **kwargs)
                        for _ in range(8):
                            self.assertFailsOpen(name, xff(LISTED_V4))
                        self.assertIsNone(lab.procs[name].poll())
                        lines = lab.error_log(name).count("blacklist check off")
                        limit = len(lab.children(name)) if fe != "haproxy-inprocess" else 1
                        self.assertTrue(1 <= lines <= limit, f"{lines} lines")
                    finally:
                        lab.stop(name)
                        os.remove(lab.path("logs", name + (".log" if fe.startswith("haproxy")
                                                           else "-error.log")))

    def test_48_apache_inprocess_parent_loads_the_library_before_its_children(self):
        # Loaded by the parent, the library's and libcrypto's relocated pages are shared by the
        # children instead of written again in each; a graceful or a full restart loads it anew.
        name = "apache-inprocess-parent"
        try:
            start("apache-inprocess", name=name)
            for sig in (None, signal.SIGUSR1, signal.SIGHUP):
                with self.subTest(restart=sig and sig.name):
                    if sig is not None:
                        old = set(lab.children(name))
                        os.kill(lab.procs[name].pid, sig)
                        self.assertTrue(L.eventually(
                            lambda: lab.children(name) and not old & set(lab.children(name)), 30))
                    with open(f"/proc/{lab.procs[name].pid}/maps") as f:
                        maps = f.read()
                    for library in ("libblacklist_decide.so", "libcrypto.so"):
                        self.assertTrue(library in maps, f"Apache's parent does not map {library}")
                    self.assertTrue(L.eventually(lambda: self.blocked(name), 10))
        finally:
            lab.stop(name)
            os.remove(lab.path("logs", name + "-error.log"))

    def test_50_encrypted_cookie_lets_a_listed_client_pass(self):
        # Switch the lab to encrypted cookies: a new service, and a new filter through
        # Apache's graceful restart, both reading the changed settings file.
        lab.write_env(**SETTINGS, COOKIE_KEY=L.base64.b64encode(COOKIE_KEY).decode())
        lab.stop("service")
        lab.start_service()
        lab.stop("challenge")
        lab.start_challenge(DIFFICULTY=DIFFICULTY)
        lab.stop("spoa")
        lab.start_spoa()
        # The in-process front-ends read the settings file when they start.
        for fe in INPROCESS_FRONTENDS:
            lab.stop(fe)
            start(fe)
        old = lab.apache_filter_pids()
        lab.apache_graceful()
        self.assertTrue(L.eventually(lambda: lab.apache_filter_pids() not in ([], old), 15))
        self.wait_all(self.blocked, "blocked after the restart", limit=15)
        mint = lambda candidates: L.encrypted_cookie(COOKIE_KEY, candidates)  # noqa: E731
        self.check_cookies(mint)
        expired = L.encrypted_cookie(COOKIE_KEY, [HERE, LISTED_V4], expiry=1)
        checksum = L.checksum_cookie([HERE, LISTED_V4])
        for fe in FRONTENDS:
            for name, value in (("expired", expired), ("checksum form", checksum)):
                with self.subTest(fe, cookie=name):
                    self.assertBlocked(fe, "/", xff(LISTED_V4) +
                                       [("Cookie", f"{L.COOKIE_NAME}={value}")])
            # The page now sets encrypted cookies with the same key and secret, bound to the
            # same addresses, expiring after the default 24 hours.
            for name, headers, source, candidates in self.EARN_CASES:
                with self.subTest(fe, case="earned: " + name):
                    value = self.earn_cookie(fe, headers, source)
                    secret, addresses, expiry = L.decrypt_cookie(COOKIE_KEY, value).split("|")
                    self.assertEqual((secret, addresses.split(",")), (L.SECRET, candidates))
                    self.assertAlmostEqual(int(expiry), time.time() + 86400, delta=60)
                    self.assertPasses(fe, "/", headers + [("Cookie", f"{L.COOKIE_NAME}={value}")],
                                      source)

    def test_55_hanging_service_times_out_and_leaves_no_late_answer_behind(self):
        # While the service hangs, the socket front-ends give up after their time-out and let
        # the request pass. The answer to a listed request arrives later on its connection: had
        # that connection gone back to the pool, the unlisted requests in flight when the
        # service resumes would read that "BLOCK" instead of their own answer.
        socket_fes = SOCKET_FRONTENDS
        service = lab.procs["service"]
        service.send_signal(signal.SIGSTOP)
        try:
            for fe in socket_fes:
                for _ in range(4):
                    with self.subTest(fe, case="hanging"):
                        self.assertFailsOpen(fe)
            with ThreadPoolExecutor(8) as pool:
                inflight = [(fe, pool.submit(lab.get, fe, "/", xff(UNLISTED)))
                            for fe in socket_fes for _ in range(4)]
                time.sleep(0.05)
                service.send_signal(signal.SIGCONT)
                for fe, response in inflight:
                    with self.subTest(fe, case="in flight when the service resumes"):
                        self.assertEqual(response.result().status, 200)
        finally:
            service.send_signal(signal.SIGCONT)
        for fe in socket_fes:
            for _ in range(4):
                with self.subTest(fe, case="after"):
                    self.assertPasses(fe, "/", xff(UNLISTED))
                    self.assertBlocked(fe, "/", xff(LISTED_V4))

    def test_57_hanging_agent_times_out(self):
        # HAProxy gives up on a stopped agent after "timeout processing" and the request
        # passes; ACKs are matched to their request, so once the agent resumes every request
        # gets its own answer.
        agent = lab.procs["spoa"]
        agent.send_signal(signal.SIGSTOP)
        try:
            for _ in range(4):
                self.assertFailsOpen("haproxy-spoe")
            with ThreadPoolExecutor(8) as pool:
                inflight = [pool.submit(lab.get, "haproxy-spoe", "/", xff(UNLISTED))
                            for _ in range(8)]
                time.sleep(0.05)
                agent.send_signal(signal.SIGCONT)
                for response in inflight:
                    self.assertEqual(response.result().status, 200)
        finally:
            agent.send_signal(signal.SIGCONT)
        self.assertTrue(L.eventually(lambda: self.blocked("haproxy-spoe"), 10))
        for _ in range(4):
            self.assertPasses("haproxy-spoe", "/", xff(UNLISTED))
            self.assertBlocked("haproxy-spoe", "/", xff(LISTED_V4))

    def test_58_inprocess_decisions_counted_beside_the_snapshot(self):
        # The web servers' own processes count each answer, and each pass by its reason, in the
        # counters file that the service made beside the snapshot.
        for fe in INPROCESS_FRONTENDS:
            self.assertTrue(L.eventually(lambda: self.blocked(fe), REFRESH_WINDOW))
        before = inprocess_counts()
        for fe in INPROCESS_FRONTENDS:
            for _ in range(2):
                self.assertBlocked(fe, "/", xff(LISTED_V4))
            self.assertPasses(fe, "/", xff(UNLISTED))
        after = inprocess_counts()
        n = len(INPROCESS_FRONTENDS)
        self.assertEqual({k: after[k] - before[k] for k in after},
                         {"ok": n, "block": 2 * n, "not_listed": n, "cookie_checksum": 0,
                          "cookie_encrypted": 0, "no_snapshot": 0})

    def test_60_service_killed_then_started_again(self):
        # The socket front-ends pass every request while the service is gone, with one error
        # line per request, and block again once it is back, without being touched.
        os.kill(lab.procs["service"].pid, signal.SIGKILL)
        lab.procs["service"].wait(10)
        logs = {"nginx": "nginx-error", "apache-lua": "apache-lua-error"}
        errors = {fe: lab.log(log).count("blacklist check failed") for fe, log in logs.items()}
        for fe in SOCKET_FRONTENDS:
            with self.subTest(fe):
                for _ in range(3):
                    self.assertFailsOpen(fe)
        for fe, log in logs.items():
            with self.subTest(fe, case="one error line per request"):
                self.assertEqual(lab.log(log).count("blacklist check failed"), errors[fe] + 3)
        self.assertIn("blacklist check failed", lab.log("haproxy"))
        lab.stop("service")
        lab.start_service()
        for fe in SOCKET_FRONTENDS:
            with self.subTest(fe, case="back"):
                self.assertTrue(L.eventually(lambda: self.blocked(fe), 15))

        # The agent: HAProxy passes every request while it is gone and uses it again once it
        # is back.
        os.kill(lab.procs["spoa"].pid, signal.SIGKILL)
        lab.procs["spoa"].wait(10)
        for _ in range(3):
            self.assertFailsOpen("haproxy-spoe")
        lab.stop("spoa")
        lab.start_spoa()
        self.assertTrue(L.eventually(lambda: self.blocked("haproxy-spoe"), 15))

        # Apache's filter: Apache passes every request once it is gone, until a graceful
        # restart starts a new one.
        for pid in lab.apache_filter_pids():
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(L.eventually(lambda: self.passes("apache"), 10))
        self.assertFailsOpen("apache")
        lab.apache_graceful()
        self.assertTrue(L.eventually(lambda: self.blocked("apache"), 15))

    def test_62_inprocess_keeps_blocking_without_the_service_until_stale(self):
        # The file stays when the service stops: the in-process front-ends go on deciding from it
        # until it is older than BLACKLIST_STALE_AFTER, then pass everything; a new service
        # brings blocking back without touching the web servers.
        self.assertTrue(L.eventually(lambda: all(self.blocked(fe) for fe in INPROCESS_FRONTENDS),
                                     REFRESH_WINDOW))
        lab.stop("service")
        try:
            written = os.stat(lab.snapshot).st_mtime  # the last refresh
            while time.time() - written < STALE_AFTER - 1:
                for fe in INPROCESS_FRONTENDS:
                    with self.subTest(fe, case="stopped, not stale yet"):
                        self.assertBlocked(fe, "/", xff(LISTED_V4))
                        self.assertPasses(fe, "/", xff(UNLISTED))
                time.sleep(1)
            for fe in INPROCESS_FRONTENDS:
                with self.subTest(fe, case="stale"):
                    limit = max(1, written + STALE_AFTER + 5 - time.time())
                    self.assertTrue(L.eventually(lambda: self.passes(fe), limit))
                    self.assertFailsOpen(fe, xff(LISTED_V6))
                    self.assertIsNone(lab.procs[fe].poll())
        finally:
            lab.start_service()
        for fe in INPROCESS_FRONTENDS:
            with self.subTest(fe, case="service back"):
                self.assertTrue(L.eventually(lambda: self.blocked(fe), REFRESH_WINDOW))

    def test_63_inprocess_corrupt_snapshot_lets_requests_pass(self):
        # A file cut short under the running web servers, and web servers started on an empty,
        # a truncated or a scrambled file: every request passes and no web server stops.
        lab.stop("service")
        try:
            with open(lab.snapshot, "rb") as f:
                good = f.read()
            self.assertGreater(len(good), 0)
            os.truncate(lab.snapshot, len(good) // 2)
            for fe in INPROCESS_FRONTENDS:
                with self.subTest(fe, case="truncated in place"):
                    for _ in range(4):
                        self.assertFailsOpen(fe, xff(LISTED_V4))
                    self.assertIsNone(lab.procs[fe].poll())
            for case, data in (("empty", b""), ("truncated", good[:len(good) // 2]),
                               ("scrambled", good[:16] + os.urandom(len(good) - 16))):
                replacement = lab.snapshot + ".new"
                with open(replacement, "wb") as f:
                    f.write(data)
                os.replace(replacement, lab.snapshot)
                lab.own_files()
                for fe in INPROCESS_FRONTENDS:
                    with self.subTest(fe, case="started on " + case):
                        lab.stop(fe)
                        start(fe)
                        for _ in range(4):
                            self.assertFailsOpen(fe, xff(LISTED_V4))
                        self.assertIsNone(lab.procs[fe].poll())
        finally:
            lab.start_service()
        for fe in INPROCESS_FRONTENDS:
            with self.subTest(fe, case="a good file again"):
                self.assertTrue(L.eventually(lambda: self.blocked(fe), REFRESH_WINDOW))

    def test_64_inprocess_snapshot_replaced_every_100_ms_under_load(self):
        # The service's own files, put in place as it does every 100 ms while 8 clients ask each
        # in-process front-end in turn: every answer is the one both files give, no web server
        # process dies, the readers let the old files go, and the last file is obeyed.
        churned = "192.0.2.44"  # unlisted until the last file
        self.assertTrue(L.eventually(lambda: all(self.blocked(fe) for fe in INPROCESS_FRONTENDS),
                                     REFRESH_WINDOW))
        cookie = self.earn_cookie(INPROCESS_FRONTENDS[0], xff(LISTED_V4))
        cases = [  # (what, headers, source, blocked)
            ("listed", xff(LISTED_V4), HERE, True),
            ("listed IPv6", xff(LISTED_V6), HERE, True),
            ("listed remote address", [], LISTED_REMOTE, True),
            ("unlisted", xff(churned), HERE, False),
            ("listed with a cookie", xff(LISTED_V4) + [("Cookie", f"{L.COOKIE_NAME}={cookie}")],
             HERE, False),
        ]
        added = []

        def published(*addresses):
            """The file the service writes with these addresses listed as well."""
            lab.block(*addresses)
            added.extend(addresses)
            lab.start_service()
            self.assertTrue(L.eventually(lambda: all(
                self.blocked(fe, xff(a)) for fe in INPROCESS_FRONTENDS for a in addresses), 10))
            lab.stop("service")
            with open(lab.snapshot, "rb") as f:
                return f.read()

        generation = [1 << 32]

        def replace(data):
            """Puts a copy of data at the path, fresh, as the service does: a new file renamed
            over it, then the mark in the old one through a descriptor opened before."""
            data = bytearray(data)
            generation[0] += 1
            struct.pack_into("=IIQq", data, 16, 0, struct.unpack_from("=I", data, 20)[0],
                             generation[0], time.time_ns())
            temp = lab.snapshot + ".e2e"
            with open(temp, "wb") as f:
                f.write(data)
            os.chmod(temp, 0o640)
            if lab.run_as:
                os.chown(temp, *[L.pwd.getpwnam(L.TEST_USER)[i] for i in (2, 3)])
            old = os.open(lab.snapshot, os.O_RDWR)
            try:
                os.rename(temp, lab.snapshot)
                os.pwrite(old, struct.pack("=I", 1), 16)
            finally:
                os.close(old)

        lab.stop("service")
        try:
            with open(lab.snapshot, "rb") as f:
                first = f.read()
            second = published("203.0.113.99")  # an address no request here carries
            last = published(churned)
            lab.unblock(*added)
            added.clear()
            replace(first)

            stop = threading.Event()
            replaced = [0]
            writer_errors = []

            def churn():
                try:
                    while not stop.wait(0.1):
                        replace((first, second)[replaced[0] % 2])
                        replaced[0] += 1
                except Exception as e:  # noqa: BLE001 - reported by the test below
                    writer_errors.append(repr(e))

            def load(fe, until):
                # Kept-alive connections, one per source address, opened again when the server
                # closes one: a new connection per request would run through the ephemeral ports.
                conns, answers, wrong = {}, 0, []
                try:
                    while time.monotonic() < until:
                        for what, headers, source, blocked in cases:
                            try:
                                r = keep_alive_get(conns, fe, headers, source)
                                right = (r.status == 302 and r.getheader("Location", "")
                                         .startswith("/captcha?return=%2F") if blocked
                                         else r.status == 200)
                                got = f"{r.status} {r.getheader('Location')}"
                            except (OSError, http.client.HTTPException) as e:
                                right, got = False, repr(e)
                            answers += 1
                            if not right:
                                wrong.append(f"{what}: {got}")
                finally:
                    for conn in conns.values():
                        conn.close()
                return answers, wrong

            logged = {fe: len(lab.error_log(fe)) for fe in INPROCESS_FRONTENDS}
            workers = {fe: lab.children(fe) for fe in INPROCESS_FRONTENDS}
            writer = threading.Thread(target=churn)
            writer.start()
            try:
                for fe in INPROCESS_FRONTENDS:
                    before = replaced[0]
                    with ThreadPoolExecutor(8) as pool:
                        until = time.monotonic() + 5
                        results = [f.result() for f in
                                   [pool.submit(load, fe, until) for _ in range(8)]]
                    answers = sum(n for n, _ in results)
                    wrong = [w for _, ws in results for w in ws]
                    with self.subTest(fe):
                        self.assertEqual(wrong[:5], [], f"{len(wrong)} of {answers} wrong")
                        self.assertGreater(answers, 100)
                        self.assertGreater(replaced[0] - before, 25)
            finally:
                stop.set()
                writer.join(10)
            self.assertEqual(writer_errors, [])

            replace(last)
            for fe in INPROCESS_FRONTENDS:
                with self.subTest(fe, case="the last file"):
                    self.assertTrue(L.eventually(lambda: self.blocked(fe, xff(churned)), 2))
                    self.assertBlocked(fe, "/", xff(LISTED_V4))
                    self.assertIsNone(lab.procs[fe].poll())
                    # Apache may start and stop children with the load; nginx's workers and
                    # HAProxy's one process must be the same.
                    if fe != "apache-inprocess":
                        self.assertEqual(lab.children(fe), workers[fe])
                    self.assertIsNone(re.search(r"signal|Segmentation|core dump",
                                                lab.error_log(fe)[logged[fe]:]))
                    # Each process maps the file it reads now, and at most one or two replaced
                    # ones that it has not yet let go.
                    for pid in [lab.procs[fe].pid, *lab.children(fe)]:
                        with open(f"/proc/{pid}/maps") as f:
                            maps = f.read().count(lab.snapshot)
                        self.assertLessEqual(maps, 3, f"process {pid}")
        finally:
            if added:
                lab.unblock(*added)
            lab.start_service()
        for fe in INPROCESS_FRONTENDS:
            with self.subTest(fe, case="the service's file again"):
                self.assertTrue(L.eventually(lambda: self.blocked(fe), REFRESH_WINDOW))
                self.assertTrue(L.eventually(lambda: self.passes(fe, xff(churned)), 5))

    def test_65_service_restarted_between_requests(self):
        # The connections that nginx and mod_lua keep lead to the old service: the first check
        # on each fails once the service has restarted. Each must be tried again on a fresh
        # connection, so that no request passes unchecked.
        fes = ("nginx", "apache-lua")
        with ThreadPoolExecutor(8) as pool:
            warm = [(fe, pool.submit(lab.get, fe, "/", xff(LISTED_V4)))
                    for fe in fes for _ in range(8)]
            for fe, response in warm:
                self.assertEqual(response.result().status, 302, fe)
        errors = {fe: lab.log(fe + "-error").count("blacklist check failed") for fe in fes}
        lab.stop("service")
        lab.start_service()
        self.assertTrue(L.eventually(lambda: lab.ask_service(LISTED_V4) == "BLOCK", 10))
        for fe in fes:
            for i in range(8):
                with self.subTest(fe, request=i):
                    self.assertBlocked(fe, "/", xff(LISTED_V4))
            with self.subTest(fe, case="no error line"):
                self.assertEqual(lab.log(fe + "-error").count("blacklist check failed"),
                                 errors[fe])

    def test_66_nginx_retries_a_connection_that_died_in_the_pool(self):
        # nginx drops a pooled connection when the service closes it, unless the closing and the
        # next request reach the worker together: then the request takes the dead connection.
        # The workers are held while the request arrives and the service restarts, so that
        # both are waiting for the worker, the request first.
        conn = http.client.HTTPConnection("127.0.0.1", lab.ports["nginx"], timeout=10)
        try:
            headers = dict(xff(LISTED_V4))
            conn.request("GET", "/", headers=headers)
            first = conn.getresponse()
            first.read()
            self.assertEqual(first.status, 302)
            errors = len(lab.log("nginx-error"))
            workers = lab.children("nginx")
            for pid in workers:
                os.kill(pid, signal.SIGSTOP)
            try:
                conn.request("GET", "/", headers=headers)
                lab.stop("service")
                lab.start_service()
                self.assertTrue(L.eventually(lambda: lab.ask_service(LISTED_V4) == "BLOCK", 10))
            finally:
                for pid in workers:
                    os.kill(pid, signal.SIGCONT)
            self.assertEqual(conn.getresponse().status, 302)
            self.assertNotIn("blacklist check failed", lab.log("nginx-error")[errors:])
        finally:
            conn.close()

    def test_70_redis_stopped_then_back(self):
        # Redis gone: the snapshots keep blocking until their next refresh, then every request
        # passes, within the deadlines, and the front-ends stay up.
        lab.stop("redis")
        self.wait_all(self.passes, "passing without Redis")
        for fe in FRONTENDS:
            with self.subTest(fe):
                self.assertFailsOpen(fe, xff(LISTED_V6))
                self.assertIsNone(lab.procs[fe].poll())
        # Back, with its data: blocking returns at the first refresh after that.
        lab.start_redis()
        self.wait_all(self.blocked, "blocked again after Redis came back")

    def test_80_every_front_end_passes_the_page_only_whole_requests(self):
        # A page with a 1 s request deadline, and clients that take 4 s over one request: half
        # for the headers, half for the body. A front-end that buffers the whole request passes
        # it on at once and the page answers it; one that passed the body on as it comes would
        # keep the page's connection open for 2 s, and the page would close it (HAProxy does
        # that without "option http-buffer-request": a 502).
        lab.stop("challenge")
        logged = len(lab.log("challenge"))
        lab.start_challenge(DIFFICULTY=DIFFICULTY, REQUEST_TIMEOUT="1s")
        try:
            with ThreadPoolExecutor(len(FRONTENDS)) as pool:
                answers = {fe: pool.submit(slow_post, fe, b"challenge=x&nonce=1&return=%2F", 4)
                           for fe in FRONTENDS}
                for fe, answer in answers.items():
                    with self.subTest(fe):
                        status, text = answer.result()
                        self.assertEqual(status, 400, text[:300])
                        self.assertIn(b"not from this site", text)
            self.assertNotIn("whose request took longer", lab.log("challenge")[logged:])
        finally:
            lab.stop("challenge")
            lab.start_challenge(DIFFICULTY=DIFFICULTY)


def keep_alive_get(conns, fe, headers, source):
    """A GET of / through fe from source on the connection kept in conns for source; one that
    the server closed while it was idle is opened again once."""
    for attempt in (0, 1):
        conn = conns.get(source)
        reused = conn is not None
        if conn is None:
            conn = conns[source] = http.client.HTTPConnection(
                "127.0.0.1", lab.ports[fe], timeout=5, source_address=(source, 0))
        try:
            conn.request("GET", "/", headers=dict(headers))
            r = conn.getresponse()
            r.read()
            if r.will_close:
                conns.pop(source).close()
            return r
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            conns.pop(source).close()
            if not reused or attempt:
                raise
    raise AssertionError("not reached")


def slow_post(fe, body, seconds):
    """A POST of a form to /captcha/verify through fe from a slow client: the headers in pieces
    over half of seconds, then the body in pieces over the other half. Returns the status (-1
    for none) and the whole answer."""
    head = (f"POST /captcha/verify HTTP/1.1\r\nHost: localhost\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    parts = [[head[i:i + 16] for i in range(0, len(head), 16)],
             [body[i:i + 3] for i in range(0, len(body), 3)]]
    answer = b""
    with socket.create_connection(("127.0.0.1", lab.ports[fe]), timeout=30) as s:
        try:
            for pieces in parts:
                for piece in pieces:
                    s.sendall(piece)
                    time.sleep(seconds / 2 / len(pieces))
        except OSError:
            pass  # the front-end answered and closed before the end: read what it said
        try:
            while chunk := s.recv(65536):
                answer += chunk
        except OSError:
            pass
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    return (int(m.group(1)) if m else -1), answer


if __name__ == "__main__":
    unittest.main()
