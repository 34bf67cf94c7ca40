"""Only a lock that another process holds is waited for. Under a limit of open
files (ulimit -n), a command that cannot open the index says the system's
reason at once and never that it waits for a lock: EMFILE is not a lock."""

import os
import resource
import subprocess
import unittest

from cli_runner import BINARY, CliTestCase

RECORDS = 70_000  # two slices of 32 Ki entries: a search on two threads


def limited(limit):
    """Runs in the child before the command: at most limit open files."""
    def set_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return set_limit


# The undefined-behaviour sanitizer tests whether memory can be read through a
# pipe of its own before it checks an object's type; with every descriptor
# taken it reports each new type as invalid and ends the program, so a
# sanitized build cannot run a command out of descriptors.
SANITIZED = os.environ.get("SIGINDEX_SANITIZED") == "1"


@unittest.skipIf(SANITIZED, "the sanitizers' runtime needs descriptors of its own")
class DescriptorLimit(CliTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.write("many.txt", b"".join(b"line %d whitby\n" % i for i in range(RECORDS)))
        self.sigindex("build", "--quiet", self.source)
        self.own = self.path("own.sigx")
        self.sigindex("create", self.own)
        self.sigindex("add", self.own, "whitby", *[f"york {n}" for n in range(2, 12)])

    def run_limited(self, limit, args):
        # A wait for a lock would last the hour that --wait allows: the
        # timeout catches it.
        proc = subprocess.run([BINARY, *args], capture_output=True, timeout=30,
                              preexec_fn=limited(limit))
        return proc.returncode, proc.stderr.decode("utf-8", "replace")

    def test_reason_said_at_once(self):
        # (limit, arguments, the file the line names): a search on two threads
        # needs a third descriptor of the index; check a second one beside
        # its examination.
        cases = [
            (5, ["search", "--wait", "3600", "--threads", "2", self.source, "whitby"], self.source + ".sigx"),
            (6, ["search", "--wait", "3600", "--threads", "2", self.source, "whitby"], self.source + ".sigx"),
            (4, ["check", "--no-source", self.own], self.own),
        ]
        for limit, args, name in cases:
            with self.subTest(args=args, limit=limit):
                code, err = self.run_limited(limit, args)
                self.assertEqual(code, 2, err)
                self.assert_one_line_failure(err, name, "Too many open files")
                self.assertNotIn("another process", err)

    def commands(self, limit):
        w = ["--wait", "3600"]
        return [
            ["search", *w, "--threads", "2", self.source, "whitby"],
            ["search", *w, "--shared", self.source, "whitby"],
            ["add", *w, self.own, "leeds"],
            ["add", *w, "--shared", self.own, "leeds"],
            ["replace", *w, "--shared", self.own, "1", "whitby"],
            ["delete", *w, "--shared", self.own, str(limit)],
            ["candidates", *w, self.own, "whitby"],
            ["candidates", *w, "--shared", self.own, "whitby"],
            ["check", "--no-source", self.own],
            ["check", self.source],
            ["info", self.own],
        ]

    def test_no_limit_makes_a_command_wait(self):
        # Below 4 the program's loader cannot open its libraries.
        for limit in range(4, 10):
            for args in self.commands(limit):
                with self.subTest(args=args, limit=limit):
                    code, err = self.run_limited(limit, args)
                    self.assertNotIn("waiting for a lock", err)
                    self.assertNotIn("another process", err)
                    if code == 2:
                        self.assert_one_line_failure(err, "Too many open files")
                    else:
                        self.assertEqual(err, "")


if __name__ == "__main__":
    unittest.main()
