"""An index whose writer died between writing the header's count and writing
the signature (the count one more than the whole signatures, perhaps with a
torn piece of the signature after them): the engine's open reconciles it, so
add, replace, delete and candidates go on working, and check --repair brings
the header in line through the engine. A sound index is left untouched."""

import fcntl
import os
import unittest

from cli_runner import CliTestCase, folder_digest

HEADER = 512
SIG = 32


def header_count(path):
    with open(path, "rb") as f:
        return int.from_bytes(f.read(4), "little")


class DiedWriter(CliTestCase):
    # (name, header count, bytes after the three whole signatures)
    FAULTS = [
        ("count ahead", 4, b""),
        ("count ahead, torn signature", 4, b"\x01" * 12),
        ("count behind", 2, b""),
    ]

    def damaged(self, count, tail):
        """An index of three entries (whitby, york, hull) with the header's
        count and the bytes after the entries as a dying writer leaves them."""
        index = self.path("own.sigx")
        self.sigindex("create", "--force", index)
        self.sigindex("add", index, "whitby", "york", "hull")
        with open(index, "r+b") as f:
            f.write(count.to_bytes(4, "little"))
            f.seek(0, os.SEEK_END)
            f.write(tail)
        return index

    def test_edits_and_candidates_go_on(self):
        for name, count, tail in self.FAULTS:
            for shared in ([], ["--shared"]):
                with self.subTest(fault=name, shared=shared):
                    index = self.damaged(count, tail)
                    out, _ = self.sigindex("candidates", *shared, index, "york")
                    self.assertEqual(out, b"2\n")
                    # The next number is the one after the last whole signature.
                    out, _ = self.sigindex("add", *shared, index, "leeds")
                    self.assertEqual(out, b"4\n")
                    self.assertEqual(header_count(index), 4)
                    self.assertEqual(os.path.getsize(index), HEADER + 4 * SIG)
                    self.sigindex("replace", *shared, index, "1", "scarborough")
                    self.sigindex("delete", *shared, index, "2")
                    for query, found in ((b"leeds", b"4\n"), (b"scarborough", b"1\n")):
                        out, _ = self.sigindex("candidates", *shared, index, query)
                        self.assertEqual(out, found)
                    self.sigindex("candidates", *shared, index, "york", expect=1)
                    self.assertIn(b"ok (4 entries, 1 deleted)", self.sigindex("check", index)[0])

    def test_delete_beyond_the_whole_entries_is_refused(self):
        index = self.damaged(4, b"")
        before = folder_digest(self.dir)
        _, err = self.sigindex("delete", index, "3", "4", expect=2)
        self.assert_one_line_failure(err, index, "cannot delete entry 4", "(code -7)")
        self.assertEqual(folder_digest(self.dir), before)

    def test_check_reports_and_changes_nothing_without_repair(self):
        for name, count, tail in self.FAULTS:
            with self.subTest(fault=name):
                index = self.damaged(count, tail)
                before = folder_digest(self.dir)
                out, _ = self.sigindex("check", index, expect=1)
                self.assertIn(f"the header counts {count} entries but the file holds 3".encode(), out)
                self.assertNotIn(b"repaired", out)
                self.assertEqual(folder_digest(self.dir), before)

    def test_check_repair_brings_the_header_in_line(self):
        for name, count, tail in self.FAULTS:
            with self.subTest(fault=name):
                index = self.damaged(count, tail)
                with open(index, "rb") as f:
                    entries = f.read()[HEADER:HEADER + 3 * SIG]
                out, _ = self.sigindex("check", "--repair", index)
                self.assertIn(f"repaired: the header's count set from {count} to 3".encode(), out)
                self.assertEqual(b"cut off the torn tail of 12 bytes" in out, bool(tail), out)
                self.assertIn(b"ok (3 entries, 0 deleted)", out)
                self.assertEqual(header_count(index), 3)
                with open(index, "rb") as f:
                    self.assertEqual(f.read()[HEADER:], entries)
                out, _ = self.sigindex("check", index)
                self.assertIn(b"ok (3 entries, 0 deleted)", out)

    def test_repair_of_a_built_index_leaves_the_rest_to_the_check(self):
        source = self.write("r.txt", b"SMITH whitby\nJONES york\nBROWN hull\n")
        self.sigindex("build", source)
        index = source + ".sigx"
        os.truncate(index, os.path.getsize(index) - 5)
        out, _ = self.sigindex("check", "--repair", source, expect=1)
        self.assertIn(b"repaired: cut off the torn tail of 27 bytes", out)
        self.assertIn(b"repaired: the header's count set from 3 to 2", out)
        self.assertIn(b"the index holds 2 entries, its source 3 records", out)
        self.assertEqual(os.path.getsize(index), HEADER + 2 * SIG)

    def test_repair_leaves_a_sound_index_untouched(self):
        source = self.write("r.txt", b"SMITH whitby\nJONES york\n")
        self.sigindex("build", source)
        own = self.path("own.sigx")
        self.sigindex("create", own)
        self.sigindex("add", own, "whitby")
        read_only = self.path("read-only.sigx")
        self.sigindex("create", read_only)
        os.chmod(read_only, 0o444)
        for index in (source + ".sigx", own, read_only):
            with self.subTest(index=index):
                os.utime(index, ns=(1_000_000_000, 1_000_000_000))
                before = folder_digest(self.dir)
                out, _ = self.sigindex("check", "--repair", index)
                self.assertNotIn(b"repaired", out)
                self.assertIn(b": ok (", out)
                self.assertEqual(folder_digest(self.dir), before)
                self.assertEqual(os.stat(index).st_mtime_ns, 1_000_000_000)

    def test_repair_refused_while_another_process_has_the_index(self):
        index = self.damaged(4, b"")
        # Taken first: closing any descriptor of the file (as the digest
        # does) drops this process's lock.
        before = folder_digest(self.dir)
        fd = os.open(index, os.O_RDWR)
        try:
            # The sharing byte, as another process's exclusive handle holds it.
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2**63 - 2, os.SEEK_SET)
            _, err = self.sigindex("check", "--repair", index, expect=2)
            self.assert_one_line_failure(err, index, "cannot repair the index")
        finally:
            os.close(fd)
        self.assertEqual(folder_digest(self.dir), before)

    def test_repair_of_a_read_only_index_is_refused(self):
        index = self.damaged(4, b"")
        os.chmod(index, 0o444)
        before = folder_digest(self.dir)
        _, err = self.sigindex("check", "--repair", index, expect=2)
        self.assert_one_line_failure(err, index, "read-only")
        self.assertEqual(folder_digest(self.dir), before)


if __name__ == "__main__":
    unittest.main()
