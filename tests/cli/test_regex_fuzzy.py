"""Regular expressions (--match regex, -e) against ripgrep, and approximate
queries (--fuzzy K) against tre-agrep, on the bundled sample and on a seeded
generated corpus; the index serving a regular expression (--time's
candidates); --sort distance, JSON distance, colour and -o of approximate
matches; the refusals.

Where RE2 and ripgrep's engine differ the tables keep clear of it: RE2's \\w,
\\d, \\s and \\b are ASCII while rg's are Unicode, so the patterns use \\pL,
\\p{Lu} and explicit classes instead. -w is ours (no letter, mark, number or
connector on either side) and rg's (Unicode \\w) alike on the corpora, which
hold no letter-like numbers (Roman numerals, superscripts) where they could
part.

tre-agrep counts a line when a substring lies within K edits of the pattern,
as --fuzzy does, but it compares characters one by one (its -i folds each
character alone and it does not normalise), while --fuzzy compares the folded
texts, where "ß" is "ss": so "strasse" is 0 edits from "Straße" for us and 1
edit for tre-agrep (the UTF-8 case below). The table itself is ASCII, where
the definitions coincide. ugrep's -Z is not used: it keeps the pattern's first
character exact, so "hitby" is not within one edit of "whitby" for it.
"""

import json
import os
import random
import re
import shutil
import subprocess
import unittest

from cli_runner import CliTestCase, run

RG = shutil.which("rg")
TRE = shutil.which("tre-agrep")
SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cli", "demo",
                      "genealogy.txt")
SEED = 20240917

SURNAMES = ["Smith", "Smyth", "Smithson", "Jones", "Johnson", "Jonson", "Whitby", "Whitbey",
            "Brown", "Browne", "Taylor", "Tailor", "Thompson", "Tomson", "Hull", "Hullbridge",
            "Walker", "Wakler", "Robinson", "Robertson", "Wright", "Right", "Quarmby", "Zouch"]
UTF8_SURNAMES = ["Müller", "MÜLLER", "Muller", "Straße", "STRASSE", "Ørsted", "Łukasz",
                 "Øre", "Zoë", "Ελένη", "ΕΛΈΝΗ", "Москва", "МОСКВА", "Dvořák", "Ævar"]
GIVEN = ["John", "Mary", "Ann", "Mary-Ann", "William", "Elizabeth", "Thomas", "Sarah", "Éric"]
PLACES = ["Whitby, Yorkshire", "Hull", "York", "St Mary, Hull", "Halifax, Yorkshire",
          "Leeds", "Exeter, Devon", "Wilts", "Lancashire", "Hullbridge, Essex", "Yorkshire"]
EVENTS = ["Baptism", "Burial", "Marriage", "Birth", "Death", "Census"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def corpus(count, seed, utf8=True):
    """count genealogy-like lines: SURNAME, Given | Event | date | place, with
    now and then a bare name or place (for -x), mixed case, rare surnames
    (Quarmby, Zouch) one line in a thousand."""
    rng = random.Random(seed)
    surnames = SURNAMES + (UTF8_SURNAMES if utf8 else [])
    given = GIVEN if utf8 else GIVEN[:-1]
    lines = []
    for _ in range(count):
        roll = rng.random()
        name = rng.choice(surnames)
        while name in ("Quarmby", "Zouch") and rng.random() > 0.02:
            name = rng.choice(surnames)
        if roll < 0.3:
            name = name.upper()
        elif roll < 0.4:
            name = name.lower()
        if rng.random() < 0.05:
            lines.append(rng.choice([name, rng.choice(PLACES), rng.choice(given)]))
            continue
        date = f"{rng.randint(1, 28)} {rng.choice(MONTHS)} {rng.randint(1700, 1911)}"
        if rng.random() < 0.1:
            date = "abt " + str(rng.randint(1700, 1911))
        lines.append(f"{name}, {rng.choice(given)} | {rng.choice(EVENTS)} | {date} | "
                     f"{rng.choice(PLACES)} | p. {rng.randint(1, 300)}")
    return ("\n".join(lines) + "\n").encode()


def substring_distance(query, text):
    """The fewest edits that turn query into some substring of text (ASCII,
    case folded): the column minimum of Sellers' dynamic program."""
    query, text = query.lower(), text.lower()
    column = list(range(len(query) + 1))
    best = column[-1]
    for c in text:
        previous, column[0] = column[0], 0
        for i in range(1, len(query) + 1):
            previous, column[i] = column[i], min(column[i] + 1, column[i - 1] + 1,
                                                 previous + (query[i - 1] != c))
        best = min(best, column[-1])
    return best


def count_of(out):
    return int(out.decode().strip() or 0)


# Regular expressions, each searched with the options (our default folds
# case, as rg -i does) and compared with rg -c and the same options.
REGEXES = [
    "whitby|hull", "sm[iy]the?", "^smith", "shire$", "^[a-z]+,", "(ma)+ry", "jo(h?n)s(o|t)n",
    "t[ah]i?ylor", "wh.tby", "hull(bridge)?, essex", "\\pL+-\\pL+", "\\p{Lu}{4,}", "müll?er",
    "straße", "ørsted|łukasz", "москва", "ελένη", "[0-9]{4}", ".", "^.{0,12}$", "p\\. [12][0-9]$",
    "(?:abt|[0-9]{2}) [0-9]{4}", "y[a-z]*k", "(ba|bu)[a-z]+ \\|",
]
REGEX_CASES = (
    [([], [r]) for r in REGEXES]
    + [(["-s"], [r]) for r in ["Whitby|HULL", "\\p{Lu}\\p{Ll}+,", "^[A-Z]+,", "MÜLLER|Müller",
                              "Straße", "[0-9]{4}"]]
    + [(["-S"], [r]) for r in ["Whitby", "whitby", "\\Sitby", "\\p{Lu}{4}", "[[:upper:]]{4}"]]
    + [(["-w"], [r]) for r in ["hull", "sm[iy]th", "jon\\pL*", "mary", "[0-9]{2}"]]
    + [(["-x"], [r]) for r in ["hull|york", "[\\pL -]+", "mary(-ann)?", ".*yorkshire"]]
    + [(["-w", "-s"], ["Hull"]), (["-x", "-s"], ["MÜLLER|Øre"])]
    + [([], ["hull", "york"]), ([], ["^smith", "jones$", "[0-9]{4}"]),
       (["-w"], ["hull", "leeds"]), (["-x"], ["york", "hull"]), (["-s"], ["Zoë", "ΕΛΈΝΗ"])]
)


@unittest.skipIf(RG is None, "rg is not installed")
class RegexAgainstRipgrep(CliTestCase):
    def check(self, source, cases):
        self.sigindex("build", "--quiet", source)
        for options, patterns in cases:
            with self.subTest(options=options, patterns=patterns, seed=SEED):
                expressions = [a for p in patterns for a in ("-e", p)]
                code, out, err = run("search", "-c", *options, *expressions, source)
                rg_case = [] if any(o in ("-s", "-S") for o in options) else ["-i"]
                rg = subprocess.run([RG, "-c", *rg_case, *options, *expressions, source],
                                    capture_output=True)
                expected = count_of(rg.stdout)
                self.assertEqual((count_of(out), code), (expected, 0 if expected else 1), err)

    def test_bundled_sample(self):
        with open(SAMPLE, "rb") as f:
            self.check(self.write("genealogy.txt", f.read()), REGEX_CASES)

    def test_generated_corpus(self):
        self.check(self.write("corpus.txt", corpus(3000, SEED)), REGEX_CASES)

    def test_match_regex_takes_the_query_operand(self):
        source = self.write("names.txt", "Smith\nSmyth\nJones\n".encode())
        out, _ = self.sigindex("search", "-N", "--match", "regex", "sm[iy]th", source)
        self.assertEqual(out, b"Smith\nSmyth\n")
        # With -e every operand is a file, even the first.
        out, _ = self.sigindex("search", "-c", "-e", "jones", source, source)
        self.assertEqual(out, f"{source}:1\n{source}:1\n".encode())


class RegexServedByTheIndex(CliTestCase):
    RECORDS = 20000

    def timing(self, source, *args):
        code, _, err = run("search", "-c", "--time", *args, source)
        found = re.search(r"(\d+) matches of (\d+) candidates(.*) in [0-9.]+ ms", err)
        self.assertTrue(found, err)
        return int(found.group(1)), int(found.group(2)), found.group(3)

    def test_candidates_of_a_selective_literal_and_of_none(self):
        source = self.write("corpus.txt", corpus(self.RECORDS, SEED))
        self.sigindex("build", "--quiet", source)
        matches, candidates, how = self.timing(source, "-e", "quarm.y")
        self.assertGreater(matches, 0)
        self.assertGreaterEqual(candidates, matches)
        self.assertLess(candidates, self.RECORDS * 0.05)
        self.assertEqual(how, "")
        # Two alternatives the prefilter cannot join: two signature queries.
        matches, candidates, how = self.timing(source, "-e", "quarmby|zouch")
        self.assertLess(candidates, self.RECORDS * 0.05)
        self.assertEqual(how, " from 2 signature queries")
        # No literal every match holds: every entry is checked.
        for pattern in ["[0-9]{4}", "."]:
            matches, candidates, how = self.timing(source, "-e", pattern)
            self.assertEqual(candidates, self.RECORDS)
            self.assertEqual(how, " (no signature query: every entry checked)")


# (query, k): compared with tre-agrep -c -i -E k on an ASCII corpus.
FUZZY_CASES = [(q, k) for q in ["whitby", "smith", "thompson", "robinson", "hullbridge",
                                "yorkshire", "quarmby", "wakler", "jonson", "taylor"]
               for k in (0, 1, 2)]


@unittest.skipIf(TRE is None, "tre-agrep is not installed")
class FuzzyAgainstTreAgrep(CliTestCase):
    def tre_count(self, query, k, source):
        proc = subprocess.run([TRE, "-c", "-i", "-k", "-E", str(k), query, source],
                              capture_output=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
        return count_of(proc.stdout)

    def test_ascii_corpus(self):
        source = self.write("corpus.txt", corpus(4000, SEED, utf8=False))
        self.sigindex("build", "--quiet", source)
        for query, k in FUZZY_CASES:
            with self.subTest(query=query, k=k, seed=SEED):
                code, out, err = run("search", "-c", "--fuzzy", k, query, source)
                expected = self.tre_count(query, k, source)
                self.assertEqual((count_of(out), code), (expected, 0 if expected else 1), err)

    def test_folded_sharp_s_is_where_they_part(self):
        source = self.write("streets.txt", "Hauptstraße 4\nHAUPTSTRASSE 9\nHauptstrase\n".encode())
        code, out, err = run("search", "-c", "--fuzzy", 0, "strasse", source)
        self.assertEqual(count_of(out), 2, err)  # ß folds to ss: 0 edits
        self.assertEqual(self.tre_count("strasse", 0, source), 1)  # ß is one other character
        # One edit: "strase" for both; "straße" is two edits for tre-agrep.
        code, out, err = run("search", "-c", "--fuzzy", 1, "strasse", source)
        self.assertEqual(count_of(out), 3, err)
        self.assertEqual(self.tre_count("strasse", 1, source), 2)


class FuzzyOutput(CliTestCase):
    RECORDS = ["Whitby, Yorks", "witby", "WHITBY", "Whitbey Smith", "nothing here",
               "whtiby", "hull", "Whit by", "at whitbi and whitby"]

    def setUp(self):
        super().setUp()
        self.source = self.write("r.txt", ("\n".join(self.RECORDS) + "\n").encode())

    def matches(self, *args):
        out, _ = self.sigindex("search", "--json", *args, self.source)
        return [json.loads(line) for line in out.decode().splitlines()]

    def test_sort_distance_and_json_distance(self):
        for k in (1, 2):
            with self.subTest(k=k):
                expected = sorted((substring_distance("whitby", r), n)
                                  for n, r in enumerate(self.RECORDS, 1)
                                  if substring_distance("whitby", r) <= k)
                found = self.matches("--fuzzy", k, "--sort", "distance", "whitby")
                self.assertEqual([(m["distance"], m["entry"]) for m in found], expected)
                # Entry order by default, the same distances.
                found = self.matches("--fuzzy", k, "whitby")
                self.assertEqual([(m["distance"], m["entry"]) for m in found],
                                 sorted(expected, key=lambda e: e[1]))
        # -m keeps the matches of fewest edits.
        found = self.matches("--fuzzy", 2, "--sort", "distance", "-m", 3, "whitby")
        self.assertEqual([m["distance"] for m in found], [0, 0, 0])
        # An exact search has no distance member, and --sort distance leaves
        # its order alone.
        found = self.matches("--sort", "distance", "whit")
        self.assertEqual([m["entry"] for m in found], [1, 3, 4, 8, 9])
        self.assertTrue(all("distance" not in m for m in found))

    def test_colour_and_only_matching_show_the_matched_span(self):
        out, _ = self.sigindex("search", "--color", "always", "-N", "--fuzzy", 1, "whitby",
                               self.source)
        colored = re.compile(r"\x1b\[01;31m(.*?)\x1b\[m")
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), sum(substring_distance("whitby", r) <= 1 for r in self.RECORDS))
        for line in lines:
            spans = colored.findall(line)
            self.assertTrue(spans, line)
            record = colored.sub(r"\1", line)
            self.assertIn(record, self.RECORDS)
            for span in spans:
                self.assertLessEqual(edit_distance("whitby", span.lower()), 1, line)
        out, _ = self.sigindex("search", "-o", "-N", "--fuzzy", 0, "whitby", self.source)
        self.assertEqual(out.decode().lower().split(), ["whitby"] * 3)

    def test_several_files_and_words(self):
        other = self.write("s.txt", b"whitby\nwhitbyx\n")
        out, _ = self.sigindex("search", "-c", "-w", "--fuzzy", 0, "whitby", self.source, other)
        self.assertEqual(out.decode(), f"{self.source}:3\n{other}:1\n")


def edit_distance(a, b):
    """Levenshtein distance of whole strings."""
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (ca != cb))
    return row[-1]


class Refusals(CliTestCase):
    def test_option_combinations_are_refused_once(self):
        source = self.write("r.txt", b"whitby\n")
        for args, words in [
            (["--fuzzy", 9, "whitby"], "0 to 8"),
            (["--fuzzy", -1, "whitby"], "0 to 8"),
            (["--fuzzy", 1, "--match", "prefix", "whitby"], "--match prefix"),
            (["--fuzzy", 1, "--match", "regex", "whitby"], "regular expression"),
            (["--fuzzy", 1, "-x", "whitby"], "-x"),
            (["--fold-accents", "-e", "whitby"], "accents"),
            (["--fold-accents", "--match", "regex", "whitby"], "accents"),
            (["--match", "words", "-e", "whitby"], "--match words"),
            (["--fuzzy", 1, "--sort", "distance", "-C", 1, "whitby"], "-C"),
            (["-e", "whit(by"], "not valid"),
        ]:
            with self.subTest(args=args):
                code, out, err = run("search", *args, source, source)
                self.assertEqual((code, out), (2, b""), err)
                self.assertIn(words, err)
                self.assert_one_line_failure(err)
        self.assertFalse(os.path.exists(source + ".sigx"))  # refused before any build

    def test_ignore_case_on_an_index_without_folding(self):
        source = self.write("r.txt", b"Whitby\nwhitby\n")
        self.sigindex("build", "--quiet", "--no-fold", source)
        code, _, err = run("search", "-i", "-e", "whitby", source)
        self.assertEqual(code, 2, err)
        self.assertIn("--no-fold", err)
        out, _ = self.sigindex("search", "-c", "-e", "Whitby", source)
        self.assertEqual(out, b"1\n")  # case as written


if __name__ == "__main__":
    unittest.main()
