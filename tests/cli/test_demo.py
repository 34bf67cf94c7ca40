"""sigindex demo over the bundled sample: every search it shows finds what the
brute-force reference finds in the same records."""

import os
import re
import struct
import unittest

from cli_runner import CliTestCase
from dbase_fixture import FIELD_SEPARATOR
from reference_match import expected_matches, line_records

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cli", "demo")


def dbf_records(path):
    with open(path, "rb") as f:
        data = f.read()
    count, header_length, record_length = struct.unpack("<IHH", data[4:12])
    widths = []
    offset = 32
    while data[offset] != 0x0D:
        widths.append(data[offset + 16])
        offset += 32
    records, deleted = [], set()
    for n in range(count):
        rec = data[header_length + n * record_length: header_length + (n + 1) * record_length]
        if rec[0:1] == b"*":
            deleted.add(n + 1)
        values, pos = [], 1
        for w in widths:
            values.append(rec[pos:pos + w].split(b"\0")[0].strip(b" "))
            pos += w
        records.append(FIELD_SEPARATOR.join(values))
    return records, deleted


class Demo(CliTestCase):
    def test_demo_searches_agree_with_the_reference(self):
        out, err = self.sigindex("demo", "--keep", self.path("work"))
        text = out.decode("utf-8")
        with open(os.path.join(SAMPLE, "genealogy.txt"), "rb") as f:
            sources = {"genealogy.txt": (line_records(f.read()), set())}
        sources["genealogy.dbf"] = dbf_records(os.path.join(SAMPLE, "genealogy.dbf"))
        self.assertIn("built", text)
        searches = re.findall(r"\$ sigindex search --match (\w+) (\S+) '([^']*)'.*?\n"
                              r"(?:.*\n)*?  (\d+) matches of (\d+) candidates in [0-9.]+ ms", text)
        self.assertEqual(len(searches), 8, text)
        types = set()
        for match, source, query, found, candidates in searches:
            records, deleted = sources[source]
            expected = expected_matches(records, query.encode(), match, True, 2, deleted)
            with self.subTest(match=match, source=source, query=query):
                self.assertEqual(int(found), len(expected))
                self.assertGreaterEqual(int(candidates), int(found))
                self.assertGreater(int(found), 0)
                first = expected[0]
                self.assertIn(f"  {first[0]}:{first[1].decode()}\n", text)
            types.add(match)
        self.assertEqual(types, {"substring", "prefix", "suffix", "words"})
        self.assertTrue(os.path.exists(self.path("work/genealogy.dbf.sigx")))


if __name__ == "__main__":
    unittest.main()
