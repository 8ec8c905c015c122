"""The packages, installed for real: built and linted, installed by the README's "Installing from
the package" block run as written, checked as installed, started as their units start them,
then removed, purged and installed once more.

Only as root, on a machine where none of the packages is installed: the block's apt-get lines
change the real system. What needs a running systemd or a privileged web server is done here
instead (ACTIONS): a unit starts from its installed file and drop-ins as systemd starts it (User=
with the user's groups, EnvironmentFile=s, RuntimeDirectory=, UMask=, ExecStartPre=, ExecStart=)
with the real paths under /run; nginx runs as www-data from a copy of /etc/nginx on a loopback
port; Redis is a private one (the README's socket path is moved to it), never the system's.

The machine is left as it was found: the packages purged, whatever apt-get installed besides
them purged too, apt's manual marks restored, the users and groups the packages made deleted
(the purge keeps them, as policy wants, but they were not there before), /run cleaned.

Run by scripts/packages.sh (make test's stage "packages"), which builds the packages first.
"""

import glob
import grp
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import unittest

import lab as L
import system as S

BUILD = os.path.join(L.ROOT, "build")
DEBS = os.path.join(BUILD, "deb")
PACKAGES = ("blacklist", "blacklist-challenge", "blacklist-spoa", "libblacklist-decide1",
            "libblacklist-decide-dev")
UNITS = ("blacklist", "blacklist-challenge", "blacklist-spoa")
ENABLED = ("blacklist", "blacklist-challenge")
SECTION = "Installing from the package"
LISTED = "203.0.113.7"
UNLISTED = "198.51.100.1"
REDIS_SOCKET = "/run/redis/redis-server.sock"
PAGE = "/index.nginx-debian.html"  # Debian's nginx puts it in the site's root
SECRET = re.compile(r"^CHECKSUM_SECRET=[0-9a-f]{64}$", re.M)
APT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
           "LC_ALL": "C"}


def run(*args, check=True, env=None):
    r = subprocess.run(args, capture_output=True, text=True, env=env or APT_ENV, timeout=600)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)}: exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def installed():
    """The names of the packages dpkg has installed (config-files ones excluded)."""
    out = run("dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package}\n").stdout
    return {line.split()[1] for line in out.splitlines() if line.startswith("ii")}


def names(database):
    return {e[0] for e in (pwd.getpwall() if database == "passwd" else grp.getgrall())}


def unit_path(unit):
    for d in ("/lib/systemd/system", "/usr/lib/systemd/system"):
        if os.path.exists(f"{d}/{unit}.service"):
            return f"{d}/{unit}.service"
    raise AssertionError(f"{unit}.service is not installed")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root: it installs the packages into the system"
    if not os.path.isdir(os.path.join(L.ROOT, "debian")):
        return "the tree has no debian/ packaging"
    if not shutil.which("lintian"):
        return "lintian is not installed"
    there = installed() & set(PACKAGES)
    if there:
        return f"already installed here ({', '.join(sorted(there))}): the test would remove it"
    return None


@unittest.skipIf(skip_reason(), skip_reason())
class Packages(unittest.TestCase):
    def setUp(self):
        self.before = {"packages": installed(), "users": names("passwd"),
                       "groups": names("group"),
                       "manual": set(run("apt-mark", "showmanual").stdout.split())}
        self.lab = L.Lab(os.path.join(BUILD, "blacklist"))
        self.runtime = set()
        self.root = self.lab.path("root")
        os.makedirs(self.root + "/run", exist_ok=True)
        os.makedirs(self.root + "/log", exist_ok=True)
        shutil.copytree("/etc/nginx", self.root + "/etc/nginx", symlinks=True)
        self.redis_dir = self.lab.path("sysredis")
        self.redis_sock = self.redis_dir + "/redis-server.sock"
        self.port = self.lab.ports["nginx"] = L.free_port()

    def tearDown(self):
        self.lab.close()
        for d in self.runtime:
            shutil.rmtree(d, ignore_errors=True)
        ours = [p for p in PACKAGES if self.known(p)]
        new = installed() - self.before["packages"] - set(PACKAGES)
        if ours or new:
            run("apt-get", "purge", "-y", *ours, *new, check=False)
        gone = set(run("apt-mark", "showmanual").stdout.split()) - self.before["manual"]
        if gone & installed():
            run("apt-mark", "auto", *sorted(gone & installed()), check=False)
        for user in names("passwd") - self.before["users"]:
            run("userdel", user, check=False)
        for group in names("group") - self.before["groups"]:
            run("groupdel", group, check=False)

    # ---- processes, as the units and the README run them ----------------------------------

    def spawn(self, name, args, env, user, group=None, umask=0o022):
        """A process as user with the user's groups (initgroups), as systemd's User= runs it."""
        entry = pwd.getpwnam(user)
        gid = grp.getgrnam(group).gr_gid if group else entry.pw_gid
        log = open(self.lab.path("logs", name + ".log"), "ab")
        self.lab.procs[name] = subprocess.Popen(
            args, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd="/",
            user=entry.pw_uid, group=gid, extra_groups=os.getgrouplist(user, gid), umask=umask)
        log.close()
        return self.lab.procs[name]

    def moved(self, text):
        return text.replace(REDIS_SOCKET, self.redis_sock)

    def start_redis(self):
        # As Redis's own user, its socket for its group, so that the README's "adduser
        # blacklist redis" is what lets the service in.
        os.makedirs(self.redis_dir)
        shutil.chown(self.redis_dir, "redis", "redis")
        os.chmod(self.redis_dir, 0o750)
        self.spawn("redis", ["redis-server", "--port", "0", "--unixsocket", self.redis_sock,
                             "--unixsocketperm", "770", "--save", "", "--appendonly", "no",
                             "--dir", self.redis_dir], {}, "redis")
        self.assertTrue(L.eventually(lambda: self.redis("PING") == "PONG", 10),
                        self.lab.log("redis"))

    def redis(self, *command):
        return run("redis-cli", "-s", self.redis_sock, *command, check=False).stdout.strip()

    def start_unit(self, unit, expect_up=True):
        """Starts unit from its installed file as systemd would; with expect_up false, returns
        the ExecStartPre that refused (its output) instead."""
        self.lab.stop(unit)
        settings = S.unit_file_settings(unit_path(unit))
        user = settings.get("User", "root")
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
               **S.unit_environment(settings, self.moved)}
        if "RuntimeDirectory" in settings:
            d = "/run/" + settings["RuntimeDirectory"]
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
            shutil.chown(d, user, settings.get("Group", user))
            os.chmod(d, int(settings.get("RuntimeDirectoryMode", "0755"), 8))
            self.runtime.add(d)
        umask = int(settings.get("UMask", "0022"), 8)
        for command in settings["ExecStartPre"]:
            privileged = command.startswith(("+", "!"))
            # "$$" is systemd's "$".
            command = command.lstrip("+!-@:").replace("$$", "$")
            proc = self.spawn(unit + "-pre", ["sh", "-c", command], env,
                              "root" if privileged else user, umask=umask)
            if proc.wait(30) != 0:
                self.assertFalse(expect_up, f"{unit}: {command}\n" + self.lab.log(unit + "-pre"))
                return self.lab.log(unit + "-pre")
        self.assertTrue(expect_up, f"{unit}: ExecStartPre let it start")
        args = settings["ExecStart"].lstrip("@-:+!").split()
        self.assertTrue(os.access(args[0], os.X_OK), args[0])
        self.spawn(unit, args, env, user, settings.get("Group"), umask)
        listen = next(args[i + 1] for i, a in enumerate(args) if a in ("-socket", "-listen"))

        def up():
            if self.lab.procs[unit].poll() is not None:
                raise AssertionError(f"{unit} exited:\n" + self.lab.log(unit))
            return os.path.exists(listen)
        self.assertTrue(L.eventually(up, 10), f"{unit} did not start:\n" + self.lab.log(unit))

    def start_nginx(self):
        # The copy's files name each other by their paths under /etc/nginx: moved to the copy.
        for path in glob.glob(self.root + "/etc/nginx/**", recursive=True):
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path) as f:
                    text = f.read()
                with open(path, "w") as f:
                    f.write(re.sub(r"(?<![\w/.-])/etc/nginx", self.root + "/etc/nginx", text))
        for d in ("/run", "/log"):
            shutil.chown(self.root + d, "www-data", "www-data")
        args = S.unprivileged_nginx(self.root, self.root + "/log", "nginx", self.port)
        self.lab.stop("nginx")
        self.spawn("nginx", args, {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, "www-data")
        self.lab._wait_http("nginx")

    # ---- the README's block ---------------------------------------------------------------

    def systemctl(self, m):
        words = m.group(0).split()
        self.assertEqual(words[1], "restart", m.group(0))
        for unit in words[2:]:
            if unit == "nginx":
                self.start_nginx()
            elif unit != "redis-server":  # the private Redis already has its socket
                self.start_unit(unit)

    def make_deb(self, m):
        # The stage before built them; from a bare test run, built here.
        if not glob.glob(DEBS + "/*.deb"):
            run("make", "-C", L.ROOT, "--no-print-directory", "deb",
                env={**os.environ, **APT_ENV})

    def wait_for_refresh(self, m):
        # "sleep 15" stands for the refresh that picks the key up: waited for until nginx blocks.
        self.assertTrue(L.eventually(
            lambda: self.lab.get("nginx", PAGE, [("X-Forwarded-For", LISTED)]).status == 302,
            25), "nginx does not block the listed address")

    def shell(self, lines):
        """Runs README lines in one shell, as root, from the repository's root, with /etc/nginx
        and Redis's socket moved; checks each curl line's output against its comment."""
        script = ["set -e"]
        for i, line in enumerate(lines):
            line = self.moved(line).replace("http://127.0.0.1/", f"http://127.0.0.1:{self.port}/")
            line = re.sub(r"(?<![\w/.-])/etc/nginx", self.root + "/etc/nginx", line)
            script += [line, f"echo '@@@ {i}'"]
        r = subprocess.run(["sh", "-c", "\n".join(script)], cwd=L.ROOT, capture_output=True,
                           text=True, timeout=600, env={**APT_ENV, "HOME": "/root"})
        self.assertEqual(r.returncode, 0, f"{lines}\n{r.stdout}\n{r.stderr}")
        S.check_shown(self, lines, r.stdout, ("curl ", "REDIS_ADDRESS="))

    def run_block(self):
        S.walk(S.section_block(SECTION),
               [(r"^make deb\b", self.make_deb),
                (r"^printf '[^']*' >>/etc/redis/redis\.conf$", lambda m: None),
                (r"^systemctl .*$", self.systemctl),
                (r"^sleep 15$", self.wait_for_refresh)],
               self.shell)

    # ---- the checks -----------------------------------------------------------------------

    def secret(self):
        with open("/etc/blacklist/secret.env") as f:
            text = f.read()
        self.assertRegex(text, SECRET)
        return SECRET.search(text).group(0)

    def check_installed(self):
        for name in ("blacklist", "blacklist-challenge"):
            with self.subTest(user=name):
                pwd.getpwnam(name)
                grp.getgrnam(name)
        st = os.stat("/etc/blacklist/secret.env")
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                         (0o640, 0, grp.getgrnam("blacklist").gr_gid))
        self.secret()
        with open("/var/lib/dpkg/info/blacklist.conffiles") as f:
            self.assertIn("/etc/blacklist/blacklist.env", f.read().split())
        for unit in UNITS:
            with self.subTest(unit=unit):
                path = unit_path(unit)
                binary = S.unit_file_settings(path)["ExecStart"].lstrip("@-:+!").split()[0]
                self.assertTrue(os.access(binary, os.X_OK), binary)
                r = run("systemd-analyze", "verify", path, check=False)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        for unit in UNITS:
            link = f"/etc/systemd/system/multi-user.target.wants/{unit}.service"
            if unit in ENABLED:
                self.assertEqual(os.path.realpath(link), os.path.realpath(unit_path(unit)), link)
            else:  # the offload agent waits for an HAProxy host's operator
                self.assertFalse(os.path.lexists(link), link)

    def check_empty_secret_refused(self):
        path = "/etc/blacklist/secret.env"
        with open(path) as f:
            saved = f.read()
        try:
            with open(path, "w") as f:
                f.write("CHECKSUM_SECRET=\n")
            self.lab.stop("blacklist")
            why = self.start_unit("blacklist", expect_up=False)
            self.assertEqual(len(why.strip().splitlines()), 1, why)
        finally:
            with open(path, "w") as f:
                f.write(saved)

    def purge_leaves_nothing(self):
        files = {}
        for p in PACKAGES:
            files[p] = run("dpkg", "-L", p).stdout.split("\n")
        for name in list(self.lab.procs):
            if name not in ("redis",):
                self.lab.stop(name)
        run("apt-get", "remove", "-y", *PACKAGES)
        self.assertFalse(set(PACKAGES) & installed())
        # remove leaves only those with conffiles to purge: apt-get knows no others.
        run("apt-get", "purge", "-y", *[p for p in PACKAGES if self.known(p)])
        left = []
        for p, paths in files.items():
            for path in filter(None, paths):
                if path == "/." or not os.path.lexists(path):
                    continue
                # A directory stays while another package (or anything else) has files in it.
                if os.path.isdir(path) and not os.path.islink(path) and os.listdir(path):
                    continue
                if os.path.isdir(path) and run("dpkg", "-S", path, check=False).returncode == 0:
                    continue
                left.append(path)
        self.assertEqual(left, [])
        self.assertFalse(os.path.lexists("/etc/blacklist"))
        # No enable or mask link, and none of deb-systemd-helper's notes about the units.
        self.assertEqual(glob.glob("/etc/systemd/system/blacklist*") +
                         glob.glob("/etc/systemd/system/*/blacklist*") +
                         glob.glob("/var/lib/systemd/deb-systemd-helper-*/**/blacklist*",
                                   recursive=True), [])
        self.assertEqual([p for p in PACKAGES if self.known(p)], [])

    @staticmethod
    def known(package):
        """Whether dpkg still has anything of the package (installed or its conffiles)."""
        r = run("dpkg-query", "-W", "-f", "${db:Status-Abbrev}", package, check=False)
        return r.returncode == 0 and not r.stdout.startswith(("un", "pn"))

    def test_install_run_remove_purge(self):
        self.start_redis()
        self.run_block()
        # The block built them when the stage before had not.
        debs = glob.glob(DEBS + "/*.deb")
        self.assertEqual(sorted(re.sub(r"_.*", "", os.path.basename(d)) for d in debs),
                         sorted(PACKAGES))
        r = run("lintian", "--fail-on", "error,warning", *debs, check=False)
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        self.check_installed()
        first = self.secret()
        # The challenge page's own cookie passes, through nginx, as a browser earns it.
        S.solve_challenge(self, self.lab, "nginx", LISTED, PAGE)
        self.assertEqual(self.lab.get("nginx", PAGE, [("X-Forwarded-For", UNLISTED)]).status, 200)
        self.check_empty_secret_refused()
        self.purge_leaves_nothing()
        # Installed again after the purge: a new secret.
        run("apt-get", "install", "-y", *[os.path.abspath(d) for d in debs])
        self.assertNotEqual(self.secret(), first)
        self.purge_leaves_nothing()


if __name__ == "__main__":
    runner = unittest.main(exit=False, verbosity=2).result
    failed = len(runner.failures) + len(runner.errors)
    passed = runner.testsRun - failed - len(runner.skipped)
    print(f"packages: {passed} passed, {failed} failed, {len(runner.skipped)} skipped")
    sys.exit(0 if runner.wasSuccessful() else 1)
