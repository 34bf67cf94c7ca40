"""--shared: several processes on one index, and a lock that another process
holds, retried for a bounded time and then reported."""

import fcntl
import os
import subprocess
import threading
import time
import unittest

from cli_runner import BINARY, CliTestCase


class Shared(CliTestCase):
    def setUp(self):
        super().setUp()
        self.index = self.path("shared.sigx")
        self.sigindex("create", self.index)

    def hold_header_lock(self):
        """Takes a write lock on the header region (bytes 0 to 511) from this
        process, as another workstation's add would hold it."""
        fd = os.open(self.index, os.O_RDWR)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 512, 0, os.SEEK_SET)
        return fd

    def test_lock_held_too_long_is_reported_after_the_wait(self):
        fd = self.hold_header_lock()
        try:
            start = time.monotonic()
            _, err = self.sigindex("add", "--shared", "--wait", "0.4", self.index, "whitby", expect=2)
            waited = time.monotonic() - start
        finally:
            os.close(fd)
        lines = err.strip().splitlines()
        self.assertEqual(lines[0], f"sigindex: {self.index}: waiting for a lock held by another process")
        self.assertIn(self.index, lines[-1])
        self.assertIn("a lock could not be taken", lines[-1])
        self.assertIn("(code -20)", lines[-1])
        self.assertIn("still held after waiting 0.4 s", lines[-1])
        self.assertGreaterEqual(waited, 0.4)
        self.assertEqual(os.path.getsize(self.index), 512)

    def test_lock_released_during_the_wait_lets_the_add_through(self):
        fd = self.hold_header_lock()
        threading.Timer(0.5, os.close, args=(fd,)).start()
        out, err = self.sigindex("add", "--shared", "--wait", "10", self.index, "whitby")
        self.assertEqual(out, b"1\n")
        self.assertIn("waiting for a lock", err)
        out, _ = self.sigindex("candidates", "--shared", self.index, "whitby")
        self.assertEqual(out, b"1\n")

    def test_processes_adding_at_once_get_distinct_numbers(self):
        workers, each = 4, 15
        procs = [subprocess.Popen([BINARY, "add", "--shared", "--wait", "30", self.index,
                                   *[f"worker{w} text{i}" for i in range(each)]],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for w in range(workers)]
        numbers = []
        for p in procs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            numbers += [int(x) for x in out.split()]
        self.assertEqual(sorted(numbers), list(range(1, workers * each + 1)))
        self.assertEqual(os.path.getsize(self.index), 512 + 32 * workers * each)
        with open(self.index, "rb") as f:
            self.assertEqual(int.from_bytes(f.read(4), "little"), workers * each)


if __name__ == "__main__":
    unittest.main()
