"""The sliced copy a build keeps beside the index: written with the index,
bound to the index file's state, replaced by an append, and never needed:
the candidates are the same with the copy, without it and with a damaged
one."""

import os
import struct
import unittest
import zlib

from cli_runner import CliTestCase, random_records, run


def copy_header(path):
    with open(path, "rb") as f:
        head = f.read(512)
    magic, version = head[:8], struct.unpack_from("<I", head, 8)[0]
    count = struct.unpack_from("<i", head, 16)[0]
    length = struct.unpack_from("<H", head, 50)[0]
    return magic, version, count, head[52:52 + length]


def identity_of(path):
    st = os.stat(path)
    return struct.pack("<QQQQ", st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


class SlicedCopy(CliTestCase):
    def candidates(self, index, query):
        code, out, err = run("candidates", index, query)
        self.assertIn(code, (0, 1), err)
        return out

    def test_the_copy_follows_the_index_and_changes_no_candidate(self):
        records = random_records(self.rng, 400)
        source = self.write("r.txt", b"\n".join(records) + b"\n")
        self.sigindex("build", "--quiet", source)
        index, copy = source + ".sigx", source + ".sigx.slices"
        magic, version, count, identity = copy_header(copy)
        self.assertEqual((magic, version, count), (b"sigslc1\0", 4, 400))
        self.assertEqual(identity, identity_of(index), "the copy names the index file as it is")
        self.assertEqual(os.stat(copy).st_mode & 0o777, os.stat(index).st_mode & 0o777,
                         "whoever may read the index may read its copy")

        queries = [b"mith", b"york", b"St M", b"a", b"zzq", b"Mary-ann"]
        with_copy = [self.candidates(index, q) for q in queries]
        self.assertTrue(any(with_copy), "some query has candidates")

        # An append writes a new copy, naming the grown index.
        more = random_records(self.rng, 30)
        with open(source, "ab") as f:
            f.write(b"\n".join(more) + b"\n")
        out, _ = self.sigindex("build", source)
        self.assertIn(b"appended", out)
        _, _, count, identity = copy_header(copy)
        self.assertEqual(count, 430)
        self.assertEqual(identity, identity_of(index))
        with_copy = [self.candidates(index, q) for q in queries]

        # A damaged copy, a copy of another state, a copy of the first
        # version and no copy: the same candidates.
        good = self.read("r.txt.sigx.slices")
        damaged = bytearray(good)
        block_0 = struct.unpack_from("<I", good, 512)[0]  # the directory's first offset
        damaged[block_0 + 3] ^= 0x01  # block 0's table: which slices are stored
        version_1 = bytearray(good)
        struct.pack_into("<I", version_1, 8, 1)
        struct.pack_into("<I", version_1, 508, zlib.crc32(bytes(version_1[:508])))
        for variant in (bytes(damaged), good[:-1], bytes(version_1), None):
            if variant is None:
                os.remove(copy)
            else:
                self.write("r.txt.sigx.slices", variant)
            self.assertEqual([self.candidates(index, q) for q in queries], with_copy)

        # An up-to-date build makes the missing copy again, and one that
        # cannot be attached (cut short, or of another version).
        for variant in (None, good[:-1], bytes(version_1)):
            if variant is not None:
                self.write("r.txt.sigx.slices", variant)
            out, _ = self.sigindex("build", source)
            self.assertIn(b"up to date", out)
            self.assertEqual(self.read("r.txt.sigx.slices"), good)

    def test_a_rebuild_replaces_the_copy(self):
        records = random_records(self.rng, 200)
        source = self.write("s.txt", b"\n".join(records) + b"\n")
        self.sigindex("build", "--quiet", source)
        first = copy_header(source + ".sigx.slices")
        self.sigindex("build", "--quiet", "--rebuild", source)
        second = copy_header(source + ".sigx.slices")
        self.assertNotEqual(first[3], second[3], "the new index is another file")
        self.assertEqual(second[3], identity_of(source + ".sigx"))

    def served_line(self, err, prefix=""):
        lines = [l for l in err.splitlines() if l.startswith(prefix + "candidates from ")]
        self.assertEqual(len(lines), 1, err)
        return lines[0][len(prefix):]

    def test_time_names_what_served_the_candidates(self):
        records = random_records(self.rng, 500)
        source = self.write("t.txt", b"\n".join(records) + b"\n")
        self.sigindex("build", "--quiet", source)
        copy = source + ".sigx.slices"
        good = self.read("t.txt.sigx.slices")
        queries = [["York"], ["--match", "words", "mary york"], ["--fuzzy", "1", "whitbi"],
                   ["--match", "regex", "Smith(son)?"]]

        def search(*args):
            # Without a build: a search run seconds after the build would
            # settle the map's identity, and that build would make the
            # spoilt copy afresh.
            code, out, err = run("search", "--no-build", "-j", "1", "--time", *args, source)
            self.assertIn(code, (0, 1), err)
            return out, err

        expected = [search("--no-slices", *q)[0] for q in queries]
        self.assertTrue(any(expected), f"some query matches (seed {self.SEED})")
        for q, out in zip(queries, expected):
            self.assertEqual(self.served_line(search("--no-slices", *q)[1]),
                             "candidates from the row scan: the sliced copy was not asked for")
            out_with, err = search(*q)
            self.assertEqual(out_with, out, q)
            self.assertEqual(self.served_line(err), f"candidates from the sliced copy ({copy})")

        def flip(offset):
            damaged = bytearray(good)
            damaged[offset] ^= 0x01
            return lambda: self.write("t.txt.sigx.slices", bytes(damaged))

        # (how the copy is spoilt, what the row scan's line says)
        cases = [
            (flip(3), "is damaged or not a sliced copy"),
            # The first byte of block 0's table (its offset is the
            # directory's first word): the table's checksum no longer holds,
            # which only a query that reads the block finds.
            (flip(int.from_bytes(good[512:516], "little")), "was found damaged"),
            (lambda: self.write("t.txt.sigx.slices", good[:-1]), "is damaged or not a sliced copy"),
            (lambda: os.path.exists(copy) and os.remove(copy), "no sliced copy beside the index"),
        ]
        for spoil, reason in cases:
            with self.subTest(reason=reason):
                for q, out in zip(queries, expected):
                    spoil()
                    out_with, err = search(*q)
                    self.assertEqual(out_with, out, q)
                    line = self.served_line(err)
                    self.assertTrue(line.startswith("candidates from the row scan: "), line)
                    self.assertIn(reason, line)
                self.write("t.txt.sigx.slices", good)
        # Another state of the index: its modification time moved on.
        st = os.stat(source + ".sigx")
        os.utime(source + ".sigx", ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
        out_with, err = search(*queries[0])
        self.assertEqual(out_with, expected[0])
        self.assertIn("made from another state of the index", self.served_line(err))

    def test_time_names_the_copy_when_some_threads_have_nothing_to_scan(self):
        # A rare word in a few of the last records only: the gram filter
        # leaves no entry in the first part of the file, whose thread sets no
        # query at all. Whichever thread takes which part, the copy served
        # every scan there was.
        records = random_records(self.rng, 70000)
        for n in (69990, 69995, 69996):
            records[n] += b" Zyzzogeton"
        source = self.write("t.txt", b"\n".join(records) + b"\n")
        self.sigindex("build", "--quiet", source)
        for _ in range(8):
            code, out, err = run("search", "-j", "2", "--time", "-c", "zyzzogeton", source)
            self.assertEqual((code, out.strip()), (0, b"3"), err)
            self.assertEqual(self.served_line(err),
                             f"candidates from the sliced copy ({source}.sigx.slices)")

    def test_time_says_it_per_file(self):
        first = self.write("a.txt", b"\n".join(random_records(self.rng, 200)) + b"\n")
        second = self.write("b.txt", b"\n".join(random_records(self.rng, 200)) + b"\n")
        self.sigindex("build", "--quiet", first)
        self.sigindex("build", "--quiet", second)
        os.remove(second + ".sigx.slices")
        _, err = self.sigindex("search", "--no-build", "--time", "-c", "York", first, second)
        self.assertEqual(self.served_line(err, first + ": "),
                         f"candidates from the sliced copy ({first}.sigx.slices)")
        self.assertIn("no sliced copy beside the index", self.served_line(err, second + ": "))


if __name__ == "__main__":
    unittest.main()
