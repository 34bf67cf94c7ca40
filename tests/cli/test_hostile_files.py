"""Files the command reads, damaged on purpose: a source map whose lengths and
offsets wrap the bounds checks, and dBase headers that do not hold together.
Each is refused with one line and exit status 2, never read as garbage and
never a crash."""

import os
import struct

from cli_runner import CliTestCase, folder_digest
from dbase_fixture import write_dbf

# The fixed part of a source map: the offsets of the fields changed here.
MAP_FLAGS = 12
MAP_UNSETTLED = 2  # the flag of an identity taken within seconds of the source's last change
MAP_RECORD_COUNT = 16
MAP_PATH_LENGTH = 88
MAP_FIELDS_LENGTH = 92
MAP_TABLE_OFFSET = 96
MAP_INDEX_IDENTITY = 104  # the device and inode of the index: a rebuild makes a new index
MAP_FIXED_BYTES = 120
WRAP = 2**64


def patch(data, offset, fmt, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, *values)
    return bytes(out)


class DamagedSourceMap(CliTestCase):
    LINES = 20  # 8 * (20 + 1) table bytes: more than the fixed part of a map

    def setUp(self):
        super().setUp()
        self.source = self.write("r.txt", b"".join(b"SMITH whitby %d\n" % n for n in range(self.LINES)))
        self.sigindex("build", "--quiet", self.source)
        self.index = self.source + ".sigx"
        self.map = self.index + ".map"
        with open(self.map, "rb") as f:
            self.good = f.read()
        (count,) = struct.unpack_from("<Q", self.good, MAP_RECORD_COUNT)
        self.assertEqual(count, self.LINES)

    def damaged_maps(self):
        """(what, map bytes): each passes a check written as offset + length <= size."""
        table = 8 * (self.LINES + 1)
        head = self.good[:MAP_FIXED_BYTES]
        no_names = patch(patch(head, MAP_PATH_LENGTH, "<I", 0), MAP_FIELDS_LENGTH, "<I", 0)
        size = len(self.good)
        return [
            # No names, the file cut to its fixed part, and a table offset
            # that ends the table at the end of the file once it wraps.
            ("table offset wraps to the file's end",
             patch(no_names, MAP_TABLE_OFFSET, "<Q", (MAP_FIXED_BYTES - table) % WRAP)),
            # A record count whose table of 8 * (count + 1) bytes wraps to 0,
            # with the table said to start at the file's end.
            ("table length wraps to 0",
             patch(patch(self.good, MAP_RECORD_COUNT, "<Q", 2**61 - 1), MAP_TABLE_OFFSET, "<Q", size)),
            # Lengths whose 32-bit sum wraps to a few bytes.
            ("name lengths wrap in 32 bits",
             patch(patch(self.good, MAP_PATH_LENGTH, "<I", 0xFFFFFFF8), MAP_FIELDS_LENGTH, "<I", 16)),
            ("table offset past the end", patch(self.good, MAP_TABLE_OFFSET, "<Q", size + 8)),
            ("table offset inside the names", patch(self.good, MAP_TABLE_OFFSET, "<Q", MAP_FIXED_BYTES)),
            ("table one offset short", self.good[:-8]),
            ("table offset not on an offset boundary", self.good + b"\0\0\0\0"),
        ]

    def index_identity(self):
        status = os.stat(self.index)
        return struct.pack("<QQ", status.st_dev, status.st_ino)

    def write_map(self, data):
        with open(self.map, "wb") as f:
            f.write(data)

    def test_search_info_and_check_refuse_a_damaged_map(self):
        for what, data in self.damaged_maps():
            self.write_map(data)
            for args in (["search", "--no-build", self.source, "whitby"],
                         ["search", "--no-build", "--count", self.source, "1"],
                         ["info", self.index], ["check", self.index], ["check", "--source", self.source, self.index]):
                with self.subTest(what=what, args=args):
                    before = folder_digest(self.dir)
                    out, err = self.sigindex(*args, expect=2)
                    self.assertEqual(out, b"")
                    self.assert_one_line_failure(err, self.map, "damaged source map")
                    self.assertEqual(folder_digest(self.dir), before)

    def test_build_replaces_a_damaged_map(self):
        for what, data in self.damaged_maps():
            with self.subTest(what=what):
                self.write_map(data)
                self.sigindex("build", "--quiet", self.source)
                rebuilt = self.read(self.map)
                identity = slice(MAP_INDEX_IDENTITY, MAP_INDEX_IDENTITY + 16)
                self.assertEqual(rebuilt[identity], self.index_identity())
                # The same map but for the index and whether the source's
                # identity had settled, which depends on when each build ran.
                def comparable(data):
                    flags = struct.unpack_from("<I", data, MAP_FLAGS)[0] & ~MAP_UNSETTLED
                    return patch(patch(data, MAP_INDEX_IDENTITY, "<QQ", 0, 0), MAP_FLAGS, "<I", flags)

                self.assertEqual(comparable(rebuilt), comparable(self.good))
                out, _ = self.sigindex("search", "--count", self.source, "whitby")
                self.assertEqual(out.strip(), b"%d" % self.LINES)


class DamagedDbaseHeader(CliTestCase):
    """dBase headers checked against themselves and the file before shapelib
    reads them: each damage here was read (as misaligned records, or as
    fields that are not there) before."""

    FIELDS = [("NAME", 8), ("PLACE", 8)]
    ROWS = [[b"SMITH", b"Whitby"], [b"JONES", b"York"], [b"BROWN", b"Hull"]]

    def setUp(self):
        super().setUp()
        self.good_path = self.path("good.dbf")
        write_dbf(self.good_path, self.FIELDS, self.ROWS)
        with open(self.good_path, "rb") as f:
            self.good = f.read()

    def damaged(self):
        g = self.good
        header = 32 + 32 * len(self.FIELDS) + 1
        terminator = header - 1
        second_field = 32 + 32
        return [
            # (what, bytes, words of the line)
            ("header length 65 with two fields", patch(g, 8, "<H", 65), "header length"),
            ("header length one descriptor longer", patch(g, 8, "<H", header + 32) + b" " * 32, "header length"),
            ("record length longer than its fields", patch(g, 10, "<H", 18) + b" " * 3, "record length"),
            ("record length shorter than its fields", patch(g, 10, "<H", 16), "record length"),
            ("no terminator after the descriptors", g[:terminator] + b" " + g[terminator + 1:], "terminator"),
            ("a field of length 0",
             patch(patch(g, second_field + 16, "<B", 0), 10, "<H", 9), "length 0"),
            ("header longer than the file", patch(g, 8, "<H", 0xFFE1), "header length"),
            ("cut inside the descriptors", g[:40], "field descriptors"),
            ("more records than the file holds", patch(g, 4, "<I", 4), "records"),
            ("record count that overflows 32 bits", patch(g, 4, "<I", 0xFFFFFFFF), "records"),
            # shapelib reads a character field's length from one byte, so a
            # field of 300 (44 + 256) bytes would be read as 44 bytes.
            ("a character field wider than 255 bytes", self.wide(), "record length"),
        ]

    def wide(self):
        path = self.path("wide.dbf")
        write_dbf(path, [("NOTE", 300), ("NAME", 8)], [[b"long note", b"SMITH"]])
        with open(path, "rb") as f:
            return f.read()

    def test_a_damaged_header_is_refused_by_every_reader(self):
        for what, data, words in self.damaged():
            path = self.write("bad.dbf", data)
            with self.subTest(what=what):
                for args in (["build", path], ["build", "--format", "dbf", path]):
                    before = folder_digest(self.dir)
                    _, err = self.sigindex(*args, expect=2)
                    self.assert_one_line_failure(err, path, "malformed dBase file", words)
                    self.assertEqual(folder_digest(self.dir), before)

    def test_the_well_formed_file_and_a_foxpro_backlink_are_read(self):
        # A Visual FoxPro table keeps 263 bytes after the terminator, within
        # its header length.
        header = 32 + 32 * len(self.FIELDS) + 1
        foxpro = bytearray(self.good[:header] + bytes(263) + self.good[header:])
        foxpro[0] = 0x30
        struct.pack_into("<H", foxpro, 8, header + 263)
        for name, data in (("good.dbf", self.good), ("foxpro.dbf", bytes(foxpro))):
            with self.subTest(name=name):
                path = self.write(name, data)
                self.sigindex("build", "--quiet", path)
                out, _ = self.sigindex("search", path, "york")
                self.assertEqual(out, b"2:JONES | York\n")
