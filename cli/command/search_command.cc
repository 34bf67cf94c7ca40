// sigindex search: the matching records of a source, by entry number, in
// ascending order; grep's exit status (0 found, 1 none, 2 trouble).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/command/command_options.h"
#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/index_location.h"
#include "cli/io/file_access.h"
#include "cli/search/json_text.h"
#include "cli/search/output_buffer.h"
#include "cli/search/parallel_search.h"
#include "cli/search/record_search.h"
#include "cli/search/terminal_text.h"
#include "cli/source/line_file.h"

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
  to += ",\"text\":";
  append_json_string(to, text);
  if (!fields.empty()) {
    to += ",\"fields\":{";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) to += ',';
      append_json_string(to, fields[i].first);
      to += ':';
      append_json_string(to, fields[i].second);
    }
    to += '}';
  }
  to += "}\n";
}

int run_search(const SearchArgs &args) {
  const MatchType type = match_type_named(args.match);
  SourcedIndex target = open_sourced_index(args.source, args.index, &args.handle);
  const std::string query = prepared_query(target.where.index_path, args.query, type);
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
    totals = search_lines_in_parallel(index, index_file, args.handle, *lines, query, type,
                                      args.limit, threads, format, out);
  } else {
    SearchRange range;
    range.last = static_cast<int32_t>(entries);
    totals = lines != nullptr
                 ? search_records(index, *lines, query, type, args.limit, on_match, range)
                 : search_records(index, records, query, type, args.limit, on_match, range);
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
