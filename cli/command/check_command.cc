// sigindex check: finds what is wrong with an index. The header against the
// file (values, count, a torn tail), whether the engine can open it, and with
// its source: the source map against the source, and every entry against the
// signature its record gives, made by building the source afresh into a
// temporary index with the same settings; then the sliced copy and the gram
// filter beside the index against ones made afresh. With --repair it first
// repairs, through the engine, what an exclusive open of the engine repairs
// (the count, a torn tail), writes again a sliced copy or gram filter that
// disagrees, and says so. Exit status 0 when nothing is (left)
// wrong, 1 when something is, 2 when the check itself cannot run.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/derived_files.h"
#include "cli/index/gram_filter_writer.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/index/index_statistics.h"
#include "cli/index/sliced_copy.h"
#include "cli/io/file_access.h"
#include "cli/search/terminal_text.h"
#include "cli/source/line_file.h"
#include "cli/source/source_indexer.h"
#include "cli/source/source_map.h"
#include "engine/index_examination.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {
namespace {

struct CheckArgs {
  std::string index;
  std::string source;  // empty: the source its map names
  bool no_source = false;
  int64_t show = 10;  // disagreeing entries listed one by one
  bool repair = false;
};

class Findings {
 public:
  explicit Findings(std::string index) : index_(std::move(index)) {}
  void problem(const std::string &text) {
    ++count_;
    note(text);
  }
  // The line names files: their control characters are escaped on a terminal.
  void note(const std::string &text) { std::printf("%s\n", shown(index_ + ": " + text).c_str()); }
  int count() const { return count_; }

 private:
  std::string index_;
  int count_ = 0;
};

void check_engine_open(const std::string &path, Findings &findings) {
  errno = 0;
  const int16_t h =
      sigindex_open(path.c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  if (h < 0) {
    // errno as the engine's failed system call left it: the system's reason.
    const int error = h == SIGINDEX_ERR_OPEN ? errno : 0;
    if (error != 0 && error != EAGAIN && error != EWOULDBLOCK) {
      fail(path, "cannot check the index: the engine cannot open it: " + engine_meaning(h) + ": " +
                     std::strerror(error));
    }
    findings.problem("the engine cannot open it: " + engine_meaning(h) +
                     (error != 0 ? "; another process has it open for writing" : ""));
    return;
  }
  const int16_t r = sigindex_close(h);
  if (r != SIGINDEX_OK) findings.problem("the engine cannot close it: " + engine_meaning(r));
}

// The temporary index of a check, in a folder of its own with an
// unpredictable name (no other process can have planted a file or a link
// where it is made); the folder goes when the check ends.
class ScratchIndex {
 public:
  ScratchIndex()
      : folder_((std::filesystem::temp_directory_path() / "sigindex-check").string()),
        path_(folder_.file("check.sigx")) {}
  const std::string &path() const { return path_; }

 private:
  TemporaryFolder folder_;
  std::string path_;
};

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
  findings.problem("the source map's line table holds " + std::to_string(stored.size() - 1) +
                   " lines, the source " + std::to_string(actual.size() - 1));
}

// What is wrong with an entry whose signature is actual, given the signature
// expected that its record gives; empty when nothing is.
const char *entry_disagreement(const uint8_t *actual, const uint8_t *expected, size_t sig) {
  const bool a_deleted = fts_signature_deleted(actual);
  const bool e_deleted = fts_signature_deleted(expected);
  if (a_deleted != e_deleted)
    return a_deleted ? "is deleted but its record is not" : "is live but its record is deleted";
  if (!a_deleted && std::memcmp(actual, expected, sig) != 0)
    return "has a signature that its record's text does not give";
  return "";
}

void compare_entries(const ExaminedIndex &actual, const IndexStatistics &stats,
                     const std::string &expected_path, uint64_t records, int64_t show,
                     Findings &findings) {
  const auto sig = static_cast<size_t>(actual.facts().sig_size);
  if (records != stats.scanned) {
    findings.problem("the index holds " + std::to_string(stats.scanned) + " entries, its source " +
                     std::to_string(records) + " records");
  }
  const ExaminedIndex expected(expected_path);
  const uint64_t n = std::min<uint64_t>(records, stats.scanned);
  std::vector<uint8_t> a(sig * kSignaturesPerRead);
  std::vector<uint8_t> e(sig * kSignaturesPerRead);
  uint64_t disagreeing = 0;
  for (uint64_t done = 0; done < n;) {
    const auto count = static_cast<int32_t>(std::min<uint64_t>(kSignaturesPerRead, n - done));
    actual.read_signatures(static_cast<int32_t>(done + 1), count, a.data());
    expected.read_signatures(static_cast<int32_t>(done + 1), count, e.data());
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
      const std::string what = entry_disagreement(&a[i * sig], &e[i * sig], sig);
      if (what.empty()) continue;
      ++disagreeing;
      if (static_cast<int64_t>(disagreeing) <= show) {
        findings.problem("entry " + std::to_string(done + i + 1) + " " + what);
      }
    }
    done += static_cast<uint64_t>(count);
  }
  if (static_cast<int64_t>(disagreeing) > show) {
    findings.problem(std::to_string(disagreeing) + " entries in all disagree with their records");
  }
}

// The source map beside the index against the index's header and the
// source; false when there is none or it cannot be read.
bool check_map(const IndexLocation &where, const IndexFacts &header, const std::string &source,
               SourceMap &map, Findings &findings) {
  if (!path_exists(where.map_path)) return false;
  try {
    map = read_source_map(where.map_path);
  } catch (const Failure &f) {
    findings.problem(f.what());
    return false;
  }
  if (map.record_count != static_cast<uint64_t>(header.entry_count)) {
    findings.problem("the header counts " + std::to_string(header.entry_count) +
                     " entries, the source map " + std::to_string(map.record_count) + " records");
  }
  if (!(identify_source(source) == map.identity)) {
    findings.problem("the source " + source + " changed since the index was built");
  }
  return true;
}

// Every entry against the signature its record gives, made by building the
// source afresh into a temporary index with the index's settings.
void check_against_source(const IndexLocation &where, const ExaminedIndex &index,
                          const IndexStatistics &stats, const std::string &source, int64_t show,
                          Findings &findings) {
  require_readable_file(source, "source");
  const IndexFacts &header = index.facts();
  SourceMap map;
  const bool map_ok = check_map(where, header, source, map, findings);
  std::optional<IndexOptions> options = options_of(header);
  if (!options) {
    findings.problem("no create settings give signature size " + std::to_string(header.sig_size) +
                     ": entries not compared with records");
    return;
  }
  const SourceFormat format = map_ok ? map.format : source_format_for(source, "auto");
  const std::vector<std::string> fields = map_ok ? map.fields : std::vector<std::string>{};
  // The character mode as stored: create keeps any value but 1 as it is.
  options->char_mode = header.char_mode;
  ScratchIndex scratch;
  HandleOptions handle;
  handle.buffer_kb = kLargestBufferKb;
  const IndexedSource expected =
      index_fresh(InputFile(source), format, fields, *options, scratch.path(), handle);
  if (map_ok && format == SourceFormat::lines && map.identity.size == expected.map.identity.size) {
    compare_line_table(where.map_path, map, expected.line_starts, findings);
  }
  compare_entries(index, stats, scratch.path(), expected.map.record_count, show, findings);
}

// Whether the files at a and b hold the same bytes.
bool same_bytes(const std::string &a, const std::string &b) {
  const InputFile fa(a);
  const InputFile fb(b);
  if (fa.size() != fb.size()) return false;
  constexpr size_t kPiece = 1 << 20;
  std::vector<char> pa(kPiece), pb(kPiece);
  for (uint64_t at = 0; at < fa.size();) {
    const size_t na = fa.read_at(at, pa.data(), kPiece);
    const size_t nb = fb.read_at(at, pb.data(), kPiece);
    if (na != nb || na == 0 || std::memcmp(pa.data(), pb.data(), na) != 0) return false;
    at += na;
  }
  return true;
}

// The gram filter at grams_path against one made afresh in scratch from
// the records of source, as a build makes it.
void check_grams(const IndexLocation &where, const GramKeys &keys, const std::string &grams_path,
                 const std::string &source, const std::string &scratch, bool repair,
                 Findings &findings) {
  const std::string identity = slices_identity(stamp_of_path(where.index_path));
  const auto write = [&](const std::string &folder) {
    const std::unique_ptr<RecordReader> records =
        open_records(source, where.map_path, read_source_map(where.map_path));
    return write_gram_filter(*records, keys, identity, grams_path, folder);
  };
  std::unique_ptr<ReplacementFile> fresh = write(scratch);
  fresh->finish();
  if (same_bytes(fresh->temporary_path(), grams_path)) return;
  const std::string text = "the gram filter " + grams_path +
                           " disagrees with the records: searches that use it may miss matches";
  if (!repair) {
    findings.problem(text + " (--repair writes it again)");
    return;
  }
  put_gram_filter_in_place(write(""), grams_path);
  findings.note(text);
  findings.note("repaired: the gram filter written again");
}

// The sliced copy and the gram filter beside the index against the ones a
// build would make now from the index and its records (source: empty when
// the records are not at hand): both are made the same way every time, so
// they must be the same bytes. One that a search would use but that
// disagrees may hide matches from it: that is a problem, which --repair
// mends by writing it again. One that a search refuses is only noted: the
// search reads the index, and the next build writes the file again.
void check_derived(const IndexLocation &where, const IndexFacts &header, const std::string &source,
                   bool repair, Findings &findings) {
  const GramKeys keys{header.fold_case != 0, static_cast<uint16_t>(header.char_mode)};
  const DerivedFiles d = derived_files(where.index_path, keys);
  if (!d.checked) {
    if (d.slices.present || d.grams.present) findings.note("derived files " + d.slices.reason);
    return;
  }
  const auto refused = [&](const char *what, const DerivedFile &f) {
    findings.note(std::string(what) + " " + f.path + " is not used by searches: " + f.reason +
                  "; the next build writes it again");
  };
  if (d.slices.present && !d.slices.usable) refused("the sliced copy", d.slices);
  if (d.grams.present && !d.grams.usable) refused("the gram filter", d.grams);
  if (!d.slices.usable && !d.grams.usable) return;
  const TemporaryFolder scratch((std::filesystem::temp_directory_path() / "sigindex-check").string());
  const std::string &index_path = where.index_path;
  if (d.slices.usable) {
    std::string reason;
    const std::string fresh = write_sliced_copy(index_path, d.slices.path, scratch.path(), &reason);
    if (fresh.empty()) {
      findings.note("the sliced copy not checked: " + reason);
    } else if (!same_bytes(fresh, d.slices.path)) {
      std::string text = "the sliced copy " + d.slices.path +
                         " disagrees with the index: searches that use it may miss matches";
      if (repair) {
        put_sliced_copy_in_place(write_sliced_copy(index_path, d.slices.path), d.slices.path);
        findings.note(text);
        findings.note("repaired: the sliced copy written again");
      } else {
        findings.problem(text + " (--repair writes it again)");
      }
    }
  }
  if (d.grams.usable && source.empty()) {
    findings.note("the gram filter not compared with the records: no source as the build found it");
  } else if (d.grams.usable) {
    try {
      check_grams(where, keys, d.grams.path, source, scratch.path(), repair, findings);
    } catch (const Failure &f) {
      findings.note(std::string("the gram filter not checked: ") + f.what());
    }
  }
}

// The header and the file around it: false when the header is not one an
// index has, and nothing else can be checked.
bool check_header(const std::string &index_path, const FileFacts &file,
                  std::unique_ptr<ExaminedIndex> &index, Findings &findings) {
  if (file.size < static_cast<uint64_t>(kHeaderSize)) {
    findings.problem("not an index: the file is shorter than the 512-byte header (" +
                     std::to_string(file.size) + " bytes)");
    return false;
  }
  index = std::make_unique<ExaminedIndex>(index_path);
  const std::string bad_header = header_problem(index->facts());
  if (!bad_header.empty()) {
    findings.problem("the header holds values no index has: " + bad_header);
    return false;
  }
  return true;
}

// The count and a torn tail brought in line with the file, as the engine's
// exclusive open does, and said so; an index that needs neither is not
// opened for writing. index is opened again afterwards.
void repair_count_and_tail(const std::string &index_path, std::unique_ptr<ExaminedIndex> &index,
                           Findings &findings) {
  const IndexFacts &f = index->facts();
  if (f.entry_count == f.whole_entries && f.tail_bytes == 0) return;
  require_writable_file(index_path, "index");
  index.reset();
  const CountRepair r = repair_count(index_path);
  index = std::make_unique<ExaminedIndex>(index_path);
  if (!r.repaired) return;
  if (r.tail_bytes > 0) {
    findings.note("repaired: cut off the torn tail of " + std::to_string(r.tail_bytes) +
                  " bytes after the last whole entry");
  }
  if (r.old_count != r.new_count) {
    findings.note("repaired: the header's count set from " + std::to_string(r.old_count) + " to " +
                  std::to_string(r.new_count) + ", the whole entries in the file");
  }
}

int run_check(const CheckArgs &args) {
  const IndexLocation where = locate_index(args.index, "");
  const std::string &index_path = where.index_path;
  const FileFacts file = require_readable_file(index_path, "index");
  Findings findings(index_path);
  std::unique_ptr<ExaminedIndex> index;
  if (!check_header(index_path, file, index, findings)) return kExitNone;
  if (args.repair) repair_count_and_tail(index_path, index, findings);
  const IndexFacts &header = index->facts();
  const IndexStatistics stats = index_statistics(*index);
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
  if (source.empty() && path_exists(where.map_path)) source = where.source_path;
  if (!args.no_source && source.empty()) {
    findings.note("no source map and no --source: entries not compared with records");
  } else if (!args.no_source) {
    check_against_source(where, *index, stats, source, args.show, findings);
  }
  // The gram filter is compared with the records of the source its map
  // names, as a build makes it, while that source is as the build found it
  // (a changed source is a problem of its own, found above).
  bool records_at_hand = !args.no_source && args.source.empty() && path_exists(where.map_path);
  if (records_at_hand) {
    try {
      records_at_hand = identify_source(where.source_path) == read_source_map(where.map_path).identity;
    } catch (const Failure &) {
      records_at_hand = false;
    }
  }
  check_derived(where, header, records_at_hand ? where.source_path : "", args.repair, findings);

  if (findings.count() == 0) {
    std::printf("%s: ok (%llu entries, %llu deleted)\n", shown(index_path).c_str(),
                static_cast<unsigned long long>(stats.scanned),
                static_cast<unsigned long long>(stats.deleted));
    return kExitFound;
  }
  std::printf("%s: %d problem%s found\n", shown(index_path).c_str(), findings.count(),
              findings.count() == 1 ? "" : "s");
  return kExitNone;
}

}  // namespace

Subcommand add_check_command(CLI::App &app) {
  auto args = std::make_shared<CheckArgs>();
  CLI::App *h = app.add_subcommand(
      "check", "find problems in an index: header, torn tail, entries against records");
  h->add_option("index", args->index, "index file, or the source it was built from")->required();
  h->add_option("--source", args->source,
                "compare with this source (default: the one its source map names)");
  h->add_flag("--no-source", args->no_source, "do not compare entries with records");
  h->add_option("--show", args->show, "list at most N disagreeing entries (default 10)")
      ->check(CLI::NonNegativeNumber);
  h->add_flag("--repair", args->repair,
              "first repair the header's count and a torn tail, as the engine's exclusive "
              "open does; a sound index is left untouched");
  return {h, [args] { return run_check(*args); }};
}

}  // namespace sigindex::cli
