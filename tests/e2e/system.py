"""What the documentation's shell blocks need from a running system, done by the tests instead: the
blocks themselves, a systemd unit's settings read as systemd reads them (the unit file and its
drop-ins), nginx from a copy of Debian's /etc/nginx run unprivileged on loopback, and what a
browser does on the challenge page.

Shared by the walkthrough (tests/e2e/test_walkthrough.py), which installs from the build, and
the package test (tests/e2e/packages.py), which installs the packages.
"""

import glob
import os
import re
import urllib.parse

import lab as L

README = os.path.join(L.ROOT, "README.md")
# Settings that systemd collects from every line rather than keeping the last.
LISTS = ("ExecStartPre", "EnvironmentFile", "Environment")


def documentation_files():
    """README.md, then docs/*.md by name."""
    return [README] + sorted(glob.glob(os.path.join(L.ROOT, "docs", "*.md")))


def documentation_blocks():
    """Every sh block of the documentation: (the line above it, its lines)."""
    blocks = []
    for path in documentation_files():
        with open(path) as f:
            text = f.read()
        blocks += [(above, b.splitlines())
                   for above, b in re.findall(r"^([^\n]*)\n```sh\n(.*?)^```", text, re.S | re.M)]
    return blocks


def block(first):
    """The one sh block of the documentation whose first line starts with first."""
    found = [b for _, b in documentation_blocks() if b and b[0].startswith(first)]
    if len(found) != 1:
        raise AssertionError(f"documentation: {len(found)} sh blocks start with {first!r}")
    return found[0]


def section_block(title):
    """The one sh block of the README section with this title."""
    with open(README) as f:
        text = f.read()
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", text, re.S | re.M)
    if not m:
        raise AssertionError(f"README has no section {title!r}")
    blocks = re.findall(r"^```sh\n(.*?)^```", m.group(1), re.S | re.M)
    if len(blocks) != 1:
        raise AssertionError(f"README, {title!r}: {len(blocks)} sh blocks")
    return blocks[0].splitlines()


def walk(lines, actions, run_lines):
    """Walks a documentation block: comments and blank lines skipped, a line that matches one of
    actions' (pattern, act) pairs (its trailing comment aside) done by act(match), and the shell
    lines between such lines run together by run_lines(lines)."""
    pending = []
    for line in lines:
        if not line.strip() or line.startswith("#"):
            continue
        command = re.sub(r"\s+#.*$", "", line)
        found = next(((m, act) for pattern, act in actions
                      for m in [re.match(pattern, command)] if m), None)
        if found:
            if pending:
                run_lines(pending)
                pending = []
            found[1](found[0])
        else:
            pending.append(line)
    if pending:
        run_lines(pending)


def check_shown(test, lines, stdout, checks):
    """Checks the output of each line that starts with one of checks (the lines ran in one shell,
    each followed by "echo '@@@ <its index>'") against what its trailing comment says it shows:
    "   # 302, /captcha" wants both texts in it."""
    for line, output in zip(lines, re.split(r"^@@@ \d+\n", stdout, flags=re.M)):
        if line.startswith(checks):
            m = re.search(r"   # (.*)$", line)
            test.assertTrue(m, f"a check without what it shows: {line!r}")
            for expected in m.group(1).split(", "):
                test.assertIn(expected, output, line)


def unit_file_settings(base):
    """The settings of a unit file and its drop-ins (base.d/*.conf) as systemd merges them:
    LISTS accumulate, anything else keeps its last value (an empty ExecStart= resets it)."""
    settings = {key: [] for key in LISTS}
    for path in [base] + sorted(glob.glob(base + ".d/*.conf")):
        with open(path) as f:
            for line in f.read().splitlines():
                m = re.match(r"^(\w+)=(.*)$", line)
                if not m:
                    continue
                key, value = m.groups()
                if key in LISTS:
                    settings[key].append(value)
                else:
                    settings[key] = value
    return settings


def unit_environment(settings, moved=lambda text: text):
    """The environment systemd gives the unit: Environment= first, then each EnvironmentFile=
    in order (a leading "-" lets it be missing), later values winning; moved rewrites paths."""
    env = {}
    for assignment in settings["Environment"]:
        name, value = assignment.split("=", 1)
        env[name] = moved(value)
    for path in settings["EnvironmentFile"]:
        optional = path.startswith("-")
        path = moved(path.lstrip("-"))
        if optional and not os.path.exists(path):
            continue
        env.update({k: moved(v) for k, v in L.read_env_file(path).items()})
    return env


def edit(path, rewrites):
    """Applies (regex, replacement) rewrites to a file, each exactly once."""
    with open(path) as f:
        text = f.read()
    for pattern, new in rewrites:
        text, n = re.subn(pattern, new, text, flags=re.M)
        if n != 1:
            raise AssertionError(f"{path}: {pattern!r} matched {n} times")
    with open(path, "w") as f:
        f.write(text)


def unprivileged_nginx(root, logs, name, port, site="blacklist"):
    """Rewrites the copy of /etc/nginx under root so that nginx runs unprivileged on loopback:
    the PID file, the logs and the temporary files out of root's places, the site at port.
    Returns the command that runs it in the foreground."""
    temp = "".join(f"\n\t{t}_temp_path {root}/run/nginx-{t};"
                   for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    os.makedirs(root + "/run", exist_ok=True)
    edit(root + "/etc/nginx/nginx.conf", [
        (r"^pid /run/nginx.pid;", f"pid {root}/run/nginx.pid;"),
        (r"^error_log /var/log/nginx/error.log;", f"error_log {logs}/{name}-error.log;"),
        (r"access_log /var/log/nginx/access.log;", f"access_log {logs}/{name}-access.log;"),
        (r"^http \{", "http {" + temp),
    ])
    edit(root + "/etc/nginx/sites-enabled/" + site,
         [(r"listen 80;", f"listen 127.0.0.1:{port};")])
    return ["/usr/sbin/nginx", "-c", root + "/etc/nginx/nginx.conf",
            "-e", f"{logs}/{name}-error.log", "-g", "daemon off;"]


def solve_challenge(test, lab, fe, listed, page="/"):
    """What a browser does: follows the redirect, does the work, posts it, comes back with the
    cookie and passes to page."""
    headers = [("X-Forwarded-For", listed)]
    r = lab.get(fe, "/a?b=1", headers)
    test.assertEqual(r.status, 302)
    location = urllib.parse.urlsplit(r.location)
    r = lab.get(fe, location.path + "?" + location.query, headers)
    test.assertEqual(r.status, 200, r.body[:300])
    token, bits = L.challenge_of(r.body)
    # The page's test cookie goes back with the answer, as a browser that keeps it sends it.
    test_cookie = r.header("Set-Cookie").split(";")[0]
    form = urllib.parse.urlencode({"challenge": token, "nonce": L.solve(token, bits),
                                   "return": "/a?b=1"}).encode()
    r = lab.request(fe, "POST", "/captcha/verify", [
        *headers, ("Content-Type", "application/x-www-form-urlencoded"),
        ("Cookie", test_cookie)], form)
    test.assertEqual((r.status, r.location), (303, "/a?b=1"), r.body[:300])
    cookie = r.header("Set-Cookie").split(";")[0]
    test.assertEqual(lab.get(fe, page, headers + [("Cookie", cookie)]).status, 200)
