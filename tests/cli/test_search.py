"""Searches of line files and dBase files against the brute-force reference,
for every match type and a table of index settings, and the output options."""

import base64
import json
import os
import random
import unittest

from cli_runner import CliTestCase, random_queries, random_records, restamp_source_map, run
from dbase_fixture import dbf_text, write_dbf
from reference_match import expected_matches, line_records

MATCHES = ["substring", "prefix", "suffix", "words"]

# (build options, fold case, character mode). A rebuild keeps the settings
# that are not given, so every entry gives all three.
SETTINGS = [
    (["--size", "2", "--fold", "--8bit"], True, 2),
    (["--size", "1", "--fold", "--8bit"], True, 2),
    (["--size", "2", "--fold", "--7bit"], True, 1),
    (["--size", "3", "--no-fold", "--8bit"], False, 2),
    (["--size", "2", "--no-fold", "--7bit"], False, 1),
    (["--size", "3", "--fold", "--7bit"], True, 1),
]


def plain_output(expected):
    return b"".join(b"%d:%s\n" % (n, text) for n, text in expected)


class SearchAgainstReference(CliTestCase):
    def check_all(self, source, records, settings_flags, fold, mode, deleted=()):
        self.sigindex("build", "--rebuild", *settings_flags, source)
        queries = random_queries(self.rng, records, 25)
        for match in MATCHES:
            for query in queries:
                # The command confirms candidates by its own text rules in
                # either character mode: the 7-bit mode only shapes the
                # signatures (see reference_match).
                expected = expected_matches(records, query, match, fold, 2, deleted)
                with self.subTest(match=match, query=query, settings=settings_flags, seed=self.SEED):
                    code, out, err = self.run_search(source, query, match)
                    if match == "words" and not query.replace(b"\t", b" ").strip(b" "):
                        self.assertEqual(code, 2, err)  # a words query without words cannot be searched
                        continue
                    if mode == 1 and not query.isascii():
                        # 7-bit signatures lost every top bit: such a query is refused.
                        self.assertEqual((code, out), (2, b""), err)
                        self.assert_one_line_failure(err, "not ASCII", "--7bit")
                        continue
                    self.assertEqual(out, plain_output(expected), err)
                    self.assertEqual(code, 0 if expected else 1, err)

    def run_search(self, source, query, match):
        return run("search", "--match", match, "--", source, query)

    def test_line_file_every_match_type_and_setting(self):
        records = random_records(self.rng, 300, extra_bytes=True)
        data = b"\n".join(records) + b"\n"
        # A carriage return before a line feed is not part of the record.
        data = data.replace(b"\n", b"\r\n", 5)
        source = self.write("records.txt", data)
        self.assertEqual(line_records(data), records)
        for flags, fold, mode in SETTINGS:
            self.check_all(source, records, flags, fold, mode)

    def test_line_file_without_final_newline_and_with_empty_lines(self):
        records = [b"", b"whitby", b"", b"York\x00hidden after NUL", b"last whitby line"]
        data = b"\n".join(records)
        source = self.write("odd.txt", data)
        self.check_all(source, line_records(data), SETTINGS[0][0], True, 2)

    def test_lines_far_apart_and_close_together_give_the_same_records(self):
        # A search reads candidates that lie close together at once, or
        # copies them from the mapped source where the page cache holds it in
        # large runs of pages (a source written at once, here, where the
        # kernel does so); it reads those far apart one by one, and the
        # offsets of those very far apart as well: every way must give the
        # records exactly, carriage returns, NULs and a last line without a
        # line feed included.
        rng = random.Random(self.SEED)
        lines = [b"filler %05d %s" % (n, b"abcdefgh" * rng.randint(0, 12)) for n in range(6000)]
        for n in range(100, 6000, 200):
            lines[n] += b" every200"  # about 12 KB apart
        for n, special in ((6, b"needle first"), (1500, b"needle with CR every200\r"),
                           (3000, b"Needle\x00hidden needle"), (4500, b"the needle"),
                           (4501, b"needle next to it"), (5999, b"last needle")):
            lines[n] = special
        data = b"\n".join(lines)  # no line feed after the last line
        records = line_records(data)
        for piece in (None, 4096):
            source = self.write("spread.txt", data, piece)
            self.sigindex("build", "--rebuild", source)
            for match in MATCHES:
                for query in (b"needle", b"NEEDLE", b"last needle", b"every200", b"CR every200",
                              b"filler 0", b"e", b"abcdefgh"):
                    expected = expected_matches(records, query, match, True, 2)
                    with self.subTest(piece=piece, match=match, query=query):
                        code, out, err = self.run_search(source, query, match)
                        self.assertEqual(out, plain_output(expected), err)
                        self.assertEqual(code, 0 if expected else 1, err)

    def test_many_lines_far_apart_give_the_same_records_on_any_thread_count(self):
        # Past some hundreds of lines read one by one, a reader reads the
        # rest of each batch at once (through an I/O ring where the kernel
        # offers one), their offsets too where the entries lie far apart:
        # `pin` every 530 lines (offsets and lines read), `needle` every 400
        # (lines read), and on one thread every batch is one reader's. Where
        # the page cache holds the source, or the map, in large runs of pages
        # (written at once), a fault maps a whole run, and the lines, or the
        # offsets, are copied from the mapping instead: the source and the
        # map are each written at once and in small writes.
        lines = [b"row %06d of filler text" % n for n in range(300000)]
        for n in range(7, len(lines), 530):
            lines[n] += b" pin"
        for n in range(11, len(lines), 400):
            lines[n] += b" needle"
        lines[11] = b"needle with CR\r"
        lines[411] = b"Needle\x00hidden needle"
        lines[-1] = b"last needle pin"
        data = b"\n".join(lines)  # no line feed after the last line
        records = line_records(data)
        for source_piece, map_piece in ((None, None), (4096, None), (None, 4096), (4096, 4096)):
            source = self.write("many.txt", data, source_piece)
            self.sigindex("build", "--rebuild", source)
            map_path = source + ".sigx.map"
            # Settled, so that no search writes the map again to settle it.
            restamp_source_map(map_path, source)
            if map_piece:
                # The same bytes as another file, which the search takes as the
                # map it is (nothing names the map's own identity).
                self.write("map.tmp", self.read(os.path.basename(map_path)), map_piece)
                os.rename(self.path("map.tmp"), map_path)
            written = os.stat(map_path)
            for query in (b"pin", b"needle", b"needle pin"):
                expected = expected_matches(records, query, "substring", True, 2)
                self.assertGreater(len(expected), 0)
                for threads in ("1", "3"):
                    with self.subTest(source_piece=source_piece, map_piece=map_piece,
                                      query=query, threads=threads):
                        code, out, err = run("search", "--threads", threads, "--", source, query)
                        self.assertEqual(out, plain_output(expected), err)
                        self.assertEqual(code, 0, err)
            # Searched through that map, not one a rebuild wrote.
            self.assertEqual(os.stat(map_path).st_ino, written.st_ino, (source_piece, map_piece))

    def test_dbase_file_every_match_type_with_deleted_records(self):
        fields = [("SURNAME", 12), ("GIVEN", 10), ("PLACE", 20)]
        rows = []
        for text in random_records(self.rng, 200):
            parts = (text.split(b" ") + [b"", b"", b""])[:3]
            rows.append([value[:width] for value, (_, width) in zip(parts, fields)])
        deleted = {3, 17, 18, 100, 200}
        source = self.path("people.dbf")
        write_dbf(source, fields, rows, deleted)
        records = [dbf_text(r) for r in rows]
        for flags, fold, mode in SETTINGS[:4]:
            self.check_all(source, records, flags, fold, mode, deleted)

    def test_dbase_fields_option_chooses_the_text(self):
        fields = [("SURNAME", 10), ("GIVEN", 10), ("PLACE", 12)]
        rows = [[b"SMITH", b"Mary", b"Whitby"], [b"JONES", b"Whitby", b"York"], [b"BROWN", b"Ann", b"Hull"]]
        source = self.path("f.dbf")
        write_dbf(source, fields, rows)
        self.sigindex("build", "--fields", "place,SURNAME", source)
        out, _ = self.sigindex("search", source, "whitby")
        self.assertEqual(out, b"1:Whitby | SMITH\n")
        out, _ = self.sigindex("search", "--match", "prefix", source, "york | jon")
        self.assertEqual(out, b"2:York | JONES\n")


class SearchOutput(CliTestCase):
    def setUp(self):
        super().setUp()
        self.records = [b"SMITH, Mary | Whitby", b"caf\xe9 \"quoted\" \\ back", b"whitby again",
                        b"nothing", b"Whitby\tend"]
        self.source = self.write("r.txt", b"\n".join(self.records) + b"\n")
        self.sigindex("build", self.source)

    def test_count_limit_and_exit_codes(self):
        out, _ = self.sigindex("search", "--count", self.source, "whitby")
        self.assertEqual(out, b"3\n")
        out, _ = self.sigindex("search", "--limit", "2", self.source, "whitby")
        self.assertEqual(out, b"1:SMITH, Mary | Whitby\n3:whitby again\n")
        out, _ = self.sigindex("search", "--count", "--limit", "1", self.source, "whitby")
        self.assertEqual(out, b"1\n")
        out, _ = self.sigindex("search", "--count", self.source, "absent", expect=1)
        self.assertEqual(out, b"0\n")
        self.sigindex("search", self.source, "absent", expect=1)
        self.sigindex("search", "--limit", "0", self.source, "whitby", expect=1)

    def test_json_is_one_valid_object_per_match(self):
        out, _ = self.sigindex("search", "--json", self.source, "\"quoted\"")
        lines = out.decode("ascii").splitlines()  # a record that is not UTF-8 goes as base64
        self.assertEqual(len(lines), 1)
        obj = json.loads(lines[0])
        self.assertEqual(obj, {"entry": 2, "bytes": base64.b64encode(self.records[1]).decode(),
                               "spans": [[5, 13]]})
        out, _ = self.sigindex("search", "--json", self.source, "whitby")
        objs = [json.loads(l) for l in out.splitlines()]
        self.assertEqual([o["entry"] for o in objs], [1, 3, 5])
        self.assertEqual(objs[2]["text"], "Whitby\tend")

    def test_json_of_dbase_matches_carries_the_fields(self):
        source = self.path("p.dbf")
        write_dbf(source, [("NAME", 8), ("PLACE", 8)], [[b"SMITH", b"Whitby"], [b"JONES", b"York"]])
        self.sigindex("build", source)
        out, _ = self.sigindex("search", "--json", source, "york")
        self.assertEqual(json.loads(out), {"entry": 2, "text": "JONES | York", "spans": [[8, 12]],
                                           "fields": {"NAME": "JONES", "PLACE": "York"}})

    def test_words_query_tabs_become_blanks(self):
        # With 8-bit text a tab pairs with its neighbours; the words query must
        # still find records whose words are separated by blanks.
        out, _ = self.sigindex("search", "--match", "words", self.source, "whitby\tsmith")
        self.assertEqual(out, b"1:SMITH, Mary | Whitby\n")

    def test_index_named_by_option_and_searched_by_its_own_name(self):
        index = self.path("elsewhere.idx")
        self.sigindex("build", "--index", index, self.source)
        out, _ = self.sigindex("search", "--index", index, self.source, "again")
        self.assertEqual(out, b"3:whitby again\n")
        out, _ = self.sigindex("search", index, "again")
        self.assertEqual(out, b"3:whitby again\n")

    def test_time_reports_matches_and_candidates(self):
        _, err = self.sigindex("search", "--time", self.source, "again")
        self.assertRegex(err, r"1 matches of 1 candidates in [0-9.]+ ms")


if __name__ == "__main__":
    unittest.main()
