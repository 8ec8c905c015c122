"""The end-to-end lab: Redis, the blacklist service, the three web servers and Prometheus, for real.

Everything runs from one temporary directory, on loopback ports chosen at run time and Unix
sockets under that directory. Run as root, the lab creates a system user for itself and runs
every server as that user, from copies of the binaries and of the configurations, so that a
checkout in a directory other users cannot enter still works. The web server configurations
are generated from the files under deploy/, with paths, ports and users substituted, so the
tests exercise what an operator copies; HAProxy's fragments are appended to Debian's own
haproxy.cfg, as docs/deploying.md installs them. Processes are stopped by PID, also on failure.
"""

import atexit
import base64
import ctypes
import hashlib
import http.client
import http.server
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEPLOY = os.path.join(ROOT, "deploy")
TEST_USER = "blacklist-e2e"
SECRET = "e2e-checksum-secret"
COOKIE_NAME = "kiv"


def decide_library(path):
    """The in-process decision library at path, loaded as a web server loads it, with the C
    signatures of bl_open, bl_decide and bl_close."""
    library = ctypes.CDLL(path)
    library.bl_open.restype = ctypes.c_void_p
    library.bl_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    library.bl_decide.restype = ctypes.c_char_p
    library.bl_decide.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                  ctypes.c_size_t]
    library.bl_close.argtypes = [ctypes.c_void_p]
    return library


def eventually(condition, limit, interval=0.2):
    """Polls condition until it returns a true value or limit seconds pass; returns the last
    value."""
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
            return True
    except OSError:
        return False


IPV6 = has_ipv6_loopback()


def free_port():
    """A port free on 127.0.0.1 and, where the machine has it, on ::1."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if not IPV6:
                return port
            try:
                with socket.socket(socket.AF_INET6) as s6:
                    s6.bind(("::1", port))
                    return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def render(source, dest, replacements):
    """Copies a deploy/ file with each (old, new) replaced; every old text must occur, so a
    change to the shipped file cannot silently leave the tests on a stale copy. With no dest,
    only returns the text."""
    with open(os.path.join(DEPLOY, source)) as f:
        text = f.read()
    for old, new in replacements:
        if old not in text:
            raise AssertionError(f"{source} no longer contains {old!r}")
        text = text.replace(old, new)
    if dest:
        with open(dest, "w") as f:
            f.write(text)
    return text


STOCK_HAPROXY = "/etc/haproxy/haproxy.cfg"  # as Debian's haproxy package installs it


def stock_haproxy_cfg(path, rundir):
    """Debian's haproxy.cfg with only what an unprivileged HAProxy on loopback cannot use
    rewritten. Each rewrite must apply exactly once."""
    with open(path) as f:
        text = f.read()
    for pattern, new in (
            # chroot() needs root: the paths HAProxy opens once chrooted are given with the
            # chroot's directory in front instead, by the caller.
            (r"\n\s*chroot /var/lib/haproxy\n", "\n"),
            # Switching user and group needs root.
            (r"\n\s*user haproxy\n", "\n"),
            (r"\n\s*group haproxy\n", "\n"),
            # /run/haproxy is root's.
            (r"stats socket /run/haproxy/admin.sock", f"stats socket {rundir}/admin.sock"),
            # Logs to standard error, into the lab's log file.
            (r"log /dev/log\s+local0\n", "log stderr format raw local0\n"),
            (r"\n\s*log /dev/log\s+local1 notice\n", "\n")):
        text, n = re.subn(pattern, new, text)
        if n != 1:
            raise AssertionError(f"{path}: {pattern!r} matched {n} times")
    return text


def _replace_once(text, old, new):
    if text.count(old) != 1:
        raise AssertionError(f"{old!r} occurs {text.count(old)} times")
    return text.replace(old, new)


def scrape(address):
    """The samples of a program's /metrics as {(name, ((label, value), ...)): value}, the labels
    sorted."""
    status, body = Lab.http_get(address, "/metrics")
    if status != 200:
        raise AssertionError(f"{address}/metrics: {status} {body[:300]}")
    samples = {}
    for line in body.splitlines():
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)", line)
        if m:
            labels = tuple(sorted(re.findall(r'([a-zA-Z_]\w*)="((?:[^"\\]|\\.)*)"',
                                             m.group(2) or "")))
            samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def read_env_file(path):
    """NAME=value lines taken literally, as the systemd unit and Apache's filter read them."""
    env = {}
    with open(path) as f:
        for line in f.read().splitlines():
            if line and not line.startswith("#") and "=" in line:
                name, value = line.split("=", 1)
                env[name] = value
    return env


def unit_settings(text):
    """The [Service] settings of a systemd unit, last value wins."""
    settings = {}
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z]+)=(.*)$", line)
        if m:
            settings[m.group(1)] = m.group(2)
    return settings


# Captcha cookies, written here from the documented format rather than with the service's code.
def checksum_cookie(candidates, timestamp="1700000000", secret=SECRET):
    data = f"{secret}|[{' '.join(candidates)}]|{timestamp}"
    return f"{timestamp}.{hashlib.sha256(data.encode()).hexdigest()}"


def encrypted_cookie(key, candidates, expiry=None, secret=SECRET):
    expiry = int(time.time()) + 3600 if expiry is None else expiry
    padder = padding.PKCS7(128).padder()
    plain = padder.update(f"{secret}|{','.join(candidates)}|{expiry}".encode()) + padder.finalize()
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    data = iv + enc.update(plain) + enc.finalize()
    return urllib.parse.quote(base64.b64encode(data).decode(), safe="")


def decrypt_cookie(key, value):
    """The plaintext of an encrypted cookie value, as the check reads it."""
    data = base64.b64decode(urllib.parse.unquote_plus(value), validate=True)
    dec = Cipher(algorithms.AES(key), modes.CBC(data[:16])).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(dec.update(data[16:]) + dec.finalize()) + unpadder.finalize()).decode()


# The challenge page's protocol, written from its documentation.
def challenge_of(page):
    """The token and the difficulty that a challenge page carries."""
    m = re.search(rb'data-challenge="([A-Za-z0-9_-]+)" data-difficulty="(\d+)"', page)
    if not m:
        raise AssertionError("no challenge in the page: %r" % page[:300])
    return m.group(1).decode(), int(m.group(2))


def solve(token, bits, limit=1 << 24):
    """A nonce whose SHA-256 of "token:nonce" begins with bits zero bits."""
    for n in range(limit):
        digest = hashlib.sha256(f"{token}:{n}".encode()).digest()
        if int.from_bytes(digest, "big") >> (256 - bits) == 0:
            return str(n)
    raise AssertionError("no nonce found")


class Response:
    def __init__(self, status, location, body, elapsed, headers=()):
        self.status, self.location, self.body, self.elapsed = status, location, body, elapsed
        self.headers = list(headers)

    def header(self, name):
        return next((v for h, v in self.headers if h.lower() == name.lower()), None)

    def return_uri(self):
        """The original request URI that a redirect to the captcha page carries, or None."""
        parts = urllib.parse.urlsplit(self.location or "")
        if parts.path != "/captcha":
            return None
        return urllib.parse.parse_qs(parts.query).get("return", [None])[0]


class _StandIn(http.server.BaseHTTPRequestHandler):
    """Stands in for the site behind HAProxy: answers 200 and echoes what the front-end
    forwarded."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = json.dumps({
            "path": self.path,
            "x_real_ip": self.headers.get("X-Real-IP"),
            "xff": self.headers.get_all("X-Forwarded-For"),
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _StandInServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # front-ends drop idle upstream connections; that is no failure of theirs


class Lab:
    def __init__(self, binary):
        self.binary = binary
        self.procs = {}
        self.standin = None
        atexit.register(self.close)
        self.dir = tempfile.mkdtemp(prefix="blacklist-e2e-")
        os.chmod(self.dir, 0o755)
        self.run_as = {}
        if os.geteuid() == 0:
            try:
                pwd.getpwnam(TEST_USER)
            except KeyError:
                subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                                "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                                TEST_USER], check=True)
            self.run_as = {"user": TEST_USER, "group": TEST_USER, "extra_groups": []}
        for d in ("bin", "lib", "etc", "run", "challenge", "redis", "www", "logs", "apache",
                  "nginx", "nginx/lua", "haproxy", "apache-lua", "haproxy-spoe"):
            os.makedirs(self.path(d))
        shutil.copy(binary, self.path("bin/blacklist"))
        # The challenge page is built beside the service.
        shutil.copy(os.environ.get("BLACKLIST_CHALLENGE_BIN") or
                    os.path.join(os.path.dirname(binary), "blacklist-challenge"),
                    self.path("bin/blacklist-challenge"))
        with open(self.path("www/index.html"), "w") as f:
            f.write("the page\n")
        self.ports = {name: free_port() for name in ("apache", "nginx", "haproxy",
                                                         "apache-lua", "haproxy-spoe")}
        # The file the service shares its snapshot through, for the in-process front-ends.
        self.snapshot = self.path("run/snapshot")
        self.redis_sock = self.path("redis/redis.sock")
        self.service_sock = self.path("run/blacklist.sock")
        self.challenge_args = self._challenge_unit_args()
        self.challenge_sock = self.challenge_args[self.challenge_args.index("-listen") + 1]
        self.env_file = self.path("etc/blacklist.env")
        self.others_env = self.path("etc/others.env")
        self.blocked = []
        self.own_files()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # ---- processes -------------------------------------------------------------------------

    def spawn(self, name, args, env=None, umask=-1):
        log = open(self.path("logs", name + ".log"), "ab")
        self.procs[name] = subprocess.Popen(args, env=env if env is not None else {},
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                            cwd=self.dir, umask=umask, **self.run_as)
        log.close()
        return self.procs[name]

    def stop(self, name, sig=signal.SIGTERM):
        proc = self.procs.pop(name, None)
        if proc is None:
            return
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)

    def log(self, name):
        with open(self.path("logs", name + ".log"), errors="replace") as f:
            return f.read()

    def own_files(self):
        if self.run_as:
            subprocess.run(["chown", "-R", f"{TEST_USER}:{TEST_USER}", self.dir], check=True)

    def close(self):
        for name in list(self.procs):
            self.stop(name)
        if self.standin:
            self.standin.shutdown()
            self.standin.server_close()
            self.standin = None
        if not os.path.isdir(self.dir):
            return
        if os.environ.get("E2E_KEEP"):
            print("lab kept in", self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- Redis -----------------------------------------------------------------------------

    def start_redis(self):
        self.spawn("redis", ["redis-server", "--port", "0", "--unixsocket", self.redis_sock,
                             "--unixsocketperm", "700", "--save", "", "--appendonly", "no",
                             "--dir", self.path("redis")])
        if not eventually(lambda: self.redis("PING") == "PONG", 10):
            raise RuntimeError("redis-server did not start:\n" + self.log("redis"))
        for address in self.blocked:
            self.redis("SET", "bl:" + address, "1")

    def redis(self, *command):
        r = subprocess.run(["redis-cli", "-s", self.redis_sock, *command], capture_output=True,
                           text=True)
        return r.stdout.strip()

    def block(self, *addresses):
        self.blocked.extend(addresses)
        for address in addresses:
            self.redis("SET", "bl:" + address, "1")

    def unblock(self, *addresses):
        for address in addresses:
            self.blocked.remove(address)
            self.redis("DEL", "bl:" + address)

    # ---- the settings file, the service and Apache's filter -------------------------------

    def write_env(self, **settings):
        """The shipped settings file with the lab's Redis and the given settings filled in."""
        with open(os.path.join(DEPLOY, "systemd/blacklist.env")) as f:
            lines = f.read().splitlines()
        settings = {"REDIS_ADDRESS": self.redis_sock, "CHECKSUM_SECRET": SECRET,
                    "BLACKLIST_SHARED_SNAPSHOT": self.snapshot, **settings}
        for name, value in settings.items():
            pattern = re.compile(rf"^#?{name}=")
            hits = [i for i, line in enumerate(lines) if pattern.match(line)]
            if hits:
                lines[hits[0]] = f"{name}={value}"
            else:
                lines.append(f"{name}={value}")
        with open(self.env_file, "w") as f:
            f.write("\n".join(lines) + "\n")
        # Every program with a snapshot writes it to BLACKLIST_SHARED_SNAPSHOT: the agent and
        # Apache's filter get the settings without it, so that the service alone shares one.
        with open(self.others_env, "w") as f:
            f.write("".join(line + "\n" for line in lines
                            if not line.startswith("BLACKLIST_SHARED_SNAPSHOT=")))
        os.chmod(self.env_file, 0o640)
        os.chmod(self.others_env, 0o640)
        self.own_files()

    def start_service(self, dropin=None):
        """Starts the socket service as the shipped unit does: its ExecStart with the lab's
        paths, its settings file and its umask; dropin holds the variables that a drop-in's
        Environment= would add."""
        with open(os.path.join(DEPLOY, "systemd/blacklist.service")) as f:
            text = f.read()
        unit = unit_settings(text)
        runtime = "/run/" + unit["RuntimeDirectory"]
        args = unit["ExecStart"].replace("/usr/local/bin/blacklist", self.path("bin/blacklist"))
        args = args.replace(runtime, self.path("run")).split()
        # The settings file, then the optional secret file (the lab's secret is in the first).
        assert re.findall(r"^EnvironmentFile=(.*)$", text, re.M) == [
            "/etc/blacklist/blacklist.env", "-/etc/blacklist/secret.env"], text
        # The unit's own variable first, under the lab's runtime folder; the settings file
        # overrides it, as systemd's EnvironmentFile= overrides Environment=.
        name, value = unit["Environment"].split("=", 1)
        env = {name: value.replace(runtime, self.path("run")), **read_env_file(self.env_file),
               **(dropin or {})}
        self.spawn("service", args, env=env, umask=int(unit["UMask"], 8))
        if not eventually(self._service_answers, 10):
            raise RuntimeError("the service did not start:\n" + self.log("service"))

    def _service_answers(self):
        return self.ask_service("") == "OK"

    def ask_service(self, xff):
        """The service's own answer for a request with this X-Forwarded-For, on a connection of
        its own; None when it does not answer."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(self.service_sock)
                s.sendall(json.dumps({"ip": "", "xff": xff, "cookies": ""}).encode() + b"\n")
                return s.recv(16).decode().strip()
        except OSError:
            return None

    # ---- the challenge page ----------------------------------------------------------------

    def _challenge_unit_args(self):
        with open(os.path.join(DEPLOY, "systemd/blacklist-challenge.service")) as f:
            self.challenge_unit = unit_settings(f.read())
        runtime = "/run/" + self.challenge_unit["RuntimeDirectory"]
        args = self.challenge_unit["ExecStart"].replace("/usr/local/bin/blacklist-challenge",
                                                        self.path("bin/blacklist-challenge"))
        return args.replace(runtime, self.path("challenge")).split()

    def start_challenge(self, extra=(), **settings):
        """Starts the challenge page as its shipped unit does: its ExecStart with the lab's paths
        and the arguments extra added, the service's settings file, the given settings (the
        unit's optional challenge.env) and its umask."""
        env = {**read_env_file(self.env_file), **settings}
        self.spawn("challenge", [*self.challenge_args, *extra], env=env,
                   umask=int(self.challenge_unit["UMask"], 8))
        if not eventually(self._challenge_answers, 10):
            raise RuntimeError("the challenge page did not start:\n" + self.log("challenge"))

    def _challenge_answers(self):
        if self.procs["challenge"].poll() is not None:
            raise RuntimeError("the challenge page exited:\n" + self.log("challenge"))
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(self.challenge_sock)
                s.sendall(b"HEAD /captcha HTTP/1.0\r\n\r\n")
                return s.recv(16).startswith(b"HTTP/1.")
        except OSError:
            return False

    # ---- Prometheus ------------------------------------------------------------------------

    def start_prometheus(self, targets, interval="1s", hold="1s"):
        """Starts a private Prometheus from the shipped scrape configuration and rules: targets
        maps each job to the host:port it scrapes, interval is the scrape and evaluation
        interval, and every alert's "for:" is shortened to hold, so that a test sees alerts fire
        within seconds. Waits until it is ready."""
        d = self.path("prometheus")
        os.makedirs(os.path.join(d, "data"), exist_ok=True)
        shipped = os.path.join(DEPLOY, "prometheus")
        with open(os.path.join(shipped, "prometheus.yml")) as f:
            config = f.read()
        # Each job's one example target becomes the lab's.
        for job, address in targets.items():
            config, n = re.subn(
                rf'(- job_name: {job}\n\s+static_configs:\n\s+- targets: )\["[^"]*"\]',
                rf'\1["{address}"]', config)
            if n != 1:
                raise AssertionError(f"prometheus.yml: job {job} with one target found {n} times")
        for setting in ("scrape_interval", "evaluation_interval"):
            config = _replace_once(config, f"{setting}: 15s", f"{setting}: {interval}")
        with open(os.path.join(d, "prometheus.yml"), "w") as f:
            f.write(config)
        with open(os.path.join(shipped, "blacklist.rules.yml")) as f:
            rules = f.read()
        rules, held = re.subn(r"(?m)^(\s+for:) \S+$", rf"\1 {hold}", rules)
        if held != rules.count("- alert:"):
            raise AssertionError(f"{held} for: durations for {rules.count('- alert:')} alerts")
        with open(os.path.join(d, "blacklist.rules.yml"), "w") as f:
            f.write(rules)
        self.own_files()
        self.ports["prometheus"] = free_port()
        self.spawn("prometheus", [
            "/usr/bin/prometheus", "--config.file=" + os.path.join(d, "prometheus.yml"),
            "--storage.tsdb.path=" + os.path.join(d, "data"),
            f"--web.listen-address=127.0.0.1:{self.ports['prometheus']}"])

        def ready():
            if self.procs["prometheus"].poll() is not None:
                raise RuntimeError("prometheus exited:\n" + self.log("prometheus"))
            try:
                status, _ = self.http_get(f"127.0.0.1:{self.ports['prometheus']}", "/-/ready")
                return status == 200
            except OSError:
                return False
        if not eventually(ready, 30):
            raise RuntimeError("prometheus is not ready:\n" + self.log("prometheus"))

    @staticmethod
    def http_get(address, path, timeout=5):
        """(status, body text) of a GET to host:port."""
        host, port = address.rsplit(":", 1)
        conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, r.read().decode(errors="replace")
        finally:
            conn.close()

    def prometheus_api(self, path, **params):
        """The "data" of a call to Prometheus's HTTP API."""
        status, body = self.http_get(f"127.0.0.1:{self.ports['prometheus']}",
                                     f"/api/v1/{path}?" + urllib.parse.urlencode(params))
        answer = json.loads(body)
        if status != 200 or answer.get("status") != "success":
            raise AssertionError(f"/api/v1/{path} {params}: {status} {body[:500]}")
        return answer["data"]

    def query(self, expr):
        """An instant query's series as (labels, value) pairs."""
        data = self.prometheus_api("query", query=expr)
        return [(r["metric"], float(r["value"][1])) for r in data["result"]]

    def firing(self, alertname):
        """The labels of each firing alert of that name."""
        return [a["labels"] for a in self.prometheus_api("alerts")["alerts"]
                if a["labels"]["alertname"] == alertname and a["state"] == "firing"]

    # ---- the stand-in upstream -----------------------------------------------------------

    def start_standin(self):
        self.standin = _StandInServer(("127.0.0.1", 0), _StandIn)
        threading.Thread(target=self.standin.serve_forever, daemon=True).start()
        self.standin_addr = "127.0.0.1:%d" % self.standin.server_address[1]

    # ---- web servers -----------------------------------------------------------------------

    def start_apache(self, extra=(), name="apache", env_file=None):
        """Starts Apache with the filter; env_file is the settings file its wrapper reads."""
        d = self.path(name)
        os.makedirs(d, exist_ok=True)
        self.ports.setdefault(name, free_port())
        wrapper = self.path("bin", name + "-filter")
        render("apache/blacklist-filter", wrapper, [
            ("/etc/blacklist/blacklist.env", env_file or self.others_env),
            # None: the lab's secret is in its settings file.
            ("/etc/blacklist/secret.env", self.path("etc", "secret.env")),
            ("/usr/local/bin/blacklist", self.path("bin/blacklist")),
        ])
        os.chmod(wrapper, 0o755)
        render("apache/blacklist-site.conf", os.path.join(d, "site.conf"), [
            ("/run/blacklist-challenge/challenge.sock", self.challenge_sock),
            ("<VirtualHost *:80>", "<VirtualHost %s>" % " ".join(self.listen(name))),
            ("/var/www/html", self.path("www")),
            # Apache runs unprivileged here, so it starts the filter as its own user.
            ('"prg:/usr/local/lib/blacklist/blacklist-filter" blacklist:blacklist',
             '"prg:%s"' % wrapper),
            *extra,
        ])
        self._run_apache(name, ["rewrite"])

    def _run_apache(self, name, modules, env=None):
        """Starts Apache as name from its rendered site.conf, with the given extra modules."""
        d = self.path(name)
        loads = "".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so\n"
                        for m in modules)
        modules = "/usr/lib/apache2/modules"
        with open(os.path.join(d, "apache2.conf"), "w") as f:
            f.write(f"""ServerRoot {d}
ServerName localhost
{"".join(f"Listen {a}{chr(10)}" for a in self.listen(name))}PidFile {d}/apache2.pid
DefaultRuntimeDir {d}
ErrorLog {self.path(f"logs/{name}-error.log")}
LogLevel warn
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule dir_module {modules}/mod_dir.so
LoadModule mime_module {modules}/mod_mime.so
LoadModule headers_module {modules}/mod_headers.so
LoadModule proxy_module {modules}/mod_proxy.so
LoadModule proxy_http_module {modules}/mod_proxy_http.so
{loads}TypesConfig /etc/mime.types
DirectoryIndex index.html
# Large enough that a 70 KB Cookie header reaches the rewrite rules.
LimitRequestFieldSize 131072
LimitRequestLine 131072
<Directory />
    Require all granted
</Directory>
Include {d}/site.conf
""")
        self.own_files()
        self.spawn(name, ["/usr/sbin/apache2", "-d", d, "-f", os.path.join(d, "apache2.conf"),
                          "-DFOREGROUND"], env=env)
        self._wait_http(name)

    def start_apache_lua(self, extra=()):
        d = self.path("apache-lua")
        render("apache-lua/blacklist_access.lua", os.path.join(d, "blacklist_access.lua"), [
            ('"/run/blacklist/blacklist.sock"', repr(self.service_sock).replace("'", '"')),
        ])
        render("apache-lua/blacklist-site.conf", os.path.join(d, "site.conf"), [
            ("/run/blacklist-challenge/challenge.sock", self.challenge_sock),
            ("<VirtualHost *:80>", "<VirtualHost %s>" % " ".join(self.listen("apache-lua"))),
            ("/var/www/html", self.path("www")),
            ("/etc/apache2/lua/blacklist_access.lua", d + "/blacklist_access.lua"),
            *extra,
        ])
        self._run_apache("apache-lua", ["lua"])

    # ---- the in-process front-ends ------------------------------------------------------------

    def built(self, filename):
        """A file that the build puts somewhere under the service's build folder."""
        build = os.path.dirname(self.binary)
        for top in (os.path.join(build, "lib"), build):
            for dirpath, _, files in os.walk(top):
                if filename in files:
                    return os.path.join(dirpath, filename)
        raise RuntimeError(f"{filename} is not built under {build}")

    def inprocess_lib(self):
        """The decision library and the Lua module, copied where the lab's user reads them;
        returns the environment that lets a web server's loader find the library."""
        lib = self.path("lib")
        if not os.path.exists(os.path.join(lib, "blacklist_lua.so")):
            shutil.copy(self.built("blacklist_lua.so"), lib)
            # The module and nginx name the library by its soname; the plain name is the
            # development link.
            library = self.built("libblacklist_decide.so")
            for name in ("libblacklist_decide.so", os.path.basename(os.path.realpath(library))
                         .rsplit(".", 2)[0]):
                shutil.copy(library, os.path.join(lib, name))
            self.own_files()
        return {"LD_LIBRARY_PATH": lib}

    # Each start_*_inprocess takes the settings file and the folder of the library and the
    # module, so that a test can give them a missing one.
    def start_nginx_inprocess(self, extra=(), name="nginx-inprocess", settings=None, lib=None):
        self.inprocess_lib()
        d = self.path(name)
        os.makedirs(os.path.join(d, "lua"), exist_ok=True)
        self.ports.setdefault(name, free_port())
        shutil.copy(os.path.join(DEPLOY, "nginx-inprocess/blacklist_inprocess.lua"),
                    os.path.join(d, "lua"))
        render("nginx-inprocess/blacklist-site.conf", os.path.join(d, "site.conf"), [
            ("/etc/nginx/lua/", d + "/lua/"),
            ("/run/blacklist-challenge/challenge.sock", self.challenge_sock),
            ("listen 80;", " ".join(f"listen {a};" for a in self.listen(name))),
            ("/var/www/html", self.path("www")),
            ("/usr/local/lib/libblacklist_decide.so",
             os.path.join(lib or self.path("lib"), "libblacklist_decide.so")),
            ("/etc/blacklist/blacklist.env", settings or self.env_file),
            *extra,
        ])
        self._run_nginx(name)

    def start_apache_inprocess(self, extra=(), name="apache-inprocess", settings=None, lib=None):
        env = self.inprocess_lib()
        d = self.path(name)
        os.makedirs(d, exist_ok=True)
        self.ports.setdefault(name, free_port())
        render("apache-inprocess/blacklist_inprocess.lua",
               os.path.join(d, "blacklist_inprocess.lua"), [
                   ('"/etc/blacklist/blacklist.env"', '"%s"' % (settings or self.env_file))])
        render("apache-inprocess/blacklist-site.conf", os.path.join(d, "site.conf"), [
            ("/run/blacklist-challenge/challenge.sock", self.challenge_sock),
            ("<VirtualHost *:80>", "<VirtualHost %s>" % " ".join(self.listen(name))),
            ("/var/www/html", self.path("www")),
            ("/etc/apache2/lua/blacklist_inprocess.lua", d + "/blacklist_inprocess.lua"),
            ("/usr/local/lib/blacklist/?.so", os.path.join(lib or self.path("lib"), "?.so")),
            ("/usr/local/lib/libblacklist_decide.so.1",
             os.path.join(lib or self.path("lib"), "libblacklist_decide.so.1")),
            *extra,
        ])
        self._run_apache(name, ["lua"], env=env)

    def start_haproxy_inprocess(self, extra=(), name="haproxy-inprocess", settings=None,
                                lib=None):
        env = self.inprocess_lib()
        d = self.path(name)
        os.makedirs(d, exist_ok=True)
        self.ports.setdefault(name, free_port())
        render("haproxy-inprocess/blacklist_inprocess.lua",
               os.path.join(d, "blacklist_inprocess.lua"), [
                   ('"/etc/blacklist/blacklist.env"', '"%s"' % (settings or self.env_file))])
        self.run_haproxy(name, render("haproxy-inprocess/haproxy.cfg", None, [
            ("/etc/haproxy/blacklist_inprocess.lua", d + "/blacklist_inprocess.lua"),
            ("/usr/local/lib/blacklist/?.so", os.path.join(lib or self.path("lib"), "?.so")),
            ("bind :80", "\n    ".join(f"bind {a}" for a in self.listen(name))),
            ("unix@/blacklist-challenge/challenge.sock", "unix@" + self.challenge_sock),
            ("127.0.0.1:8080", self.standin_addr),
            *extra,
        ]), env=env)

    def error_log(self, name):
        """Where a web server started as name writes its errors."""
        return self.log(name if name.startswith("haproxy") else name + "-error")

    def children(self, name, exe=None):
        """The processes that name's main process started, those running exe if given."""
        parent = self.procs[name].pid
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                path = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if ppid == parent and exe in (None, path):
                pids.append(int(entry))
        return pids

    def apache_filter_pids(self, name="apache"):
        """The filter processes that Apache's parent started."""
        return self.children(name, self.path("bin/blacklist"))

    def apache_graceful(self):
        self.procs["apache"].send_signal(signal.SIGUSR1)

    def start_nginx(self, extra=()):
        d = self.path("nginx")
        shutil.copy(os.path.join(DEPLOY, "nginx/blacklist_access.lua"), os.path.join(d, "lua"))
        render("nginx/blacklist-site.conf", os.path.join(d, "site.conf"), [
            ("/etc/nginx/lua/", d + "/lua/"),
            ("/run/blacklist-challenge/challenge.sock", self.challenge_sock),
            ("listen 80;", " ".join(f"listen {a};" for a in self.listen("nginx"))),
            ("/var/www/html", self.path("www")),
            ("unix:/run/blacklist/blacklist.sock", "unix:" + self.service_sock),
            *extra,
        ])
        self._run_nginx("nginx")

    def _run_nginx(self, name):
        """Starts nginx as name from its rendered site.conf."""
        d = self.path(name)
        temp = "\n".join(f"    {t}_temp_path {d}/{t};" for t in
                         ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"""load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
worker_processes 2;
pid {d}/nginx.pid;
error_log {self.path(f"logs/{name}-error.log")} warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    include /etc/nginx/mime.types;
{temp}
    include {d}/site.conf;
}}
""")
        self.own_files()
        self.spawn(name, ["/usr/sbin/nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"),
                          "-g", "daemon off;"])
        self._wait_http(name)

    def start_haproxy(self, extra=()):
        d = self.path("haproxy")
        shutil.copy(os.path.join(DEPLOY, "haproxy/blacklist.lua"), d)
        self.run_haproxy("haproxy", render("haproxy/haproxy.cfg", None, [
            ("/etc/haproxy/blacklist.lua", d + "/blacklist.lua"),
            ("bind :80", "\n    ".join(f"bind {a}" for a in self.listen("haproxy"))),
            ("unix@/blacklist/blacklist.sock", "unix@" + self.service_sock),
            ("unix@/blacklist-challenge/challenge.sock", "unix@" + self.challenge_sock),
            ("127.0.0.1:8080", self.standin_addr),
            *extra,
        ]))

    def start_spoa(self, extra=()):
        """Starts the offload agent as its shipped unit does, beside the binary under test, with
        the arguments extra added to its ExecStart."""
        shutil.copy(os.path.join(os.path.dirname(self.binary), "blacklist-spoa"),
                    self.path("bin/blacklist-spoa"))
        self.spoa_sock = self.path("run/spoa.sock")
        with open(os.path.join(DEPLOY, "haproxy-spoe/blacklist-spoa.service")) as f:
            unit = unit_settings(f.read())
        args = unit["ExecStart"].replace("/usr/local/bin/blacklist-spoa",
                                         self.path("bin/blacklist-spoa"))
        assert unit["ReadWritePaths"] + "/spoa.sock" in args, args
        args = args.replace(unit["ReadWritePaths"] + "/spoa.sock", self.spoa_sock).split()
        args += extra
        self.own_files()
        self.spawn("spoa", args, env=read_env_file(self.others_env), umask=int(unit["UMask"], 8))
        if not eventually(lambda: "listening on" in self.log("spoa"), 10):
            raise RuntimeError("the agent did not start:\n" + self.log("spoa"))

    def start_haproxy_spoe(self, extra=()):
        d = self.path("haproxy-spoe")
        shutil.copy(os.path.join(DEPLOY, "haproxy-spoe/spoe.conf"), d)
        self.run_haproxy("haproxy-spoe", render("haproxy-spoe/haproxy.cfg", None, [
            ("/etc/haproxy/blacklist-spoe.conf", d + "/spoe.conf"),
            ("bind :80", "\n    ".join(f"bind {a}" for a in self.listen("haproxy-spoe"))),
            ("server agent /blacklist-spoa/spoa.sock", "server agent " + self.spoa_sock),
            ("unix@/blacklist-challenge/challenge.sock", "unix@" + self.challenge_sock),
            ("127.0.0.1:8080", self.standin_addr),
            *extra,
        ]))

    def run_haproxy(self, name, fragment, stock=STOCK_HAPROXY, env=None):
        """Starts HAProxy as name from Debian's haproxy.cfg with fragment appended, as the
        deploy/ files are meant to be used. The fragment's socket paths are given here as
        they are outside the chroot that the stock file asks for."""
        d = self.path(name)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "haproxy.cfg"), "w") as f:
            f.write(stock_haproxy_cfg(stock, d) + "\n" + fragment)
        self.own_files()
        self.spawn(name, ["/usr/sbin/haproxy", "-db", "-f", os.path.join(d, "haproxy.cfg")],
                   env=env)
        self._wait_http(name)

    def _wait_http(self, name):
        def up():
            if self.procs[name].poll() is not None:
                raise RuntimeError(f"{name} exited:\n" + self.log(name) +
                                   (self.log(name + "-error") if os.path.exists(
                                       self.path("logs", name + "-error.log")) else ""))
            try:
                return self.get(name, "/captcha").status > 0
            except OSError:
                return False
        if not eventually(up, 15):
            raise RuntimeError(f"{name} does not answer")

    # ---- fail2ban --------------------------------------------------------------------------

    def start_fail2ban(self, jail_local):
        """Starts Debian's fail2ban-server in the foreground, unprivileged, on a configuration
        folder of its own under the lab: deploy/fail2ban's action, filters and jails, the
        given jail.local, its own socket and pid file and an in-memory database. Nothing of
        the system's fail2ban is read, and the only action is ours: no firewall is touched.
        blacklistctl is copied beside the service, which it is built with."""
        d = self.path("fail2ban")
        for sub in ("action.d", "filter.d", "jail.d"):
            shutil.copytree(os.path.join(DEPLOY, "fail2ban", sub), os.path.join(d, sub))
        shutil.copy(os.path.join(os.path.dirname(self.binary), "blacklistctl"),
                    self.path("bin/blacklistctl"))
        self.fail2ban_sock = os.path.join(d, "fail2ban.sock")
        with open(os.path.join(d, "fail2ban.conf"), "w") as f:
            f.write(f"""[Definition]
loglevel = INFO
logtarget = STDOUT
socket = {self.fail2ban_sock}
pidfile = {d}/fail2ban.pid
dbfile = :memory:
""")
        with open(os.path.join(d, "jail.conf"), "w") as f:
            f.write("[DEFAULT]\n")
        with open(os.path.join(d, "jail.local"), "w") as f:
            f.write(jail_local)
        self.own_files()
        self.spawn("fail2ban", ["/usr/bin/fail2ban-server", "-f", "-x", "-c", d,
                                "-s", self.fail2ban_sock, "-p", f"{d}/fail2ban.pid"],
                   env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})

        def jails_up():
            if self.procs["fail2ban"].poll() is not None:
                raise RuntimeError("fail2ban-server exited:\n" + self.log("fail2ban"))
            return "Jail 'blacklist-scan' started" in self.log("fail2ban")
        if not eventually(jails_up, 30):
            raise RuntimeError("fail2ban-server did not start its jail:\n" + self.log("fail2ban"))

    def fail2ban_client(self, *command):
        r = subprocess.run(["fail2ban-client", "-c", self.path("fail2ban"), "-s",
                            self.fail2ban_sock, *command], capture_output=True, text=True,
                           timeout=30)
        return r.stdout.strip() + r.stderr.strip()

    # ---- requests --------------------------------------------------------------------------

    def listen(self, name):
        """The addresses a front-end listens on: the IPv4 loopback and, if any, the IPv6 one."""
        port = self.ports[name]
        return [f"127.0.0.1:{port}"] + ([f"[::1]:{port}"] if IPV6 else [])

    def get(self, name, path="/", headers=(), source="127.0.0.1", timeout=10):
        """One GET from source (an IPv4 or IPv6 loopback address); headers is a list of
        (name, value), so a header may come twice."""
        return self.request(name, "GET", path, headers, None, source, timeout)

    def earn_cookie(self, fe, headers=(), source="127.0.0.1"):
        """Does what the challenge page's script does, through fe: gets the challenge, does the
        work and posts the answer. Returns the captcha cookie's value that the page sets."""
        back = "/back"
        r = self.get(fe, "/captcha?return=" + urllib.parse.quote(back, safe=""), headers, source)
        if r.status != 200:
            raise AssertionError(f"{fe}: the challenge page answered {r.status}")
        token, bits = challenge_of(r.body)
        form = urllib.parse.urlencode({"challenge": token, "nonce": solve(token, bits),
                                       "return": back}).encode()
        test_cookie = r.header("Set-Cookie").split(";")[0]
        r = self.request(fe, "POST", "/captcha/verify", [
            *headers, ("Content-Type", "application/x-www-form-urlencoded"),
            ("Cookie", test_cookie)], form, source)
        if (r.status, r.location) != (303, back):
            raise AssertionError(f"{fe}: the answer got {r.status} {r.location}: {r.body[:300]}")
        name, value = r.header("Set-Cookie").split(";")[0].split("=", 1)
        if name != COOKIE_NAME:
            raise AssertionError(f"{fe}: the page set {name}, not {COOKIE_NAME}")
        return value

    def request(self, name, method, path, headers=(), body=None, source="127.0.0.1", timeout=10):
        host = "::1" if ":" in source else "127.0.0.1"
        conn = http.client.HTTPConnection(host, self.ports[name], timeout=timeout,
                                          source_address=(source, 0))
        start = time.monotonic()
        try:
            conn.putrequest(method, path)
            for h, v in headers:
                conn.putheader(h, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            data = r.read()
            return Response(r.status, r.getheader("Location"), data, time.monotonic() - start,
                            r.getheaders())
        finally:
            conn.close()
