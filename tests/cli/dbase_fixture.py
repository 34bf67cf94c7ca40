"""Small dBase III files for the tests, written byte by byte."""

import struct

FIELD_SEPARATOR = b" | "


def write_dbf(path, fields, rows, deleted=()):
    """fields: [(name, width)] of character fields (a width past 255 keeps its
    high byte where a number field keeps its decimal count); rows: lists of
    bytes values; deleted: 1-based record numbers marked deleted."""
    record_length = 1 + sum(width for _, width in fields)
    header_length = 32 + 32 * len(fields) + 1
    out = bytearray()
    out += struct.pack("<BBBBIHH20x", 0x03, 124, 1, 2, len(rows), header_length, record_length)
    for name, width in fields:
        out += struct.pack("<11sc4xH14x", name.encode(), b"C", width)
    out += b"\r"
    for n, row in enumerate(rows, start=1):
        out += b"*" if n in deleted else b" "
        for (_, width), value in zip(fields, row):
            out += value[:width].ljust(width, b" ")
    out += b"\x1a"
    with open(path, "wb") as f:
        f.write(out)


def dbf_text(row, chosen=None):
    """The text the command indexes for a row: the chosen fields' values
    without leading and trailing blanks, joined by " | "."""
    values = row if chosen is None else [row[i] for i in chosen]
    return FIELD_SEPARATOR.join(v.split(b"\0")[0].strip(b" ") for v in values)
