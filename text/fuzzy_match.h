// Approximate matching: a record matches when some substring of it lies
// within k edits of the query.
//
// Query and record are folded as text::Pattern folds them (fold.h, at the
// same Options), and the edits are of code points of the folded texts: one
// code point inserted, deleted or substituted is one edit. So with case
// folded "STRASSE" is 0 edits from "straße" (ß folds to "ss"), and with
// accents folded "Muller" is 0 edits from "Müller"; with accents kept "ü"
// for "u" is one substitution (NFC: one code point). A byte that starts no
// well-formed UTF-8 sequence is a code point of its own that equals only
// the same byte.
//
// As with text::Pattern, a matched substring covers whole characters of the
// record: it begins and ends at the edge of a folded character
// (FoldedText::is_character_edge), so "s" is not 0 edits from the first half
// of "ß". At k = 0 a FuzzyPattern matches exactly the records that
// Pattern(query, options, Match::substring) matches.
//
// The distance of a record is the fewest edits that turn the folded query
// into a folded substring of it, the empty substring included: a query of at
// most k code points matches every record. In word mode the substring must
// moreover be bounded by non-word characters (word.h) in the record as
// stored: no word character ends just before its first byte, none starts at
// its end.
//
// Queries of up to 64 folded code points are searched with Myers'
// bit-parallel algorithm (one 64-bit column per code point of the record);
// longer ones, word mode, and records whose folded code points are not all
// character edges (a combining mark that composes with nothing, "ß" under
// case folding) take a plain dynamic program over the same code points.
//
// A FuzzyPattern is immutable once built: one may serve many threads at once
// and every function is reentrant.
#ifndef SIGINDEX_TEXT_FUZZY_MATCH_H_
#define SIGINDEX_TEXT_FUZZY_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/options.h"

namespace sigindex::text {

// The most edits a FuzzyPattern takes (the engine's SIGINDEX_FUZZY_MAX_EDITS).
inline constexpr int kMostFuzzyEdits = 8;

// Bytes [begin, end) of a record, and the edits between their folded text
// and the folded query.
struct FuzzySpan {
  size_t begin = 0;
  size_t end = 0;
  int distance = 0;

  friend bool operator==(const FuzzySpan &, const FuzzySpan &) = default;
};

class FuzzyPattern {
 public:
  // Folds the query once. Throws std::out_of_range for max_edits outside 0
  // to kMostFuzzyEdits.
  FuzzyPattern(std::string_view query, int max_edits, Options options, bool words = false);

  int max_edits() const { return max_edits_; }
  Options options() const { return options_; }
  bool words() const { return words_; }

  // The folded query, and its code points one by one (an invalid byte as a
  // one-byte string of its own).
  const std::string &folded_query() const { return folded_; }
  std::vector<std::string_view> folded_code_points() const;

  // True when some substring of the record lies within max_edits edits.
  bool matches(std::string_view record) const;

  // The fewest edits of any substring of the record when that is at most
  // max_edits; nothing otherwise.
  std::optional<int> distance(std::string_view record) const;

  // The match that begins leftmost at byte from or later: of the substrings
  // within max_edits that begin at the first place (at or after from) where
  // any does, the one of fewest edits, and of those the shortest. Its bytes
  // are the record's as stored (a character that folds to nothing is left
  // out at either end). An empty match (a query of at most max_edits code
  // points) is allowed; a caller that walks the matches moves on by at least
  // one byte after it. Nothing when no match begins at or after from.
  std::optional<FuzzySpan> find(std::string_view record, size_t from = 0) const;

 private:
  struct Record;
  int search(const Record &record, bool stop_within) const;
  int myers(const Record &record, bool stop_within) const;
  int dynamic(const Record &record, bool stop_within) const;
  uint64_t peq(int32_t code_point) const;

  int max_edits_;
  Options options_;
  bool words_;
  std::string folded_;
  std::vector<int32_t> query_;  // folded code points; invalid byte b as 0x110000 + b
  // Myers' match masks: bit i set when query code point i is the key.
  uint64_t ascii_peq_[128] = {};
  std::vector<std::pair<int32_t, uint64_t>> other_peq_;  // sorted by code point
};

// The code points of a folded text as FuzzyPattern compares them (an invalid
// byte b as 0x110000 + b), with offsets[i] the byte offset of code point i
// and offsets.back() the text's size.
void fuzzy_code_points(std::string_view folded, std::vector<int32_t> &code_points,
                       std::vector<size_t> &offsets);

}  // namespace sigindex::text

#endif  // SIGINDEX_TEXT_FUZZY_MATCH_H_
