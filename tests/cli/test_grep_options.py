"""The search as grep and ripgrep users expect it: -i/-s/-S, -w and -x against
`rg -F -c`; several files and folders against `rg -F -c -i`; colours; context
records, -o, -l, -c and -m against grep; both orders of the operands; exit
statuses; an unknown subcommand."""

import os
import shutil
import subprocess
import unittest

from cli_runner import BINARY, CliTestCase, run
from dbase_fixture import write_dbf
from test_terminal_output import run_on_terminal

RG = shutil.which("rg")
GREP = shutil.which("grep")
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cli", "demo",
                      "genealogy.txt")

# Small UTF-8 records: words bounded by hyphens, apostrophes, digits and
# underscores, letters of several scripts, upper and lower case.
NAMES = "\n".join([
    "Mary-Ann Smith", "mary ann smithson", "SMITH, John", "O'Smith", "smith_jones", "Smith2",
    "Müller, Hans", "MÜLLER", "müllerin", "Hans Müller-Lüdenscheidt", "Éric Dupont", "éric",
    "Odysseus ΟΔΥΣΣΕΥΣ", "Οδυσσευς", "ЙОРК", "Йорк-сити", "ann", "Ann", "ANN", "x ann x",
]).encode() + b"\n"

# (options, query): each compared with rg -F -c and the same options (our
# default folds case as rg -i does).
CASES = [(opts, q) for q in ["smith", "Smith", "SMITH", "ann", "Ann", "müller", "Müller", "éric",
                             "Éric", "οδυσσευς", "ΟΔΥΣΣΕΥΣ", "йорк", "Mary-Ann Smith", "ann smith"]
         for opts in (["-i"], ["-s"], ["-S"], ["-w"], ["-w", "-s"], ["-w", "-S"], ["-x"],
                      ["-x", "-s"], ["-x", "-S"], ["-s", "-i"], ["-i", "-s"], ["-i", "-S"])]

SAMPLE_CASES = [(opts, q) for q in ["smith", "Smith", "hull", "Hull", "york", "St Mary", "ann"]
                for opts in (["-i"], ["-s"], ["-S"], ["-w"], ["-w", "-s"], ["-x"])]


def rg_options(options):
    """rg's options for ours: our default is rg's -i."""
    return options if any(o in ("-i", "-s", "-S") for o in options) else ["-i", *options]


def rg_count(options, query, *paths):
    proc = subprocess.run([RG, "-F", "-c", *options, "--", query, *paths], capture_output=True)
    return proc.stdout


def counts(out):
    """{file: count} of FILE:N lines, zero counts left out (rg omits them)."""
    result = {}
    for line in out.decode().splitlines():
        name, _, n = line.rpartition(":")
        if int(n):
            result[name] = int(n)
    return result


@unittest.skipIf(RG is None, "rg is not installed")
class CaseWordsAndWholeRecordsAgainstRipgrep(CliTestCase):
    def check(self, source, cases):
        self.sigindex("build", "--quiet", source)
        for options, query in cases:
            with self.subTest(options=options, query=query):
                code, out, err = run("search", "-c", *options, query, source)
                expected = int(rg_count(rg_options(options), query, source).decode().strip() or 0)
                self.assertEqual((int(out or b"-1"), code), (expected, 0 if expected else 1), err)

    def test_small_utf8_fixture(self):
        self.check(self.write("names.txt", NAMES), CASES)

    def test_bundled_sample(self):
        with open(SAMPLE, "rb") as f:
            self.check(self.write("genealogy.txt", f.read()), SAMPLE_CASES)


class CaseRules(CliTestCase):
    def test_smart_case_and_the_last_flag_wins(self):
        source = self.write("r.txt", "Smith\nsmith\nSMITH\nÉric\néric\n".encode())
        for options, query, expected in [
            (["-S"], "smith", b"1:Smith\n2:smith\n3:SMITH\n"),
            (["-S"], "Smith", b"1:Smith\n"),
            (["-S"], "Éric", "4:Éric\n".encode()),  # a non-ASCII capital counts
            (["-S"], "éric", "4:Éric\n5:éric\n".encode()),
            (["-s", "-i"], "smith", b"1:Smith\n2:smith\n3:SMITH\n"),
            (["-i", "-s"], "smith", b"2:smith\n"),
            (["-s", "-S"], "smith", b"1:Smith\n2:smith\n3:SMITH\n"),
            (["-S", "-s"], "smith", b"2:smith\n"),
        ]:
            with self.subTest(options=options, query=query):
                out, _ = self.sigindex("search", *options, query, source)
                self.assertEqual(out, expected)

    def test_ignore_case_refused_on_an_index_that_does_not_fold(self):
        source = self.write("r.txt", b"Smith\nsmith\n")
        self.sigindex("build", "--quiet", "--no-fold", source)
        out, _ = self.sigindex("search", "smith", source)
        self.assertEqual(out, b"2:smith\n")  # compared as written, as before
        _, err = self.sigindex("search", "-i", "smith", source, expect=2)
        self.assert_one_line_failure(err, "-i", "--fold")
        out, _ = self.sigindex("search", "-S", "smith", source)
        self.assertEqual(out, b"2:smith\n")


class SeveralSources(CliTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.path("dir/sub/.secret"))
        self.write("dir/b.txt", b"smith one\nnothing\nSMITH two\n")
        self.write("dir/a.txt", b"Mary Smith\nthe smithy\n")
        self.write("dir/notes.csv", b"smith,csv\n")
        self.write("dir/.hidden.txt", b"smith hidden\n")
        self.write("dir/sub/c.txt", b"deep smith\n")
        self.write("dir/sub/.secret/d.txt", b"smith\n")
        # An index and its map in the folder are not searched.
        self.sigindex("build", "--quiet", self.path("dir/a.txt"))

    @unittest.skipIf(RG is None, "rg is not installed")
    def test_files_and_folders_against_ripgrep(self):
        d = self.path("dir")
        # rg's globs let hidden files in: "!.*" leaves them out again.
        base = ["-g", "*.txt", "-g", "*.dbf", "-g", "!.*"]
        for ours, rg_opts, paths in [
            (["smith", d + "/a.txt", d + "/b.txt"], [], [d + "/a.txt", d + "/b.txt"]),
            (["smith", d], ["--max-depth", "1", *base], [d]),
            (["smith", d + "/"], ["--max-depth", "1", *base], [d + "/"]),
            (["-r", "smith", d], base, [d]),
            (["--glob", "*.csv", "smith", d], ["--max-depth", "1", *base, "-g", "*.csv"], [d]),
            (["-r", "--glob", "!b.txt", "smith", d], [*base, "-g", "!b.txt"], [d]),
            (["-H", "smith", d + "/a.txt"], ["-H"], [d + "/a.txt"]),
        ]:
            with self.subTest(ours=ours):
                code, out, err = run("search", "-c", "-i", *ours)
                self.assertEqual(code, 0, err)
                expected = counts(rg_count(["-i", "--sort", "path", *rg_opts], "smith", *paths))
                self.assertEqual(counts(out), expected)
                names = [line.rpartition(b":")[0] for line in out.splitlines()]
                self.assertEqual(names, sorted(names))  # sorted paths, zero counts included

    def test_no_filename_and_matches_prefixed_by_file(self):
        d = self.path("dir")
        out, _ = self.sigindex("search", "smith", d + "/a.txt", d + "/b.txt")
        self.assertEqual(out, (f"{d}/a.txt:1:Mary Smith\n{d}/a.txt:2:the smithy\n"
                               f"{d}/b.txt:1:smith one\n{d}/b.txt:3:SMITH two\n").encode())
        out, _ = self.sigindex("search", "--no-filename", "smith", d + "/a.txt", d + "/b.txt")
        self.assertEqual(out, b"1:Mary Smith\n2:the smithy\n1:smith one\n3:SMITH two\n")
        out, _ = self.sigindex("search", "-H", "--no-filename", "-N", "two", d + "/b.txt")
        self.assertEqual(out, b"SMITH two\n")

    def test_both_orders_of_the_operands(self):
        a = self.path("dir/a.txt")
        old, _ = self.sigindex("search", a, "smithy")
        new, _ = self.sigindex("search", "smithy", a)
        self.assertEqual(old, new)
        self.assertEqual(old, b"2:the smithy\n")
        # The second operand names a file: QUERY FILE, even when the query is a file's name too.
        out, _ = self.sigindex("search", "-c", self.path("dir/b.txt"), a, expect=1)
        self.assertEqual(out, b"0\n")
        _, err = self.sigindex("search", "smith", expect=2)
        self.assert_one_line_failure(err, "QUERY FILE")

    def test_standard_input_is_refused_and_the_others_searched(self):
        # "-" is standard input to grep and ripgrep; a search needs a file
        # and its index, so it says so, searches the other files, and exits 2.
        a = self.path("dir/a.txt")
        for args in (["smith", "-"], ["-c", "smith", a, "-"]):
            with self.subTest(args=args):
                code, out, err = run("search", *args, stdin=b"smith\n")
                self.assertEqual(code, 2, err)
                self.assertEqual(out, b"" if len(args) == 2 else f"{a}:2\n".encode())
                self.assert_one_line_failure(err, "-: standard input cannot be searched")

    def test_a_missing_file_is_reported_and_the_others_searched(self):
        d = self.path("dir")
        code, out, err = run("search", "-c", "smith", d + "/a.txt", self.path("missing.txt"),
                             d + "/b.txt")
        self.assertEqual(code, 2)
        self.assertEqual(out, f"{d}/a.txt:2\n{d}/b.txt:2\n".encode())
        self.assertIn("missing.txt", err)
        # -q: a match gives 0 even so, and nothing is printed.
        code, out, _ = run("search", "-q", "smith", self.path("missing.txt"), d + "/a.txt")
        self.assertEqual((code, out), (0, b""))
        code, out, _ = run("search", "-q", "absent", d + "/a.txt", d + "/b.txt")
        self.assertEqual((code, out), (1, b""))

    def test_dbase_tables_in_a_folder(self):
        write_dbf(self.path("dir/p.dbf"), [("NAME", 8), ("PLACE", 8)],
                  [[b"SMITH", b"Whitby"], [b"JONES", b"York"]])
        out, _ = self.sigindex("search", "--no-filename", "-c", "whitby", self.path("dir"))
        self.assertEqual(out, b"0\n0\n1\n")  # a.txt, b.txt, p.dbf
        code, out, err = run("search", "-C", "1", "york", self.path("dir/p.dbf"))
        self.assertEqual((code, out), (0, b"2:JONES | York\n"))
        self.assertIn("-A/-B/-C ignored", err)


class Colours(CliTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.write("r.txt", b"Mary Smith and SMITH\nnone\n")

    def test_always_colours_matches_numbers_files_and_separators(self):
        out, _ = self.sigindex("search", "--color", "always", "smith", self.source)
        self.assertEqual(out, b"\x1b[32m1\x1b[m\x1b[36m:\x1b[mMary \x1b[01;31mSmith\x1b[m and "
                              b"\x1b[01;31mSMITH\x1b[m\n")
        other = self.write("s.txt", b"smith\n")
        out, _ = self.sigindex("search", "--colour", "always", "-N", "smith", other, self.source)
        self.assertEqual(out.splitlines()[0],
                         b"\x1b[35m" + other.encode() + b"\x1b[m\x1b[36m:\x1b[m\x1b[01;31msmith\x1b[m")
        out, _ = self.sigindex("search", "--color", "always", "-A", "1", "mary", self.source)
        self.assertEqual(out.splitlines()[1], b"\x1b[32m2\x1b[m\x1b[36m-\x1b[mnone")

    def test_no_colour_when_piped_never_or_no_color(self):
        plain = b"1:Mary Smith and SMITH\n"
        self.assertEqual(self.sigindex("search", "smith", self.source)[0], plain)
        self.assertEqual(self.sigindex("search", "--color", "never", "smith", self.source)[0], plain)
        code, out, err = run_on_terminal("search", "--color", "never", "smith", self.source)
        self.assertEqual((code, out), (0, plain), err)
        code, out, err = run_on_terminal("search", "smith", self.source,
                                         env=dict(os.environ, NO_COLOR="1"))
        self.assertEqual((code, out), (0, plain), err)
        for no_color in ("", None):
            env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
            if no_color is not None:
                env["NO_COLOR"] = no_color
            code, out, err = run_on_terminal("search", "smith", self.source, env=env)
            self.assertEqual(code, 0, err)
            self.assertIn(b"\x1b[01;31mSmith\x1b[m", out)

    def test_records_are_escaped_between_colours_on_a_terminal(self):
        source = self.write("t.txt", b"a\x1b]0;x\x07 smith\n")
        env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
        code, out, err = run_on_terminal("search", "smith", source, env=env)
        self.assertEqual(out, b"\x1b[32m1\x1b[m\x1b[36m:\x1b[ma\\x1b]0;x\\a \x1b[01;31msmith\x1b[m\n")


# Records for the context cases: matches at the start and the end, groups that
# touch, overlap and stand apart.
CONTEXT_LINES = [b"whitby one", b"two", b"three", b"Whitby four", b"five", b"six", b"seven",
                 b"eight", b"WHITBY nine", b"ten", b"whitby eleven", b"twelve", b"thirteen",
                 b"fourteen", b"whitby fifteen"]


@unittest.skipIf(GREP is None, "grep is not installed")
class OutputAgainstGrep(CliTestCase):
    def grep(self, *args):
        proc = subprocess.run([GREP, "--color=never", *args], capture_output=True)
        return proc.returncode, proc.stdout

    def test_context_records_against_grep(self):
        first = self.write("c.txt", b"\n".join(CONTEXT_LINES) + b"\n")
        second = self.write("d.txt", b"x\nwhitby\ny\nz\n")
        for options in (["-A", "1"], ["-B", "1"], ["-C", "1"], ["-A", "2"], ["-B", "3"], ["-C", "2"],
                        ["-A", "0"], ["-C", "5"], ["-A", "1", "-B", "2"], ["-C", "3", "-A", "0"],
                        ["-m", "2", "-A", "2"], ["-m", "1", "-C", "1"]):
            for files in ([first], [first, second]):
                with self.subTest(options=options, files=len(files)):
                    code, out, err = run("search", "--color", "never", *options, "whitby", *files)
                    expected = self.grep("-F", "-i", "-n", *options, "whitby", *files)
                    self.assertEqual((code, out), expected, err)

    def test_only_matching_files_with_matches_count_and_max_count_against_grep(self):
        first = self.write("c.txt", b"\n".join(CONTEXT_LINES) + b"\naaa a aa\n")
        second = self.write("d.txt", b"x\nwhitby whitby WHITBY\n")
        third = self.write("e.txt", b"nothing here\n")
        for options, query in [(["-o"], "whitby"), (["-o"], "aa"), (["-o", "-m", "1"], "whitby"),
                               (["-l"], "whitby"), (["-c"], "whitby"), (["-c", "-m", "2"], "whitby"),
                               (["-m", "3"], "whitby"), (["-o", "-w"], "a")]:
            for files in ([first], [first, second, third]):
                with self.subTest(options=options, query=query, files=len(files)):
                    code, out, err = run("search", "--color", "never", *options, query, *files)
                    numbers = [] if "-l" in options or "-c" in options else ["-n"]
                    expected = self.grep("-F", "-i", *numbers, *options, query, *files)
                    self.assertEqual((code, out), expected, err)


class UnknownSubcommand(CliTestCase):
    def test_named_with_the_nearest(self):
        for word, said in [("serach", "no subcommand 'serach'; did you mean 'search'?"),
                           ("biuld", "no subcommand 'biuld'; did you mean 'build'?"),
                           ("xyzzy", "no subcommand 'xyzzy'; the subcommands are build, search")]:
            with self.subTest(word=word):
                _, err = self.sigindex(word, "x", expect=2)
                self.assert_one_line_failure(err, said)

    def test_version(self):
        out, _ = self.sigindex("--version")
        self.assertRegex(out.decode(), r"^sigindex \d+\.\d+\.\d+\n$")


if __name__ == "__main__":
    unittest.main()
