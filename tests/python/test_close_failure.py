"""An index whose close failed (-19) is closed for good: the engine freed its
handle, which the next index gets, so neither a second close nor the garbage
collector may close it again. Runs against the tests' build of the module,
whose file layer can be made to fail (sigindex._sigindex.testing)."""

import gc
import os
import tempfile
import unittest

import sigindex
from sigindex import Index

testing = getattr(sigindex._sigindex, "testing", None)


class CloseFailure(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(testing, "PYTHONPATH must name <build>/python/testing")
        self.dir = tempfile.TemporaryDirectory(prefix="sigindex-py-")
        self.addCleanup(self.dir.cleanup)

    def tearDown(self):
        self.assertEqual(testing.closes_to_fail(), 0)
        for handle in range(64):
            self.assertEqual(sigindex.CFTSCLOSE(handle), -18, f"handle {handle} left open")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    @staticmethod
    def close_explicitly(index):
        index.close()

    @staticmethod
    def close_by_with(index):
        with index:
            pass

    def test_the_handle_is_forgotten_and_never_closed_again(self):
        for close in (self.close_explicitly, self.close_by_with):
            with self.subTest(close=close.__name__):
                first = Index.create(self.path("first.idx"))
                first.add("first entry")
                handle = first.handle
                testing.fail_closes(1)
                with self.assertRaises(sigindex.Error) as caught:
                    close(first)
                self.assertEqual(caught.exception.code, -19)
                self.assertTrue(first.closed)
                self.assertIsNone(first.handle)
                with self.assertRaises(ValueError):
                    first.add("more")

                # The freed number goes to the next index.
                second = Index.create(self.path("second.idx"))
                self.assertEqual(second.handle, handle)
                first.close()  # a second close does nothing
                del first
                gc.collect()
                self.assertEqual(second.add("second entry"), 1)
                self.assertEqual(list(second.candidates("second")), [1])
                second.close()

    def test_a_close_failing_in_the_collector_is_quiet_and_frees_the_handle(self):
        index = Index.create(self.path("dropped.idx"))
        handle = index.handle
        testing.fail_closes(1)
        del index
        gc.collect()
        self.assertEqual(testing.closes_to_fail(), 0, "the collector closed the index")
        with Index.create(self.path("next.idx")) as again:
            self.assertEqual(again.handle, handle)
            self.assertEqual(again.add("x"), 1)


if __name__ == "__main__":
    unittest.main()
