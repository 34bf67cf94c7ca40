"""A build, append or rebuild is one transaction: a second build waits for
the first or refuses having changed nothing, a search sees the old index and
map or the new ones, and a failed or killed build leaves everything as it
was (the next build takes back what a killed one left)."""

import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import threading
import time
import unittest

from cli_runner import BINARY, CliTestCase, folder_digest, restamp_source_map, run
from dbase_fixture import write_dbf


def hold_lock(path):
    """Locks path (made when missing) for writing as another build would: an
    open-file-description lock, which reading the file elsewhere in this
    process leaves in place. The descriptor, to be closed to release it."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))
    return fd


def hold_engine_sharing_lock(index):
    """Holds the index as another process's exclusive engine handle would
    (the sharing lock on the byte before the largest offset)."""
    fd = os.open(index, os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 2**63 - 2, os.SEEK_SET)
    return fd


def start(*args):
    return subprocess.Popen([BINARY, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class BuildTransaction(CliTestCase):
    def lines(self, name, count, word=b"whitby"):
        return self.write(name, b"".join(b"record %d of %s\n" % (i, word) for i in range(count)))

    def count(self, source, query, expect=0):
        out, _ = self.sigindex("search", "--count", source, query, expect=expect)
        return int(out)

    def pair_digest(self, source):
        return {k: v for k, v in folder_digest(self.dir).items() if k in (os.path.basename(source) + ".sigx", os.path.basename(source) + ".sigx.map")}

    def test_a_second_build_waits_for_the_first_or_refuses_having_changed_nothing(self):
        source = self.lines("s.txt", 1000)
        self.sigindex("build", "--quiet", source)
        with open(source, "ab") as f:
            f.write(b"".join(b"later %d of york\n" % i for i in range(5000)))
        fd = hold_lock(source + ".sigx.lock")
        before = folder_digest(self.dir)
        try:
            _, err = self.sigindex("build", "--wait", "0.2", source, expect=2)
            # The line that says it waits, then the failure.
            self.assert_one_line_failure(err.splitlines()[-1], source + ".sigx", "another build",
                                         "nothing was changed")
            self.assertEqual(folder_digest(self.dir), before)
            proc = start("build", "--wait", "60", source)
            self.assertIn("waiting for another build", proc.stderr.readline().decode())
        finally:
            os.close(fd)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertRegex(out, rb"^appended 5000 entries .*: 6000 entries")
        self.assertEqual(self.count(source, "york"), 5000)
        self.assertEqual(sorted(os.listdir(self.dir)), ["s.txt", "s.txt.sigx", "s.txt.sigx.grams", "s.txt.sigx.map", "s.txt.sigx.slices"])

    def test_a_source_renamed_over_during_a_build_is_never_answered_from_the_old_index(self):
        # The second version has the size, the modification time and the
        # first 64 KiB of the first; only a line past them differs.
        first = [b"record %05d of whitby" % i for i in range(6000)]
        source = self.write("r.txt", b"\n".join(first) + b"\n")
        self.sigindex("build", "--quiet", source)
        with open(source, "ab") as f:
            f.write(b"record 06000 of whitby\n")
        second = first[:5000] + [b"record 05000 of yorkxz"] + first[5001:] + [b"record 06000 of whitby"]
        other = self.write("other.txt", b"\n".join(second) + b"\n")
        self.assertEqual(os.path.getsize(other), os.path.getsize(source))
        st = os.stat(source)
        os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns))
        fd = hold_lock(source + ".sigx.lock")
        try:
            proc = start("build", "--wait", "60", source)
            self.assertIn("waiting for another build", proc.stderr.readline().decode())
            os.rename(other, source)
        finally:
            os.close(fd)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        code, out, err = run("search", "--no-build", "--count", source, "yorkx")
        self.assertTrue(code == 2 or (code == 0 and out == b"1\n"), (code, out, err))
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^rebuilt .*records of the source changed")
        self.assertEqual(self.count(source, "yorkx"), 1)

    def test_links_planted_at_temporary_names_are_never_written_through(self):
        source = self.lines("p.txt", 1000)
        index = source + ".sigx"
        self.sigindex("build", "--quiet", source)
        with open(source, "ab") as f:
            f.write(b"".join(b"later %d of york\n" % i for i in range(300)))
        victim = self.write("victim", b"keep me\n")
        fd = hold_engine_sharing_lock(index)
        try:
            proc = start("build", "--wait", "60", source)
            self.assertIn("waiting for a lock", proc.stderr.readline().decode())
            for name in ("%s.tmp-%d.blocks" % (index, proc.pid), "%s.map.tmp-%d" % (index, proc.pid),
                         "%s.tmp-%d" % (index, proc.pid)):
                os.symlink(victim, name)
        finally:
            os.close(fd)
        _, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(self.read("victim"), b"keep me\n")
        self.assertEqual(self.count(source, "york"), 300)
        # A rebuild over the same links writes through none of them either.
        self.sigindex("build", "--rebuild", "--quiet", source)
        self.assertEqual(self.read("victim"), b"keep me\n")
        self.assertEqual(self.count(source, "york"), 300)

    def test_a_source_changed_behind_its_identity_is_never_answered(self):
        # (how the new version gets its old look)
        base = [b"record %05d of whitby" % i for i in range(4000)]  # past 64 KiB
        edited = base[:3500] + [b"record 03500 of yorkxz"] + base[3501:]

        def in_place_then_touch_back(source):
            st = os.stat(source)
            with open(source, "r+b") as f:
                f.write(b"\n".join(edited) + b"\n")
            os.utime(source, ns=(st.st_atime_ns, st.st_mtime_ns))

        def copy_keeping_times(source):
            other = self.write("version2", b"\n".join(edited) + b"\n")
            st = os.stat(source)
            os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns))
            shutil.copy2(other, source)  # cp -p

        for change in (in_place_then_touch_back, copy_keeping_times):
            with self.subTest(change=change.__name__):
                source = self.write("c.txt", b"\n".join(base) + b"\n")
                self.sigindex("build", "--rebuild", "--quiet", source)
                self.assertEqual(self.count(source, "yorkx", expect=1), 0)
                change(source)
                _, err = self.sigindex("search", "--no-build", "--count", source, "yorkx", expect=2)
                self.assert_one_line_failure(err, source, "changed since the index was built")
                out, _ = self.sigindex("build", source)
                self.assertRegex(out, rb"^rebuilt .*records of the source changed")
                self.assertEqual(self.count(source, "yorkx"), 1)

    def test_a_source_indexed_while_it_may_have_been_written_is_hashed_again(self):
        # One long write in place sets the file's times when it begins and
        # goes on changing its bytes: a build that read it meanwhile holds a
        # mixture under the stamp the file keeps. The state such a build
        # leaves is made here by giving the map the new version's stamp: a
        # map whose stamp was taken within seconds of the file's last change
        # is marked unsettled, and a search then hashes the content again.
        def map_flags(source):
            with open(source + ".sigx.map", "rb") as f:
                return struct.unpack("<I", f.read(16)[12:16])[0]

        base = [b"record %05d of whitby" % i for i in range(3000)]
        edited = base[:2500] + [b"record 02500 of yorkxz"] + base[2501:]

        def lines(source, records):
            with open(source, "r+b") as f:
                f.write(b"\n".join(records) + b"\n")

        def dbase(source, records):
            other = self.path("other.dbf")
            write_dbf(other, [("NAME", 30)], [[r] for r in records])
            with open(other, "rb") as f, open(source, "r+b") as g:
                g.write(f.read())

        for name, write in (("w.txt", lines), ("w.dbf", dbase)):
            with self.subTest(source=name):
                source = self.path(name)
                open(source, "wb").close()
                write(source, base)
                self.sigindex("build", "--quiet", source)
                self.assertTrue(map_flags(source) & 2, "a fresh source's identity is unsettled")
                write(source, edited)
                restamp_source_map(source + ".sigx.map", source, settled=False)
                # Read without a build, the content no longer hashes as
                # indexed: the search fails rather than answer from the index.
                _, err = self.sigindex("search", "--no-build", "--count", source, "yorkx", expect=2)
                self.assert_one_line_failure(err, source, "changed while it was searched")
                # With a build, the search hashes first and rebuilds.
                code, out, err = run("search", "--count", source, "yorkx")
                self.assertEqual((code, out), (0, b"1\n"), err)
                self.assertIn("rebuilt (records of the", err)

        # Once the source's times lie far enough back, a search settles the
        # map (once: the next search leaves it alone), and the map is then
        # trusted as any other.
        source = self.path("w.txt")
        st = os.stat(source)
        time.sleep(max(0.0, max(st.st_mtime_ns, st.st_ctime_ns) / 1e9 + 3.2 - time.time()))
        # A map that cannot be settled (another build holds the lock) leaves
        # the search to answer from the index it has, checking the content
        # again: the right count, the map as it was, and a line that says so.
        fd = hold_lock(source + ".sigx.lock")
        try:
            out, err = self.sigindex("search", "--count", "--wait", "0", source, "yorkx")
        finally:
            os.close(fd)
        self.assertEqual(out, b"1\n")
        self.assertIn("the index is the source's, but its map was not updated", err)
        self.assertTrue(map_flags(source) & 2)
        self.assertEqual(self.count(source, "yorkx"), 1)
        self.assertFalse(map_flags(source) & 2)
        settled = os.stat(source + ".sigx.map")
        self.assertEqual(self.count(source, "whitby"), 2999)
        self.assertEqual(os.stat(source + ".sigx.map").st_ino, settled.st_ino)

    def test_searches_during_rebuilds_answer_from_the_old_or_the_new_pair(self):
        source = self.lines("b.txt", 30000)
        self.sigindex("build", "--quiet", source)
        stop = threading.Event()
        failures = []

        def rebuild():
            while not stop.is_set():
                code, _, err = run("build", "--rebuild", "--quiet", "--wait", "60", source)
                if code != 0:
                    failures.append(err)

        builder = threading.Thread(target=rebuild)
        builder.start()
        try:
            answers = [run("search", "--count", source, "record 2999") for _ in range(60)]
        finally:
            stop.set()
            builder.join()
        self.assertEqual(failures, [])
        for code, out, err in answers:
            self.assertEqual((code, out), (0, b"11\n"), err)

    def test_an_index_made_by_create_is_not_replaced_without_force(self):
        source = self.lines("t.txt", 10)
        own = self.path("own.sigx")
        self.sigindex("create", own)
        self.sigindex("add", own, "one", "two", "three")
        before = self.read("own.sigx")
        _, err = self.sigindex("build", "--index", own, source, expect=2)
        self.assert_one_line_failure(err, own, "--force")
        self.assertEqual(self.read("own.sigx"), before)
        self.assertFalse(os.path.exists(own + ".map"))
        out, _ = self.sigindex("build", "--force", "--index", own, source)
        self.assertRegex(out, rb"^rebuilt .*no source map.*: 10 entries")

    def test_what_a_killed_rebuild_left_is_removed_by_the_next_build(self):
        source = self.lines("k.txt", 400000)
        self.sigindex("build", "--quiet", source)
        before = self.pair_digest(source)
        proc = start("build", "--rebuild", source)
        prefix = "k.txt.sigx.tmp-"
        while proc.poll() is None and not any(n.startswith(prefix) for n in os.listdir(self.dir)):
            time.sleep(0.001)
        proc.kill()
        proc.communicate()
        if proc.returncode != -signal.SIGKILL:
            self.skipTest("the rebuild ended before it could be killed")
        self.assertTrue(any(n.startswith(prefix) for n in os.listdir(self.dir)), os.listdir(self.dir))
        self.assertEqual(self.pair_digest(source), before)
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"is up to date: 400000 entries")
        self.assertEqual(sorted(os.listdir(self.dir)), ["k.txt", "k.txt.sigx", "k.txt.sigx.grams", "k.txt.sigx.map", "k.txt.sigx.slices"])

    def test_the_map_a_killed_append_was_writing_is_removed_by_the_next_build(self):
        # An append (or a build that only takes the source's new identity)
        # writes its map beside the old one, as INDEX.map.tmp-XXXXXXXXXXXX,
        # and renames it into place; killed before the rename, it leaves that
        # file. Here one is left as such a build leaves it, and one by killing
        # an append while its map is on the way.
        source = self.lines("m.txt", 300000)
        self.sigindex("build", "--quiet", source)
        prefix = "m.txt.sigx.map.tmp-"
        self.write(prefix + "k1ll3dapp3nd", self.read("m.txt.sigx.map")[:100])
        with open(source, "ab") as f:
            f.write(b"".join(b"later %d of york\n" % i for i in range(300000)))
        proc = start("build", source)
        while proc.poll() is None and not any(n.startswith(prefix) and not n.endswith("k1ll3dapp3nd")
                                              for n in os.listdir(self.dir)):
            time.sleep(0.0005)
        proc.kill()
        proc.communicate()
        killed = proc.returncode == -signal.SIGKILL
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"appended 300000 entries" if killed else rb"is up to date")
        self.assertEqual(sorted(os.listdir(self.dir)), ["m.txt", "m.txt.sigx", "m.txt.sigx.grams", "m.txt.sigx.map", "m.txt.sigx.slices"])
        self.assertEqual(self.count(source, "york"), 300000)

    def test_entries_of_a_killed_append_are_never_searched_and_are_cut_off(self):
        # A killed append leaves entries beyond the map's count: here one
        # whose signature has every bit set, a candidate of every query.
        source = self.lines("a.txt", 100)
        index = source + ".sigx"
        self.sigindex("build", "--quiet", source)
        before = self.read("a.txt.sigx")
        sig_size = int.from_bytes(before[4:8], "little")
        with open(index, "r+b") as f:
            f.seek(0, os.SEEK_END)
            f.write(b"\x7f" + b"\xff" * (sig_size - 1))
            f.seek(0)
            f.write((101).to_bytes(4, "little"))
        self.assertEqual(self.count(source, "whitby"), 100)
        out, _ = self.sigindex("search", source, "record 99 ")
        self.assertEqual(out, b"100:record 99 of whitby\n")
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"is up to date: 100 entries")
        self.assertEqual(self.read("a.txt.sigx"), before)

    def test_batches_a_killed_append_wrote_behind_an_old_count_are_cut_off(self):
        # An append writes behind: a batch of signatures reaches the file
        # while the header keeps the old count until close. Killed before
        # that, it leaves whole signatures (and perhaps a torn one) beyond a
        # header count that still equals the map's.
        for whole, torn, grown in ((3, 0, True), (0, 5, True), (2, 7, True), (4, 0, False), (0, 9, False)):
            with self.subTest(whole=whole, torn=torn, grown=grown):
                source = self.lines("w.txt", 100)
                index = source + ".sigx"
                self.sigindex("build", "--quiet", "--rebuild", source)
                before = self.read("w.txt.sigx")
                sig_size = int.from_bytes(before[4:8], "little")
                with open(index, "ab") as f:
                    f.write(b"\x7f" + b"\xff" * (whole * sig_size + torn - 1))
                if grown:
                    with open(source, "ab") as f:
                        f.write(b"".join(b"later %d of york\n" % i for i in range(50)))
                out, _ = self.sigindex("build", source)
                if grown:
                    self.assertRegex(out, rb"^appended 50 entries")
                    self.assertEqual(os.path.getsize(index), len(before) + 50 * sig_size)
                    self.assertEqual(self.count(source, "york"), 50)
                    self.assertEqual(self.count(source, "whitby"), 100)
                else:
                    self.assertRegex(out, rb"is up to date: 100 entries")
                    self.assertEqual(self.read("w.txt.sigx"), before)

    def test_a_map_put_in_place_while_a_search_reads_it_is_never_called_damaged(self):
        # Two maps of different sizes, each whole, go in place by rename over
        # and over while searches run: a search reads one map or the other
        # (and may find the source not the one it describes), never a size
        # of one with the head of the other.
        source = self.lines("r.txt", 100)
        map_path = source + ".sigx.map"
        self.sigindex("build", "--quiet", source)
        small = self.write("small.map", self.read("r.txt.sigx.map"))
        with open(source, "ab") as f:
            f.write(b"".join(b"later %d of york\n" % i for i in range(2000)))
        self.sigindex("build", "--quiet", source)
        large = self.write("large.map", self.read("r.txt.sigx.map"))
        # Both as a build long after the source's last change writes them
        # (settled, so that a search trusts the one of the source's identity).
        # The searches build nothing: maps are put in place here without the
        # build lock, which no build does, and what a build does then is no
        # question of this test.
        for staged in (small, large):
            with open(staged, "r+b") as f:
                f.seek(12)
                flags = struct.unpack("<I", f.read(4))[0]
                f.seek(12)
                f.write(struct.pack("<I", flags & ~2))
        stop = threading.Event()

        def replace_maps():
            turn = 0
            while not stop.is_set():
                staged = map_path + ".staged"
                os.link((small, large)[turn % 2], staged)
                os.rename(staged, map_path)
                turn += 1

        thread = threading.Thread(target=replace_maps)
        thread.start()
        try:
            messages = [run("search", "--no-build", "--count", source, "york")[2]
                        for _ in range(300)]
        finally:
            stop.set()
            thread.join()
        self.assertEqual([m for m in messages if "damaged" in m], [])
        self.assertIn("", messages, "some searches read the large map and answered")

    def test_search_time_names_the_source_version_it_answered_from(self):
        def answered(source):
            _, err = self.sigindex("search", "--time", "--count", source, "whitby")
            found = re.search(r"answered from (\d+) entries of source content hash ([0-9a-f]{16})\n", err)
            self.assertIsNotNone(found, err)
            return int(found.group(1)), found.group(2)

        source = self.lines("v.txt", 50)
        self.sigindex("build", "--quiet", source)
        entries, first = answered(source)
        self.assertEqual(entries, 50)
        with open(source, "ab") as f:
            f.write(b"one more whitby\n")
        self.sigindex("build", "--quiet", source)
        entries, appended = answered(source)
        self.assertEqual(entries, 51)
        self.assertNotEqual(appended, first)
        # The hash is the content's: a fresh build of the same bytes gives it.
        copy = self.write("copy.txt", self.read("v.txt"))
        self.sigindex("build", "--quiet", copy)
        self.assertEqual(answered(copy), (51, appended))


if __name__ == "__main__":
    unittest.main()
