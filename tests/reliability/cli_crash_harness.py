#!/usr/bin/env python3
"""Crashes and concurrency for the sigindex command.

Builds (first builds, appends, rebuilds) and searches of one line file run in
several processes at once while the harness changes the source, now renaming
a new version over it, now appending lines to it in place; builds and
searches are killed with SIGKILL at random moments. The harness writes every
version of the source itself and knows each one's content hash (XXH3-64,
from the xxh3_of tool) and, for every query it asks, the number of matching
lines (by brute force). It checks:

- every search that exits 0 or 1 printed a count equal to the reference of
  the version its --time line names (`answered from N entries of source
  content hash H`): H is a version the harness wrote, one that was the
  source at some moment while the search ran, N its number of lines, and the
  exit code says whether the count is zero;
- every other exit of a search or build is 2 with one line on standard error
  (`sigindex: ...`), or the harness's own SIGKILL: a signal the harness did
  not send, any other code or a process that does not end is a failure; once
  a build has succeeded, no search finds the index or its map missing, and
  no run calls a file damaged (nothing here damages one);
- afterwards, with every writer stopped: one build succeeds, `sigindex check`
  passes, a search of every query equals the reference of the final source,
  and nothing but the source, the index and its map is left in the folder.

The choices (which process, which version, when to kill) come from one
seeded random source; the timing of processes does not, so a run with a
seed repeats its choices, not its interleaving. The seed is printed.

    cli_crash_harness.py --sigindex BIN --xxh3 BIN [--seed N] [--seconds S] [--runs N]

Exit 0 when nothing failed, 1 with the failures listed (the folder is kept).
"""

import argparse
import collections
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEFAULT_SEED = 20260715

# Words of the records, in mixed case, so that folding counts.
FIRST = [b"Ann", b"John", b"Mary", b"William", b"Elizabeth", b"Thomas", b"Jane", b"George"]
SURNAMES = [b"Smith", b"Brown", b"Jones", b"Taylor", b"Wilson", b"Walker", b"Whitby", b"Evans"]
PLACES = [b"Whitby", b"York", b"Leeds", b"Hull", b"Scarborough", b"Ripon", b"Selby", b"Malton"]

# (match type, query): a substring, a prefix and a suffix, words in any
# order, a query across a word boundary, and one character (every entry a
# candidate, each verified).
QUERIES = [
    ("substring", b"whitby"),
    ("substring", b"ann "),
    ("prefix", b"12"),
    ("suffix", b"of york"),
    ("words", b"smith whitby"),
    ("substring", b"y"),
]

# The note of a run that waits for a lock, before its outcome.
WAITING = re.compile(r"^sigindex: .*: waiting for (another build of this index|a lock held by another process)$")
# The note of a search that built or brought its index up to date first.
AUTO_BUILD = re.compile(r"^(indexed|updated) .*: .*entr(y|ies) \(.*\)$")

# Refusals that say the files are damaged or the engine out of step: nothing
# here damages a file, so each is a fault.
NEVER = re.compile(r"damaged|numbered an entry|not an index|not a source map|older format")

# How many builds and searches run at once.
BUILDERS = 2
SEARCHERS = 4
# A process that takes longer than this has hung.
PROCESS_TIMEOUT = 120.0


def fold(data):
    # Line texts are ASCII: folding a-z to A-Z is the engine's case folding,
    # and the 8-bit character mode leaves every byte as it is.
    return data.upper()


def matches(text, match, query):
    t, q = fold(text), fold(query)
    if match == "substring":
        return q in t
    if match == "prefix":
        return t.startswith(q)
    if match == "suffix":
        return t.endswith(q)
    if match == "words":
        return all(w in t for w in q.split(b" ") if w)
    raise ValueError(match)


def records_of(content):
    """The line texts of content, which always ends with a line feed."""
    if not content:
        return []
    return content[:-1].split(b"\n")


class Version:
    def __init__(self, content):
        records = records_of(content)
        self.lines = len(records)
        self.counts = {q: sum(1 for r in records if matches(r, *q)) for q in QUERIES}
        self.live = []  # [start, end] times at which it was the source; end None: still is


class Harness:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.root = tempfile.mkdtemp(prefix="sigindex-cli-crash-")
        self.data = os.path.join(self.root, "data")
        self.stage = os.path.join(self.root, "stage")
        os.mkdir(self.data)
        os.mkdir(self.stage)
        self.source = os.path.join(self.data, "records.txt")
        self.index = self.source + ".sigx"
        self.versions = {}  # content hash (16 hex digits) -> Version
        self.content = b""
        self.current = None  # the hash of the source as it stands
        self.builds = []  # running processes
        self.searches = []
        self.failures = []
        self.figures = collections.Counter()
        self.build_results = collections.Counter()
        self.refusals = collections.Counter()  # (build|search, message kind)
        # How long the last runs of each kind took, whose kill moments are
        # drawn from them.
        self.seconds = {"build": collections.deque([0.05], maxlen=50),
                        "search": collections.deque([0.02], maxlen=50)}
        self.built_at = None  # when a build was first seen to have succeeded
        self.next_line = 1

    # ----- the source

    def hash_of(self, path):
        out = subprocess.run([self.args.xxh3, path], capture_output=True, check=True, timeout=60)
        return out.stdout.decode().strip()

    def register(self, content, staged):
        """Knows content (written to staged) as a version before any process
        can see it; its hash."""
        h = self.hash_of(staged)
        if h not in self.versions:
            self.versions[h] = Version(content)
        return h

    def went_live(self, h, started):
        now = time.monotonic()
        if self.current is not None:
            self.versions[self.current].live[-1][1] = now
        self.versions[h].live.append([started, None])
        self.current = h

    def new_lines(self, count):
        out = []
        for _ in range(count):
            words = [self.rng.choice(FIRST), self.rng.choice(SURNAMES), b"of", self.rng.choice(PLACES)]
            words = [w.lower() if self.rng.random() < 0.3 else w for w in words]
            out.append(b"%d " % self.next_line + b" ".join(words) + b"\n")
            self.next_line += 1
        return b"".join(out)

    def line_count(self):
        r = self.rng.random()
        if r < 0.03:
            return self.rng.choice([0, 1])
        if r < 0.75:
            return self.rng.randint(2, 3000)
        if r < 0.93:
            return self.rng.randint(3000, 20000)
        return self.rng.randint(65536, 70000)  # searched on several threads

    def replace_source(self, content, kind):
        staged = os.path.join(self.stage, "next.txt")
        with open(staged, "wb") as f:
            f.write(content)
        h = self.register(content, staged)
        started = time.monotonic()
        os.rename(staged, self.source)
        self.went_live(h, started)
        self.content = content
        self.figures["source " + kind] += 1

    def append_to_source(self, added):
        grown = self.content + added
        staged = os.path.join(self.stage, "grown.txt")
        with open(staged, "wb") as f:
            f.write(grown)
        h = self.register(grown, staged)
        os.unlink(staged)
        started = time.monotonic()
        fd = os.open(self.source, os.O_WRONLY | os.O_APPEND)
        try:
            done = 0
            while done < len(added):
                done += os.write(fd, added[done:])
        finally:
            os.close(fd)
        self.went_live(h, started)
        self.content = grown
        self.figures["source appended in place"] += 1

    def change_source(self):
        lines = records_of(self.content)
        r = self.rng.random()
        if len(lines) > 100000:
            r = 0.99  # keeps the source of a size that builds fast
        if r < 0.40:
            self.append_to_source(self.new_lines(self.rng.randint(1, 2000)))
        elif r < 0.50:
            self.replace_source(self.content + self.new_lines(self.rng.randint(1, 500)),
                                "replaced by a grown copy")
        elif r < 0.60:
            self.replace_source(self.content, "replaced by an equal copy")
        elif r < 0.75 and lines:
            edited = list(lines)
            for _ in range(self.rng.randint(1, 5)):
                edited[self.rng.randrange(len(edited))] = self.new_lines(1)[:-1]
            self.replace_source(b"".join(l + b"\n" for l in edited), "replaced by an edit")
        elif r < 0.85 and lines:
            keep = self.rng.randrange(len(lines))
            self.replace_source(b"".join(l + b"\n" for l in lines[:keep]), "replaced by a shorter one")
        else:
            self.replace_source(self.new_lines(self.line_count()), "replaced afresh")

    # ----- processes

    def start(self, kind, argv, kill_share, query=None):
        # A moment within the time a run of its kind took lately.
        kill_at = None
        if self.rng.random() < kill_share:
            kill_at = self.rng.uniform(0, self.rng.choice(self.seconds[kind]))
        out = tempfile.TemporaryFile(dir=self.root)
        err = tempfile.TemporaryFile(dir=self.root)
        started = time.monotonic()
        proc = subprocess.Popen([self.args.sigindex, *argv], stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL)
        self.figures[kind + " started"] += 1
        return {"kind": kind, "argv": argv, "proc": proc, "out": out, "err": err,
                "started": started, "kill_at": None if kill_at is None else started + kill_at,
                "killed": False, "query": query}

    def start_build(self):
        argv = ["build", self.source, "--wait", str(self.rng.choice([0, 0.2, 1, 5]))]
        r = self.rng.random()
        if r < 0.10:
            argv.append("--rebuild")
        elif r < 0.20:
            argv += ["--size", str(self.rng.randint(1, 3))]  # a rebuild when it differs
        if self.rng.random() < 0.3:
            argv += ["--buffer", str(self.rng.choice([1, 4, 63]))]
        self.builds.append(self.start("build", argv, 0.6))

    def start_search(self):
        query = self.rng.choice(QUERIES)
        argv = ["search", "--count", "--time", "--match", query[0],
                "--wait", str(self.rng.choice([0, 0.5, 2]))]
        r = self.rng.random()
        if r < 0.15:
            argv.append("--shared")
        elif r < 0.6:
            argv += ["--threads", str(self.rng.choice([1, 2, 3, 8]))]
        argv += ["--", self.source, query[1]]
        self.searches.append(self.start("search", argv, 0.2, query))

    def fail(self, what, p, out=b"", err=""):
        self.failures.append(f"{what}: sigindex {' '.join(map(str, p['argv']))}\n"
                             f"    exit {p['proc'].returncode}, stdout {out[:200]!r}, stderr {err[:400]!r}")

    def message_kind(self, line):
        """A refusal's message without its paths and numbers."""
        text = line[len("sigindex: "):]
        text = text.replace(self.root, "ROOT")
        text = re.sub(r"ROOT[^\s'();,]*", "FILE", text)
        text = re.sub(r"\d+(\.\d+)?", "N", text)
        return text

    def finish(self, p):
        proc = p["proc"]
        p["out"].seek(0)
        p["err"].seek(0)
        out = p["out"].read()
        err = p["err"].read().decode("utf-8", "replace")
        p["out"].close()
        p["err"].close()
        code = proc.returncode
        ended = time.monotonic()
        if code == -signal.SIGKILL and p["killed"]:
            self.figures[p["kind"] + (" killed")] += 1
            return
        if code < 0:
            self.fail(f"ended by signal {-code}", p, out, err)
            return
        self.seconds[p["kind"]].append(ended - p["started"])
        if p["kind"] == "build":
            self.check_build(p, code, out, err)
        else:
            self.check_search(p, code, out, err, ended)

    def one_line_refusal(self, p, code, out, err):
        # A run that waits for a lock says so once before it goes on (or fails).
        # A search that builds its index first says so, then the build's
        # outcome may still be overtaken by a newer source.
        lines = [l for l in err.splitlines() if l.strip()]
        while len(lines) > 1 and (WAITING.match(lines[0]) or AUTO_BUILD.match(lines[0])):
            key = "waiting notes before a failure" if WAITING.match(lines[0]) else "automatic builds before a failure"
            self.figures[key] += 1
            lines = lines[1:]
        if code != 2 or len(lines) != 1 or not lines[0].startswith("sigindex: "):
            self.fail("not a one-line failure with exit 2", p, out, err)
            return None
        kind = self.message_kind(lines[0])
        self.refusals[(p["kind"], kind)] += 1
        if NEVER.search(kind):
            self.fail("refused for damage that nothing did", p, out, err)
        return kind

    def check_build(self, p, code, out, err):
        if code == 0:
            text = out.decode("utf-8", "replace")
            if text.startswith("built "):
                result = "built"
            elif text.startswith("appended "):
                result = "appended"
            elif text.startswith("rebuilt "):
                m = re.search(r"\(([^)]*)\)", text)
                result = "rebuilt (" + (m.group(1) if m else "?") + ")"
            elif " is up to date" in text:
                result = "up to date"
            else:
                self.fail("a build said none of built, appended, rebuilt, up to date", p, out, err)
                return
            self.build_results[result] += 1
            if self.built_at is None:
                self.built_at = time.monotonic()
            return
        self.one_line_refusal(p, code, out, err)

    def check_search(self, p, code, out, err, ended):
        if code in (0, 1):
            self.figures["searches checked"] += 1
            m = re.search(r"^answered from (\d+) entries of source content hash ([0-9a-f]{16})$", err, re.M)
            try:
                count = int(out)
            except ValueError:
                self.fail("the count is not a number", p, out, err)
                return
            if m is None:
                self.fail("no 'answered from' line", p, out, err)
                return
            entries, h = int(m.group(1)), m.group(2)
            version = self.versions.get(h)
            if version is None:
                self.fail(f"answered from a version the harness never wrote ({h})", p, out, err)
                return
            if not any(s <= ended and (e is None or e >= p["started"]) for s, e in version.live):
                self.fail(f"answered from version {h}, which was not the source while it ran", p, out, err)
            if entries != version.lines:
                self.fail(f"{entries} entries, but version {h} has {version.lines} lines", p, out, err)
            expected = version.counts[p["query"]]
            if count != expected:
                self.fail(f"counted {count}, the reference of version {h} is {expected}", p, out, err)
            if code != (0 if count > 0 else 1):
                self.fail("the exit code does not follow the count", p, out, err)
            return
        kind = self.one_line_refusal(p, code, out, err)
        after_a_build = self.built_at is not None and p["started"] > self.built_at
        if kind is not None and after_a_build and ("has no index" in kind or "has no source map" in kind):
            self.fail("after a build succeeded, the index or its map was missing", p, out, err)

    def reap(self, procs, now):
        still = []
        for p in procs:
            proc = p["proc"]
            if proc.poll() is None:
                if p["kill_at"] is not None and now >= p["kill_at"] and not p["killed"]:
                    proc.send_signal(signal.SIGKILL)
                    p["killed"] = True
                elif now - p["started"] > PROCESS_TIMEOUT:
                    proc.kill()
                    proc.wait()
                    self.fail("did not end (killed after the time-out)", p)
                    continue
                still.append(p)
            else:
                self.finish(p)
        return still

    # ----- the run

    def run(self):
        a = self.args
        print(f"[cli-crash] seed {a.seed}, {a.seconds} s, at most {a.runs or 'any number of'} runs, "
              f"folder {self.root}", flush=True)
        self.replace_source(self.new_lines(self.rng.randint(100, 3000)), "replaced afresh")
        end = time.monotonic() + a.seconds
        next_change = time.monotonic()
        runs = 0
        while True:
            now = time.monotonic()
            if now >= end or (a.runs and runs >= a.runs):
                break
            if now >= next_change:
                self.change_source()
                next_change = time.monotonic() + self.rng.expovariate(1 / 0.12)
            if len(self.builds) < BUILDERS and self.rng.random() < 0.1:
                self.start_build()
                runs += 1
            if len(self.searches) < SEARCHERS:
                self.start_search()
                runs += 1
            self.builds = self.reap(self.builds, now)
            self.searches = self.reap(self.searches, now)
            time.sleep(0.002)
        # Every writer stops; the running processes end on their own.
        while self.builds or self.searches:
            now = time.monotonic()
            self.builds = self.reap(self.builds, now)
            self.searches = self.reap(self.searches, now)
            time.sleep(0.005)
        self.final_checks()
        return self.report()

    def final_checks(self):
        run = lambda *argv: subprocess.run([self.args.sigindex, *argv], capture_output=True,
                                           timeout=PROCESS_TIMEOUT)
        final = run("build", self.source)
        if final.returncode != 0:
            self.failures.append(f"the final build failed: exit {final.returncode}, {final.stderr!r}")
            return
        check = run("check", self.index)
        if check.returncode != 0:
            self.failures.append(f"check failed after the final build: exit {check.returncode}, "
                                 f"{check.stdout!r} {check.stderr!r}")
        version = self.versions[self.current]
        for query in QUERIES:
            s = run("search", "--count", "--time", "--match", query[0], "--", self.source, query[1])
            err = s.stderr.decode("utf-8", "replace")
            want = f"answered from {version.lines} entries of source content hash {self.current}"
            counted = s.stdout.strip()
            if s.returncode not in (0, 1) or counted != b"%d" % version.counts[query] or want not in err:
                self.failures.append(f"the final search for {query} gave exit {s.returncode}, "
                                     f"{s.stdout!r}, {err!r}; expected {version.counts[query]} and {want!r}")
            self.figures["final searches checked"] += 1
        left = sorted(set(os.listdir(self.data)) - {"records.txt", "records.txt.sigx", "records.txt.sigx.map",
                                                   "records.txt.sigx.slices", "records.txt.sigx.grams"})
        if left:
            self.failures.append(f"left in the folder after the final build: {left}")

    def report(self):
        f = self.figures
        print(f"[cli-crash] seed {self.args.seed}: {f['build started'] + f['search started']} runs: "
              f"{f['build started']} builds ({f['build killed']} killed), "
              f"{f['search started']} searches ({f['search killed']} killed, "
              f"{f['searches checked']} counts checked); {len(self.versions)} source versions; "
              f"{f['waiting notes before a failure']} refusals after a note that the run waited, "
              f"{f['automatic builds before a failure']} after a search's own build; "
              f"{f['final searches checked']} final searches", flush=True)
        print("[cli-crash] source: " + ", ".join(f"{k[len('source '):]} {v}" for k, v in sorted(f.items())
                                                 if k.startswith("source ")))
        print("[cli-crash] builds that succeeded: " + ", ".join(f"{k} {v}" for k, v in
                                                                sorted(self.build_results.items())))
        for (kind, message), n in sorted(self.refusals.items(), key=lambda kv: -kv[1]):
            print(f"[cli-crash] {kind} refused {n}x: {message}")
        if self.failures:
            print(f"[cli-crash] {len(self.failures)} failures (seed {self.args.seed}; folder kept: "
                  f"{self.root}):")
            for line in self.failures[:30]:
                print("  " + line)
            return 1
        print(f"[cli-crash] no failures (seed {self.args.seed})")
        shutil.rmtree(self.root, ignore_errors=True)
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sigindex", required=True, help="the built sigindex command")
    parser.add_argument("--xxh3", required=True, help="the built xxh3_of tool")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--seconds", type=float, default=25.0, help="how long processes are started")
    parser.add_argument("--runs", type=int, default=0, help="stop after this many processes (0: no limit)")
    args = parser.parse_args()
    return Harness(args).run()


if __name__ == "__main__":
    sys.exit(main())
