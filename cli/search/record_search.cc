/*
 * Turns a query plan into the candidate entries of an index, handed out in batches. One query, or
 * an approximate one, streams straight from the engine; several exact queries are scanned window
 * by window into a bitmap that merges them. Both ways pass through the gram filter's sorted
 * entries, where the plan and index have them, and share one cursor into that list. Callers repeat
 * take() until it returns 0; a negative engine code is kept in failure_, apart from a normal end.
 */
#include "cli/search/record_search.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "cli/failure.h"
#include "cli/search/search_plan.h"

namespace sigindex::cli {
namespace {

// The engine query that sets no signature bit: every live entry is its
// candidate.
const std::string kEveryEntry = " ";

SearchMatch search_match_of(MatchType type) {
  switch (type) {
    case MatchType::prefix:
      return SearchMatch::prefix;
    case MatchType::suffix:
      return SearchMatch::suffix;
    case MatchType::words:
      return SearchMatch::words;
    case MatchType::substring:
      break;
  }
  return SearchMatch::substring;
}

}  // namespace

MatchType match_type_named(const std::string &name) {
  if (name == "substring") return MatchType::substring;
  if (name == "prefix") return MatchType::prefix;
  if (name == "suffix") return MatchType::suffix;
  if (name == "words") return MatchType::words;
  fail("", "unknown match type '" + name + "' (substring, prefix, suffix or words)");
}

SearchQuery make_search_query(const std::string &what, const std::string &query, MatchType type,
                              const IndexOptions &index, const Strictness &strictness) {
  PlanOptions options;
  options.query = query;
  options.match = search_match_of(type);
  options.letter_case = strictness.case_sensitive ? CaseMode::sensitive : CaseMode::index_default;
  options.fold_accents = strictness.fold_accents;
  const QueryPlan plan = make_query_plan(what, options, index);
  // The cast is unchecked: it relies on make_query_plan answering these options with a
  // LiteralMatcher.
  const auto &matcher = static_cast<const LiteralMatcher &>(*plan.matcher);
  return SearchQuery{plan.engine_queries.empty() ? kEveryEntry : plan.engine_queries.front(),
                     matcher.pattern()};
}

QueryPlan plan_of(const SearchQuery &query) {
  QueryPlan plan;
  plan.engine_queries.push_back(query.engine_query);
  plan.matcher = std::make_shared<LiteralMatcher>(query.pattern, false);
  return plan;
}

void fail_entry_beyond_records(const EngineIndex &index, int32_t n) {
  fail(index.path(),
       "the engine returned entry " + std::to_string(n) + ", beyond the source's records");
}

CandidateScan::CandidateScan(EngineIndex &index, const QueryPlan &plan, int32_t first,
                             int32_t last, uint64_t count, const GramEntries *gram_entries)
    : index_(index),
      plan_(plan),
      first_(std::max(first, 1)),
      last_(last),
      merged_(plan.engine_queries.size() > 1 && plan.fuzzy_edits < 0) {
  // Merging works in windows and needs a real upper end, so 0 (no end given) becomes the record
  // count, capped at the largest int32_t. A direct scan passes the 0 on to the engine.
  if (merged_ && last_ == 0) {
    last_ = static_cast<int32_t>(
        std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
  }
  window_first_ = first_;
  if (gram_entries == nullptr) {
    own_allowed_ = gram_filter_entries(index, plan);
    gram_entries = &own_allowed_;
  }
  // No list means the filter cannot narrow the plan; an empty list means no entry can match.
  // allowed_ points into the caller's list when one was given, so that list must outlive the scan.
  if (*gram_entries) {
    // Only the filter's entries within the range.
    allowed_ = &**gram_entries;
    // With entries {3, 8, 20} and the range 5 to 10, the cursor starts at index 1 and stops before
    // index 2, leaving only 8.
    const auto &a = *allowed_;
    allowed_next_ = static_cast<size_t>(std::lower_bound(a.begin(), a.end(), first_) - a.begin());
    allowed_end_ = last_ > 0
                       ? static_cast<size_t>(std::upper_bound(a.begin(), a.end(), last_) - a.begin())
                       : a.size();
    if (allowed_next_ >= allowed_end_) ended_ = true;  // no entry can match: nothing to scan
  }
}

// Adds only what was counted since before: from 2 scans with 1 on the copy to 5 with 3, it adds 3
// and 2. The first row reason found is kept, and taken only if a scan in between did not run on
// the copy.
void SearchTotals::add_scans(const EngineIndex &index, const EngineIndex::ScanCounts &before) {
  const EngineIndex::ScanCounts &now = index.scan_counts();
  scans += now.scans - before.scans;
  scans_on_copy += now.on_copy - before.on_copy;
  if (index.slices_let_go()) copy_let_go = true;
  if (row_reason.empty() && now.scans - now.on_copy > before.scans - before.on_copy)
    row_reason = now.row_reason;
}

std::optional<std::vector<int32_t>> gram_filter_entries(const EngineIndex &index,
                                                        const QueryPlan &plan) {
  const GramFilter *grams = index.grams();
  if (grams == nullptr || plan.fuzzy_edits >= 0 || plan.engine_queries.empty()) {
    return std::nullopt;
  }
  std::vector<int32_t> all;
  for (const std::string &query : plan.engine_queries) {
    std::optional<std::vector<int32_t>> some = grams->entries_for(query);
    // One query the filter cannot narrow may match any entry, so the union would miss some: the
    // whole filter is given up.
    if (!some) return std::nullopt;
    if (plan.engine_queries.size() == 1) return some;
    std::vector<int32_t> merged;
    // Both inputs must be ascending; {2, 5} and {5, 9} give {2, 5, 9}.
    std::set_union(all.begin(), all.end(), some->begin(), some->end(),
                   std::back_inserter(merged));
    all.swap(merged);
  }
  return all;
}

// Candidates must come in ascending order, since the cursor only moves forward. Once the list is
// used up no later candidate can pass, so the whole scan ends.
bool CandidateScan::admitted(int32_t c) {
  if (allowed_ == nullptr) return true;
  const std::vector<int32_t> &a = *allowed_;
  while (allowed_next_ < allowed_end_ && a[allowed_next_] < c) ++allowed_next_;
  if (allowed_next_ >= allowed_end_) {
    ended_ = true;
    return false;
  }
  return a[allowed_next_] == c;
}

bool CandidateScan::start(const std::string &query, int32_t first, int32_t last) {
  if (plan_.fuzzy_edits >= 0) return index_.set_query_fuzzy(query.c_str(), plan_.fuzzy_edits, first, last);
  return index_.set_query(query.c_str(), first, last);
}

bool CandidateScan::fill_window() {
  if (window_first_ > last_) return false;
  // Added in 64 bits, as the sum could overflow near the largest int32_t.
  const int32_t window_last = static_cast<int32_t>(
      std::min<int64_t>(last_, int64_t{window_first_} + kMergeWindow - 1));
  bits_.assign(static_cast<size_t>(window_last - window_first_) / 64 + 1, 0);
  next_ = 0;
  for (const std::string &query : plan_.engine_queries) {
    if (!start(query, window_first_, window_last)) return false;  // the index has no entries
    for (;;) {
      const int32_t c = index_.next_candidate_or_code();
      if (c == 0) break;
      if (c < 0) {
        failure_ = c;
        return false;
      }
      if (c < window_first_ || c > window_last) continue;  // never, from a ranged scan
      // In a window from 100, entry 170 is bit 70: word 1, bit 6. An entry found by several
      // queries sets the same bit, so it comes out once.
      const auto bit = static_cast<size_t>(c - window_first_);
      bits_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
  return true;
}

// Returns fewer than n only when the scan has ended, by exhaustion or failure; entries found
// before a failure are still returned.
size_t CandidateScan::take(int32_t *out, size_t n) {
  if (ended_) return 0;
  size_t k = 0;
  if (!merged_) {
    if (!started_) {
      started_ = true;
      const std::string &query =
          plan_.engine_queries.empty() ? kEveryEntry : plan_.engine_queries.front();
      if (!start(query, first_, last_)) {
        ended_ = true;
        return 0;
      }
    }
    while (k < n && !ended_) {
      const auto want = static_cast<int32_t>(std::min<size_t>(n - k, 1 << 20));
      const int32_t got = index_.next_candidates_or_code(out + k, want);
      if (got <= 0) {
        // 0 is the normal end and leaves no failure; a negative value is the engine's code.
        failure_ = got;
        ended_ = true;
        break;
      }
      // Of them, those the filter leaves, kept in place.
      const size_t end = k + static_cast<size_t>(got);
      // k never passes i, so no unread entry is overwritten: of {4, 7, 9} with only 7 allowed, 7
      // moves to the first slot and 9 ends the scan.
      for (size_t i = k; i < end; ++i) {
        if (admitted(out[i])) {
          out[k++] = out[i];
        } else if (ended_) {
          break;
        }
      }
    }
    return k;
  }
  if (!started_) {
    started_ = true;
    if (!fill_window()) {
      ended_ = true;
      return 0;
    }
  }
  while (k < n) {
    if (next_ >= bits_.size() * 64) {
      // This window is handed out: on to the next one.
      if (int64_t{window_first_} + kMergeWindow > last_) {
        ended_ = true;
        break;
      }
      // Cannot overflow: the check above showed that the sum is at most last_.
      window_first_ += kMergeWindow;
      if (!fill_window()) {
        ended_ = true;
        break;
      }
      continue;
    }
    // The shift drops the bits already handed out. With next_ at 70 and bit 75 set next, 5 zeros
    // are skipped; if the rest of the word is empty, next_ jumps to 128.
    const uint64_t word = bits_[next_ / 64] >> (next_ % 64);
    if (word == 0) {
      next_ = (next_ / 64 + 1) * 64;
      continue;
    }
    next_ += static_cast<size_t>(std::countr_zero(word));
    const int32_t c = window_first_ + static_cast<int32_t>(next_);
    ++next_;
    if (admitted(c)) {
      out[k++] = c;
    } else if (ended_) {
      break;
    }
  }
  return k;
}

}  // namespace sigindex::cli
