"""A line file of enough records is searched on several threads, each taking
slices of the entries: whatever the threads, the output must be the one a
single scan gives, byte for byte, with a limit, a count, JSON, and a failure
in a later slice."""

import json
import os
import random
import unittest

from cli_runner import CliTestCase, random_records, restamp_source_map, run
from reference_match import expected_matches

# Slices hold at least 32 Ki entries: 140,000 records make four, so two and
# three threads each take more than one.
RECORDS = 140_000
THREADS = ["1", "2", "3", "8"]


def plain_output(expected):
    return b"".join(b"%d:%s\n" % (n, text) for n, text in expected)


class ParallelSearch(CliTestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = CliTestCase()
        cls.shared.setUp()
        rng = random.Random(CliTestCase.SEED)
        cls.records = random_records(rng, RECORDS)
        cls.source = cls.shared.write("many.txt", b"\n".join(cls.records) + b"\n")
        code, _, err = run("build", "--quiet", cls.source)
        assert code == 0, err

    @classmethod
    def tearDownClass(cls):
        cls.shared.tearDown()

    def search(self, *args):
        return run("search", *args, "--", self.source)

    def test_every_thread_count_gives_the_single_scan_output(self):
        queries = [("smith", "substring"), ("whitby york", "words"), ("mary", "prefix"),
                   ("end", "suffix"), ("zzq", "substring"), ("a", "substring"), ("1843", "substring")]
        for query, match in queries:
            expected = plain_output(expected_matches(self.records, query.encode(), match))
            for threads in THREADS:
                with self.subTest(query=query, match=match, threads=threads, seed=self.SEED):
                    code, out, err = run("search", "-j", threads, "--match", match, "--",
                                         self.source, query)
                    self.assertEqual(code, 0 if expected else 1, err)
                    self.assertEqual(out, expected, err)

    def test_limit_count_json_and_time_agree_with_one_thread(self):
        expected = expected_matches(self.records, b"smith", "substring")
        # Limits inside the first slice, across slice boundaries, and beyond
        # the matches.
        for limit in (1, 7, len(expected) // 3, len(expected) - 1, len(expected) + 5):
            for threads in THREADS:
                with self.subTest(limit=limit, threads=threads):
                    code, out, err = run("search", "-j", threads, "--limit", limit, self.source,
                                         "smith")
                    self.assertEqual(code, 0, err)
                    self.assertEqual(out, plain_output(expected[:limit]))
                    code, out, err = run("search", "-j", threads, "--limit", limit, "--count",
                                         self.source, "smith")
                    self.assertEqual(out, b"%d\n" % min(limit, len(expected)), err)
        for threads in THREADS:
            with self.subTest(threads=threads):
                _, out, _ = run("search", "-j", threads, "--count", self.source, "smith")
                self.assertEqual(out, b"%d\n" % len(expected))
                _, out, _ = run("search", "-j", threads, "--json", self.source, "smith")
                objs = [json.loads(line) for line in out.splitlines()]
                self.assertEqual([(o["entry"], o["text"].encode()) for o in objs], expected)
                _, _, err = run("search", "-j", threads, "--time", "--count", self.source, "smith")
                _, _, single = run("search", "-j", "1", "--time", "--count", self.source, "smith")
                self.assertEqual(err.split(" in ")[0], single.split(" in ")[0],
                                 "the same matches and candidates")
        # A shared search runs on one thread, with the same answer.
        _, out, _ = run("search", "-j", "4", "--shared", "--count", self.source, "smith")
        self.assertEqual(out, b"%d\n" % len(expected))

    def test_a_failure_in_a_later_slice_comes_after_the_matches_before_it(self):
        # The line feed after a matching record in the last slice is
        # overwritten, keeping size and modification time, so that the
        # source still looks unchanged until that record is fetched.
        starts = [0]
        for record in self.records:
            starts.append(starts[-1] + len(record) + 1)
        broken = next(n for n in range(int(RECORDS * 0.9), RECORDS)
                      if b"smith" in self.records[n - 1].lower())
        source = self.write("broken.txt", b"\n".join(self.records) + b"\n")
        self.sigindex("build", "--quiet", source)
        stat = os.stat(source)
        with open(source, "r+b") as f:
            f.seek(starts[broken] - 1)
            f.write(b"x")
        os.utime(source, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        restamp_source_map(source + ".sigx.map", source)
        results = {}
        for threads in THREADS:
            with self.subTest(threads=threads):
                code, out, err = run("search", "-j", threads, source, "smith")
                self.assertEqual(code, 2, err)
                self.assertIn("the source changed since the index was built", err)
                results[threads] = (out, err)
        before = [(n, t) for n, t in expected_matches(self.records, b"smith", "substring")
                  if n < broken]
        for threads, (out, err) in results.items():
            with self.subTest(threads=threads):
                self.assertEqual(out, plain_output(before))
                self.assertEqual(err, results["1"][1])



class ParallelUnicodeSearch(CliTestCase):
    def test_threads_share_one_pattern_and_give_the_single_scan_output(self):
        # Records of the names fixture, many times over: every thread confirms
        # its candidates with the one pattern of the query (Unicode case and
        # accent folding), and the output is the single scan's.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures",
                               "names.txt"), "rb") as f:
            names = f.read().split(b"\n")[:-1]
        records = [names[n % len(names)] for n in range(RECORDS)]
        source = self.write("names.txt", b"\n".join(records) + b"\n")
        self.sigindex("build", "--quiet", source)
        # (query, options, the fixture's lines (1-based) that match)
        for query, options, lines in (("ü", [], {3, 4, 20, 21}),
                                      ("muller", ["--fold-accents"], {4, 5, 20, 21}),
                                      ("σ", [], {13, 14}), ("É", ["-s"], {1, 2})):
            expected = plain_output((n, text) for n, text in enumerate(records, start=1)
                                    if (n - 1) % len(names) + 1 in lines)
            for threads in THREADS:
                with self.subTest(query=query, options=options, threads=threads):
                    code, out, err = run("search", "-j", threads, *options, "--", source, query)
                    self.assertEqual(code, 0, err)
                    # Compared whole, without a diff of some 20,000 lines.
                    self.assertTrue(out == expected, f"{len(out)} bytes where the single scan "
                                    f"gives {len(expected)}: {err}")


if __name__ == "__main__":
    unittest.main()
