"""How Python values reach the host and how results come back."""

import datetime
import unittest

import sigindex
from sigindex import Memo, Ref


class ToHost(unittest.TestCase):
    def test_kinds_and_masks(self):
        cases = [
            (None, 0, "undefined"),
            (True, 4, "logical true"),
            (False, 4, "logical false"),
            (0, 2, "numeric 0"),
            (-16, 2, "numeric -16"),
            (2.5, 2, "numeric 2.5"),
            ("abc", 1, 'character "abc"'),
            ("", 1, 'character ""'),
            ("\u00e9", 1, 'character "\u00e9"'),  # UTF-8: two bytes
            (b"ab", 1, 'character "ab"'),
            (bytearray(b"cd"), 1, 'character "cd"'),
            (datetime.date(2000, 1, 1), 8, "date 2451545"),
            (datetime.date(1, 1, 1), 8, "date 1721426"),
            (datetime.datetime(2000, 1, 1, 23, 59), 8, "date 2451545"),
            ([1, "x"], 512, 'array {numeric 1, character "x"}'),
            ((), 512, "array {}"),
            (Memo("m"), 65, 'memo "m"'),
            (Memo(b"\x01"), 65, 'memo "\x01"'),
            (Ref(5), 34, "reference to numeric 5"),
            (Ref(Ref("r")), 33, 'reference to character "r"'),
            (Ref(Memo("")), 97, 'reference to memo ""'),
            (Ref(None), 32, "reference to undefined"),
        ]
        for value, mask, described in cases:
            with self.subTest(value=value):
                self.assertEqual(sigindex.type_mask(value), mask)
                self.assertEqual(sigindex.to_host(value), described)

    def test_bool_is_logical_before_it_is_an_int(self):
        self.assertEqual(sigindex.type_mask(True), 4)
        self.assertEqual(sigindex.type_mask(1), 2)

    def test_large_ints_keep_their_low_bits(self):
        self.assertEqual(sigindex.to_host(2**64 + 7), "numeric 7")
        self.assertEqual(sigindex.to_host(-(2**64) - 1), "numeric -1")
        self.assertEqual(sigindex.to_host(2**63), "numeric -9223372036854775808")
        sigindex.run_time.reset()
        sigindex.run_time.bind_hot_key(28, 9)
        self.assertEqual(sigindex.HELP_KEY(2**64 + 28), 9)  # key 28
        sigindex.run_time.reset()

    def test_str_is_utf8(self):
        # HELP_CON stores a text's first two bytes: those of the UTF-8 form.
        sigindex.run_time.reset()
        sigindex.HELP_CON("\u00e9")
        self.assertEqual(sigindex.run_time.settings()["console"], 0xA9C3)
        sigindex.run_time.reset()

    def test_values_the_host_cannot_take(self):
        for value in (object(), {"a": 1}, {1, 2}, 1j, Memo, print):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    sigindex.call("HELP_RLC", value)
        with self.assertRaises(TypeError):
            Memo(5)
        with self.assertRaises(UnicodeEncodeError):
            sigindex.type_mask("\ud800")

    def test_deep_nesting_is_refused(self):
        nested = []
        for _ in range(1000):
            nested = [nested]
        with self.assertRaises(ValueError):
            sigindex.type_mask(nested)
        shallow = [[[[1]]]]
        self.assertEqual(sigindex.type_mask(shallow), 512)

    def test_memo_and_ref_keep_their_contents(self):
        self.assertEqual(Memo("t").text, "t")
        self.assertEqual(Ref([1]).value, [1])
        self.assertEqual(Memo("t"), Memo("t"))
        self.assertEqual(repr(Ref(3)), "Ref(3)")
        self.assertEqual(repr(Memo("x")), "Memo('x')")


class Results(unittest.TestCase):
    def test_numbers_and_logicals_come_back_as_int_and_bool(self):
        sigindex.run_time.reset()
        self.assertIs(sigindex.HELP_CON(), True)
        self.assertIs(type(sigindex.HELP_RLC()), int)
        self.assertIs(type(sigindex.CFTSADD("0", "x")), int)
        self.assertEqual(sigindex.CFTSNEXT(70), -18)


class Errors(unittest.TestCase):
    def test_error_carries_code_and_meaning(self):
        error = sigindex.Error(-16, "add")
        self.assertEqual(error.code, -16)
        self.assertEqual(error.meaning, sigindex.result_text(-16))
        self.assertIn("-16", str(error))
        self.assertTrue(str(error).startswith("add: "))
        self.assertNotEqual(sigindex.result_text(-18), sigindex.result_text(-16))

    def test_match_names(self):
        self.assertEqual([sigindex.match_type(m) for m in ("prefix", "suffix", "words",
                                                           "substring")], [1, 2, 3, 4])
        self.assertEqual(sigindex.match_type(3), 3)
        for bad in ("Prefix", "word", 0, 5, True, None):
            with self.subTest(match=bad):
                with self.assertRaises(ValueError):
                    sigindex.match_type(bad)


if __name__ == "__main__":
    unittest.main()
