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

struct Options {
  size_t records = 1000000;
  uint64_t seed = 1;
  int runs = 5;
  int build_runs = 3;
  int process_runs = 5;
  double min_seconds = 0.02;  // a timed measurement repeats its call for at least this long
  int16_t size_code = 2;
  int16_t buffer_kb = 63;
  std::string workdir = "/tmp/sigindex-bench";
  std::string cli;  // the sigindex command; empty: look beside this program's build tree
  std::string rg = "rg";
  std::string markdown;  // where the report goes; empty: standard output
  bool skip_fts5 = false;
  bool brief = false;  // only the short table of one signature size (implies no FTS5, no processes)
  bool skip_process = false;
};

// Disagreements are collected and all printed, then fail the run.
std::vector<std::string> g_disagreements;

void disagree(const std::string &what) {
  std::fprintf(stderr, "DISAGREEMENT: %s\n", what.c_str());
  g_disagreements.push_back(what);
}

// Seconds per call of f: one call to warm up and size the repetitions, then
// enough calls to fill min_seconds.
template <typename F>
double time_per_call(F &&f, double min_seconds) {
  Stopwatch first;
  f();
  const double once = first.seconds();
  const int reps =
      static_cast<int>(std::clamp(std::ceil(min_seconds / std::max(once, 1e-7)), 1.0, 100000.0));
  Stopwatch watch;
  for (int i = 0; i < reps; ++i) f();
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
  if (lseek(fd, 512, SEEK_SET) == 512) {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), block_bytes);
      if (n <= 0) break;
      total += n;
      sum += buffer[0];
    }
  }
  ::close(fd);
  // Keeps the reads from being thought useless.
  asm volatile("" : : "r"(sum) : "memory");
  return total;
}

std::string regex_escape(const std::string &text) {
  std::string out;
  for (char ch : text) {
    if (std::string("\\.^$|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

std::string shell_quote(const std::string &text) {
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
      const PlainQuery words(q.text, q.type);
      std::string pipeline;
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
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buffer(1 << 20);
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
  const auto write_out = [&] {
    for (size_t done = 0; done < buffer.size();) {
      const ssize_t n = write(fd, buffer.data() + done, buffer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    buffer.clear();
  };
  for (const std::string &t : texts) {
    for (char c : t) {
      buffer += c;
      if (buffer.size() == chunk) write_out();
    }
    buffer += '\n';
    if (buffer.size() == chunk) write_out();
  }
  write_out();
  close(fd);
}

std::string find_cli(const Options &o, const char *argv0) {
  if (!o.cli.empty()) return o.cli;
  // build/<preset>/bench/compare/sigindex-compare -> build/<preset>/cli/sigindex
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(std::filesystem::path(argv0), ec);
  if (ec) return "";
  const auto candidate = self.parent_path().parent_path().parent_path() / "cli" / "sigindex";
  return std::filesystem::exists(candidate) ? candidate.string() : "";
}

struct QueryTimes {
  std::vector<double> sig, sig_in_order, plain, fts5;
  std::vector<double> sig_vs_plain, sig_vs_fts5;
};

int run(const Options &o, const char *argv0) {
  std::filesystem::create_directories(o.workdir);
  std::string report;
  std::fprintf(stderr, "generating %zu records (seed %llu)\n", o.records,
               static_cast<unsigned long long>(o.seed));
  const std::vector<std::string> texts = corpus::generate_records(o.records, o.seed);
  int64_t text_bytes = 0;
  for (const std::string &t : texts) text_bytes += static_cast<int64_t>(t.size()) + 1;

  const std::string tag = std::to_string(o.records);
  const TextStore store(texts);
  SigindexRunner sig(store, o.workdir + "/records-" + tag + ".idx", o.size_code, o.buffer_kb);
  Fts5Runner fts5(texts, o.workdir + "/records-" + tag + ".fts5.db");
  const int sig_bytes = 8 << o.size_code;

  report +=
      format("## In process: %s records\n\n", with_commas(static_cast<int64_t>(o.records)).c_str());
  report += format(
      "%s records of the corpus generator (seed %llu), %s of text (%.1f bytes a record "
      "with its line end), held in memory by every system. sigindex: %d-byte signatures "
      "with case folding, 7-bit text, %d KB block buffer. SQLite %s: FTS5 with "
      "`tokenize='trigram'`, no journal, no syncs, the database mapped into memory "
      "(`mmap_size` 4 GB) and a 512 MB page cache. The plain scan tests every text with "
      "`strcasestr` (substrings, each word of an all-words query) or `strncasecmp` "
      "(prefix, suffix).\n\n",
      with_commas(static_cast<int64_t>(o.records)).c_str(), static_cast<unsigned long long>(o.seed),
      megabytes(text_bytes).c_str(),
      static_cast<double>(text_bytes) / static_cast<double>(o.records), sig_bytes, o.buffer_kb,
      sqlite3_libversion());

  const size_t intro_end = report.size();
  MarkdownTable targets({"target", "figure here", "goal", "met"});
  auto target = [&](const std::string &what, double figure, const std::string &goal, bool met) {
    targets.row({what, ratio(figure), goal, met ? "yes" : "**no**"});
  };

  // Building.
  std::vector<double> sig_build, fts5_insert, fts5_total;
  for (int r = 0; r < o.build_runs; ++r) {
    std::fprintf(stderr, "build run %d of %d\n", r + 1, o.build_runs);
    Stopwatch watch;
    sig.build();
    sig_build.push_back(watch.seconds());
    if (!o.skip_fts5) {
      const Fts5Runner::BuildTimes t = fts5.build();
      fts5_insert.push_back(t.insert_seconds);
      fts5_total.push_back(t.insert_seconds + t.optimize_seconds);
    }
  }
  sig.open();
  if (!o.skip_fts5) fts5.open();
  const int64_t sig_size = static_cast<int64_t>(std::filesystem::file_size(sig.path()));
  {
    MarkdownTable t({"index", "build (median)", "size on disk", "FTS5 / sigindex", "target"});
    t.row({"sigindex", milliseconds(median(sig_build)), megabytes(sig_size), "", ""});
    if (!o.skip_fts5) {
      const Fts5Sizes s = fts5.sizes();
      std::vector<double> build_ratio;
      for (size_t i = 0; i < fts5_total.size(); ++i)
        build_ratio.push_back(fts5_total[i] / sig_build[i]);
      t.row({"FTS5 trigram: inserts", milliseconds(median(fts5_insert)), "", "", ""});
      t.row({"FTS5 trigram: inserts + optimize", milliseconds(median(fts5_total)),
             megabytes(s.file_bytes), ratio(median(build_ratio)) + " (time)",
             "at least 20 (time)"});
      t.row({"FTS5 size", "", "", ratio(static_cast<double>(s.file_bytes) / sig_size) + " (size)",
             "at least 10 (size)"});
      target("build time, FTS5 trigram / sigindex", median(build_ratio), "at least 20",
             median(build_ratio) >= 20);
      target("size on disk, FTS5 trigram / sigindex",
             static_cast<double>(s.file_bytes) / static_cast<double>(sig_size), "at least 10",
             static_cast<double>(s.file_bytes) >= 10.0 * static_cast<double>(sig_size));
      if (s.content_bytes >= 0) {
        t.row({"FTS5 without its copy of the texts", "", megabytes(s.file_bytes - s.content_bytes),
               ratio(static_cast<double>(s.file_bytes - s.content_bytes) / sig_size) + " (size)",
               ""});
      }
    }
    report += format("### Building (median of %d, interleaved)\n\n", o.build_runs);
    report += t.str() + "\n";
  }

  // The queries, interleaved: each run takes every query through every
  // system, the order of the systems turning with the run.
  const auto queries = query_set();
  std::vector<QueryTimes> times(queries.size());
  std::vector<SearchCount> sig_counts(queries.size());
  std::vector<int64_t> plain_counts(queries.size()), fts5_counts(queries.size(), -1),
      fts5_match(queries.size(), -1);
  std::vector<std::string> fts5_sql(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    const BenchQuery &q = queries[i];
    sig_counts[i] = sig.search(q.text, q.type);
    plain_counts[i] = plain_scan_count(store, PlainQuery(q.text, q.type));
    if (sig_counts[i].matches != plain_counts[i]) {
      disagree(format("query '%s' (%s): sigindex %lld, plain scan %lld", q.text,
                      match_type_name(q.type), static_cast<long long>(sig_counts[i].matches),
                      static_cast<long long>(plain_counts[i])));
    }
    if (!o.skip_fts5) {
      fts5_counts[i] = fts5.count(q.text, q.type, &fts5_sql[i]);
      if (q.type == SIGINDEX_MATCH_SUBSTRING) fts5_match[i] = fts5.match_only(q.text);
      if (fts5_counts[i] != plain_counts[i]) {
        disagree(format("query '%s' (%s): FTS5 %lld, plain scan %lld", q.text,
                        match_type_name(q.type), static_cast<long long>(fts5_counts[i]),
                        static_cast<long long>(plain_counts[i])));
      }
    }
  }
  for (int r = 0; r < o.runs; ++r) {
    std::fprintf(stderr, "query run %d of %d\n", r + 1, o.runs);
    for (size_t i = 0; i < queries.size(); ++i) {
      const BenchQuery &q = queries[i];
      const PlainQuery plain_query(q.text, q.type);
      double ts = 0, tp = 0, tf = 0, to = 0;
      for (int k = 0; k < 4; ++k) {
        switch ((k + r) % 4) {
          case 0:
            ts = time_per_call([&] { sig.search(q.text, q.type); }, o.min_seconds);
            break;
          case 3:
            to = time_per_call([&] { sig.search(q.text, q.type, false); }, o.min_seconds);
            break;
          case 1:
            tp = time_per_call([&] { plain_scan_count(store, plain_query); }, o.min_seconds);
            break;
          default:
            if (!o.skip_fts5)
              tf = time_per_call([&] { fts5.count(q.text, q.type); }, o.min_seconds);
            break;
        }
      }
      times[i].sig.push_back(ts);
      times[i].sig_in_order.push_back(to);
      times[i].plain.push_back(tp);
      times[i].sig_vs_plain.push_back(ts / tp);
      if (!o.skip_fts5) {
        times[i].fts5.push_back(tf);
        times[i].sig_vs_fts5.push_back(ts / tf);
      }
    }
  }
  {
    MarkdownTable t({"query", "type", "stands for", "matches", "candidates", "sigindex",
                     "sigindex, no read-ahead", "plain scan", "FTS5", "sigindex / plain",
                     "sigindex / FTS5", "FTS5 ran"});
    std::vector<double> vs_plain, vs_fts5;
    for (size_t i = 0; i < queries.size(); ++i) {
      const BenchQuery &q = queries[i];
      const double rp = median(times[i].sig_vs_plain);
      vs_plain.push_back(rp);
      std::string fts5_cell = "", fts5_ratio = "", ran = "";
      if (!o.skip_fts5) {
        const double rf = median(times[i].sig_vs_fts5);
        vs_fts5.push_back(rf);
        fts5_cell = milliseconds(median(times[i].fts5));
        fts5_ratio = ratio(rf);
        ran = code_cell(fts5_sql[i]);
        if (fts5_match[i] >= 0 && fts5_match[i] != fts5_counts[i]) {
          ran += format(" (MATCH alone finds %lld: FTS5's miss)",
                        static_cast<long long>(fts5_match[i]));
        }
      }
      t.row({code_cell(q.text), match_type_name(q.type), q.what, with_commas(sig_counts[i].matches),
             with_commas(sig_counts[i].candidates), milliseconds(median(times[i].sig)),
             milliseconds(median(times[i].sig_in_order)), milliseconds(median(times[i].plain)),
             fts5_cell, ratio(rp), fts5_ratio, ran});
    }
    report += format("### Queries (median of %d runs, interleaved; times per query)\n\n", o.runs);
    report += format(
        "sigindex: `sigindex_set_query`, every candidate from `sigindex_next_candidate`, `sigindex_verify` of "
        "each against its text in memory, the matches counted. The texts lie in one block (on "
        "huge pages where the system gives them) with a table of offsets, for the plain scan "
        "too. *sigindex* prefetches each candidate's text as the candidate arrives and "
        "verifies it %d candidates later, so that fetches from memory overlap; *no "
        "read-ahead* verifies each candidate as it arrives. *candidates* are the entries whose "
        "signature holds every bit of the query's.\n\n",
        SigindexRunner::kReadAhead);
    report += t.str() + "\n";
    MarkdownTable g({"geometric mean over the queries", "figure", "target"});
    g.row({"sigindex / plain scan", ratio(geometric_mean(vs_plain)), "at most 0.3"});
    target("time per query, sigindex / plain scan (geometric mean)", geometric_mean(vs_plain),
           "at most 0.3", geometric_mean(vs_plain) <= 0.3);
    if (!o.skip_fts5) {
      g.row({"sigindex / FTS5 trigram", ratio(geometric_mean(vs_fts5)), "at most 0.7"});
      target("time per query, sigindex / FTS5 trigram (geometric mean)", geometric_mean(vs_fts5),
             "at most 0.7", geometric_mean(vs_fts5) <= 0.7);
    }
    report += g.str() + "\n";
  }

  // The scan alone against reading the same bytes with the same block reads,
  // for a query with few candidates and one whose false candidates are many.
  double scan_vs_read = 0;
  {
    const size_t block_bytes =
        static_cast<size_t>(o.buffer_kb) * 1024 / static_cast<size_t>(sig_bytes) * sig_bytes;
    const double bytes = static_cast<double>(sig_size - 512);
    MarkdownTable t({"", "time", "bytes per second", "scan speed / read speed", "target"});
    std::vector<double> read_all;
    bool first_probe = true;
    for (const char *probe : {"st john the baptist, stratford upon avon", "zzyzx"}) {
      std::vector<double> scan, read, speed;
      int64_t candidates = 0;
      for (int r = 0; r < o.runs; ++r) {
        double ts = 0, tr = 0;
        for (int k = 0; k < 2; ++k) {
          if ((k + r) % 2 == 0) {
            ts = time_per_call([&] { candidates = sig.candidates_only(probe); }, o.min_seconds);
          } else {
            tr = time_per_call([&] { read_like_the_scan(sig.path(), block_bytes); }, o.min_seconds);
          }
        }
        scan.push_back(ts);
        read.push_back(tr);
        read_all.push_back(tr);
        speed.push_back(tr / ts);
      }
      t.row({format("scan for `%s` (%s candidates walked, not verified)", probe,
                    with_commas(candidates).c_str()),
             milliseconds(median(scan)), format("%.2f GB/s", bytes / median(scan) / 1e9),
             ratio(median(speed)), first_probe ? "at least 0.8" : ""});
      if (first_probe) {
        scan_vs_read = median(speed);
        target("scan speed / speed of reading the index's bytes", median(speed), "at least 0.8",
               median(speed) >= 0.8);
      }
      first_probe = false;
    }
    t.row({format("read() of the same %s in %zu-byte blocks", megabytes(sig_size - 512).c_str(),
                  block_bytes),
           milliseconds(median(read_all)), format("%.2f GB/s", bytes / median(read_all) / 1e9), "",
           ""});
    report += "### The scan against reading its bytes (index in the page cache)\n\n";
    report +=
        "The scan: `sigindex_set_query` and every `sigindex_next_candidate` (block reads, the "
        "containment test, the hit-map walk), without verification. The read: the same "
        "file read with the same block size into one buffer, nothing else done.\n\n";
    report += t.str() + "\n";
  }

  // Whole processes: ripgrep against the sigindex command.
  if (!o.skip_process) {
    report += format("## Whole processes at %s records: `sigindex search` against ripgrep\n\n",
                     with_commas(static_cast<int64_t>(o.records)).c_str());
  }
  const std::string cli = o.skip_process ? "" : find_cli(o, argv0);
  if (o.skip_process) {
    // Left out on request.
  } else if (cli.empty()) {
    report +=
        "Not measured: the `sigindex` command was not found (build the `sigindex` "
        "command target, or give its path with --cli).\n\n";
  } else {
    report += format(
        "`rg -F -i -c QUERY FILE` (a prefix or suffix as an anchored pattern, all words as a "
        "pipeline of one `rg -F -i` per word) against `sigindex search FILE QUERY --match TYPE "
        "--count` over the same %s-byte line file, both in the page cache; wall time from "
        "spawn to exit, median of %d interleaved runs (the three files are read through "
        "before each query's runs, so that none is timed from the disk). ripgrep searches one "
        "file on one thread; `sigindex search` scans a file of this size on up to 8 threads by "
        "default (one per processor), and is also shown on one thread (`--threads 1`). The "
        "last column is the processor time (user and system, every thread) of rg and of the "
        "default search. Both tools map the file, so how the page cache holds it matters to "
        "both: the same records are measured as two files, written in small and in large "
        "writes.\n\n",
        with_commas(text_bytes).c_str(), o.process_runs);
    struct Writing {
      size_t chunk;
      const char *name;
      const char *why;
    };
    const Writing writings[] = {
        {8 * 1024, "8 KiB",
         "As a program that writes through a stdio or stream buffer leaves a file: the page "
         "cache holds it in small pages, and every tool that maps it takes a fault and a "
         "mapping per few pages."},
        {1024 * 1024, "1 MiB",
         "As a copy (`cp`, `dd`) leaves a file, and much as a read from the disk does: the "
         "page cache holds it in large folios, which a mapping takes in far fewer faults."},
    };
    for (const Writing &w : writings) {
      const std::string lines =
          o.workdir + "/records-" + tag + "-" + std::to_string(w.chunk / 1024) + "k.txt";
      write_lines(lines, texts, w.chunk);
      // A fresh build, not an up-to-date check of an index a former run left.
      for (const char *suffix : {".sigx", ".sigx.map"}) std::filesystem::remove(lines + suffix);
      const ProcessResult built = run_process({cli, "build", lines});
      if (!built.started || built.exit_code != 0) {
        report += format("Not measured: `%s build` failed (exit code %d).\n\n", cli.c_str(),
                         built.exit_code);
      } else {
        // sigindex as it runs by default (threads for a file this size), and on
        // one thread; rg, for one file, on one thread.
        const size_t n = queries.size();
        std::vector<std::vector<double>> rg_t(n), si_t(n), one_t(n), ratios(n), one_ratios(n),
            rg_cpu(n), si_cpu(n);
        std::vector<long long> rg_count(n), si_count(n), one_count(n);
        for (int r = 0; r < o.process_runs; ++r) {
          std::fprintf(stderr, "process run %d of %d\n", r + 1, o.process_runs);
          for (size_t i = 0; i < n; ++i) {
            const BenchQuery &q = queries[i];
            const std::vector<std::string> search = {
                cli, "search", lines, q.text, "--match", match_type_name(q.type), "--count"};
            std::vector<std::string> one = search;
            one.insert(one.end(), {"--threads", "1"});
            ProcessResult a, b, c;
            for (const std::string &f : {lines, lines + ".sigx", lines + ".sigx.map"})
              read_through(f);
            for (int k = 0; k < 3; ++k) {
              switch ((k + r) % 3) {
                case 0:
                  a = run_process(rg_command(o, q, lines));
                  break;
                case 1:
                  b = run_process(search);
                  break;
                default:
                  c = run_process(one);
                  break;
              }
            }
            rg_count[i] = a.output.empty() ? 0 : last_number(a.output);
            si_count[i] = b.output.empty() ? 0 : last_number(b.output);
            one_count[i] = c.output.empty() ? 0 : last_number(c.output);
            rg_t[i].push_back(a.seconds);
            si_t[i].push_back(b.seconds);
            one_t[i].push_back(c.seconds);
            rg_cpu[i].push_back(a.cpu_seconds);
            si_cpu[i].push_back(b.cpu_seconds);
            ratios[i].push_back(b.seconds / a.seconds);
            one_ratios[i].push_back(c.seconds / a.seconds);
          }
        }
        MarkdownTable t({"query", "type", "matches (rg / sigindex)", "rg", "sigindex search",
                         "sigindex / rg", "sigindex, 1 thread", "1 thread / rg",
                         "processor time, rg / sigindex"});
        std::vector<double> med, one_med;
        for (size_t i = 0; i < n; ++i) {
          const BenchQuery &q = queries[i];
          if (rg_count[i] != plain_counts[i] || si_count[i] != plain_counts[i] ||
              one_count[i] != plain_counts[i]) {
            disagree(
                format("query '%s' (%s) as processes: rg %lld, sigindex search %lld (one "
                       "thread %lld), plain scan %lld",
                       q.text, match_type_name(q.type), rg_count[i], si_count[i], one_count[i],
                       static_cast<long long>(plain_counts[i])));
          }
          med.push_back(median(ratios[i]));
          one_med.push_back(median(one_ratios[i]));
          t.row({code_cell(q.text), match_type_name(q.type),
                 format("%s / %s", with_commas(rg_count[i]).c_str(),
                        with_commas(si_count[i]).c_str()),
                 milliseconds(median(rg_t[i])), milliseconds(median(si_t[i])), ratio(med.back()),
                 milliseconds(median(one_t[i])), ratio(one_med.back()),
                 format("%s / %s", milliseconds(median(rg_cpu[i])).c_str(),
                        milliseconds(median(si_cpu[i])).c_str())});
        }
        report += format("### The file written in %s writes\n\n%s `sigindex build` took %s.\n\n",
                         w.name, w.why, milliseconds(built.seconds).c_str());
        report += t.str() + "\n";
        MarkdownTable g({"geometric mean over the queries", "figure", "target"});
        g.row({"sigindex search / rg", ratio(geometric_mean(med)), "at most 0.25"});
        g.row({"sigindex search on one thread / rg", ratio(geometric_mean(one_med)), ""});
        target(format("whole process, sigindex search / rg (geometric mean), file written in %s "
                      "writes",
                      w.name),
               geometric_mean(med), "at most 0.25", geometric_mean(med) <= 0.25);
        report += g.str() + "\n";
      }
    }
  }

  report += format("### Agreement at %s records\n\n",
                   with_commas(static_cast<int64_t>(o.records)).c_str());
  if (g_disagreements.empty()) {
    report +=
        "Every system gave the same count for every query (FTS5 through LIKE where MATCH "
        "cannot serve).\n\n";
  } else {
    for (const std::string &d : g_disagreements) report += "- DISAGREEMENT: " + d + "\n";
    report += "\n";
  }

  if (o.brief) {
    MarkdownTable b({"query", "type", "matches", "candidates", "sigindex", "sigindex / plain"});
    std::vector<double> vs_plain;
    for (size_t i = 0; i < queries.size(); ++i) {
      vs_plain.push_back(median(times[i].sig_vs_plain));
      b.row({code_cell(queries[i].text), match_type_name(queries[i].type),
             with_commas(sig_counts[i].matches), with_commas(sig_counts[i].candidates),
             milliseconds(median(times[i].sig)), ratio(vs_plain.back())});
    }
    report = format("### %d-byte signatures%s\n\n", sig_bytes,
                    sig_bytes == 32 ? " (with the letter-pair table)" : "");
    report += format(
        "Index %s, built in %s; the scan reaches %s of the speed of reading the index; "
        "sigindex / plain scan, geometric mean over the queries: %s.\n\n",
        megabytes(sig_size).c_str(), milliseconds(median(sig_build)).c_str(),
        ratio(scan_vs_read).c_str(), ratio(geometric_mean(vs_plain)).c_str());
    report += b.str() + "\n";
  } else {
    report.insert(intro_end, "### Against the targets\n\n" + targets.str() + "\n");
  }
  if (o.markdown.empty()) {
    std::fputs(report.c_str(), stdout);
  } else {
    std::ofstream(o.markdown, std::ios::binary) << report;
  }
  if (!g_disagreements.empty()) {
    std::fprintf(stderr, "sigindex-compare: %zu disagreements; the figures are not valid\n",
                 g_disagreements.size());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace sigindex::bench

int main(int argc, char **argv) {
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
  CLI11_PARSE(app, argc, argv);
  if (o.brief) {
    o.skip_fts5 = true;
    o.skip_process = true;
  }
  if (o.runs < 1 || o.build_runs < 1 || o.process_runs < 1) {
    std::fprintf(stderr, "sigindex-compare: runs must be at least 1\n");
    return 2;
  }
  return sigindex::bench::run(o, argv[0]);
}
