"""The challenge page in a real browser: headless Chromium, driven by Selenium, through nginx with
the shipped configuration, the real decision service, the real challenge page and Redis.

The browser connects from 127.0.0.1. The lab of this file runs the service with
IGNORE_PRIVATE_IPS=false, so that this loopback address stands for the client's own address, and
in direct mode (CACHED=false), so that listing and unlisting it takes effect at once. The
challenge runs at its default difficulty.
"""

import base64
import os
import tempfile
import time
import unittest
import urllib.parse

import lab as L

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
HERE = "127.0.0.1"
# A host name that the browsers resolve to HERE. Unlike 127.0.0.1 and localhost, a page from it
# over plain HTTP is no secure context, as for any real site: a Secure cookie from it is dropped.
SITE = "blacklist.test"
NOSCRIPT_WAIT = 2  # seconds; the default 5 would only make the test longer
# Generous bounds for a busy machine; a solve takes about a second.
SOLVE_LIMIT = 60

# The site's pages (served as plain text), by path, and what each shows.
PAGES = {"page": "the page behind the check\n", "other": "another page\n"}

lab = None
drivers = {}  # one browser with JavaScript and one without, started when first needed


def setUpModule():
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        raise unittest.SkipTest(f"Chromium is not installed ({CHROMIUM}, {CHROMEDRIVER}): "
                                "apt-get install chromium chromium-driver python3-selenium")
    global lab
    lab = L.Lab(os.environ.get("BLACKLIST_BIN", os.path.join(L.ROOT, "build", "blacklist")))
    try:
        lab.start_redis()
        for name in PAGES:
            with open(lab.path("www", name), "w") as f:
                f.write(PAGES[name])
        lab.own_files()
        start_programs()
        # The shipped 200 ms for the check, on a machine slow enough to miss it (sanitizer
        # builds), would let a listed browser pass: this file is about the challenge.
        lab.start_nginx(extra=[("timeout = 200,", "timeout = 2000,")])
    except BaseException:
        lab.close()
        raise


def tearDownModule():
    for d in drivers.values():
        d.quit()
    drivers.clear()
    if lab:
        lab.close()


def start_programs(challenge=(), **cookie_settings):
    """(Re)starts the service and the challenge page with the same cookie settings, and the
    challenge page with the (name, value) settings in challenge."""
    lab.write_env(IGNORE_PRIVATE_IPS="false", CACHED="false", TIMEOUT="500ms", **cookie_settings)
    for name in ("service", "challenge"):
        lab.stop(name)
    lab.start_service()
    lab.start_challenge(NOSCRIPT_WAIT=f"{NOSCRIPT_WAIT}s", **dict(challenge))


def browser(javascript=True):
    """A fresh headless Chromium with a profile of its own, which the caller quits."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="chromium-", dir=lab.dir)
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--no-first-run", "--user-data-dir=" + profile,
                f"--host-resolver-rules=MAP {SITE} {HERE}"):
        o.add_argument(arg)
    if not javascript:
        o.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)
    driver.set_page_load_timeout(30)
    # Every visit must reach nginx: a page from the cache would pass without any check.
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    return driver


def url(path, host=HERE):
    return f"http://{host}:{lab.ports['nginx']}{path}"


def where(driver):
    parts = urllib.parse.urlsplit(driver.current_url)
    return parts.path + ("?" + parts.query if parts.query else "")


def captcha_cookie(driver):
    values = [c for c in driver.get_cookies() if c["name"] == L.COOKIE_NAME]
    return values[0] if values else None


def wait_for(driver, path, limit):
    """Waits until the browser shows the site's page at path; returns the seconds it took."""
    text = PAGES[urllib.parse.urlsplit(path).path.lstrip("/")].strip()
    start = time.monotonic()
    ok = L.eventually(lambda: where(driver) == path and text in driver.page_source, limit, 0.05)
    if not ok:
        raise AssertionError(f"still on {where(driver)} after {limit}s: "
                             f"{driver.page_source[:500]}")
    return time.monotonic() - start


class Browser(unittest.TestCase):
    def tearDown(self):
        if HERE in lab.blocked:
            lab.unblock(HERE)

    def open(self, javascript=True):
        """The browser, without cookies: as good as a new one for this site."""
        if javascript not in drivers:
            drivers[javascript] = browser(javascript)
        drivers[javascript].execute_cdp_cmd("Network.clearBrowserCookies", {})
        return drivers[javascript]

    def block_here(self):
        """Lists the browser's address; the listing counts at once (direct mode)."""
        lab.block(HERE)
        self.assertChallenged()

    def assertChallenged(self):
        # Without a cookie the listed browser's address is sent to the challenge.
        r = lab.get("nginx", "/page?x=1")
        self.assertEqual((r.status, r.return_uri()), (302, "/page?x=1"))

    def assertCookiePasses(self, cookie):
        r = lab.get("nginx", "/page?x=1", [("Cookie", f"{cookie['name']}={cookie['value']}")])
        self.assertEqual(r.status, 200)

    def test_listed_browser_solves_the_challenge_by_itself(self):
        key = base64.b64encode(os.urandom(32)).decode()
        for form, settings in (("checksum", {}), ("encrypted", {"COOKIE_KEY": key})):
            with self.subTest(form):
                start_programs(**settings)
                self.block_here()
                driver = self.open()
                driver.get(url("/page?x=1"))
                wait_for(driver, "/page?x=1", SOLVE_LIMIT)
                cookie = captcha_cookie(driver)
                self.assertIsNotNone(cookie, "back on the page without the challenge's cookie")
                self.assertTrue(cookie["httpOnly"])
                if form == "encrypted":
                    plain = L.decrypt_cookie(base64.b64decode(key), cookie["value"])
                    self.assertEqual(plain.split("|")[:2], [L.SECRET, HERE])
                else:
                    ts = cookie["value"].split(".")[0]
                    self.assertEqual(cookie["value"], L.checksum_cookie([HERE], ts))
                self.assertCookiePasses(cookie)
                # Later requests pass with that cookie: no new challenge, no new cookie.
                for path in ("/other", "/page?x=1"):
                    driver.get(url(path))
                    wait_for(driver, path, 10)
                self.assertEqual(captcha_cookie(driver)["value"], cookie["value"])
                self.assertChallenged()  # still listed: the cookie is what lets it pass
                lab.unblock(HERE)

    def test_listed_browser_under_a_host_name_passes_over_plain_http(self):
        # The shipped nginx site is plain HTTP and tells the page so: its cookies are not
        # marked Secure, and the browser keeps them.
        start_programs()
        self.block_here()
        driver = self.open()
        driver.get(url("/page?x=1", SITE))
        wait_for(driver, "/page?x=1", SOLVE_LIMIT)
        cookie = captcha_cookie(driver)
        self.assertIsNotNone(cookie, "back on the page without the challenge's cookie")
        self.assertFalse(cookie["secure"])
        self.assertCookiePasses(cookie)

    def test_browser_that_drops_the_cookie_is_told_so_instead_of_going_round(self):
        # A front-end that reports no scheme: the page keeps its cookies Secure, which the
        # browser drops on plain HTTP. It would be sent from the page to the block and back for
        # ever; the page's test cookie is missing from the answer, so it gets a page that says
        # so, stays there, and the operator a line in the log.
        start_programs(challenge={"PROTO_HEADER": "X-Not-Sent"})
        self.block_here()
        logged = len(lab.log("challenge"))
        driver = self.open()
        driver.get(url("/page?x=1", SITE))
        told = lambda: "did not keep this site" in driver.page_source  # noqa: E731
        self.assertTrue(L.eventually(told, SOLVE_LIMIT, 0.1), driver.page_source[:500])
        self.assertEqual(where(driver), "/captcha/verify")
        time.sleep(2)  # nothing on that page moves on by itself
        self.assertEqual(where(driver), "/captcha/verify")
        self.assertIsNone(captcha_cookie(driver))
        log = lab.log("challenge")[logged:]
        self.assertEqual(log.count("without the page's cookie kiv_check"), 1, log)
        self.assertIn("reported no scheme in X-Not-Sent", log)
        # Its link starts the check again, for the same page, with the same outcome.
        driver.find_element("link text", "try again").click()

        def again():
            return lab.log("challenge")[logged:].count("without the page's cookie") == 2 and told()
        self.assertTrue(L.eventually(again, SOLVE_LIMIT, 0.1))

    def test_noscript_form_passes_after_its_wait(self):
        start_programs()
        self.block_here()
        driver = self.open(javascript=False)
        driver.get(url("/page?x=1"))
        self.assertEqual(where(driver), "/captcha?return=%2Fpage%3Fx%3D1")
        button = "button[type=submit]"
        # At once: refused, and the page comes again with a fresh token and a reason.
        driver.find_element("css selector", button).click()
        self.assertTrue(L.eventually(lambda: driver.find_elements("css selector", ".reason"), 10),
                        driver.page_source[:500])
        self.assertIsNone(captcha_cookie(driver))
        # That page's token was issued before it arrived and starts its own wait: after it the
        # same button goes through. (Only waiting can show this; every early try would restart
        # the wait with a fresh token.)
        time.sleep(NOSCRIPT_WAIT + 0.3)
        driver.find_element("css selector", button).click()
        wait_for(driver, "/page?x=1", 10)
        self.assertCookiePasses(captcha_cookie(driver))

    def test_unlisted_browser_never_sees_the_challenge(self):
        start_programs()
        driver = self.open()
        for path in ("/page?x=1", "/other"):
            driver.get(url(path))
            wait_for(driver, path, 10)
        # Had it been sent to the challenge, its script would have earned a cookie.
        self.assertIsNone(captcha_cookie(driver))
        self.assertEqual(lab.get("nginx", "/page?x=1").status, 200)


if __name__ == "__main__":
    unittest.main()
