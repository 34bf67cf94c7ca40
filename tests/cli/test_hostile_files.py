"""Files the command reads, damaged on purpose: dBase headers that do not hold
together.
Each is refused with one line and exit status 2, never read as garbage and
never a crash."""

import os
import struct

from cli_runner import CliTestCase, folder_digest
from dbase_fixture import write_dbf

def patch(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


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
