// sigindex search: the matching records of a source, by entry number, in
// ascending order; grep's exit status (0 found, 1 none, 2 trouble).
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/engine_index.h"
#include "cli/failure.h"
#include "cli/file_access.h"
#include "cli/index_location.h"
#include "cli/json_text.h"
#include "cli/line_file.h"
#include "cli/output_buffer.h"
#include "cli/parallel_search.h"
#include "cli/record_search.h"

namespace sigindex::cli {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Appends what one match prints to to: "ENTRY:TEXT", or with json one JSON
// object on a line of its own, with the record's fields when it has any.
void append_match(std::string &to, bool json, uint64_t n, std::string_view text,
                  const Fields &fields) {
  if (!json) {
    to += std::to_string(n);
    to += ':';
    to += text;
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

}  // namespace

int run_search(const SearchArgs &args) {
  const MatchType type = match_type_named(args.match);
  SourcedIndex target = open_sourced_index(args.source, args.index);
  const std::string query = prepared_query(target.where.index_path, args.query, type);
  const FileIdentity index_file = file_identity(target.where.index_path);
  EngineIndex index = EngineIndex::open(target.where.index_path, args.handle, true);
  RecordReader &records = *target.records;
  OutputBuffer out;
  std::string line;  // one match's output; its capacity is kept from match to match

  const auto on_match = [&](uint64_t n, std::string_view text) {
    if (args.count) return;
    line.clear();
    append_match(line, args.json, n, text, args.json ? records.fields(n) : Fields{});
    out.append(line);
  };
  // A line file's records are fetched without a virtual call per candidate,
  // and on several threads when it has records enough. Shared handles keep
  // their locks in one table of the process, so a shared search runs alone.
  auto *lines = dynamic_cast<LineRecords *>(&records);
  const unsigned threads =
      lines != nullptr && !args.handle.shared ? search_threads(lines->count(), args.threads) : 1;
  SearchTotals totals;
  if (threads > 1) {
    // A line file's records have no fields.
    const MatchFormatter format = [&](std::string &to, uint64_t n, std::string_view text) {
      if (!args.count) append_match(to, args.json, n, text, {});
    };
    totals = search_lines_in_parallel(index, index_file, args.handle, *lines, query, type,
                                      args.limit, threads, format, out);
  } else {
    totals = lines != nullptr ? search_records(index, *lines, query, type, args.limit, on_match)
                              : search_records(index, records, query, type, args.limit, on_match);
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
  }
  return totals.matches > 0 ? kExitFound : kExitNone;
}

}  // namespace sigindex::cli
