// One search over an index whose entries stand for the records of a
// RecordReader: candidates from the engine's scan, each confirmed with
// fts_verify against the record's text, fetched by its number.
#ifndef SIGINDEX_CLI_RECORD_SEARCH_H_
#define SIGINDEX_CLI_RECORD_SEARCH_H_

#include <cstdint>
#include <functional>
#include <string>

#include "cli/engine_index.h"
#include "cli/record_reader.h"

namespace sigindex::cli {

struct SearchTotals {
  uint64_t matches = 0;
  uint64_t candidates = 0;
  double seconds = 0;
};

// Parses a match type name: substring, prefix, suffix, words. Fails otherwise.
MatchType match_type_named(const std::string &name);

// The query as it is handed to the engine: for a words query, tabs become
// blanks (a tab would otherwise pair with its neighbours in 8-bit text and
// ask for bits the records need not have). Fails, naming what, for a query
// that cannot be searched: an empty one, or a words query without a word.
std::string prepared_query(const std::string &what, const std::string &query, MatchType type);

// Runs the search; on_match gets each match's entry number and text, in
// ascending order, until limit matches (limit < 0: no limit).
SearchTotals search_records(EngineIndex &index, RecordReader &records, const std::string &query,
                            MatchType type, int64_t limit,
                            const std::function<void(uint64_t, const std::string &)> &on_match);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_RECORD_SEARCH_H_
