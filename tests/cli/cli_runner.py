"""Runs the built sigindex command on temporary files."""

import hashlib
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("SIGINDEX_BIN", "")


def run(*args, stdin=None, check_code=None):
    """Runs sigindex with args; returns (exit code, stdout bytes, stderr text)."""
    argv = [a if isinstance(a, (bytes, str)) else str(a) for a in args]
    proc = subprocess.run([BINARY, *argv], input=stdin, capture_output=True, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def crc32c(crc, data):
    """CRC-32C (reflected 0x82F63B78), continued from crc (0 to start)."""
    crc ^= 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def folder_digest(folder):
    """Names, sizes and content hashes of every file in folder."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def restamp_source_map(map_path, source, settled=True):
    """Writes the source's present identity (device, inode, size, modification
    and change times: bytes 24 to 63 of the map) into its source map, as if an
    edit had left them all as they were. Settled (flag bit 1 at byte 12
    cleared), the map says the identity was old when it was indexed, so a
    search trusts it and what it checks behind the identity is what stops
    it; unsettled, the map says the source may have been written to as it
    was read, so the search hashes the content again."""
    st = os.stat(source)
    with open(map_path, "r+b") as f:
        f.seek(12)
        flags = struct.unpack("<I", f.read(4))[0]
        f.seek(12)
        f.write(struct.pack("<I", flags & ~2 if settled else flags | 2))
        f.seek(24)
        f.write(struct.pack("<QQQqq", st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))


class CliTestCase(unittest.TestCase):
    """A test with its own temporary folder and a fixed-seed random source."""

    SEED = 20240611

    def setUp(self):
        if not BINARY or not os.path.exists(BINARY):
            self.fail("SIGINDEX_BIN must name the built sigindex command")
        self.dir = tempfile.mkdtemp(prefix="sigindex-cli-test-")
        self.rng = random.Random(self.SEED)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, piece=None):
        # In one write, or in writes of piece bytes: the page cache holds a
        # file written in small writes in small pages, and one written at
        # once in large runs of pages where the kernel can, which the search
        # reads in different ways.
        with open(self.path(name), "wb", buffering=0) as f:
            step = piece or max(len(data), 1)
            for at in range(0, len(data), step):
                f.write(data[at:at + step])
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def sigindex(self, *args, expect=0, stdin=None):
        code, out, err = run(*args, stdin=stdin)
        self.assertEqual(code, expect, f"sigindex {' '.join(map(str, args))}: exit {code}, stderr: {err}"
                         f" (seed {self.SEED})")
        return out, err

    def assert_one_line_failure(self, err, *names):
        lines = [l for l in err.splitlines() if l.strip()]
        self.assertEqual(len(lines), 1, f"expected one line on stderr, got: {err!r}")
        self.assertTrue(lines[0].startswith("sigindex: "), lines[0])
        for name in names:
            self.assertIn(name, lines[0])


def random_records(rng, count, extra_bytes=False):
    """Records made of a few genealogy words, mixed case, with now and then a
    tab, a carriage-return-like control byte or (extra_bytes) an 8-bit byte."""
    words = [b"Smith", b"SMITHSON", b"whitby", b"Whitby", b"York", b"yorkshire", b"Mary", b"mary-ann",
             b"baptism", b"Burial", b"p. 12", b"1843", b"St Mary", b"Hull", b"a", b"ab", b"the", b"other", b"end"]
    if extra_bytes:
        words += [b"\xc1BC", b"caf\xe9", b"Z\xfcrich", b"\x7fx", b"tab\there"]
    out = []
    for _ in range(count):
        parts = [rng.choice(words) for _ in range(rng.randint(0, 6))]
        sep = rng.choice([b" ", b" ", b" | ", b"\t", b", "])
        out.append(sep.join(parts))
    return out


def random_queries(rng, records, count):
    """Queries: pieces of records (so that some match), a few random ones, and
    some from which no signature bit can be derived."""
    out = [b"a", b"A", b"a b", b" ", b"h", b"\t"]
    for _ in range(count):
        text = rng.choice(records) if records else b"x"
        if not text:
            continue
        start = rng.randrange(len(text))
        length = rng.randint(1, 9)
        out.append(text[start:start + length])
    out += [b"zzq", b"SMITH", b"smith", b"yORK", b"whitby york", b"mary\tbaptism"]
    return [q for q in out if q and b"\0" not in q]
