"""The sliced copy that ``sigindex build`` keeps beside an index, read by
sigindex.Index: a good copy serves the queries of an exclusive read-only
handle, a damaged, stale or missing one never does, and the matches are the
same in every case."""

import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest

import sigindex
from sigindex import _sigindex

BINARY = os.environ.get("SIGINDEX_BIN", "")
SEED = 20240612
WORDS = ["Smith", "SMITHSON", "whitby", "York", "yorkshire", "Mary", "mary-ann", "baptism",
         "Burial", "1843", "St Mary", "Hull", "M\u00fcller", "Stra\u00dfe", "caf\u00e9", "the"]
# (query, keyword arguments of Index.search)
QUERIES = [
    ("york", {}),
    ("SMITH", {"match": "prefix"}),
    ("mary", {"match": "suffix"}),
    ("hull baptism", {"match": "words"}),
    ("muller", {"fold_accents": True}),
    ("strasse", {}),
    ("whitbi", {"fuzzy": 1}),
    ("zzq", {}),
]


def records(rng, count):
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 5))).encode()
            for _ in range(count)]


@unittest.skipUnless(BINARY, "SIGINDEX_BIN names the sigindex command")
class SlicedCopyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-slices-")
        self.rng = random.Random(SEED)
        self.source = os.path.join(self.dir, "r.txt")
        self.index = self.source + ".sigx"
        self.copy = self.index + ".slices"
        self.records = records(self.rng, 700)
        self.write_source(self.records)
        self.build()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_source(self, lines, mode="wb"):
        with open(self.source, mode) as f:
            f.write(b"".join(r + b"\n" for r in lines))

    def build(self):
        done = subprocess.run([BINARY, "build", "--quiet", self.source], capture_output=True,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stderr)

    def search_all(self, **open_options):
        """Every query's matches, and whether the copy served each."""
        matches, served = [], []
        with sigindex.Index.open(self.index, **open_options) as index:
            for query, options in QUERIES:
                matches.append(list(index.search(query, self.records, **options)))
                served.append(index.uses_slices)
        return matches, served

    def row_scan(self):
        matches, served = self.search_all(exclusive=True, read_only=True, slices=False)
        self.assertEqual(served, [False] * len(QUERIES), "slices=False reads the signatures")
        return matches

    def test_an_index_replaced_during_the_open_never_takes_the_new_copy(self):
        # Another build of other records of the same count, with its own
        # copy, renamed into place (index, then copy) just after the engine
        # opened the old index: the handle holds the old file, and the copy
        # beside it now describes the new one.
        other_dir = os.path.join(self.dir, "other")
        os.mkdir(other_dir)
        other_source = os.path.join(other_dir, "r.txt")
        other = [r[::-1] for r in self.records]
        with open(other_source, "wb") as f:
            f.write(b"".join(r + b"\n" for r in other))
        done = subprocess.run([BINARY, "build", "--quiet", other_source], capture_output=True,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = self.row_scan()
        real_open = sigindex.CFTSOPEN

        def open_then_replace(*args):
            handle = real_open(*args)
            os.rename(other_source + ".sigx", self.index)
            os.rename(other_source + ".sigx.slices", self.copy)
            return handle

        sigindex.CFTSOPEN = open_then_replace
        try:
            with sigindex.Index.open(self.index, exclusive=True, read_only=True) as index:
                found = [list(index.search(q, self.records, **o)) for q, o in QUERIES]
                self.assertFalse(index.uses_slices)
        finally:
            sigindex.CFTSOPEN = real_open
        self.assertEqual(found, expected)

    def test_the_identity_is_the_commands(self):
        st = os.stat(self.index)
        expected = struct.pack("<QQQQ", st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
        self.assertEqual(_sigindex.slices_identity(self.index), expected)
        self.assertEqual(_sigindex.slices_identity(os.fsencode(self.index)), expected)
        with self.assertRaises(FileNotFoundError):
            _sigindex.slices_identity(os.path.join(self.dir, "missing.sigx"))

    def test_only_an_exclusive_read_only_handle_reads_the_copy(self):
        expected = self.row_scan()
        self.assertTrue(any(expected), f"some query matches (seed {SEED})")
        cases = [
            ({"exclusive": True, "read_only": True}, True),
            ({"exclusive": True, "read_only": True, "slices": True}, True),
            ({"read_only": True}, False),  # shared
            ({"exclusive": True}, False),  # open for changes
            ({}, False),
        ]
        for options, used in cases:
            with self.subTest(options=options):
                matches, served = self.search_all(**options)
                self.assertEqual(matches, expected, f"seed {SEED}")
                self.assertEqual(served, [used] * len(QUERIES))

    def test_a_spoilt_copy_is_never_used_and_changes_no_match(self):
        expected = self.row_scan()
        with open(self.copy, "rb") as f:
            good = f.read()
        st = os.stat(self.index)

        def flip(offset):
            def spoil():
                damaged = bytearray(good)
                damaged[offset] ^= 0x01
                with open(self.copy, "wb") as f:
                    f.write(damaged)
            return spoil

        def truncate():
            with open(self.copy, "wb") as f:
                f.write(good[:-1])

        def touch_index():
            os.utime(self.index, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))

        def remove():
            os.remove(self.copy)

        cases = [
            ("a byte of the header flipped", flip(3)),
            ("a byte of the first block's checksums flipped", flip(512 + 1)),
            ("the last byte cut off", truncate),
            ("the index file's modification time changed", touch_index),
            ("the copy removed", remove),
        ]
        for name, spoil in cases:
            with self.subTest(name):
                spoil()
                matches, served = self.search_all(exclusive=True, read_only=True)
                self.assertEqual(matches, expected, f"seed {SEED}")
                self.assertEqual(served, [False] * len(QUERIES))
                # Put back as the build left it: served by the copy again.
                with open(self.copy, "wb") as f:
                    f.write(good)
                os.utime(self.index, ns=(st.st_atime_ns, st.st_mtime_ns))
                matches, served = self.search_all(exclusive=True, read_only=True)
                self.assertEqual(matches, expected)
                self.assertEqual(served, [True] * len(QUERIES))

    def test_the_copy_of_an_earlier_index_is_stale(self):
        with open(self.copy, "rb") as f:
            older = f.read()
        more = records(self.rng, 60)
        self.write_source(more, "ab")
        self.records += more
        self.build()
        expected = self.row_scan()
        matches, served = self.search_all(exclusive=True, read_only=True)
        self.assertEqual((matches, served), (expected, [True] * len(QUERIES)),
                         "the build wrote a copy of the grown index")
        with open(self.copy, "wb") as f:
            f.write(older)
        matches, served = self.search_all(exclusive=True, read_only=True)
        self.assertEqual(matches, expected, f"seed {SEED}")
        self.assertEqual(served, [False] * len(QUERIES))

    def test_source_search_with_and_without_the_copy(self):
        source = sigindex.Source(self.source, command=BINARY)
        for query, options in QUERIES:
            if "fuzzy" in options:
                continue  # Source.search has no approximate queries
            with self.subTest(query=query):
                with_copy = list(source.search(query, **options))
                self.assertEqual(list(source.search(query, slices=False, **options)), with_copy)
                self.assertEqual(list(source.search(query, grams=False, **options)), with_copy)
                numbers = [n for n, _ in with_copy]
                with sigindex.Index.open(self.index, exclusive=True, read_only=True) as index:
                    self.assertEqual(list(index.search(query, self.records, **options)), numbers)


class ModuleCopyTest(unittest.TestCase):
    """The module's own copy of an index made in Python."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-slices-")
        self.path = os.path.join(self.dir, "names.idx")
        self.texts = records(random.Random(SEED), 300)
        with sigindex.Index.create(self.path) as index:
            for text in self.texts:
                index.add(text)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_copy_built_by_the_module_serves_the_index(self):
        copy = self.path + ".slices"
        with sigindex.Index.open(self.path, exclusive=True, read_only=True) as index:
            self.assertFalse(index.uses_slices, "no copy yet")
            expected = list(index.search("york", self.texts))
            identity = _sigindex.slices_identity(self.path)
            self.assertEqual(_sigindex.slices_build(index.handle, copy, identity), 1)
        self.assertEqual(_sigindex.slices_identity(self.path), identity,
                         "building the copy left the index as it was")
        with sigindex.Index.open(self.path, exclusive=True, read_only=True) as index:
            self.assertEqual(list(index.search("york", self.texts)), expected)
            self.assertTrue(index.uses_slices)
            self.assertEqual(_sigindex.slices_detach(index.handle), 1)
            self.assertEqual(list(index.search("york", self.texts)), expected)
            self.assertFalse(index.uses_slices)
            handle = index.handle
            self.assertEqual(_sigindex.slices_attach(handle, copy, b"another index"), -24)
            too_long = b"x" * (_sigindex.SLICES_IDENTITY_MAX + 1)
            self.assertEqual(_sigindex.slices_attach(handle, copy, too_long), -16)
            self.assertEqual(_sigindex.slices_attach(handle, copy, identity), 1)
            self.assertEqual(list(index.search("york", self.texts)), expected)
            self.assertTrue(index.uses_slices)
        self.assertFalse(index.uses_slices, "a closed index uses nothing")
        with sigindex.Index.open(self.path, read_only=True) as shared:
            self.assertEqual(_sigindex.slices_attach(shared.handle, copy, identity), -16)


if __name__ == "__main__":
    unittest.main()
