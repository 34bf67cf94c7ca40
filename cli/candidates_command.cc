// sigindex candidates: the candidate entry numbers of a query, unconfirmed,
// for callers that keep the texts themselves and verify each candidate.
#include <cstdio>

#include "cli/commands.h"
#include "cli/engine_index.h"
#include "cli/failure.h"
#include "cli/index_header_file.h"
#include "cli/index_location.h"

namespace sigindex::cli {

int run_candidates(const CandidatesArgs &args) {
  const IndexLocation where = locate_index(args.index, "");
  require_index_file(where.index_path);
  if (args.query.empty()) fail(where.index_path, "cannot search: the query is empty");
  EngineIndex index = EngineIndex::open(where.index_path, args.handle, true);
  uint64_t found = 0;
  if (args.limit != 0 && index.set_query(args.query.c_str())) {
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

}  // namespace sigindex::cli
