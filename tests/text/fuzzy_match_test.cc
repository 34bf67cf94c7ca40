// Approximate matching against a reference: every substring between two
// character edges of the folded record, measured by its own edit-distance
// table, on seeded random records of UTF-8 letters, marks, ligatures and
// invalid bytes; k = 0 against text::Pattern; long queries; spans.
#include "text/fuzzy_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/fold.h"
#include "text/match.h"
#include "text/options.h"
#include "text/utf8.h"
#include "text/word.h"

namespace sigindex::text {
namespace {

constexpr Options kAllOptions[] = {kExact, kCaseFolded, kAccentsFolded, kMostFolded};

// Pieces the random texts are made of: ASCII, case pairs, precomposed and
// combining accents, a lone mark, "ß" and "ﬁ" (which fold to two letters),
// Greek final sigma, dotted capital I, Cyrillic, CJK, Hangul, blanks and
// punctuation, an invalid byte.
const std::vector<std::string> kPieces = {
    "a", "b", "c", "s", "A", "B", "S", "e", "u", " ", "-", "_", "1",
    "\xC3\x9F",          // ß
    "\xC3\xA9",          // é
    "e\xCC\x81",         // e + combining acute
    "\xC3\xBC",          // ü
    "\xC3\x9C",          // Ü
    "q\xCC\x88",         // q + diaeresis (no precomposed form)
    "\xCC\x88",          // a lone combining diaeresis
    "\xEF\xAC\x81",      // ﬁ
    "\xCF\x82",          // ς
    "\xCF\x83",          // σ
    "\xCE\xA3",          // Σ
    "\xC4\xB0",          // İ
    "\xD0\xB6",          // ж
    "\xE4\xB8\xAD",      // 中
    "\xED\x95\x9C",      // 한
    "\xFF",              // an invalid byte
};

std::string random_text(std::mt19937 &rng, int most_pieces) {
  std::uniform_int_distribution<int> count(0, most_pieces);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  std::string out;
  for (int n = count(rng); n > 0; --n) out += kPieces[piece(rng)];
  return out;
}

// A query near a part of the record: a random piece of it with random
// pieces put in, taken out or swapped, so that many queries match.
std::string query_near(std::mt19937 &rng, const std::string &record, int most_pieces) {
  std::uniform_int_distribution<int> coin(0, 3);
  if (coin(rng) == 0 || record.empty()) return random_text(rng, most_pieces);
  std::uniform_int_distribution<size_t> at(0, record.size() - 1);
  size_t begin = at(rng);
  size_t end = std::min(record.size(), begin + static_cast<size_t>(coin(rng) * 3 + 1));
  std::string q = record.substr(begin, end - begin);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
  for (int e = coin(rng); e > 0; --e) {
    std::uniform_int_distribution<size_t> where(0, q.size());
    const size_t w = where(rng);
    if (coin(rng) < 2) {
      q.insert(w, kPieces[piece(rng)]);
    } else if (w < q.size()) {
      q.erase(w, 1);
    }
  }
  return q;
}

std::vector<int32_t> code_points_of(std::string_view folded, std::vector<size_t> *offsets) {
  std::vector<int32_t> out;
  size_t pos = 0;
  while (pos < folded.size()) {
    if (offsets) offsets->push_back(pos);
    int32_t c = 0;
    const int length = decode_at(folded, pos, &c);
    if (length == 0) {
      out.push_back(0x200000 + static_cast<unsigned char>(folded[pos]));
      ++pos;
    } else {
      out.push_back(c);
      pos += static_cast<size_t>(length);
    }
  }
  if (offsets) offsets->push_back(folded.size());
  return out;
}

int levenshtein(const std::vector<int32_t> &a, const std::vector<int32_t> &b) {
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int up = row[j];
      row[j] = std::min({diagonal + (a[i - 1] == b[j - 1] ? 0 : 1), up + 1, row[j - 1] + 1});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The reference: every substring of the folded record that begins at an
// allowed place s and ends at an allowed place e >= s, measured whole.
struct Reference {
  std::optional<int> distance;
  std::optional<FuzzySpan> first;  // find(record, from)
};

Reference reference(const std::string &record, const std::string &query, int k, Options options,
                    bool words, size_t from) {
  const FoldedText text(record, options);
  std::vector<size_t> offsets;
  const std::vector<int32_t> r = code_points_of(text.folded(), &offsets);
  const std::vector<int32_t> q = code_points_of(fold(query, options), nullptr);
  auto start_ok = [&](size_t s) {
    const size_t f = offsets[s];
    return text.is_character_edge(f) &&
           (!words || !word_character_before(record, text.original_begin(f)));
  };
  auto end_ok = [&](size_t e) {
    const size_t f = offsets[e];
    return text.is_character_edge(f) &&
           (!words || !word_character_at(record, text.original_end(f)));
  };
  Reference out;
  for (size_t s = 0; s <= r.size(); ++s) {
    if (!start_ok(s)) continue;
    int best = k + 1;
    size_t best_end = s;
    for (size_t e = s; e <= r.size(); ++e) {
      if (!end_ok(e)) continue;
      const std::vector<int32_t> sub(r.begin() + static_cast<std::ptrdiff_t>(s),
                                     r.begin() + static_cast<std::ptrdiff_t>(e));
      const int d = levenshtein(q, sub);
      if (d < best) {
        best = d;
        best_end = e;
      }
    }
    if (best > k) continue;
    if (!out.distance || best < *out.distance) out.distance = best;
    const size_t begin = text.original_begin(offsets[s]);
    if (!out.first && offsets[s] >= text.folded_at_or_after(from) && begin >= from) {
      const size_t end = best_end == s ? begin : text.original_end(offsets[best_end]);
      out.first = FuzzySpan{begin, end, best};
    }
  }
  return out;
}

std::string hex(const std::string &s) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(FuzzyPattern, AgreesWithTheReferenceOnRandomTexts) {
  for (uint32_t seed = 1; seed <= 4000; ++seed) {
    std::mt19937 rng(seed);
    const std::string record = random_text(rng, 12);
    const std::string query = query_near(rng, record, 5);
    const int k = static_cast<int>(rng() % 4);
    const Options options = kAllOptions[rng() % 4];
    const bool words = rng() % 3 == 0;
    const size_t from = record.empty() ? 0 : rng() % (record.size() + 1);
    SCOPED_TRACE("seed " + std::to_string(seed) + " record [" + hex(record) + "] query [" +
                 hex(query) + "] k " + std::to_string(k) + " words " + std::to_string(words) +
                 " from " + std::to_string(from));
    const FuzzyPattern pattern(query, k, options, words);
    const Reference whole = reference(record, query, k, options, words, 0);
    const Reference later = reference(record, query, k, options, words, from);
    ASSERT_EQ(pattern.distance(record), whole.distance);
    ASSERT_EQ(pattern.matches(record), whole.distance.has_value());
    ASSERT_EQ(pattern.find(record, 0), whole.first);
    ASSERT_EQ(pattern.find(record, from), later.first);
  }
}

TEST(FuzzyPattern, AtNoEditsMatchesAsPatternDoes) {
  for (uint32_t seed = 1; seed <= 4000; ++seed) {
    std::mt19937 rng(seed);
    const std::string record = random_text(rng, 14);
    const std::string query = query_near(rng, record, 4);
    const Options options = kAllOptions[rng() % 4];
    SCOPED_TRACE("seed " + std::to_string(seed) + " record [" + hex(record) + "] query [" +
                 hex(query) + "]");
    const Pattern exact(query, options, Match::substring);
    for (const bool words : {false, true}) {
      const FuzzyPattern fuzzy(query, 0, options, words);
      const std::optional<Span> want = words ? exact.find_word(record) : exact.find(record);
      const std::optional<FuzzySpan> got = fuzzy.find(record);
      ASSERT_EQ(got.has_value(), want.has_value()) << "words " << words;
      if (!words) {
        ASSERT_EQ(fuzzy.matches(record), exact.matches(record));
      }
      if (got) {
        EXPECT_EQ(got->begin, want->begin) << "words " << words;
        EXPECT_EQ(got->end, want->end) << "words " << words;
        EXPECT_EQ(got->distance, 0);
      }
    }
  }
}

// Queries beyond one 64-bit word: a long query, edited, inside random text.
TEST(FuzzyPattern, LongQueriesAgreeWithTheReference) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::string query;
    while (code_points_of(query, nullptr).size() <= 64) query += random_text(rng, 8);
    std::string record = random_text(rng, 6) + query + random_text(rng, 6);
    const int edits = static_cast<int>(rng() % 6);
    std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % record.size();
      if (rng() % 2) {
        record.insert(at, kPieces[piece(rng)]);
      } else {
        record.erase(at, 1);
      }
    }
    const int k = static_cast<int>(rng() % 5);
    const Options options = kAllOptions[rng() % 4];
    SCOPED_TRACE("seed " + std::to_string(seed) + " k " + std::to_string(k));
    const FuzzyPattern pattern(query, k, options);
    const Reference ref = reference(record, query, k, options, false, 0);
    ASSERT_EQ(pattern.distance(record), ref.distance);
    ASSERT_EQ(pattern.matches(record), ref.distance.has_value());
    ASSERT_EQ(pattern.find(record), ref.first);
  }
}

// The text of a span found, folded on its own, is as many edits from the
// query as find says; walking the matches from just after each one ends.
TEST(FuzzyPattern, SpansHoldTheirDistance) {
  int spans = 0;
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    std::mt19937 rng(seed);
    const std::string record = random_text(rng, 16);
    const std::string query = query_near(rng, record, 5);
    const int k = static_cast<int>(rng() % 3);
    const Options options = kAllOptions[rng() % 4];
    SCOPED_TRACE("seed " + std::to_string(seed));
    const FuzzyPattern pattern(query, k, options);
    const std::vector<int32_t> q = code_points_of(fold(query, options), nullptr);
    for (size_t from = 0; from <= record.size();) {
      const std::optional<FuzzySpan> span = pattern.find(record, from);
      if (!span) break;
      ++spans;
      ASSERT_GE(span->begin, from);
      ASSERT_LE(span->begin, span->end);
      ASSERT_LE(span->distance, k);
      const std::string piece = record.substr(span->begin, span->end - span->begin);
      ASSERT_EQ(levenshtein(q, code_points_of(fold(piece, options), nullptr)), span->distance)
          << "span [" << span->begin << ", " << span->end << ")";
      from = span->begin + 1;
    }
  }
  EXPECT_GT(spans, 1000);
}

TEST(FuzzyPattern, Examples) {
  struct Case {
    const char *record;
    const char *query;
    int k;
    Options options;
    bool words;
    std::optional<int> distance;
    std::optional<FuzzySpan> first;
  };
  const Case cases[] = {
      // A substitution, a deletion, an insertion.
      {"Meyer Hans", "Maier", 2, kExact, false, 2, FuzzySpan{0, 5, 2}},
      {"Meyer Hans", "Maier", 1, kExact, false, std::nullopt, std::nullopt},
      {"Schmidt", "Schmitt", 1, kExact, false, 1, FuzzySpan{0, 7, 1}},
      // Folded: ß is "ss", two code points, so "Strase" is one edit away;
      // the shortest such match ends after the ß ("strass").
      {"Straße", "STRASE", 1, kCaseFolded, false, 1, FuzzySpan{0, 6, 1}},
      {"Straße", "strasse", 0, kCaseFolded, false, 0, FuzzySpan{0, 7, 0}},
      // An accent is one substitution when kept, none when folded.
      {"Müller", "Muller", 0, kExact, false, std::nullopt, std::nullopt},
      {"Müller", "Muller", 1, kExact, false, 1, FuzzySpan{0, 7, 1}},
      {"Müller", "Muller", 0, kAccentsFolded, false, 0, FuzzySpan{0, 7, 0}},
      // Greek letters are one code point each, though two bytes.
      {"Οδυσσευς", "Οδισσευς", 1, kExact, false, 1, FuzzySpan{0, 16, 1}},
      // A query no longer than k matches every record, by the empty substring.
      {"", "ab", 2, kExact, false, 2, FuzzySpan{0, 0, 2}},
      {"xyz", "ab", 2, kExact, false, 2, FuzzySpan{0, 0, 2}},
      // Leftmost start first, then fewest edits there: "xab" (1) begins
      // before "ab" (0).
      {"xab", "ab", 1, kExact, false, 0, FuzzySpan{0, 3, 1}},
      // Whole words: "Hansen" holds "Hans" but is not bounded after it.
      {"Hansen Hanz", "Hans", 1, kExact, true, 1, FuzzySpan{7, 11, 1}},
      {"Hansen", "Hans", 1, kExact, true, std::nullopt, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.record) + " / " + c.query);
    const FuzzyPattern pattern(c.query, c.k, c.options, c.words);
    EXPECT_EQ(pattern.distance(c.record), c.distance);
    EXPECT_EQ(pattern.matches(c.record), c.distance.has_value());
    EXPECT_EQ(pattern.find(c.record), c.first);
  }
}

TEST(FuzzyPattern, RefusesEditsOutOfRange) {
  EXPECT_THROW(FuzzyPattern("a", -1, kExact), std::out_of_range);
  EXPECT_THROW(FuzzyPattern("a", kMostFuzzyEdits + 1, kExact), std::out_of_range);
  EXPECT_NO_THROW(FuzzyPattern("a", kMostFuzzyEdits, kExact));
}

}  // namespace
}  // namespace sigindex::text
