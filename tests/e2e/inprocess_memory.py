"""Resident memory of the in-process front-ends' processes, with and without the check.

Not a test: it prints figures. The service's snapshot holds KEYS synthetic addresses (default
1,000,000, as bench.py fills them). Each in-process front-end runs in several forms at once:
deciding, plain (bench.py's configuration without the check), with the check's hook but no library
(the web server's Lua alone: Apache's interpreter per thread; the hook returns at once), and, for
the two that load the Lua module (Apache, HAProxy), with the hook over a stand-in module written in
Lua that answers "OK" (the hook's whole work per request, the library's alone left out: what the
library adds is the difference to this one). Each is warmed with the same bounded ab run (an
unlisted address, so every request is decided in full), and then every process that serves requests
is read: /proc/PID/smaps_rollup for the whole process, /proc/PID/smaps for the mapping of the
snapshot file. "added" is the deciding process's figure less the snapshot's mapping, less the
other's figure (means over each front-end's processes). DETAIL=1 also lists, per mapped file, where
one deciding process differs from the one it is compared with last.

    KEYS=1000000 BLACKLIST_BIN=build/blacklist /usr/bin/python3 tests/e2e/inprocess_memory.py
"""

import os
import subprocess
import sys

import bench
import lab as L

FRONTENDS = os.environ.get("FRONTENDS", "nginx-inprocess apache-inprocess "
                           "haproxy-inprocess").split()
FIELDS = ("Rss", "Pss", "Shared_Clean", "Shared_Dirty", "Private_Clean", "Private_Dirty")
UNLISTED = "198.51.100.1"
# The stand-in for blacklist_lua.so: the same interface, no library behind it.
STAND_IN = """local Decider = {}
Decider.__index = Decider
function Decider.decide() return "OK" end
function Decider.decide_packed() return "OK" end
return {open = function() return setmetatable({}, Decider) end}
"""
# Where each front-end that requires the module looks for Lua files first.
STAND_IN_PATH = {
    "apache-inprocess": ("    LuaPackageCPath ",
                         "    LuaPackagePath {}/?.lua\n    LuaPackageCPath "),
    "haproxy-inprocess": ("    lua-prepend-path ",
                          "    lua-prepend-path {}/?.lua\n    lua-prepend-path "),
}


def rollup(pid):
    """The process's FIELDS in KiB."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return parse(f.read().splitlines())


def parse(lines):
    out = dict.fromkeys(FIELDS, 0)
    for line in lines:
        name, _, rest = line.partition(":")
        if name in out:
            out[name] += int(rest.split()[0])
    return out


def snapshot_mapping(pid, path):
    """FIELDS in KiB over the process's mappings of the snapshot file (all files at path)."""
    lines, inside = [], False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):  # a mapping's first line
                # The file itself, or a replaced one; not the counters file beside it.
                name = line.rstrip("\n").removesuffix(" (deleted)")
                inside = name.endswith(" " + path)
            elif inside:
                lines.append(line)
    return parse(lines)


def by_mapping(pid):
    """Rss and Private_Dirty in KiB per mapped file name ("[anon]" for anonymous memory)."""
    out, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else "[anon]"
                out.setdefault(name, [0, 0])
            elif fields[0] in ("Rss:", "Private_Dirty:"):
                out[name][fields[0] == "Private_Dirty:"] += int(fields[1])
    return out


def detail(pid, other):
    """The mappings whose Rss or Private_Dirty differ by 64 KiB or more between two processes."""
    a, b = by_mapping(pid), by_mapping(other)
    for name in sorted(set(a) | set(b)):
        x, y = a.get(name, [0, 0]), b.get(name, [0, 0])
        if abs(x[0] - y[0]) >= 64 or abs(x[1] - y[1]) >= 64:
            print(f"    {name[-40:]:40} Rss {x[0]:7} vs {y[0]:7}  Private_Dirty {x[1]:7} vs {y[1]:7}")


def servers(lab, fe):
    """The processes that decide: nginx's and Apache's children, HAProxy's one process."""
    return [lab.procs[fe].pid] if fe.startswith("haproxy") else lab.children(fe)


def warm(lab, name):
    cmd = ["ab", "-q", "-k", "-c", "8", "-n", "4000", "-t", "10",
           "-H", f"X-Forwarded-For: {UNLISTED}", f"http://127.0.0.1:{lab.ports[name]}/"]
    subprocess.run(cmd, capture_output=True, timeout=70, check=True)
    return " ".join(cmd[:-1])


def mean(rows):
    return {k: sum(r[k] for r in rows) / len(rows) for k in FIELDS}


def main():
    bench.KEYS = int(os.environ.get("KEYS", "1000000"))
    lab = L.Lab(os.environ.get("BLACKLIST_BIN", os.path.join(L.ROOT, "build", "blacklist")))
    try:
        lab.start_redis()
        bench.fill(lab)
        lab.write_env()
        lab.start_service()
        lab.start_standin()
        if not L.eventually(lambda: lab.ask_service(bench.FIRST_KEY) == "BLOCK", 120):
            raise RuntimeError("the service does not block " + bench.FIRST_KEY)
        empty, stand_in = lab.path("empty-lib"), lab.path("stand-in")
        os.makedirs(empty)
        os.makedirs(stand_in)
        with open(os.path.join(stand_in, "blacklist_lua.lua"), "w") as f:
            f.write(STAND_IN)
        lab.own_files()
        size = os.path.getsize(lab.snapshot)
        print(f"{bench.KEYS} keys, snapshot file {size / 2**20:.1f} MiB; figures in KiB")
        for fe in FRONTENDS:
            page = bench.PAGE_FROM_HAPROXY if fe.startswith("haproxy") else []
            start = getattr(lab, "start_" + fe.replace("-", "_"))
            start(page, name=fe)
            if not L.eventually(lambda: lab.get(fe, "/", [("X-Forwarded-For",
                                                            bench.FIRST_KEY)]).status == 302, 30):
                raise RuntimeError(f"{fe} does not block {bench.FIRST_KEY}")
            # All three at once, warmed, then read: library text shared among them counts alike.
            baselines = {"plain": (fe + "-plain", bench.WITHOUT[fe]),
                         "hook, no library": (fe + "-nolib", page)}
            if fe in STAND_IN_PATH:
                old, new = STAND_IN_PATH[fe]
                baselines["hook, stand-in"] = (fe + "-stand-in",
                                               [*page, (old, new.format(stand_in))])
            for name, extra in baselines.values():
                start(extra, name=name, **({} if name.endswith("-plain") else {"lib": empty}))
            command = warm(lab, fe)
            for name, _ in baselines.values():
                warm(lab, name)
            deciding = [(rollup(p), snapshot_mapping(p, lab.snapshot)) for p in servers(lab, fe)]
            others = {what: [rollup(p) for p in servers(lab, name)]
                      for what, (name, _) in baselines.items()}
            if os.environ.get("DETAIL"):
                detail(servers(lab, fe)[0], servers(lab, list(baselines.values())[-1][0])[0])
            print(f"\n{fe}: {len(deciding)} deciding processes")
            print(f"  {'':26}" + "".join(f"{k:>14}" for k in FIELDS))
            for i, (whole, snap) in enumerate(deciding):
                print(f"  {'deciding ' + str(i):26}" + "".join(f"{whole[k]:14}" for k in FIELDS))
                print(f"  {'  of it the snapshot':26}" + "".join(f"{snap[k]:14}" for k in FIELDS))
            d, s = mean([r for r, _ in deciding]), mean([s for _, s in deciding])
            for what, rows in others.items():
                for i, whole in enumerate(rows):
                    print(f"  {what + ' ' + str(i):26}" + "".join(f"{whole[k]:14}"
                                                                  for k in FIELDS))
                w = mean(rows)
                print(f"  {'added to ' + what:26}" + "".join(f"{d[k] - s[k] - w[k]:14.0f}"
                                                             for k in FIELDS))
            for name in (fe, *(name for name, _ in baselines.values())):
                lab.stop(name)
        print("\nwarmed with:", command, "<front-end>/")
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        return 0
    finally:
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
