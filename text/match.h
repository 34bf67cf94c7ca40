// Matching a query against records of text at a chosen strictness.
//
// Query and record are both folded (fold.h) and compared in folded form. A
// match covers whole characters of the record: folded "q" does not match
// inside "q̈" (q U+0308) with accents kept, nor "s" inside "ß" with case
// folded, although the folded bytes contain it. An invalid byte in the query
// matches only the same invalid byte in the record.
//
//   Match::substring  the query occurs anywhere in the record.
//   Match::prefix     the record begins with the query.
//   Match::suffix     the record ends with the query.
//   Match::all_words  each blank-separated word of the query occurs somewhere
//                     in the record, in any order (blanks: ASCII space, tab,
//                     LF, VT, FF, CR and the Unicode space separators Zs,
//                     such as U+00A0). A query with no words matches every
//                     record.
//   Match::whole      the record equals the query.
// The empty query is a substring, prefix and suffix of every record.
//
// Spans are byte offsets in the record as it was given, never in its folded
// form; the span's text folds to the folded query (to one folded word for
// Match::all_words).
//
// A Pattern is immutable once built: one Pattern may serve many threads at
// once, and every function is reentrant. matches() on a record of ASCII text
// compares by table, without the Unicode data or the heap; find() and
// find_word() fold the record into a buffer of their own each call.
#ifndef SIGINDEX_TEXT_MATCH_H_
#define SIGINDEX_TEXT_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/options.h"

namespace sigindex::text {

enum class Match : uint8_t { substring, prefix, suffix, all_words, whole };

// Bytes [begin, end) of a record.
struct Span {
  size_t begin = 0;
  size_t end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

class Pattern {
 public:
  // Folds the query once; the Pattern keeps no reference to it.
  Pattern(std::string_view query, Options options, Match match = Match::substring);

  Options options() const { return options_; }
  Match match() const { return match_; }

  // The folded query, or its folded words for Match::all_words.
  const std::vector<std::string>& folded_needles() const { return needles_; }

  // True when the record matches.
  bool matches(std::string_view record) const;

  // The first match whose span begins at byte from or later: the earliest
  // occurrence (Match::substring), the matched start or end (prefix, suffix),
  // the whole record (whole), or the earliest occurrence of any word when
  // the record holds them all (all_words). Occurrences may overlap: from =
  // span.begin + 1 finds the next one. Nothing when the record does not
  // match there.
  std::optional<Span> find(std::string_view record, size_t from = 0) const;

  // As find, but only a match that is neither preceded nor followed by a
  // word character (word.h) counts; for Match::all_words each word must so
  // occur. The command's whole-word search.
  std::optional<Span> find_word(std::string_view record, size_t from = 0) const;

 private:
  bool matches_ascii(std::string_view record) const;
  std::optional<Span> find_in(std::string_view record, size_t from, bool words) const;

  Options options_;
  Match match_;
  std::vector<std::string> needles_;
  bool needles_ascii_ = true;
};

// One-off forms of Pattern(query, options, kind).matches(record).
bool contains(std::string_view record, std::string_view query, Options options);
bool starts_with(std::string_view record, std::string_view query, Options options);
bool ends_with(std::string_view record, std::string_view query, Options options);
bool contains_all_words(std::string_view record, std::string_view query, Options options);
bool equals(std::string_view record, std::string_view query, Options options);

// Pattern(query, options).find(record): the first occurrence of the query.
std::optional<Span> find(std::string_view record, std::string_view query, Options options);

// The query's blank-separated words (see Match::all_words), unfolded.
std::vector<std::string_view> split_words(std::string_view query);

}  // namespace sigindex::text

#endif  // SIGINDEX_TEXT_MATCH_H_
