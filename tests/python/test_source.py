"""sigindex.Source: a source searched by the sigindex command, compared with
what the command itself prints for the same search."""

import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import sigindex

BINARY = os.environ.get("SIGINDEX_BIN", "")

RECORDS = [
    "Smith, John 1850".encode(),
    "smithson, mary".encode(),
    "M\u00fcller, Hans".encode(),
    "muller, anna".encode(),
    b"caf\xe9 latin-1 smith",  # not UTF-8: reaches Python as bytes
    "Jos\u00e9 Smith".encode(),
    b"",
    "-dash smith".encode(),
]


@unittest.skipUnless(BINARY, "SIGINDEX_BIN names the sigindex command")
class SourceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-source-")
        self.source = os.path.join(self.dir, "records.txt")
        with open(self.source, "wb") as f:
            f.write(b"".join(r + b"\n" for r in RECORDS))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def command_output(self, *args):
        """The command's own matches, from its plain output N:TEXT."""
        done = subprocess.run([BINARY, "search", *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        matches = []
        for line in done.stdout.split(b"\n")[:-1]:
            number, _, text = line.partition(b":")
            matches.append((int(number), text))
        return matches

    def test_matches_are_the_commands(self):
        source = sigindex.Source(self.source)
        cases = [
            ("smith", {}, []),
            ("SMITH", {"match": "prefix"}, ["--match", "prefix"]),
            ("smith", {"match": "suffix"}, ["--match", "suffix"]),
            ("smith john", {"match": "words"}, ["--match", "words"]),
            ("Smith", {"case_sensitive": True}, ["--case-sensitive"]),
            ("muller", {"fold_accents": True}, ["--fold-accents"]),
            ("muller", {}, []),
            ("smith", {"limit": 2}, ["--limit", "2"]),
            ("-dash", {}, []),
            ("zzz", {}, []),
        ]
        for query, options, flags in cases:
            with self.subTest(query=query, **options):
                found = list(source.search(query, **options))
                expected = self.command_output(*flags, "--", self.source, query)
                self.assertEqual(
                    [(n, t if isinstance(t, bytes) else t.encode()) for n, t in found], expected)
                for _, text in found:
                    self.assertIsInstance(text, str if text != RECORDS[4] else bytes)
        # Some cases must find something, and the one text that is not
        # UTF-8 arrives as bytes.
        found = dict(source.search("latin"))
        self.assertEqual(found, {5: RECORDS[4]})
        self.assertEqual(len(list(source.search("smith"))), 5)

    def test_a_query_that_names_an_existing_file(self):
        # The query is also the name of a file in the working folder: it is
        # still the query, and the source the one searched.
        with open(os.path.join(self.dir, "smith"), "wb") as f:
            f.write(b"nothing to find\n")
        source = sigindex.Source(self.source)
        cwd = os.getcwd()
        os.chdir(self.dir)
        try:
            found = [n for n, _ in source.search("smith")]
            self.assertEqual(found, [1, 2, 5, 6, 8])
            self.assertFalse(os.path.exists(os.path.join(self.dir, "smith.sigx")))
        finally:
            os.chdir(cwd)

    def test_build_false_refuses_a_source_without_index(self):
        source = sigindex.Source(self.source)
        with self.assertRaises(sigindex.CommandError) as caught:
            list(source.search("smith", build=False))
        self.assertEqual(caught.exception.returncode, 2)
        self.assertTrue(caught.exception.stderr)
        self.assertEqual(len(list(source.search("smith"))), 5)  # builds the index
        self.assertEqual(len(list(source.search("smith", build=False))), 5)

    def test_refusals(self):
        source = sigindex.Source(self.source)
        with self.assertRaisesRegex(ValueError, "empty"):
            list(source.search(""))
        with self.assertRaises(ValueError):
            list(source.search("x", match="fuzzy"))
        missing = sigindex.Source(os.path.join(self.dir, "none.txt"))
        with self.assertRaises(sigindex.CommandError) as caught:
            list(missing.search("x"))
        self.assertIn("none.txt", caught.exception.stderr)

    def test_closing_early_stops_the_command(self):
        source = sigindex.Source(self.source)
        results = source.search("smith")
        self.assertEqual(next(results)[0], 1)
        results.close()
        self.assertEqual(len(list(source.search("smith"))), 5)

    def test_the_command_is_found_or_named_clearly(self):
        with mock.patch.dict(os.environ, {"SIGINDEX_BIN": "", "PATH": self.dir}):
            with self.assertRaisesRegex(FileNotFoundError, "SIGINDEX_BIN"):
                sigindex.Source(self.source)
            # On PATH.
            os.symlink(os.path.abspath(BINARY), os.path.join(self.dir, "sigindex"))
            self.assertEqual(sigindex.Source(self.source).command,
                             os.path.join(self.dir, "sigindex"))
            self.assertEqual(len(list(sigindex.Source(self.source).search("smith"))), 5)
        self.assertEqual(sigindex.Source(self.source, command="/bin/x").command, "/bin/x")


if __name__ == "__main__":
    unittest.main()
