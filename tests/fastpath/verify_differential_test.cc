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

}  // namespace
}  // namespace sigindex
