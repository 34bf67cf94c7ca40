"""The gram filter a build keeps beside the index: the same matches with it
and without it for every kind of query, fewer candidates where the
signature is weak, rebuilt by an append, and never used when stale or
damaged."""

import os
import re
import struct
import unittest

from cli_runner import CliTestCase, crc32c, run

WORDS = ["smith", "jones", "whitby", "york", "mary", "baptism", "zola", "Ærø", "Straße",
         "Σοφία", "中文", "hepworth", "1843", "st. john", "upon", "avon"]


def timed(*args):
    # Without a build: a search run seconds after a build would settle the
    # map's identity, and that build would make a damaged filter afresh.
    code, out, err = run("search", "--no-build", "--time", *args)
    text = err if isinstance(err, str) else err.decode()
    found = re.search(r"(\d+) matches of (\d+) candidates", text)
    return code, out, text, (int(found.group(1)), int(found.group(2))) if found else None


SYLLABLES = ["ka", "zu", "lo", "xi", "pe", "qu", "vo", "ri", "ta", "ne", "jo", "wy", "fé", "gö"]


class GramFilter(CliTestCase):
    def corpus(self, count):
        """Common words, and on every line a rare one of three syllables."""
        lines = []
        for _ in range(count):
            words = [self.rng.choice(WORDS[: 4 + self.rng.randrange(len(WORDS) - 3)])
                     for _ in range(2 + self.rng.randrange(5))]
            words.insert(self.rng.randrange(len(words)),
                         "".join(self.rng.choice(SYLLABLES) for _ in range(3)))
            lines.append(" ".join(words) + " | %d" % self.rng.randrange(1800, 1900))
        return "\n".join(lines).encode() + b"\n"

    def test_every_kind_of_query_matches_alike_with_fewer_candidates(self):
        source = self.write("r.txt", self.corpus(6000))
        self.sigindex("build", "--quiet", source)
        self.assertTrue(os.path.exists(source + ".sigx.grams"))
        cases = [
            ["zol"], ["ZOLA"], ["hepworth"], ["Ærø"], ["straße"], ["STRASSE"], ["σοφία"], ["中文"],
            ["1843"], ["zzyzx"], ["st. john"], ["smith"], ["-w", "york"], ["-x", "mary zola | 1843"],
            ["--match", "prefix", "zola"], ["--match", "suffix", "| 1899"],
            ["--match", "words", "zola hepworth"], ["-s", "Zola"], ["--fold-accents", "aero"],
            ["-e", "zol[ao]"], ["-e", "hep(worth|xx)"], ["-e", "[0-9]{4}"], ["-e", "qq|zola"],
            ["--fuzzy", "1", "hepwort"], ["--fuzzy", "2", "zzyzx"],
            ["kazuri"], ["xiqu"], ["-w", "vofégö"], ["-i", "JOWYKA"], ["--match", "prefix", "pe"],
            ["--match", "words", "quvo 1843"], ["-e", "wy(ka|zu)lo"], ["-e", "gö[a-z]+"],
            ["-x", "-e", ".*tane.*"], ["--fuzzy", "1", "kazuro"],
        ]
        narrowed = 0
        for case in cases:
            with self.subTest(case=case):
                code, out, err, (m, c) = timed("-c", *case, source)
                code0, out0, err0, (m0, c0) = timed("-c", "--no-grams", *case, source)
                self.assertEqual((code, out), (code0, out0), err + err0)
                self.assertEqual(m, m0)
                self.assertLessEqual(c, c0, "the filter only takes candidates away")
                self.assertIn("no gram filter: the gram filter was not asked for", err0)
                if c < c0:
                    narrowed += 1
                    self.assertIn("the gram filter (%s.sigx.grams) left" % source, err)
        self.assertGreater(narrowed, 5)
        # A triple no record holds: no candidate, and no scan at all.
        code, out, err, (m, c) = timed("-c", "zzyzx", source)
        self.assertEqual((code, out, m, c), (1, b"0\n", 0, 0))
        self.assertIn("no signature scan", err)
        # An approximate query goes without it.
        _, _, err, _ = timed("-c", "--fuzzy", "1", "zola", source)
        self.assertIn("no gram filter: an approximate query", err)

    def test_an_append_rebuilds_it_and_a_stale_or_damaged_one_is_not_used(self):
        source = self.write("r.txt", self.corpus(3000))
        self.sigindex("build", "--quiet", source)
        grams = source + ".sigx.grams"
        with open(grams, "rb") as f:
            first = f.read()
        self.assertEqual(first[:8], b"siggrm1\0")
        self.assertEqual(struct.unpack_from("<I", first, 8)[0], 2)
        self.assertEqual(struct.unpack_from("<i", first, 16)[0], 3000)

        # New records with a word no record had: the rebuilt filter lists them.
        with open(source, "ab") as f:
            f.write(b"qwertz hepworth\nmary qwertz\n")
        out, _ = self.sigindex("build", source)
        self.assertIn(b"appended", out)
        with open(grams, "rb") as f:
            grown = f.read()
        self.assertEqual(struct.unpack_from("<i", grown, 16)[0], 3002)
        code, out, err, (m, c) = timed("-c", "qwertz", source)
        self.assertEqual((code, out, m), (0, b"2\n", 2), err)
        self.assertLessEqual(c, 2, err)

        # The filter of the index before the append: made from another state.
        with open(grams, "wb") as f:
            f.write(first)
        code, out, err, (m, c) = timed("-c", "qwertz", source)
        self.assertEqual((code, out), (0, b"2\n"), err)
        self.assertIn("was made from another state of the index", err)

        # Damaged in its lists: the query that reads them is left to the scan.
        damaged = bytearray(grown)
        dictionary = struct.unpack_from("<I", grown, 28)[0]
        lists = 512 + 8 * dictionary + 4
        for at in range(lists, len(grown) - 4 * 8, 997):
            damaged[at] ^= 0x21
        with open(grams, "wb") as f:
            f.write(bytes(damaged))
        for query in ("qwertz", "zola", "hepworth", "zzyzx"):
            code, out, err, _ = timed("-c", query, source)
            code0, out0, err0, _ = timed("-c", "--no-grams", query, source)
            self.assertEqual((code, out), (code0, out0), err)

        # Damaged in its header, or of version 1 (its lists in another
        # encoding) with its checksum right: refused at once, and an
        # up-to-date build writes again the filter it cannot use.
        damaged = bytearray(grown)
        damaged[30] ^= 1
        old = bytearray(grown)
        struct.pack_into("<I", old, 8, 1)
        struct.pack_into("<I", old, 508, crc32c(0, bytes(old[:508])))
        for what, spoilt in (("header", damaged), ("version 1", old)):
            with self.subTest(what):
                with open(grams, "wb") as f:
                    f.write(bytes(spoilt))
                code, out, err, _ = timed("-c", "qwertz", source)
                self.assertEqual((code, out), (0, b"2\n"), err)
                self.assertIn("is damaged or not a gram filter", err)
                out, _ = self.sigindex("build", source)
                self.assertIn(b"up to date", out)
                with open(grams, "rb") as f:
                    self.assertEqual(f.read(), grown)

        # Removed: the next build writes it again, and nothing else changes.
        os.remove(grams)
        out, _ = self.sigindex("build", source)
        self.assertIn(b"up to date", out)
        with open(grams, "rb") as f:
            self.assertEqual(f.read(), grown)


if __name__ == "__main__":
    unittest.main()
