#!/usr/bin/env python3
"""The README's examples, run as printed.

shell   every indented "$ COMMAND" example of the README, in README order, in
        one scratch folder holding copies of the bundled sample
        (genealogy.txt, genealogy.dbf), with the built sigindex first on PATH;
        each must exit 0 and print on standard output exactly the lines shown
        under it. A number of seconds ("in 0.004 s") is the one part allowed to
        differ.
c       the C block of "Using the library", compiled as a C program against
        the built library, the snippet's statements inside main() and the
        caller's text_of() beside them; the add must return 1, as its comment
        says, and the search print that entry.
python  the Python block, with `records` (the caller's texts) given; it must
        print each matching entry's number and text.

Usage: readme_examples.py shell README SIGINDEX_DIR SAMPLE_DIR
       readme_examples.py c README CC INCLUDE_DIR LIBRARY
       readme_examples.py python README PYTHON_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SECONDS = re.compile(r"\b\d+(?:\.\d+)? s\b")


def normalised(line):
    return SECONDS.sub("N s", line.rstrip())


def shell_examples(readme):
    """(line number, command, shown output lines) of every 4-space indented
    block line that starts with "$ ", its output the block's lines up to the
    next "$ " or the end of the block."""
    examples = []
    for number, line in enumerate(readme.splitlines(), 1):
        if line.startswith("    $ "):
            examples.append((number, line[len("    $ "):], []))
        elif examples and line.startswith("    ") and examples[-1][0] + len(examples[-1][2]) + 1 == number:
            examples[-1][2].append(line[4:])
    return examples


def fenced_block(readme, language, after):
    """The first ```language block after the heading `after`."""
    start = readme.index(after)
    match = re.compile(r"^```" + language + r"\n(.*?)^```$", re.M | re.S).search(readme, start)
    if not match:
        sys.exit("no ```%s block after %r" % (language, after))
    return match.group(1)


def run_shell(readme, sigindex_dir, sample_dir):
    examples = shell_examples(readme)
    subcommands = re.findall(r"^    sigindex (\w+) ", readme, re.M)
    shown = {command.split()[1] for _, command, _ in examples if command.startswith("sigindex ")}
    missing = [s for s in subcommands if s not in shown]
    failures = []
    if not subcommands or missing:
        failures.append("subcommands of the SYNOPSIS without an example: %s" % (missing or "(no SYNOPSIS)"))
    env = dict(os.environ, PATH=sigindex_dir + os.pathsep + os.environ.get("PATH", ""))
    with tempfile.TemporaryDirectory(prefix="readme-examples-") as folder:
        for name in ("genealogy.txt", "genealogy.dbf"):
            shutil.copy(os.path.join(sample_dir, name), folder)
        for number, command, output in examples:
            done = subprocess.run(["sh", "-c", command], cwd=folder, env=env,
                                  capture_output=True, text=True, timeout=120)
            print("README.md:%d: $ %s  (exit %d)" % (number, command, done.returncode))
            want = [normalised(l) for l in output]
            got = [normalised(l) for l in done.stdout.splitlines()]
            if done.returncode != 0:
                failures.append("README.md:%d: `%s` exited %d: %s"
                                % (number, command, done.returncode, done.stderr.strip()))
            elif output and want != got:
                failures.append("README.md:%d: `%s` printed\n%s\nbut the README shows\n%s"
                                % (number, command, "\n".join(got), "\n".join(want)))
    return failures


C_PRELUDE = """\
#include <stdio.h>
static const char *const texts[] = {"SMITH, John | Baptism | 12 Mar 1843 | Whitby"};
static const char *text_of(int32_t entry) { return texts[entry - 1]; }
int main(void) {
"""


def run_c(readme, cc, include_dir, library):
    snippet = fenced_block(readme, "c", "## Using the library")
    includes = [l for l in snippet.splitlines() if l.startswith("#include")]
    body = [l for l in snippet.splitlines() if not l.startswith("#include")]
    program = "\n".join(includes) + "\n" + C_PRELUDE + "\n".join(body) + "\nreturn n == 1 ? 0 : 3;\n}\n"
    with tempfile.TemporaryDirectory(prefix="readme-c-") as folder:
        source = os.path.join(folder, "example.c")
        with open(source, "w", encoding="utf-8") as f:
            f.write(program)
        build = subprocess.run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", include_dir,
                                source, library, "-Wl,-rpath," + os.path.dirname(library),
                                "-o", os.path.join(folder, "example")],
                               capture_output=True, text=True)
        if build.returncode != 0:
            return ["the C example does not compile:\n%s\n%s" % (build.stderr, program)]
        done = subprocess.run([os.path.join(folder, "example")], cwd=folder,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0 or done.stdout != "1\n":
            return ["the C example exited %d printing %r, not entry 1 (the record it added; exit 3: the add did not return 1)"
                    % (done.returncode, done.stdout)]
    return []


PY_RECORDS = ["SMITH, John | Baptism | 12 Mar 1843 | Whitby",
              "JONES, Mary | Burial | 3 Jun 1850 | York",
              "WHITBY, Ann | Marriage | 1 May 1860 | Hull"]


def run_python(readme, python_dir):
    snippet = fenced_block(readme, "python", "From Python")
    # The caller's texts, which the example takes as given; `h` is the
    # host's handle that the last line's entry point is called with.
    prelude = ("records = %r\n"
               "import sigindex as _s\n"
               "h = _s.CFTSCREA(b'entry-points.idx', 16, 2, 1, 0)\n" % PY_RECORDS)
    expected = "".join("%d %s\n" % (n, r) for n, r in enumerate(PY_RECORDS, 1) if "whitby" in r.lower())
    with tempfile.TemporaryDirectory(prefix="readme-python-") as folder:
        env = dict(os.environ, PYTHONPATH=python_dir, PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([sys.executable, "-c", prelude + snippet], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0 or done.stdout != expected:
            return ["the Python example exited %d printing %r, not %r:\n%s"
                    % (done.returncode, done.stdout, expected, done.stderr)]
    return []


def main(argv):
    modes = {"shell": (run_shell, 2), "c": (run_c, 3), "python": (run_python, 1)}
    if len(argv) < 3 or argv[1] not in modes or len(argv) != 3 + modes[argv[1]][1]:
        sys.exit(__doc__)
    with open(argv[2], encoding="utf-8") as f:
        readme = f.read()
    run, _ = modes[argv[1]]
    failures = run(readme, *argv[3:])
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
