/*
 * Runs one query as a filter in two stages. The engine proposes entry numbers, and search_records
 * checks each against the source's record count, skips deleted records, fetches the text and has
 * the index verify it before on_match sees it. prepared_query refuses or adjusts a query
 * beforehand.
 */
#include "cli/record_search.h"

#include <chrono>

#include "cli/failure.h"

namespace sigindex::cli {

MatchType match_type_named(const std::string &name) {
  if (name == "substring") return MatchType::substring;
  if (name == "prefix") return MatchType::prefix;
  if (name == "suffix") return MatchType::suffix;
  if (name == "words") return MatchType::words;
  fail("", "unknown match type '" + name + "' (substring, prefix, suffix or words)");
}

std::string prepared_query(const std::string &what, const std::string &query, MatchType type) {
  if (query.empty()) fail(what, "cannot search: the query is empty");
  // search_records passes the query on as a C string, which would end at the NUL and search for
  // less than was asked.
  if (query.find('\0') != std::string::npos)
    fail(what, "cannot search: the query holds a NUL byte");
  std::string q = query;
  if (type == MatchType::words) {
    for (char &c : q) {
      if (c == '\t') c = ' ';
    }
    // Tabs are blanks by now, so a query of tabs alone is refused as well.
    if (q.find_first_not_of(' ') == std::string::npos)
      fail(what, "cannot search: the query holds no words");
  }
  return q;
}

SearchTotals search_records(EngineIndex &index, RecordReader &records, const std::string &query,
                            MatchType type, int64_t limit,
                            const std::function<void(uint64_t, const std::string &)> &on_match) {
  const auto start = std::chrono::steady_clock::now();
  SearchTotals totals;
  // A limit of 0 skips the scan, leaving both counts at 0.
  if (limit != 0 && index.set_query(query.c_str())) {
    for (int32_t n = index.next_candidate(); n > 0; n = index.next_candidate()) {
      // Counted before the deletion and verify tests, so candidates includes entries that never
      // become matches.
      ++totals.candidates;
      const auto entry = static_cast<uint64_t>(n);
      // Must precede deleted() and text(), since record numbers run only up to count().
      if (entry > records.count())
        fail(index.path(),
             "the engine returned entry " + std::to_string(n) + ", beyond the source's records");
      // The engine never hands out deleted entries; a record deleted in the
      // source stays hidden even so.
      if (records.deleted(entry)) continue;
      const std::string text = records.text(entry);
      if (!index.verify(text.c_str(), query.c_str(), type)) continue;
      ++totals.matches;
      on_match(entry, text);
      // Tested after on_match, so a limit of 1 delivers one match and asks for no further
      // candidate.
      if (limit > 0 && totals.matches >= static_cast<uint64_t>(limit)) break;
    }
  }
  totals.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return totals;
}

}  // namespace sigindex::cli
