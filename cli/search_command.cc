// sigindex search: the matching records of a source, by entry number, in
// ascending order; grep's exit status (0 found, 1 none, 2 trouble).
#include <cstdio>
#include <string>
#include <string_view>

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

// One match as a JSON object on a line of its own, built in line (whose
// capacity is kept from match to match).
void append_json_match(OutputBuffer &out, std::string &line, RecordReader &records, uint64_t n,
                       std::string_view text) {
  line = "{\"entry\":";
  line += std::to_string(n);
  line += ",\"text\":";
  append_json_string(line, text);
  const auto fields = records.fields(n);
  if (!fields.empty()) {
    line += ",\"fields\":{";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ',';
      append_json_string(line, fields[i].first);
      line += ':';
      append_json_string(line, fields[i].second);
    }
    line += '}';
  }
  line += "}\n";
  out.append(line);
}

// The same for a record of a line file, which has no fields; to keeps what
// it held.
void append_json_line_match(std::string &to, uint64_t n, std::string_view text) {
  to += "{\"entry\":";
  to += std::to_string(n);
  to += ",\"text\":";
  append_json_string(to, text);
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
  std::string json_line;

  const auto on_match = [&](uint64_t n, std::string_view text) {
    if (args.count) return;
    if (args.json) {
      append_json_match(out, json_line, records, n, text);
    } else {
      out.append_number(n);
      out.append(':');
      out.append(text);
      out.append('\n');
    }
  };
  // A line file's records are fetched without a virtual call per candidate,
  // and on several threads when it has records enough. Shared handles keep
  // their locks in one table of the process, so a shared search runs alone.
  auto *lines = dynamic_cast<LineRecords *>(&records);
  const unsigned threads =
      lines != nullptr && !args.handle.shared ? search_threads(lines->count(), args.threads) : 1;
  SearchTotals totals;
  if (threads > 1) {
    const MatchFormatter format = [&](std::string &to, uint64_t n, std::string_view text) {
      if (args.count) return;
      if (args.json) {
        append_json_line_match(to, n, text);
      } else {
        to += std::to_string(n);
        to += ':';
        to += text;
        to += '\n';
      }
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
