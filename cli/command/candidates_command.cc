// sigindex candidates: the candidate entry numbers of a query, unconfirmed,
// for callers that keep the texts themselves and verify each candidate.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/command/command_options.h"
#include "cli/command/subcommand.h"
#include "cli/failure.h"
#include "cli/index/engine_index.h"
#include "cli/index/index_file.h"
#include "cli/index/index_location.h"
#include "cli/search/record_search.h"

namespace sigindex::cli {
namespace {

struct CandidatesArgs {
  std::string index;
  std::string query;
  bool count = false;
  int64_t limit = -1;
  HandleOptions handle;
};

int run_candidates(const CandidatesArgs &args) {
  const IndexLocation where = locate_index(args.index, "");
  // A count ahead of the file (a writer that died part way) is reconciled
  // by the engine's open.
  const IndexFacts header = require_usable_index(where.index_path);
  IndexOptions settings;
  settings.fold_case = header.fold_case != 0;
  settings.char_mode = header.char_mode == 1 ? 1 : 2;
  // The candidates of the query's signature form, as a search takes them.
  const SearchQuery query = make_search_query(where.index_path, args.query, MatchType::substring,
                                              settings, Strictness{});
  EngineIndex index = EngineIndex::open(where.index_path, args.handle, true);
  uint64_t found = 0;
  if (args.limit != 0 && index.set_query(query.engine_query.c_str())) {
    for (int32_t n = index.next_candidate(); n > 0; n = index.next_candidate()) {
      ++found;
      if (!args.count) std::printf("%d\n", n);
      if (args.limit > 0 && found >= static_cast<uint64_t>(args.limit)) break;
    }
  }
  index.close();
  if (args.count) std::printf("%llu\n", static_cast<unsigned long long>(found));
  return found > 0 ? kExitFound : kExitNone;
}

}  // namespace

Subcommand add_candidates_command(CLI::App &app) {
  auto args = std::make_shared<CandidatesArgs>();
  CLI::App *k =
      app.add_subcommand("candidates", "print the candidate entries of a query, unconfirmed");
  k->add_option("index", args->index, "index file")->required();
  k->add_option("query", args->query, "the text to find")->required();
  k->add_flag("-c,--count", args->count, "print only the number of candidates");
  k->add_option("--limit", args->limit, "stop after N candidates")
      ->check(CLI::NonNegativeNumber);
  add_buffer_option(k, args->handle.buffer_kb);
  add_sharing_options(k, args->handle);
  return {k, [args] { return run_candidates(*args); }};
}

}  // namespace sigindex::cli
