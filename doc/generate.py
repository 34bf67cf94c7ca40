#!/usr/bin/env python3
"""Writes the sigindex(1) manual page and the bash completion of the command.

Both come from the command itself and the README, so that neither can fall
out of step with the options: the page's prose is the README's "Usage"
section (NAME, SYNOPSIS, DESCRIPTION, ...) turned into roff, and its OPTIONS
section lists what `sigindex --help` and each `sigindex SUBCOMMAND --help`
print; the completion knows the subcommands, their options and the choices
of those that take one of a list, all read from the same help texts.

Usage: generate.py man COMMAND README OUTPUT
       generate.py completion COMMAND OUTPUT
"""

import re
import subprocess
import sys
from dataclasses import dataclass, field


@dataclass
class Option:
    names: list          # "-m", "--match"
    value: str = ""      # "TEXT", "INT", ... when the option takes a value
    choices: list = field(default_factory=list)
    text: str = ""


@dataclass
class Command:
    name: str            # "" for the command itself
    summary: str = ""
    usage: str = ""
    positionals: list = field(default_factory=list)  # (name, text)
    options: list = field(default_factory=list)


def help_text(command, *args):
    done = subprocess.run([command, *args, "--help"], capture_output=True, text=True, check=True)
    return done.stdout


def parse_help(text, name):
    """Reads one help text of the command-line parser: a summary line, the
    usage line, then sections ("Positionals:", "Options:", "Subcommands:")
    of entries whose description starts after two or more blanks or, when
    the entry is too long, on the next line, deeper indented."""
    command = Command(name)
    subcommands = []
    section = None
    entries = []  # [section, left, text]
    for line in text.splitlines():
        if not line.strip():
            continue
        if line.startswith("Usage: "):
            command.usage = line[len("Usage: "):].strip()
        elif not line.startswith(" ") and line.endswith(":"):
            section = line[:-1]
        elif section is None and not line.startswith(" "):
            command.summary = line.strip()
        elif section is not None and re.match(r"^ {2}\S", line):
            left, _, text = line.strip().partition("  ")
            entries.append([section, left.strip(), text.strip()])
        elif section is not None and entries:
            entries[-1][2] = (entries[-1][2] + " " + line.strip()).strip()
    for section, left, text in entries:
        if section == "Options":
            command.options.append(parse_option(left, text))
        elif section == "Positionals":
            command.positionals.append((left.split()[0], text))
        elif section == "Subcommands":
            subcommands.append((left, text))
    return command, subcommands


def parse_option(left, text):
    """'-m,--match TEXT:{substring,prefix}' -> names, value TEXT, choices;
    '--fold,--no-fold{false}' and '--7bit Excludes: --8bit' are flags."""
    usage, _, rest = left.partition(" ")
    names = [re.sub(r"\{.*\}$", "", n) for n in usage.split(",")]
    option = Option(names, text=text)
    rest = re.sub(r"\s*(Excludes|Needs):.*$", "", rest).strip()
    if rest:
        kind = re.match(r"[A-Z]+", rest)
        option.value = kind.group(0) if kind else "VALUE"
        listed = re.search(r"\{([^}]*)\}", rest)
        if listed:
            option.choices = listed.group(1).split(",")
        if rest.endswith("..."):
            option.value += " ..."
    return option


def read_command(command):
    top, subcommands = parse_help(help_text(command), "")
    commands = [top]
    for name, summary in subcommands:
        sub, _ = parse_help(help_text(command, name), name)
        sub.summary = sub.summary or summary
        commands.append(sub)
    return commands


def version_of(command):
    done = subprocess.run([command, "--version"], capture_output=True, text=True, check=True)
    return done.stdout.strip().split()[-1]


# ---- the manual page -------------------------------------------------------

SPECIAL = {"—": r"\(em", "−": r"\-", "×": r"\(mu", "…": r"\&...", "–": r"\(en"}


def escape(text):
    text = text.replace("\\", r"\e")
    for char, roff in SPECIAL.items():
        text = text.replace(char, roff)
    return text


def code(text):
    """Literal text: every hyphen a minus, as options are typed."""
    return escape(text).replace("-", r"\-")


def inline(text):
    """Markdown spans of one paragraph -> roff fonts: `code` and **bold** in
    bold, *emphasis* in italics, [link](target) as its text alone."""
    out = []
    pattern = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\*([^*\s][^*]*?)\*|\[([^\]]+)\]\([^)]*\)")
    last = 0
    for m in pattern.finditer(text):
        out.append(escape(text[last:m.start()]))
        if m.group(1) is not None:
            out.append(r"\fB" + code(m.group(1)) + r"\fR")
        elif m.group(2) is not None:
            out.append(r"\fB" + inline(m.group(2)) + r"\fR")
        elif m.group(3) is not None:
            out.append(r"\fI" + inline(m.group(3)) + r"\fR")
        else:
            out.append(inline(m.group(4)))
        last = m.end()
    out.append(escape(text[last:]))
    return "".join(out)


def roff_line(text):
    """A text line that roff must not read as a request."""
    return r"\&" + text if text[:1] in (".", "'") else text


def markdown_to_roff(lines):
    """The Markdown the Usage section is written in: paragraphs, '- ' lists
    (continued by indented lines), 4-space indented examples."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("    "):
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i][4:])
                i += 1
            while block and not block[-1].strip():
                block.pop()
            out += [".PP", ".RS 4", ".nf"] + [roff_line(code(b)) for b in block] + [".fi", ".RE"]
        elif line.startswith("- "):
            item = [line[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and not lines[i].startswith("    "):
                item.append(lines[i].strip())
                i += 1
            out += [r".IP \(bu 2", roff_line(inline(" ".join(item)))]
        else:
            paragraph = []
            while i < len(lines) and lines[i].strip() and not lines[i].startswith(("- ", "    ")):
                paragraph.append(lines[i].strip())
                i += 1
            out += [".PP", roff_line(inline(" ".join(paragraph)))]
    return out


def usage_sections(readme):
    """The README's '## Usage' section as (TITLE, lines) per '### TITLE'."""
    sections = []
    inside = False
    for line in readme.splitlines():
        if line.startswith("## "):
            inside = line.strip() == "## Usage"
            continue
        if not inside:
            continue
        if line.startswith("### "):
            sections.append((line[4:].strip(), []))
        elif sections:
            sections[-1][1].append(line)
    if not sections:
        sys.exit("generate.py: the README has no '## Usage' section with '### ' parts")
    return sections


def option_entry(option):
    names = ", ".join(r"\fB" + code(n) + r"\fR" for n in option.names)
    if option.choices:
        names += " " + r"\fI" + "|".join(code(c) for c in option.choices) + r"\fR"
    elif option.value:
        names += " " + r"\fI" + code(option.value) + r"\fR"
    return [".TP", names, roff_line(inline(option.text))]


def options_section(commands):
    out = [".SH OPTIONS", ".PP", "Of the command itself:"]
    for option in commands[0].options:
        out += option_entry(option)
    for command in commands[1:]:
        out += [".SS " + '"sigindex ' + command.name + '"', ".PP",
                roff_line(inline(command.summary[:1].upper() + command.summary[1:] + ".")),
                ".PP", r"\fBUsage:\fR " + code(command.usage)]
        for name, text in command.positionals:
            out += [".TP", r"\fI" + code(name.upper()) + r"\fR", roff_line(inline(text))]
        for option in command.options:
            out += option_entry(option)
    return out


def manual_page(command, readme_path):
    commands = read_command(command)
    with open(readme_path, encoding="utf-8") as f:
        sections = usage_sections(f.read())
    version = version_of(command)
    out = [r'.\" The manual page of sigindex, written by doc/generate.py from the',
           r".\" README's Usage section and the command's own --help texts.",
           '.TH SIGINDEX 1 "" "sigindex ' + version + '" "User Commands"', ".nh"]
    placed = False
    for title, lines in sections:
        if title == "NAME":
            text = " ".join(l.strip() for l in lines if l.strip()).replace("`", "")
            name, _, what = text.partition(" — ")
            out += [".SH NAME", escape(name) + r" \- " + escape(what)]
            continue
        if title == "SYNOPSIS":
            out += [".SH SYNOPSIS"]
        else:
            out += [".SH " + escape(title)]
        out += markdown_to_roff(lines)
        if title == "DESCRIPTION":
            out += options_section(commands)
            placed = True
    if not placed:
        out += options_section(commands)
    out += [".SH SEE ALSO", "The C library's header \\fI<sigindex/sigindex.h>\\fR; the README of the project."]
    return "\n".join(out) + "\n"


# ---- the bash completion ---------------------------------------------------

def words(items):
    return " ".join(items)


def completion(command):
    commands = read_command(command)
    top, subs = commands[0], commands[1:]
    top_options = [n for o in top.options for n in o.names]
    cases = []
    for sub in subs:
        names = [n for o in sub.options for n in o.names]
        value_cases = []
        by_kind = {}
        for option in sub.options:
            if not option.value:
                continue
            if option.choices:
                value_cases.append("      %s) COMPREPLY=($(compgen -W '%s' -- \"$cur\")); return ;;"
                                   % ("|".join(option.names), words(option.choices)))
            else:
                # A file name, or else nothing to offer (a number, a list of fields).
                plain_text = option.value == "TEXT"
                kind = "files" if plain_text else "none"
                by_kind.setdefault(kind, []).extend(option.names)
        if by_kind.get("files"):
            value_cases.append("      %s) _sigindex_files; return ;;" % "|".join(by_kind["files"]))
        if by_kind.get("none"):
            value_cases.append("      %s) return ;;" % "|".join(by_kind["none"]))
        cases.append("    %s)\n      options='%s'\n      case $prev in\n%s\n      esac ;;"
                     % (sub.name, words(names), "\n".join(value_cases) or "      *) ;;"))
    return """\
# bash completion for sigindex: its subcommands, their options and the values
# of options that take one of a list. Written by doc/generate.py from the
# command's own --help texts.

_sigindex_files() {
  local IFS=$'\\n'
  COMPREPLY=($(compgen -f -- "$cur"))
  compopt -o filenames 2>/dev/null || true
}

_sigindex() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= sub= options= i
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      %(subcommands_case)s) sub=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ -z $sub ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '%(top_options)s' -- "$cur"))
    else
      COMPREPLY=($(compgen -W '%(subcommands)s' -- "$cur"))
    fi
    return
  fi
  case $sub in
%(cases)s
  esac
  # After "--" every word is a source, index, query or text.
  for ((i = i + 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && { _sigindex_files; return; }
  done
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    _sigindex_files
  fi
}
complete -F _sigindex sigindex
""" % {
        "subcommands_case": "|".join(s.name for s in subs),
        "subcommands": words(s.name for s in subs),
        "top_options": words(top_options),
        "cases": "\n".join(cases),
    }


def main(argv):
    if len(argv) == 5 and argv[1] == "man":
        text = manual_page(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "completion":
        text = completion(argv[2])
    else:
        sys.exit(__doc__)
    with open(argv[-1], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
