// Approximate queries (sigindex_set_query_fuzzy) through the C API: their
// candidates against a brute-force count of the query's bits in every live
// entry's signature, for every k, signature size and kind of handle, across
// many passes; no fuzzy match is ever missed; k = 0 gives the containment
// scan's candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/signature.h"
#include "sigindex/sigindex.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

using testing::Call;
using testing::FileFaults;

std::string random_text(std::mt19937 &rng) {
  static const char *words[] = {"Smith", "JONES", "whitby", "York",   "baptism", "burial",
                                "of",    "St",    "Mary",   "ann",    "1843",    "Leeds",
                                "marriage", "a",  "Thornton-le-Dale", "caf\xc3\xa9", "Smyth"};
  std::string t;
  const int n = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) {
    if (i) t += ' ';
    t += words[rng() % (sizeof words / sizeof *words)];
  }
  return t;
}

// A piece of a text with up to three random edits, sometimes none at all.
std::string random_query(std::mt19937 &rng, const std::vector<std::string> &texts) {
  const std::string &t = texts[rng() % texts.size()];
  const size_t start = rng() % t.size();
  std::string q = t.substr(start, 3 + rng() % 12);
  const char letters[] = "aeioyhmst";
  for (int e = static_cast<int>(rng() % 4); e > 0 && !q.empty(); --e) {
    const size_t at = rng() % q.size();
    switch (rng() % 3) {
      case 0:
        q.insert(q.begin() + static_cast<std::ptrdiff_t>(at), letters[rng() % 9]);
        break;
      case 1:
        q.erase(q.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        q[at] = letters[rng() % 9];
    }
  }
  return q;
}

class FuzzyQuery : public testing::EngineTest {
 protected:
  static std::vector<int32_t> candidates(int16_t h) {
    std::vector<int32_t> out;
    for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) out.push_back(c);
    return out;
  }

  // The live entries whose signature holds at least max(0, B - 2k) of the
  // query's B bits, bit by bit, among entries first to last.
  static std::vector<int32_t> brute_force(const ControlBlock &cb,
                                          const std::vector<std::string> &texts,
                                          const std::vector<bool> &live, const std::string &q,
                                          int k, int32_t first = 1, int32_t last = INT32_MAX) {
    std::vector<uint8_t> qs(static_cast<size_t>(cb.sig_size)), es(qs.size());
    fts_make_signature(q.c_str(), cb, qs.data());
    int bits = 0;
    for (uint8_t b : qs) bits += std::popcount(b);
    const int need = std::max(0, bits - 2 * k);
    std::vector<int32_t> out;
    for (size_t n = 0; n < texts.size(); ++n) {
      const auto entry = static_cast<int32_t>(n + 1);
      if (!live[n] || entry < first || entry > last) continue;
      fts_make_signature(texts[n].c_str(), cb, es.data());
      int held = 0;
      for (size_t i = 0; i < qs.size(); ++i) held += std::popcount(static_cast<uint8_t>(qs[i] & es[i]));
      if (held >= need) out.push_back(entry);
    }
    return out;
  }
};

struct Setting {
  int16_t size_code;
  int8_t fold;
  int16_t mode;
};

// Handles whose hit maps hold few entries, so that a scan of 1200 entries
// takes 15 passes or more: an exclusive handle created empty with 1 KB
// blocks (a hit map of 9 bytes), and a shared one opened on 40 entries that
// adds the others itself (10 bytes).
TEST_F(FuzzyQuery, EveryKAgainstABruteForceBitCountOnEveryKindOfHandle) {
  const uint32_t seed = 1851;
  std::mt19937 rng(seed);
  const Setting settings[] = {{1, 1, 1}, {2, 1, 1}, {2, 0, 2}, {3, 1, 2}};
  for (const Setting &s : settings) {
    for (const bool shared : {false, true}) {
      std::vector<std::string> texts;
      std::vector<bool> live;
      int16_t h = sigindex_create(path().c_str(), 1, s.size_code, s.fold, s.mode);
      ASSERT_EQ(h, 0);
      for (int i = 0; i < 1200; ++i) {
        if (shared && i == 40) {
          ASSERT_EQ(sigindex_close(h), 1);
          h = sigindex_open(path().c_str(), 1, 0);
          ASSERT_EQ(h, 0);
        }
        texts.push_back(random_text(rng));
        live.push_back(true);
        ASSERT_EQ(sigindex_add(h, texts.back().c_str()), i + 1);
      }
      for (int i = 0; i < 120; ++i) {
        const auto n = static_cast<size_t>(rng() % texts.size());
        if (live[n]) {
          ASSERT_EQ(sigindex_delete(h, static_cast<int32_t>(n + 1)), 1);
          live[n] = false;
        }
      }
      const ControlBlock &cb = *fts_check_handle(h);
      for (int round = 0; round < 12; ++round) {
        // An append waits in the buffer of the exclusive handle at set-up.
        texts.push_back(random_text(rng));
        live.push_back(true);
        ASSERT_GT(sigindex_add(h, texts.back().c_str()), 0);
        const std::string q = random_query(rng, texts);
        ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
        const std::vector<int32_t> contained = candidates(h);
        for (int16_t k = 0; k <= SIGINDEX_FUZZY_MAX_EDITS; ++k) {
          SCOPED_TRACE("seed " + std::to_string(seed) + " size code " +
                       std::to_string(s.size_code) + (shared ? " shared" : " exclusive") +
                       " query '" + q + "' k " + std::to_string(k));
          ASSERT_EQ(sigindex_set_query_fuzzy(h, q.c_str(), k), 1);
          const std::vector<int32_t> got = candidates(h);
          ASSERT_EQ(got, brute_force(cb, texts, live, q, k));
          if (k == 0) {
            ASSERT_EQ(got, contained) << "k = 0 is the containment scan";
          }
          // Every text within k edits is a candidate.
          for (size_t n = 0; n < texts.size(); ++n) {
            if (live[n] && sigindex_verify_fuzzy(h, texts[n].c_str(), q.c_str(), k) > 0) {
              ASSERT_TRUE(std::binary_search(got.begin(), got.end(), static_cast<int32_t>(n + 1)))
                  << "entry " << n + 1 << " '" << texts[n] << "' matches but is no candidate";
            }
          }
        }
        ASSERT_GE(cb.passes_planned, 15) << "the scans took many passes";
      }
      ASSERT_EQ(sigindex_close(h), 1);
    }
  }
}

TEST_F(FuzzyQuery, ARangeGivesTheWholeScansCandidatesInIt) {
  const uint32_t seed = 1066;
  std::mt19937 rng(seed);
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 1);
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i) {
    texts.push_back(random_text(rng));
    ASSERT_EQ(sigindex_add(h, texts.back().c_str()), i + 1);
  }
  for (int i = 0; i < 40; ++i) sigindex_delete(h, static_cast<int32_t>(1 + rng() % 700));
  for (int round = 0; round < 40; ++round) {
    const std::string q = random_query(rng, texts);
    const auto k = static_cast<int16_t>(rng() % (SIGINDEX_FUZZY_MAX_EDITS + 1));
    const auto first = static_cast<int32_t>(1 + rng() % 720);
    const int32_t last = first + static_cast<int32_t>(rng() % 300);
    SCOPED_TRACE("seed " + std::to_string(seed) + " query '" + q + "' k " + std::to_string(k) +
                 " entries " + std::to_string(first) + " to " + std::to_string(last));
    ASSERT_EQ(sigindex_set_query_fuzzy(h, q.c_str(), k), 1);
    std::vector<int32_t> expected;
    for (int32_t c : candidates(h)) {
      if (c >= first && c <= last) expected.push_back(c);
    }
    ASSERT_EQ(sigindex_set_query_fuzzy_range(h, q.c_str(), first, last, k), 1);
    ASSERT_EQ(candidates(h), expected);
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

// A file of one block is scanned from the buffer by the next query of either
// kind, and each kind gives its own candidates from it.
TEST_F(FuzzyQuery, AFileOfOneBlockServesBothKindsOfQuery) {
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 1);
  const char *texts[] = {"whitby", "whtby", "witby abbey", "york", "whitby"};
  for (const char *t : texts) ASSERT_GT(sigindex_add(h, t), 0);
  ASSERT_EQ(sigindex_delete(h, 5), 1);
  FileFaults faults;
  auto walk = [&](int16_t k, int64_t *reads) {
    const int64_t before = faults.calls(Call::kRead);
    EXPECT_EQ(k < 0 ? sigindex_set_query(h, "whitby") : sigindex_set_query_fuzzy(h, "whitby", k),
              1);
    std::vector<int32_t> got = candidates(h);
    *reads = faults.calls(Call::kRead) - before;
    return got;
  };
  int64_t reads = 0;
  // "whitby" sets 5 bits; "whtby" keeps WH, BY (and TB): at least 1 edit away
  // it needs 3; "witby abbey" keeps IT, TB, BY; "york" none.
  EXPECT_EQ(walk(0, &reads), (std::vector<int32_t>{1}));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(fts_check_handle(h)->buffer_holds_all, 1);
  EXPECT_EQ(walk(1, &reads), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(reads, 0) << "answered from memory";
  EXPECT_EQ(walk(-1, &reads), (std::vector<int32_t>{1})) << "a containment query after a fuzzy one";
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(walk(3, &reads), (std::vector<int32_t>{1, 2, 3, 4})) << "a threshold of 0: every live entry";
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(FuzzyQuery, CodesAndEdgeCases) {
  EXPECT_EQ(sigindex_set_query_fuzzy(5, "x", 1), SIGINDEX_ERR_HANDLE);
  EXPECT_EQ(sigindex_set_query_fuzzy(5, "x", 99), SIGINDEX_ERR_HANDLE) << "the handle first";
  EXPECT_EQ(sigindex_set_query_fuzzy_range(5, "x", 1, 1, 1), SIGINDEX_ERR_HANDLE);
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 1);
  EXPECT_EQ(sigindex_set_query_fuzzy(h, "whitby", 1), SIGINDEX_ERR_EMPTY);
  for (int i = 1; i <= 100; ++i) sigindex_add(h, i % 10 == 0 ? "whitby" : "york minster");
  ASSERT_EQ(sigindex_delete(h, 50), 1);
  ASSERT_EQ(sigindex_set_query(h, "whitby"), 1);
  EXPECT_EQ(sigindex_next_candidate(h), 10);
  for (const int16_t k : {int16_t{-1}, int16_t{SIGINDEX_FUZZY_MAX_EDITS + 1}, int16_t{-32768}}) {
    EXPECT_EQ(sigindex_set_query_fuzzy(h, "york", k), SIGINDEX_ERR_PARAMS);
    EXPECT_EQ(sigindex_set_query_fuzzy_range(h, "york", 1, 10, k), SIGINDEX_ERR_PARAMS);
  }
  EXPECT_EQ(sigindex_set_query_fuzzy_range(h, "york", 0, 10, 1), SIGINDEX_ERR_ENTRY);
  EXPECT_EQ(sigindex_set_query_fuzzy_range(h, "york", 9, 8, 1), SIGINDEX_ERR_ENTRY);
  EXPECT_EQ(sigindex_next_candidate(h), 20) << "a refused set-up keeps the query before";
  // A threshold of 0 (a query without pairs, or one of at most 2k bits):
  // every live entry, never the deleted one.
  for (const char *q : {"", "a", "wh", "whitby"}) {
    ASSERT_EQ(sigindex_set_query_fuzzy(h, q, SIGINDEX_FUZZY_MAX_EDITS), 1);
    const std::vector<int32_t> all = candidates(h);
    EXPECT_EQ(all.size(), 99u) << "query '" << q << "'";
    EXPECT_EQ(std::count(all.begin(), all.end(), 50), 0);
  }
  EXPECT_EQ(fts_check_handle(h)->query_min_bits, 0);
  ASSERT_EQ(sigindex_set_query_fuzzy(h, "whitby", 0), 1);
  EXPECT_EQ(fts_check_handle(h)->query_min_bits, 5) << "the five pairs of whitby";
  ASSERT_EQ(sigindex_set_query_fuzzy(h, "whitby", 2), 1);
  EXPECT_EQ(fts_check_handle(h)->query_min_bits, 1);
  EXPECT_EQ(sigindex_close(h), 1);
}

// A failed pass of an approximate query is scanned again, as any pass is.
TEST_F(FuzzyQuery, AFailedPassIsScannedAgain) {
  // A hit map of 9 bytes: one block of 64 entries per pass.
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 1);
  for (int i = 1; i <= 300; ++i) sigindex_add(h, i % 70 == 0 ? "whitby" : "york");
  FileFaults faults;
  ASSERT_EQ(sigindex_set_query_fuzzy(h, "whtby", 1), 1);
  EXPECT_EQ(fts_check_handle(h)->passes_planned, 5);
  faults.fail(Call::kRead, 2);
  EXPECT_EQ(sigindex_next_candidate(h), SIGINDEX_ERR_READ) << "the read of the second pass";
  EXPECT_EQ(sigindex_next_candidate(h), 70);
  EXPECT_EQ(sigindex_next_candidate(h), 140);
  EXPECT_EQ(sigindex_next_candidate(h), 210);
  EXPECT_EQ(sigindex_next_candidate(h), 280);
  EXPECT_EQ(sigindex_next_candidate(h), 0);
  EXPECT_EQ(sigindex_close(h), 1);
}

}  // namespace
}  // namespace sigindex
