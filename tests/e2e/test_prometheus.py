"""A real Prometheus scraping the service, the offload agent and the challenge page, with the
shipped scrape configuration and alert rules (every "for:" shortened to a second).

The service runs in socket mode with its metrics endpoint on a loopback port and shares its
snapshot (so the in-process counters are there too); the agent and the challenge page serve
theirs through -metrics-listen. Answers sent to the service must show in Prometheus as counted;
then Redis stops, and the service must say, and Prometheus alert, that it no longer enforces and
fails open.
The tests run in the order of their names: the last one stops Redis.
"""

import ctypes
import json
import os
import socket
import subprocess
import unittest

import lab as L

LISTED = "203.0.113.7"
UNLISTED = "198.51.100.1"
# The snapshot is refreshed every 15 s and counts as current for two intervals; a failed refresh
# may come up to one interval after Redis stops. Margin for a busy machine.
NOT_ENFORCING_WITHIN = 2 * 15 + 20
# Prometheus scrapes every second: a change shows in a few.
SCRAPED_WITHIN = 15

lab = None
metrics = {}  # job: host:port of its /metrics


def setUpModule():
    global lab
    lab = L.Lab(os.environ.get("BLACKLIST_BIN", os.path.join(L.ROOT, "build", "blacklist")))
    try:
        for job in ("blacklist", "blacklist-spoa", "blacklist-challenge"):
            metrics[job] = f"127.0.0.1:{L.free_port()}"
        lab.start_redis()
        lab.block(LISTED)
        lab.write_env()
        lab.start_service(dropin={"BLACKLIST_METRICS_LISTEN": metrics["blacklist"]})
        lab.start_spoa(extra=["-metrics-listen", metrics["blacklist-spoa"]])
        lab.start_challenge(extra=["-metrics-listen", metrics["blacklist-challenge"]])
        # The first refresh has read the blacklist.
        if not L.eventually(lambda: lab.ask_service(LISTED) == "BLOCK", 10):
            raise RuntimeError("the service does not block:\n" + lab.log("service"))
        lab.start_prometheus(metrics)
    except BaseException:
        lab.close()
        raise


def tearDownModule():
    lab.close()


def ask(xffs):
    """The service's answers to one request per X-Forwarded-For, on one connection."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(lab.service_sock)
        s.sendall(b"".join(json.dumps({"ip": "", "xff": x, "cookies": ""}).encode() + b"\n"
                           for x in xffs))
        data = b""
        while data.count(b"\n") < len(xffs):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    return data.decode().split()


def value(expr):
    """The one value of a query, None when it has no series."""
    result = lab.query(expr)
    assert len(result) <= 1, result
    return result[0][1] if result else None


def counted(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


class Prometheus(unittest.TestCase):
    def assertEventually(self, condition, limit, what):
        last = []

        def check():
            last[:] = [condition()]
            return last[0]
        self.assertTrue(L.eventually(check, limit, 0.5), f"{what}; last seen: {last}")

    def test_10_every_program_is_scraped_and_every_rule_evaluates(self):
        # A GET of the page, so that its counters have something to show.
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(lab.challenge_sock)
            s.sendall(b"GET /captcha?return=%2F HTTP/1.0\r\n\r\n")
            self.assertTrue(s.recv(16).startswith(b"HTTP/1.1 200"))
        for job in metrics:
            with self.subTest(job):
                self.assertEventually(lambda: value(f'up{{job="{job}"}}') == 1, SCRAPED_WITHIN,
                                      f"{job} is not up")
                self.assertEqual(value(f'count(blacklist_build_info{{job="{job}"}})'), 1)
                # Prometheus accepts more than the format allows: its linter reads the text as
                # served.
                _, text = L.Lab.http_get(metrics[job], "/metrics")
                lint = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                      capture_output=True)
                self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        self.assertEventually(
            lambda: (value('blacklist_challenge_pages_total{job="blacklist-challenge"}') or 0) >= 1,
            SCRAPED_WITHIN, "the challenge page served no page")
        # Every rule has been evaluated against the real series without an error (a vector
        # match that finds duplicates, say, is an error only with real labels).
        def rules():
            return {r["name"]: (r["health"], r.get("lastError", ""))
                    for g in lab.prometheus_api("rules")["groups"] for r in g["rules"]}
        L.eventually(lambda: all(h == "ok" for h, _ in rules().values()), SCRAPED_WITHIN)
        health = rules()
        self.assertEqual(len(health), 6, health)
        self.assertEqual([n for n, (h, _) in health.items() if h != "ok"], [], health)

    def test_20_answers_are_counted(self):
        # The endpoint's own figures before, so that the lab's start-up checks are not counted.
        before = L.scrape(metrics["blacklist"])
        block = counted(before, "blacklist_requests_total", path="socket", verdict="block")
        ok = counted(before, "blacklist_requests_total", path="socket", verdict="ok")
        self.assertEqual(ask([LISTED] * 3 + [UNLISTED] * 5), ["BLOCK"] * 3 + ["OK"] * 5)
        for verdict, expected in (("block", block + 3), ("ok", ok + 5)):
            with self.subTest(verdict):
                self.assertEventually(
                    lambda: value(f'blacklist_requests_total{{job="blacklist",path="socket",'
                                  f'verdict="{verdict}"}}') == expected,
                    SCRAPED_WITHIN, f"{verdict} answers not counted as {expected}")
        self.assertEqual(value('blacklist_enforcing{job="blacklist"}'), 1)
        self.assertEqual(L.Lab.http_get(metrics["blacklist"], "/healthz"), (200, "enforcing\n"))

        # Decisions inside a web server count in the file beside the snapshot; the service's
        # endpoint exports them. The library itself, loaded here as a web server loads it.
        library = L.decide_library(lab.built("libblacklist_decide.so"))
        error = ctypes.create_string_buffer(256)
        decider = library.bl_open(lab.env_file.encode(), error, len(error))
        self.assertTrue(decider, error.value)
        try:
            def decide(address):
                a = address.encode()
                return library.bl_decide(decider, a, len(a), None, 0, None, 0).decode()
            self.assertTrue(L.eventually(lambda: decide(LISTED) == "BLOCK", 10))
            before = L.scrape(metrics["blacklist"])
            self.assertEqual([decide(a) for a in [LISTED] * 2 + [UNLISTED] * 4],
                             ["BLOCK"] * 2 + ["OK"] * 4)
        finally:
            library.bl_close(decider)
        for verdict, n in (("block", 2), ("ok", 4)):
            expected = counted(before, "blacklist_requests_total", path="inprocess",
                               verdict=verdict) + n
            with self.subTest("inprocess " + verdict):
                self.assertEventually(
                    lambda: value(f'blacklist_requests_total{{job="blacklist",path="inprocess",'
                                  f'verdict="{verdict}"}}') == expected,
                    SCRAPED_WITHIN, f"in-process {verdict} answers not counted as {expected}")
        self.assertEqual(lab.firing("BlacklistNotEnforcing"), [])

    def test_90_redis_stopped_the_service_says_it_no_longer_enforces_and_fails_open(self):
        lab.stop("redis")
        # It fails open: the listed address passes once the snapshot is gone.
        self.assertEventually(lambda: ask([LISTED, UNLISTED]) == ["OK", "OK"],
                              NOT_ENFORCING_WITHIN, "still blocking without Redis")
        for job in ("blacklist", "blacklist-spoa"):
            with self.subTest(job):
                self.assertEventually(lambda: value(f'blacklist_enforcing{{job="{job}"}}') == 0,
                                      NOT_ENFORCING_WITHIN, f"{job} still says it enforces")
                self.assertEventually(
                    lambda: [a["job"] for a in lab.firing("BlacklistNotEnforcing")
                             if a["job"] == job] == [job],
                    SCRAPED_WITHIN, f"no BlacklistNotEnforcing alert for {job}")
        # Its answers since are fail-opens, more than the rule's share of them.
        self.assertEventually(
            lambda: (value('blacklist_passes_total{job="blacklist",reason="no_snapshot"}')
                     or 0) >= 2, SCRAPED_WITHIN, "no pass counted as made without a snapshot")
        self.assertEventually(
            lambda: [a["job"] for a in lab.firing("BlacklistFailOpenHigh")] == ["blacklist"],
            SCRAPED_WITHIN, "no BlacklistFailOpenHigh alert for the service")
        status, reason = L.Lab.http_get(metrics["blacklist"], "/healthz")
        self.assertEqual(status, 503, reason)
        self.assertTrue(reason.startswith("not enforcing"), reason)
        self.assertEqual(reason.count("\n"), 1, reason)
        self.assertGreaterEqual(
            value('blacklist_refreshes_total{job="blacklist",result="failed"}') or 0, 1)


if __name__ == "__main__":
    unittest.main()
