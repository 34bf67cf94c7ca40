#!/usr/bin/env python3
"""Writes the seed corpora of the command's readers: source maps that the
command itself wrote (for the bundled sample and small line and dBase files)
into fuzz/corpus/source_map/, and dBase files (a short copy of the bundled
sample, and small generated ones, some of them damaged) into
fuzz/corpus/dbase_file/. Run it again after a change of the map format:

    fuzz/make_reader_seeds.py <built sigindex command> [<repository>]
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

root = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(root, "tests", "cli"))
from dbase_fixture import write_dbf  # noqa: E402

BINARY = os.path.abspath(sys.argv[1])
DEMO = os.path.join(root, "cli", "demo")


def patch(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def short_dbase(data, records):
    """The first records of a dBase file, its header saying so."""
    header, length = struct.unpack_from("<HH", data, 8)
    return patch(data[:header + records * length], 4, "<I", records) + b"\x1a"


def small_dbase_files(work):
    """(name, bytes) of small dBase files."""
    out = []

    def dbf(name, fields, rows, deleted=()):
        path = os.path.join(work, name)
        write_dbf(path, fields, rows, deleted)
        with open(path, "rb") as f:
            out.append((name, f.read()))
        return out[-1][1]

    two = dbf("two_fields.dbf", [("NAME", 8), ("PLACE", 8)],
              [[b"SMITH", b"Whitby"], [b"JONES", b"York"], [b"BROWN", b"Hull"]], deleted=(2,))
    dbf("one_field.dbf", [("N", 1)], [[b"a"]])
    dbf("no_records.dbf", [("NAME", 10)], [])
    dbf("nul_bytes.dbf", [("A", 4), ("B", 4)], [[b"ab\0c", b"\0\0xy"], [b"    ", b"1234"]])
    dbf("many_fields.dbf", [("F%d" % i, 1 + i % 5) for i in range(12)],
        [[b"%d" % (i * j) for i in range(12)] for j in range(4)])
    header = 32 + 32 * 2 + 1
    foxpro = bytearray(two[:header] + bytes(263) + two[header:])
    foxpro[0] = 0x30
    struct.pack_into("<H", foxpro, 8, header + 263)
    out.append(("foxpro_backlink.dbf", bytes(foxpro)))
    # Damaged: each refused by the header checks.
    out.append(("damaged_header_65.dbf", patch(two, 8, "<H", 65)))
    out.append(("damaged_no_terminator.dbf", two[:header - 1] + b" " + two[header:]))
    out.append(("damaged_record_length.dbf", patch(two, 10, "<H", 18)))
    out.append(("damaged_zero_field.dbf", patch(patch(two, 64 + 16, "<B", 0), 10, "<H", 9)))
    out.append(("damaged_records.dbf", patch(two, 4, "<I", 0xFFFFFFFF)))
    return out


def build_map(work, name, data, *options):
    source = os.path.join(work, name)
    with open(source, "wb") as f:
        f.write(data)
    subprocess.run([BINARY, "build", "--quiet", *options, source], check=True)
    with open(source + ".sigx.map", "rb") as f:
        return f.read()


def write_corpus(target, seeds):
    folder = os.path.join(root, "fuzz", "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    # A fixed folder, so that the paths inside the maps do not change from
    # one run to the next.
    work = os.path.join(tempfile.gettempdir(), "sigindex-reader-seeds")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(DEMO, "genealogy.txt"), "rb") as f:
        genealogy_txt = f.read()
    with open(os.path.join(DEMO, "genealogy.dbf"), "rb") as f:
        genealogy_dbf = f.read()
    # The whole sample (384 KB) would make every fuzzed input as long: its
    # first 20 records stand in for it, and its map for the whole.
    dbase = [("genealogy_20.dbf", short_dbase(genealogy_dbf, 20))] + small_dbase_files(work)
    write_corpus("dbase_file", dbase)

    lines = [
        ("genealogy.txt", genealogy_txt),
        ("genealogy_50.txt", b"".join(genealogy_txt.splitlines(keepends=True)[:50])),
        ("empty.txt", b""),
        ("one_line.txt", b"SMITH whitby"),
        ("blank_lines.txt", b"\n\n\n"),
        ("crlf.txt", b"SMITH whitby\r\nJONES york\r\n"),
        ("nul.txt", b"a\0b\nc\n"),
    ]
    maps = [(name + ".map", build_map(work, name, data)) for name, data in lines]
    for name, data in dbase:
        if not name.startswith("damaged"):
            maps.append((name + ".map", build_map(work, name, data)))
    maps.append(("genealogy.dbf.map", build_map(work, "genealogy.dbf", genealogy_dbf)))
    maps.append(("genealogy_fields.dbf.map",
                 build_map(work, "genealogy_fields.dbf", dbase[0][1], "--fields", "SURNAME,PLACE")))
    # The map whose table offset wraps: no names, cut to its fixed part.
    fifty = dict(maps)["genealogy_50.txt.map"]
    wrapped = patch(patch(fifty[:120], 88, "<I", 0), 92, "<I", 0)
    maps.append(("damaged_wrapping_offset.map", patch(wrapped, 96, "<Q", (120 - 8 * 51) % 2**64)))
    write_corpus("source_map", maps)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
