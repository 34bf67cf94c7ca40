#!/usr/bin/env python3
"""sigindex(1) as `man` shows it: it renders without a formatter warning, has
the usual sections, and lists every option that the command's --help and each
subcommand's --help list: in the subcommand's part of OPTIONS (every name,
short and long) and on its SYNOPSIS line (every long option), so that neither
the generated part nor the written one can miss an option the command has.

Usage: test_manual_page.py SIGINDEX MANUAL_PAGE
"""
import os
import re
import subprocess
import sys

command, page = sys.argv[1:3]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def help_of(*args):
    return subprocess.run([command, *args, "--help"], capture_output=True, text=True,
                          check=True).stdout


def listed(text, section):
    """The first words of a help text's entries under SECTION:."""
    out, inside = [], False
    for line in text.splitlines():
        if line and not line.startswith(" "):
            inside = line == section + ":"
        elif inside and re.match(r"^  \S", line):
            out.append(line.split()[0])
    return out


def options_of(*args):
    names = []
    for usage in listed(help_of(*args), "Options"):
        names += [re.sub(r"\{.*\}$", "", n) for n in usage.split(",")]
    return names


def mentions(text, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None


env = dict(os.environ, MANWIDTH="120", LANG="C.UTF-8", LC_ALL="C.UTF-8")
env.pop("MANPAGER", None)
env.pop("PAGER", None)
shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                       env=env)
check(shown.returncode == 0, "man -l failed: %d" % shown.returncode)
check(shown.stderr.strip() == "", "man printed warnings:\n" + shown.stderr)
text = re.sub(r".\x08", "", shown.stdout)

# Split into sections (.SH, flush left) and subsections (.SS, three blanks in).
sections, subsections = {}, {}
current = current_sub = None
for line in text.splitlines():
    if re.match(r"^[A-Z][A-Z ]+$", line):
        current, current_sub = line.strip(), None
        sections[current] = []
    elif re.match(r"^ {3}\S", line) and current == "OPTIONS":
        current_sub = line.strip()
        subsections[current_sub] = []
    elif current is not None:
        sections[current].append(line)
        if current_sub is not None:
            subsections[current_sub].append(line)

for name in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS"):
    check(name in sections, "no %s section" % name)

version = subprocess.run([command, "--version"], capture_output=True, text=True,
                         check=True).stdout.split()[-1]
check(re.search(r"sigindex %s\b" % re.escape(version), text.splitlines()[-1] if text else ""),
      "the page's footer does not name sigindex %s" % version)

options_text = "\n".join(sections.get("OPTIONS", []))
for option in options_of():
    check(mentions(options_text, option), "OPTIONS lacks the command's own %s" % option)

# SYNOPSIS: one entry per "sigindex SUBCOMMAND ...", continued on deeper lines.
synopsis = {}
last = None
for line in sections.get("SYNOPSIS", []):
    words = line.split()
    if len(words) >= 2 and words[0] == "sigindex":
        last = words[1]
        synopsis[last] = line
    elif last is not None and line.strip() and line.startswith(" " * 12):
        synopsis[last] += " " + line.strip()
    else:
        last = None

subcommands = listed(help_of(), "Subcommands")
check(len(subcommands) > 0, "sigindex --help lists no subcommand")
for sub in subcommands:
    part = subsections.get("sigindex " + sub)
    check(part is not None, "OPTIONS has no part for sigindex %s" % sub)
    line = synopsis.get(sub)
    check(line is not None, "SYNOPSIS has no line for sigindex %s" % sub)
    for option in options_of(sub):
        if part is not None:
            check(mentions("\n".join(part), option),
                  "OPTIONS of sigindex %s lacks %s" % (sub, option))
        if line is not None and option.startswith("--") and option != "--help":
            check(mentions(line, option), "SYNOPSIS of sigindex %s lacks %s" % (sub, option))

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("test_manual_page: %d subcommands, every option in the page" % len(subcommands))
