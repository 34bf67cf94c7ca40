"""Every failure: exit status 2, one line on standard error naming the file and
saying what went wrong, and nothing changed."""

import os
import unittest

from cli_runner import CliTestCase, folder_digest, run
from dbase_fixture import write_dbf


class Failures(CliTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.write("r.txt", b"SMITH whitby\nJONES york\n")
        self.sigindex("build", self.source)
        self.dbf = self.path("p.dbf")
        write_dbf(self.dbf, [("NAME", 8), ("PLACE", 8)], [[b"SMITH", b"Whitby"]])
        self.write("notes.txt", b"just some text, never indexed\n")
        self.write("junk.sigx", b"x" * 600)
        self.write("short.dbf", b"\x03abc")
        write_dbf(self.path("cut.dbf"), [("NAME", 8)], [[b"A"], [b"B"], [b"C"]])
        with open(self.path("cut.dbf"), "r+b") as f:
            f.truncate(os.path.getsize(self.path("cut.dbf")) - 12)
        os.mkdir(self.path("folder"))

    def test_table_of_failures(self):
        p = self.path
        cases = [
            # (arguments, the file the line names, words it must hold)
            (["search", p("missing.txt"), "x"], p("missing.txt"), "no such source file"),
            (["build", p("missing.txt")], p("missing.txt"), "no such source file"),
            (["build", p("folder")], p("folder"), "is a directory"),
            (["info", p("folder")], p("folder"), "is a directory"),
            (["info", p("nothing.sigx")], p("nothing.sigx"), "no such index file"),
            (["info", p("notes.txt")], p("notes.txt"), "shorter than the 512-byte index header"),
            (["info", p("junk.sigx")], p("junk.sigx"), "not an index"),
            (["add", p("junk.sigx"), "x"], p("junk.sigx"), "not an index"),
            (["candidates", p("junk.sigx"), "x"], p("junk.sigx"), "not an index"),
            (["search", p("notes.txt"), "x"], p("notes.txt"), "has no index"),
            (["search", "--index", p("junk.sigx"), self.source, "x"], p("junk.sigx"), "not an index"),
            (["search", self.source, ""], self.source, "the query is empty"),
            (["search", "--match", "words", self.source, " \t "], self.source, "holds no words"),
            (["build", "--fields", "NAME,AGE", self.dbf], self.dbf, "no field named 'AGE'"),
            (["build", p("short.dbf")], p("short.dbf"), "malformed dBase file"),
            (["build", p("cut.dbf")], p("cut.dbf"), "malformed dBase file"),
            (["build", "--format", "dbf", p("notes.txt")], p("notes.txt"), "malformed dBase file"),
            (["build", "--index", p("notes.txt"), self.source], p("notes.txt"), "is not an index"),
            (["build", "--index", self.source, self.source], self.source, "its own source"),
            (["check", p("folder")], p("folder"), "is a directory"),
            (["demo", "--data", p("folder")], p("folder"), "no demo sample"),
        ]
        for args, name, words in cases:
            with self.subTest(args=args):
                before = folder_digest(self.dir)
                _, err = self.sigindex(*args, expect=2)
                self.assert_one_line_failure(err, name, words)
                self.assertEqual(folder_digest(self.dir), before)

    @unittest.skipIf(os.geteuid() == 0, "root reads every file whatever its mode")
    def test_unreadable_files(self):
        os.chmod(self.source, 0)
        for args in (["search", self.source, "x"], ["build", self.source], ["check", self.source]):
            with self.subTest(args=args):
                before = folder_digest(self.dir)
                _, err = self.sigindex(*args, expect=2)
                self.assert_one_line_failure(err, self.source, "cannot read")
                self.assertEqual(folder_digest(self.dir), before)

    def test_engine_codes_are_named_with_their_meaning(self):
        index = self.path("own.sigx")
        self.sigindex("create", index)
        _, err = self.sigindex("delete", index, 1, expect=2)
        self.assert_one_line_failure(err, index, "code -7")
        self.assertIn("not between 1 and the entry count", err)

    def test_source_changed_since_build_is_refused(self):
        with open(self.source, "r+b") as f:
            f.write(b"B")  # same size, other content
        _, err = self.sigindex("search", self.source, "whitby", expect=2)
        self.assert_one_line_failure(err, self.source, "changed since the index was built")

    def test_a_query_of_no_pairs_is_searched_by_verifying_every_entry(self):
        out, _ = self.sigindex("search", self.source, "h")
        self.assertEqual(out, b"1:SMITH whitby\n")
        out, _ = self.sigindex("search", "--match", "words", self.source, "s w")
        self.assertEqual(out, b"1:SMITH whitby\n")

    def test_bad_arguments_exit_2(self):
        for args in (["search", self.source], ["build", "--size", "4", self.source], ["nonsense"], [],
                     ["search", "--match", "fuzzy", self.source, "x"], ["build", "--buffer", "64", self.source]):
            with self.subTest(args=args):
                code, _, err = run(*args)
                self.assertEqual(code, 2, err)
                self.assertTrue(err.strip())

    def test_help_on_every_subcommand(self):
        for sub, option in (("build", "--fields"), ("search", "--match"), ("create", "--size"), ("add", "--stdin"),
                            ("replace", "--shared"), ("delete", "--wait"), ("candidates", "--count"),
                            ("info", "--json"), ("check", "--no-source"), ("demo", "--data")):
            with self.subTest(sub=sub):
                out, _ = self.sigindex(sub, "--help")
                self.assertIn(option.encode(), out)
        out, _ = self.sigindex("--help")
        for sub in (b"build", b"search", b"info", b"check", b"demo"):
            self.assertIn(sub, out)


if __name__ == "__main__":
    unittest.main()
