// sigindex search: the matching records of a source, by entry number, in
// ascending order; grep's exit status (0 found, 1 none, 2 trouble).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command/build_command.h"
#include "cli/command/command_options.h"
#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/io/file_access.h"
#include "cli/search/json_text.h"
#include "cli/search/output_buffer.h"
#include "cli/search/parallel_search.h"
#include "cli/search/record_search.h"
#include "cli/search/terminal_text.h"
#include "cli/source/line_file.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {
namespace {

struct SearchArgs {
  std::string source;
  std::string query;
  std::string index;
  std::string match = "substring";
  bool count = false;
  int64_t limit = -1;
  bool json = false;
  bool timing = false;
  unsigned threads = 0;  // 0: one per processor (a line file of enough records only)
  Strictness strictness;
  bool no_build = false;  // refuse a source never indexed or changed since, as before
  HandleOptions handle;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// How a match is printed: "ENTRY:TEXT" as stored, the same with the text's
// control characters escaped (standard output is a terminal), or JSON.
enum class MatchForm { raw, terminal, json };

MatchForm match_form(bool json) {
  if (json) return MatchForm::json;
  return output_is_terminal() ? MatchForm::terminal : MatchForm::raw;
}

// Appends what one match prints to to: "ENTRY:TEXT", or as JSON one object
// on a line of its own, with the record's fields when it has any.
void append_match(std::string &to, MatchForm form, uint64_t n, std::string_view text,
                  const Fields &fields) {
  if (form != MatchForm::json) {
    to += std::to_string(n);
    to += ':';
    if (form == MatchForm::terminal) {
      append_escaped_for_terminal(to, text);
    } else {
      to += text;
    }
    to += '\n';
    return;
  }
  to += "{\"entry\":";
  to += std::to_string(n);
  to += ',';
  append_json_text_member(to, text);
  if (!fields.empty()) {
    to += ",\"fields\":{";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) to += ',';
      append_json_string(to, fields[i].first);
      to += ':';
      append_json_text_value(to, fields[i].second);
    }
    to += '}';
  }
  to += "}\n";
}

// True when path is an index file (a header the engine can work with).
bool is_index_file(const std::string &path) {
  try {
    require_usable_index(path);
    return true;
  } catch (const Failure &) {
    return false;
  }
}

// Whether the index that where names must be built or brought up to date
// before a search: there is none yet (arg names a source and no index of it
// is found), or its map is of an older format, unreadable, or describes
// another version of the source (its identity differs). An index without a
// source map (made by create) is left alone: the search says what it is.
// *index gets the index the build is to make or update (empty: the
// default place for the source).
bool needs_build(const std::string &arg, const std::string &index_option,
                 const IndexLocation &where, std::string *index) {
  *index = index_option;
  if (!path_exists(where.index_path)) return true;
  const bool has_map = path_exists(where.map_path);
  if (index_option.empty() && where.index_path == arg) {
    // arg is the index itself, or a source never indexed.
    if (!has_map && !is_index_file(arg)) return true;
  }
  if (!has_map || where.source_path.empty()) return false;
  *index = where.index_path;
  try {
    const SourceMap map = read_source_map(where.map_path);
    if (!path_exists(where.source_path)) return false;  // the search says the source is gone
    return !(stamp_of_path(where.source_path) == map.identity);
  } catch (const Failure &) {
    // An older or damaged map: the build builds the index again.
    return true;
  }
}

// Builds or updates the index of the source as 'sigindex build' would,
// under its lock, and says so on standard error.
void build_before_search(const SearchArgs &args) {
  const IndexLocation where = locate_index(args.source, args.index);
  BuildArgs build;
  if (!needs_build(args.source, args.index, where, &build.index)) return;
  build.source = where.source_path.empty() ? args.source : where.source_path;
  build.quiet = true;
  build.handle.lock_wait_seconds = args.handle.lock_wait_seconds;
  BuildReport report;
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

int run_search(const SearchArgs &args) {
  const MatchType type = match_type_named(args.match);
  if (!args.no_build) build_before_search(args);
  SourcedIndex target = open_sourced_index(args.source, args.index, &args.handle);
  const SearchQuery query = make_search_query(target.where.index_path, args.query, type,
                                              target.settings, args.strictness);
  const FileIdentity index_file = target.index_file;
  EngineIndex &index = *target.index;
  RecordReader &records = *target.records;
  // The entries the map counts; an append's entries beyond them are not
  // searched until its map is in place.
  const uint64_t entries = target.map.record_count;
  const MatchForm form = match_form(args.json);
  OutputBuffer out;
  std::string line;  // one match's output; its capacity is kept from match to match

  const auto on_match = [&](uint64_t n, std::string_view text) {
    if (args.count) return;
    line.clear();
    append_match(line, form, n, text, args.json ? records.fields(n) : Fields{});
    out.append(line);
  };
  // A line file's records are fetched without a virtual call per candidate,
  // and on several threads when it has records enough. Shared handles keep
  // their locks in one table of the process, so a shared search runs alone.
  auto *lines = dynamic_cast<LineRecords *>(&records);
  const unsigned threads =
      lines != nullptr && !args.handle.shared ? search_threads(lines->count(), args.threads) : 1;
  SearchTotals totals;
  if (entries == 0) {
    // Nothing stands for a record yet.
  } else if (threads > 1) {
    // A line file's records have no fields.
    const MatchFormatter format = [&](std::string &to, uint64_t n, std::string_view text) {
      if (!args.count) append_match(to, form, n, text, {});
    };
    totals = search_lines_in_parallel(index, index_file, args.handle, *lines, query, args.limit,
                                      threads, format, out);
  } else {
    SearchRange range;
    range.last = static_cast<int32_t>(entries);
    totals = lines != nullptr
                 ? search_records(index, *lines, query, args.limit, on_match, range)
                 : search_records(index, records, query, args.limit, on_match, range);
  }
  index.close();
  if (args.count) {
    out.append_number(totals.matches);
    out.append('\n');
  }
  out.flush();
  if (args.timing) {
    std::fprintf(stderr, "%llu matches of %llu candidates in %.3f ms\n",
                 static_cast<unsigned long long>(totals.matches),
                 static_cast<unsigned long long>(totals.candidates), totals.seconds * 1000);
    // Which version of the source answered: a harness compares it with the
    // builds it ran.
    std::fprintf(stderr, "answered from %llu entries of source content hash %016llx\n",
                 static_cast<unsigned long long>(entries),
                 static_cast<unsigned long long>(target.map.content_hash));
  }
  return totals.matches > 0 ? kExitFound : kExitNone;
}

}  // namespace

Subcommand add_search_command(CLI::App &app) {
  auto args = std::make_shared<SearchArgs>();
  CLI::App *s = app.add_subcommand("search", "print the records of a source that match a query");
  s->add_option("source", args->source, "the source that was built (or its index file)")
      ->required();
  s->add_option("query", args->query, "the text to find")->required();
  s->add_option("--index", args->index, "index file (default SOURCE.sigx)");
  s->add_option("-m,--match", args->match, "substring (default), prefix, suffix or words")
      ->check(CLI::IsMember({"substring", "prefix", "suffix", "words"}));
  s->add_flag("-s,--case-sensitive", args->strictness.case_sensitive,
              "letter case must match (default: folded by Unicode's rules on an index that "
              "folds case)");
  s->add_flag("--fold-accents", args->strictness.fold_accents,
              "accents and other marks do not count: \"muller\" finds \"M\u00fcller\"");
  s->add_flag("--no-build", args->no_build,
              "refuse a source that has no index or changed since its build, instead of "
              "building or updating its index first");
  s->add_flag("-c,--count", args->count, "print only the number of matches");
  s->add_option("--limit", args->limit, "stop after N matches")->check(CLI::NonNegativeNumber);
  s->add_flag("--json", args->json, "one JSON object per match: entry, text (and dBase fields)");
  s->add_flag("--time", args->timing,
              "print the number of candidates and the time on standard error, and the "
              "entries searched and the content hash of the source they stand for");
  s->add_option("-j,--threads", args->threads,
                "threads that scan a line file's index at once (default 0: one per processor, "
                "at most 8; not for --shared or a dBase source)")
      ->check(CLI::Range(0, 64));
  // A search reads every block of the index: the largest buffer takes the
  // fewest reads.
  args->handle.buffer_kb = kLargestBufferKb;
  add_buffer_option(s, args->handle.buffer_kb);
  add_sharing_options(s, args->handle);
  return {s, [args] { return run_search(*args); }};
}

}  // namespace sigindex::cli
