// Verification's fast paths (prepared patterns kept between calls, one
// lookup per alignment, prefix and suffix compared at once) against the
// straightforward rules, on random texts and queries; the same query is
// verified against many texts in a row, queries change between settings that
// differ only in folding or character mode, and all-words queries hold more
// words than are kept prepared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/corpus/random_source.h"
#include "engine/fuzzy_verify.h"
#include "engine/verify.h"
#include "sigindex/sigindex.h"
#include "tests/fastpath/reference_kernels.h"

namespace sigindex {
namespace {

constexpr uint64_t kSeed = 0xfeedbeef;

// Alphabets that make matches likely and cover what keys treat specially:
// case, blanks and tabs, controls, 0x7F, bytes from 0x80 (0xC1 is 'A' in
// 7-bit text, 0xE1 'a').
const std::string kAlphabets[] = {
    "aAbB",
    std::string("ab AB\t") + '\x01' + '\x7f',
    std::string("xX") + '\xc1' + '\xe1' + 'a' + 'A' + ' ' + '\x80' + '\xff',
    "the other end ",
};

std::string random_string(corpus::RandomSource &random, const std::string &alphabet,
                          size_t length) {
  std::string s(length, ' ');
  for (char &c : s) c = alphabet[random.below(static_cast<uint32_t>(alphabet.size()))];
  return s;
}

int fast_match(const std::string &text, const std::string &query, int16_t type, uint16_t fold,
               uint16_t mode) {
  return fts_match(reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                   reinterpret_cast<const uint8_t *>(query.data()), query.size(), type, fold, mode);
}

TEST(VerifyFastPath, EveryMatchTypeAnswersAsThePlainReference) {
  corpus::RandomSource random(kSeed);
  const uint16_t folds[] = {0, 1, 7};
  const uint16_t modes[] = {1, 0, 2};
  for (int round = 0; round < 3000; ++round) {
    const std::string &alphabet = kAlphabets[round % 4];
    const size_t query_len = round % 97 == 0 ? 250 + random.below(12) : random.below(9);
    const std::string query = random_string(random, alphabet, query_len);
    // Many texts in a row against the same query, under every setting.
    for (int t = 0; t < 12; ++t) {
      std::string text = random_string(random, alphabet, random.below(query_len * 3 + 30));
      if (random.below(3) == 0 && text.size() >= query.size()) {
        text.replace(random.below(static_cast<uint32_t>(text.size() - query.size() + 1)),
                     query.size(), query);
      }
      for (uint16_t fold : folds) {
        for (uint16_t mode : modes) {
          for (int16_t type = 0; type <= 5; ++type) {
            ASSERT_EQ(fast_match(text, query, type, fold, mode),
                      reference::match(text, query, type, fold, mode))
                << "seed " << kSeed << " round " << round << " type " << type << " fold " << fold
                << " mode " << mode << " query '" << query << "' text '" << text << "'";
          }
        }
      }
    }
  }
}

// Every pair of byte values under every setting: a byte matches another
// exactly when their keys agree. The tested bytes open a text long enough for
// the vector pass, and the rest of it matches nothing, so that the answer
// comes from the vector pass alone.
TEST(VerifyFastPath, EveryByteAgainstEveryByte) {
  for (uint16_t fold : {0, 1}) {
    for (uint16_t mode : {1, 2}) {
      for (int b = 1; b < 256; ++b) {
        for (int c = 1; c < 256; ++c) {
          const char filler =
              reference::key(static_cast<uint8_t>(c), fold, mode) == '#' ? '%' : '#';
          std::string text(40, filler);
          text[0] = text[1] = static_cast<char>(b);
          const std::string pattern(2, static_cast<char>(c));
          const int expected = reference::key(static_cast<uint8_t>(b), fold, mode) ==
                                       reference::key(static_cast<uint8_t>(c), fold, mode)
                                   ? 1
                                   : 0;
          ASSERT_EQ(fast_match(text, pattern, SIGINDEX_MATCH_SUBSTRING, fold, mode), expected)
              << "byte " << b << " pattern byte " << c << " fold " << fold << " mode " << mode;
        }
      }
    }
  }
}

// Patterns of 255 bytes (the Horspool search) and 256 bytes (the plain one),
// and the search functions called on their own.
TEST(VerifyFastPath, BothSearchesAgreeAroundTheirSplit) {
  corpus::RandomSource random(kSeed + 1);
  for (int round = 0; round < 400; ++round) {
    const std::string &alphabet = kAlphabets[round % 4];
    const size_t plen = round % 2 == 0 ? 255 : 256;
    const std::string pattern = random_string(random, alphabet, plen);
    std::string text = random_string(random, alphabet, plen + random.below(400));
    if (round % 3 != 0) {
      text.replace(random.below(static_cast<uint32_t>(text.size() - plen + 1)), plen, pattern);
    }
    for (uint16_t fold : {0, 1}) {
      for (uint16_t mode : {1, 2}) {
        const int expected = reference::find(text, pattern, fold, mode);
        const auto *tp = reinterpret_cast<const uint8_t *>(text.data());
        const auto *pp = reinterpret_cast<const uint8_t *>(pattern.data());
        ASSERT_EQ(fts_find(tp, text.size(), pp, plen, fold, mode), expected) << "round " << round;
        ASSERT_EQ(fts_find_plain(tp, text.size(), pp, plen, fold, mode), expected);
        ASSERT_EQ(fts_find_horspool(tp, text.size(), pp, plen, fold, mode), expected);
      }
    }
  }
}

// All-words queries of up to twenty words, so that the prepared patterns are
// replaced while one query is being verified.
TEST(VerifyFastPath, ManyWordsAndAlternatingQueries) {
  corpus::RandomSource random(kSeed + 2);
  const std::string alphabet = "abcAB";
  for (int round = 0; round < 2000; ++round) {
    std::string query;
    const uint32_t words = 1 + random.below(20);
    for (uint32_t w = 0; w < words; ++w) {
      query += random.below(2) ? " " : "\t ";
      query += random_string(random, alphabet, 1 + random.below(3));
    }
    const std::string other = random_string(random, alphabet, 1 + random.below(4));
    const std::vector<const std::string *> queries = {&query, &other, &query};
    for (int t = 0; t < 6; ++t) {
      const std::string text = random_string(random, alphabet, random.below(60));
      const uint16_t fold = static_cast<uint16_t>(random.below(2));
      for (const std::string *q : queries) {
        for (int16_t type = 1; type <= 4; ++type) {
          ASSERT_EQ(fast_match(text, *q, type, fold, 1), reference::match(text, *q, type, fold, 1))
              << "seed " << kSeed + 2 << " round " << round << " query '" << *q << "' text '"
              << text << "'";
        }
      }
    }
  }
}

// Through the C API on handles of different settings, in turns: a pattern
// prepared for one handle's setting must not answer for another's.
TEST(VerifyFastPath, HandlesOfDifferentSettingsInTurn) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("verify_fastpath_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Setting {
    int8_t fold;
    int16_t mode;
  };
  const Setting settings[] = {{1, 1}, {0, 1}, {1, 2}, {0, 2}};
  int16_t handles[4];
  for (int i = 0; i < 4; ++i) {
    handles[i] = sigindex_create((dir + "/" + std::to_string(i) + ".idx").c_str(), 1, 2,
                            settings[i].fold, settings[i].mode);
    ASSERT_GE(handles[i], 0);
  }
  corpus::RandomSource random(kSeed + 3);
  for (int round = 0; round < 3000; ++round) {
    const std::string &alphabet = kAlphabets[round % 3];
    const std::string query = random_string(random, alphabet, 1 + random.below(4));
    const std::string text = random_string(random, alphabet, random.below(30));
    for (int i = 0; i < 4; ++i) {
      const uint16_t fold = settings[i].fold > 0 ? 1 : 0;
      const uint16_t mode = settings[i].mode == 1 ? 1 : 2;
      for (int16_t type = 1; type <= 4; ++type) {
        if (query.find('\0') != std::string::npos || text.find('\0') != std::string::npos) continue;
        ASSERT_EQ(sigindex_verify(handles[i], text.c_str(), query.c_str(), type),
                  reference::match(text, query, type, fold, mode))
            << "seed " << kSeed + 3 << " round " << round << " handle " << i;
      }
    }
  }
  for (int16_t h : handles) EXPECT_EQ(sigindex_close(h), 1);
  std::filesystem::remove_all(dir);
}

// ------------------------------------------------- approximate verification

// The query with `edits` random insertions, deletions and substitutions
// from the alphabet.
std::string edited(corpus::RandomSource &random, std::string s, const std::string &alphabet,
                   uint32_t edits) {
  for (uint32_t e = 0; e < edits; ++e) {
    const char c = alphabet[random.below(static_cast<uint32_t>(alphabet.size()))];
    const uint32_t kind = random.below(3);
    if (kind == 0 || s.empty()) {
      s.insert(s.begin() + random.below(static_cast<uint32_t>(s.size() + 1)), c);
    } else if (kind == 1) {
      s.erase(s.begin() + random.below(static_cast<uint32_t>(s.size())));
    } else {
      s[random.below(static_cast<uint32_t>(s.size()))] = c;
    }
  }
  return s;
}

// Alphabets for the approximate searches: the ones above, and UTF-8 text
// (two-byte letters whose bytes the keys treat as bytes).
const std::string kFuzzyAlphabets[] = {
    kAlphabets[0], kAlphabets[1], kAlphabets[2], kAlphabets[3],
    "ab\xc3\xa9\xc3\xb6\xc3\x89 ",
};

int expected_within(const std::string &text, const std::string &query, int k, uint16_t fold,
                    uint16_t mode) {
  const int d = reference::fuzzy_distance(text, query, fold, mode);
  return d <= k ? d : kBeyondEdits;
}

// Every k from 0 to 8 on queries of 0 to 130 bytes (both sides of the
// bit-parallel search's 64), texts that hold an edited copy of the query or
// none, empty texts, under every folding and character mode, against the
// whole table of distances; where both searches serve a query, they agree.
TEST(FuzzyVerify, EveryLengthAndEveryKAgainstTheDistanceTable) {
  constexpr uint64_t kFuzzySeed = kSeed + 4;
  corpus::RandomSource random(kFuzzySeed);
  const uint16_t folds[] = {0, 1};
  const uint16_t modes[] = {1, 2};
  for (int round = 0; round < 1500; ++round) {
    const std::string &alphabet = kFuzzyAlphabets[round % 5];
    size_t query_len = random.below(round % 4 == 0 ? 131 : 20);
    if (round % 50 == 1) query_len = 63 + random.below(3);
    const std::string query = random_string(random, alphabet, query_len);
    for (int t = 0; t < 4; ++t) {
      std::string text;
      if (t > 0 || round % 7 != 0) {
        text = random_string(random, alphabet, random.below(40));
        if (random.below(4) != 0) {
          const std::string copy = edited(random, query, alphabet, random.below(11));
          text.insert(random.below(static_cast<uint32_t>(text.size() + 1)), copy);
        }
      }
      const auto *tp = reinterpret_cast<const uint8_t *>(text.data());
      const auto *qp = reinterpret_cast<const uint8_t *>(query.data());
      for (uint16_t fold : folds) {
        for (uint16_t mode : modes) {
          const int d = reference::fuzzy_distance(text, query, fold, mode);
          for (int k = 0; k <= SIGINDEX_FUZZY_MAX_EDITS; ++k) {
            const int expected = d <= k ? d : kBeyondEdits;
            const std::string where = "seed " + std::to_string(kFuzzySeed) + " round " +
                                      std::to_string(round) + " k " + std::to_string(k) +
                                      " fold " + std::to_string(fold) + " mode " +
                                      std::to_string(mode) + " query '" + query + "' text '" +
                                      text + "'";
            ASSERT_EQ(fts_fuzzy_distance(tp, text.size(), qp, query.size(), k, fold, mode),
                      expected)
                << where;
            if (query.size() <= kMyersLimit) {
              ASSERT_EQ(fts_fuzzy_distance_myers(tp, text.size(), qp, query.size(), k, fold, mode),
                        expected)
                  << where;
            }
            if (query.size() > static_cast<size_t>(k)) {
              ASSERT_EQ(
                  fts_fuzzy_distance_anchored(tp, text.size(), qp, query.size(), k, fold, mode),
                  expected)
                  << where;
            }
          }
        }
      }
    }
  }
}

// Long texts against long queries: the anchored search finds the best of
// many occurrences of its pieces, in texts of repeated letters too.
TEST(FuzzyVerify, LongTextsAndRepetitiveOnes) {
  constexpr uint64_t kFuzzySeed = kSeed + 5;
  corpus::RandomSource random(kFuzzySeed);
  for (int round = 0; round < 60; ++round) {
    const std::string alphabet = round % 2 ? "ab" : "abcdefgh";
    const std::string query = random_string(random, alphabet, 65 + random.below(100));
    std::string text = random_string(random, alphabet, 300 + random.below(700));
    for (int c = 0; c < 3; ++c) {
      const std::string copy = edited(random, query, alphabet, random.below(12));
      text.insert(random.below(static_cast<uint32_t>(text.size() + 1)), copy);
    }
    const int k = static_cast<int>(random.below(SIGINDEX_FUZZY_MAX_EDITS + 1));
    const auto *tp = reinterpret_cast<const uint8_t *>(text.data());
    const auto *qp = reinterpret_cast<const uint8_t *>(query.data());
    ASSERT_EQ(fts_fuzzy_distance(tp, text.size(), qp, query.size(), k, 1, 1),
              expected_within(text, query, k, 1, 1))
        << "seed " << kFuzzySeed << " round " << round << " k " << k;
  }
}

// Through the C API: d + 1 on a match, 0 for none, the codes, and a handle's
// own folding and character mode.
TEST(FuzzyVerify, TheCApiGivesTheDistancePlusOne) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("fuzzy_verify_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int16_t folded = sigindex_create((dir + "/f.idx").c_str(), 1, 2, 1, 1);
  const int16_t exact = sigindex_create((dir + "/e.idx").c_str(), 1, 2, 0, 2);
  ASSERT_GE(folded, 0);
  ASSERT_GE(exact, 0);
  struct Row {
    const char *text, *query;
    int16_t k;
    int16_t folded, exact;
  };
  const Row rows[] = {
      {"the parish of whitby", "whitby", 0, 1, 1},
      {"the parish of whitby", "WHITBY", 0, 1, 0},
      {"the parish of whitby", "WHITBY", 6, 1, 7},
      {"the parish of whtby", "whitby", 1, 2, 2},   // a deletion
      {"the parish of whitby", "whitbey", 1, 2, 2},  // an insertion
      {"the parish of whitby", "whitbey", 0, 0, 0},
      {"the parish of wjitby", "whitby", 2, 2, 2},  // a substitution
      {"york", "whitby", 8, 6, 6},                  // "y" is in both
      {"", "abc", 3, 4, 4},                         // an empty text: every byte deleted
      {"", "abc", 2, 0, 0},
      {"anything", "", 0, 1, 1},                    // the empty query is everywhere
      {"anything", "zq", 2, 3, 3},                  // no longer than k: always a match
      {"caf\xc3\xa9", "cafe", 1, 2, 2},           // UTF-8: the two bytes of é for one e
      {"caf\xc3\xa9", "cafe", 2, 2, 2},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string("text '") + r.text + "' query '" + r.query + "' k " +
                 std::to_string(r.k));
    EXPECT_EQ(sigindex_verify_fuzzy(folded, r.text, r.query, r.k), r.folded);
    EXPECT_EQ(sigindex_verify_fuzzy(exact, r.text, r.query, r.k), r.exact);
  }
  EXPECT_EQ(sigindex_verify_fuzzy(folded, nullptr, "ab", 2), 3) << "a null text is empty";
  EXPECT_EQ(sigindex_verify_fuzzy(folded, "ab", nullptr, 0), 1) << "a null query is empty";
  EXPECT_EQ(sigindex_verify_fuzzy(folded, "ab", "ab", -1), SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_verify_fuzzy(folded, "ab", "ab", SIGINDEX_FUZZY_MAX_EDITS + 1),
            SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_verify_fuzzy(folded, "ab", "ab", SIGINDEX_FUZZY_MAX_EDITS), 1);
  EXPECT_EQ(sigindex_close(folded), 1);
  EXPECT_EQ(sigindex_close(exact), 1);
  EXPECT_EQ(sigindex_verify_fuzzy(folded, "ab", "ab", 0), SIGINDEX_ERR_HANDLE);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sigindex
