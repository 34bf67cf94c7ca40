"""The Pythonic layer, sigindex.Index, and an end-to-end search over a few
thousand texts against a plain Python reference of the match rules."""

import os
import random
import re
import stat
import tempfile
import unicodedata
import unittest

import sigindex
from sigindex import Index

SEED = 20240611


class IndexTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="sigindex-py-")
        self.addCleanup(self.dir.cleanup)
        self.live_blocks = sigindex.run_time.memory_stats()["live_blocks"]

    def tearDown(self):
        # Every test closes what it opened.
        for handle in range(64):
            self.assertEqual(sigindex.CFTSCLOSE(handle), -18, f"handle {handle} left open")
        self.assertEqual(sigindex.run_time.memory_stats()["live_blocks"], self.live_blocks)

    def path(self, name="test.idx"):
        return os.path.join(self.dir.name, name)


class Lifecycle(IndexTest):
    def test_create_add_close_and_open_again(self):
        with Index.create(self.path(), buffer_kb=1, size_code=3, fold_case=False) as index:
            self.assertEqual(index.handle, 0)
            self.assertEqual([index.add(t) for t in ("one", "two", b"three")], [1, 2, 3])
        self.assertTrue(index.closed)
        self.assertIsNone(index.handle)
        self.assertEqual(os.path.getsize(self.path()), 512 + 3 * 64)
        with Index.open(self.path(), exclusive=True) as index:
            self.assertEqual(index.add("four"), 4)
            # The header kept fold_case False, whatever the open says.
            self.assertFalse(index.verify("FOUR", "four"))

    def test_path_like_objects_are_accepted(self):
        import pathlib

        with Index.create(pathlib.Path(self.path())) as index:
            index.add("x")
        with Index.open(pathlib.Path(self.path()), read_only=True) as index:
            # A one-letter query has an empty signature: every live entry is a
            # candidate.
            self.assertEqual(list(index.candidates("q")), [1])

    def test_read_only_refuses_changes(self):
        with Index.create(self.path()) as index:
            index.add("entry")
        for exclusive in (False, True):
            with self.subTest(exclusive=exclusive):
                with Index.open(self.path(), exclusive=exclusive, read_only=True) as index:
                    with self.assertRaises(sigindex.Error) as caught:
                        index.delete(1)
                    self.assertEqual(caught.exception.code, -6)
                    self.assertEqual(list(index.candidates("entry")), [1])

    def test_errors_carry_the_code_and_its_meaning(self):
        with self.assertRaises(sigindex.Error) as caught:
            Index.open(self.path("missing.idx"))
        self.assertEqual(caught.exception.code, -10)
        self.assertEqual(caught.exception.meaning, sigindex.result_text(-10))
        with self.assertRaises(sigindex.Error) as caught:
            Index.create(self.path("no/such/dir.idx"))
        self.assertEqual(caught.exception.code, -1)
        with Index.create(self.path()) as index:
            index.add("first")
            with self.assertRaises(sigindex.Error) as caught:
                index.delete(2)
            self.assertEqual(caught.exception.code, -7)
            index.delete(1)
            with self.assertRaises(sigindex.Error) as caught:
                index.delete(1)
            self.assertEqual(caught.exception.code, -8)
            with self.assertRaises(sigindex.Error) as caught:
                index.replace(2, "x")
            self.assertEqual(caught.exception.code, -7)

    def test_a_closed_index_refuses_work_and_closes_once(self):
        index = Index.create(self.path())
        index.close()
        index.close()  # a second close does nothing
        for call in (lambda: index.add("x"), lambda: index.delete(1),
                     lambda: list(index.candidates("x")), lambda: index.verify("a", "a")):
            with self.assertRaises(ValueError):
                call()

    def test_the_context_manager_closes_on_an_exception(self):
        with self.assertRaises(KeyError):
            with Index.create(self.path()) as index:
                index.add("x")
                raise KeyError("boom")
        self.assertTrue(index.closed)
        with Index.open(self.path()) as again:
            self.assertEqual(again.add("y"), 2)

    def test_texts_must_be_str_or_bytes(self):
        with Index.create(self.path()) as index:
            for bad in (5, None, ["x"]):
                with self.subTest(text=bad):
                    with self.assertRaises(TypeError):
                        index.add(bad)
            with self.assertRaises(ValueError):
                index.verify("a", "a", "fuzzy")

    def test_an_empty_index_has_no_candidates(self):
        with Index.create(self.path()) as index:
            self.assertEqual(list(index.candidates("anything")), [])
            self.assertEqual(list(index.search("anything", [])), [])

    def test_a_new_query_ends_the_earlier_generator(self):
        with Index.create(self.path()) as index:
            for text in ("alpha", "alphabet", "alpine"):
                index.add(text)
            first = index.candidates("alp")
            self.assertEqual(next(first), 1)
            self.assertEqual(list(index.candidates("alpha")), [1, 2])
            with self.assertRaises(RuntimeError):
                next(first)

    def test_replace_and_delete_change_what_is_found(self):
        texts = ["john smith", "mary brown", "john brown"]
        with Index.create(self.path()) as index:
            for text in texts:
                index.add(text)
            self.assertEqual(list(index.search("brown", texts)), [2, 3])
            index.delete(2)
            self.assertEqual(list(index.search("brown", texts)), [3])
            index.replace(2, "anne brown")  # a deleted entry comes back
            texts[1] = "anne brown"
            self.assertEqual(list(index.search("brown", texts)), [2, 3])
            self.assertEqual(list(index.search("brown", lambda n: texts[n - 1], "prefix")), [])
            self.assertEqual(list(index.search("JOHN", texts, match="prefix")), [1, 3])

    def test_words_queries_turn_tabs_into_blanks(self):
        # In 8-bit mode a tab forms letter pairs like any byte, so the raw
        # query's signature holds pairs that the text lacks.
        texts = ["john smith", "smith john", "johnson"]
        with Index.create(self.path(), size_code=3, fold_case=False, char_mode=2) as index:
            for text in texts:
                index.add(text)
            self.assertTrue(index.verify("john smith", "john\tsmith", "words"))
            self.assertEqual(list(index.candidates("john\tsmith")), [])
            self.assertEqual(list(index.search("john\tsmith", texts, "words")), [1, 2])
            self.assertEqual(list(index.search(b"\tsmith\t", texts, "words")), [1, 2])


class Refusals(IndexTest):
    """Values the engine would take cut short, or whose bits it would cut,
    are refused before any call: nothing in the folder or the index changes."""

    def make_index(self):
        with Index.create(self.path()) as index:
            index.add("alpha entry")
            index.add("beta entry")
        with open(self.path(), "rb") as f:
            return f.read()

    def assert_index_is(self, contents):
        with open(self.path(), "rb") as f:
            self.assertEqual(f.read(), contents)
        with Index.open(self.path(), read_only=True) as index:
            self.assertEqual(list(index.candidates("entry")), [1, 2])

    def test_a_nul_in_a_path_text_or_query_raises_value_error(self):
        precious = self.path("precious.txt")
        with open(precious, "wb") as f:
            f.write(b"keep me")
        contents = self.make_index()
        for path in (precious + "\0.idx", os.fsencode(precious) + b"\0.idx"):
            with self.subTest(path=path):
                with self.assertRaises(ValueError):
                    Index.create(path)
                with self.assertRaises(ValueError):
                    Index.open(path)
        with open(precious, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["precious.txt", "test.idx"])
        texts = ["alpha entry", "beta\0entry"]
        with Index.open(self.path(), exclusive=True) as index:
            calls = [
                ("add", lambda: index.add("gamma\0delta")),
                ("add bytes", lambda: index.add(b"\0")),
                ("add bytearray", lambda: index.add(bytearray(b"x\0"))),
                ("replace", lambda: index.replace(1, "alpha\0")),
                ("verify query", lambda: index.verify("xyz", "x\0QQ")),
                ("verify text", lambda: index.verify("x\0QQ", "x")),
                ("candidates", lambda: list(index.candidates("entry\0zz"))),
                ("search query", lambda: list(index.search("\0entry", texts))),
                ("search text", lambda: list(index.search("entry", texts))),
            ]
            for what, call in calls:
                with self.subTest(call=what):
                    with self.assertRaises(ValueError):
                        call()
        self.assert_index_is(contents)

    def test_numbers_outside_the_engines_range_raise(self):
        contents = self.make_index()
        made = self.path("made.idx")
        index = Index.open(self.path(), exclusive=True)
        self.addCleanup(index.close)
        cases = [
            # Entry numbers are 32-bit, from 1: 2**32 + 1 would be entry 1.
            ("delete 2**32+1", lambda: index.delete(2**32 + 1), OverflowError),
            ("delete 2**31", lambda: index.delete(2**31), OverflowError),
            ("delete -2**32", lambda: index.delete(-(2**32)), OverflowError),
            ("delete 0", lambda: index.delete(0), ValueError),
            ("delete -1", lambda: index.delete(-1), ValueError),
            ("delete 1.5", lambda: index.delete(1.5), TypeError),
            ("delete True", lambda: index.delete(True), TypeError),
            ("delete '1'", lambda: index.delete("1"), TypeError),
            ("replace 2**32+2", lambda: index.replace(2**32 + 2, "other"), OverflowError),
            ("replace 0", lambda: index.replace(0, "other"), ValueError),
            ("replace 2.0", lambda: index.replace(2.0, "other"), TypeError),
            # Create and open: 16-bit numbers, each with its own values.
            ("create buffer_kb 2**16+16", lambda: Index.create(made, buffer_kb=2**16 + 16),
             OverflowError),
            ("create buffer_kb 0", lambda: Index.create(made, buffer_kb=0), ValueError),
            ("create buffer_kb 64", lambda: Index.create(made, buffer_kb=64), ValueError),
            ("create size_code 2**16+2", lambda: Index.create(made, size_code=2**16 + 2),
             OverflowError),
            ("create size_code 4", lambda: Index.create(made, size_code=4), ValueError),
            ("create size_code 0", lambda: Index.create(made, size_code=0), ValueError),
            ("create char_mode 3", lambda: Index.create(made, char_mode=3), ValueError),
            ("create char_mode 2**32", lambda: Index.create(made, char_mode=2**32),
             OverflowError),
            ("create buffer_kb 1.5", lambda: Index.create(made, buffer_kb=1.5), TypeError),
            ("open buffer_kb 2**16+16", lambda: Index.open(self.path(), buffer_kb=2**16 + 16),
             OverflowError),
            ("open buffer_kb -1", lambda: Index.open(self.path(), buffer_kb=-1), ValueError),
            ("handle 2**16", lambda: Index(2**16), OverflowError),
            ("handle -1", lambda: Index(-1), ValueError),
        ]
        for what, call, error in cases:
            with self.subTest(call=what):
                with self.assertRaises(error):
                    call()
        self.assertFalse(os.path.exists(made))
        self.assertEqual(list(index.candidates("entry")), [1, 2])
        index.close()
        self.assert_index_is(contents)

    def test_numbers_at_the_ends_of_the_range_reach_the_engine(self):
        with Index.create(self.path(), buffer_kb=63, size_code=3, char_mode=2) as index:
            index.add("one")
            with self.assertRaises(sigindex.Error) as caught:
                index.delete(2**31 - 1)
            self.assertEqual(caught.exception.code, -7)
            index.delete(1)
        with Index.open(self.path(), buffer_kb=1) as index:
            self.assertEqual(list(index.candidates("one")), [])

    def test_anything_but_a_regular_file_is_refused_at_once(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        folder = self.path("folder")
        os.mkdir(folder)
        for path in (fifo, folder, os.devnull):
            with self.subTest(path=path):
                for exclusive in (False, True):
                    for read_only in (False, True):
                        with self.assertRaises(sigindex.Error) as caught:
                            Index.open(path, exclusive=exclusive, read_only=read_only)
                        self.assertEqual(caught.exception.code, -10)
                with self.assertRaises(sigindex.Error) as caught:
                    Index.create(path)
                self.assertEqual(caught.exception.code, -1)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


# The character key and the four match rules, as plainly as possible.
def key_table(fold_case, char_mode):
    table = bytearray(range(256))
    for byte in range(256):
        key = byte
        if fold_case and 0x61 <= key <= 0x7A:
            key -= 0x20
        if char_mode == 1:
            key &= 0x7F
            if key < 0x20 or key == 0x7F:
                key = 0x20
        table[byte] = key
    return bytes(table)


def reference_matcher(query, match, table):
    """A test of a keyed text (text.translate(table)) for query, both bytes."""
    if match == "words":
        words = [w.translate(table) for w in query.replace(b"\t", b" ").split(b" ") if w]
        if not words:
            return lambda keyed_text: False
        return lambda keyed_text: all(w in keyed_text for w in words)
    keyed_query = query.translate(table)
    if not keyed_query:
        return lambda keyed_text: False
    if match == "prefix":
        return lambda keyed_text: keyed_text.startswith(keyed_query)
    if match == "suffix":
        return lambda keyed_text: keyed_text.endswith(keyed_query)
    return lambda keyed_text: keyed_query in keyed_text


GIVEN = ["John", "Mary", "william", "ELIZABETH", "Thomas", "anne", "James", "Sarah", "Jos\u00e9"]
FAMILY = ["Smith", "BROWN", "taylor", "Wilson", "Smithson", "Evans", "ap Rhys", "M\u00fcller"]
EVENTS = ["baptism", "Burial", "MARRIAGE", "census", "will proved", "birth"]
PLACES = ["Leeds", "York", "st. mary's", "Bristol", "Cardiff", "N\u00eemes"]


def make_texts(rng, count):
    texts = []
    for _ in range(count):
        parts = [rng.choice(EVENTS), "of", rng.choice(GIVEN), rng.choice(FAMILY),
                 str(rng.randint(1700, 1900)), rng.choice(PLACES)]
        rng.shuffle(parts)
        separator = rng.choice([" ", " ", " ", "\t", "  ", ", "])
        text = separator.join(parts)
        if rng.random() < 0.05:
            text += "\x01\x7f"
        texts.append(text.encode("utf-8"))
    return texts


def make_queries(rng, texts):
    vocabulary = GIVEN + FAMILY + EVENTS + PLACES
    queries = ["smith", "Smith", "SMITH", "son", "john smith", "smith john", "1850",
               "of", "a b", "x", "zzzz", "will", "\t", " ", "mary's", "jos\u00e9", "\u00e9"]
    for _ in range(12):
        queries.append(rng.choice(vocabulary).lower())
        word = rng.choice(vocabulary)
        start = rng.randrange(len(word))
        queries.append(word[start:start + rng.randint(2, 5)])
        queries.append(" ".join(rng.sample(vocabulary, 2)))
        queries.append("\t".join(rng.sample(vocabulary, 2)))
    for _ in range(8):
        text = rng.choice(texts)
        n = rng.randint(2, 12)
        queries.append(text[:n].decode("utf-8", "ignore"))
        queries.append(text[-n:].decode("utf-8", "ignore"))
    return [q.encode("utf-8") for q in queries]


def unicode_form(data, fold_case):
    """The reference's folded form of UTF-8 bytes: NFC, and with fold_case
    Unicode's full case folding; a byte that is not UTF-8 stays a character
    of its own (a lone surrogate)."""
    text = unicodedata.normalize("NFC", data.decode("utf-8", "surrogateescape"))
    return unicodedata.normalize("NFC", text.casefold()) if fold_case else text


def unicode_matcher(query, match, fold_case):
    """A test of a text in unicode_form for query, by Unicode's rules. The
    texts here hold no combining marks, so code points are characters."""
    if match == "words":
        words = [unicode_form(w, fold_case) for w in re.split(rb"[ \t]+", query) if w]
        if not words:
            return lambda text: False
        return lambda text: all(w in text for w in words)
    q = unicode_form(query, fold_case)
    if not q:
        return lambda text: False
    if match == "prefix":
        return lambda text: text.startswith(q)
    if match == "suffix":
        return lambda text: text.endswith(q)
    return lambda text: q in text


class EndToEnd(IndexTest):
    # (size_code, fold_case, char_mode, reopen shared, unicode): the pair
    # table (2, folded), the three signature sizes, 7-bit and 8-bit text,
    # each by the engine's byte rules and by Unicode's.
    CONFIGS = [(2, True, 0, False), (1, False, 2, True), (3, True, 2, False), (2, False, 1, True)]

    def test_search_finds_exactly_what_the_reference_finds(self):
        rng = random.Random(SEED)
        texts = make_texts(rng, 3000)
        queries = make_queries(rng, texts)
        for unicode in (False, True):
            for size_code, fold_case, char_mode, shared in self.CONFIGS:
                config = dict(size_code=size_code, fold_case=fold_case, char_mode=char_mode,
                              shared=shared, unicode=unicode, seed=SEED)
                with self.subTest(**config):
                    self.run_config(rng, list(texts), queries, **config)

    def run_config(self, rng, texts, queries, size_code, fold_case, char_mode, shared, unicode,
                   seed):
        table = key_table(fold_case, 1 if char_mode <= 1 else char_mode)
        path = self.path(f"e2e-{size_code}-{int(fold_case)}-{char_mode}-{int(unicode)}.idx")
        live = set()
        with Index.create(path, buffer_kb=2, size_code=size_code, fold_case=fold_case,
                          char_mode=char_mode, unicode=unicode) as index:
            for n, text in enumerate(texts, start=1):
                self.assertEqual(index.add(text), n)
                live.add(n)
        # Changes go through a shared or an exclusive handle.
        with Index.open(path, buffer_kb=4, exclusive=not shared, unicode=unicode) as index:
            for entry in rng.sample(range(1, len(texts) + 1), 200):
                index.delete(entry)
                live.discard(entry)
            for entry in rng.sample(range(1, len(texts) + 1), 200):
                texts[entry - 1] = rng.choice(texts)[::-1]
                index.replace(entry, texts[entry - 1])
                live.add(entry)
            extra = make_texts(rng, 50)
            for text in extra:
                texts.append(text)
                live.add(index.add(text))
            self.assertEqual(max(live), len(texts))

            if unicode:
                keyed = {n: unicode_form(texts[n - 1], fold_case) for n in sorted(live)}
            else:
                keyed = {n: texts[n - 1].translate(table) for n in sorted(live)}
            for match in sigindex.MATCH_TYPES:
                for query in queries:
                    if char_mode != 2 and not query.isascii():
                        # 7-bit signatures lost every top bit: refused by
                        # either rule, rather than "é" finding "C)".
                        with self.assertRaisesRegex(ValueError, "7-bit"):
                            list(index.search(query, texts, match))
                        continue
                    if unicode:
                        matches = unicode_matcher(query, match, fold_case)
                    else:
                        matches = reference_matcher(query, match, table)
                    expected = [n for n, keyed_text in keyed.items() if matches(keyed_text)]
                    found = list(index.search(query, texts, match))
                    self.assertEqual(found, expected,
                                     f"seed {seed}: {match} {query!r} found {len(found)} "
                                     f"expected {len(expected)}")
                    # Candidates hold every match, in ascending order, live only.
                    candidates = list(index.candidates(query, match))
                    self.assertEqual(candidates, sorted(set(candidates)))
                    self.assertTrue(set(expected) <= set(candidates))
                    self.assertTrue(set(candidates) <= live)


if __name__ == "__main__":
    unittest.main()
