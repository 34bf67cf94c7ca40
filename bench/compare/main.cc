// sigindex-compare: the benchmark of sigindex against what a user would pick
// instead, in one process and one run: the plain scan of texts in memory,
// SQLite's FTS5 with the trigram tokenizer, and (as whole processes) ripgrep
// against the sigindex command. Every query runs through every system in
// each run, interleaved; the report gives medians over the runs and the
// ratios to sigindex computed pair by pair within each run. Any disagreement
// between the systems' counts is printed and makes the exit code 1.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "bench/compare/fts5_runner.h"
#include "bench/compare/markdown_table.h"
#include "bench/compare/plain_scan.h"
#include "bench/compare/process_runner.h"
#include "bench/compare/query_set.h"
#include "bench/compare/sigindex_runner.h"
#include "bench/compare/statistics.h"
#include "bench/corpus/record_generator.h"
#include "sigindex/sigindex.h"

namespace sigindex::bench {
namespace {

// Filled by main from the command line. Comparison keeps a reference to it, so it must outlive the
// whole run.
struct Options {
  size_t records = 1000000;
  uint64_t seed = 1;
  int runs = 5;
  int build_runs = 3;
  int process_runs = 5;
  double min_seconds = 0.02;  // a timed measurement repeats its call for at least this long
  // The signature's length in bytes is 8 << size_code: code 1 gives 16, code 2 gives 32 and code 3
  // gives 64.
  int16_t size_code = 2;
  int16_t buffer_kb = 63;
  std::string workdir = "/tmp/sigindex-bench";
  std::string cli;  // the sigindex command; empty: look beside this program's build tree
  std::string rg = "rg";
  std::string markdown;  // where the report goes; empty: standard output
  std::string tsv;       // where the figures by query go as tab-separated values; empty: nowhere
  bool skip_fts5 = false;
  bool brief = false;  // only the short table of one signature size (implies no FTS5, no processes)
  bool skip_process = false;
};

// Disagreements are collected and all printed, then fail the run.
std::vector<std::string> g_disagreements;

// Printing at once puts the message beside the progress lines on stderr. The stored copy is what
// report_agreement lists and what makes finish return 1.
void disagree(const std::string &what) {
  std::fprintf(stderr, "DISAGREEMENT: %s\n", what.c_str());
  g_disagreements.push_back(what);
}

// Seconds per call of f: one call to warm up and size the repetitions, then
// enough calls to fill min_seconds.
template <typename F>
double time_per_call(F &&f, double min_seconds) {
  // The first call is left out of the result. With min_seconds 0.02 and a first call of 3 ms, the
  // call is repeated ceil(6.67) = 7 times. The floor of 1e-7 s keeps a call too quick for the
  // clock from dividing by zero, and the limit of 100000 then caps the 200000 repetitions it would
  // ask for.
  Stopwatch first;
  f();
  const double once = first.seconds();
  const int reps =
      static_cast<int>(std::clamp(std::ceil(min_seconds / std::max(once, 1e-7)), 1.0, 100000.0));
  Stopwatch watch;
  for (int i = 0; i < reps; ++i) f();
  // Divides by the repetitions made, so the loop's own small cost is part of the figure.
  return watch.seconds() / reps;
}

// Reads the index file after its header with the scan's block reads: the
// speed the scan would have if testing signatures cost nothing.
int64_t read_like_the_scan(const std::string &path, size_t block_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<unsigned char> buffer(block_bytes);
  int64_t total = 0;
  unsigned sum = 0;
  // The header is skipped so that total covers the signatures alone. compare_scan_with_read
  // subtracts the same 512 from the file size, so the two numbers must change together.
  if (lseek(fd, 512, SEEK_SET) == 512) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), block_bytes);
      if (n <= 0) break;
      total += n;
      // One byte of each block goes into the sum, which gives the loop a result that depends on
      // what was read without walking the block as the scan does.
      sum += buffer[0];
    }
  }
  ::close(fd);
  // Keeps the reads from being thought useless.
  asm volatile("" : : "r"(sum) : "memory");
  return total;
}

std::string regex_escape(const std::string &text) {
  // Puts a backslash before each character that has a meaning in a pattern, so that the text
  // matches itself: a.b(c becomes a\.b\(c. The anchors ^ and $ are added by rg_command after this,
  // or they would be escaped as well.
  std::string out;
  for (char ch : text) {
    if (std::string("\\.^$|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

std::string shell_quote(const std::string &text) {
  // Nothing is special to the shell between single quotes except the closing quote. An inner one
  // therefore ends the string, adds an escaped quote and opens a new string: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// ripgrep's command for a query: -F -i -c for a substring, an anchored
// pattern for a prefix or suffix, and a pipeline of one rg per word for all
// words (what a user of rg would type).
std::vector<std::string> rg_command(const Options &o, const BenchQuery &q,
                                    const std::string &file) {
  const std::string text = q.text;
  switch (q.type) {
    case SIGINDEX_MATCH_PREFIX:
      return {o.rg, "-i", "-c", "-e", "^" + regex_escape(text), file};
    case SIGINDEX_MATCH_SUFFIX:
      return {o.rg, "-i", "-c", "-e", regex_escape(text) + "$", file};
    case SIGINDEX_MATCH_ALL_WORDS: {
      // The words come from the same PlainQuery the plain scan uses, so both systems look for the
      // same words and their counts can be compared.
      const PlainQuery words(q.text, q.type);
      std::string pipeline;
      // The first rg reads the file, the later ones filter the lines piped to them, and the last
      // one counts. For "st john" this gives rg -F -i -e 'st' FILE | rg -F -i -c -e 'john'; a
      // single word is both first and last. This form passes through a shell, which is why the
      // program, the file and the words are quoted here and not in the other cases.
      for (size_t i = 0; i < words.words.size(); ++i) {
        if (i > 0) pipeline += " | ";
        pipeline += shell_quote(o.rg) + " -F -i";
        if (i + 1 == words.words.size()) pipeline += " -c";
        pipeline += " -e " + shell_quote(words.words[i]);
        if (i == 0) pipeline += " " + shell_quote(file);
      }
      return {"/bin/sh", "-c", pipeline};
    }
    default:
      return {o.rg, "-F", "-i", "-c", "-e", text, file};
  }
}

// Reads a file through once, so that its pages are in the page cache: on a
// machine that reclaims idle page cache, files the last runs read may have
// been dropped in part, and the next process would time the disk.
void read_through(const std::string &path) {
  // A file that cannot be opened is passed over in silence, so the caller can name index files
  // that may not be there.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(1 << 20);
  // The bytes themselves are not wanted, so each read overwrites the last one in the same buffer.
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

// Writes the texts one per line in writes of chunk bytes.
void write_lines(const std::string &path, const std::vector<std::string> &texts, size_t chunk) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string buffer;
  buffer.reserve(chunk);
  // Hands the buffer to write() and empties it. The loop goes on from where a short write stopped,
  // since write() may take fewer bytes than it was given.
  const auto write_out = [&] {
    for (size_t done = 0; done < buffer.size();) {
      const ssize_t n = write(fd, buffer.data() + done, buffer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    buffer.clear();
  };
  for (const std::string &t : texts) {
    // Going byte by byte lets a write end in the middle of a line, so that each one but the last
    // asks for exactly chunk bytes. The size of the writes is what this file is made to test, so
    // writing line by line would defeat it.
    for (char c : t) {
      buffer += c;
      if (buffer.size() == chunk) write_out();
    }
    // The last line gets its line end as well, which agrees with the one extra byte per text in
    // line_file_bytes.
    buffer += '\n';
    if (buffer.size() == chunk) write_out();
  }
  write_out();
  close(fd);
}

// A path given with --cli is returned as it is, without a look at the disk. Otherwise the command
// is sought from this program's own place, and an empty result makes compare_processes report that
// it was not measured.
std::string find_cli(const Options &o, const char *argv0) {
  if (!o.cli.empty()) return o.cli;
  // build/<preset>/bench/compare/sigindex-compare -> build/<preset>/cli/sigindex
  std::error_code ec;
  // The link names the running program even when it was started through PATH, where argv[0] may be
  // a bare name. argv[0] serves when the link cannot be read.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(std::filesystem::path(argv0), ec);
  if (ec) return "";
  // The first parent_path drops the program's name, the second drops compare and the third drops
  // bench, which leaves the preset's folder. Moving this program to another depth in the build
  // tree breaks the search.
  const auto candidate = self.parent_path().parent_path().parent_path() / "cli" / "sigindex";
  return std::filesystem::exists(candidate) ? candidate.string() : "";
}

// The times of one query, with one element a run in each vector. The ratio vectors divide times of
// the same run, so element r of each belongs to run r. The vectors that involve FTS5 stay empty
// when it is left out.
struct QueryTimes {
  std::vector<double> sig, sig_in_order, plain, fts5, sliced, grams;
  std::vector<double> sig_vs_plain, sig_vs_fts5, sliced_vs_sig, sliced_vs_fts5, grams_vs_sig,
      grams_vs_fts5;
};

std::vector<std::string> generate_texts(const Options &o) {
  std::fprintf(stderr, "generating %zu records (seed %llu)\n", o.records,
               static_cast<unsigned long long>(o.seed));
  return corpus::generate_records(o.records, o.seed);
}

// The bytes of the texts as a file of lines.
int64_t line_file_bytes(const std::vector<std::string> &texts) {
  int64_t bytes = 0;
  for (const std::string &t : texts) bytes += static_cast<int64_t>(t.size()) + 1;
  return bytes;
}

// What the phases of one run share: the corpus, the systems that hold it,
// the figures so far and the report as it grows.
struct Comparison {
  // Members are initialized in the order of their declaration below, not in the order of this
  // list. texts must therefore stay before text_bytes, store, sig and fts5, tag before the two
  // runners, and queries before the vectors sized by it. Generating the corpus happens here too,
  // so making a Comparison takes time and memory.
  explicit Comparison(const Options &options)
      : o(options),
        texts(generate_texts(options)),
        text_bytes(line_file_bytes(texts)),
        tag(std::to_string(options.records)),
        store(texts),
        sig(store, options.workdir + "/records-" + tag + ".idx", options.size_code,
            options.buffer_kb),
        fts5(texts, options.workdir + "/records-" + tag + ".fts5.db"),
        sig_bytes(8 << options.size_code),
        queries(query_set()),
        times(queries.size()),
        sig_counts(queries.size()),
        plain_counts(queries.size()),
        grams_candidates(queries.size()),
        fts5_counts(queries.size(), -1),
        fts5_match(queries.size(), -1),
        fts5_sql(queries.size()) {}

  // A row of the table of targets, which goes after the introduction.
  void target(const std::string &what, double figure, const std::string &goal, bool met) {
    // The goal is only text for the reader; met is worked out by the caller. A changed limit must
    // be changed in both, and in the table that repeats the goal.
    targets.row({what, ratio(figure), goal, met ? "yes" : "**no**"});
  }

  // A reference to the caller's options, not a copy.
  const Options &o;
  // Fts5Runner keeps a reference to this vector and binds its strings without copying them, so it
  // must neither change nor move while fts5 is in use.
  const std::vector<std::string> texts;
  const int64_t text_bytes;
  const std::string tag;  // the record count, in the names of the files
  const TextStore store;
  SigindexRunner sig;
  Fts5Runner fts5;
  const int sig_bytes;

  std::string report;
  // An offset into report, taken at the end of write_intro. It stays right because the phases that
  // follow only append.
  size_t intro_end = 0;  // where the table of targets goes in the report
  // Rows are added by the phases as their figures come in. The table is turned into text once, at
  // the end of run.
  MarkdownTable targets{{"target", "figure here", "goal", "met"}};

  std::vector<double> sig_build;  // seconds of each build of the sigindex index
  std::vector<double> sig_build_both;  // the same with its sliced copy and gram filter
  int64_t sig_size = 0;           // its bytes on disk

  // By query, in the order of the query set.
  const std::span<const BenchQuery> queries;
  std::vector<QueryTimes> times;
  std::vector<SearchCount> sig_counts;
  std::vector<int64_t> plain_counts, grams_candidates;
  std::vector<int64_t> fts5_counts, fts5_match;  // -1: FTS5 not asked
  std::vector<std::string> fts5_sql;                           // the statement FTS5 ran

  // Set by compare_scan_with_read and read by write_brief_report, which must come after it.
  double scan_vs_read = 0;  // scan speed / read speed for the query with few candidates
};

void write_intro(Comparison &c) {
  const Options &o = c.o;
  c.report +=
      format("## In process: %s records\n\n", with_commas(static_cast<int64_t>(o.records)).c_str());
  c.report += format(
      "%s records of the corpus generator (seed %llu), %s of text (%.1f bytes a record "
      "with its line end), held in memory by every system. sigindex: %d-byte signatures "
      "with case folding, 7-bit text, %d KB block buffer. SQLite %s: FTS5 with "
      "`tokenize='trigram'`, no journal, no syncs, the database mapped into memory "
      "(`mmap_size` 4 GB) and a 512 MB page cache. The plain scan tests every text with "
      "`strcasestr` (substrings, each word of an all-words query) or `strncasecmp` "
      "(prefix, suffix).\n\n",
      with_commas(static_cast<int64_t>(o.records)).c_str(), static_cast<unsigned long long>(o.seed),
      megabytes(c.text_bytes).c_str(),
      static_cast<double>(c.text_bytes) / static_cast<double>(o.records), c.sig_bytes, o.buffer_kb,
      sqlite3_libversion());
  // Has to be the last step here, and this function has to run before the other phases, or the
  // table of targets would land inside or below a section.
  c.intro_end = c.report.size();
}

// Seconds of each FTS5 build (sigindex's go into the Comparison).
struct Fts5BuildTimes {
  std::vector<double> insert, total;  // total: the inserts and the optimize
};

// Builds each index build_runs times, interleaved, then opens them.
Fts5BuildTimes build_indexes(Comparison &c) {
  Fts5BuildTimes fts5;
  for (int r = 0; r < c.o.build_runs; ++r) {
    std::fprintf(stderr, "build run %d of %d\n", r + 1, c.o.build_runs);
    // The watch covers sig.build() alone: it is read before build_with_both, which returns its own
    // seconds. Both figures are pushed in every run, as are those of FTS5 when it takes part, so
    // index r means the same run in all the vectors.
    Stopwatch watch;
    c.sig.build();
    c.sig_build.push_back(watch.seconds());
    c.sig_build_both.push_back(c.sig.build_with_both());
    if (!c.o.skip_fts5) {
      const Fts5Runner::BuildTimes t = c.fts5.build();
      fts5.insert.push_back(t.insert_seconds);
      fts5.total.push_back(t.insert_seconds + t.optimize_seconds);
    }
  }
  // Opening waits until the last build is done, because each build makes the files anew. FTS5 has
  // to be opened here in any case, since its build() ends by closing the database.
  c.sig.open();
  if (!c.o.skip_fts5) c.fts5.open();
  c.sig_size = static_cast<int64_t>(std::filesystem::file_size(c.sig.path()));
  return fts5;
}

void report_building(Comparison &c, const Fts5BuildTimes &fts5) {
  MarkdownTable t({"index", "build (median)", "size on disk", "FTS5 / sigindex", "target"});
  t.row({"sigindex", milliseconds(median(c.sig_build)), megabytes(c.sig_size), "", ""});
  // The sliced copy is written once, from the finished index.
  const double with_copy = median(c.sig_build) + c.sig.slices_seconds();
  const double copy_ratio = with_copy / median(c.sig_build);
  t.row({"sigindex and its sliced copy", milliseconds(with_copy), megabytes(c.sig.slices_size()),
         ratio(copy_ratio) + " (time, with / without the copy)", "at most 1.5 (time)"});
  c.target("build time, sigindex with its sliced copy / without", copy_ratio, "at most 1.5",
           copy_ratio <= 1.5);
  c.target("size on disk, sliced copy / index",
           static_cast<double>(c.sig.slices_size()) / static_cast<double>(c.sig_size),
           "at most 1", c.sig.slices_size() <= c.sig_size);
  // The gram filter's lists are made from the texts on the other processors
  // while the index is built, and written while the sliced copy is made, as
  // the command's build of a line file makes them.
  const double with_grams = median(c.sig_build_both);
  const double grams_ratio = with_grams / median(c.sig_build);
  t.row({"sigindex, its sliced copy and gram filter, made beside it",
         milliseconds(with_grams), megabytes(c.sig.slices_size() + c.sig.grams_size()),
         ratio(grams_ratio) + " (time, with / without both)", "at most 1.5 (time)"});
  c.target("build time, sigindex with its sliced copy and gram filter / without", grams_ratio,
           "at most 1.5", grams_ratio <= 1.5);
  c.target("size on disk, sliced copy and gram filter / index",
           static_cast<double>(c.sig.slices_size() + c.sig.grams_size()) /
               static_cast<double>(c.sig_size),
           "at most 1", c.sig.slices_size() + c.sig.grams_size() <= c.sig_size);
  if (!c.o.skip_fts5) {
    const Fts5Sizes s = c.fts5.sizes();
    // Divides the FTS5 build of run i by the sigindex build of the same run, so that a slow spell
    // of the machine bears on both sides. The median is then taken over these ratios. The time
    // used for FTS5 includes the optimize step.
    std::vector<double> build_ratio;
    for (size_t i = 0; i < fts5.total.size(); ++i)
      build_ratio.push_back(fts5.total[i] / c.sig_build[i]);
    t.row({"FTS5 trigram: inserts", milliseconds(median(fts5.insert)), "", "", ""});
    t.row({"FTS5 trigram: inserts + optimize", milliseconds(median(fts5.total)),
           megabytes(s.file_bytes), ratio(median(build_ratio)) + " (time)", "at least 20 (time)"});
    t.row({"FTS5 size", "", "", ratio(static_cast<double>(s.file_bytes) / c.sig_size) + " (size)",
           "at least 10 (size)"});
    c.target("build time, FTS5 trigram / sigindex", median(build_ratio), "at least 20",
             median(build_ratio) >= 20);
    c.target("size on disk, FTS5 trigram / sigindex",
             static_cast<double>(s.file_bytes) / static_cast<double>(c.sig_size), "at least 10",
             static_cast<double>(s.file_bytes) >= 10.0 * static_cast<double>(c.sig_size));
    // Without dbstat the size of the stored texts is -1, and subtracting it would give a wrong
    // size, so the row is left out.
    if (s.content_bytes >= 0) {
      t.row({"FTS5 without its copy of the texts", "", megabytes(s.file_bytes - s.content_bytes),
             ratio(static_cast<double>(s.file_bytes - s.content_bytes) / c.sig_size) + " (size)",
             ""});
    }
  }
  c.report += format("### Building (median of %d, interleaved)\n\n", c.o.build_runs);
  c.report +=
      "Each sigindex build ends with its files committed to disk, as `sigindex build` commits "
      "them: the index (`fdatasync` after `sigindex_close`), the sliced copy "
      "(`sigindex_slices_build` commits it) and the gram filter (its writer commits it), so "
      "that a build with the copy and one without wait for the disk alike. FTS5 runs without "
      "syncs.\n\n";
  c.report += t.str() + "\n";
}

// Every system's count for every query, each held against the plain scan's.
void count_queries(Comparison &c) {
  // Fills the counts that the later phases report and check against. The plain scan is the
  // reference: it tests each text directly and uses no index. The processes are later held against
  // plain_counts too, so this must run before compare_processes.
  for (size_t i = 0; i < c.queries.size(); ++i) {
    const BenchQuery &q = c.queries[i];
    c.sig_counts[i] = c.sig.search(q.text, q.type);
    c.plain_counts[i] = plain_scan_count(c.store, PlainQuery(q.text, q.type));
    // Held against the row scan: the sliced copy gives its very candidates;
    // with the gram filter, the same matches from no more candidates.
    const SearchCount &rows = c.sig_counts[i];
    // The matches must be equal in either case; the candidates must be equal for the sliced copy
    // and no more than the row scan's for the gram filter. If the row scan has 40 matches of 120
    // candidates, the filter may answer 40 of 55, but a sliced copy that answers 40 of 119 is
    // reported.
    const auto against_rows = [&](const char *how, const SearchCount &got, bool fewer_allowed) {
      const bool same_candidates = fewer_allowed ? got.candidates <= rows.candidates
                                                 : got.candidates == rows.candidates;
      if (got.matches == rows.matches && same_candidates) return;
      disagree(format("query '%s' (%s): %s %lld of %lld candidates, the row scan %lld of %lld",
                      q.text, match_type_name(q.type), how, static_cast<long long>(got.matches),
                      static_cast<long long>(got.candidates), static_cast<long long>(rows.matches),
                      static_cast<long long>(rows.candidates)));
    };
    against_rows("the sliced copy gives", c.sig.search(q.text, q.type, true, true), false);
    // The three flags turn on, in order, the read-ahead, the sliced copy and the gram filter.
    // time_queries uses the same combinations, so what is checked here is what is timed there.
    const SearchCount narrowed = c.sig.search(q.text, q.type, true, true, true);
    c.grams_candidates[i] = narrowed.candidates;
    against_rows("with the gram filter", narrowed, true);
    if (c.sig_counts[i].matches != c.plain_counts[i]) {
      disagree(format("query '%s' (%s): sigindex %lld, plain scan %lld", q.text,
                      match_type_name(q.type), static_cast<long long>(c.sig_counts[i].matches),
                      static_cast<long long>(c.plain_counts[i])));
    }
    if (!c.o.skip_fts5) {
      // The SQL text is kept here, outside the timing. time_queries calls count without the
      // pointer and so does not pay for the copy.
      c.fts5_counts[i] = c.fts5.count(q.text, q.type, &c.fts5_sql[i]);
      // MATCH takes the query as one phrase, which answers a substring query but not a prefix, a
      // suffix or separate words. For those types the entry stays -1 and report_queries adds no
      // remark.
      if (q.type == SIGINDEX_MATCH_SUBSTRING) c.fts5_match[i] = c.fts5.match_only(q.text);
      if (c.fts5_counts[i] != c.plain_counts[i]) {
        disagree(format("query '%s' (%s): FTS5 %lld, plain scan %lld", q.text,
                        match_type_name(q.type), static_cast<long long>(c.fts5_counts[i]),
                        static_cast<long long>(c.plain_counts[i])));
      }
    }
  }
}

// The queries, interleaved: each run takes every query through every
// system, the order of the systems turning with the run.
void time_queries(Comparison &c) {
  const Options &o = c.o;
  // The runs are the outer loop, so the timings of one query are spread over the whole phase. A
  // short disturbance then spoils one run of a query and not its median.
  for (int r = 0; r < o.runs; ++r) {
    std::fprintf(stderr, "query run %d of %d\n", r + 1, o.runs);
    for (size_t i = 0; i < c.queries.size(); ++i) {
      const BenchQuery &q = c.queries[i];
      // Prepared once, outside the timed calls, so the plain scan's time holds the scanning alone.
      const PlainQuery plain_query(q.text, q.type);
      double ts = 0, tp = 0, tf = 0, to = 0, tc = 0, tg = 0;
      for (int k = 0; k < 6; ++k) {
        // Turns the order by one place a run: run 0 goes 0, 1, 2, 3, 4, 5 and run 1 goes 1, 2, 3,
        // 4, 5, 0. No system always gains or suffers from the one timed before it. The divisor
        // must equal the number of cases and of steps in the loop, or a system would be skipped or
        // timed twice.
        switch ((k + r) % 6) {
          case 5:
            tg = time_per_call([&] { c.sig.search(q.text, q.type, true, true, true); },
                               o.min_seconds);
            break;
          case 4:
            tc = time_per_call([&] { c.sig.search(q.text, q.type, true, true); }, o.min_seconds);
            break;
          case 0:
            ts = time_per_call([&] { c.sig.search(q.text, q.type); }, o.min_seconds);
            break;
          case 3:
            // The false turns the read-ahead off; this is the column named "no read-ahead".
            to = time_per_call([&] { c.sig.search(q.text, q.type, false); }, o.min_seconds);
            break;
          case 1:
            tp = time_per_call([&] { plain_scan_count(c.store, plain_query); }, o.min_seconds);
            break;
          default:
            // When FTS5 is left out, tf stays 0. It is not recorded below, and no ratio is divided
            // by it.
            if (!o.skip_fts5)
              tf = time_per_call([&] { c.fts5.count(q.text, q.type); }, o.min_seconds);
            break;
        }
      }
      QueryTimes &times = c.times[i];
      times.sig.push_back(ts);
      times.sig_in_order.push_back(to);
      times.plain.push_back(tp);
      // The time of the system named first is divided by that of the second, so a value below 1
      // means the first is faster: 3 ms against 12 ms gives 0.25.
      times.sig_vs_plain.push_back(ts / tp);
      times.sliced.push_back(tc);
      times.sliced_vs_sig.push_back(tc / ts);
      times.grams.push_back(tg);
      times.grams_vs_sig.push_back(tg / ts);
      if (!o.skip_fts5) {
        times.fts5.push_back(tf);
        times.sig_vs_fts5.push_back(ts / tf);
        times.sliced_vs_fts5.push_back(tc / tf);
        times.grams_vs_fts5.push_back(tg / tf);
      }
    }
  }
}

void report_queries(Comparison &c) {
  MarkdownTable t({"query", "type", "stands for", "matches", "candidates",
                   "candidates, gram filter", "sigindex", "sigindex, no read-ahead",
                   "sliced copy", "sliced copy and gram filter", "plain scan", "FTS5",
                   "sigindex / plain", "sigindex / FTS5", "sliced / row scan", "sliced / FTS5",
                   "sliced and grams / row scan", "sliced and grams / FTS5", "FTS5 ran"});
  // Each of these holds one median a query, from which the means and the worst cases below the
  // table are made. The two selective ones take in only some of the queries, so their indexes do
  // not follow the query set.
  std::vector<double> vs_plain, vs_fts5, sliced_vs_fts5, sliced_vs_sig_selective, grams_vs_fts5,
      grams_vs_sig_selective;
  double worst_sliced_vs_fts5 = 0, worst_grams_vs_fts5 = 0;
  std::string worst_query, worst_grams_query;
  for (size_t i = 0; i < c.queries.size(); ++i) {
    const BenchQuery &q = c.queries[i];
    const QueryTimes &times = c.times[i];
    // The median of the ratios of the runs, not the ratio of the two median times shown in the
    // same row, so dividing those by hand can give a slightly different number.
    const double rp = median(times.sig_vs_plain);
    vs_plain.push_back(rp);
    std::string fts5_cell = "", fts5_ratio = "", sliced_ratio = "", grams_ratio = "", ran = "";
    const double rs = median(times.sliced_vs_sig);
    const double rg = median(times.grams_vs_sig);
    // Selective: candidates under 1% of the entries.
    if (c.sig_counts[i].candidates * 100 < static_cast<int64_t>(c.texts.size())) {
      sliced_vs_sig_selective.push_back(rs);
      grams_vs_sig_selective.push_back(rg);
    }
    if (!c.o.skip_fts5) {
      const double rsf = median(times.sliced_vs_fts5);
      sliced_vs_fts5.push_back(rsf);
      sliced_ratio = ratio(rsf);
      // Starting from 0 lets the first query take the place, as a ratio of times is above 0. On a
      // tie the earlier query is kept.
      if (rsf > worst_sliced_vs_fts5) {
        worst_sliced_vs_fts5 = rsf;
        worst_query = q.text;
      }
      const double rgf = median(times.grams_vs_fts5);
      grams_vs_fts5.push_back(rgf);
      grams_ratio = ratio(rgf);
      if (rgf > worst_grams_vs_fts5) {
        worst_grams_vs_fts5 = rgf;
        worst_grams_query = q.text;
      }
      const double rf = median(times.sig_vs_fts5);
      vs_fts5.push_back(rf);
      fts5_cell = milliseconds(median(times.fts5));
      fts5_ratio = ratio(rf);
      ran = code_cell(c.fts5_sql[i]);
      // A two-letter substring shows this: MATCH has no trigram to look up and finds 0, while
      // count() went through LIKE and found the texts. The remark tells the reader why the
      // statement shown is not a MATCH.
      if (c.fts5_match[i] >= 0 && c.fts5_match[i] != c.fts5_counts[i]) {
        ran += format(" (MATCH alone finds %lld: FTS5's miss)",
                      static_cast<long long>(c.fts5_match[i]));
      }
    }
    t.row({code_cell(q.text), match_type_name(q.type), q.what, with_commas(c.sig_counts[i].matches),
           with_commas(c.sig_counts[i].candidates), with_commas(c.grams_candidates[i]),
           milliseconds(median(times.sig)), milliseconds(median(times.sig_in_order)),
           milliseconds(median(times.sliced)), milliseconds(median(times.grams)),
           milliseconds(median(times.plain)), fts5_cell, ratio(rp), fts5_ratio, ratio(rs),
           sliced_ratio, ratio(rg), grams_ratio, ran});
  }
  c.report += format("### Queries (median of %d runs, interleaved; times per query)\n\n", c.o.runs);
  c.report += format(
      "sigindex: `sigindex_set_query`, the candidates from `sigindex_next_candidates` %d at "
      "a time, verified against their texts in memory by `sigindex_verify_many` %d at a "
      "time, the matches counted. The texts lie in one block (on "
      "huge pages where the system gives them) with a table of offsets, for the plain scan "
      "too. *sigindex* prefetches where a candidate's text starts %d candidates before it is "
      "verified and the text itself %d before, so that fetches from memory overlap; *no "
      "read-ahead* verifies each batch as it comes. *sliced copy* is the same search "
      "on a second handle with the index's bit-sliced copy mapped and attached from memory "
      "(`sigindex_slices_attach_memory`; the command reads its copy through the file): the same "
      "candidates, from "
      "the query's bit slices ANDed a word at a time, each slice checked against its checksum "
      "as it is read. "
      "*sliced copy and gram filter* verifies only those of its candidates that the gram "
      "filter (the command's `INDEX.grams`, here written from the texts) leaves: the entries "
      "that hold every rare letter pair and triple of the query; a query with a triple that no "
      "text holds scans nothing. "
      "*candidates* are the entries whose signature holds every bit of the query's; "
      "*candidates, gram filter* those the filter leaves of them.\n\n",
      SigindexRunner::kBatch, SigindexRunner::kReadAhead, 2 * SigindexRunner::kReadAhead,
      SigindexRunner::kReadAhead);
  c.report += t.str() + "\n";
  // Ratios are averaged by their geometric mean, so that a query twice as fast and one twice as
  // slow cancel out. For 0.1 and 0.9 it gives 0.3, where the plain average would give 0.5.
  MarkdownTable g({"geometric mean over the queries", "figure", "target"});
  g.row({"sigindex / plain scan", ratio(geometric_mean(vs_plain)), "at most 0.3"});
  c.target("time per query, sigindex / plain scan (geometric mean)", geometric_mean(vs_plain),
           "at most 0.3", geometric_mean(vs_plain) <= 0.3);
  if (!c.o.skip_fts5) {
    g.row({"sigindex / FTS5 trigram", ratio(geometric_mean(vs_fts5)), "at most 0.7"});
    c.target("time per query, sigindex / FTS5 trigram (geometric mean)", geometric_mean(vs_fts5),
             "at most 0.7", geometric_mean(vs_fts5) <= 0.7);
    g.row({"sliced copy / FTS5 trigram", ratio(geometric_mean(sliced_vs_fts5)), ""});
    g.row({"sliced copy / FTS5 trigram, the worst query (" + code_cell(worst_query) + ")",
           ratio(worst_sliced_vs_fts5), ""});
    g.row({"sliced copy and gram filter / FTS5 trigram", ratio(geometric_mean(grams_vs_fts5)),
           ""});
    g.row({"sliced copy and gram filter / FTS5 trigram, the worst query (" +
               code_cell(worst_grams_query) + ")",
           ratio(worst_grams_vs_fts5), "at most 1 on every query"});
    // The goal is set on the worst query and not on the mean, so a single query that is slower
    // than FTS5 is enough to miss it.
    c.target("time per query, sliced copy and gram filter / FTS5 trigram (the worst query, " +
                 code_cell(worst_grams_query) + ")",
             worst_grams_vs_fts5, "at most 1", worst_grams_vs_fts5 <= 1);
  }
  // In a small corpus it may be that no query stays under 1%. The rows and the target are then
  // left out, since a worst ratio of 0 would count as met.
  if (!sliced_vs_sig_selective.empty()) {
    double worst = 0;
    for (const double r : sliced_vs_sig_selective) worst = std::max(worst, r);
    g.row({"sliced copy / row scan, the worst selective query (candidates under 1%)",
           ratio(worst), ""});
    double worst_grams = 0;
    for (const double r : grams_vs_sig_selective) worst_grams = std::max(worst_grams, r);
    g.row({"sliced copy and gram filter / row scan, the worst selective query",
           ratio(worst_grams), "at most 0.1"});
    c.target("time per query, sliced copy and gram filter / row scan (the worst selective query)",
             worst_grams, "at most 0.1", worst_grams <= 0.1);
  }
  c.report += g.str() + "\n";
}

// The scan alone against reading the same bytes with the same block reads,
// for a query with few candidates and one whose false candidates are many.
void compare_scan_with_read(Comparison &c) {
  const Options &o = c.o;
  // Rounds the buffer down to whole signatures. With 63 KB and 32 bytes that is 2016 signatures,
  // 64512 bytes.
  const size_t block_bytes =
      static_cast<size_t>(o.buffer_kb) * 1024 / static_cast<size_t>(c.sig_bytes) * c.sig_bytes;
  // The index without its 512-byte header, which is what read_like_the_scan reads. Both speeds are
  // worked out from this number.
  const double bytes = static_cast<double>(c.sig_size - 512);
  MarkdownTable t({"", "time", "bytes per second", "scan speed / read speed", "target"});
  std::vector<double> read_all;
  bool first_probe = true;
  // The order matters: the first probe sets scan_vs_read and is held against the goal, and the
  // second is shown for comparison.
  for (const char *probe : {"st john the baptist, stratford upon avon", "zzyzx"}) {
    std::vector<double> scan, read, speed;
    int64_t candidates = 0;
    for (int r = 0; r < o.runs; ++r) {
      double ts = 0, tr = 0;
      for (int k = 0; k < 2; ++k) {
        // Scan and read take turns at going first, so that neither always finds the caches as the
        // other left them.
        if ((k + r) % 2 == 0) {
          ts = time_per_call([&] { candidates = c.sig.candidates_only(probe); }, o.min_seconds);
        } else {
          tr = time_per_call([&] { read_like_the_scan(c.sig.path(), block_bytes); }, o.min_seconds);
        }
      }
      scan.push_back(ts);
      read.push_back(tr);
      // The read does not depend on the probe, so its timings from both probes are pooled for the
      // single read row: with 5 runs, 10 timings.
      read_all.push_back(tr);
      // Both go over the same bytes, so the ratio of their speeds is the inverse ratio of their
      // times. A read of 8 ms against a scan of 10 ms gives 0.8, which just meets the goal.
      speed.push_back(tr / ts);
    }
    t.row({format("scan for `%s` (%s candidates walked, not verified)", probe,
                  with_commas(candidates).c_str()),
           milliseconds(median(scan)), format("%.2f GB/s", bytes / median(scan) / 1e9),
           ratio(median(speed)), first_probe ? "at least 0.8" : ""});
    if (first_probe) {
      c.scan_vs_read = median(speed);
      c.target("scan speed / speed of reading the index's bytes", median(speed), "at least 0.8",
               median(speed) >= 0.8);
    }
    first_probe = false;
  }
  t.row({format("read() of the same %s in %zu-byte blocks", megabytes(c.sig_size - 512).c_str(),
                block_bytes),
         milliseconds(median(read_all)), format("%.2f GB/s", bytes / median(read_all) / 1e9), "",
         ""});
  c.report += "### The scan against reading its bytes (index in the page cache)\n\n";
  c.report +=
      "The scan: `sigindex_set_query` and every candidate from `sigindex_next_candidates` (block reads, the "
      "containment test, the hit-map walk), without verification. The read: the same "
      "file read with the same block size into one buffer, nothing else done.\n\n";
  c.report += t.str() + "\n";
}

// How the line file is written, which decides how the page cache holds it.
struct Writing {
  // The bytes of each write, and also part of the line file's name, so two entries need different
  // sizes in whole KiB.
  size_t chunk;
  const char *name;
  const char *why;
};

constexpr Writing kWritings[] = {
    {8 * 1024, "8 KiB",
     "As a program that writes through a stdio or stream buffer leaves a file: the page "
     "cache holds it in small pages, and every tool that maps it takes a fault and a "
     "mapping per few pages."},
    {1024 * 1024, "1 MiB",
     "As a copy (`cp`, `dd`) leaves a file, and much as a read from the disk does: the "
     "page cache holds it in large folios, which a mapping takes in far fewer faults."},
};

// By query: sigindex as it runs by default (threads for a file this size),
// and on one thread; rg, for one file, on one thread.
struct ProcessTimes {
  // Makes one entry a query in every vector. run_query_processes writes by index and relies on
  // these sizes.
  explicit ProcessTimes(size_t n)
      : rg(n),
        search(n),
        one(n),
        ratios(n),
        one_ratios(n),
        rg_cpu(n),
        search_cpu(n),
        rg_count(n),
        search_count(n),
        one_count(n) {}
  // The outer index is the query, the inner one the run. The counts below have no inner index:
  // each run overwrites them, and the report checks those of the last run.
  std::vector<std::vector<double>> rg, search, one, ratios, one_ratios, rg_cpu, search_cpu;
  std::vector<long long> rg_count, search_count, one_count;
};

// Query i once as three processes, in an order that turns with the run r.
void run_query_processes(const Comparison &c, const std::string &cli, const std::string &lines,
                         size_t i, int r, ProcessTimes &t) {
  const BenchQuery &q = c.queries[i];
  const std::vector<std::string> search = {
      cli, "search", lines, q.text, "--match", match_type_name(q.type), "--count"};
  // The same command with two arguments more, so the two sigindex figures differ in the number of
  // threads and in nothing else.
  std::vector<std::string> one = search;
  one.insert(one.end(), {"--threads", "1"});
  ProcessResult a, b, d;
  // The reading is done before the first process of the three starts, and outside their timing, so
  // whichever goes first finds the files as warm as the others do.
  for (const std::string &f : {lines, lines + ".sigx", lines + ".sigx.map", lines + ".sigx.slices",
                               lines + ".sigx.grams"})
    read_through(f);
  for (int k = 0; k < 3; ++k) {
    // Run 0 goes rg, search, one thread; run 1 goes search, one thread, rg; run 2 starts with one
    // thread.
    switch ((k + r) % 3) {
      case 0:
        a = run_process(rg_command(c.o, q, lines));
        break;
      case 1:
        b = run_process(search);
        break;
      default:
        d = run_process(one);
        break;
    }
  }
  // rg -c prints nothing for a file without a matching line, so empty output is read as a count of
  // 0.
  t.rg_count[i] = a.output.empty() ? 0 : last_number(a.output);
  t.search_count[i] = b.output.empty() ? 0 : last_number(b.output);
  t.one_count[i] = d.output.empty() ? 0 : last_number(d.output);
  t.rg[i].push_back(a.seconds);
  t.search[i].push_back(b.seconds);
  t.one[i].push_back(d.seconds);
  t.rg_cpu[i].push_back(a.cpu_seconds);
  t.search_cpu[i].push_back(b.cpu_seconds);
  // Wall time against wall time, within one run. The processor times are reported beside them but
  // enter no ratio.
  t.ratios[i].push_back(b.seconds / a.seconds);
  t.one_ratios[i].push_back(d.seconds / a.seconds);
}

void report_processes(Comparison &c, const Writing &w, double build_seconds,
                      const ProcessTimes &t) {
  MarkdownTable table({"query", "type", "matches (rg / sigindex)", "rg", "sigindex search",
                       "sigindex / rg", "sigindex, 1 thread", "1 thread / rg",
                       "processor time, rg / sigindex"});
  std::vector<double> med, one_med;
  for (size_t i = 0; i < c.queries.size(); ++i) {
    const BenchQuery &q = c.queries[i];
    // The reference is the plain scan's count from memory. Comparing with it checks the line file
    // and the command's own index along with the search, as they are made apart from those of the
    // in-process part.
    if (t.rg_count[i] != c.plain_counts[i] || t.search_count[i] != c.plain_counts[i] ||
        t.one_count[i] != c.plain_counts[i]) {
      disagree(
          format("query '%s' (%s) as processes: rg %lld, sigindex search %lld (one "
                 "thread %lld), plain scan %lld",
                 q.text, match_type_name(q.type), t.rg_count[i], t.search_count[i], t.one_count[i],
                 static_cast<long long>(c.plain_counts[i])));
    }
    med.push_back(median(t.ratios[i]));
    one_med.push_back(median(t.one_ratios[i]));
    table.row({code_cell(q.text), match_type_name(q.type),
               format("%s / %s", with_commas(t.rg_count[i]).c_str(),
                      with_commas(t.search_count[i]).c_str()),
               milliseconds(median(t.rg[i])), milliseconds(median(t.search[i])), ratio(med.back()),
               milliseconds(median(t.one[i])), ratio(one_med.back()),
               format("%s / %s", milliseconds(median(t.rg_cpu[i])).c_str(),
                      milliseconds(median(t.search_cpu[i])).c_str())});
  }
  c.report += format("### The file written in %s writes\n\n%s `sigindex build` took %s.\n\n",
                     w.name, w.why, milliseconds(build_seconds).c_str());
  c.report += table.str() + "\n";
  MarkdownTable g({"geometric mean over the queries", "figure", "target"});
  g.row({"sigindex search / rg", ratio(geometric_mean(med)), "at most 0.15"});
  g.row({"sigindex search on one thread / rg", ratio(geometric_mean(one_med)), ""});
  size_t worst = 0;
  // Looks for the place and not just the value, because the query's text goes into the table and
  // the target. With equal ratios the earlier query stays.
  for (size_t i = 1; i < med.size(); ++i) {
    if (med[i] > med[worst]) worst = i;
  }
  // An empty query set has no element at worst, so both lines stand in for it before it is read.
  const double worst_ratio = med.empty() ? 0 : med[worst];
  const std::string worst_name = med.empty() ? "" : c.queries[worst].text;
  g.row({format("sigindex search / rg, the worst query (`%s`)", worst_name.c_str()),
         ratio(worst_ratio), "at most 0.5"});
  c.target(format("whole process, sigindex search / rg (geometric mean), file written in %s "
                  "writes",
                  w.name),
           geometric_mean(med), "at most 0.15", geometric_mean(med) <= 0.15);
  c.target(format("whole process, sigindex search / rg (the worst query, `%s`), file written in "
                  "%s writes",
                  worst_name.c_str(), w.name),
           worst_ratio, "at most 0.5", worst_ratio <= 0.5);
  c.report += g.str() + "\n";
}

// The records as a line file written in w's writes, indexed by the command,
// then every query as processes.
void compare_processes_on(Comparison &c, const std::string &cli, const Writing &w) {
  // With the default corpus the two files are records-1000000-8k.txt and
  // records-1000000-1024k.txt. Each gets its own index beside it.
  const std::string lines =
      c.o.workdir + "/records-" + c.tag + "-" + std::to_string(w.chunk / 1024) + "k.txt";
  write_lines(lines, c.texts, w.chunk);
  // A fresh build, not an up-to-date check of an index a former run left.
  for (const char *suffix : {".sigx", ".sigx.map"}) std::filesystem::remove(lines + suffix);
  const ProcessResult built = run_process({cli, "build", lines});
  // A failed build leaves a note in the report and ends the measurement of this file. It is not a
  // disagreement, so it does not change the exit code, and the other file is still tried.
  if (!built.started || built.exit_code != 0) {
    c.report +=
        format("Not measured: `%s build` failed (exit code %d).\n\n", cli.c_str(), built.exit_code);
    return;
  }
  ProcessTimes t(c.queries.size());
  // As in time_queries, each run takes the whole query set, so that the runs of one query lie
  // apart in time.
  for (int r = 0; r < c.o.process_runs; ++r) {
    std::fprintf(stderr, "process run %d of %d\n", r + 1, c.o.process_runs);
    for (size_t i = 0; i < c.queries.size(); ++i) run_query_processes(c, cli, lines, i, r, t);
  }
  report_processes(c, w, built.seconds, t);
}

// Whole processes: ripgrep against the sigindex command.
void compare_processes(Comparison &c, const char *argv0) {
  // The heading is written before the command is looked for, so the note that nothing was measured
  // has its place.
  c.report += format("## Whole processes at %s records: `sigindex search` against ripgrep\n\n",
                     with_commas(static_cast<int64_t>(c.o.records)).c_str());
  const std::string cli = find_cli(c.o, argv0);
  if (cli.empty()) {
    c.report +=
        "Not measured: the `sigindex` command was not found (build the `sigindex` "
        "command target, or give its path with --cli).\n\n";
    return;
  }
  c.report += format(
      "`rg -F -i -c QUERY FILE` (a prefix or suffix as an anchored pattern, all words as a "
      "pipeline of one `rg -F -i` per word) against `sigindex search FILE QUERY --match TYPE "
      "--count` over the same %s-byte line file, both in the page cache; wall time from "
      "spawn to exit, median of %d interleaved runs (the text file and the index's four files "
      "are read through before each query's runs, so that none is timed from the disk). ripgrep searches one "
      "file on one thread; `sigindex search` scans a file of this size on up to 8 threads by "
      "default (one per processor), and is also shown on one thread (`--threads 1`). The "
      "last column is the processor time (user and system, every thread) of rg and of the "
      "default search. Both tools map the file, so how the page cache holds it matters to "
      "both: the same records are measured as two files, written in small and in large "
      "writes.\n\n",
      with_commas(c.text_bytes).c_str(), c.o.process_runs);
  for (const Writing &w : kWritings) compare_processes_on(c, cli, w);
}

void report_agreement(Comparison &c) {
  // Reads the list as it stands now, so it must follow the last phase that can call disagree,
  // which is the comparison of processes.
  c.report += format("### Agreement at %s records\n\n",
                     with_commas(static_cast<int64_t>(c.o.records)).c_str());
  if (g_disagreements.empty()) {
    c.report +=
        "Every system gave the same count for every query (FTS5 through LIKE where MATCH "
        "cannot serve).\n\n";
  } else {
    for (const std::string &d : g_disagreements) c.report += "- DISAGREEMENT: " + d + "\n";
    c.report += "\n";
  }
}

// The short report of --brief, in place of the whole one.
void write_brief_report(Comparison &c) {
  MarkdownTable b({"query", "type", "matches", "candidates", "sigindex", "sigindex / plain"});
  std::vector<double> vs_plain;
  for (size_t i = 0; i < c.queries.size(); ++i) {
    // The median of the ratios by run, the same figure report_queries gives in its column.
    vs_plain.push_back(median(c.times[i].sig_vs_plain));
    b.row({code_cell(c.queries[i].text), match_type_name(c.queries[i].type),
           with_commas(c.sig_counts[i].matches), with_commas(c.sig_counts[i].candidates),
           milliseconds(median(c.times[i].sig)), ratio(vs_plain.back())});
  }
  // Assigns instead of appending: what the other phases wrote is dropped, the section on agreement
  // included. Disagreements still show on stderr and in the exit code.
  c.report = format("### %d-byte signatures%s\n\n", c.sig_bytes,
                    c.sig_bytes == 32 ? " (with the letter-pair table)" : "");
  c.report += format(
      "Index %s, built in %s; the scan reaches %s of the speed of reading the index; "
      "sigindex / plain scan, geometric mean over the queries: %s.\n\n",
      megabytes(c.sig_size).c_str(), milliseconds(median(c.sig_build)).c_str(),
      ratio(c.scan_vs_read).c_str(), ratio(geometric_mean(vs_plain)).c_str());
  c.report += b.str() + "\n";
}

// The figures by query for other programs (bench/process-bench reads them):
// a header line, then one line a query. Times are medians in seconds; a
// system left out has an empty field.
void write_tsv(const Comparison &c) {
  // Binary mode keeps the line ends as single newlines. The file is replaced if it exists.
  std::ofstream out(c.o.tsv, std::ios::binary);
  out << "query\ttype\tmatches\tcandidates\tsigindex_s\tplain_s\tfts5_s\tfts5_matches\n";
  for (size_t i = 0; i < c.queries.size(); ++i) {
    const QueryTimes &t = c.times[i];
    out << c.queries[i].text << '\t' << match_type_name(c.queries[i].type) << '\t'
        << c.sig_counts[i].matches << '\t' << c.sig_counts[i].candidates << '\t'
        << format("%.9f", median(t.sig)) << '\t' << format("%.9f", median(t.plain)) << '\t';
    if (!c.o.skip_fts5) {
      out << format("%.9f", median(t.fts5)) << '\t' << c.fts5_counts[i];
    } else {
      // The tab after plain_s is already out, so this one leaves both FTS5 fields empty and the
      // line keeps its eight columns.
      out << '\t';
    }
    out << '\n';
  }
}

// Writes the report where it goes; 1 when any system disagreed.
int finish(const Comparison &c) {
  // The figures and the report are written even when systems disagreed, so that the disagreement
  // can be looked into. The exit code and the last message tell a script not to use them.
  if (!c.o.tsv.empty()) write_tsv(c);
  if (c.o.markdown.empty()) {
    std::fputs(c.report.c_str(), stdout);
  } else {
    std::ofstream(c.o.markdown, std::ios::binary) << c.report;
  }
  if (!g_disagreements.empty()) {
    std::fprintf(stderr, "sigindex-compare: %zu disagreements; the figures are not valid\n",
                 g_disagreements.size());
    return 1;
  }
  return 0;
}

int run(const Options &o, const char *argv0) {
  // The folder must be there before any phase writes its index. An existing one is no error, and
  // files in it stay.
  std::filesystem::create_directories(o.workdir);
  Comparison c(o);
  write_intro(c);
  // The argument is evaluated first, so the indexes are built and opened before the report asks
  // for their sizes.
  report_building(c, build_indexes(c));
  // Counting comes before timing, which means a first pass has touched the texts and the indexes
  // before anything is measured.
  count_queries(c);
  time_queries(c);
  report_queries(c);
  compare_scan_with_read(c);
  if (!o.skip_process) compare_processes(c, argv0);
  report_agreement(c);
  // Both branches need the figures of all the phases above: the short report reads scan_vs_read,
  // and the targets are complete only now. The insertion moves the later text down, which does no
  // harm because nothing uses an offset after it.
  if (o.brief) {
    write_brief_report(c);
  } else {
    c.report.insert(c.intro_end, "### Against the targets\n\n" + c.targets.str() + "\n");
  }
  return finish(c);
}

}  // namespace
}  // namespace sigindex::bench

int main(int argc, char **argv) {
  // Lives in main until run returns, as the reference in Comparison requires. The values set in
  // Options serve as the defaults that --help shows.
  sigindex::bench::Options o;
  CLI::App app{"Benchmarks sigindex against a plain scan, FTS5 trigram and ripgrep."};
  app.add_option("--records", o.records, "records of the corpus")->capture_default_str();
  app.add_option("--seed", o.seed, "seed of the corpus")->capture_default_str();
  app.add_option("--runs", o.runs, "interleaved runs of the query set")->capture_default_str();
  app.add_option("--build-runs", o.build_runs, "builds of each index")->capture_default_str();
  app.add_option("--process-runs", o.process_runs, "runs of the whole-process comparison")
      ->capture_default_str();
  app.add_option("--min-time", o.min_seconds, "seconds a timed measurement lasts at least")
      ->capture_default_str();
  app.add_option("--size-code", o.size_code, "signature size code: 1, 2, 3 (16, 32, 64 bytes)")
      ->capture_default_str();
  app.add_option("--buffer-kb", o.buffer_kb, "block buffer in KB")->capture_default_str();
  app.add_option("--workdir", o.workdir, "folder for the index files")->capture_default_str();
  app.add_option("--cli", o.cli, "the sigindex command (default: cli/sigindex of this build)");
  app.add_option("--rg", o.rg, "ripgrep")->capture_default_str();
  app.add_option("--markdown", o.markdown, "write the report here instead of standard output");
  app.add_flag("--skip-fts5", o.skip_fts5, "leave FTS5 out");
  app.add_flag("--brief", o.brief,
               "a short table for this signature size only: sigindex and the plain scan");
  app.add_flag("--skip-process", o.skip_process, "leave the whole-process comparison out");
  app.add_option("--tsv", o.tsv, "also write the figures by query here, tab-separated");
  bool list_queries = false;
  app.add_flag("--list-queries", list_queries,
               "print the query set (text, type, what it stands for; tab-separated) and exit");
  // This macro returns from main by itself for --help and for arguments that do not parse, so the
  // code below sees only a command line that was accepted.
  CLI11_PARSE(app, argc, argv);
  // Answers before the corpus is generated and before the number of runs is checked, so listing is
  // quick and writes no files.
  if (list_queries) {
    for (const sigindex::bench::BenchQuery &q : sigindex::bench::query_set())
      std::printf("%s\t%s\t%s\n", q.text, sigindex::bench::match_type_name(q.type), q.what);
    return 0;
  }
  // Applied after parsing, so --brief sets both wherever it stands among the arguments.
  if (o.brief) {
    o.skip_fts5 = true;
    o.skip_process = true;
  }
  // With no runs the vectors of times would be empty and there would be no median to take. Exit
  // code 2 is kept apart from the 1 that stands for a disagreement.
  if (o.runs < 1 || o.build_runs < 1 || o.process_runs < 1) {
    std::fprintf(stderr, "sigindex-compare: runs must be at least 1\n");
    return 2;
  }
  return sigindex::bench::run(o, argv[0]);
}
