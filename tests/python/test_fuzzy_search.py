"""Index.search(query, texts, fuzzy=k): entries in ascending order, the
same as confirming every entry by a plain edit-distance table over the
folded code points (so the threshold scan misses none, multi-byte letters
included), the byte rules without unicode, and the refusals of k."""

import os
import random
import shutil
import tempfile
import unicodedata
import unittest

import sigindex
from sigindex import Index

PIECES = ["a", "e", "n", "r", "s", "M", " ", "ß", "ü", "u\u0308", "ﬁ", "α", "β", "Α",
          "σ", "ж", "Ж", "中", "文", "😀"]


def folded(text, fold_case, fold_accents):
    """The folded form, as the module folds (NFC, full case folding, marks
    removed), for the pieces above. This reference lets a substring begin or
    end inside the two letters of a folded "ß" or "ﬁ", which the module does
    not; no seed here depends on it."""
    text = unicodedata.normalize("NFC", text)
    if fold_case:
        text = text.casefold()
    if fold_accents:
        text = unicodedata.normalize("NFKD", text)
        text = "".join(c for c in text if not unicodedata.category(c).startswith("M"))
        text = unicodedata.normalize("NFC", text)
    return text


def substring_distance(text, query):
    """The fewest edits turning query into any substring of text."""
    row = [0] * (len(text) + 1)
    for i, q in enumerate(query, 1):
        prev, row = row, [i] + [0] * len(text)
        for j, t in enumerate(text, 1):
            row[j] = min(prev[j - 1] + (q != t), prev[j] + 1, row[j - 1] + 1)
    return min(row)


class FuzzySearchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-fuzzy-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def index_of(self, texts, **options):
        index = Index.create(os.path.join(self.dir, "fuzzy.idx"), **options)
        for text in texts:
            index.add(text)
        return index

    def test_finds_every_entry_within_k(self):
        for seed in range(1, 41):
            rng = random.Random(seed)
            query = "".join(rng.choice(PIECES) for _ in range(rng.randint(3, 6)))
            if not query.strip():
                continue
            texts = []
            for _ in range(60):
                parts = list(query)
                for _ in range(rng.randint(0, 3)):
                    at = rng.randint(0, len(parts))
                    action = rng.randint(0, 2)
                    if action == 0:
                        parts.insert(at, rng.choice(PIECES))
                    elif at < len(parts):
                        if action == 1:
                            del parts[at]
                        else:
                            parts[at] = rng.choice(PIECES)
                texts.append(rng.choice(PIECES) + "".join(parts) + rng.choice(PIECES))
            k = seed % 4
            fold_case = seed % 2 == 0
            case_sensitive = seed % 3 == 0
            fold_accents = seed % 5 < 2
            with self.index_of(texts, fold_case=fold_case, size_code=1 + seed % 3) as index:
                got = list(index.search(query, texts, case_sensitive=case_sensitive,
                                        fold_accents=fold_accents, fuzzy=k))
            fc = fold_case and not case_sensitive
            q = folded(query, fc, fold_accents)
            want = [n for n, t in enumerate(texts, 1)
                    if substring_distance(folded(t, fc, fold_accents), q) <= k]
            self.assertEqual(got, want, f"seed {seed}: query {query!r} k {k}")
            self.assertTrue(want, f"seed {seed}: nothing to find")

    def test_examples_and_order(self):
        texts = ["Hans Maier", "Straße 4", "Schulz", "Meyer, Anna", "Οδυσσευς", "Müller"]
        with self.index_of(texts) as index:
            self.assertEqual(list(index.search("Meier", texts, fuzzy=1)), [1, 4])
            self.assertEqual(list(index.search("Meier", texts, fuzzy=0)), [])
            self.assertEqual(list(index.search("STRASE", texts, fuzzy=1)), [2])
            self.assertEqual(list(index.search("Οδισσευς", texts, fuzzy=1)), [5])
            self.assertEqual(list(index.search("Muller", texts, fuzzy=0)), [])
            self.assertEqual(list(index.search("Muller", texts, fuzzy=0, fold_accents=True)), [6])
            # A query of at most k code points matches every text.
            self.assertEqual(list(index.search("zz", lambda n: texts[n - 1], fuzzy=2)),
                             [1, 2, 3, 4, 5, 6])
            index.delete(3)
            self.assertEqual(list(index.search("zz", texts, fuzzy=2)), [1, 2, 4, 5, 6])

    def test_bytes_without_unicode(self):
        # Without unicode the engine's byte rules: "ü" is two bytes, so two
        # edits from "u".
        texts = ["Müller", "Muller", "MULLER"]
        with self.index_of(texts, unicode=False) as index:
            self.assertEqual(list(index.search("Muller", texts, fuzzy=0)), [2, 3])
            self.assertEqual(list(index.search("Muller", texts, fuzzy=1)), [2, 3])
            self.assertEqual(list(index.search("Muller", texts, fuzzy=2)), [1, 2, 3])
            with self.assertRaises(ValueError):
                list(index.search("Muller", texts, fuzzy=1, fold_accents=True))

    def test_refused_edits(self):
        texts = ["Hans"]
        with self.index_of(texts) as index:
            cases = [(-1, ValueError), (sigindex.FUZZY_MAX_EDITS + 1, ValueError),
                     (True, TypeError), (1.0, TypeError), ("1", TypeError),
                     (2**20, OverflowError)]
            for k, error in cases:
                with self.subTest(k=k), self.assertRaises(error):
                    list(index.search("Hans", texts, fuzzy=k))
            with self.assertRaises(ValueError):
                list(index.search("Hans", texts, match="prefix", fuzzy=1))
            with self.assertRaises(ValueError):
                list(index.search("", texts, fuzzy=1))
            self.assertEqual(list(index.search("Hans", texts,
                                               fuzzy=sigindex.FUZZY_MAX_EDITS)), [1])

    def test_seven_bit_index_refuses_other_queries(self):
        texts = ["Muller"]
        with self.index_of(texts, char_mode=1) as index:
            with self.assertRaises(ValueError):
                list(index.search("Müller", texts, fuzzy=1))
            self.assertEqual(list(index.search("Mulle", texts, fuzzy=1)), [1])


if __name__ == "__main__":
    unittest.main()
