"""Measures the challenge page through nginx with the shipped configuration and prints figures:

- headless Chromium's time from asking for a page as a listed client to being back on it, with
  the challenge solved by the page's own script at the default difficulty (median of --solves);
- the page's size;
- /captcha pages per second and the challenge program's CPU per page (ab, bounded);
- verifications per second and CPU per verification (ab posting one solved answer again and
  again: the program keeps no state, so each post is a full verification that sets a cookie).

Usage: bench_challenge.py [--solves N] [--requests N] [--concurrency N]
Only traffic to this machine; every loop is bounded in count and time.
"""

import argparse
import os
import statistics
import subprocess
import time
import urllib.parse

import lab as L
import test_browser as B

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def ab(args, what):
    """One bounded ab run; returns (requests per second, its report)."""
    r = subprocess.run(["ab", "-q", "-s", "10", "-t", "60", *args], capture_output=True,
                       text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"ab for {what} failed:\n{r.stdout}{r.stderr}")
    rps = float(next(line.split()[3] for line in r.stdout.splitlines()
                     if line.startswith("Requests per second")))
    return rps, r.stdout


def measured(pid, args, what, n):
    before = cpu_seconds(pid)
    rps, report = ab(args, what)
    cpu = cpu_seconds(pid) - before
    failed = [line for line in report.splitlines()
              if line.startswith(("Failed requests", "Non-2xx"))]
    print(f"{what}: {rps:.0f} requests/s, {cpu / n * 1e6:.0f} us CPU each in the challenge "
          f"program ({' '.join(failed) or 'no failures'})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--solves", type=int, default=10)
    p.add_argument("--requests", type=int, default=20000)
    p.add_argument("--concurrency", type=int, default=8)
    a = p.parse_args()

    B.setUpModule()
    lab = B.lab
    try:
        lab.block(B.HERE)
        driver = B.browser()
        times = []
        for _ in range(a.solves):
            driver.execute_cdp_cmd("Network.clearBrowserCookies", {})
            start = time.monotonic()
            driver.get(B.url("/page?x=1"))
            B.wait_for(driver, "/page?x=1", B.SOLVE_LIMIT)
            times.append(time.monotonic() - start)
            if B.captcha_cookie(driver) is None:
                raise RuntimeError("back on the page without a cookie")
        driver.quit()
        print(f"Chromium, listed client to back on the page at the default difficulty, "
              f"{a.solves} runs: median {statistics.median(times):.2f} s, "
              f"min {min(times):.2f} s, max {max(times):.2f} s")

        r = lab.get("nginx", "/captcha?return=%2Fpage%3Fx%3D1")
        token, bits = L.challenge_of(r.body)
        print(f"page: {len(r.body)} bytes (HTML with its script, uncompressed), "
              f"difficulty {bits}")

        pid = lab.procs["challenge"].pid
        base = f"http://127.0.0.1:{lab.ports['nginx']}"
        measured(pid, ["-n", str(a.requests), "-c", str(a.concurrency), "-k",
                       base + "/captcha?return=%2Fpage"], "/captcha pages", a.requests)

        form = lab.path("form")
        body = urllib.parse.urlencode({"challenge": token, "nonce": L.solve(token, bits),
                                       "return": "/page"})
        with open(form, "w") as f:
            f.write(body)
        # The page's test cookie goes back with the answer, as a browser sends it.
        test_cookie = f"{L.COOKIE_NAME}_check=1"
        r = lab.request("nginx", "POST", "/captcha/verify",
                        [("Content-Type", "application/x-www-form-urlencoded"),
                         ("Cookie", test_cookie)], body.encode())
        if r.status != 303 or not r.header("Set-Cookie"):
            raise RuntimeError(f"the answer is not accepted: {r.status} {r.body[:200]}")
        measured(pid, ["-n", str(a.requests), "-c", str(a.concurrency), "-k", "-p", form,
                       "-T", "application/x-www-form-urlencoded", "-C", test_cookie,
                       base + "/captcha/verify"],
                 "verifications (303 with a cookie)", a.requests)
    finally:
        B.tearDownModule()


if __name__ == "__main__":
    main()
