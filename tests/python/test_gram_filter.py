"""The gram filter that ``sigindex build`` keeps beside an index, read by
sigindex.Index: a sound filter narrows the candidates of an exclusive,
read-only handle's searches (never a fuzzy one), a stale, damaged or missing
one is never used, and the matches are the same in every case."""

import os
import random
import shutil
import string
import subprocess
import tempfile
import threading
import unittest

import sigindex
from sigindex import _sigindex

BINARY = os.environ.get("SIGINDEX_BIN", "")
SEED = 20240917
COMMON = ["Smith", "york", "Mary", "the", "baptism", "Hull", "1843", "St", "M\u00fcller",
          "Stra\u00dfe", "caf\u00e9", "parish", "John"]
RECORDS = 1500


def rare_words(rng, count, letters=string.ascii_lowercase):
    return ["".join(rng.choice(letters) for _ in range(rng.randint(6, 9))) for _ in range(count)]


def make_records(rng, count, rare):
    """count records of common words, about one in three also holding a
    rare word (each rare word in one to three records)."""
    out = []
    for _ in range(count):
        words = [rng.choice(COMMON) for _ in range(rng.randint(1, 4))]
        if rng.random() < 0.35:
            words.insert(rng.randrange(len(words) + 1), rng.choice(rare))
        out.append(" ".join(words))
    return out


class Corpus:
    """A line file of records with rare words, built by the command."""

    def __init__(self, folder, rng):
        self.rng = rng
        self.rare = rare_words(rng, 200)
        # UTF-8 rare words too: Czech and Greek letters.
        self.rare += rare_words(rng, 20, "\u017e\u0161\u010d\u0159\u00e1\u00edou")
        self.rare += rare_words(rng, 20, "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8")
        self.records = make_records(rng, RECORDS, self.rare)
        self.source = os.path.join(folder, "r.txt")
        self.index = self.source + ".sigx"
        self.grams = self.index + ".grams"
        self.write(self.records)
        self.build()

    def write(self, records, mode="w"):
        with open(self.source, mode, encoding="utf-8") as f:
            f.write("".join(r + "\n" for r in records))

    def build(self):
        done = subprocess.run([BINARY, "build", "--quiet", self.source], capture_output=True,
                              check=False)
        if done.returncode != 0:
            raise AssertionError(f"sigindex build failed: {done.stderr!r}")

    def present_rare(self, count):
        """count rare words that some record holds, chosen by the seed."""
        held = [w for w in self.rare if any(w in r for r in self.records)]
        return self.rng.sample(held, count)


ABSENT = "absent"  # the filter lists no entry: no text is read


def query_table(corpus):
    """(query, keyword arguments of Index.search, whether the filter must
    narrow the search: True, False, ABSENT, or None for either): rare,
    absent, common and UTF-8 words under every match type, and fuzzy queries,
    which the filter never serves."""
    ascii_rare = [w for w in corpus.present_rare(40) if w.isascii()][:6]
    utf8_rare = [w for w in corpus.present_rare(40) if not w.isascii()][:3]
    a, b, c, d, e, f = ascii_rare
    table = [
        (a, {}, True),
        (b.upper(), {}, True),
        (c[:5], {"match": "prefix"}, True),
        (d[-5:], {"match": "suffix"}, True),
        (e + " smith", {"match": "words"}, True),
        (f"{a} {b}", {"match": "words"}, True),
        (f[1:-1], {"case_sensitive": True}, True),
        ("qxjzvw", {}, ABSENT),
        ("zqxwvk", {"match": "prefix"}, ABSENT),
        ("jjqxv york", {"match": "words"}, ABSENT),
        ("smith", {}, None),
        ("york mary", {"match": "words"}, None),
        ("the", {"match": "prefix"}, None),
        ("Hull", {"match": "suffix", "case_sensitive": True}, None),
        ("m\u00fcller", {}, None),
        ("muller", {"fold_accents": True}, None),
        ("strasse", {}, None),
        ("cafe", {"fold_accents": True, "match": "words"}, None),
        ("a", {}, False),
        (a[:-1] + ("x" if a[-1] != "x" else "y"), {"fuzzy": 1}, False),
        ("smiht", {"fuzzy": 2}, False),
    ]
    for w in utf8_rare:
        table.append((w, {}, True))
        table.append((w.upper(), {"match": "prefix"}, True))
    return table


def brute_force(index, records, query, options):
    """The matches of a non-fuzzy query, every record confirmed."""
    return [n for n, text in enumerate(records, 1)
            if index.verify(text, query, options.get("match", "substring"),
                            options.get("case_sensitive", False),
                            options.get("fold_accents", False))]


def run_table(path, records, table, **open_options):
    """Every query's matches, how many texts the search read, and whether the
    filter narrowed it; and the index's grams_reason."""
    results = []
    with sigindex.Index.open(path, **open_options) as index:
        for query, options, _ in table:
            fetched = []

            def text_of(n):
                fetched.append(n)
                return records[n - 1]

            matches = list(index.search(query, text_of, **options))
            results.append((matches, len(fetched), index.uses_grams))
        reason = index.grams_reason
    return results, reason


READ_ONLY = {"exclusive": True, "read_only": True}


@unittest.skipUnless(BINARY, "SIGINDEX_BIN names the sigindex command")
class GramFilterSearchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-grams-")
        self.corpus = Corpus(self.dir, random.Random(SEED))
        self.table = query_table(self.corpus)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def without_filter(self):
        results, reason = run_table(self.corpus.index, self.corpus.records, self.table,
                                    grams=False, **READ_ONLY)
        self.assertEqual(reason, "the gram filter was not asked for")
        self.assertEqual([used for _, _, used in results], [False] * len(self.table))
        return [matches for matches, _, _ in results]

    def test_the_filter_narrows_searches_and_changes_no_match(self):
        expected = self.without_filter()
        self.assertTrue(os.path.exists(self.corpus.grams), "the build wrote a gram filter")
        results, reason = run_table(self.corpus.index, self.corpus.records, self.table,
                                    **READ_ONLY)
        self.assertIsNone(reason)
        with sigindex.Index.open(self.corpus.index, **READ_ONLY) as index:
            for (query, options, narrowed), want, (matches, fetched, used) in zip(
                    self.table, expected, results):
                with self.subTest(query=query, options=options):
                    self.assertEqual(matches, want, f"seed {SEED}")
                    if "fuzzy" not in options:
                        self.assertEqual(matches, brute_force(index, self.corpus.records, query,
                                                              options), f"seed {SEED}")
                    if narrowed is not None:
                        self.assertEqual(used, bool(narrowed), f"seed {SEED}")
                    if narrowed == ABSENT:
                        self.assertEqual((matches, fetched), ([], 0), "no scan, no text read")
        rare = [i for i, (_, options, narrowed) in enumerate(self.table)
                if narrowed and "fuzzy" not in options]
        self.assertTrue(any(expected[i] for i in rare), f"some rare word matches (seed {SEED})")
        # Fewer texts read with the filter than the signature scan alone asks
        # for, on the rare words.
        plain, _ = run_table(self.corpus.index, self.corpus.records, self.table, grams=False,
                             **READ_ONLY)
        self.assertLess(sum(results[i][1] for i in rare), sum(plain[i][1] for i in rare),
                        f"seed {SEED}")
        for i in rare:
            self.assertLessEqual(results[i][1], plain[i][1], self.table[i])

    def test_only_an_exclusive_read_only_unicode_handle_reads_the_filter(self):
        expected = self.without_filter()
        cases = [
            (READ_ONLY, None),
            ({**READ_ONLY, "slices": False}, None),
            ({"read_only": True}, "exclusive"),
            ({"exclusive": True}, "read-only"),
            ({}, "exclusive"),
        ]
        for options, reason_holds in cases:
            with self.subTest(options=options):
                results, reason = run_table(self.corpus.index, self.corpus.records,
                                            self.table, **options)
                if reason_holds is None:
                    self.assertIsNone(reason)
                    self.assertTrue(any(used for _, _, used in results))
                    self.assertEqual([m for m, _, _ in results], expected, f"seed {SEED}")
                else:
                    self.assertIn(reason_holds, reason)
                    self.assertEqual([used for _, _, used in results], [False] * len(self.table))
                    self.assertEqual([m for m, _, _ in results], expected, f"seed {SEED}")
        # The command's indexes hold signatures of Unicode-folded texts: a
        # handle that searches by the engine's byte rules leaves the filter.
        with sigindex.Index.open(self.corpus.index, unicode=False, **READ_ONLY) as index:
            self.assertIn("Unicode", index.grams_reason)
            list(index.search(self.table[0][0], self.corpus.records))
            self.assertFalse(index.uses_grams)

    def test_a_spoilt_filter_is_never_used_and_changes_no_match(self):
        expected = self.without_filter()
        with open(self.corpus.grams, "rb") as f:
            good = f.read()
        st = os.stat(self.corpus.index)

        def write(data):
            with open(self.corpus.grams, "wb") as f:
                f.write(data)

        def flip(offset):
            def spoil():
                damaged = bytearray(good)
                damaged[offset] ^= 0x01
                write(bytes(damaged))
            return spoil

        def flip_every_chunk_checksum():
            lists = int.from_bytes(good[32:36], "little")
            chunks = (lists + 16383) // 16384
            damaged = bytearray(good)
            for c in range(chunks):
                damaged[len(good) - 4 * chunks + 4 * c] ^= 0x01
            write(bytes(damaged))

        def touch_index():
            os.utime(self.corpus.index, ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))

        # (what, spoil, what grams_reason says after the searches)
        cases = [
            ("a byte of the magic flipped", flip(3), "damaged"),
            ("the case-folding setting flipped", flip(20), "damaged"),
            ("a byte of the identity flipped", flip(42), "damaged"),
            ("a byte of the header checksum flipped", flip(508), "damaged"),
            ("a byte of the dictionary flipped", flip(512 + 5), "damaged"),
            ("every list chunk's checksum flipped", flip_every_chunk_checksum, "damaged"),
            ("the last byte cut off", lambda: write(good[:-1]), "damaged"),
            ("the index file's modification time changed", touch_index, "another state"),
            ("the filter removed", lambda: os.remove(self.corpus.grams), "no gram filter"),
        ]
        for name, spoil, reason_holds in cases:
            with self.subTest(name):
                spoil()
                results, reason = run_table(self.corpus.index, self.corpus.records,
                                            self.table, **READ_ONLY)
                self.assertEqual([m for m, _, _ in results], expected, f"seed {SEED}")
                self.assertEqual([used for _, _, used in results], [False] * len(self.table))
                self.assertIsNotNone(reason)
                self.assertIn(reason_holds, reason)
                # Put back as the build left it: used again.
                write(good)
                os.utime(self.corpus.index, ns=(st.st_atime_ns, st.st_mtime_ns))
                results, reason = run_table(self.corpus.index, self.corpus.records,
                                            self.table, **READ_ONLY)
                self.assertIsNone(reason)
                self.assertEqual([m for m, _, _ in results], expected)
                self.assertTrue(any(used for _, _, used in results))

    def test_the_filter_of_another_index_state_is_stale(self):
        with open(self.corpus.grams, "rb") as f:
            older = f.read()
        # New records whose rare words the older filter lists nowhere.
        new_rare = rare_words(self.corpus.rng, 10)
        more = [f"{w} york" for w in new_rare]
        self.corpus.write(more, "a")
        self.corpus.records += more
        self.corpus.build()
        table = [(w, {}, True) for w in new_rare] + self.table
        results, reason = run_table(self.corpus.index, self.corpus.records, table,
                                    grams=False, **READ_ONLY)
        expected = [m for m, _, _ in results]
        self.assertEqual(expected[:len(new_rare)],
                         [[RECORDS + i + 1] for i in range(len(new_rare))], f"seed {SEED}")
        results, reason = run_table(self.corpus.index, self.corpus.records, table, **READ_ONLY)
        self.assertIsNone(reason, "the build wrote a filter of the grown index")
        self.assertEqual([m for m, _, _ in results], expected, f"seed {SEED}")
        self.assertTrue(all(used for _, _, used in results[:len(new_rare)]))

        stale_cases = [("the filter of the index before it grew", older)]
        # The filter of another index with the same records.
        other_dir = os.path.join(self.dir, "other")
        os.mkdir(other_dir)
        shutil.copy(self.corpus.source, other_dir)
        other = os.path.join(other_dir, "r.txt")
        done = subprocess.run([BINARY, "build", "--quiet", other], capture_output=True,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(other + ".sigx.grams", "rb") as f:
            stale_cases.append(("the filter of a copy of the index", f.read()))
        for name, data in stale_cases:
            with self.subTest(name):
                with open(self.corpus.grams, "wb") as f:
                    f.write(data)
                results, reason = run_table(self.corpus.index, self.corpus.records, table,
                                            **READ_ONLY)
                self.assertIn("another state", reason)
                self.assertEqual([m for m, _, _ in results], expected, f"seed {SEED}")
                self.assertEqual([used for _, _, used in results], [False] * len(table))

    def test_an_index_replaced_just_before_the_open_leaves_the_old_filter(self):
        # Another build of other records of the same count renamed into
        # place (the index only, its filter not yet) after the identity was
        # read and before the engine opened the file: the handle holds the
        # new index, and the filter beside it names the old one by the
        # identity read first.
        other_dir = os.path.join(self.dir, "other")
        os.mkdir(other_dir)
        other_source = os.path.join(other_dir, "r.txt")
        other = [r[::-1] for r in self.corpus.records]
        with open(other_source, "w", encoding="utf-8") as f:
            f.write("".join(r + "\n" for r in other))
        done = subprocess.run([BINARY, "build", "--quiet", other_source], capture_output=True,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        table = [(q[::-1], o, n) for q, o, n in self.table if n is True] + self.table
        expected, _ = run_table(other_source + ".sigx", other, table, grams=False, **READ_ONLY)
        self.assertTrue(any(m for m, _, _ in expected[:5]), f"seed {SEED}")
        real_open = sigindex.CFTSOPEN

        def replace_then_open(*args):
            os.rename(other_source + ".sigx", self.corpus.index)
            return real_open(*args)

        sigindex.CFTSOPEN = replace_then_open
        try:
            found, reason = run_table(self.corpus.index, other, table, **READ_ONLY)
        finally:
            sigindex.CFTSOPEN = real_open
        self.assertEqual([m for m, _, _ in found], [m for m, _, _ in expected], f"seed {SEED}")
        self.assertIn("changed while it was opened", reason)

    def test_a_search_ends_the_one_before_even_without_a_scan(self):
        absent = "qxjzvw"
        with sigindex.Index.open(self.corpus.index, **READ_ONLY) as index:
            first = index.search("york", self.corpus.records)
            next(first)
            self.assertEqual(list(index.search(absent, self.corpus.records)), [])
            self.assertTrue(index.uses_grams)
            with self.assertRaises(RuntimeError):
                next(first)
            self.assertGreater(len(index), 0)
            self.assertFalse(index.uses_grams, "len() set a query of its own")
        self.assertFalse(index.uses_grams)
        self.assertEqual(index.grams_reason, "the index is closed")

    def test_source_search_agrees(self):
        source = sigindex.Source(self.corpus.source, command=BINARY)
        with sigindex.Index.open(self.corpus.index, **READ_ONLY) as index:
            for query, options, _ in self.table:
                if "fuzzy" in options:
                    continue  # Source.search has no approximate queries
                with self.subTest(query=query, options=options):
                    numbers = [n for n, _ in source.search(query, **options)]
                    self.assertEqual(list(index.search(query, self.corpus.records, **options)),
                                     numbers, f"seed {SEED}")


@unittest.skipUnless(BINARY, "SIGINDEX_BIN names the sigindex command")
class GramFilterModuleTest(unittest.TestCase):
    """The compiled module's reader of the filter."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-grams-")
        self.corpus = Corpus(self.dir, random.Random(SEED + 1))
        self.identity = _sigindex.slices_identity(self.corpus.index)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def open_filter(self):
        settings = _sigindex.index_settings(self.corpus.index)
        grams, reason = _sigindex.gram_filter_open(self.corpus.grams, self.identity,
                                                   settings["fold_case"], settings["char_mode"])
        self.assertIsNotNone(grams, reason)
        self.assertEqual(reason, "")
        return grams

    def test_the_filter_lists_every_record_that_holds_a_rare_word(self):
        grams = self.open_filter()
        self.assertEqual(grams.entries, RECORDS)
        self.assertFalse(grams.damaged)
        listed = 0
        for word in self.corpus.present_rare(30):
            form = sigindex.signature_text(word)
            holders = [n for n, r in enumerate(self.corpus.records, 1)
                       if form in sigindex.signature_text(r)]
            entries = grams.entries_for(form)
            self.assertEqual(grams.entries_for(form.decode()), entries, "str and bytes alike")
            if entries is None:
                continue
            listed += 1
            self.assertEqual(entries, sorted(set(entries)), "ascending, each once")
            self.assertTrue(set(holders) <= set(entries), f"{word!r}, seed {SEED + 1}")
            self.assertLess(len(entries), RECORDS // 10, word)
        self.assertGreater(listed, 20, f"most rare words are listed (seed {SEED + 1})")
        self.assertEqual(grams.entries_for(b"qxjzvw"), [], "a gram no record holds")
        self.assertIsNone(grams.entries_for(b"a"), "a single letter has no gram")
        self.assertIsNone(grams.entries_for(b"york"), "common grams say nothing")

    def test_threads_get_the_answers_of_one(self):
        grams = self.open_filter()
        queries = [sigindex.signature_text(w) for w in self.corpus.present_rare(20)]
        expected = [grams.entries_for(q) for q in queries]
        answers = [None] * 4

        def work(t):
            answers[t] = [[grams.entries_for(q) for q in queries] for _ in range(20)]

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for answer in answers:
            self.assertEqual(answer, [expected] * 20)

    def test_a_filter_for_other_keys_or_another_state_is_refused(self):
        settings = _sigindex.index_settings(self.corpus.index)
        fold, mode = settings["fold_case"], settings["char_mode"]
        cases = [
            ("another identity", self.corpus.grams, b"\0" * 32, fold, mode, "another state"),
            ("no identity", self.corpus.grams, b"", fold, mode, "another state"),
            ("the other case folding", self.corpus.grams, self.identity, not fold, mode,
             "another state"),
            ("the other character mode", self.corpus.grams, self.identity, fold, 3 - mode,
             "another state"),
            ("not a filter", self.corpus.index, self.identity, fold, mode, "damaged"),
            ("missing", self.corpus.grams + ".none", self.identity, fold, mode,
             "no gram filter"),
        ]
        for name, path, identity, fold_case, char_mode, reason_holds in cases:
            with self.subTest(name):
                grams, reason = _sigindex.gram_filter_open(path, identity, fold_case, char_mode)
                self.assertIsNone(grams)
                self.assertIn(reason_holds, reason)
        with self.assertRaises(ValueError):
            _sigindex.gram_filter_open(self.corpus.grams, self.identity, fold, 3)

    def test_a_damaged_list_is_found_by_the_query_that_reads_it(self):
        with open(self.corpus.grams, "rb") as f:
            data = bytearray(f.read())
        lists = int.from_bytes(data[32:36], "little")
        chunks = (lists + 16383) // 16384
        for c in range(chunks):  # every chunk's checksum
            data[len(data) - 4 * chunks + 4 * c] ^= 0x01
        with open(self.corpus.grams, "wb") as f:
            f.write(data)
        grams = self.open_filter()
        self.assertFalse(grams.damaged, "the lists are checked as they are read")
        answers = [grams.entries_for(sigindex.signature_text(w))
                   for w in self.corpus.present_rare(30)]
        self.assertEqual(answers, [None] * len(answers))
        self.assertTrue(grams.damaged)
        self.assertIsNone(grams.entries_for(b"qxjzvw"), "nothing said once damaged")


if __name__ == "__main__":
    unittest.main()
