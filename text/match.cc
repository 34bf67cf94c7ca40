#include "text/match.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <utf8proc.h>

#include "text/fold.h"
#include "text/utf8.h"
#include "text/word.h"

namespace sigindex::text {
namespace {

bool is_blank(int32_t code_point) {
  switch (code_point) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return code_point >= 0x80 && utf8proc_category(code_point) == UTF8PROC_CATEGORY_ZS;
  }
}

// The bit that tells a capital from a small letter, for a lowered needle
// byte n that is a letter; 0 for any other byte.
char capital_bit(char n) { return static_cast<char>(n >= 'a' && n <= 'z' ? 0x20 : 0); }

// Whether byte c of a record, lowered, is needle byte n (itself lowered): a
// letter n is met by c or c's capital, whose codes differ in that bit alone.
bool lowered_is(char c, char n) { return static_cast<char>(c | capital_bit(n)) == n; }

bool lowered_equal(const char *record, const char *needle, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (!lowered_is(record[i], needle[i])) return false;
  }
  return true;
}

// Whether needle (lowered ASCII) occurs in record with A-Z lowered. Tests 16
// places at a time for the needle's first and last bytes (SSE2, in every
// x86-64 processor), and compares the bytes between only where both are met.
bool contains_lowered(std::string_view record, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return true;
  if (record.size() < n) return false;
  const char *p = record.data();
  const char *q = needle.data();
  const size_t places = record.size() - n + 1;
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(q[0]);
  const __m128i first_bit = _mm_set1_epi8(capital_bit(q[0]));
  const __m128i last = _mm_set1_epi8(q[n - 1]);
  const __m128i last_bit = _mm_set1_epi8(capital_bit(q[n - 1]));
  // Place at + 15 is a place, so the last byte read, at + 15 + n - 1, lies
  // in the record.
  for (; at + 16 <= places; at += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at + n - 1));
    const __m128i met = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_bit), first),
                                      _mm_cmpeq_epi8(_mm_or_si128(b, last_bit), last));
    for (auto places_met = static_cast<unsigned>(_mm_movemask_epi8(met)); places_met != 0;
         places_met &= places_met - 1) {
      const auto k = static_cast<size_t>(__builtin_ctz(places_met));
      if (n <= 2 || lowered_equal(p + at + k + 1, q + 1, n - 2)) return true;
    }
  }
#endif
  for (; at < places; ++at) {
    if (lowered_equal(p + at, q, n)) return true;
  }
  return false;
}

// A record of ASCII text against needles of ASCII text: the folded record is
// the record with A-Z lowered (Case::folded) and each byte is a character.
class AsciiRecord {
 public:
  AsciiRecord(std::string_view record, Options options)
      : record_(record), lower_(options.letter_case == Case::folded) {}

  bool contains(std::string_view needle) const {
    if (!lower_) return record_.find(needle) != std::string_view::npos;
    return contains_lowered(record_, needle);
  }
  bool equal_at(size_t at, std::string_view needle) const {
    if (at > record_.size() || record_.size() - at < needle.size()) return false;
    if (!lower_) return record_.compare(at, needle.size(), needle) == 0;
    return lowered_equal(record_.data() + at, needle.data(), needle.size());
  }

 private:
  std::string_view record_;
  bool lower_;
};

// A span from the folded match [at, at + length).
Span span_of(const FoldedText& text, size_t at, size_t length) {
  size_t begin = text.original_begin(at);
  if (length == 0) return Span{begin, begin};
  return Span{begin, text.original_end(at + length)};
}

bool word_bounded(std::string_view record, const Span& span) {
  return !word_character_before(record, span.begin) && !word_character_at(record, span.end);
}

// The first occurrence of needle covering whole characters that begins at
// original byte from or later (and is word-bounded when words is set).
std::optional<Span> find_substring(const FoldedText& text, std::string_view record,
                                   std::string_view needle, size_t from, bool words) {
  const std::string& folded = text.folded();
  for (size_t at = text.folded_at_or_after(from); at <= folded.size(); ++at) {
    at = folded.find(needle, at);
    if (at == std::string::npos) return std::nullopt;
    if (!text.is_character_edge(at) || !text.is_character_edge(at + needle.size())) continue;
    Span span = span_of(text, at, needle.size());
    if (span.begin < from) continue;
    if (words && !word_bounded(record, span)) continue;
    return span;
  }
  return std::nullopt;
}

// The match of needle at folded offset at exactly, when there is one.
std::optional<Span> match_at(const FoldedText& text, std::string_view record,
                             std::string_view needle, size_t at, size_t from, bool words) {
  const std::string& folded = text.folded();
  if (at > folded.size() || folded.size() - at < needle.size()) return std::nullopt;
  if (folded.compare(at, needle.size(), needle) != 0) return std::nullopt;
  if (!text.is_character_edge(at) || !text.is_character_edge(at + needle.size())) {
    return std::nullopt;
  }
  Span span = span_of(text, at, needle.size());
  if (span.begin < from || (words && !word_bounded(record, span))) return std::nullopt;
  return span;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view query) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t word_begin = 0;
  bool in_word = false;
  while (pos < query.size()) {
    int32_t code_point = -1;
    int length = decode_at(query, pos, &code_point);
    if (length == 0) length = 1;  // An invalid byte is part of a word.
    const bool blank = code_point >= 0 && is_blank(code_point);
    if (blank && in_word) words.push_back(query.substr(word_begin, pos - word_begin));
    if (!blank && !in_word) word_begin = pos;
    in_word = !blank;
    pos += static_cast<size_t>(length);
  }
  if (in_word) words.push_back(query.substr(word_begin));
  return words;
}

Pattern::Pattern(std::string_view query, Options options, Match match)
    : options_(options), match_(match) {
  if (match == Match::all_words) {
    for (std::string_view word : split_words(query)) needles_.push_back(fold(word, options));
  } else {
    needles_.push_back(fold(query, options));
  }
  needles_ascii_ = std::all_of(needles_.begin(), needles_.end(),
                               [](const std::string& n) { return is_ascii(n); });
}

bool Pattern::matches(std::string_view record) const {
  if (is_ascii(record)) return matches_ascii(record);
  return find_in(record, 0, false).has_value();
}

bool Pattern::matches_ascii(std::string_view record) const {
  // ASCII folds to ASCII, so a needle that folds to anything else cannot
  // occur.
  if (!needles_ascii_) return false;
  AsciiRecord text(record, options_);
  switch (match_) {
    case Match::substring:
      return text.contains(needles_[0]);
    case Match::prefix:
      return text.equal_at(0, needles_[0]);
    case Match::suffix:
      return needles_[0].size() <= record.size() &&
             text.equal_at(record.size() - needles_[0].size(), needles_[0]);
    case Match::whole:
      return needles_[0].size() == record.size() && text.equal_at(0, needles_[0]);
    case Match::all_words:
      return std::all_of(needles_.begin(), needles_.end(),
                         [&](const std::string& n) { return text.contains(n); });
  }
  return false;
}

std::optional<Span> Pattern::find(std::string_view record, size_t from) const {
  return find_in(record, from, false);
}

std::optional<Span> Pattern::find_word(std::string_view record, size_t from) const {
  return find_in(record, from, true);
}

std::optional<Span> Pattern::find_in(std::string_view record, size_t from, bool words) const {
  if (from > record.size()) return std::nullopt;
  const FoldedText text(record, options_);
  const size_t folded_size = text.folded().size();
  switch (match_) {
    case Match::substring:
      return find_substring(text, record, needles_[0], from, words);
    case Match::prefix:
      return match_at(text, record, needles_[0], 0, from, words);
    case Match::suffix:
      if (needles_[0].size() > folded_size) return std::nullopt;
      return match_at(text, record, needles_[0], folded_size - needles_[0].size(), from, words);
    case Match::whole:
      if (needles_[0].size() != folded_size) return std::nullopt;
      return match_at(text, record, needles_[0], 0, from, words);
    case Match::all_words: {
      std::optional<Span> first;
      for (const std::string& needle : needles_) {
        if (!find_substring(text, record, needle, 0, words)) return std::nullopt;
        std::optional<Span> span = find_substring(text, record, needle, from, words);
        if (span && (!first || span->begin < first->begin ||
                     (span->begin == first->begin && span->end > first->end))) {
          first = span;
        }
      }
      if (needles_.empty()) return Span{from, from};
      return first;
    }
  }
  return std::nullopt;
}

bool contains(std::string_view record, std::string_view query, Options options) {
  return Pattern(query, options, Match::substring).matches(record);
}
bool starts_with(std::string_view record, std::string_view query, Options options) {
  return Pattern(query, options, Match::prefix).matches(record);
}
bool ends_with(std::string_view record, std::string_view query, Options options) {
  return Pattern(query, options, Match::suffix).matches(record);
}
bool contains_all_words(std::string_view record, std::string_view query, Options options) {
  return Pattern(query, options, Match::all_words).matches(record);
}
bool equals(std::string_view record, std::string_view query, Options options) {
  return Pattern(query, options, Match::whole).matches(record);
}

std::optional<Span> find(std::string_view record, std::string_view query, Options options) {
  return Pattern(query, options, Match::substring).find(record);
}

}  // namespace sigindex::text
