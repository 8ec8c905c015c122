#!/usr/bin/env python3
"""The hand-written man pages against the programs they describe.

Each program's usage text (-h; for blacklistctl also every command's) is the list of its flags:
every one must have an entry in the page's OPTIONS (a command's in its subsection of COMMANDS),
written \\-flag, with the default the usage text prints, and the page must not describe a flag
the program no longer has. Every environment variable a program reads (its settings table's,
the ones its usage text names, and those the sources read with getenv) must be in its page's
ENVIRONMENT or in blacklist.env(5). Where man and groff are installed, each page must format
without a warning, as lintian checks it, and give lexgrog its NAME line.

Run by ctest with the source tree and the programs' folder:
  man_pages_test.py SOURCE_DIR PROGRAM_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = ""
PROGRAM_DIR = ""
PROGRAMS = ["blacklist", "blacklistctl", "blacklist-challenge", "blacklist-spoa"]
PAGES = [p + ".1" for p in PROGRAMS] + ["blacklist.env.5"]

# "  -name=default: help", the flag lines of every usage text.
FLAG_LINE = re.compile(r'^\s+-([a-z0-9][a-z0-9-]*)=("(?:[^"\\]|\\.)*"|[^:\s]*): ', re.M)
# Variable names as usage texts and pages write them: upper case with at least one underscore.
VARIABLE = re.compile(r"\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b")
# Variables the sources read by name: getenv("X"), a wrapper such as envNumber("X", ...), or a
# comparison of an environment entry's name (name == "X").
SOURCE_VARIABLE = re.compile(r'(?:\w*[eE]nv\w*\(|==\s*)"([A-Z][A-Z0-9_]*_[A-Z0-9_]+)"')


def usage(*args):
    """The usage text of a program run with args (-h prints it on either stream)."""
    r = subprocess.run([os.path.join(PROGRAM_DIR, args[0]), *args[1:]], capture_output=True,
                       text=True, timeout=30, env={"PATH": os.environ.get("PATH", "")})
    return r.stdout + r.stderr


def flags(text):
    """{name: default} of a usage text, the default without quotes and 24h0m0s as 24h."""
    out = {}
    for name, default in FLAG_LINE.findall(text):
        if default.startswith('"'):
            default = default[1:-1]
        default = re.sub(r"(?<=[hm])0s$", "", default)
        default = re.sub(r"(?<=h)0m$", "", default)
        out[name] = default
    return out


def flag_variable(name):
    return name.upper().replace("-", "_")


def read_page(page):
    with open(os.path.join(SOURCE_DIR, "man", page), encoding="utf-8") as f:
        return f.read()


def section(roff, name, macro=".SH"):
    """The lines from `macro name` to the next heading of that level or above."""
    stops = (".SH",) if macro == ".SH" else (".SH", ".SS")
    lines = roff.split("\n")
    for i, line in enumerate(lines):
        if line.split(None, 1)[1:] and line.split(None, 1)[0] == macro and \
                line.split(None, 1)[1].strip('"') == name:
            body = []
            for rest in lines[i + 1:]:
                if rest.split(" ", 1)[0] in stops:
                    break
                body.append(rest)
            return "\n".join(body)
    return None


def plain(roff):
    """Roff as the reader sees it, near enough to search: no fonts, macros or escapes."""
    text = re.sub(r"\\f[BIRP]|\\c|\\&|\\%", "", roff)
    text = text.replace("\\-", "-").replace("\\(aq", "'").replace("\\(dq", '"')
    text = re.sub(r"^\.\w+ ?", "", text, flags=re.M)
    return text.replace('"', "")


def entries(body):
    """{flag: entry text} of the .TP entries in body whose tag starts with a flag; the raw tag
    is kept with it so the escaped spelling can be checked."""
    out = {}
    chunks = re.split(r"^\.TP\n", body, flags=re.M)[1:]
    for chunk in chunks:
        tag = chunk.split("\n", 1)[0]
        m = re.match(r"-([a-z0-9][a-z0-9-]*)", plain(tag).strip())
        if m:
            # A sub-heading or a new paragraph ends the entry.
            text = re.split(r"^\.(?:SS|SH|PP)\b", chunk, flags=re.M)[0]
            out[m.group(1)] = (tag, plain(text))
    return out


class Fixture:
    """The usage texts, read once for every test."""
    usages = {}
    command_usages = {}

    @classmethod
    def load(cls):
        if cls.usages:
            return
        for p in PROGRAMS:
            cls.usages[p] = usage(p, "-h")
        commands = cls.usages["blacklistctl"].split("Commands:\n", 1)[1].split("\n\n", 1)[0]
        for name in sorted(set(re.findall(r"^  ([a-z]+)\b", commands, re.M))):
            cls.command_usages[name] = usage("blacklistctl", name, "-h")


class ManPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Fixture.load()

    def check_options(self, where, body, usage_flags):
        """Every flag of the usage text has its entry, spelled \\-flag, with its default; no
        entry names a flag the program lacks."""
        self.assertIsNotNone(body, f"{where}: no such section")
        found = entries(body)
        for name, default in usage_flags.items():
            with self.subTest(where=where, flag=name):
                self.assertTrue(name in found, f"{where}: -{name} has no entry")
                tag, text = found[name]
                self.assertIn("\\-" + name.replace("-", "\\-"), tag,
                              f"{where}: -{name} must be written with \\- for every dash")
                if default and name != "version":
                    self.assertIn(default, text, f"{where}: -{name} lacks its default {default}")
        for name in found:
            self.assertIn(name, list(usage_flags) + ["h"],
                          f"{where}: -{name} is described but the program has no such flag")

    def test_options_of_each_program(self):
        for p in PROGRAMS:
            usage_flags = flags(Fixture.usages[p])
            self.assertTrue(usage_flags, f"{p} -h printed no flags")
            self.check_options(f"{p}.1 OPTIONS", section(read_page(p + ".1"), "OPTIONS"),
                               usage_flags)

    def test_pages_carry_the_programs_version(self):
        # The version comes from the Debian changelog, for the programs and the pages alike.
        version = subprocess.run([os.path.join(PROGRAM_DIR, "blacklist"), "-version"],
                                 capture_output=True, text=True, timeout=30).stdout.split()[-1]
        for page in PAGES:
            with self.subTest(page=page):
                th = re.search(r'^\.TH .*"blacklist ([^"]+)"', read_page(page), re.M)
                self.assertTrue(th, f"{page}: no .TH line with the version")
                self.assertEqual(th.group(1), version, f"{page}: .TH names another version")

    def test_blacklistctl_commands(self):
        page = read_page("blacklistctl.1")
        commands = section(page, "COMMANDS")
        self.assertIsNotNone(commands, "blacklistctl.1 has no COMMANDS")
        self.assertGreaterEqual(len(Fixture.command_usages), 11)
        for name, text in Fixture.command_usages.items():
            self.assertIn(f"Usage: blacklistctl [settings] {name}", text)
            self.check_options(f"blacklistctl.1 COMMANDS {name}",
                               section(commands, name, ".SS"), flags(text))

    def test_environment_of_each_program(self):
        settings_file = plain(read_page("blacklist.env.5"))
        for p in PROGRAMS:
            page = read_page(p + ".1")
            environment = section(page, "ENVIRONMENT")
            self.assertIsNotNone(environment, f"{p}.1 has no ENVIRONMENT")
            environment = plain(environment)
            # Settings come from the environment too; a command's flags only from its line,
            # and -version only from the command line, whatever VERSION says.
            names = {flag_variable(f) for f in flags(Fixture.usages[p]) if f != "version"}
            texts = [Fixture.usages[p]]
            if p == "blacklistctl":
                texts += Fixture.command_usages.values()
            names |= {n for t in texts for n in VARIABLE.findall(t)}
            for name in sorted(names):
                with self.subTest(program=p, variable=name):
                    self.assertTrue(re.search(rf"\b{name}\b", environment) or
                                    re.search(rf"\b{name}\b", settings_file),
                                    f"{name} is in neither {p}.1 ENVIRONMENT nor blacklist.env.5")

    def test_variables_the_sources_read(self):
        """A program's own getenv is in its page; the libraries' are in blacklist.1, whose
        service reads them all, and in blacklist.env.5."""
        service = plain(section(read_page("blacklist.1"), "ENVIRONMENT"))
        settings_file = plain(read_page("blacklist.env.5"))
        seen = 0
        for root, _, files in os.walk(SOURCE_DIR):
            rel = os.path.relpath(root, SOURCE_DIR)
            if not (rel.startswith("lib") or rel.startswith("cmd")):
                continue
            for f in files:
                if not f.endswith((".cc", ".h")):
                    continue
                with open(os.path.join(root, f), encoding="utf-8") as src:
                    names = set(SOURCE_VARIABLE.findall(src.read()))
                parts = rel.split(os.sep)
                if parts[0] == "cmd" and len(parts) > 1:
                    pages = {f"{parts[1]}.1": plain(section(read_page(f"{parts[1]}.1"),
                                                            "ENVIRONMENT"))}
                else:
                    pages = {"blacklist.1": service, "blacklist.env.5": settings_file}
                for name in names:
                    seen += 1
                    for page, text in pages.items():
                        with self.subTest(source=os.path.join(rel, f), variable=name):
                            self.assertRegex(text, rf"\b{name}\b", f"{name} missing from {page}")
        self.assertGreater(seen, 5, "the scan of the sources found no variables")

    def test_pages_format_without_warnings(self):
        if not (shutil.which("man") and shutil.which("troff")):
            self.skipTest("man or groff is not installed")
        env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
        for page in PAGES:
            with self.subTest(page=page):
                path = os.path.join(SOURCE_DIR, "man", page)
                r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                   env=env, timeout=60)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, "", f"{page} formats with warnings")
                if shutil.which("lexgrog"):
                    r = subprocess.run(["lexgrog", path], capture_output=True, text=True,
                                       timeout=60)
                    name = page.rsplit(".", 1)[0]
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn(f'"{name} - ', r.stdout)


if __name__ == "__main__":
    SOURCE_DIR, PROGRAM_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
