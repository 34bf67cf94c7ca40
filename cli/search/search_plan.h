// The QueryPlan of a search, made from the command's options: which match,
// letter case per query (-i, -s, -S), whole words (-w) and whole records
// (-x). make_query_plan is the one place where a plan is chosen.
#ifndef SIGINDEX_CLI_SEARCH_SEARCH_PLAN_H_
#define SIGINDEX_CLI_SEARCH_SEARCH_PLAN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/index/index_options.h"
#include "cli/search/query_plan.h"

namespace sigindex::cli {

// What --match asks for.
enum class SearchMatch : uint8_t { substring, prefix, suffix, words };

// Parses a --match name: substring, prefix, suffix, words. Fails otherwise.
SearchMatch search_match_named(const std::string &name);

// How letter case is compared on an index that folds case: by the index's
// default (folded), folded (-i), as written (-s), or as written only when
// the query holds an upper-case letter (-S). An index that does not fold
// case always compares as written, and refuses -i.
enum class CaseMode : uint8_t { index_default, ignore, sensitive, smart };

struct PlanOptions {
  std::string query;
  SearchMatch match = SearchMatch::substring;
  CaseMode letter_case = CaseMode::index_default;
  bool fold_accents = false;
  bool whole_words = false;   // -w: no word character touches a match
  bool whole_record = false;  // -x: the record equals the query
};

// True when text holds an upper-case letter (Unicode category Lu or Lt),
// as smart case asks.
bool has_upper_case(std::string_view text);

// Makes the plan of a search of an index with these settings. Fails, naming
// what, for a query that cannot be searched: an empty one, one holding a
// NUL, a words query without a word, a query that is not ASCII on an index
// of 7-bit text (whose signatures lost the top bit of every byte), -i on an
// index that does not fold case, and -x with a match other than substring.
QueryPlan make_query_plan(const std::string &what, const PlanOptions &options,
                          const IndexOptions &index);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_SEARCH_PLAN_H_
