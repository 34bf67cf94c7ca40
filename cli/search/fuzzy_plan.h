// The plan of an approximate search: records holding a substring within k
// edits of the query (text/fuzzy_match.h: code points of the folded texts).
//
// The engine's threshold scan (sigindex_set_query_fuzzy) keeps every entry
// whose signature holds all but 2e of the query's bits for e byte edits of
// the signature texts: an edit of one byte breaks at most two of the
// query's adjacent byte pairs. The records' edits are of code points of
// their folded texts, and one code point can stand for several bytes of the
// signature text (a Greek or Cyrillic letter is two, a CJK ideograph three,
// "ß" folds to "ss", "ﬃ" to "ffi"): substituting or deleting a code point c
// of the folded query breaks up to L(c) + 1 pairs, L(c) the length of c's
// signature form, and inserting one breaks at most one. So k edits break at
// most the sum of the k largest L(c) + 1 over the query's code points (1 for
// each edit beyond them), and the engine is asked for half that, rounded up
// (fuzzy_engine_edits): for an ASCII query exactly k. When that is beyond
// the engine's largest k, the plan scans for a blank instead (no bits: every
// live entry is a candidate).
#ifndef SIGINDEX_CLI_SEARCH_FUZZY_PLAN_H_
#define SIGINDEX_CLI_SEARCH_FUZZY_PLAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/index/index_options.h"
#include "cli/search/query_plan.h"
#include "text/fuzzy_match.h"
#include "text/options.h"

namespace sigindex::cli {

// Confirms records with a FuzzyPattern.
class FuzzyMatcher : public RecordMatcher {
 public:
  explicit FuzzyMatcher(text::FuzzyPattern pattern) : pattern_(std::move(pattern)) {}

  bool matches(std::string_view record) const override { return pattern_.matches(record); }
  std::optional<MatchSpan> find(std::string_view record, size_t from) const override;
  std::optional<int> distance(std::string_view record) const override {
    return pattern_.distance(record);
  }
  const text::FuzzyPattern &pattern() const { return pattern_; }

 private:
  text::FuzzyPattern pattern_;
};

// The edits to ask the engine's threshold scan for, so that no record within
// the pattern's k code point edits is missed on an index of this case
// folding; above SIGINDEX_FUZZY_MAX_EDITS when the engine cannot serve it.
int fuzzy_engine_edits(const text::FuzzyPattern &pattern, bool fold_case);

// The plan of a search for query within k edits (0 to
// SIGINDEX_FUZZY_MAX_EDITS), compared under options, whole words only when
// word. Fails, naming what, for k out of range and for a query that cannot
// be searched (check_search_query: empty, holding a NUL, not ASCII on an
// index of 7-bit text).
QueryPlan make_fuzzy_plan(const std::string &what, const std::string &query, int k,
                          const text::Options &options, bool word, const IndexOptions &index);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_FUZZY_PLAN_H_
