"""Requests per second through each front-end with and without the check, measured with ab.

Not a test: it prints figures. The service's snapshot holds KEYS synthetic addresses (default
100,000); each request names an unlisted public address in X-Forwarded-For, so every request
is decided in full and passes. "without" is the same generated configuration with the check
taken out. Every ab run is bounded by -n and -t.

    BLACKLIST_BIN=build/blacklist /usr/bin/python3 tests/e2e/bench.py
    FRONTENDS="apache apache-lua" KEYS=1000000 BLACKLIST_BIN=... /usr/bin/python3 tests/e2e/bench.py
"""

import os
import re
import subprocess
import sys

import lab as L

KEYS = int(os.environ.get("KEYS", "100000"))
REQUESTS = os.environ.get("REQUESTS", "20000")
SECONDS = os.environ.get("SECONDS_PER_RUN", "10")
CONCURRENCY = os.environ.get("CONCURRENCY", "16")
# A subset, for example FRONTENDS="apache apache-lua".
FRONTENDS = os.environ.get("FRONTENDS", "apache apache-lua nginx haproxy haproxy-spoe "
                           "nginx-inprocess apache-inprocess haproxy-inprocess").split()

WITHOUT = {
    "apache": [("RewriteCond ${blacklist:%1} ^BLOCK", "RewriteCond %1 ^$")],
    "apache-lua": [("    LuaHookAccessChecker ", "    #")],
    "haproxy-spoe": [("    http-request send-spoe-group ", "    #"),
                     ("    default_backend app", '    http-request return status 200 content-type '
                      'text/plain string "the page"')],
    "nginx": [('require("blacklist_access").check(', "(function() end)(")],
    # The page from HAProxy itself in both runs, so that no backend sets the pace.
    "haproxy": [("    http-request lua.blacklist unix@", "    #"),
                ("    default_backend app", '    http-request return status 200 content-type '
                 'text/plain string "the page"')],
    "nginx-inprocess": [('require("blacklist_inprocess").check(', "(function() end)(")],
    "apache-inprocess": [("    LuaHookAccessChecker ", "    #")],
    # Without the check also goes the headers' joining, which is there only for the check.
    "haproxy-inprocess": [("    http-request set-var(txn.bl", "    #"),
                          ("    default_backend app", '    http-request return status 200 '
                           'content-type text/plain string "the page"')],
}
# A listed address of fill(): once it is blocked, the snapshot holds all the keys.
FIRST_KEY = "11.0.0.0"
PAGE_FROM_HAPROXY = [("    default_backend app", '    http-request return status 200 '
                      'content-type text/plain string "the page"')]


def fill(lab):
    lines = []
    for i in range(KEYS):
        if i % 8 == 7:
            lines.append(f"SET bl:2001:db8:{i >> 16:x}::{i & 0xffff:x} 1")
        else:
            lines.append(f"SET bl:11.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255} 1")
    subprocess.run(["redis-cli", "-s", lab.redis_sock, "--pipe"], input="\n".join(lines) + "\n",
                   text=True, check=True, capture_output=True)


def ab(lab, fe):
    cmd = ["ab", "-q", "-k", "-c", CONCURRENCY, "-t", SECONDS, "-n", REQUESTS,
           "-H", "X-Forwarded-For: 198.51.100.1",
           f"http://127.0.0.1:{lab.ports[fe]}/"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=int(SECONDS) + 60).stdout
    rps = re.search(r"Requests per second:\s+([\d.]+)", out)
    failed = re.search(r"Failed requests:\s+(\d+)", out)
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
    return (float(rps.group(1)) if rps else 0.0, int(failed.group(1)) if failed else -1,
            int(non2xx.group(1)) if non2xx else 0, " ".join(cmd))


def run(variant):
    lab = L.Lab(os.environ.get("BLACKLIST_BIN", os.path.join(L.ROOT, "build", "blacklist")))
    try:
        lab.start_redis()
        fill(lab)
        lab.write_env()
        lab.start_service()
        lab.start_standin()
        if "haproxy-spoe" in FRONTENDS:
            lab.start_spoa()
        results = {}
        for fe in FRONTENDS:
            extra = WITHOUT[fe] if variant == "without" else (
                PAGE_FROM_HAPROXY if fe.startswith("haproxy") else [])
            getattr(lab, "start_" + fe.replace("-", "_"))(extra)
            if variant == "with" and not L.eventually(
                    lambda: lab.get(fe, "/", [("X-Forwarded-For", FIRST_KEY)]).status == 302, 60):
                raise RuntimeError(f"{fe} does not block {FIRST_KEY}")
            results[fe] = ab(lab, fe)
            lab.stop(fe)
        return results
    finally:
        lab.close()


def main():
    with_check = run("with")
    without = run("without")
    print(f"{KEYS} keys, ab -c {CONCURRENCY} -k, up to {REQUESTS} requests or {SECONDS} s")
    print(f"{'front-end':17} {'with req/s':>11} {'without':>11} {'ratio':>6}  failed/non-2xx")
    for fe in with_check:
        w, wo = with_check[fe], without[fe]
        print(f"{fe:17} {w[0]:11.0f} {wo[0]:11.0f} {w[0] / wo[0] if wo[0] else 0:6.2f}  "
              f"{w[1]}/{w[2]} {wo[1]}/{wo[2]}")
    print("command:", with_check[FRONTENDS[0]][3])
    print("load average after the runs: %.2f %.2f %.2f" % os.getloadavg())
    return 0


if __name__ == "__main__":
    sys.exit(main())
