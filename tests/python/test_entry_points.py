"""The engine's entry points called from Python as a host program calls them:
the parameter rules, with -16 and no engine call for wrong ones."""

import datetime
import os
import tempfile
import unittest

import sigindex
from sigindex import Memo, Ref

WRONG = -16
NOT_OPEN = -18


class EntryPointTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="sigindex-py-")
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(self.close_all)

    def path(self, name="test.idx"):
        return os.path.join(self.dir.name, name)

    @staticmethod
    def close_all():
        for handle in range(64):
            sigindex.CFTSCLOSE(handle)

    def create(self, name="test.idx", *, size_code=2, fold=True, char_mode=1):
        handle = sigindex.CFTSCREA(self.path(name), 4, size_code, fold, char_mode)
        self.assertGreaterEqual(handle, 0)
        return handle


class ParameterRules(EntryPointTest):
    def test_wrong_counts_and_kinds_give_minus_sixteen_without_the_engine(self):
        existing = self.path("existing.idx")
        made = self.path("made.idx")
        self.assertEqual(self.create("existing.idx"), 0)
        self.assertEqual(sigindex.CFTSADD(0, "alpha beta"), 1)
        day = datetime.date(2001, 2, 3)
        cases = [
            ("CFTSCLOSE", ()),
            ("CFTSCLOSE", (0, 0)),
            ("CFTSCLOSE", ("0",)),
            ("CFTSCLOSE", (None,)),
            ("CFTSCREA", (made, 16, 2, True)),
            ("CFTSCREA", (made, 16, 2, True, 0, 0)),
            ("CFTSCREA", (made, 16, 2, 1, 0)),  # fold case as a number
            ("CFTSCREA", (made, 16, day, True, 0)),
            ("CFTSCREA", (made, "16", 2, True, 0)),
            ("CFTSCREA", (7, 16, 2, True, 0)),
            ("CFTSCREA", ([made], 16, 2, True, 0)),
            ("CFTSOPEN", (existing, 16)),
            ("CFTSOPEN", (existing, 16, "1")),
            ("CFTSOPEN", (existing, 16, None)),
            ("CFTSOPEN", (existing, 16, day)),
            ("CFTSOPEN", (existing, True, True)),
            ("CFTSADD", (0,)),
            ("CFTSADD", ("0", "x")),  # the handle as text
            ("CFTSADD", (0, 5)),  # the text as a number
            ("CFTSADD", (0, "x", "y")),
            ("CFTSREPLAC", (0, "x")),
            ("CFTSREPLAC", (0, "x", "1")),
            ("CFTSREPLAC", (0, "x", day)),
            ("CFTSDELETE", (0, day)),  # a date as the entry number
            ("CFTSDELETE", (0, "1")),
            ("CFTSDELETE", (0, True)),
            ("CFTSDELETE", (0, 1, 1)),
            ("CFTSSET", (0,)),
            ("CFTSSET", (0, 7)),
            ("CFTSSET", (0, ["alpha"])),
            ("CFTSNEXT", ()),
            ("CFTSNEXT", (0, 0)),
            ("CFTSNEXT", (Ref("0"),)),
            ("CFTSVERI", (0, "a", "a")),
            ("CFTSVERI", (0, "a", "a", "4")),
            ("CFTSVERI", (0, "a", 1, 4)),
            ("CFTSVERI", (0, "a", "a", 4, 4)),
        ]
        allocations = sigindex.run_time.memory_stats()["allocations"]
        for name, args in cases:
            with self.subTest(name=name, args=args):
                result = sigindex.call(name, *args)
                self.assertEqual(result, WRONG)
                self.assertIs(type(result), int)
        # Nothing was allocated or created, and index 0 is as it was.
        self.assertEqual(sigindex.run_time.memory_stats()["allocations"], allocations)
        self.assertFalse(os.path.exists(made))
        self.assertEqual(sigindex.CFTSADD(0, "gamma"), 2)
        self.assertEqual(sigindex.CFTSDELETE(0, 1), 1)
        self.assertEqual(sigindex.CFTSCLOSE(0), 1)
        self.assertEqual(sigindex.CFTSCREA(made, 4, 1, False, 1), 0)

    def test_memo_and_references_are_accepted(self):
        self.assertEqual(sigindex.CFTSCREA(Memo(self.path()), Ref(4), Ref(2), Ref(True), 1), 0)
        self.assertEqual(sigindex.CFTSADD(Ref(0), Memo("a memo entry")), 1)
        self.assertEqual(sigindex.CFTSADD(0, Ref(Memo("another memo entry"))), 2)
        self.assertEqual(sigindex.CFTSADD(0, b"bytes entry"), 3)
        self.assertEqual(sigindex.CFTSSET(0, Ref("memo")), 1)
        self.assertEqual(sigindex.CFTSNEXT(Ref(0)), 1)
        self.assertEqual(sigindex.CFTSVERI(0, Memo("A MEMO"), Ref(Memo("memo")), Ref(4)), 1)
        self.assertEqual(sigindex.CFTSREPLAC(0, Memo("replaced"), Ref(3)), 1)
        self.assertEqual(sigindex.CFTSDELETE(0, Ref(3)), 1)
        self.assertEqual(sigindex.CFTSDELETE(0, 3.0), -8)
        self.assertEqual(sigindex.CFTSCLOSE(Ref(0)), 1)

    def test_open_flags_as_a_logical_or_a_number(self):
        handle = self.create()
        self.assertEqual(sigindex.CFTSADD(handle, "one entry"), 1)
        self.assertEqual(sigindex.CFTSCLOSE(handle), 1)
        # flags, and whether delete works (read-only refuses it with -6).
        cases = [(True, 1), (False, 1), (0, 1), (1, 1), (2, -6), (3, -6), (Ref(False), 1)]
        for flags, delete_result in cases:
            with self.subTest(flags=flags):
                self.assertEqual(sigindex.CFTSOPEN(self.path(), 16, flags), 0)
                self.assertEqual(sigindex.CFTSDELETE(0, 1), delete_result)
                if delete_result == 1:
                    self.assertEqual(sigindex.CFTSREPLAC(0, "one entry", 1), 1)
                self.assertEqual(sigindex.CFTSSET(0, "entry"), 1)
                self.assertEqual(sigindex.CFTSNEXT(0), 1)
                self.assertEqual(sigindex.CFTSCLOSE(0), 1)

    def test_two_handles_on_one_file_exclusive_and_shared(self):
        self.create()
        sigindex.CFTSADD(0, "first")
        sigindex.CFTSCLOSE(0)
        # Two shared handles (False and 0) on one file see each other's adds.
        self.assertEqual(sigindex.CFTSOPEN(self.path(), 16, False), 0)
        self.assertEqual(sigindex.CFTSOPEN(self.path(), 16, 0), 1)
        self.assertEqual(sigindex.CFTSADD(0, "second"), 2)
        self.assertEqual(sigindex.CFTSADD(1, "third"), 3)
        self.assertEqual(sigindex.CFTSCLOSE(1), 1)
        self.assertEqual(sigindex.CFTSCLOSE(0), 1)

    def test_a_handle_of_65536_acts_on_handle_0(self):
        self.assertEqual(self.create(), 0)
        self.assertEqual(sigindex.CFTSADD(65536, "first entry"), 1)
        self.assertEqual(sigindex.CFTSADD(0, "second entry"), 2)
        self.assertEqual(sigindex.CFTSSET(65536, "second"), 1)
        self.assertEqual(sigindex.CFTSNEXT(65536), 2)
        self.assertEqual(sigindex.CFTSNEXT(65536), 0)
        self.assertEqual(sigindex.CFTSNEXT(65537), NOT_OPEN)
        # 2**40 is handle 0 too; a spent query walks its last pass again.
        self.assertEqual(sigindex.CFTSNEXT(2**40), 2)
        self.assertEqual(sigindex.CFTSCLOSE(65536.0), 1)
        self.assertEqual(sigindex.CFTSNEXT(0), NOT_OPEN)

    def test_entry_numbers_pass_as_thirty_two_bits(self):
        handle = self.create(size_code=1, fold=False)
        for n in range(1, 33001):
            sigindex.CFTSADD(handle, "entry")
        self.assertEqual(sigindex.CFTSDELETE(handle, 33000), 1)
        self.assertEqual(sigindex.CFTSDELETE(handle, 33000), -8)
        self.assertEqual(sigindex.CFTSDELETE(handle, 65536 + 1), -7)
        self.assertEqual(sigindex.CFTSREPLAC(handle, "other", 2**32 + 2), 1)  # entry 2
        self.assertEqual(sigindex.CFTSSET(handle, "other"), 1)
        self.assertEqual(sigindex.CFTSNEXT(handle), 2)

    def test_verification_and_match_types(self):
        handle = self.create()
        cases = [
            ("ABCD", "ab", 1, 1),
            ("ABCD", "BC", 1, 0),
            ("AB", "ABC", 1, 0),
            ("ABCD", "cd", 2, 1),
            ("ABCD", "BC", 2, 0),
            ("the other end", "  the\tend ", 3, 1),
            ("the other", "  the\tend ", 3, 0),
            ("the other end", "ther", 4, 1),
            ("abc", "", 4, 0),
            ("abc", "abc", 0, 0),
            ("abc", "abc", 5, 0),
            ("abc", "abc", -1, 0),
        ]
        for text, query, kind, expected in cases:
            with self.subTest(text=text, query=query, kind=kind):
                self.assertEqual(sigindex.CFTSVERI(handle, text, query, kind), expected)

    def test_results_are_the_engines_codes(self):
        self.assertEqual(sigindex.CFTSOPEN(self.path("missing.idx"), 16, True), -10)
        self.assertEqual(sigindex.CFTSCREA(self.path("no/such/dir.idx"), 4, 2, True, 1), -1)
        handle = self.create()
        self.assertEqual(sigindex.CFTSSET(handle, "x"), -13)
        self.assertEqual(sigindex.CFTSDELETE(handle, 1), -7)
        self.assertEqual(sigindex.CFTSCLOSE(handle), 1)
        self.assertEqual(sigindex.CFTSCLOSE(handle), NOT_OPEN)
        self.assertEqual(sigindex.CFTSADD(64, "x"), NOT_OPEN)

    def test_texts_holding_a_nul_raise_before_the_engine_sees_them(self):
        # A precious file next to the path that a NUL would cut the index's
        # path down to.
        precious = self.path("precious.txt")
        with open(precious, "wb") as f:
            f.write(b"keep me")
        handle = self.create()
        self.assertEqual(sigindex.CFTSADD(handle, "alpha beta"), 1)
        nul_path = precious + "\0.idx"
        cases = [
            ("CFTSCREA", (nul_path, 4, 2, True, 1)),
            ("CFTSCREA", (os.fsencode(nul_path), 4, 2, True, 1)),
            ("CFTSCREA", (Memo(nul_path), 4, 2, True, 1)),
            ("CFTSCREA", (Ref(nul_path), 4, 2, True, 1)),
            ("CFTSOPEN", (self.path() + "\0junk", 16, True)),
            ("CFTSOPEN", (bytearray(os.fsencode(self.path()) + b"\0"), 16, 0)),
            ("CFTSADD", (handle, "gamma\0delta")),
            ("CFTSADD", (handle, Ref(Memo(b"\0")))),
            ("CFTSREPLAC", (handle, "al\0", 1)),
            ("CFTSSET", (handle, "zz\0alpha")),
            ("CFTSVERI", (handle, "xyz", "x\0QQ", 4)),
            ("CFTSVERI", (handle, "x\0QQ", "x", 4)),
            # Texts where a number belongs would give -16; a NUL is refused
            # first all the same.
            ("CFTSDELETE", (handle, "1\0")),
        ]
        for name, args in cases:
            with self.subTest(name=name, args=args):
                with self.assertRaises(ValueError) as caught:
                    sigindex.call(name, *args)
                self.assertIn(name, str(caught.exception))
        with open(precious, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["precious.txt", "test.idx"])
        # The index holds its one entry, unchanged, and only one handle is open.
        self.assertEqual(sigindex.CFTSSET(handle, "alpha"), 1)
        self.assertEqual(sigindex.CFTSNEXT(handle), 1)
        self.assertEqual(sigindex.CFTSNEXT(handle), 0)
        self.assertEqual(sigindex.CFTSADD(handle, "gamma"), 2)
        self.assertEqual(sigindex.CFTSCLOSE(handle + 1), NOT_OPEN)

    def test_help_accessors_still_take_a_nul(self):
        # They read a text's first word, not a zero-terminated string.
        sigindex.run_time.reset()
        sigindex.HELP_CON("\0\x01")
        self.assertEqual(sigindex.run_time.settings()["console"], 0x0100)
        sigindex.run_time.reset()


class HostCalls(EntryPointTest):
    def test_every_registered_name_is_a_module_function(self):
        names = sigindex.registered_names()
        for name in ("CFTSCREA", "CFTSOPEN", "CFTSCLOSE", "CFTSADD", "CFTSREPLAC",
                     "CFTSDELETE", "CFTSSET", "CFTSNEXT", "CFTSVERI", "HELP_CON", "HELP_CUR",
                     "HELP_DEL", "HELP_ESC", "HELP_SCO", "HELP_RLC", "HELP_KEY"):
            self.assertIn(name, names)
            self.assertEqual(getattr(sigindex, name).__name__, name)
            self.assertIn(name, sigindex.__all__)

    def test_an_unknown_name_raises(self):
        for name in ("NOSUCH", "cftsadd", "CFTSREPLACE", ""):
            with self.subTest(name=name):
                with self.assertRaises(sigindex.UnknownFunctionError) as caught:
                    sigindex.call(name, 0, "x")
                self.assertIsInstance(caught.exception, LookupError)
                self.assertIn(repr(name).strip("'"), str(caught.exception))

    def test_call_by_name_and_module_function_agree(self):
        self.assertEqual(sigindex.call("CFTSADD", "0", "x"), sigindex.CFTSADD("0", "x"))
        self.assertEqual(sigindex.call("HELP_RLC"), sigindex.HELP_RLC())


if __name__ == "__main__":
    unittest.main()
