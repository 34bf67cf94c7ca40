// sigindex check: finds what is wrong with an index. The header against the
// file (values, count, a torn tail), whether the engine can open it, and with
// its source: the source map against the source, and every entry against the
// signature its record gives, made by building the source afresh into a
// temporary index with the same settings. Exit status 0 when nothing is
// wrong, 1 when something is, 2 when the check itself cannot run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/file_access.h"
#include "cli/index_header_file.h"
#include "cli/index_location.h"
#include "cli/index_statistics.h"
#include "cli/line_file.h"
#include "cli/source_indexer.h"
#include "cli/source_map.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {
namespace {

// Collects the outcome of one check. A problem is printed to standard output at once and counted,
// and the count alone decides the exit status at the end; nothing is stored, so findings appear in
// the order the checks run.
class Findings {
 public:
  explicit Findings(std::string index) : index_(std::move(index)) {}
  void problem(const std::string &text) {
    ++count_;
    std::printf("%s: %s\n", index_.c_str(), text.c_str());
  }
  // Printed like a problem but not counted, so an index with only notes still passes as ok.
  void note(const std::string &text) { std::printf("%s: %s\n", index_.c_str(), text.c_str()); }
  int count() const { return count_; }

 private:
  std::string index_;
  int count_ = 0;
};

// Opens the index read-only and exclusively and closes it at once, leaving no handle open when the
// later steps read the file directly. A negative handle is the engine's error code, and there is
// then nothing to close.
void check_engine_open(const std::string &path, Findings &findings) {
  const int16_t h = sigindex_open(path.c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  if (h < 0) {
    findings.problem("the engine cannot open it: " + engine_meaning(h));
    return;
  }
  const int16_t r = sigindex_close(h);
  if (r != SIGINDEX_OK) findings.problem("the engine cannot close it: " + engine_meaning(r));
}

// Removes the temporary index (and nothing else) when the check ends.
class ScratchIndex {
 public:
  // Only makes the name, creating no file. The process id in it keeps two checks running at the
  // same time from sharing one temporary index.
  ScratchIndex()
      : path_((std::filesystem::temp_directory_path() /
               ("sigindex-check-" + std::to_string(::getpid()) + ".sigx"))
                  .string()) {}
  // Runs on an exception too, so a half-written index goes as well. The result of unlink is
  // ignored because the file may never have been made.
  ~ScratchIndex() { ::unlink(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Reports at most one problem: one line that changed length shifts every start after it, so later
// differences would say nothing new.
void compare_line_table(const std::string &map_path, const SourceMap &map,
                        const std::vector<uint64_t> &actual, Findings &findings) {
  const std::vector<uint64_t> stored = read_line_table(map_path, map);
  if (stored == actual) return;
  for (size_t i = 0; i < std::min(stored.size(), actual.size()); ++i) {
    if (stored[i] != actual[i]) {
      findings.problem("the source map's line table disagrees with the source from line " +
                       std::to_string(i + 1));
      return;
    }
  }
  // Reached only when one table is a prefix of the other, so the lengths differ. A table has one
  // element more than the source has lines, hence the - 1.
  findings.problem("the source map's line table holds " + std::to_string(stored.size() - 1) +
                   " lines, the source " + std::to_string(actual.size() - 1));
}

// Compares the two index files position by position: entry k of one must match entry k of the
// other, as both are in record order. The signature size must have passed header_problem, since it
// sets the buffer sizes and every offset.
void compare_entries(const std::string &index_path, const IndexHeaderValues &header,
                     const IndexStatistics &stats, const std::string &expected_path,
                     uint64_t records, int64_t show, Findings &findings) {
  const auto sig = static_cast<size_t>(header.sig_size);
  if (records != stats.scanned) {
    findings.problem("the index holds " + std::to_string(stats.scanned) + " entries, its source " +
                     std::to_string(records) + " records");
  }
  InputFile actual(index_path);
  InputFile expected(expected_path);
  // Entries beyond the shorter side have no partner; the difference in counts above is their only
  // report.
  const uint64_t n = std::min<uint64_t>(records, stats.scanned);
  std::vector<unsigned char> a(sig * 4096);
  std::vector<unsigned char> e(sig * 4096);
  uint64_t disagreeing = 0;
  // Reads up to 4096 entries a round: 10000 entries take rounds of 4096, 4096 and 1808.
  for (uint64_t done = 0; done < n;) {
    const uint64_t count = std::min<uint64_t>(4096, n - done);
    actual.read_at(kIndexHeaderBytes + done * sig, a.data(), count * sig);
    expected.read_at(kIndexHeaderBytes + done * sig, e.data(), count * sig);
    for (uint64_t i = 0; i < count; ++i) {
      const unsigned char *pa = &a[i * sig];
      const unsigned char *pe = &e[i * sig];
      // The top bit of a signature's first byte marks a deleted entry.
      const bool a_deleted = (pa[0] & 0x80) != 0;
      const bool e_deleted = (pe[0] & 0x80) != 0;
      std::string what;
      if (a_deleted != e_deleted) {
        // Two deleted entries agree whatever their other bytes hold; signatures are compared only
        // when both are live.
        what = a_deleted ? "is deleted but its record is not" : "is live but its record is deleted";
      } else if (!a_deleted && std::memcmp(pa, pe, sig) != 0) {
        what = "has a signature that its record's text does not give";
      }
      if (what.empty()) continue;
      ++disagreeing;
      if (static_cast<int64_t>(disagreeing) <= show) {
        // Entry numbers start at 1: with done at 4096 and i at 903 this is entry 5000.
        findings.problem("entry " + std::to_string(done + i + 1) + " " + what);
      }
    }
    done += count;
  }
  // With show at 10 and 25 disagreeing entries, ten are named and this line gives the total, so
  // they add 11 to the problem count. With show at 0 only the total appears.
  if (static_cast<int64_t>(disagreeing) > show) {
    findings.problem(std::to_string(disagreeing) + " entries in all disagree with their records");
  }
}

}  // namespace

int run_check(const CheckArgs &args) {
  const IndexLocation where = locate_index(args.index, "");
  const std::string &index_path = where.index_path;
  const FileFacts facts = require_readable_file(index_path, "index");
  Findings findings(index_path);
  // This and the header check below end the run early, because everything later relies on a whole
  // header with usable values. Problems found after them are collected and the check goes on.
  if (facts.size < kIndexHeaderBytes) {
    findings.problem("not an index: the file is shorter than the 512-byte header (" +
                     std::to_string(facts.size) + " bytes)");
    return kExitNone;
  }
  const IndexHeaderValues header = read_index_header(index_path);
  const std::string bad_header = header_problem(header);
  if (!bad_header.empty()) {
    findings.problem("the header holds values no index has: " + bad_header);
    return kExitNone;
  }
  const IndexStatistics stats = index_statistics(index_path, header);
  if (stats.tail_bytes > 0) {
    findings.problem("torn tail: " + std::to_string(stats.tail_bytes) +
                     " bytes after the last whole entry, the rest of an interrupted write");
  }
  if (static_cast<uint64_t>(header.entry_count) != stats.entries_in_file) {
    findings.problem("the header counts " + std::to_string(header.entry_count) +
                     " entries but the file holds " + std::to_string(stats.entries_in_file));
  }
  check_engine_open(index_path, findings);

  std::string source = args.source;
  const bool has_map = path_exists(where.map_path);
  // A source named by the caller wins; otherwise the map's presence is what allows the source path
  // derived from the index location to be used.
  if (source.empty() && has_map) source = where.source_path;
  if (args.no_source || source.empty()) {
    if (!args.no_source)
      findings.note("no source map and no --source: entries not compared with records");
  } else {
    require_readable_file(source, "source");
    SourceMap map;
    bool map_ok = false;
    if (has_map) {
      // A map that cannot be read is a finding, not the end of the check: the entries are still
      // compared, with the format worked out from the source itself.
      try {
        map = read_source_map(where.map_path);
        map_ok = true;
      } catch (const Failure &f) {
        findings.problem(f.what());
      }
    }
    if (map_ok) {
      if (map.record_count != static_cast<uint64_t>(header.entry_count)) {
        findings.problem("the header counts " + std::to_string(header.entry_count) +
                         " entries, the source map " + std::to_string(map.record_count) +
                         " records");
      }
      if (!(identify_source(source) == map.identity)) {
        findings.problem("the source " + source + " changed since the index was built");
      }
    }
    const SourceFormat format = map_ok ? map.format : source_format_for(source, "auto");
    const std::vector<std::string> fields = map_ok ? map.fields : std::vector<std::string>{};
    // Signatures depend on the settings, so the fresh build takes them from this index's header;
    // with others, sound entries would be reported as wrong.
    IndexOptions options = options_of(header);
    options.char_mode = header.char_mode;
    // Declared before the build and kept until the comparison is over, since its destructor
    // deletes the file that both use.
    ScratchIndex scratch;
    HandleOptions handle;
    handle.buffer_kb = 63;
    const IndexedSource expected =
        index_fresh(source, format, fields, options, scratch.path(), handle);
    // Only line sources have a line table. When the size differs the tables would naturally differ
    // too, and the changed source has been reported already.
    if (map_ok && format == SourceFormat::lines &&
        map.identity.size == expected.map.identity.size) {
      compare_line_table(where.map_path, map, expected.line_starts, findings);
    }
    compare_entries(index_path, header, stats, scratch.path(), expected.map.record_count, args.show,
                    findings);
  }

  if (findings.count() == 0) {
    std::printf("%s: ok (%llu entries, %llu deleted)\n", index_path.c_str(),
                static_cast<unsigned long long>(stats.scanned),
                static_cast<unsigned long long>(stats.deleted));
    return kExitFound;
  }
  std::printf("%s: %d problem%s found\n", index_path.c_str(), findings.count(),
              findings.count() == 1 ? "" : "s");
  return kExitNone;
}

}  // namespace sigindex::cli
