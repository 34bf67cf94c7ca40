"""The Index by Unicode's rules, over the command's fixture of names: the
same counts as ripgrep where it agrees, the fixture's expected lines where
it does not go, the 7-bit refusal, and the defaults, which are the
command's."""

import inspect
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import sigindex
from sigindex import Index

HERE = os.path.dirname(os.path.abspath(__file__))
NAMES = os.path.join(HERE, "..", "cli", "fixtures", "names.txt")
DECOMPOSED = os.path.join(HERE, "..", "cli", "fixtures", "names_decomposed.txt")
RG = shutil.which("rg")
BINARY = os.environ.get("SIGINDEX_BIN", "")


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().split(b"\n")[:-1]


class UnicodeIndexTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sigindex-unicode-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def index_of(self, texts, name="names.idx", **options):
        index = Index.create(self.path(name), **options)
        for text in texts:
            index.add(text)
        return index

    def found(self, index, texts, query, **options):
        return [n for n in index.search(query, texts, **options)]


class Matching(UnicodeIndexTest):
    def test_counts_equal_ripgrep(self):
        if RG is None:
            self.skipTest("rg is not installed: the comparison with ripgrep's counts is skipped")
        texts = lines_of(NAMES)
        with self.index_of(texts) as index:
            for query, case_sensitive in (("é", False), ("Ä", False), ("ü", False), ("σ", False),
                                          ("ё", False), ("MÜLLER", False), ("é", True),
                                          ("Müller", True)):
                with self.subTest(query=query, case_sensitive=case_sensitive):
                    args = [RG, "-F", "-c"] + ([] if case_sensitive else ["-i"]) + ["--", query, NAMES]
                    proc = subprocess.run(args, capture_output=True)
                    expected = int(proc.stdout.decode().strip() or 0)
                    found = self.found(index, texts, query, case_sensitive=case_sensitive)
                    self.assertEqual(len(found), expected, found)

    def test_expected_lines_beyond_ripgrep(self):
        names, decomposed = lines_of(NAMES), lines_of(DECOMPOSED)
        # (texts, index options, search options, query, entries that match)
        cases = [
            (names, {}, {}, "strasse", [10, 11]),
            (names, {}, {}, "e\u0301", [1, 2, 19, 22]),
            (decomposed, {}, {}, "é", [1, 3, 4]),
            (names, {}, {"fold_accents": True}, "muller", [4, 5, 20, 21]),
            (names, {}, {"fold_accents": True, "case_sensitive": True}, "Muller", [4, 21]),
            (names, {}, {"match": "words", "fold_accents": True}, "anna muller", [4, 5, 21]),
            (names, {}, {"match": "prefix"}, "é", [1]),
            (names, {}, {}, b"\xe9", [24]),
            (names, {"fold_case": False}, {}, "müller", [20]),
            (names, {"fold_case": False}, {"fold_accents": True}, "Muller", [4, 21]),
        ]
        for n, (texts, index_options, options, query, expected) in enumerate(cases):
            with self.subTest(index=index_options, options=options, query=query):
                with self.index_of(texts, f"case{n}.idx", **index_options) as index:
                    self.assertEqual(self.found(index, texts, query, **options), expected)
                # Reopened, the index knows its case folding from its header.
                with Index.open(self.path(f"case{n}.idx")) as index:
                    self.assertEqual(self.found(index, texts, query, **options), expected)

    def test_e_acute_finds_cafe_and_not_c_paren(self):
        texts = ["C) copyright", "café"]
        with self.index_of(texts) as index:
            self.assertEqual(self.found(index, texts, "é"), [2])
        # The engine's byte rules, asked for, on 8-bit text: the same.
        with self.index_of(texts, "bytes.idx", unicode=False) as index:
            self.assertEqual(self.found(index, texts, "é"), [2])

    def test_a_7bit_index_refuses_a_query_that_is_not_ascii(self):
        texts = ["C) copyright", "café"]
        for unicode in (True, False):
            with self.subTest(unicode=unicode):
                with self.index_of(texts, f"seven{unicode}.idx", char_mode=1,
                                   unicode=unicode) as index:
                    with self.assertRaisesRegex(ValueError, "7-bit"):
                        list(index.search("é", texts))
                    with self.assertRaisesRegex(ValueError, "7-bit"):
                        list(index.candidates("é"))
                    self.assertEqual(self.found(index, texts, "CAF"), [2])

    def test_the_text_functions_of_the_module(self):
        self.assertEqual(sigindex.signature_text("Müller ÉCOLE"), b"muller ecole")
        self.assertEqual(sigindex.signature_text("Müller", False), b"Muller")
        self.assertEqual(sigindex.signature_text(b"caf\xe9"), b"caf\xe9")  # kept as it is
        self.assertTrue(sigindex._sigindex.matches("Straße", "STRASSE"))
        self.assertFalse(sigindex._sigindex.matches("Müller", "muller"))
        self.assertTrue(sigindex._sigindex.matches("Müller", "muller", True, True))
        with self.assertRaises(TypeError):
            sigindex.signature_text(3)


class Defaults(UnicodeIndexTest):
    def test_the_defaults_are_the_commands(self):
        if not BINARY or not os.path.exists(BINARY):
            self.skipTest("SIGINDEX_BIN does not name the built command")
        help_text = subprocess.run([BINARY, "build", "--help"], capture_output=True,
                                   text=True).stdout
        command_buffer = int(re.search(r"--buffer [^\n]*\n[^\n]*\(default (\d+)\)", help_text).group(1))
        texts = lines_of(NAMES)
        # The same texts through each front end with its defaults.
        by_command = self.path("command.idx")
        subprocess.run([BINARY, "create", by_command], check=True, capture_output=True)
        subprocess.run([BINARY, "add", by_command, *texts], check=True, capture_output=True)
        with self.index_of(texts, "python.idx"):
            pass
        with open(by_command, "rb") as f:
            command_file = f.read()
        with open(self.path("python.idx"), "rb") as f:
            python_file = f.read()
        settings = sigindex._sigindex.index_settings(by_command)
        create = inspect.signature(Index.create).parameters
        opened = inspect.signature(Index.open).parameters
        # (what, the command's, the Python Index's)
        table = [
            ("size code", settings["size_code"], create["size_code"].default),
            ("case folding", settings["fold_case"], create["fold_case"].default),
            ("character mode", settings["char_mode"], create["char_mode"].default),
            ("create buffer", command_buffer, create["buffer_kb"].default),
            ("open buffer", command_buffer, opened["buffer_kb"].default),
            ("Unicode signatures", True, create["unicode"].default and opened["unicode"].default),
            ("header and signatures", command_file, python_file),
        ]
        for what, command, python in table:
            with self.subTest(what=what):
                self.assertEqual(python, command)
        for what in ("size_code", "fold_case", "char_mode", "buffer_kb", "unicode"):
            self.assertEqual(sigindex.DEFAULTS[what], create[what].default)


if __name__ == "__main__":
    unittest.main()
