"""Host memory that runs out while an index is created or opened: this host
gives the engine null, the engine answers -2 (-1 for create without a control
block), Python gets an Error, and the interpreter goes on with nothing left
open. Runs against the tests' build of the module (sigindex._sigindex.testing)."""

import os
import tempfile
import unittest

import sigindex
from sigindex import Index

testing = getattr(sigindex._sigindex, "testing", None)


class OutOfMemory(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(testing, "PYTHONPATH must name <build>/python/testing")
        self.dir = tempfile.TemporaryDirectory(prefix="sigindex-py-")
        self.addCleanup(self.dir.cleanup)
        self.addCleanup(testing.fail_host_allocations, 0)

    def tearDown(self):
        testing.fail_host_allocations(0)
        for handle in range(64):
            self.assertEqual(sigindex.CFTSCLOSE(handle), -18, f"handle {handle} left open")
        self.assertEqual(sigindex.run_time.memory_stats()["live_blocks"], 0)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def sweep(self, make, first_code):
        """Fails each host allocation of make() in turn, once and for good,
        until make() succeeds with no failure left to come."""
        for persist in (False, True):
            n = 1
            while True:
                with self.subTest(allocation=n, persist=persist):
                    testing.fail_host_allocations(n, persist)
                    try:
                        index = make()
                    except sigindex.Error as error:
                        self.assertEqual(error.code, first_code if n == 1 else -2)
                        self.assertEqual(sigindex.run_time.memory_stats()["live_blocks"], 0)
                        n += 1
                        continue
                    finally:
                        calls = testing.host_allocation_calls()
                    testing.fail_host_allocations(0)
                    self.assertLess(calls, n, "a failure was asked for and none came")
                    index.add("smith whitby")
                    index.close()
                    break
            self.assertGreater(n, 2, "create and open allocate more than once")

    def test_create_reports_memory_and_the_interpreter_goes_on(self):
        self.sweep(lambda: Index.create(self.path("people.idx")), -1)

    def test_open_reports_memory_and_the_interpreter_goes_on(self):
        path = self.path("people.idx")
        with Index.create(path) as index:
            index.add("brown york")
        self.sweep(lambda: Index.open(path, exclusive=True), -2)


if __name__ == "__main__":
    unittest.main()
