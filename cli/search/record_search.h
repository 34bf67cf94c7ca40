// One search over an index whose entries stand for the records of a
// RecordReader, served by a QueryPlan: candidates from the engine's scans of
// the plan's queries, each confirmed against the record's text, fetched by
// its number, with the plan's matcher.
#ifndef SIGINDEX_CLI_SEARCH_RECORD_SEARCH_H_
#define SIGINDEX_CLI_SEARCH_RECORD_SEARCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/index/engine_index.h"
#include "cli/index/index_options.h"
#include "cli/search/literal_matcher.h"
#include "cli/search/query_plan.h"
#include "cli/source/record_reader.h"
#include "text/match.h"

namespace sigindex::cli {

struct SearchTotals {
  uint64_t matches = 0;
  uint64_t candidates = 0;
  double seconds = 0;
  // Signature scans (queries set) on the search's handles, those the sliced
  // copy served, whether a handle found its copy damaged (the row scan then
  // answered the rest), and why a scan was left to the row scan.
  uint32_t scans = 0;
  uint32_t scans_on_copy = 0;
  bool copy_let_go = false;
  std::string row_reason;
  // Adds what the handle did since `before`.
  void add_scans(const EngineIndex &index, const EngineIndex::ScanCounts &before = {});
};

// Parses a match type name: substring, prefix, suffix, words. Fails otherwise.
MatchType match_type_named(const std::string &name);

// How strictly a search compares: letter case is folded on an index that
// folds case unless case_sensitive; accents are kept unless fold_accents.
struct Strictness {
  bool case_sensitive = false;
  bool fold_accents = false;
};

// A fixed-string query in its two forms, for callers that want one engine
// query and its pattern (candidates, demo): the text whose signature the
// engine scans for (the query's signature form, see
// cli/index/signature_form.h; for a words query its words' forms between
// single blanks), and the pattern that confirms a candidate's record.
struct SearchQuery {
  std::string engine_query;
  text::Pattern pattern;
};

// Makes the query of a search of an index with these settings (see
// make_query_plan in cli/search/search_plan.h, which fails alike); a query
// without a signature bit gets the engine query " ", which sets none.
SearchQuery make_search_query(const std::string &what, const std::string &query, MatchType type,
                              const IndexOptions &index, const Strictness &strictness);

// The plan of a SearchQuery: its engine query and a LiteralMatcher.
QueryPlan plan_of(const SearchQuery &query);

// Fails: the engine handed out entry n, which the source does not have.
[[noreturn]] void fail_entry_beyond_records(const EngineIndex &index, int32_t n);

// Candidates taken from the engine at a time, so that a reader that can
// plan its fetches (see LineRecords::plan) knows several in advance; and how
// many fetches before its own a planned record's bytes start loading.
inline constexpr size_t kCandidateBatch = 64;
inline constexpr size_t kPrefetchAhead = 12;

// Entries whose candidates of several engine queries are merged at a time:
// one bit each (128 KiB), however large the index.
inline constexpr int32_t kMergeWindow = 1 << 20;

// The entries a search covers: first to last (last 0: to the end), and,
// when given, a test asked before each batch of candidates: true ends the
// search there (another thread no longer needs its matches).
// The entries the index's gram filter leaves to a plan (gram_filter_entries),
// worked out once for a whole search.
using GramEntries = std::optional<std::vector<int32_t>>;

struct SearchRange {
  int32_t first = 1;
  int32_t last = 0;
  std::function<bool()> cancelled;
  // Null: the scan works them out itself.
  const GramEntries *gram_entries = nullptr;
};

// The candidates of a plan among entries first to last, in ascending
// order. One engine query (or none: the query " ", which sets no bit, makes
// every live entry a candidate) is scanned as the engine hands its
// candidates out; an approximate one with its edits. Several are OR-ed:
// window by window of kMergeWindow entries, each query's scan of the window
// sets the bits of its candidates, and the window's set bits are handed
// out, so that every entry comes once, in order. With the index's gram
// filter (EngineIndex::grams) and a query that is not approximate, only the
// candidates the filter leaves are handed out: those of its entries for
// some query (gram_filter_entries).
class CandidateScan {
 public:
  // last 0: to entry count (count: the entries the search covers).
  // gram_entries: the filter's entries for the plan, if worked out already
  // (they must outlive the scan).
  CandidateScan(EngineIndex &index, const QueryPlan &plan, int32_t first, int32_t last,
                uint64_t count, const GramEntries *gram_entries = nullptr);
  CandidateScan(const CandidateScan &) = delete;
  CandidateScan &operator=(const CandidateScan &) = delete;
  // Fills out with up to n candidates; returns how many, 0 when none is left
  // (or the scan failed: failure() < 0 then, the engine's code). A failed
  // scan hands out nothing of the window it failed in.
  size_t take(int32_t *out, size_t n);
  int32_t failure() const { return failure_; }

 private:
  bool start(const std::string &query, int32_t first, int32_t last);
  bool fill_window();
  // Whether candidate c is one the filter leaves; once none of its entries
  // is left, the scan ends.
  bool admitted(int32_t c);

  EngineIndex &index_;
  const QueryPlan &plan_;
  int32_t first_;
  int32_t last_;
  bool merged_;
  bool started_ = false;
  bool ended_ = false;
  int32_t failure_ = 0;
  // Several queries: the window [window_first_, window_first_ + kMergeWindow)
  // and its bits, handed out from bit next_.
  int32_t window_first_ = 0;
  std::vector<uint64_t> bits_;
  size_t next_ = 0;
  // The gram filter's entries, ascending (the scan's own, or shared); of
  // them, [allowed_next_, allowed_end_) are those in range not yet passed.
  GramEntries own_allowed_;
  const std::vector<int32_t> *allowed_ = nullptr;
  size_t allowed_next_ = 0;
  size_t allowed_end_ = 0;
};

// The entries the index's gram filter leaves to the plan: those that can
// hold every gram of one of its engine queries, ascending; none when there
// is no filter, the plan is approximate, or the filter says nothing of some
// query.
std::optional<std::vector<int32_t>> gram_filter_entries(const EngineIndex &index,
                                                        const QueryPlan &plan);

// Whether Records can plan its fetches (see LineRecords::plan).
template <class Records>
inline constexpr bool kRecordsPlan = requires(Records &r, const int32_t *e, size_t k) {
  r.prepare(e, k);
  r.plan(e, k);
  r.prefetch(e[0]);
};

// Confirms the candidates batch[0..n) against their records' texts, counting
// them and the matches into totals; true when the limit is reached. Matcher
// is a RecordMatcher, or LiteralMatcher, whose calls are then direct.
template <class Records, class Matcher, class OnMatch>
bool verify_batch(EngineIndex &index, Records &records, const int32_t *batch, size_t n,
                  const Matcher &matcher, int64_t limit, OnMatch &on_match,
                  SearchTotals &totals) {
  if constexpr (kRecordsPlan<Records>) {
    records.plan(batch, n);
    for (size_t i = 0; i < n && i < kPrefetchAhead; ++i) records.prefetch(batch[i]);
  }
  const uint64_t count = records.count();
  for (size_t i = 0; i < n; ++i) {
    if constexpr (kRecordsPlan<Records>) {
      if (i + kPrefetchAhead < n) records.prefetch(batch[i + kPrefetchAhead]);
    }
    ++totals.candidates;
    const auto entry = static_cast<uint64_t>(batch[i]);
    if (entry > count) fail_entry_beyond_records(index, batch[i]);
    // The engine never hands out deleted entries; a record deleted in the
    // source stays hidden even so.
    if (records.deleted(entry)) continue;
    const std::string_view text = records.text_view(entry);
    if (!matcher.matches(text)) continue;
    ++totals.matches;
    on_match(entry, text);
    if (limit > 0 && totals.matches >= static_cast<uint64_t>(limit)) return true;
  }
  return false;
}

template <class Records, class Matcher, class OnMatch>
SearchTotals search_records_with(EngineIndex &index, Records &records, const QueryPlan &plan,
                                 const Matcher &matcher, int64_t limit, OnMatch &on_match,
                                 const SearchRange &range) {
  const auto start = std::chrono::steady_clock::now();
  SearchTotals totals;
  if (limit != 0) {
    CandidateScan scan(index, plan, range.first, range.last, records.count(), range.gram_entries);
    // Two batches: the next one is taken from the engine (and its records
    // prepared) before the current one is verified, so that what it needs
    // from memory is on its way a batch in advance.
    int32_t batches[2][kCandidateBatch];
    size_t filled[2] = {0, 0};
    const auto take_batch = [&](int b) {
      filled[b] = scan.take(batches[b], kCandidateBatch);
      if constexpr (kRecordsPlan<Records>) {
        if (filled[b] > 0) records.prepare(batches[b], filled[b]);
      }
    };
    bool stopped = false;
    int current = 0;
    take_batch(current);
    while (!stopped && filled[current] > 0) {
      if (range.cancelled && range.cancelled()) {
        stopped = true;
        break;
      }
      take_batch(1 - current);
      stopped = verify_batch(index, records, batches[current], filled[current], matcher, limit,
                             on_match, totals);
      current = 1 - current;
    }
    if (!stopped && scan.failure() < 0) index.fail_scan(scan.failure());
  }
  totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return totals;
}

// Runs the search; on_match(entry, text) gets each match's entry number and
// text (a view valid until the next fetch from records), in ascending order,
// until limit matches (limit < 0: no limit). Records is a RecordReader, or a
// final reader class whose fetches are then called directly (and planned,
// when it can plan); a LiteralMatcher is called directly too. A failure of
// the scan is reported after the candidates before it, as if they were
// taken one at a time.
template <class Records, class OnMatch>
SearchTotals search_records(EngineIndex &index, Records &records, const QueryPlan &plan,
                            int64_t limit, OnMatch &&on_match, const SearchRange &range = {}) {
  if (const auto *literal = dynamic_cast<const LiteralMatcher *>(plan.matcher.get())) {
    return search_records_with(index, records, plan, *literal, limit, on_match, range);
  }
  return search_records_with(index, records, plan, *plan.matcher, limit, on_match, range);
}

// The same for a SearchQuery.
template <class Records, class OnMatch>
SearchTotals search_records(EngineIndex &index, Records &records, const SearchQuery &query,
                            int64_t limit, OnMatch &&on_match, const SearchRange &range = {}) {
  return search_records(index, records, plan_of(query), limit, on_match, range);
}

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_RECORD_SEARCH_H_
