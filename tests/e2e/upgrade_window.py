"""How long a package upgrade lets a listed address pass: the restart that the upgrade's
postinst performs, measured as the unit performs it.

systemd restarts the service by SIGTERM, waits for it to exit, removes its RuntimeDirectory
(unless RuntimeDirectoryPreserve= keeps it), creates it again, runs ExecStartPre= and starts
ExecStart=. Meanwhile two clients ask about a listed address every millisecond: one over the
socket (a pooled connection, as nginx keeps, opened again after a failure) and one in-process,
a bl_open/bl_decide reader of the shared snapshot loaded with ctypes as a web server loads the
library. The window of a client is the time from its first answer that is not BLOCK (a failed
connection counts: the front-ends pass then) to its first BLOCK after that.

  python3 tests/e2e/upgrade_window.py [--runs N] [--preserve] [--follow SECONDS] [--unit FILE]

The shipped unit keeps the folder (RuntimeDirectoryPreserve=restart); --preserve measures
another unit (--unit) as if it had that line. Without it the old snapshot file goes with the
folder, unmarked, and an in-process reader keeps deciding from it until it goes stale (four
refresh intervals): --follow 80 shows how long. A measurement
that prints figures, not a test: run it as root (the service runs as the lab's user) or as
any user, with the Release build in build/.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import lab as L

LISTED = "203.0.113.7"
LATE = "203.0.113.8"  # listed only after the restart: shows when a reader has the new snapshot
AFTER = 3.0  # seconds the clients go on after the service answers again


class Asker(threading.Thread):
    """Asks every millisecond until stopped; keeps (time, answer) with None for a failure."""

    def __init__(self, ask):
        super().__init__(daemon=True)
        self.ask, self.answers, self.running = ask, [], True

    def run(self):
        while self.running:
            self.answers.append((time.monotonic(), self.ask()))
            time.sleep(0.001)


class SocketClient:
    def __init__(self, path, address):
        self.path, self.conn = path, None
        self.line = json.dumps({"ip": "", "xff": address, "cookies": ""}).encode() + b"\n"

    def __call__(self):
        try:
            if self.conn is None:
                self.conn = socket.socket(socket.AF_UNIX)
                self.conn.settimeout(0.2)
                self.conn.connect(self.path)
                self.reader = self.conn.makefile("rb")
            self.conn.sendall(self.line)
            answer = self.reader.readline().decode().strip()
            if answer:
                return answer
        except OSError:
            pass
        if self.conn is not None:
            self.conn.close()
            self.conn = None
        return None


def inprocess_client(library, settings, address):
    error = ctypes.create_string_buffer(256)
    decider = library.bl_open(settings.encode(), error, len(error))
    if not decider:
        raise RuntimeError(error.value.decode())
    a = address.encode()
    return lambda: library.bl_decide(decider, a, len(a), None, 0, None, 0).decode()


def window(answers, since):
    """The first gap in blocking after since: (start, end, failures, passes) or None."""
    start = end = None
    failures = passes = 0
    for t, answer in answers:
        if t < since:
            continue
        if start is None:
            if answer != "BLOCK":
                start = t
            else:
                continue
        if answer == "BLOCK":
            end = t
            break
        failures += answer is None
        passes += answer == "OK"
    if start is None:
        return None
    return start, end, failures, passes


class Unit:
    """The service as its unit runs it, in the lab's folders."""

    def __init__(self, lab, text, preserve):
        self.lab, self.preserve = lab, preserve
        self.settings = {"ExecStartPre": [], "EnvironmentFile": [], "Environment": []}
        for line in text.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                if key in self.settings and isinstance(self.settings[key], list):
                    self.settings[key].append(value)
                else:
                    self.settings[key] = value
        self.runtime = "/run/" + self.settings["RuntimeDirectory"]
        self.rundir = lab.path("run")

    def moved(self, text):
        text = text.replace(self.runtime, self.rundir)
        for program in ("blacklist",):
            for prefix in ("/usr/local/bin/", "/usr/bin/"):
                text = text.replace(prefix + program + " ", self.lab.path("bin", program) + " ")
        return text

    def environment(self):
        env = {}
        for assignment in self.settings["Environment"]:
            name, value = assignment.split("=", 1)
            env[name] = self.moved(value)
        # Every EnvironmentFile= stands for the lab's settings file, read once in its place.
        env.update(L.read_env_file(self.lab.env_file))
        return env

    def start(self):
        # What systemd does for RuntimeDirectory=: the folder, the unit's user its owner.
        os.makedirs(self.rundir, mode=0o750, exist_ok=True)
        if self.lab.run_as:
            shutil.chown(self.rundir, L.TEST_USER, L.TEST_USER)
        env = self.environment()
        for command in self.settings["ExecStartPre"]:
            r = subprocess.run(["sh", "-c", self.moved(command.lstrip("+-")).replace("$$", "$")],
                               env=env,
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("ExecStartPre failed: " + r.stdout + r.stderr)
        self.lab.spawn("service", self.moved(self.settings["ExecStart"] + " ").split(), env=env,
                       umask=int(self.settings.get("UMask", "0022"), 8))

    def stop(self):
        proc = self.lab.procs.pop("service")
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)
        if not self.preserve:
            shutil.rmtree(self.rundir)


def measure(lab, unit, library, clients, follow):
    lab.redis("FLUSHALL")
    lab.block(LISTED)
    unit.start()
    if not L.eventually(lambda: lab.ask_service(LISTED) == "BLOCK", 20):
        raise RuntimeError("the service does not block:\n" + lab.log("service"))
    askers = {"socket": Asker(SocketClient(lab.service_sock, LISTED))}
    if library and "inprocess" in clients:
        decide = inprocess_client(library, lab.env_file, LISTED)
        late = inprocess_client(library, lab.env_file, LATE)
        if not L.eventually(lambda: decide() == "BLOCK", 20):
            raise RuntimeError("the in-process reader does not block")
        askers["inprocess"] = Asker(decide)
    for a in askers.values():
        a.start()
    time.sleep(0.2)
    # Listed just before the stop: the old service's snapshot (refreshed a moment ago) lacks
    # it, the new one's first refresh has it. A reader that still maps the old service's file
    # does not see it.
    lab.redis("SET", "bl:" + LATE, "1")
    began = time.monotonic()
    unit.stop()
    stopped = time.monotonic()
    unit.start()
    late_seen = None
    if "inprocess" in askers and L.eventually(lambda: late() == "BLOCK", follow, 0.005):
        late_seen = time.monotonic() - began
    L.eventually(lambda: lab.ask_service(LISTED) == "BLOCK", 30, 0.01)
    time.sleep(AFTER)
    for a in askers.values():
        a.running = False
    for a in askers.values():
        a.join()
    out = {"stop": stopped - began}
    for name, a in askers.items():
        out[name] = window(a.answers, began)
    out["late"] = late_seen
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--preserve", action="store_true",
                        help="as if the unit had RuntimeDirectoryPreserve=restart")
    parser.add_argument("--unit", default=os.path.join(L.DEPLOY, "systemd/blacklist.service"))
    parser.add_argument("--build", default=os.path.join(L.ROOT, "build"))
    parser.add_argument("--follow", type=float, default=1.0,
                        help="seconds to wait for the in-process reader to take the new snapshot")
    args = parser.parse_args()
    with open(args.unit) as f:
        text = f.read()
    lab = L.Lab(os.path.join(args.build, "blacklist"))
    try:
        lab.start_redis()
        lab.write_env()
        unit = Unit(lab, text, args.preserve or "RuntimeDirectoryPreserve=restart" in text or
                    "RuntimeDirectoryPreserve=yes" in text)
        library = None
        try:
            library = L.decide_library(lab.built("libblacklist_decide.so"))
        except (RuntimeError, OSError) as e:
            print("in-process path not measured:", e)
        print(f"unit {args.unit}, RuntimeDirectory "
              f"{'kept' if unit.preserve else 'removed'} across the restart, {args.runs} runs")
        figures = {"socket": [], "inprocess": []}
        for run in range(args.runs):
            out = measure(lab, unit, library, ("socket", "inprocess"), args.follow)
            line = [f"run {run + 1}: stop {out['stop'] * 1000:.0f} ms"]
            for name in ("socket", "inprocess"):
                if name not in out:
                    continue
                w = out[name]
                if w is None:
                    line.append(f"{name}: no gap")
                    figures[name].append(0.0)
                elif w[1] is None:
                    line.append(f"{name}: passes from {w[0]:.3f}, no BLOCK again "
                                f"({w[2]} failed connects, {w[3]} OK)")
                else:
                    ms = (w[1] - w[0]) * 1000
                    figures[name].append(ms)
                    line.append(f"{name}: window {ms:.0f} ms ({w[2]} failed connects, "
                                f"{w[3]} OK)")
            if "inprocess" in out:
                line.append(f"in-process reader on the new snapshot {out['late'] * 1000:.0f} "
                            "ms after the stop" if out["late"] is not None else
                            f"in-process reader still on the old snapshot after {args.follow:g} s")
            print("; ".join(line), flush=True)
            lab.stop("service")
        for name, values in figures.items():
            if values:
                print(f"{name}: median {statistics.median(values):.0f} ms, "
                      f"min {min(values):.0f}, max {max(values):.0f}")
    finally:
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
