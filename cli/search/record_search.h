// One search over an index whose entries stand for the records of a
// RecordReader: candidates from the engine's scan of the query's signature
// form, each confirmed against the record's text, fetched by its number,
// with the query's text::Pattern (Unicode case and accent rules).
#ifndef SIGINDEX_CLI_SEARCH_RECORD_SEARCH_H_
#define SIGINDEX_CLI_SEARCH_RECORD_SEARCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cli/index/engine_index.h"
#include "cli/index/index_options.h"
#include "cli/source/record_reader.h"
#include "text/match.h"

namespace sigindex::cli {

struct SearchTotals {
  uint64_t matches = 0;
  uint64_t candidates = 0;
  double seconds = 0;
};

// Parses a match type name: substring, prefix, suffix, words. Fails otherwise.
MatchType match_type_named(const std::string &name);

// How strictly a search compares: letter case is folded on an index that
// folds case unless case_sensitive; accents are kept unless fold_accents.
struct Strictness {
  bool case_sensitive = false;
  bool fold_accents = false;
};

// A search's query in its two forms, made once and never changed, so that
// one SearchQuery serves every thread of a parallel search: the text whose
// signature the engine scans for (the query's signature form, see
// cli/index/signature_form.h; for a words query its words' forms between
// single blanks), and the pattern that confirms a candidate's record.
struct SearchQuery {
  std::string engine_query;
  text::Pattern pattern;
};

// The match of text/match.h that a match type asks for.
text::Match text_match_of(MatchType type);

// Makes the query of a search of an index with these settings (its case
// folding and character mode). Fails, naming what, for a query that cannot
// be searched: an empty one, one holding a NUL, a words query without a
// word, and a query that is not ASCII on an index of 7-bit text (whose
// signatures lost the top bit of every byte).
SearchQuery make_search_query(const std::string &what, const std::string &query, MatchType type,
                              const IndexOptions &index, const Strictness &strictness);

// Fails: the engine handed out entry n, which the source does not have.
[[noreturn]] void fail_entry_beyond_records(const EngineIndex &index, int32_t n);

// Candidates taken from the engine at a time, so that a reader that can
// plan its fetches (see LineRecords::plan) knows several in advance; and how
// many fetches before its own a planned record's bytes start loading.
inline constexpr size_t kCandidateBatch = 64;
inline constexpr size_t kPrefetchAhead = 12;

// The entries a search covers: first to last (last 0: to the end), and,
// when given, a test asked before each batch of candidates: true ends the
// search there (another thread no longer needs its matches).
struct SearchRange {
  int32_t first = 1;
  int32_t last = 0;
  std::function<bool()> cancelled;
};

// Whether Records can plan its fetches (see LineRecords::plan).
template <class Records>
inline constexpr bool kRecordsPlan = requires(Records &r, const int32_t *e, size_t k) {
  r.prepare(e, k);
  r.plan(e, k);
  r.prefetch(e[0]);
};

// Confirms the candidates batch[0..n) against their records' texts, counting
// them and the matches into totals; true when the limit is reached.
template <class Records, class OnMatch>
bool verify_batch(EngineIndex &index, Records &records, const int32_t *batch, size_t n,
                  const SearchQuery &query, int64_t limit, OnMatch &on_match,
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
    if (!query.pattern.matches(text)) continue;
    ++totals.matches;
    on_match(entry, text);
    if (limit > 0 && totals.matches >= static_cast<uint64_t>(limit)) return true;
  }
  return false;
}

// Runs the search; on_match(entry, text) gets each match's entry number and
// text (a view valid until the next fetch from records), in ascending order,
// until limit matches (limit < 0: no limit). Records is a RecordReader, or a
// final reader class whose fetches are then called directly (and planned,
// when it can plan). A failure of the scan is reported after the candidates
// before it, as if they were taken one at a time.
template <class Records, class OnMatch>
SearchTotals search_records(EngineIndex &index, Records &records, const SearchQuery &query,
                            int64_t limit, OnMatch &&on_match,
                            const SearchRange &range = {}) {
  const auto start = std::chrono::steady_clock::now();
  SearchTotals totals;
  if (limit != 0 && index.set_query(query.engine_query.c_str(), range.first, range.last)) {
    // Two batches: the next one is taken from the engine (and its records
    // prepared) before the current one is verified, so that what it needs
    // from memory is on its way a batch in advance.
    int32_t batches[2][kCandidateBatch];
    size_t filled[2] = {0, 0};
    int32_t last = 1;  // what ended the latest batch: 0 no candidate left, < 0 a failure
    const auto take_batch = [&](int b) {
      filled[b] = 0;
      while (last > 0 && filled[b] < kCandidateBatch) {
        last = index.next_candidate_or_code();
        if (last > 0) batches[b][filled[b]++] = last;
      }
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
      stopped = verify_batch(index, records, batches[current], filled[current], query, limit,
                             on_match, totals);
      current = 1 - current;
    }
    if (!stopped && last < 0) index.fail_scan(last);
  }
  totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return totals;
}

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_RECORD_SEARCH_H_
