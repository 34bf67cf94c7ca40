"""Building again: appending what a source gained, rebuilding when anything
else changed, and saying which; an appended index equals a fresh build."""

import os
import shutil
import subprocess
import unittest

from cli_runner import BINARY, CliTestCase, folder_digest, random_records
from dbase_fixture import dbf_text, write_dbf
from reference_match import expected_matches


class IncrementalBuild(CliTestCase):
    def index_bytes(self, source):
        with open(source + ".sigx", "rb") as f:
            return f.read()

    def fresh_copy_bytes(self, source):
        """The index a fresh build of the same source content makes."""
        name = "fresh-" + os.path.basename(source)
        with open(source, "rb") as f:
            copy = self.write(name, f.read())
        self.sigindex("build", "--quiet", copy)
        return self.index_bytes(copy)

    def assert_search(self, source, records, query, deleted=()):
        code_expected = expected_matches(records, query, "substring", deleted=deleted)
        out, _ = self.sigindex("search", source, query, expect=0 if code_expected else 1)
        self.assertEqual(out, b"".join(b"%d:%s\n" % m for m in code_expected))

    def test_line_file_cases(self):
        # (change to the source, what build must say)
        records = random_records(self.rng, 150)
        source = self.write("r.txt", b"\n".join(records) + b"\n")
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^built .*r\.txt\.sigx: 150 entries")

        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"is up to date: 150 entries")

        grown = random_records(self.rng, 40)
        with open(source, "ab") as f:
            f.write(b"\n".join(grown) + b"\n")
        records += grown
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^appended 40 entries to .* \(the source only grew\): 190 entries")
        self.assertEqual(self.index_bytes(source), self.fresh_copy_bytes(source))
        self.assert_search(source, records, b"whitby")

        # A record changed: rebuilt.
        data = self.read("r.txt").replace(b"Whitby", b"Wh1tby", 1)
        self.write("r.txt", data)
        records = data.split(b"\n")[:-1]
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^rebuilt .* \(records of the source changed\): 190 entries")
        self.assertEqual(self.index_bytes(source), self.fresh_copy_bytes(source))
        self.assert_search(source, records, b"wh1tby")

        # A shorter source: rebuilt.
        self.write("r.txt", b"\n".join(records[:10]) + b"\n")
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^rebuilt .*shorter.*: 10 entries")

        # A last line without a line feed that grows: rebuilt, not appended.
        self.write("r.txt", b"one\ntwo")
        self.sigindex("build", source)
        self.write("r.txt", b"one\ntwo whitby\nthree")
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^rebuilt .*last line.*: 3 entries")
        self.assert_search(source, [b"one", b"two whitby", b"three"], b"whitby")

        # Other settings: rebuilt with them; settings not given are kept.
        out, _ = self.sigindex("build", "--size", "3", source)
        self.assertRegex(out, rb"^rebuilt .*settings changed")
        with open(self.path("r.txt.sigx"), "rb") as f:
            header = f.read(18)
        self.assertEqual(int.from_bytes(header[4:8], "little"), 64)
        self.assertEqual(int.from_bytes(header[12:14], "little"), 1)
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"up to date")

        out, _ = self.sigindex("build", "--rebuild", source)
        self.assertRegex(out, rb"^rebuilt .*--rebuild")

    def test_touched_source_is_up_to_date_and_searchable(self):
        source = self.write("t.txt", b"alpha whitby\nbeta\n")
        self.sigindex("build", source)
        st = os.stat(source)
        os.utime(source, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))
        self.sigindex("search", "--no-build", source, "whitby", expect=2)  # changed identity: refused
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"up to date")
        out, _ = self.sigindex("search", source, "whitby")
        self.assertEqual(out, b"1:alpha whitby\n")

    def test_dbase_cases(self):
        fields = [("NAME", 10), ("PLACE", 10)]
        rows = [[b"SMITH", b"Whitby"], [b"JONES", b"York"], [b"BROWN", b"Whitby"]]
        source = self.path("p.dbf")
        write_dbf(source, fields, rows, deleted={2})
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^built .*: 3 entries \(1 deleted\)")

        rows += [[b"GREEN", b"Whitby"], [b"WHITE", b"York"]]
        write_dbf(source, fields, rows, deleted={2, 5})
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^appended 2 entries \(1 deleted\) .*: 5 entries")
        self.assertEqual(self.index_bytes(source), self.fresh_copy_bytes(source))
        records = [dbf_text(r) for r in rows]
        self.assert_search(source, records, b"york", deleted={2, 5})
        self.assert_search(source, records, b"whitby", deleted={2, 5})

        # Recalling a deleted record changes an old record: rebuilt.
        write_dbf(source, fields, rows, deleted={5})
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^rebuilt .*records of the dBase file changed")
        self.assert_search(source, records, b"york", deleted={5})

        # Other fields: rebuilt; without --fields the last build's are kept.
        out, _ = self.sigindex("build", "--fields", "PLACE", source)
        self.assertRegex(out, rb"^rebuilt .*other fields")
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"up to date")
        out, _ = self.sigindex("search", source, "jones", expect=1)

        # Another layout: rebuilt.
        write_dbf(source, [("NAME", 12), ("PLACE", 10)], rows)
        out, _ = self.sigindex("build", source)
        self.assertRegex(out, rb"^rebuilt .*fields of the dBase file changed")
        out, _ = self.sigindex("search", source, "jones", expect=1)  # still the field PLACE alone

    def test_a_failed_build_leaves_the_old_index(self):
        source = self.write("f.txt", b"whitby\n")
        self.sigindex("build", source)
        before = self.index_bytes(source)
        # Not a dBase file, though named as one: the rebuild fails, the index stays.
        _, err = self.sigindex("build", "--format", "dbf", source, expect=2)
        self.assert_one_line_failure(err, source, "malformed dBase")
        self.assertEqual(self.index_bytes(source), before)
        self.assertEqual(sorted(os.listdir(self.dir)), ["f.txt", "f.txt.sigx", "f.txt.sigx.grams", "f.txt.sigx.map", "f.txt.sigx.slices"])
        out, _ = self.sigindex("search", source, "whitby")
        self.assertEqual(out, b"1:whitby\n")

    def run_on_small_disk(self, disk, script, *args):
        """Runs the shell script with a private 1 MB tmpfs mounted on the new
        folder disk ($disk in the script, its arguments after it as $1...);
        skips the test where no private mount can be had."""
        if shutil.which("unshare") is None or shutil.which("mount") is None:
            self.skipTest("no unshare or mount here")
        os.mkdir(disk)
        script = 'disk=$1; shift; mount -t tmpfs -o size=1m tmpfs "$disk" || exit 99; ' + script
        proc = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                               "sh", disk, *args], capture_output=True, timeout=120)
        if proc.returncode == 99 or b"unshare failed" in proc.stderr:
            self.skipTest("no private tmpfs here: " + proc.stderr.decode(errors="replace"))
        return proc

    def test_a_build_that_runs_out_of_space_leaves_nothing_behind(self):
        # A build writes the index twice on the way (a block at a time, then
        # copied in large writes). On a file system with room for one copy,
        # the copy fails: the build says so and leaves no index, no map and
        # no temporary file. A later build where there is room succeeds.
        records = [b"record %d of whitby" % i for i in range(20000)]  # a 640 KB index
        source = self.write("f.txt", b"\n".join(records) + b"\n")
        disk = self.path("disk")
        index = os.path.join(disk, "f.sigx")
        proc = self.run_on_small_disk(disk, '"$@"; code=$?; ls -A "$disk"; exit $code',
                                      BINARY, "build", "--index", index, source)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assert_one_line_failure(proc.stderr.decode(), index, "No space left")
        self.assertEqual(proc.stdout, b"", "files left on the full disk")
        self.sigindex("build", "--quiet", "--index", index, source)
        out, _ = self.sigindex("search", "--count", "--index", index, source, "record 19999")
        self.assertEqual(out, b"1\n")

    def test_a_build_without_room_for_the_files_beside_the_index_says_so(self):
        # The index and its map are in place; the sliced copy and the gram
        # filter were removed and the disk then filled. A build writes them
        # again, cannot, and says so, one line each on standard error; it
        # succeeds, leaves no temporary file, and a search reads the index.
        source = self.write("f.txt", b"".join(b"record %d of whitby\n" % i for i in range(5000)))
        disk = self.path("disk")
        index = os.path.join(disk, "f.sigx")
        script = ('bin=$1; src=$2; "$bin" build --quiet --index "$disk/f.sigx" "$src" || exit 98; '
                  'rm "$disk/f.sigx.slices" "$disk/f.sigx.grams"; '
                  'dd if=/dev/zero of="$disk/filler" bs=4k 2>/dev/null; '
                  '"$bin" build --quiet --index "$disk/f.sigx" "$src"; code=$?; '
                  '"$bin" search --count --index "$disk/f.sigx" "$src" "record 4999" || exit 97; '
                  'ls -A "$disk"; exit $code')
        proc = self.run_on_small_disk(disk, script, BINARY, source)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        warnings = proc.stderr.decode().splitlines()
        self.assertEqual(len(warnings), 2, warnings)
        for warning, name in zip(warnings, ("f.sigx.slices", "f.sigx.grams")):
            self.assertTrue(warning.startswith("sigindex: warning: " + index + name[6:]), warning)
            self.assertIn("No space left on device", warning)
            self.assertTrue(warning.endswith("searches go without it"), warning)
        self.assertEqual(proc.stdout.split(), [b"1", b"f.sigx", b"f.sigx.map", b"filler"])

    def append_on_small_disk(self, first_lines, more_lines, *build_options):
        """Builds an index of first_lines records on the small disk, grows the
        source by more_lines, builds again; returns the second build's process
        and copies of the disk's files before and after it."""
        source = self.write("f.txt", b"".join(b"record %d of whitby\n" % i for i in range(first_lines)))
        more = self.write("more.txt", b"".join(b"later record %d of york\n" % i for i in range(more_lines)))
        before, after = self.path("before"), self.path("after")
        os.mkdir(before)
        os.mkdir(after)
        options = " ".join(build_options)
        script = ('bin=$1; src=$2; more=$3; before=$4; after=$5; '
                  f'"$bin" build --quiet {options} --index "$disk/f.sigx" "$src" || exit 98; '
                  'cp "$disk"/* "$before/" || exit 97; '
                  'cat "$more" >> "$src"; '
                  '"$bin" build --index "$disk/f.sigx" "$src"; code=$?; '
                  'cp "$disk"/* "$after/"; exit $code')
        proc = self.run_on_small_disk(self.path("disk"), script, BINARY, source, more, before, after)
        return proc, before, after

    def test_an_append_that_runs_out_of_space_is_taken_back(self):
        # The first build fits on the small disk; what the source gains next
        # (a 1.3 MB append) does not. The append fails part way through, and
        # the index, its map and its sliced copy are left byte for byte as
        # the first build wrote them, with nothing beside them.
        proc, before, after = self.append_on_small_disk(2000, 40000)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assert_one_line_failure(proc.stderr.decode(), os.path.join(self.path("disk"), "f.sigx"))
        self.assertEqual(sorted(os.listdir(before)), ["f.sigx", "f.sigx.grams", "f.sigx.map", "f.sigx.slices"])
        self.assertEqual(sorted(os.listdir(after)), ["f.sigx", "f.sigx.grams", "f.sigx.map", "f.sigx.slices"])
        self.assertEqual(folder_digest(after), folder_digest(before))

    def test_an_append_whose_map_cannot_be_written_is_taken_back(self):
        # The appended entries fit on the small disk (880 KB of index), the
        # new map beside the old one does not: the append is taken back, and
        # the index, its map and its sliced copy are left byte for byte as
        # they were.
        proc, before, after = self.append_on_small_disk(1000, 54000, "--size 1")
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assert_one_line_failure(proc.stderr.decode(), "No space left")
        self.assertEqual(sorted(os.listdir(after)), ["f.sigx", "f.sigx.grams", "f.sigx.map", "f.sigx.slices"])
        self.assertEqual(folder_digest(after), folder_digest(before))

    def test_progress_stays_quiet_when_not_a_terminal(self):
        source = self.write("big.txt", b"".join(b"record %d whitby\n" % i for i in range(200000)))
        out, err = self.sigindex("build", source)
        self.assertEqual(err, "")
        self.assertRegex(out, rb"200000 entries")


if __name__ == "__main__":
    unittest.main()
