"""The help accessors called from Python, against the run time's own state."""

import unittest

import sigindex
from sigindex import run_time

SETTINGS = [
    ("HELP_CON", "console", True),
    ("HELP_CUR", "cursor", True),
    ("HELP_DEL", "deleted", False),
    ("HELP_ESC", "escape", True),
    ("HELP_SCO", "scoreboard", True),
]


class AccessorTest(unittest.TestCase):
    def setUp(self):
        run_time.reset()
        self.addCleanup(run_time.reset)


class SettingAccessors(AccessorTest):
    def test_without_a_parameter_the_setting_is_read_and_kept(self):
        for name, setting, at_start in SETTINGS:
            with self.subTest(name=name):
                self.assertIs(sigindex.call(name), at_start)
                self.assertIs(sigindex.call(name), at_start)
                self.assertEqual(run_time.settings()[setting], int(at_start))

    def test_a_parameter_is_stored_and_the_old_value_returned(self):
        # (parameters, the word stored); each step starts from the last.
        steps = [
            ((False,), 0),
            ((True,), 1),
            ((False, True), 0),  # with two, the first is stored
            ((7,), 7),  # the kind is not tested: a number's first word
            ((65536,), 0),
            (("Y",), 0x59),  # a text's first byte
            (("",), 0),
            ((sigindex.Ref(True),), 1),
            ((None,), 0),  # an undefined value still counts as a parameter
        ]
        for name, setting, _ in SETTINGS:
            run_time.reset()
            for params, stored in steps:
                with self.subTest(name=name, params=params):
                    before = run_time.settings()[setting]
                    self.assertIs(sigindex.call(name, *params), before != 0)
                    self.assertEqual(run_time.settings()[setting], stored)

    def test_console_off_then_back(self):
        self.assertIs(sigindex.HELP_CON(False), True)
        self.assertEqual(run_time.settings()["console"], 0)
        self.assertIs(sigindex.HELP_CON(), False)
        self.assertIs(sigindex.HELP_CON(True), False)
        self.assertEqual(run_time.settings(), {"console": 1, "cursor": 1, "deleted": 0,
                                               "escape": 1, "scoreboard": 1})

    def test_cursor_off_does_not_hide_the_cursor(self):
        self.assertIs(sigindex.HELP_CUR(False), True)
        self.assertEqual(run_time.settings()["cursor"], 0)
        self.assertEqual(sigindex.HELP_RLC(), 1543)
        run_time.set_cursor_command(False)  # the run time's own command hides it
        self.assertEqual(sigindex.HELP_RLC(), 8192)
        run_time.set_cursor_command(True)
        self.assertEqual(sigindex.HELP_RLC(), 1543)


class CursorShape(AccessorTest):
    def test_the_shape_word_as_a_sixteen_bit_number(self):
        for shape, result in [(0x0607, 1543), (0x2000, 8192), (0x0D0E, 3342), (0xFFFF, -1)]:
            with self.subTest(shape=hex(shape)):
                run_time.set_cursor_shape(shape)
                self.assertEqual(sigindex.HELP_RLC(), result)
                self.assertEqual(sigindex.HELP_RLC(1, "ignored", None), result)


class HotKeys(AccessorTest):
    def used(self):
        return [entry for entry in run_time.hot_keys() if entry != (0, 0)]

    def test_an_unbound_key_reads_zero_and_changes_nothing(self):
        run_time.bind_hot_key(28, 5)
        self.assertEqual(sigindex.HELP_KEY(-9), 0)
        self.assertEqual(self.used(), [(28, 5)])

    def test_a_bound_key_is_replaced_in_place(self):
        for key, proc in [(10, 1), (20, 2), (30, 3)]:
            run_time.bind_hot_key(key, proc)
        run_time.unbind_hot_key(10)
        self.assertEqual(sigindex.HELP_KEY(30, 333), 3)
        self.assertEqual(sigindex.HELP_KEY(-40, 70000), 0)  # bound in the first free entry
        self.assertEqual(run_time.hot_keys()[:4], [(20, 2), (30, 333), (-40, 70000), (0, 0)])
        self.assertEqual(sigindex.HELP_KEY(-40), 70000)

    def test_a_binding_to_zero_keeps_the_key(self):
        run_time.bind_hot_key(-1, 55)
        self.assertEqual(sigindex.HELP_KEY(-1, 0), 55)
        self.assertEqual(run_time.hot_keys()[0], (-1, 0))
        self.assertEqual(sigindex.HELP_KEY(-1), 0)

    def test_a_full_table_takes_no_new_key(self):
        for key in range(1, 34):
            self.assertTrue(run_time.bind_hot_key(key, key * 10))
        before = run_time.hot_keys()
        self.assertEqual(sigindex.HELP_KEY(100, 1), 0)
        self.assertEqual(run_time.hot_keys(), before)
        self.assertEqual(sigindex.HELP_KEY(33, 7), 330)
        self.assertEqual(run_time.hot_keys()[32], (33, 7))

    def test_three_parameters_only_read(self):
        run_time.bind_hot_key(7, 70)
        before = run_time.hot_keys()
        self.assertEqual(sigindex.HELP_KEY(7, 1, 2), 70)
        self.assertEqual(sigindex.HELP_KEY(8, 1, 2), 0)
        self.assertEqual(run_time.hot_keys(), before)

    def test_key_zero_stores_in_the_first_free_entry_which_stays_free(self):
        run_time.bind_hot_key(1, 10)
        self.assertEqual(sigindex.HELP_KEY(0, 77), 0)
        self.assertEqual(run_time.hot_keys()[:3], [(1, 10), (0, 77), (0, 0)])
        self.assertEqual(sigindex.HELP_KEY(0), 77)
        self.assertEqual(sigindex.HELP_KEY(), 77)  # no parameter reads key 0
        self.assertTrue(run_time.bind_hot_key(2, 20))  # the run time takes the entry
        self.assertEqual(run_time.hot_keys()[:3], [(1, 10), (2, 20), (0, 0)])

    def test_keys_and_procedures_are_cut_like_every_number(self):
        run_time.bind_hot_key(28, 1)
        self.assertEqual(sigindex.HELP_KEY(65536 + 28, 2**32 + 5), 1)
        self.assertEqual(run_time.hot_keys()[0], (28, 5))
        self.assertEqual(sigindex.HELP_KEY(28.9), 5)  # the fraction is dropped


if __name__ == "__main__":
    unittest.main()
