/*
 * Plans an approximate search in two stages. The engine gets the query's signature form with an
 * edit allowance wide enough for its byte pairs, and the FuzzyMatcher then applies the caller's
 * own k to the records. Only the engine's allowance is widened or dropped, so the matcher still
 * decides what counts as a match.
 */
#include "cli/search/fuzzy_plan.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "cli/failure.h"
#include "cli/index/signature_form.h"
#include "cli/search/search_plan.h"
#include "sigindex/sigindex.h"

namespace sigindex::cli {

// The single range check on k in make_fuzzy_plan serves both the pattern and the engine, which
// holds only while their limits are equal.
static_assert(text::kMostFuzzyEdits == SIGINDEX_FUZZY_MAX_EDITS);

std::optional<MatchSpan> FuzzyMatcher::find(std::string_view record, size_t from) const {
  const std::optional<text::FuzzySpan> span = pattern_.find(record, from);
  if (!span) return std::nullopt;
  return MatchSpan{span->begin, span->end, span->distance};
}

int fuzzy_engine_edits(const text::FuzzyPattern &pattern, bool fold_case) {
  // The pairs of the signature text an edit of each code point can break.
  std::vector<int> broken;
  for (const std::string_view code_point : pattern.folded_code_points()) {
    broken.push_back(static_cast<int>(signature_form(code_point, fold_case).size()) + 1);
  }
  // Largest first, so that the loop below adds up the worst case for k edits.
  std::sort(broken.begin(), broken.end(), std::greater<>());
  const int k = pattern.max_edits();
  int pairs = 0;
  // With k = 2 and form lengths 2, 1 and 1, broken is 3, 2, 2, so pairs is 5 and the result (5 +
  // 1) / 2 = 3. A single code point of length 1 gives 2 + 1 = 3 pairs, hence 2.
  for (int e = 0; e < k; ++e) pairs += e < static_cast<int>(broken.size()) ? broken[e] : 1;
  return (pairs + 1) / 2;
}

QueryPlan make_fuzzy_plan(const std::string &what, const std::string &query, int k,
                          const text::Options &options, bool word, const IndexOptions &index) {
  if (k < 0 || k > SIGINDEX_FUZZY_MAX_EDITS) {
    fail(what, "cannot search: the number of edits must be 0 to " +
                   std::to_string(SIGINDEX_FUZZY_MAX_EDITS));
  }
  check_search_query(what, query, index);
  auto matcher = std::make_shared<FuzzyMatcher>(text::FuzzyPattern(query, k, options, word));
  QueryPlan plan;
  // Uses the matcher's own pattern, so this must run before the pointer is moved into the plan.
  const int engine_edits = fuzzy_engine_edits(matcher->pattern(), index.fold_case);
  std::string engine_query = signature_form(query, index.fold_case);
  if (engine_query.empty() || engine_edits > SIGINDEX_FUZZY_MAX_EDITS) {
    // No bits (a blank sets none): every live entry is a candidate.
    plan.engine_queries = {" "};
    plan.fuzzy_edits = 0;
  } else {
    plan.engine_queries = {std::move(engine_query)};
    plan.fuzzy_edits = engine_edits;
  }
  plan.matcher = std::move(matcher);
  return plan;
}

}  // namespace sigindex::cli
