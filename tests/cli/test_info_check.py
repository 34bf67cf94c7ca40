"""info and check: header values and figures recomputed from the file, and
the problems check must find: a torn tail, a header count that disagrees, an
entry that disagrees with its record, a changed source, a sliced copy or
gram filter that disagrees with what it is made from."""

import json
import os
import unittest

from cli_runner import CliTestCase, crc32c, random_records
from dbase_fixture import write_dbf

HEADER = 512


def file_figures(path):
    """Deleted entries, live entries, share of bits set and the false-candidate
    estimate, computed here from the raw file."""
    with open(path, "rb") as f:
        data = f.read()
    count = int.from_bytes(data[0:4], "little")
    sig = int.from_bytes(data[4:8], "little")
    usable = 8 * sig - 1
    deleted = live = bits = 0
    sums = {3: 0.0, 4: 0.0, 6: 0.0, 8: 0.0}
    for n in range(count):
        s = data[HEADER + n * sig: HEADER + (n + 1) * sig]
        if s[0] & 0x80:
            deleted += 1
            continue
        live += 1
        k = sum(bin(b).count("1") for b in s)
        bits += k
        for length in sums:
            sums[length] += (k / usable) ** (length - 1)
    share = bits / (live * usable) if live else 0
    return deleted, live, share, {l: (v / live if live else 0) for l, v in sums.items()}


class Info(CliTestCase):
    def test_info_values_agree_with_the_file(self):
        fields = [("NAME", 10), ("PLACE", 12)]
        rows = [[t[:10], t[10:22]] for t in random_records(self.rng, 120)]
        source = self.path("p.dbf")
        write_dbf(source, fields, rows, deleted={1, 5, 60})
        for flags, size in ((["--size", "1"], 16), (["--size", "3"], 64), (["--size", "2"], 32)):
            with self.subTest(flags=flags):
                self.sigindex("build", *flags, source)
                out, _ = self.sigindex("info", "--json", source)
                info = json.loads(out)
                deleted, live, share, estimate = file_figures(source + ".sigx")
                self.assertEqual(info["sig_size"], size)
                self.assertEqual(info["entry_count"], 120)
                self.assertEqual(info["entries_in_file"], 120)
                self.assertEqual(info["deleted"], 3)
                self.assertEqual((info["deleted"], info["live"]), (deleted, live))
                self.assertEqual(info["file_size"], os.path.getsize(source + ".sigx"))
                self.assertEqual(info["file_size"], HEADER + 120 * size)
                self.assertEqual(info["pair_table"], 1 if size == 32 else 0)
                self.assertEqual(info["format"], "dbf")
                self.assertAlmostEqual(info["bits_set_share"], share, places=5)
                for item in info["false_candidates"]:
                    self.assertEqual(item["bits"], item["query_length"] - 1)
                    self.assertAlmostEqual(item["share"], estimate[item["query_length"]], places=6)
        out, _ = self.sigindex("info", source + ".sigx")
        for words in (b"deleted entries  3", b"signature size   32 bytes", b"false candidates", b"(k / 255)^q"):
            self.assertIn(words, out)

    def test_info_says_whether_the_derived_files_are_used(self):
        source = self.write("r.txt", b"\n".join(random_records(self.rng, 300)) + b"\n")
        self.sigindex("build", "--quiet", source)
        index = source + ".sigx"

        def derived():
            info = json.loads(self.sigindex("info", "--json", source)[0])
            return info["sliced_copy"], info["gram_filter"]

        slices, grams = derived()
        self.assertEqual((slices["path"], slices["used"]), (index + ".slices", True))
        self.assertEqual(slices["bytes"], os.path.getsize(index + ".slices"))
        self.assertEqual((grams["path"], grams["used"]), (index + ".grams", True))
        self.assertGreater(grams["buckets_held"], grams["buckets_listed"])
        self.assertGreater(grams["buckets_listed"], 0)
        text = self.sigindex("info", source)[0].decode()
        self.assertIn("sliced copy      %s.slices, " % index, text)
        self.assertIn("lists %d of %d buckets: used by searches"
                      % (grams["buckets_listed"], grams["buckets_held"]), text)

        # A damaged filter and a copy of another index state are not used.
        with open(index + ".grams", "r+b") as f:
            f.seek(30)
            byte = f.read(1)
            f.seek(30)
            f.write(bytes([byte[0] ^ 1]))
        os.utime(index, ns=(1, 1))
        slices, grams = derived()
        self.assertFalse(slices["used"])
        self.assertIn("another state of the index", slices["reason"])
        self.assertFalse(grams["used"])
        self.assertIn("damaged", grams["reason"])
        self.assertIn("not used: the gram filter", self.sigindex("info", source)[0].decode())
        # Gone: none.
        os.remove(index + ".grams")
        os.remove(index + ".slices")
        self.assertEqual(derived(), (None, None))
        self.assertIn("gram filter      none", self.sigindex("info", source)[0].decode())

    def test_info_of_an_index_without_source(self):
        index = self.path("own.sigx")
        self.sigindex("create", "--7bit", index)
        self.sigindex("add", index, "abc", "de")
        info = json.loads(self.sigindex("info", "--json", index)[0])
        self.assertIsNone(info["source"])
        self.assertEqual((info["entry_count"], info["live"], info["char_mode"]), (2, 2, 1))


class Check(CliTestCase):
    def setUp(self):
        super().setUp()
        self.records = random_records(self.rng, 80)
        self.source = self.write("r.txt", b"\n".join(self.records) + b"\n")
        self.sigindex("build", self.source)
        self.index = self.source + ".sigx"

    def check(self, *extra, expect):
        out, _ = self.sigindex("check", *extra, self.index, expect=expect)
        return out.decode()

    def patch(self, offset, data):
        with open(self.index, "r+b") as f:
            f.seek(offset)
            f.write(data)

    def test_a_sound_index_passes(self):
        self.assertIn("ok (80 entries, 0 deleted)", self.check(expect=0))
        self.assertIn("ok", self.check("--no-source", expect=0))

    def test_torn_tail(self):
        size = os.path.getsize(self.index)
        os.truncate(self.index, size - 5)
        out = self.check(expect=1)
        self.assertIn("torn tail: 27 bytes", out)
        self.assertIn("header counts 80 entries but the file holds 79", out)
        self.sigindex("search", self.source, "whitby", expect=2)

    def test_header_count_disagrees(self):
        self.patch(0, (70).to_bytes(4, "little"))
        out = self.check(expect=1)
        self.assertIn("header counts 70 entries but the file holds 80", out)
        self.assertIn("source map 80 records", out)
        self.assertIn("the index holds 70 entries, its source 80 records", out)
        _, err = self.sigindex("search", self.source, "whitby", expect=2)
        self.assert_one_line_failure(err, self.index, "70 entries")

    def test_entry_disagrees_with_its_record(self):
        # Entry 7 gets a bit its record does not give; entry 9 is marked deleted.
        with open(self.index, "rb") as f:
            f.seek(HEADER + 6 * 32 + 31)
            last = f.read(1)[0]
            f.seek(HEADER + 8 * 32)
            first = f.read(1)[0]
        self.patch(HEADER + 6 * 32 + 31, bytes([last ^ 0x02]))
        self.patch(HEADER + 8 * 32, bytes([first | 0x80]))
        out = self.check(expect=1)
        self.assertIn("entry 7 has a signature that its record's text does not give", out)
        self.assertIn("entry 9 is deleted but its record is not", out)
        self.assertIn("2 problems found", out)
        self.assertIn("ok", self.check("--no-source", expect=0))

    def test_changed_source(self):
        with open(self.source, "ab") as f:
            f.write(b"one more line\n")
        out = self.check(expect=1)
        self.assertIn("changed since the index was built", out)
        self.assertIn("the index holds 80 entries, its source 81 records", out)

    def test_derived_files_that_disagree_are_found_and_repaired(self):
        copy, grams = self.index + ".slices", self.index + ".grams"
        self.assertIn("ok (80 entries", self.check(expect=0))

        # Entry 7 changed in place with the index file's time kept: the copy
        # still names the index as it is, so a search would use it.
        st = os.stat(self.index)
        with open(self.index, "rb") as f:
            f.seek(HEADER + 6 * 32 + 31)
            last = f.read(1)[0]
        self.patch(HEADER + 6 * 32 + 31, bytes([last ^ 0x02]))
        os.utime(self.index, ns=(st.st_atime_ns, st.st_mtime_ns))
        out = self.check(expect=1)
        self.assertIn("entry 7 has a signature", out)
        self.assertIn("the sliced copy " + copy + " disagrees with the index", out)
        out = self.check("--repair", expect=1)
        self.assertIn("repaired: the sliced copy written again", out)
        self.assertNotIn("sliced copy", self.check(expect=1))
        self.patch(HEADER + 6 * 32 + 31, bytes([last]))
        os.utime(self.index, ns=(st.st_atime_ns, st.st_mtime_ns))
        self.check("--repair", expect=0)
        self.assertIn("ok (80 entries", self.check(expect=0))

        # A gram filter whose first list of one entry names the entry beside
        # it instead (bit 0 of its low part flipped), every checksum made to
        # match: still a list, but not the records'.
        with open(grams, "rb") as f:
            data = bytearray(f.read())
        entries = int.from_bytes(data[28:32], "little")
        lists = HEADER + 8 * entries + 4
        at = None
        for i in range(entries):
            word = int.from_bytes(data[HEADER + 8 * i:HEADER + 8 * i + 4], "little")
            end = int.from_bytes(data[HEADER + 8 * i + 4:HEADER + 8 * i + 8], "little")
            start = 0 if i == 0 else int.from_bytes(data[HEADER + 8 * i - 4:HEADER + 8 * i], "little")
            if not word >> 31 and end > start and data[lists + start] == 1:
                at = lists + start + 1
                break
        self.assertIsNotNone(at, "some list holds one entry")
        data[at] ^= 1
        header_crc = int.from_bytes(data[508:512], "little")
        list_bytes = int.from_bytes(data[32:36], "little")
        chunk = int.from_bytes(data[36:40], "little")
        crcs = lists + list_bytes
        for n in range((list_bytes + chunk - 1) // chunk):
            seed = header_crc.to_bytes(4, "little") + n.to_bytes(4, "little")
            piece = data[lists + n * chunk:lists + min(list_bytes, (n + 1) * chunk)]
            data[crcs + 4 * n:crcs + 4 * n + 4] = crc32c(crc32c(0, seed), piece).to_bytes(4, "little")
        with open(grams, "wb") as f:
            f.write(bytes(data))
        info = json.loads(self.sigindex("info", "--json", self.index)[0])
        self.assertTrue(info["gram_filter"]["used"], "a search would use it")
        out = self.check(expect=1)
        self.assertIn("the gram filter " + grams + " disagrees with the records", out)
        self.assertIn("1 problem found", out)
        self.assertIn("repaired: the gram filter written again", self.check("--repair", expect=0))
        self.assertIn("ok (80 entries", self.check(expect=0))

        # Ones a search refuses are only noted: it reads the index instead.
        with open(copy, "r+b") as f:
            f.write(b"x")
        os.remove(grams)
        out = self.check(expect=0)
        self.assertIn("the sliced copy " + copy + " is not used by searches", out)

    def test_header_values_no_index_has(self):
        self.patch(4, (48).to_bytes(4, "little"))
        self.assertIn("signature size 48", self.check(expect=1))
        os.truncate(self.index, 100)
        self.assertIn("shorter than the 512-byte header", self.check(expect=1))


if __name__ == "__main__":
    unittest.main()
