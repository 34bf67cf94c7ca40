#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/char_key.h"
#include "engine/verify.h"
#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

const uint8_t *u(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

int match(const std::string &text, const std::string &query, int16_t type, uint16_t fold = 1,
          uint16_t mode = 1) {
  return fts_match(u(text), text.size(), u(query), query.size(), type, fold, mode);
}

struct VerifyCase {
  const char *text;
  const char *query;
  int16_t type;
  uint16_t fold, mode;
  int expected;
};

TEST(Verify, MatchTypes) {
  const std::vector<VerifyCase> cases = {
      // An empty query never matches; nor does an empty text.
      {"abc", "", 1, 1, 1, 0}, {"abc", "", 2, 1, 1, 0}, {"abc", "", 3, 1, 1, 0}, {"abc", "", 4, 1, 1, 0},
      {"", "a", 1, 1, 1, 0}, {"", "a", 2, 1, 1, 0}, {"", "a", 3, 1, 1, 0}, {"", "a", 4, 1, 1, 0},
      // A query longer than the text.
      {"ab", "abc", 1, 1, 1, 0}, {"bc", "abc", 2, 1, 1, 0}, {"ab", "abc", 4, 1, 1, 0},
      {"ab cd", "ab cde", 3, 1, 1, 0},
      // Prefix and suffix.
      {"ABCD", "AB", 1, 1, 1, 1}, {"ABCD", "BC", 1, 1, 1, 0}, {"ABCD", "ABCD", 1, 1, 1, 1},
      {"ABCD", "CD", 2, 1, 1, 1}, {"ABCD", "BC", 2, 1, 1, 0}, {"ABCD", "ABCD", 2, 1, 1, 1},
      // All words: split at raw blanks and tabs; any order; a word inside a longer word.
      {"the other end", "  the\tend ", 3, 1, 1, 1}, {"the other", "  the\tend ", 3, 1, 1, 0},
      {"xaby", "ab ab", 3, 1, 1, 1}, {"abc", " \t \t", 3, 1, 1, 0}, {"end the", "the end", 3, 1, 1, 1},
      {"other", "the her", 3, 1, 1, 1},
      // Substring.
      {"the other end", "ther", 4, 1, 1, 1}, {"AAAAAAAB", "AAAB", 4, 1, 1, 1},
      {"AAAAAAAA", "AAAB", 4, 1, 1, 0}, {"abcabd", "abd", 4, 1, 1, 1},
      // Blanks count in types 1, 2, 4; in 7-bit mode a tab or CR is a blank.
      {"ab cd", "ab ", 1, 1, 1, 1}, {"abXcd", "ab ", 1, 1, 1, 0}, {"ab\tcd", "ab ", 1, 1, 1, 1},
      {"ab\rcd", "b c", 4, 1, 1, 1}, {"ab\tcd", "b c", 4, 1, 2, 0}, {"cd ab", " ab", 2, 1, 1, 1},
      // Folding and 7-bit.
      {"ABC", "abc", 4, 1, 1, 1}, {"ABC", "abc", 4, 0, 1, 0}, {"\xc1" "BC", "ABC", 4, 0, 1, 1},
      {"\xc1" "BC", "ABC", 4, 0, 2, 0}, {"\xe1" "bc", "abc", 4, 1, 1, 0}, {"\xe1" "bc", "abc", 4, 0, 1, 1},
      // Types outside 1 to 4.
      {"abc", "abc", 0, 1, 1, 0}, {"abc", "abc", 5, 1, 1, 0}, {"abc", "abc", -1, 1, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "' query '" + c.query + "' type " +
                 std::to_string(c.type) + " fold " + std::to_string(c.fold) + " mode " +
                 std::to_string(c.mode));
    EXPECT_EQ(match(c.text, c.query, c.type, c.fold, c.mode), c.expected);
  }
}

// The straightforward definition: does some window of the text equal the
// pattern by key?
int naive_find(const std::string &text, const std::string &pattern, uint16_t fold, uint16_t mode) {
  if (pattern.empty() || text.size() < pattern.size()) return 0;
  for (size_t s = 0; s + pattern.size() <= text.size(); ++s) {
    bool all = true;
    for (size_t i = 0; i < pattern.size() && all; ++i) {
      all = fts_char_key(static_cast<uint8_t>(text[s + i]), fold, mode) ==
            fts_char_key(static_cast<uint8_t>(pattern[i]), fold, mode);
    }
    if (all) return 1;
  }
  return 0;
}

// With a pattern cache as a handle keeps one (patterns come back under other
// settings, and are pushed out by later ones) and without.
TEST(Verify, HorspoolAndPlainAgreeWithTheDefinition) {
  const uint32_t seed = 424242;
  std::mt19937 rng(seed);
  PatternCache cache{};
  const std::string alphabets[] = {"ab", "aAbB \t", "abcdefghijklmnopqrstuvwxyz ABC\t\r",
                                   std::string("\x80\xc1\xe1\xff" "aA\x7f\x01 ", 10)};
  for (int round = 0; round < 4000; ++round) {
    const std::string &alpha = alphabets[static_cast<size_t>(round) % 4];
    const size_t plen = round % 50 == 0 ? (round % 100 == 0 ? 255 : 256) : 1 + rng() % 12;
    const size_t tlen = rng() % (plen * 3 + 20);
    std::string pattern(plen, 'a'), text(tlen, 'a');
    for (auto &c : pattern) c = alpha[rng() % alpha.size()];
    for (auto &c : text) c = alpha[rng() % alpha.size()];
    if (rng() % 3 == 0 && tlen >= plen) text.replace(rng() % (tlen - plen + 1), plen, pattern);
    for (uint16_t fold : {0, 1}) {
      for (uint16_t mode : {1, 2}) {
        const int expected = naive_find(text, pattern, fold, mode);
        ASSERT_EQ(fts_find(u(text), text.size(), u(pattern), plen, fold, mode), expected)
            << "seed " << seed << " round " << round;
        for (int twice = 0; twice < 2; ++twice) {
          ASSERT_EQ(fts_find(u(text), text.size(), u(pattern), plen, fold, mode, &cache), expected)
              << "seed " << seed << " round " << round << " cached";
        }
        ASSERT_EQ(fts_find_plain(u(text), text.size(), u(pattern), plen, fold, mode), expected)
            << "seed " << seed << " round " << round;
        if (plen <= 255 && tlen >= plen) {
          ASSERT_EQ(fts_find_horspool(u(text), text.size(), u(pattern), plen, fold, mode), expected)
              << "seed " << seed << " round " << round;
        }
      }
    }
  }
}

TEST(Verify, PatternsOf255And256BytesGiveTheSameAnswers) {
  std::string text(600, 'x');
  const std::string p255 = std::string(254, 'y') + "z";
  const std::string p256 = std::string(255, 'y') + "z";
  EXPECT_EQ(match(text, p255, 4), 0);
  EXPECT_EQ(match(text, p256, 4), 0);
  text.replace(100, p256.size(), p256);
  EXPECT_EQ(match(text, p255, 4), 1);
  EXPECT_EQ(match(text, p256, 4), 1);
  EXPECT_EQ(match(text, std::string(256, 'Y'), 4), 0);
}

class VerifyApi : public testing::EngineTest {};

TEST_F(VerifyApi, UsesTheHandlesSettingsAndLeavesStringsUnchanged) {
  const int16_t folded = sigindex_create(path("a.idx").c_str(), 1, 2, 1, 0);
  const int16_t exact = sigindex_create(path("b.idx").c_str(), 1, 2, 0, 2);
  ASSERT_GE(folded, 0);
  ASSERT_GE(exact, 0);
  char text[] = "the Other end";
  char query[] = "OTHER end";
  EXPECT_EQ(sigindex_verify(folded, text, query, 4), 1);
  EXPECT_EQ(sigindex_verify(exact, text, query, 4), 0);
  EXPECT_EQ(sigindex_verify(folded, text, "ther\tEND", 3), 1);
  EXPECT_STREQ(text, "the Other end");
  EXPECT_STREQ(query, "OTHER end");
  EXPECT_EQ(sigindex_close(folded), 1);
  EXPECT_EQ(sigindex_close(exact), 1);
  EXPECT_EQ(sigindex_verify(folded, text, query, 4), -18);
}

// The length decides where the text ends, not a zero byte; whatever the
// length, the answer is sigindex_verify's on the same bytes.
TEST_F(VerifyApi, BytesAreVerifiedToTheGivenLength) {
  const int16_t h = sigindex_create(path("a.idx").c_str(), 1, 2, 1, 1);
  ASSERT_GE(h, 0);
  struct Case {
    std::string text;
    size_t length;  // of text
    const char *query;
    int16_t type;
    int16_t expected;
  };
  const std::string with_zero("ann\0whitby york", 15);
  const Case cases[] = {
      {"st mary whitby", 14, "WHITBY", SIGINDEX_MATCH_SUBSTRING, 1},
      {"st mary whitby", 10, "whitby", SIGINDEX_MATCH_SUBSTRING, 0},     // cut inside the word
      {"st mary whitby", 10, "st mary wh", SIGINDEX_MATCH_PREFIX, 1},   // the cut text is a prefix
      {"st mary whitby", 10, "ry wh", SIGINDEX_MATCH_SUFFIX, 1},      // and has this suffix
      {"st mary whitby", 0, "s", SIGINDEX_MATCH_PREFIX, 0},
      {with_zero, 15, "whitby", SIGINDEX_MATCH_SUBSTRING, 1},            // past the zero byte
      {with_zero, 15, "york ann", SIGINDEX_MATCH_ALL_WORDS, 1},
      {with_zero, 15, "york", SIGINDEX_MATCH_SUFFIX, 1},
      {with_zero, 3, "york", SIGINDEX_MATCH_ALL_WORDS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, c.length) + " / " + c.query);
    EXPECT_EQ(sigindex_verify_bytes(h, c.text.data(), c.length, c.query, c.type), c.expected);
    if (c.text.find('\0') == std::string::npos) {
      const std::string cut = c.text.substr(0, c.length);
      EXPECT_EQ(sigindex_verify(h, cut.c_str(), c.query, c.type), c.expected);
    }
  }
  EXPECT_EQ(sigindex_verify_bytes(h, nullptr, 0, "a", 4), 0);
  EXPECT_EQ(sigindex_verify_bytes(h, nullptr, 3, "a", 4), SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_close(h), 1);
  EXPECT_EQ(sigindex_verify_bytes(h, "abc", 3, "a", 4), SIGINDEX_ERR_HANDLE);
}

// Many texts at once answer as one at a time, for every type, on random
// texts (with zero bytes, high bytes and controls) against queries taken
// from them and made up, one setting of each kind.
// All words over many texts: more texts than one group of the batch, more
// words than the prepared patterns kept, and words too long for the skip
// table, each answered as one text at a time answers.
TEST_F(VerifyApi, ManyTextsMatchAllWordsAsOneAtATime) {
  const uint32_t seed = 20261222;
  std::mt19937 rng(seed);
  const int16_t h = sigindex_create(path("w.idx").c_str(), 1, 2, 1, 2);
  ASSERT_GE(h, 0);
  std::vector<std::string> texts(700);
  for (std::string &t : texts) {
    t.resize(rng() % 400);
    for (char &c : t) c = "abcdAB \t"[rng() % 8];
  }
  // A long run of one text, as a word longer than 255 bytes.
  std::string &long_one = texts[333];
  long_one = "ab " + std::string(300, 'c') + " da";
  const std::string long_word(300, 'c');
  std::vector<const char *> pointers;
  std::vector<size_t> lengths;
  for (const std::string &t : texts) {
    pointers.push_back(t.data());
    lengths.push_back(t.size());
  }
  const std::vector<std::string> queries = {
      "ab", "ab cd", "a\tb c d a b c d a b", "AB BA ab ba cd dc a b c", long_word,
      "da " + long_word, long_word + "c", "", " \t ", "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcd x"};
  for (const std::string &query : queries) {
    SCOPED_TRACE("query '" + query.substr(0, 40) + "'");
    std::vector<uint8_t> one_by_one;
    int32_t expected = 0;
    for (const std::string &t : texts) {
      const int16_t m = sigindex_verify_bytes(h, t.data(), t.size(), query.c_str(), 3);
      ASSERT_GE(m, 0);
      one_by_one.push_back(static_cast<uint8_t>(m));
      expected += m;
    }
    std::vector<uint8_t> matched(texts.size(), 9);
    EXPECT_EQ(sigindex_verify_many(h, static_cast<int32_t>(texts.size()), pointers.data(),
                                   lengths.data(), query.c_str(), 3, matched.data()),
              expected);
    EXPECT_EQ(matched, one_by_one);
  }
  // The long word is in its text only (and found there by both).
  EXPECT_EQ(sigindex_verify_bytes(h, long_one.data(), long_one.size(), long_word.c_str(), 3), 1);
  EXPECT_EQ(sigindex_close(h), 1);
  std::remove(path("w.idx").c_str());
}

TEST_F(VerifyApi, ManyTextsAtOnceAnswerAsOneAtATime) {
  const uint32_t seed = 20261221;
  std::mt19937 rng(seed);
  const std::string alphabet("abcAB C\t\x01\xe1\xc1\x7f\0", 13);
  for (const auto &[fold, mode] : {std::pair<int8_t, int16_t>{1, 1}, {0, 2}, {1, 2}}) {
    const int16_t h = sigindex_create(path("m.idx").c_str(), 1, 2, fold, mode);
    ASSERT_GE(h, 0);
    for (int round = 0; round < 300; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      std::vector<std::string> texts(rng() % 40);
      for (std::string &t : texts) {
        t.resize(rng() % 120);
        for (char &c : t) c = alphabet[rng() % alphabet.size()];
      }
      std::string query;
      if (!texts.empty() && rng() % 2 == 0) {
        const std::string &t = texts[rng() % texts.size()];
        const size_t at = t.empty() ? 0 : rng() % t.size();
        query = t.substr(at, 1 + rng() % 6);
      } else {
        for (size_t i = rng() % 5; i > 0; --i) query += alphabet[rng() % (alphabet.size() - 1)];
      }
      query = query.substr(0, query.find('\0'));  // the query ends at a zero byte
      std::vector<const char *> pointers;
      std::vector<size_t> lengths;
      for (const std::string &t : texts) {
        pointers.push_back(t.data());
        lengths.push_back(t.size());
      }
      for (int16_t type = 1; type <= 4; ++type) {
        std::vector<uint8_t> matched(texts.size(), 9);
        int32_t expected = 0;
        std::vector<uint8_t> one_by_one;
        for (const std::string &t : texts) {
          const int16_t m = sigindex_verify_bytes(h, t.data(), t.size(), query.c_str(), type);
          ASSERT_GE(m, 0);
          one_by_one.push_back(static_cast<uint8_t>(m));
          expected += m;
        }
        const auto count = static_cast<int32_t>(texts.size());
        EXPECT_EQ(sigindex_verify_many(h, count, pointers.data(), lengths.data(), query.c_str(),
                                       type, matched.data()),
                  expected)
            << "type " << type << " query '" << query << "'";
        EXPECT_EQ(matched, one_by_one) << "type " << type;
        EXPECT_EQ(sigindex_verify_many(h, count, pointers.data(), lengths.data(), query.c_str(),
                                       type, nullptr),
                  expected);
      }
    }
    const char *texts[] = {"ab", nullptr};
    const size_t lengths[] = {2, 0};
    EXPECT_EQ(sigindex_verify_many(h, 2, texts, lengths, "a", 4, nullptr), 1) << "null is empty";
    const size_t too_long[] = {2, 1};
    EXPECT_EQ(sigindex_verify_many(h, 2, texts, too_long, "a", 4, nullptr), SIGINDEX_ERR_PARAMS);
    EXPECT_EQ(sigindex_verify_many(h, -1, texts, lengths, "a", 4, nullptr), SIGINDEX_ERR_PARAMS);
    EXPECT_EQ(sigindex_verify_many(h, 1, nullptr, lengths, "a", 4, nullptr), SIGINDEX_ERR_PARAMS);
    EXPECT_EQ(sigindex_verify_many(h, 0, nullptr, nullptr, "a", 4, nullptr), 0);
    EXPECT_EQ(sigindex_close(h), 1);
    EXPECT_EQ(sigindex_verify_many(h, 1, texts, lengths, "a", 4, nullptr), SIGINDEX_ERR_HANDLE);
    std::remove(path("m.idx").c_str());
  }
}

}  // namespace
}  // namespace sigindex
