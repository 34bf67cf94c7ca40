// sigindex search: the matching records of a source, by entry number, in
// ascending order; grep's exit status (0 found, 1 none, 2 trouble).
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/engine_index.h"
#include "cli/failure.h"
#include "cli/index_location.h"
#include "cli/json_text.h"
#include "cli/record_search.h"

namespace sigindex::cli {

int run_search(const SearchArgs &args) {
  const MatchType type = match_type_named(args.match);
  SourcedIndex target = open_sourced_index(args.source, args.index);
  const std::string query = prepared_query(target.where.index_path, args.query, type);
  EngineIndex index = EngineIndex::open(target.where.index_path, args.handle, true);
  RecordReader &records = *target.records;

  const SearchTotals totals = search_records(
      index, records, query, type, args.limit, [&](uint64_t n, const std::string &text) {
        if (args.count) return;
        if (args.json) {
          std::string line = "{\"entry\":" + std::to_string(n) + ",\"text\":" + json_string(text);
          const auto fields = records.fields(n);
          if (!fields.empty()) {
            line += ",\"fields\":{";
            for (size_t i = 0; i < fields.size(); ++i) {
              if (i > 0) line += ',';
              line += json_string(fields[i].first) + ":" + json_string(fields[i].second);
            }
            line += '}';
          }
          line += "}\n";
          std::fwrite(line.data(), 1, line.size(), stdout);
        } else {
          std::printf("%llu:", static_cast<unsigned long long>(n));
          std::fwrite(text.data(), 1, text.size(), stdout);
          std::fputc('\n', stdout);
        }
      });
  index.close();
  if (args.count) std::printf("%llu\n", static_cast<unsigned long long>(totals.matches));
  if (args.timing) {
    std::fprintf(stderr, "%llu matches of %llu candidates in %.3f ms\n",
                 static_cast<unsigned long long>(totals.matches),
                 static_cast<unsigned long long>(totals.candidates), totals.seconds * 1000);
  }
  if (std::fflush(stdout) != 0) fail("standard output", "write failed");
  return totals.matches > 0 ? kExitFound : kExitNone;
}

}  // namespace sigindex::cli
