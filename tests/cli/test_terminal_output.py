"""Records and file names printed to a terminal: their control characters are
shown escaped (\\r, \\x1b, \\x7f, \\xc2\\x9b ...), so that a record cannot write
over a line or set the window title. Piped, the output is byte for byte as
stored, and --json is the same either way. Run on a pseudo-terminal."""

import json
import os
import pty
import subprocess
import tty
import unittest

from cli_runner import BINARY, CliTestCase

# (record as stored, as shown on a terminal)
CASES = [
    (b"a\rFORGED whitby", b"a\\rFORGED whitby"),
    (b"b \x1b]0;title\x07 whitby", b"b \\x1b]0;title\\a whitby"),
    (b"c \x1b[2J\x1b[31m whitby", b"c \\x1b[2J\\x1b[31m whitby"),
    (b"d \x01\x08\x0b\x0c\x1f\x7f whitby", b"d \\x01\\b\\v\\f\\x1f\\x7f whitby"),
    # C1 controls in UTF-8 (U+009B CSI, U+0085), and a lone CSI byte.
    (b"e \xc2\x9b2J \xc2\x85 \x9b whitby", b"e \\xc2\\x9b2J \\xc2\\x85 \\x9b whitby"),
    # Tabs, other UTF-8 (U+00A0, U+00E9, the euro sign with its 0x82 byte)
    # and 8-bit bytes outside UTF-8 stay as they are.
    (b"f\tx \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xe9 whitby", b"f\tx \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xe9 whitby"),
]


def run_on_terminal(*args, env=None):
    """Runs sigindex with a pseudo-terminal (raw: no output processing) as its
    standard output; returns (exit code, what it wrote there, stderr). NO_COLOR
    is set unless env is given, so that the output has no colours."""
    if env is None:
        env = dict(os.environ, NO_COLOR="1")
    master, slave = pty.openpty()
    tty.setraw(slave)
    proc = subprocess.Popen([BINARY, *args], stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, env=env)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # EIO: every end of the terminal's other side is closed
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    err = proc.stderr.read().decode("utf-8", "replace")
    proc.stderr.close()
    return proc.wait(timeout=60), b"".join(chunks), err


class TerminalOutput(CliTestCase):
    def setUp(self):
        super().setUp()
        self.source = self.write("r.txt", b"\n".join(r for r, _ in CASES) + b"\n")
        self.sigindex("build", self.source)

    def test_records_escaped_on_a_terminal(self):
        code, out, err = run_on_terminal("search", self.source, "whitby")
        self.assertEqual(code, 0, err)
        expected = b"".join(b"%d:%s\n" % (n, shown) for n, (_, shown) in enumerate(CASES, 1))
        self.assertEqual(out, expected)

    def test_records_raw_through_a_pipe(self):
        out, _ = self.sigindex("search", self.source, "whitby")
        self.assertEqual(out, b"".join(b"%d:%s\n" % (n, r) for n, (r, _) in enumerate(CASES, 1)))

    def test_json_the_same_on_a_terminal(self):
        piped, _ = self.sigindex("search", "--json", self.source, "whitby")
        code, out, err = run_on_terminal("search", "--json", self.source, "whitby")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, piped)
        self.assertEqual([json.loads(l)["entry"] for l in out.splitlines()], list(range(1, len(CASES) + 1)))

    def test_file_names_escaped_on_a_terminal(self):
        own = self.path("own\r\x1b]0;x\x07.sigx")
        shown = own.encode().replace(b"\r", b"\\r").replace(b"\x1b", b"\\x1b").replace(b"\x07", b"\\a")
        code, out, err = run_on_terminal("create", own)
        self.assertEqual(code, 0, err)
        self.assertIn(b"created " + shown + b":", out)
        self.sigindex("add", own, "whitby")
        for args in (["check", own], ["info", own]):
            with self.subTest(args=args):
                code, out, err = run_on_terminal(*args)
                self.assertEqual(code, 0, err)
                self.assertIn(shown, out)
                self.assertNotIn(b"\r", out)
                self.assertNotIn(b"\x1b", out)
                piped, _ = self.sigindex(*args)
                self.assertIn(own.encode(), piped)

    def test_parallel_search_escapes_as_a_single_scan(self):
        records = [b"line %d whitby" % i + (b" \r\x1b[K" if i % 997 == 0 else b"") for i in range(70_000)]
        many = self.write("many.txt", b"\n".join(records) + b"\n")
        self.sigindex("build", "--quiet", many)
        outputs = []
        for threads in ("1", "2"):
            code, out, err = run_on_terminal("search", "--threads", threads, many, "whitby")
            self.assertEqual(code, 0, err)
            outputs.append(out)
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0].count(b"\\r\\x1b[K\n"), len(range(0, 70_000, 997)))
        self.assertNotIn(b"\r", outputs[0])
        self.assertEqual(outputs[0].count(b"\n"), 70_000)


if __name__ == "__main__":
    unittest.main()
