"""Every failure: exit status 2, one line on standard error naming the file and
saying what went wrong, and nothing changed."""

import fcntl
import os
import subprocess
import unittest

from cli_runner import BINARY, CliTestCase, folder_digest, restamp_source_map, run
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
            (["search", "--no-build", p("notes.txt"), "x"], p("notes.txt"), "has no index"),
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
        # With --no-build, a source appended to is refused as well (without
        # it, the search would bring the index up to date first, and take
        # the indexed lines of a source that grows on meanwhile).
        for mode, at, data in (("r+b", 0, b"B"), ("ab", None, b"appended whitby\n")):
            with self.subTest(change=data):
                with open(self.source, mode) as f:
                    if at is not None:
                        f.seek(at)
                    f.write(data)  # same size, other content; or longer
                _, err = self.sigindex("search", "--no-build", self.source, "whitby", expect=2)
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


class SourceChangedUnderTheIndex(CliTestCase):
    """Changes that the source's identity does not show (the map is given the
    edited file's identity): each line fetched must still lie where the map's
    line table says, and a file cut short during a search ends it with one
    line."""

    LINES = 4000  # about 100 KB, so the last lines lie past the hashed prefix

    def setUp(self):
        super().setUp()
        self.moved = self.LINES - 10  # the line whose line feed an edit moves
        marked = (1, self.moved, self.moved + 1)
        self.lines = [b"record id%04d whitby %s%s" % (n, b"x" * (n % 7), b" marker" if n in marked else b"")
                      for n in range(1, self.LINES + 1)]
        self.source = self.write("big.txt", b"\n".join(self.lines) + b"\n")
        self.assertGreater(os.path.getsize(self.source), 64 * 1024 + 1000)
        self.sigindex("build", self.source)

    def edit_keeping_identity(self, edit):
        st = os.stat(self.source)
        with open(self.source, "rb") as f:
            data = f.read()
        changed = edit(data)
        self.assertEqual(len(changed), len(data))
        self.assertEqual(changed[:64 * 1024], data[:64 * 1024])
        with open(self.source, "wb") as f:
            f.write(changed)
        os.utime(self.source, ns=(st.st_atime_ns, st.st_mtime_ns))
        restamp_source_map(self.source + ".sigx.map", self.source)

    def test_a_line_moved_past_the_hashed_prefix_is_noticed_when_fetched(self):
        n = self.moved
        out, _ = self.sigindex("search", self.source, "id%04d " % n)
        self.assertEqual(out, b"%d:%s\n" % (n, self.lines[n - 1]))
        # The line feed after line n moves one byte to the left: lines n and
        # n + 1 no longer lie where the table says; every other line does.
        def move_line_feed(data):
            end = sum(len(line) + 1 for line in self.lines[:n])
            return data[:end - 2] + b"\n" + data[end - 2:end - 1] + data[end:]
        self.edit_keeping_identity(move_line_feed)
        # A lone candidate, copied from the mapped source; and candidates far
        # apart (lines 1, n and n + 1 are marked), read one by one.
        for query, line in (("id%04d " % n, n), ("id%04d " % (n + 1), n + 1), ("marker", n)):
            with self.subTest(query=query):
                _, err = self.sigindex("search", "--count", self.source, query, expect=2)
                self.assert_one_line_failure(err, self.source, "line %d is not where the source map says" % line,
                                             "sigindex build")
        # A search whose candidates avoid the edit never reads it.
        out, _ = self.sigindex("search", self.source, "id0001 ")
        self.assertEqual(out, b"1:%s\n" % self.lines[0])

    def search_changed_while_waiting(self, query, change):
        """Runs a counting search of query that maps the source and the map,
        then waits to open the index, which this process holds as another
        process's exclusive handle would (the engine's sharing lock, on the
        byte before the largest offset); change() runs during the wait. The
        search's exit status, standard output and error once it ended."""
        fd = os.open(self.source + ".sigx", os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2**63 - 2, os.SEEK_SET)
            proc = subprocess.Popen([BINARY, "search", "--count", "--wait", "30", self.source, query],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            first = proc.stderr.readline().decode()
            self.assertIn("waiting for a lock held by another process", first)
            change()
        finally:
            os.close(fd)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out, err

    def test_a_file_cut_short_while_the_search_waits_ends_it_with_one_line(self):
        index = self.source + ".sigx"
        # Whole pages are cut, so that what is left still reads as it was.
        for cut, size, words in ((index + ".map", 4096, "the source map was cut short while it was read"),
                                 (self.source, 0, "the source was cut short while it was searched")):
            with self.subTest(cut=cut):
                self.sigindex("build", "--rebuild", "--quiet", self.source)
                # The file is cut short while the search waits for the index.
                code, out, rest = self.search_changed_while_waiting("whitby", lambda: os.truncate(cut, size))
                self.assertEqual(code, 2, rest)
                self.assertEqual(out, b"")
                self.assert_one_line_failure(rest.decode(), cut, words)

    def test_a_source_written_to_while_the_search_waits_ends_it_with_one_line(self):
        # The search maps the source, then waits for the index (held as in
        # the test above); meanwhile a word of line 5 is written over in
        # place, which the index does not hold. A count of what the index
        # holds would be wrong for the file as it now is: the search ends
        # with one line instead.
        at = sum(len(line) + 1 for line in self.lines[:4]) + self.lines[4].index(b"whitby")

        def write_over():
            with open(self.source, "r+b") as f:
                f.seek(at)
                f.write(b"qqxyzq")

        code, out, rest = self.search_changed_while_waiting("qqxyzq", write_over)
        self.assertEqual(code, 2, rest)
        self.assertEqual(out, b"")
        self.assert_one_line_failure(rest.decode(), self.source, "the source changed while it was searched")


if __name__ == "__main__":
    unittest.main()
