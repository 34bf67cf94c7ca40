"""create, add, replace, delete and candidates on an index whose caller keeps
the texts."""

import os
import unittest

from cli_runner import CliTestCase, folder_digest
from reference_match import matches

HEADER = 512


class EditCommands(CliTestCase):
    def setUp(self):
        super().setUp()
        self.index = self.path("own.sigx")
        self.sigindex("create", self.index)

    def candidates(self, query, expect=0):
        out, _ = self.sigindex("candidates", self.index, query, expect=expect)
        return [int(x) for x in out.split()]

    def test_add_numbers_entries_and_candidates_hold_every_match(self):
        texts = [b"SMITH Whitby", b"JONES York", b"whitby abbey", b"nothing here"]
        out, _ = self.sigindex("add", self.index, *texts)
        self.assertEqual(out, b"1\n2\n3\n4\n")
        out, _ = self.sigindex("add", "--stdin", self.index, stdin=b"more whitby\r\nlast\n")
        self.assertEqual(out, b"5\n6\n")
        texts += [b"more whitby", b"last"]
        self.assertEqual(os.path.getsize(self.index), HEADER + 32 * 6)
        with open(self.index, "rb") as f:
            self.assertEqual(int.from_bytes(f.read(4), "little"), 6)
        got = self.candidates("whitby")
        for n, t in enumerate(texts, start=1):
            if matches(t, b"whitby", "substring", True, 2):
                self.assertIn(n, got)
        self.assertEqual(self.candidates("zzqq", expect=1), [])
        out, _ = self.sigindex("candidates", "--count", self.index, "whitby")
        self.assertEqual(int(out), len(got))
        # A query without pairs: every live entry is a candidate.
        self.assertEqual(self.candidates("a"), [1, 2, 3, 4, 5, 6])

    def test_replace_and_delete(self):
        self.sigindex("add", self.index, "whitby", "york", "hull")
        self.sigindex("replace", self.index, 2, "whitby too")
        self.assertEqual(self.candidates("whitby"), [1, 2])
        out, _ = self.sigindex("delete", self.index, 1, 3)
        self.assertEqual(out, b"deleted entry 1\ndeleted entry 3\n")
        self.assertEqual(self.candidates("whitby"), [2])
        self.assertEqual(self.candidates("a"), [2])
        # Replacing a deleted entry makes it live again.
        self.sigindex("replace", self.index, 1, "whitby again")
        self.assertEqual(self.candidates("whitby"), [1, 2])

    def test_refused_edits_change_nothing(self):
        self.sigindex("add", self.index, "whitby", "york")
        self.sigindex("delete", self.index, 2)
        cases = [
            # (arguments, words the one line must hold)
            (["delete", self.index, 2], ["already marked deleted", "code -8"]),
            (["delete", self.index, 1, 2], ["already marked deleted"]),  # 1 is not deleted either
            (["delete", self.index, 1, 1], ["twice"]),
            (["delete", self.index, 3], ["code -7"]),
            (["delete", self.index, 0], ["no entry 0"]),
            (["replace", self.index, 3, "x"], ["code -7"]),
            (["replace", self.index, -1, "x"], ["no entry -1"]),
            (["create", self.index], ["already exists"]),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                before = folder_digest(self.dir)
                _, err = self.sigindex(*args, expect=2)
                self.assert_one_line_failure(err, self.index, *words)
                self.assertEqual(folder_digest(self.dir), before)

    def test_read_only_index_is_not_changed(self):
        self.sigindex("add", self.index, "whitby")
        os.chmod(self.index, 0o444)
        before = folder_digest(self.dir)
        for args in (["add", self.index, "york"], ["delete", self.index, 1], ["replace", self.index, 1, "y"]):
            with self.subTest(args=args):
                _, err = self.sigindex(*args, expect=2)
                self.assert_one_line_failure(err, self.index, "read-only")
        self.assertEqual(folder_digest(self.dir), before)
        self.assertEqual(self.candidates("whitby"), [1])  # a read-only index is still searched

    def test_index_built_from_a_source_is_changed_only_by_build(self):
        source = self.write("s.txt", b"whitby\n")
        self.sigindex("build", source)
        before = folder_digest(self.dir)
        for args in (["add", source + ".sigx", "x"], ["add", source, "x"], ["delete", source, 1]):
            with self.subTest(args=args):
                _, err = self.sigindex(*args, expect=2)
                self.assert_one_line_failure(err, "sigindex build")
        self.assertEqual(folder_digest(self.dir), before)

    def test_create_settings_and_force(self):
        for flags, size, fold, mode, table in [([], 32, 1, 2, 1), (["--size", "1", "--7bit"], 16, 1, 1, 0),
                                                (["--size", "3", "--no-fold"], 64, 0, 2, 0)]:
            with self.subTest(flags=flags):
                self.sigindex("create", "--force", *flags, self.index)
                with open(self.index, "rb") as f:
                    h = f.read()
                self.assertEqual(len(h), HEADER)
                self.assertEqual([int.from_bytes(h[o:o + w], "little") for o, w in
                                  ((0, 4), (4, 4), (12, 2), (14, 2), (16, 2))], [0, size, fold, mode, table])
        self.sigindex("candidates", self.index, "x", expect=1)  # no entries: nothing matches


if __name__ == "__main__":
    unittest.main()
