"""The deployment walkthroughs (nginx, Apache with mod_lua, HAProxy with the offload agent and
with Lua), run as written from copies of Debian's own /etc/nginx, /etc/apache2 and /etc/haproxy.

The shell blocks are taken from the documentation itself (README.md and docs/*.md, found by
their first lines; each is marked "<!-- run: tests/e2e/test_walkthrough.py -->" there). Their
shell lines run as they stand, with the system's paths moved under a directory of the lab that
stands for the root (ROOTED below), Redis's socket replaced by the lab's, build/ by the build
under test and 127.0.0.1 by the front-end's port; a line whose paths would still reach outside
the lab is refused. The lines that need root or a running system (systemctl, adduser, editing
redis.conf, make) are done by the test instead (ACTIONS below): "systemctl ... --now UNIT"
starts UNIT from the installed unit file and its drop-ins as systemd would (ExecStartPre,
RuntimeDirectory, EnvironmentFile, UMask, ExecStart), "sleep 15" waits for the refresh it stands
for.

The web servers run unprivileged on loopback, so their stock configurations get exactly the
rewrites listed in start_nginx, start_apache and start_haproxy below, and nothing else.
Every curl line's trailing comment lists texts that its output must contain.
"""

import glob
import os
import re
import shutil
import subprocess
import unittest

import lab as L
import system as S

RUN_MARK = "<!-- run: tests/e2e/test_walkthrough.py -->"
BUILD = os.path.dirname(os.environ.get("BLACKLIST_BIN") or
                        os.path.join(L.ROOT, "build", "blacklist"))
LISTED = "203.0.113.7"  # the address that the walkthrough blocks
REFRESH_WINDOW = 15 + 10
# System paths that the walkthrough writes to or its services use: each moves under the lab's
# root directory.
ROOTED = ("/etc/nginx", "/etc/apache2", "/etc/haproxy", "/etc/blacklist", "/etc/systemd/system",
          "/usr/local/bin", "/usr/local/lib/blacklist", "/run/blacklist", "/var/lib/haproxy")
REDIS_SOCKET = "/run/redis/redis-server.sock"
# What may not appear in a line once its paths are moved: a system path that it would change.
# (Programs under /usr/bin and /usr/sbin are run, not changed.)
SYSTEM_PATH = re.compile(r"(?<![\w.:*-])/(etc|usr(?!/s?bin/)|var|run|lib|opt|srv|home|root|boot|tmp)/")

lab = None


def setUpModule():
    global lab
    lab = L.Lab(os.path.join(BUILD, "blacklist"))
    try:
        lab.start_redis()
        lab.start_standin()
    except BaseException:
        lab.close()
        raise


def tearDownModule():
    lab.close()


block = S.block


# The walkthrough: the common block, then each front-end's block, then the checks.
COMMON = "make build"
FRONTEND_BLOCKS = {
    "nginx": "# nginx:",
    "apache-lua": "# Apache with mod_lua:",
    "haproxy-spoe": "# HAProxy with the offload agent:",
    "haproxy": "# HAProxy with Lua:",
}
CHECKS = "redis-cli -s "
HAND_MADE_COOKIE = "secret=$("


class Walkthrough(unittest.TestCase):
    def setUp(self):
        self.root = None
        self.names = []

    def tearDown(self):
        for name in self.names:
            lab.stop(name)

    # ---- moving the system's paths under the lab's root -----------------------------------

    def rooted(self, text):
        text = text.replace(REDIS_SOCKET, lab.redis_sock)
        pattern = r"(?<![\w/.-])(" + "|".join(map(re.escape, ROOTED)) + ")"
        return re.sub(pattern, lambda m: self.root + m.group(1), text)

    def root_files(self, top):
        """Moves the paths in every regular file under the copy of top."""
        for path in glob.glob(self.root + top + "/**", recursive=True):
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(self.rooted(text))

    def shell_line(self, line, port):
        line = self.rooted(line)
        # Ownership needs root and the system's groups; the lab's files all belong to its user.
        line = re.sub(r"^(\S*install .*?)-o \S+ -g \S+ ", r"\1", line)
        line = re.sub(r"(?<![\w/.-])build/", BUILD + "/", line)
        line = line.replace("http://127.0.0.1/", f"http://127.0.0.1:{port}/")
        outside = SYSTEM_PATH.search(line.replace(lab.dir, "").replace(BUILD, ""))
        if outside:
            raise AssertionError(f"walkthrough line would reach outside the lab: {line!r}")
        return line

    def run_shell(self, lines, port, unit_env=None):
        """Runs walkthrough shell lines in one shell, in the repository's root, and checks each curl
        line's output against its trailing comment; unit_env adds a unit's environment."""
        script = ["set -e"]
        for i, line in enumerate(lines):
            script += [self.shell_line(line, port), f"echo '@@@ {i}'"]
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
               # a2enmod and friends work on the copy, and keep their notes there.
               "APACHE_CONFDIR": self.root + "/etc/apache2",
               "APACHE_STATE_DIRECTORY": self.root + "/var/lib/apache2", **(unit_env or {})}
        r = subprocess.run(["sh", "-c", "\n".join(script)], cwd=L.ROOT, env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, f"{lines}\n{r.stdout}\n{r.stderr}")
        lab.own_files()
        S.check_shown(self, lines, r.stdout, "curl ")

    def run_block(self, lines, fe):
        """Runs a walkthrough block: shell lines as they stand, ACTIONS by the test."""
        S.walk(lines, [(pattern, lambda m, act=act: act(self, m, fe)) for pattern, act in ACTIONS],
               lambda pending: self.run_shell(pending, lab.ports.get(fe, 0)))

    # ---- what systemctl does --------------------------------------------------------------

    def start_unit(self, unit, fe):
        """Starts unit as systemd would, from its installed file and drop-ins."""
        name = f"{fe}-{unit}"
        lab.stop(name)
        settings = S.unit_file_settings(self.root + f"/etc/systemd/system/{unit}.service")
        env = S.unit_environment(settings, self.rooted)
        # The unit's environment is there for ExecStartPre too, and "$$" is systemd's "$".
        for command in settings["ExecStartPre"]:
            self.run_shell([command.lstrip("+").replace("$$", "$")], 0, env)
        if "RuntimeDirectory" in settings:
            os.makedirs(self.root + "/run/" + settings["RuntimeDirectory"], exist_ok=True)
        args = self.rooted(settings["ExecStart"]).split()
        lab.own_files()
        self.names.append(name)
        lab.spawn(name, args, env=env, umask=int(settings.get("UMask", "0022"), 8))
        listen = args[(args.index("-socket") if "-socket" in args else args.index("-listen")) + 1]

        def up():
            if lab.procs[name].poll() is not None:
                raise AssertionError(f"{unit} exited:\n" + lab.log(name))
            return os.path.exists(listen)
        self.assertTrue(L.eventually(up, 10), f"{unit} did not start:\n" + lab.log(name))

    def systemctl(self, m, fe):
        for command in m.group(0).split(" && "):
            words = command.split()
            self.assertEqual(words[0], "systemctl", command)
            if words[1] in ("daemon-reload", "disable"):
                continue
            if words[1] == "restart" and words[2] in ("nginx", "apache2", "haproxy"):
                FRONTEND_START[words[2]](self, fe)
            elif words[1] == "restart" and words[2] == "redis-server":
                pass  # the lab's Redis runs on its own socket
            elif words[1] == "restart":
                for unit in words[2:]:
                    self.start_unit(unit, fe)
            else:
                self.assertEqual(words[1:3], ["enable", "--now"], command)
                for unit in words[3:]:
                    self.start_unit(unit, fe)

    def wait_for_refresh(self, m, fe):
        # "sleep 15" waits for the refresh that picks the new key up; waited for here until
        # the front-end blocks, within the same bound.
        self.assertTrue(L.eventually(lambda: lab.get(fe, "/", [("X-Forwarded-For", LISTED)])
                                     .status == 302, REFRESH_WINDOW))

    # ---- the web servers, from the copies of Debian's configurations ----------------------

    def edit(self, path, rewrites):
        S.edit(self.root + path, rewrites)

    def start_nginx(self, fe):
        self.root_files("/etc/nginx")
        self.run_frontend(fe, S.unprivileged_nginx(self.root, lab.path("logs"), fe,
                                                   lab.ports[fe]), {})

    def start_apache(self, fe):
        self.root_files("/etc/apache2")
        run = self.root + "/run/apache2"
        os.makedirs(run, exist_ok=True)
        # Unprivileged: the run, lock and log directories out of root's places.
        self.edit("/etc/apache2/envvars", [
            (r"=/var/run/apache2\$SUFFIX/", f"={run}/"),
            (r"=/var/run/apache2\$SUFFIX$", f"={run}"),
            (r"=/var/lock/apache2\$SUFFIX$", f"={run}"),
            (r"=/var/log/apache2\$SUFFIX$", f"={lab.path('logs')}/{fe}"),
        ])
        os.makedirs(lab.path("logs", fe), exist_ok=True)
        # On loopback, at the lab's port.
        self.edit("/etc/apache2/ports.conf", [(r"^Listen 80$", f"Listen 127.0.0.1:{lab.ports[fe]}")])
        for site in glob.glob(self.root + "/etc/apache2/sites-enabled/*.conf"):
            self.edit(site[len(self.root):], [
                (r"<VirtualHost \*:80>", f"<VirtualHost *:{lab.ports[fe]}>")])
        conf = self.root + "/etc/apache2"
        self.run_frontend(fe, ["sh", "-c", f". {conf}/envvars && exec /usr/sbin/apache2 "
                               f"-d {conf} -DFOREGROUND"], {"APACHE_CONFDIR": conf})

    def start_haproxy(self, fe):
        path = self.root + "/etc/haproxy/haproxy.cfg"
        # The rewrites of every lab HAProxy: see stock_haproxy_cfg.
        text = L.stock_haproxy_cfg(path, self.root + "/run")
        # The chroot that the stock file asks for needs root: the paths HAProxy opens once
        # chrooted (its servers' sockets) get the chroot's directory in front instead.
        text, n = re.subn(r"(unix@|server \S+ )/", rf"\g<1>{self.root}/var/lib/haproxy/", text)
        self.assertGreater(n, 0)
        # On loopback, at the lab's port; the site behind it is the lab's stand-in.
        for old, new in (("bind :80", f"bind 127.0.0.1:{lab.ports[fe]}"),
                         ("server app 127.0.0.1:8080", "server app " + lab.standin_addr)):
            self.assertEqual(text.count(old), 1, old)
            text = text.replace(old, new)
        with open(path, "w") as f:
            f.write(text)
        # What HAProxy reads before it chroots (the Lua script, the offload engine's file, the
        # error pages) comes from the copy.
        self.root_files("/etc/haproxy")
        self.run_frontend(fe, ["/usr/sbin/haproxy", "-db", "-f", path], {})

    def run_frontend(self, fe, args, env):
        lab.stop(fe)
        lab.own_files()
        self.names.append(fe)
        lab.spawn(fe, args, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", **env})
        lab._wait_http(fe)

    # ---- the walkthroughs ------------------------------------------------------------------

    def walk(self, fe, stock):
        self.root = lab.path("root-" + fe)
        lab.ports[fe] = L.free_port()
        for d in ("/etc/systemd/system", "/usr/local/bin", "/run", "/var/lib/haproxy",
                  "/var/lib/apache2"):
            os.makedirs(self.root + d, exist_ok=True)
        shutil.copytree(stock, self.root + stock, symlinks=True)
        lab.redis("DEL", "bl:" + LISTED)
        self.run_block(block(COMMON), fe)
        self.run_block(block(FRONTEND_BLOCKS[fe]), fe)
        # Unlisted: passes.
        self.assertEqual(lab.get(fe, "/", [("X-Forwarded-For", "198.51.100.1")]).status, 200)
        self.run_block(block(CHECKS), fe)
        S.solve_challenge(self, lab, fe, LISTED)
        self.run_block(block(HAND_MADE_COOKIE), fe)

    def test_marked_blocks_are_the_walked_ones(self):
        """A block that the documentation says this test runs is one that it runs, and the
        reverse, so that no block claims a test it does not get."""
        walked = [block(first) for first in [COMMON, *FRONTEND_BLOCKS.values(), CHECKS,
                                             HAND_MADE_COOKIE]]
        marked = [b for above, b in S.documentation_blocks() if above == RUN_MARK]
        self.assertCountEqual(marked, walked)

    def test_nginx(self):
        self.walk("nginx", "/etc/nginx")

    def test_apache_with_mod_lua(self):
        self.walk("apache-lua", "/etc/apache2")

    def test_haproxy_with_the_offload_agent(self):
        self.walk("haproxy-spoe", "/etc/haproxy")

    def test_haproxy_with_lua(self):
        self.walk("haproxy", "/etc/haproxy")


def skip(test, m, fe):
    pass


FRONTEND_START = {"nginx": Walkthrough.start_nginx, "apache2": Walkthrough.start_apache,
                  "haproxy": Walkthrough.start_haproxy}

# Walkthrough lines that need root or a running system, and what the test does in their place.
ACTIONS = [
    (r"^make build\b", skip),  # the build under test is used
    # The lab's Redis already listens on a Unix socket of its own.
    (r"^printf '[^']*' >>/etc/redis/redis\.conf$", skip),
    # Every process of the lab runs as one user, which owns all its files.
    (r"^adduser ", skip),
    (r"^systemctl .*$", Walkthrough.systemctl),
    (r"^sleep 15$", Walkthrough.wait_for_refresh),
]


if __name__ == "__main__":
    unittest.main()
