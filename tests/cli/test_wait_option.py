"""--wait SECONDS: from 0 to 3600 in every subcommand that takes it. NaN (which
every range comparison lets through, and which waits for ever), infinities,
negative and absurdly large values are refused before anything is opened."""

import unittest

from cli_runner import CliTestCase, folder_digest


class WaitRange(CliTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.write("r.txt", b"SMITH whitby\nJONES york\n")
        self.sigindex("build", self.source)
        self.own = self.path("own.sigx")
        self.sigindex("create", self.own)
        self.sigindex("add", self.own, "whitby", "york")

    def commands(self, wait):
        """Every subcommand that takes --wait, with wait as its value."""
        return [
            ["build", "--wait", wait, self.source],
            ["search", "--wait", wait, self.source, "whitby"],
            ["add", "--wait", wait, self.own, "hull"],
            ["replace", "--wait", wait, self.own, "1", "whitby"],
            ["delete", "--wait", wait, self.own, "2"],
            ["candidates", "--wait", wait, self.own, "whitby"],
        ]

    def test_values_out_of_range_are_refused(self):
        for wait in ["nan", "NaN", "-nan", "inf", "-inf", "infinity", "-1", "-0.001", "3600.5",
                     "1e9", "1e400", "seconds", ""]:
            for args in self.commands(wait):
                with self.subTest(args=args):
                    before = folder_digest(self.dir)
                    _, err = self.sigindex(*args, expect=2)
                    self.assertIn("--wait", err)
                    self.assertEqual(folder_digest(self.dir), before)

    def test_values_in_range_are_taken(self):
        for wait in ["0", "0.25", "3600", "1e-400"]:
            self.sigindex("create", "--force", self.own)
            self.sigindex("add", self.own, "whitby", "york")
            for args in self.commands(wait):
                with self.subTest(args=args):
                    # search and candidates find whitby (0); the others are done (0).
                    self.sigindex(*args)

    def test_the_range_is_in_the_help(self):
        out, _ = self.sigindex("add", "--help")
        self.assertIn(b"0 to 3600", out)


if __name__ == "__main__":
    unittest.main()
