// The QueryPlan of a search, made from the command's options: which match
// (a fixed string, regular expressions, or an approximate query), letter
// case per query (-i, -s, -S), whole words (-w) and whole records (-x).
// make_query_plan is the one place where a plan is chosen.
#ifndef SIGINDEX_CLI_SEARCH_SEARCH_PLAN_H_
#define SIGINDEX_CLI_SEARCH_SEARCH_PLAN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/index/index_options.h"
#include "cli/search/query_plan.h"

namespace sigindex::cli {

// What --match asks for; regex: RE2 regular expressions (--match regex, -e).
enum class SearchMatch : uint8_t { substring, prefix, suffix, words, regex };

// Parses a --match name: substring, prefix, suffix, words, regex. Fails
// otherwise.
SearchMatch search_match_named(const std::string &name);

// How letter case is compared on an index that folds case: by the index's
// default (folded), folded (-i), as written (-s), or as written only when
// the query holds an upper-case letter (-S). An index that does not fold
// case always compares as written, and refuses -i.
enum class CaseMode : uint8_t { index_default, ignore, sensitive, smart };

struct PlanOptions {
  std::string query;
  // The regular expressions of a regex match (any of them matches); empty:
  // the one expression is query.
  std::vector<std::string> patterns;
  SearchMatch match = SearchMatch::substring;
  // At least 0: an approximate query within this many edits (substring
  // match only).
  int fuzzy_edits = -1;
  CaseMode letter_case = CaseMode::index_default;
  bool fold_accents = false;
  bool whole_words = false;   // -w: no word character touches a match
  bool whole_record = false;  // -x: the record equals the query
};

// True when text holds an upper-case letter (Unicode category Lu or Lt),
// as smart case asks.
bool has_upper_case(std::string_view text);

// True when smart case (-S) compares a regular expression's letter case as
// written: it holds an upper-case letter that it matches as written, or no
// letter of its own at all ("\p{Lu}{4}" asks for upper-case letters). A letter
// written literally counts (so does one between \Q and \E, or in a bracket
// expression), but not the letter of an escape (\S, \W, \B, \A, \PL), a
// class name (\p{Lu}, \p{Greek}, [[:upper:]]), the hex digits of \x4A or
// \x{4A}, the flags of (?i), nor a group name (?P<Name>...).
bool regex_smart_case_exact(std::string_view pattern);

// Fails, naming what, for options that no index can search: --fuzzy edits
// out of range, --fuzzy with a match other than substring or with -x, and
// --fold-accents with a regular expression. make_query_plan checks them too;
// a command checks them once before its first file.
void check_plan_options(const std::string &what, const PlanOptions &options);

// Fails, naming what, for a query that no index of these settings can be
// searched for: an empty one, one holding a NUL, and one that is not ASCII
// on an index of 7-bit text (whose signatures lost the top bit of every
// byte). Every plan of a query text makes these checks.
void check_search_query(const std::string &what, const std::string &query,
                        const IndexOptions &index);

// Makes the plan of a search of an index with these settings. Fails, naming
// what, for a query that cannot be searched: an empty one, one holding a
// NUL, a words query without a word, a query that is not ASCII on an index
// of 7-bit text (whose signatures lost the top bit of every byte), -i on an
// index that does not fold case, and -x with a match other than substring.
QueryPlan make_query_plan(const std::string &what, const PlanOptions &options,
                          const IndexOptions &index);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_SEARCH_PLAN_H_
