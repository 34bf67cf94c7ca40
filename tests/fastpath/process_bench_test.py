"""bench/process-bench's table at a tiny size: its counts against rg's own,
and how it reports a command that counts wrongly. Its times mean nothing.

Environment: SIGINDEX_BIN (the command), SIGINDEX_CORPUS (the generator),
PROCESS_BENCH (the script).
"""
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

BENCH = os.environ["PROCESS_BENCH"]

# A stand-in for the sigindex command whose search options are in the newer
# form (QUERY FILE, -e PATTERN FILE, --fuzzy K) and which counts one match too
# many for "smith": the table must follow the form and report the difference.
FAKE = textwrap.dedent("""\
    #!/bin/sh
    # the fake sigindex command of process_bench_test
    if [ "$1" = build ]; then exit 0; fi
    if [ "$2" = --help ]; then
      echo "Usage: sigindex search [OPTIONS] query file..."
      echo "  -e,--regexp PATTERN   a regular expression"
      echo "  --fuzzy K             K edits"
      exit 0
    fi
    shift
    mode=literal k=0 time=0
    while [ $# -gt 2 ] || [ "${1#-}" != "$1" ]; do
      case $1 in
        --index) shift ;;
        --time) time=1 ;;
        --count) ;;
        -e) mode=regex ;;
        --fuzzy) mode=fuzzy; k=$2; shift ;;
        *) break ;;
      esac
      shift
    done
    query=$1 file=$2
    [ -f "$file" ] || { echo "not a file: $file" >&2; exit 2; }
    case $mode in
      literal) n=$(rg -F -i -c -e "$query" "$file") ;;
      regex) n=$(rg -i -c -e "$query" "$file") ;;
      fuzzy) n=$(ugrep -c -i -Z"$k" -e "$query" "$file") ;;
    esac
    n=${n:-0}
    [ "$query" = smith ] && n=$((n + 1))
    [ $time = 1 ] && echo "$n matches of $((n + 3)) candidates in 0.1 ms" >&2
    echo "$n"
    """)


def table_rows(text):
    """{(query, kind, other tool): matches cell} of the table's rows."""
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        if len(cells) >= 7 and cells[0].startswith("`"):
            query = re.match(r"`(.*?)`", cells[0]).group(1)
            rows[(query, cells[1], cells[4])] = cells[2]
    return rows


def rg_count(query, path):
    out = subprocess.run(["rg", "-F", "-i", "-c", "-e", query, path], capture_output=True,
                         text=True).stdout.strip()
    return int(out or 0)


class ProcessTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.lines = os.path.join(cls.dir.name, "records.txt")
        subprocess.run([os.environ["SIGINDEX_CORPUS"], "--records", "300", "--seed", "7",
                        "--lines", cls.lines], check=True)
        cls.queries = ["smith", "MAR", "st mary", "1843", "p. 3", "zzyzx", "o'"]
        cls.query_file = os.path.join(cls.dir.name, "queries.txt")
        with open(cls.query_file, "w", encoding="utf-8") as f:
            f.write("\n".join(cls.queries) + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def table(self, cli, *extra):
        return subprocess.run([sys.executable, BENCH, "table", "--cli", cli, "--file", self.lines,
                               "--queries", self.query_file, "--runs", "1", *extra],
                              capture_output=True, text=True)

    def test_counts_agree_with_rg(self):
        run = self.table(os.environ["SIGINDEX_BIN"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        rows = table_rows(run.stdout)
        for q in self.queries:
            with self.subTest(query=q):
                self.assertEqual(rows[(q, "substring", "rg")], f"{rg_count(q, self.lines):,}")
        self.assertRegex(run.stdout, r"\| substrings, sigindex / rg \| [0-9.]+ \| 7 \|")

    def test_a_wrong_count_and_the_newer_options(self):
        fake = os.path.join(self.dir.name, "fake-sigindex")
        with open(fake, "w", encoding="utf-8") as f:
            f.write(FAKE)
        os.chmod(fake, 0o755)
        run = self.table(fake, "--regex-fuzzy")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        rows = table_rows(run.stdout)
        smith = rg_count("smith", self.lines)
        self.assertEqual(rows[("smith", "substring", "rg")],
                         f"**differ**: sigindex {smith + 1:,}, rg {smith:,} (sigindex 1 more)")
        self.assertEqual(rows[("st mary", "substring", "rg")], f"{rg_count('st mary', self.lines):,}")
        kinds = [key[1] for key in rows]
        self.assertEqual(kinds.count("regex"), 3)
        # Each approximate query against both ugrep and tre-agrep; the fake
        # counts as ugrep does, so those rows agree.
        fuzzy = [key for key in rows if key[1].startswith("fuzzy")]
        self.assertEqual(len(fuzzy), 8)
        for key in fuzzy:
            if key[2] == "ugrep":
                self.assertNotIn("differ", rows[key], key)
        self.assertIn("candidates / records", run.stdout)
        self.assertNotIn("skipped", run.stdout)
        self.assertIn("DISAGREEMENT on 'smith'", run.stderr)


if __name__ == "__main__":
    unittest.main()
