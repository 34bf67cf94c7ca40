// sigindex search: the matching records of one or more sources (line files
// and dBase tables, or the record files of folders), by entry number, in
// ascending order, printed as grep prints matching lines; grep's exit status
// (0 found, 1 none, 2 trouble).
#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/command/build_command.h"
#include "cli/command/command_options.h"
#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/index/sliced_copy.h"
#include "cli/io/file_access.h"
#include "cli/search/match_printer.h"
#include "cli/search/output_buffer.h"
#include "cli/search/parallel_search.h"
#include "cli/search/record_search.h"
#include "cli/search/regex_plan.h"
#include "cli/search/search_plan.h"
#include "cli/search/terminal_text.h"
#include "cli/source/line_file.h"
#include "cli/source/source_indexer.h"
#include "cli/source/source_map.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {
namespace {

namespace fs = std::filesystem;

enum class ColorChoice { auto_, always, never };

struct SearchArgs {
  std::vector<std::string> operands;  // QUERY FILE..., SOURCE QUERY, or FILE... with -e
  std::vector<std::string> regexps;   // -e: regular expressions; the operands are all FILEs
  std::string index;
  std::string match = "substring";
  int fuzzy = -1;                     // --fuzzy K
  bool fuzzy_given = false;
  std::string sort = "entry";         // entry, or distance (fewest edits first)
  PlanOptions plan;  // the query and case are filled in after the parse
  bool count = false;
  bool files_with_matches = false;
  bool quiet = false;
  int64_t max_count = -1;  // per file
  int64_t limit = -1;      // over all files
  int after = -1;
  int before = -1;
  int context = -1;
  bool only_matching = false;
  bool line_numbers = true;
  bool recursive = false;
  std::vector<std::string> globs;
  std::string color = "auto";
  bool json = false;
  bool timing = false;
  unsigned threads = 0;  // 0: one per processor (a line file of enough records only)
  bool no_build = false;  // refuse a source never indexed or changed since, as before
  bool no_slices = false;  // read the index's signatures, never its sliced copy
  bool no_grams = false;   // never narrow the candidates with the gram filter
  HandleOptions handle;
  // Set from the order of the flags: the last of -i/-s/-S, and of -H and
  // --no-filename (nothing: the default, file names when several files).
  int with_filename = -1;
};

// True when path is an index file (a header the engine can work with).
bool is_index_file(const std::string &path) {
  try {
    require_usable_index(path);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

// What a search must build first.
enum class BuildFirst {
  nothing,
  // The index is of the source's records, as the map says; only the map's
  // note that the source's identity has settled is to be written.
  settling,
  // The index is missing or of another version of the source.
  index,
};

// What the index that where names needs before a search: a build when there
// is none yet (arg names a source and no index of it is found), or its map is
// of an older format, unreadable, or describes another version of the source
// (its identity differs, or was unsettled when the map was written and the
// content no longer hashes as the map says); only the map's settling when
// the content does and the identity has settled since. An index without a
// source map (made by create) is left alone: the search says what it is.
// *index gets the index the build is to make or update (empty: the
// default place for the source).
BuildFirst needs_build(const std::string &arg, const std::string &index_option,
                       const IndexLocation &where, std::string *index) {
  *index = index_option;
  if (!path_exists(where.index_path)) return BuildFirst::index;
  const bool has_map = path_exists(where.map_path);
  if (index_option.empty() && where.index_path == arg) {
    // arg is the index itself, or a source never indexed.
    if (!has_map && !is_index_file(arg)) return BuildFirst::index;
  }
  if (!has_map || where.source_path.empty()) return BuildFirst::nothing;
  *index = where.index_path;
  try {
    const SourceMap map = read_source_map(where.map_path);
    // The search says the source is gone.
    if (!path_exists(where.source_path)) return BuildFirst::nothing;
    if (!(stamp_of_path(where.source_path) == map.identity)) return BuildFirst::index;
    if (map.identity_settled) return BuildFirst::nothing;
    const int64_t read_from = wall_clock_ns();
    const InputFile source(where.source_path);
    if (!(source.stamp() == map.identity)) return BuildFirst::index;
    ContentHash content;
    if (!why_not_only_grown(source, map, content).empty()) return BuildFirst::index;
    return settled_before(map.identity, read_from) ? BuildFirst::settling : BuildFirst::nothing;
  } catch (const Failure &) {
    // An older or damaged map: the build builds the index again.
    return BuildFirst::index;
  }
}

// Builds or updates the index of the source as 'sigindex build' would,
// under its lock, and says so on standard error.
void build_before_search(const std::string &source, const std::string &index_option,
                         double wait_seconds) {
  const IndexLocation where = locate_index(source, index_option);
  BuildArgs build;
  const BuildFirst first = needs_build(source, index_option, where, &build.index);
  if (first == BuildFirst::nothing) return;
  build.source = where.source_path.empty() ? source : where.source_path;
  build.quiet = true;
  build.handle.lock_wait_seconds = wait_seconds;
  BuildReport report;
  if (first == BuildFirst::settling) {
    // The index is right as it is: a map that cannot be written (a full
    // disk, another build holding the lock) leaves the search to check the
    // content again, as for a source that has not settled.
    try {
      run_build(build, &report);
    } catch (const Failure &failure) {
      std::fprintf(stderr, "sigindex: %s: the index is the source's, but its map was not "
                   "updated: %s\n", build.source.c_str(), failure.what());
    }
    return;
  }
  run_build(build, &report);
  const std::string entries =
      std::to_string(report.entries) + (report.entries == 1 ? " entry" : " entries");
  switch (report.outcome) {
    case BuildReport::Outcome::built:
      std::fprintf(stderr, "indexed %s: %s (%s)\n", build.source.c_str(), entries.c_str(),
                   report.index_path.c_str());
      break;
    case BuildReport::Outcome::appended:
      std::fprintf(stderr, "updated %s: %llu appended, %s (%s)\n", build.source.c_str(),
                   static_cast<unsigned long long>(report.added), entries.c_str(),
                   report.index_path.c_str());
      break;
    case BuildReport::Outcome::rebuilt:
      std::fprintf(stderr, "updated %s: rebuilt (%s), %s (%s)\n", build.source.c_str(),
                   report.reason.c_str(), entries.c_str(), report.index_path.c_str());
      break;
    case BuildReport::Outcome::up_to_date:
      break;  // only the source's identity changed: nothing to say
  }
}


// A file to search and the name it is shown by.
struct SourceFile {
  std::string path;
};

// True when the file name is one that a folder's search takes: a record
// file (*.txt, *.dbf, any case) or one that a --glob names, never an index,
// its map, lock or temporaries; a --glob of the form !PATTERN leaves out what
// it names. rel is the name relative to the folder searched.
bool wanted_in_folder(const std::string &name, const std::string &rel,
                      const std::vector<std::string> &globs) {
  const auto ends_with = [&](std::string_view tail) {
    if (name.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
      char c = name[name.size() - tail.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != tail[i]) return false;
    }
    return true;
  };
  if (ends_with(".sigx") || ends_with(".map") || ends_with(".slices") || ends_with(".grams") ||
      ends_with(".lock") ||
      name.find(".tmp-") != std::string::npos) {
    return false;
  }
  const auto glob_matches = [&](const std::string &pattern) {
    const std::string &subject = pattern.find('/') != std::string::npos ? rel : name;
    return ::fnmatch(pattern.c_str(), subject.c_str(),
                     pattern.find('/') != std::string::npos ? FNM_PATHNAME : 0) == 0;
  };
  bool wanted = ends_with(".txt") || ends_with(".dbf");
  for (const std::string &glob : globs) {
    if (!glob.empty() && glob[0] == '!') {
      if (glob_matches(glob.substr(1))) return false;
    } else if (glob_matches(glob)) {
      wanted = true;
    }
  }
  return wanted;
}

// The record files of a folder (of its subfolders too when recursive),
// hidden files and folders left out, in sorted order of their paths.
std::vector<std::string> files_of_folder(const std::string &folder, bool recursive,
                                         const std::vector<std::string> &globs) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string> found;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel_dir = pending.back();
    pending.pop_back();
    const std::string dir = rel_dir.empty() ? base : base + "/" + rel_dir;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) fail(dir, "cannot read the folder: " + error.message());
    for (const fs::directory_entry &entry : it) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      std::error_code kind_error;
      if (entry.is_directory(kind_error)) {
        if (recursive) pending.push_back(rel);
      } else if (entry.is_regular_file(kind_error) && wanted_in_folder(name, rel, globs)) {
        found.push_back(base == "/" ? "/" + rel : base + "/" + rel);
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool is_folder(const std::string &path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// What a search of several sources shares: the output, the options, and
// what has been found so far.
class SearchRun {
 public:
  explicit SearchRun(const SearchArgs &args) : args_(args) {
    const char *no_color = std::getenv("NO_COLOR");
    color_ = args.color == "always" ||
             (args.color == "auto" && output_is_terminal() &&
              (no_color == nullptr || no_color[0] == '\0'));
    after_ = args.after >= 0 ? args.after : std::max(args.context, 0);
    before_ = args.before >= 0 ? args.before : std::max(args.context, 0);
    context_asked_ = args.after >= 0 || args.before >= 0 || args.context >= 0;
  }

  // Searches one source; a failure is reported and the run goes on.
  void search_file(const std::string &source, bool with_file) {
    try {
      search_source(source, with_file);
    } catch (const std::exception &e) {
      out_.flush();
      std::fprintf(stderr, "sigindex: %s\n", e.what());
      failed_ = true;
    }
  }
  void report_missing(const std::string &path, const std::string &what) {
    out_.flush();
    std::fprintf(stderr, "sigindex: %s: %s\n", shown(path).c_str(), what.c_str());
    failed_ = true;
  }

  bool done() const {
    return args_.quiet ? total_matches_ > 0
                       : args_.limit >= 0 && total_matches_ >= static_cast<uint64_t>(args_.limit);
  }
  int exit_status() {
    out_.flush();
    if (args_.quiet && total_matches_ > 0) return kExitFound;
    if (failed_) return kExitTrouble;
    return total_matches_ > 0 ? kExitFound : kExitNone;
  }

 private:
  // The most matches the next file may give: -m, and what --limit leaves.
  int64_t file_limit() const {
    if (args_.quiet || args_.files_with_matches) return 1;
    int64_t limit = args_.max_count;
    if (args_.limit >= 0) {
      const int64_t left = args_.limit - static_cast<int64_t>(total_matches_);
      limit = limit < 0 ? left : std::min(limit, left);
    }
    return limit;
  }

  // Entries left by the gram filter under which a search takes one thread.
  static constexpr size_t kOneThreadBelow = 1024;

  // What served the candidates, for --time.
  static std::string served_line(const EngineIndex &index, const GramEntries &left,
                                 const SearchTotals &totals) {
    if (totals.scans == 0) {
      return left && left->empty()
                 ? "no signature scan: no entry holds every letter pair and triple of the query"
                 : "no signature scan";
    }
    const std::string copy = "the sliced copy (" + slices_path_for(index.path()) + ")";
    if (totals.copy_let_go) {
      return "candidates from the row scan: the sliced copy was found damaged and let go";
    }
    if (totals.scans_on_copy == totals.scans) return "candidates from " + copy;
    if (totals.scans_on_copy == 0) return "candidates from the row scan: " + totals.row_reason;
    return "candidates from " + copy + " for " + std::to_string(totals.scans_on_copy) + " of " +
           std::to_string(totals.scans) + " scans, from the row scan for the others: " +
           totals.row_reason;
  }

  // What the gram filter did for the plan (entries: what it left), for --time.
  static std::string grams_line(const EngineIndex &index, const QueryPlan &plan,
                                const GramEntries &entries) {
    const GramFilter *grams = index.grams();
    if (grams == nullptr || grams->damaged()) {
      return "no gram filter: " + index.grams_reason();
    }
    if (plan.fuzzy_edits >= 0) return "no gram filter: an approximate query";
    if (!entries) {
      return grams->damaged() ? "no gram filter: " + index.grams_reason()
                              : "no gram filter: the query holds no rare letter pair or triple";
    }
    return "the gram filter (" + grams->path() + ") left " + std::to_string(entries->size()) +
           " entries to scan";
  }

  void search_source(const std::string &source, bool with_file) {
    if (!args_.no_build) build_before_search(source, args_.index, args_.handle.lock_wait_seconds);
    // A line file appended to since its index was brought up to date (a log
    // being written) is searched as far as it was indexed, as grep reads a
    // growing file as far as it has got; with --no-build a grown source is
    // refused, as any other change.
    SourcedIndex target =
        open_sourced_index(source, args_.index, &args_.handle, !args_.no_build);
    PlanOptions options = args_.plan;
    const QueryPlan plan = make_query_plan(target.where.index_path, options, target.settings);
    const FileIdentity index_file = target.index_file;
    EngineIndex &index = *target.index;
    index.use_grams(
        GramKeys{target.settings.fold_case, static_cast<uint16_t>(target.settings.char_mode)});
    RecordReader &records = *target.records;
    // The entries the map counts; an append's entries beyond them are not
    // searched until its map is in place.
    const uint64_t entries = target.map.record_count;
    auto *lines = dynamic_cast<LineRecords *>(&records);

    PrintOptions print;
    print.json = args_.json;
    print.color = color_ && !args_.json;
    print.escape = !args_.json && output_is_terminal();
    print.entry_numbers = args_.line_numbers;
    print.only_matching = args_.only_matching;
    print.with_file = with_file;
    print.file = source;
    print.distance = plan.fuzzy_edits >= 0;
    const MatchPrinter printer(print, *plan.matcher);
    const bool silent = args_.count || args_.files_with_matches || args_.quiet;
    // Any of -A, -B and -C (0 too) separates groups that are not adjacent.
    bool context = !silent && !args_.json && !args_.only_matching && context_asked_;
    if (context && lines == nullptr) {
      // A dBase table's records are not lines that neighbour each other.
      std::fprintf(stderr, "sigindex: %s: a dBase table has no context records; -A/-B/-C ignored\n",
                   shown(source).c_str());
      context = false;
    }
    // --sort distance of an approximate query: the file's matches are kept
    // and printed after its search, fewest edits first, then by entry; with
    // -m or --limit the ones of fewest edits are printed.
    const bool by_distance = args_.sort == "distance" && plan.fuzzy_edits >= 0 && !silent;
    struct Kept {
      int distance;
      uint64_t entry;
      std::string text;
      Fields fields;
    };
    std::vector<Kept> kept;
    const int64_t limit = by_distance ? -1 : file_limit();
    std::string line;  // one match's output; its capacity is kept from match to match

    // Context: records before a match not printed yet, and those after the
    // last match (up to after_), read through a reader of their own so that
    // the search's fetches are not disturbed; "--" between groups.
    std::unique_ptr<LineRecords> around = context ? lines->another_reader() : nullptr;
    uint64_t printed = 0;      // the last record printed in this file (0: none)
    uint64_t after_until = 0;  // records up to this one follow a match as context
    const auto trailing_context = [&](uint64_t up_to) {
      for (uint64_t r = printed + 1; r <= std::min(after_until, up_to); ++r) {
        printer.context(line, r, around->text_view(r));
        printed = r;
      }
    };
    const auto on_match = [&](uint64_t n, std::string_view text) {
      if (silent) return;
      if (by_distance) {
        kept.push_back({plan.matcher->distance(text).value_or(0), n, std::string(text),
                        args_.json ? records.fields(n) : Fields{}});
        return;
      }
      line.clear();
      if (context) {
        const std::string record(text);
        trailing_context(n - 1);
        const uint64_t from = std::max<uint64_t>(
            {printed + 1, n > static_cast<uint64_t>(before_) ? n - before_ : 1, 1});
        if (any_group_ && (printed == 0 || from > printed + 1)) printer.group_separator(line);
        for (uint64_t r = from; r < n; ++r) printer.context(line, r, around->text_view(r));
        printer.match(line, n, record, {});
        printed = n;
        after_until = std::min<uint64_t>(n + after_, entries);
        any_group_ = true;
      } else {
        printer.match(line, n, text, args_.json ? records.fields(n) : Fields{});
      }
      out_.append(line);
    };
    // A line file's records are fetched without a virtual call per candidate,
    // and on several threads when it has records enough. Shared handles keep
    // their locks in one table of the process, so a shared search runs alone.
    unsigned threads = lines != nullptr && !args_.handle.shared && !context && !by_distance
                           ? search_threads(lines->count(), args_.threads)
                           : 1;
    // Unless told how many, a search whose gram filter leaves few entries
    // runs on one thread: they are verified sooner than other threads and
    // handles are set up (and taken down again).
    // The filter's entries are worked out once, for every scan of the search.
    const GramEntries left = gram_filter_entries(index, plan);
    if (threads > 1 && args_.threads == 0 && left && left->size() < kOneThreadBelow) threads = 1;
    // No entry can match: nothing is scanned, on any number of threads.
    if (left && left->empty()) threads = 1;
    SearchTotals totals;
    const EngineIndex::ScanCounts scans_before = index.scan_counts();
    if (entries == 0) {
      // Nothing stands for a record yet.
    } else if (threads > 1) {
      // A line file's records have no fields.
      const MatchFormatter format = [&](std::string &to, uint64_t n, std::string_view text) {
        if (!silent) printer.match(to, n, text, {});
      };
      totals = search_lines_in_parallel(index, index_file, args_.handle, *lines, plan, limit,
                                        threads, format, out_, &left);
    } else {
      SearchRange range;
      range.last = static_cast<int32_t>(entries);
      range.gram_entries = &left;
      totals = lines != nullptr ? search_records(index, *lines, plan, limit, on_match, range)
                                : search_records(index, records, plan, limit, on_match, range);
    }
    if (context) {
      line.clear();
      trailing_context(entries);
      out_.append(line);
    }
    if (by_distance) {
      // Found in entry order: a stable sort keeps it among equal distances.
      std::stable_sort(kept.begin(), kept.end(),
                       [](const Kept &a, const Kept &b) { return a.distance < b.distance; });
      const int64_t most = file_limit();
      if (most >= 0 && kept.size() > static_cast<uint64_t>(most)) kept.resize(most);
      totals.matches = kept.size();
      for (const Kept &k : kept) {
        line.clear();
        printer.match(line, k.entry, k.text, k.fields);
        out_.append(line);
      }
    }
    // A source written to while it was searched: the records read may
    // belong to no version of it, and the index's candidates to another.
    if (records.changed_since_opened()) {
      fail(target.where.source_path,
           "the source changed while it was searched; run the search again");
    }
    // What served the candidates, asked before the handle goes: every scan
    // of the search, on each of its handles.
    totals.add_scans(index, scans_before);
    const std::string narrowed = !args_.timing ? "" : grams_line(index, plan, left);
    const std::string served = !args_.timing ? "" : served_line(index, left, totals);
    index.close();
    total_matches_ += totals.matches;
    line.clear();
    if (args_.quiet) {
      // Nothing is printed.
    } else if (args_.files_with_matches) {
      if (totals.matches > 0) printer.file_line(line);
    } else if (args_.count) {
      printer.count(line, totals.matches);
    }
    out_.append(line);
    if (args_.timing) {
      out_.flush();
      // How many signature queries gave the candidates, when not one: a
      // regular expression's alternatives, or none (every entry checked).
      const size_t queries =
          plan.engine_queries.size() == 1 && plan.engine_queries[0] == " "
              ? 0  // an approximate query beyond the engine's reach: no bits
              : plan.engine_queries.size();
      const std::string from =
          queries == 1 ? ""
          : queries == 0
              ? " (no signature query: every entry checked)"
              : " from " + std::to_string(queries) + " signature queries";
      std::fprintf(stderr, "%s%llu matches of %llu candidates%s in %.3f ms\n",
                   with_file ? (shown(source) + ": ").c_str() : "",
                   static_cast<unsigned long long>(totals.matches),
                   static_cast<unsigned long long>(totals.candidates), from.c_str(),
                   totals.seconds * 1000);
      std::fprintf(stderr, "%s%s\n", with_file ? (shown(source) + ": ").c_str() : "",
                   shown(served).c_str());
      std::fprintf(stderr, "%s%s\n", with_file ? (shown(source) + ": ").c_str() : "",
                   shown(narrowed).c_str());
      // Which version of the source answered: a harness compares it with the
      // builds it ran.
      std::fprintf(stderr, "answered from %llu entries of source content hash %016llx\n",
                   static_cast<unsigned long long>(entries),
                   static_cast<unsigned long long>(target.map.content_hash));
    }
  }

  const SearchArgs &args_;
  OutputBuffer out_;
  bool color_ = false;
  int after_ = 0;
  int before_ = 0;
  bool context_asked_ = false;
  bool any_group_ = false;  // a group of context has been printed (in any file)
  bool failed_ = false;
  uint64_t total_matches_ = 0;
};

// The FILE operand that grep and ripgrep take for standard input.
constexpr std::string_view kStandardInput = "-";

// The query and the sources the operands give. QUERY FILE..., except that
// with exactly two operands of which the second names no existing file or
// folder (nor standard input) the order is SOURCE QUERY, as before several
// files were searched.
void split_operands(const std::vector<std::string> &operands, std::string *query,
                    std::vector<std::string> *sources) {
  if (operands.size() < 2) {
    fail("", "give the query and the files to search: sigindex search QUERY FILE...");
  }
  if (operands.size() == 2 && operands[1] != kStandardInput && !path_exists(operands[1]) &&
      !is_folder(operands[1])) {
    *query = operands[1];
    sources->assign(1, operands[0]);
    return;
  }
  *query = operands[0];
  sources->assign(operands.begin() + 1, operands.end());
}

int run_search(SearchArgs &args) {
  std::vector<std::string> sources;
  if (!args.regexps.empty()) {
    // As grep -e: the patterns are the options', every operand is a file.
    if (args.match != "substring" && args.match != "regex") {
      fail("", "-e (--regexp) gives regular expressions: it takes no --match " + args.match);
    }
    args.plan.match = SearchMatch::regex;
    args.plan.patterns = args.regexps;
    sources = args.operands;
  } else {
    split_operands(args.operands, &args.plan.query, &sources);
    args.plan.match = search_match_named(args.match);
    // An empty regular expression matches every record, as grep's does.
    if (args.plan.query.empty() && args.plan.match != SearchMatch::regex) {
      fail(sources.front(), "cannot search: the query is empty");
    }
  }
  if (args.fuzzy_given && (args.fuzzy < 0 || args.fuzzy > SIGINDEX_FUZZY_MAX_EDITS)) {
    fail("", "--fuzzy takes 0 to " + std::to_string(SIGINDEX_FUZZY_MAX_EDITS) + " edits, not " +
                 std::to_string(args.fuzzy));
  }
  args.plan.fuzzy_edits = args.fuzzy_given ? args.fuzzy : -1;
  check_plan_options("", args.plan);
  if (args.plan.match == SearchMatch::regex && args.plan.fuzzy_edits < 0) {
    // An expression RE2 refuses is said once, not once per file.
    const RegexMatcher check("", args.plan.patterns.empty()
                                     ? std::vector<std::string>{args.plan.query}
                                     : args.plan.patterns,
                             RegexOptions{});
  }
  if (args.sort == "distance" && (args.after >= 0 || args.before >= 0 || args.context >= 0)) {
    fail("", "--sort distance prints matches out of entry order: it takes no -A, -B or -C");
  }
  bool folders = false;
  for (const std::string &s : sources) folders = folders || is_folder(s);
  if (!args.index.empty() && (sources.size() > 1 || folders)) {
    fail(args.index, "--index names the index of one source; several are searched");
  }
  const bool with_file =
      args.with_filename >= 0 ? args.with_filename == 1 : sources.size() > 1 || folders;
  SearchRun run(args);
  for (const std::string &source : sources) {
    if (run.done()) break;
    // Reported as a file that cannot be searched, and the others searched.
    if (source == kStandardInput) {
      run.report_missing(source,
                         "standard input cannot be searched: a search reads a file through its "
                         "index; save the input to a file and search that");
      continue;
    }
    if (!is_folder(source)) {
      run.search_file(source, with_file);
      continue;
    }
    std::vector<std::string> files;
    try {
      files = files_of_folder(source, args.recursive, args.globs);
    } catch (const std::exception &e) {
      run.report_missing(source, e.what());
      continue;
    }
    for (const std::string &file : files) {
      if (run.done()) break;
      run.search_file(file, with_file);
    }
  }
  return run.exit_status();
}

// The choices that the order of the flags makes: the last of -i/-s/-S, of
// -n/-N and of -H/--no-filename wins.
void apply_flag_order(CLI::App *s, SearchArgs &args) {
  for (const CLI::Option *o : s->parse_order()) {
    const std::string &name = o->get_name();
    if (name == "--ignore-case") args.plan.letter_case = CaseMode::ignore;
    if (name == "--case-sensitive") args.plan.letter_case = CaseMode::sensitive;
    if (name == "--smart-case") args.plan.letter_case = CaseMode::smart;
    if (name == "--line-number") args.line_numbers = true;
    if (name == "--no-line-number") args.line_numbers = false;
    if (name == "--with-filename") args.with_filename = 1;
    if (name == "--no-filename") args.with_filename = 0;
    if (name == "--fuzzy") args.fuzzy_given = true;
  }
}

}  // namespace

Subcommand add_search_command(CLI::App &app) {
  auto args = std::make_shared<SearchArgs>();
  CLI::App *s = app.add_subcommand(
      "search",
      "print the records of sources that match a query: sigindex search [OPTIONS] QUERY FILE... "
      "(FILE a line file, a dBase table, an index, or a folder of *.txt and *.dbf files); "
      "with exactly two operands of which the second names no existing file or folder, the "
      "order SOURCE QUERY is taken; with -e every operand is a FILE");
  s->add_option("operands", args->operands,
                "QUERY then the FILEs to search (or SOURCE QUERY, see above; only FILEs with -e)")
      ->required()
      ->expected(1, -1);
  s->add_option("--index", args->index, "index file of the one source (default SOURCE.sigx)");
  s->add_option("--match", args->match,
                "substring (default), prefix, suffix, words, or regex (QUERY a regular "
                "expression, RE2 syntax)")
      ->check(CLI::IsMember({"substring", "prefix", "suffix", "words", "regex"}));
  s->add_option("-e,--regexp", args->regexps,
                "a regular expression to search for (RE2 syntax; repeatable: records matching "
                "any); every operand is then a FILE")
      ->allow_extra_args(false);
  s->add_option("-z,--fuzzy", args->fuzzy,
                "approximate query: records holding a substring within K edits (0 to " +
                    std::to_string(SIGINDEX_FUZZY_MAX_EDITS) +
                    ") of QUERY, code points inserted, deleted or substituted after folding "
                    "(substring match only)");
  s->add_option("--sort", args->sort,
                "entry (default): matches in entry order; distance: an approximate query's "
                "matches of each file fewest edits first, then by entry (no-op without --fuzzy)")
      ->check(CLI::IsMember({"entry", "distance"}));
  s->add_flag("-i,--ignore-case")->description(std::string("letter case is folded by Unicode's rules (the default on "
              "an index that folds case; refused on one built with --no-fold)"));
  s->add_flag("-s,--case-sensitive")->description(std::string("letter case must match"));
  s->add_flag("-S,--smart-case")->description(
              std::string("letter case must match when the query holds an upper-case letter, else it is "
              "folded (the last of -i, -s and -S wins); in a regular expression the letters of "
              "escapes and class names, as \\S or \\p{Lu}, do not count, and one without a "
              "letter of its own compares as written"));
  s->add_flag("--fold-accents", args->plan.fold_accents,
              "accents and other marks do not count: \"muller\" finds \"M\u00fcller\" (not "
              "with a regular expression)");
  s->add_flag("-w,--word-regexp", args->plan.whole_words,
              "only matches that no letter, mark, digit or connector touches on either side");
  s->add_flag("-x,--line-regexp", args->plan.whole_record,
              "only records that equal the query as a whole");
  s->add_flag("--no-build", args->no_build,
              "refuse a source that has no index or changed since its build, instead of "
              "building or updating its index first");
  s->add_flag("-c,--count", args->count,
              "print only the number of matches of each file (FILE:N with several files)");
  s->add_flag("-l,--files-with-matches", args->files_with_matches,
              "print only the names of the files that have a match");
  s->add_flag("-q,--quiet", args->quiet,
              "print nothing; exit 0 at the first match (even when a file failed)");
  s->add_option("-m,--max-count", args->max_count, "stop after NUM matches in each file")
      ->check(CLI::NonNegativeNumber);
  s->add_option("--limit", args->limit, "stop after N matches in all (of every file together)")
      ->check(CLI::NonNegativeNumber);
  s->add_flag("-o,--only-matching", args->only_matching,
              "print each match on its own line, not the whole record");
  s->add_flag("-n,--line-number")->description(std::string("print the entry number before each record (the default)"));
  s->add_flag("-N,--no-line-number")->description(std::string("print no entry numbers"));
  s->add_flag("-H,--with-filename")->description(std::string("print the file name before each match (default with "
              "several files or a folder)"));
  s->add_flag("--no-filename")->description(std::string("never print file names before matches"));
  s->add_option("-A,--after-context", args->after, "print NUM records after each match (line "
                "files; a dBase table's search ignores it, saying so)")
      ->check(CLI::NonNegativeNumber);
  s->add_option("-B,--before-context", args->before, "print NUM records before each match")
      ->check(CLI::NonNegativeNumber);
  s->add_option("-C,--context", args->context, "print NUM records before and after each match")
      ->check(CLI::NonNegativeNumber);
  s->add_flag("-r,--recursive", args->recursive, "search the subfolders of a folder too");
  s->add_option("--glob", args->globs,
                "in folders, search the files whose names match PATTERN too (besides *.txt and "
                "*.dbf); !PATTERN leaves them out; repeatable")
      ->allow_extra_args(false);
  s->add_option("--color,--colour", args->color,
                "colour matches, file names, entry numbers and separators: auto (default: when "
                "standard output is a terminal and NO_COLOR is unset or empty), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  s->add_flag("--json",
              args->json, "one JSON object per match: entry, text, spans (and dBase fields; "
              "file with several files; distance, the fewest edits, with --fuzzy)");
  s->add_flag("--time", args->timing,
              "print the number of candidates and the time on standard error, and the "
              "entries searched and the content hash of the source they stand for");
  s->add_flag("--no-slices", args->no_slices,
              "read the index's signatures themselves, not the sliced copy beside it "
              "(INDEX.slices) that a build keeps: the same matches; for comparisons");
  s->add_flag("--no-grams", args->no_grams,
              "leave out the gram filter beside the index (INDEX.grams), which narrows the "
              "candidates of rare letter pairs and triples: the same matches; for comparisons");
  s->add_option("-j,--threads", args->threads,
                "threads that scan a line file's index at once (default 0: one per processor, "
                "at most 8; not for --shared, a dBase source or context)")
      ->check(CLI::Range(0, 64));
  // A search reads every block of the index: the largest buffer takes the
  // fewest reads.
  args->handle.buffer_kb = kLargestBufferKb;
  add_buffer_option(s, args->handle.buffer_kb);
  add_sharing_options(s, args->handle);
  return {s, [args, s] {
            apply_flag_order(s, *args);
            args->handle.slices = !args->no_slices;
            args->handle.grams = !args->no_grams;
            return run_search(*args);
          }};
}

}  // namespace sigindex::cli
