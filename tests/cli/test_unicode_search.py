"""Searches of UTF-8 text: case folded by Unicode's rules (ripgrep's counts
where ripgrep agrees), NFC and folded accents (the fixtures' own expected
lines, where ripgrep does not go), the 7-bit refusal, the first search of a
source that was never indexed or has grown, the index in the cache folder
for a source whose folder cannot be written, and JSON that keeps bytes."""

import base64
import json
import os
import shutil
import struct
import subprocess
import unittest

from cli_runner import BINARY, CliTestCase, run
from dbase_fixture import write_dbf

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
NAMES = os.path.join(FIXTURES, "names.txt")  # NFC throughout, and one Latin-1 line
DECOMPOSED = os.path.join(FIXTURES, "names_decomposed.txt")  # NFD throughout
RG = shutil.which("rg")

# (search options, query): counted by sigindex and by `rg -F -c` plus the
# same options (-i unless -s), which agree with Unicode's case folding here.
RG_CASES = [
    ([], "é"), ([], "Ä"), ([], "ü"), ([], "σ"), ([], "ς"), ([], "ё"), ([], "й"),
    ([], "москва"), ([], "ørsted"), ([], "łódź"), ([], "são"), ([], "ΆΘΉΝΑ"), ([], "MÜLLER"),
    (["-s"], "é"), (["-s"], "ü"), (["-s"], "ς"), (["-s"], "Müller"), (["-s"], "MULLER"),
]

# (build options, search options, file, query, the lines that match): where
# ripgrep does not go (NFC, folded accents, ß = ss, match types).
EXPECTED = [
    ([], [], NAMES, "strasse", [10, 11]),                     # ß folds to ss
    ([], [], NAMES, "e\u0301", [1, 2, 19, 22]),               # a decomposed query
    ([], [], DECOMPOSED, "é", [1, 3, 4]),                     # decomposed records
    ([], [], DECOMPOSED, "ü", [2]),
    ([], ["--fold-accents"], NAMES, "muller", [4, 5, 20, 21]),
    ([], ["--fold-accents"], NAMES, "etienne", [1, 18]),
    ([], ["--fold-accents"], NAMES, "αθηνα", [12]),
    ([], ["--fold-accents"], NAMES, "елкин", [15]),
    ([], ["--fold-accents"], NAMES, "lodz", []),              # Ł does not decompose
    ([], ["--fold-accents"], DECOMPOSED, "muller", [2]),
    ([], ["-s", "--fold-accents"], NAMES, "Muller", [4, 21]),
    ([], ["--match", "prefix"], NAMES, "é", [1]),
    ([], ["--match", "suffix"], NAMES, "EFÈVRE", [2, 19]),
    ([], ["--match", "suffix"], NAMES, "ÉFÈVRE", []),
    ([], ["--match", "words"], NAMES, "müller anna", [4, 21]),
    ([], ["--match", "words", "--fold-accents"], NAMES, "anna muller", [4, 5, 21]),
    ([], [], NAMES, b"\xe9", [24]),                           # a byte that is not UTF-8
    ([], [], NAMES, "é", [1, 2, 19, 22]),                     # not "C) copyright"
    (["--no-fold"], [], NAMES, "müller", [20]),
    (["--no-fold"], ["--fold-accents"], NAMES, "Muller", [4, 21]),
    (["--size", "1"], [], NAMES, "ü", [3, 4, 20, 21]),
    (["--size", "3"], ["--fold-accents"], NAMES, "ЕЛКИН", [15]),
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


def rg_count(args, query, path):
    proc = subprocess.run([RG, "-F", "-c", *args, "--", query, path], capture_output=True)
    return int(proc.stdout.decode().strip() or 0)


class UnicodeMatching(CliTestCase):
    def source(self, fixture):
        return self.write(os.path.basename(fixture), read(fixture))

    def test_counts_equal_ripgrep_where_it_agrees(self):
        if RG is None:
            self.skipTest("rg is not installed: the comparison with ripgrep's counts is skipped")
        source = self.source(NAMES)
        self.sigindex("build", "--quiet", source)
        for options, query in RG_CASES:
            with self.subTest(options=options, query=query):
                code, out, err = run("search", "--count", *options, "--", source, query)
                rg_options = [] if "-s" in options else ["-i"]
                expected = rg_count(rg_options, query, source)
                self.assertEqual(int(out), expected, err)
                self.assertEqual(code, 0 if expected else 1, err)

    def test_expected_lines_beyond_ripgrep(self):
        for build_options, options, fixture, query, expected in EXPECTED:
            with self.subTest(build=build_options, options=options, file=os.path.basename(fixture),
                              query=query):
                source = self.source(fixture)
                # A fresh index: a rebuild would keep the settings not given.
                for old in (source + ".sigx", source + ".sigx.map"):
                    if os.path.exists(old):
                        os.remove(old)
                self.sigindex("build", "--quiet", *build_options, source)
                code, out, err = run("search", *options, "--", source, query)
                lines = lines_of(source)
                self.assertEqual(out, b"".join(b"%d:%s\n" % (n, lines[n - 1]) for n in expected), err)
                self.assertEqual(code, 0 if expected else 1, err)

    def test_check_agrees_with_the_unicode_signatures(self):
        source = self.source(NAMES)
        for options in ([], ["--no-fold"], ["--7bit"]):
            with self.subTest(options=options):
                self.sigindex("build", "--quiet", "--rebuild", *options, source)
                out, _ = self.sigindex("check", source)
                self.assertIn(b"ok (24 entries", out)

    def test_a_7bit_index_refuses_a_query_that_is_not_ascii(self):
        source = self.source(NAMES)
        self.sigindex("build", "--quiet", "--7bit", source)
        out, err = self.sigindex("search", source, "é", expect=2)
        self.assertEqual(out, b"")
        self.assert_one_line_failure(err, "not ASCII", "7-bit")
        # An ASCII query is confirmed by the same Unicode rules as ever.
        out, _ = self.sigindex("search", "--count", source, "MULLER")
        self.assertEqual(out, b"1\n")
        _, err = self.sigindex("candidates", source + ".sigx", "ü", expect=2)
        self.assert_one_line_failure(err, "not ASCII")


class AutomaticBuild(CliTestCase):
    def test_first_search_builds_and_a_grown_source_is_appended(self):
        source = self.write("n.txt", read(NAMES))
        code, out, err = run("search", "--count", source, "ü")
        self.assertEqual((code, out), (0, b"4\n"), err)
        self.assertEqual(err, f"indexed {source}: 24 entries ({source}.sigx)\n")
        self.assertTrue(os.path.exists(source + ".sigx"))
        # Nothing changed: nothing to say.
        code, out, err = run("search", "--count", source, "ü")
        self.assertEqual((code, out, err), (0, b"4\n", ""))
        with open(source, "ab") as f:
            f.write("Überlingen\n".encode())
        code, out, err = run("search", source, "über")
        self.assertEqual((code, out), (0, "25:Überlingen\n".encode()), err)
        self.assertEqual(err, f"updated {source}: 1 appended, 25 entries ({source}.sigx)\n")
        out, _ = self.sigindex("check", source)
        self.assertIn(b"ok (25 entries", out)

    def test_no_build_refuses_as_before(self):
        source = self.write("n.txt", b"whitby\n")
        _, err = self.sigindex("search", "--no-build", source, "whitby", expect=2)
        self.assert_one_line_failure(err, "has no index")
        self.assertFalse(os.path.exists(source + ".sigx"))

    def test_an_index_of_the_older_byte_rule_is_rebuilt_or_refused(self):
        source = self.write("n.txt", read(NAMES))
        self.sigindex("build", "--quiet", source)
        with open(source + ".sigx.map", "r+b") as f:
            f.write(b"sigxmap2")  # a map beside an index of byte signatures
        _, err = self.sigindex("search", "--no-build", source, "é", expect=2)
        self.assert_one_line_failure(err, "older format", "sigindex build")
        code, out, err = run("search", "--count", source, "é")
        self.assertEqual((code, out), (0, b"4\n"), err)
        self.assertIn("rebuilt (the old source map is of an older format)", err)
        with open(source + ".sigx.map", "rb") as f:
            self.assertEqual(f.read(8), b"sigxmap3")

    def test_a_source_whose_folder_cannot_be_written_is_indexed_in_the_cache(self):
        """Tests run as root, whom folder permissions do not stop, so the
        source's folder is a tmpfs mounted read only in a mount namespace of
        its own (unshare); where that is not allowed the test is skipped. It
        covers the cache path end to end: XDG_CACHE_HOME, then HOME."""
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is not installed: no read-only folder to search in")
        folder = self.path("ro")
        os.mkdir(folder)
        shutil.copy(NAMES, self.path("names.txt"))
        script = ('mount -t tmpfs tmpfs "$1" && cp "$2" "$1"/ && mount -o remount,ro "$1" && '
                  'touch "$1"/probe 2>/dev/null && exit 90; '
                  'env XDG_CACHE_HOME="$3/xdg" "$4" search --count "$1"/names.txt ü; echo "rc=$?"; '
                  'env -u XDG_CACHE_HOME HOME="$3/home" "$4" search --count "$1"/names.txt ü; '
                  'echo "rc=$?"; "$4" info --json "$1"/names.txt >/dev/null; echo "rc=$?"')
        proc = subprocess.run([unshare, "--mount", "--propagation", "private", "sh", "-c", script,
                               "sh", folder, self.path("names.txt"), self.dir, BINARY],
                              capture_output=True, timeout=60,
                              env={**os.environ, "HOME": os.path.join(self.dir, "home"),
                                   "XDG_CACHE_HOME": os.path.join(self.dir, "xdg")})
        if proc.returncode == 90 or b"rc=" not in proc.stdout:
            self.skipTest("no read-only mount could be made here: " + proc.stderr.decode()[:200])
        out, err = proc.stdout.decode(), proc.stderr.decode()
        self.assertEqual(out, "4\nrc=0\n4\nrc=0\nrc=0\n", err)
        for cache in (os.path.join(self.dir, "xdg", "sigindex"),
                      os.path.join(self.dir, "home", ".cache", "sigindex")):
            with self.subTest(cache=cache):
                self.assertEqual(os.stat(cache).st_mode & 0o777, 0o700)
                names = sorted(os.listdir(cache))
                self.assertEqual(len(names), 4, names)
                self.assertRegex(names[0], r"^names\.txt-[0-9a-f]{16}\.sigx$")
                self.assertEqual(names[1:],
                                 [names[0] + ".grams", names[0] + ".map", names[0] + ".slices"])
                self.assertIn(f"indexed {folder}/names.txt: 24 entries ({cache}/{names[0]})", err)


class JsonBytes(CliTestCase):
    def test_records_that_are_not_utf8_are_written_as_bytes(self):
        source = self.write("n.txt", read(NAMES))
        out, _ = self.sigindex("search", "--json", source, "caf")
        objs = [json.loads(line) for line in out.decode("utf-8").splitlines()]
        latin1 = lines_of(NAMES)[23]
        self.assertEqual(objs, [{"entry": 22, "text": "café", "spans": [[0, 3]]},
                                {"entry": 24, "bytes": base64.b64encode(latin1).decode(), "spans": [[0, 3]]}])
        self.assertEqual(base64.b64decode(objs[1]["bytes"]), latin1)

    def test_dbase_field_values_that_are_not_utf8_are_written_as_bytes(self):
        source = self.path("p.dbf")
        write_dbf(source, [("NAME", 10), ("PLACE", 10)],
                  [["Müller".encode(), b"Z\xfcrich"], [b"SMITH", b"York"]])
        self.sigindex("build", "--quiet", source)
        out, _ = self.sigindex("search", "--json", source, "ller")
        obj = json.loads(out)
        self.assertEqual(obj, {"entry": 1, "bytes": base64.b64encode("Müller | Z".encode() + b"\xfcrich").decode(), "spans": [[3, 7]],
                               "fields": {"NAME": "Müller",
                                          "PLACE": {"bytes": base64.b64encode(b"Z\xfcrich").decode()}}})


if __name__ == "__main__":
    unittest.main()
