/*
 * Checks which entries a query hands out, in what order and at what cost in reads. A query is set
 * up with sigindex_set_query or its ranged form, then sigindex_next_candidate is called until it
 * returns 0. The scan splits the entries into passes; a pass reads its blocks and marks matches in
 * a hit map, from which the candidates are taken. Signatures can let false hits through, so the
 * random tests compare results after verification or against a whole scan. FileFaults injects
 * failures and, with none set, serves as a plain counter of reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/query_scan.h"
#include "engine/verify.h"
#include "sigindex/sigindex.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

using testing::Call;
using testing::FileFaults;

// The plan cuts the entries into blocks and gives a pass no more than the hit map has bits for.
// 1000 entries of 64 to a block make 16 blocks; 100 bytes are 800 bits, room for 12 blocks, so 2
// passes are needed and the blocks are shared out as 8 and 8.
TEST(PassPlan, PassesAndBlocksFollowEntriesBlockSizeAndHitMap) {
  struct Row {
    int32_t n;
    // e is the number of entries in a block and h the hit map's size in bytes, with one bit for an
    // entry.
    uint16_t e, h;
    int32_t passes;
    uint16_t blocks;
  };
  // Some rows need more than 16 bits for the pass count: 65536 * 16 entries in blocks of 16, with
  // a map of 24 bits that holds one block, take 65536 passes.
  const Row rows[] = {
      {1000, 64, 100, 2, 8},   // pass 1: blocks 1 to 8, pass 2: blocks 9 to 16
      {200, 64, 9, 4, 1},      // 3 passes of 2 blocks would overflow 72 bits
      {64, 64, 9, 1, 1},       {65, 64, 9, 2, 1},
      {100000, 4032, 505, 25, 1},
      {2000000000, 64, 8191, 30548, 1023},
      // A hit map of one block (a handle opened when the index was empty) and
      // the largest file: 2^31 - 1 bytes.
      {65536 * 16, 16, 3, 65536, 1},
      {134217695, 64, 9, 2097152, 1},
      {67108847, 32, 5, 2097152, 1},
      {33554423, 16, 3, 2097152, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.n) + " entries");
    const PassPlan plan = fts_plan_passes(r.n, r.e, r.h);
    EXPECT_EQ(plan.passes, r.passes);
    EXPECT_EQ(plan.blocks_per_pass, r.blocks);
    // The left side counts the entries of a pass, the right side the bits: 1023 blocks of 64 need
    // 65472 of the 65528 bits in 8191 bytes.
    EXPECT_LE(plan.blocks_per_pass * r.e, 8 * r.h) << "a pass fits the hit map";
    // Widened to 64 bits because the product comes near the 32-bit limit: 30548 passes of 1023
    // blocks of 64 cover 2000038656 entries.
    EXPECT_GE(int64_t{plan.passes} * plan.blocks_per_pass * r.e, r.n) << "every entry is scanned";
  }
}

// Joins one to eight words with blanks or, about one time in seven, a tab. With eight_bit set,
// about a fifth of the texts also end in bytes above 0x7F. The result is never empty, which
// random_query relies on.
std::string random_text(std::mt19937 &rng, bool eight_bit) {
  static const char *words[] = {"Smith", "JONES", "whitby", "York", "baptism", "burial", "of",
                                "St", "Mary", "ann", "1843", "p.", "Leeds", "marriage", "a",
                                "Thornton-le-Dale", "x"};
  std::string t;
  const int n = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) {
    if (i) t += (rng() % 7 == 0) ? '\t' : ' ';
    t += words[rng() % (sizeof words / sizeof *words)];
  }
  // A random number is drawn here only when eight_bit is set, so the two settings use up the
  // generator differently. The letter t ends the hex escape, as it is no hex digit.
  if (eight_bit && rng() % 5 == 0) t += "\xe9t\xe9";
  return t;
}

// Cuts one to twelve bytes out of a random text, so a query may start or end inside a word, and
// lower-cases about a quarter of them. texts must hold at least one text and none may be empty, or
// a modulo would divide by zero.
std::string random_query(std::mt19937 &rng, const std::vector<std::string> &texts) {
  const std::string &t = texts[rng() % texts.size()];
  const size_t start = rng() % t.size();
  // start is below t.size(), so at least one byte remains: with 5 bytes and start 3 the limit is 2
  // and the length is 1 or 2.
  const size_t len = 1 + rng() % std::min<size_t>(12, t.size() - start);
  std::string q = t.substr(start, len);
  if (rng() % 4 == 0) {
    // The cast matters for bytes above 0x7F, as tolower is undefined for negative values other
    // than EOF.
    for (auto &c : q) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (rng() % 10 == 0) q = "zzq";  // matches nothing
  return q;
}

// Arguments for one sigindex_create call. The members are not in the order of its parameters,
// where the buffer size comes before the size code.
struct Setting {
  int16_t size_code;
  int8_t fold;
  int16_t mode;
  int16_t buffer_kb;
};

class QueryScan : public testing::EngineTest {
 protected:
  // Walks the query set on h to its end. A 0 and a failure code end the loop alike, so tests that
  // look for a code call sigindex_next_candidate themselves.
  std::vector<int32_t> candidates(int16_t h) {
    std::vector<int32_t> out;
    for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) out.push_back(c);
    return out;
  }
};

// Against a brute-force reference that verifies every live text: no false
// negatives, ascending, never a deleted entry, equal after verification.
TEST_F(QueryScan, MatchesTheBruteForceReference) {
  const uint32_t seed = 1843;
  std::mt19937 rng(seed);
  const Setting settings[] = {{1, 1, 1, 1}, {2, 1, 1, 2}, {2, 0, 2, 1}, {3, 1, 2, 63}, {1, 0, 1, 4}};
  for (const Setting &s : settings) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " size code " + std::to_string(s.size_code) +
                 " fold " + std::to_string(s.fold) + " mode " + std::to_string(s.mode));
    const int16_t h = sigindex_create(path().c_str(), s.buffer_kb, s.size_code, s.fold, s.mode);
    ASSERT_EQ(h, 0);
    const ControlBlock *cb = fts_check_handle(h);
    // texts and live mirror the index, with entry n at position n - 1, and must be updated along
    // with each replace or delete.
    std::vector<std::string> texts;
    std::vector<bool> live;
    for (int i = 0; i < 1500; ++i) {
      texts.push_back(random_text(rng, s.mode != 1));
      live.push_back(true);
      ASSERT_EQ(sigindex_add(h, texts.back().c_str()), i + 1);
    }
    // Makes up to 150 random changes. A replace brings a deleted entry back to life, whereas a
    // delete is tried on a live entry only, because deleting one twice does not return 1.
    for (int i = 0; i < 150; ++i) {
      const auto n = static_cast<int32_t>(1 + rng() % texts.size());
      if (rng() % 2) {
        texts[static_cast<size_t>(n - 1)] = random_text(rng, s.mode != 1);
        ASSERT_EQ(sigindex_replace(h, texts[static_cast<size_t>(n - 1)].c_str(), n), 1);
        live[static_cast<size_t>(n - 1)] = true;
      } else if (live[static_cast<size_t>(n - 1)]) {
        ASSERT_EQ(sigindex_delete(h, n), 1);
        live[static_cast<size_t>(n - 1)] = false;
      }
    }
    // A few appends wait in the buffer at set-up.
    for (int i = 0; i < 5; ++i) {
      texts.push_back(random_text(rng, s.mode != 1));
      live.push_back(true);
      sigindex_add(h, texts.back().c_str());
    }
    for (int round = 0; round < 60; ++round) {
      const std::string q = random_query(rng, texts);
      for (int16_t type = 1; type <= 4; ++type) {
        SCOPED_TRACE("query '" + q + "' type " + std::to_string(type));
        ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
        const auto got = candidates(h);
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
        // Sorted order alone would let a repeated number through, so neighbours are compared as
        // well.
        ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
        std::set<int32_t> cand(got.begin(), got.end()), verified, expected;
        for (int32_t c : got) {
          ASSERT_GE(c, 1);
          ASSERT_LE(c, static_cast<int32_t>(texts.size()));
          ASSERT_TRUE(live[static_cast<size_t>(c - 1)]) << "deleted entry " << c;
          if (sigindex_verify(h, texts[static_cast<size_t>(c - 1)].c_str(), q.c_str(), type) == 1) verified.insert(c);
        }
        for (size_t n = 0; n < texts.size(); ++n) {
          if (!live[n]) continue;
          const std::string &t = texts[n];
          // The reference calls fts_match directly, with the handle's own folding and character
          // mode, so it depends neither on signatures nor on the scan.
          if (fts_match(reinterpret_cast<const uint8_t *>(t.data()), t.size(),
                        reinterpret_cast<const uint8_t *>(q.data()), q.size(), type, cb->fold_case,
                        cb->char_mode)) {
            expected.insert(static_cast<int32_t>(n + 1));
          }
        }
        // A words query with a tab in 8-bit mode is the one case where the
        // query's signature holds pairs a matching text need not.
        const bool tab_words = type == 3 && cb->char_mode != 1 && q.find('\t') != std::string::npos;
        // In the excluded case a matching text may be missing from the candidates, so just the
        // order, range and liveness checks above apply to it.
        if (!tab_words) {
          // Lost entries are looked for first, as the message then names one, before the sets are
          // compared as a whole.
          for (int32_t e : expected) ASSERT_TRUE(cand.count(e)) << "false negative " << e;
          ASSERT_EQ(verified, expected);
        }
      }
    }
    ASSERT_EQ(sigindex_close(h), 1);
  }
}

// Changes the index in the middle of a walk. An entry is replaced after it was handed out, and
// appends go past the end, so neither may disturb the candidates still to come; the outcome must
// equal a check of the original texts.
TEST_F(QueryScan, SeveralPassesWithChangesBetweenCandidates) {
  const uint32_t seed = 77;
  std::mt19937 rng(seed);
  // Created empty with 1 KB blocks: a hit map of 9 bytes, one block per pass.
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 1);
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    texts.push_back(random_text(rng, false));
    ASSERT_EQ(sigindex_add(h, texts.back().c_str()), i + 1);
  }
  for (const char *q : {"smith", "whitby york", "a", ""}) {
    SCOPED_TRACE(std::string("query '") + q + "'");
    ASSERT_EQ(sigindex_set_query(h, q), 1);
    const ControlBlock *cb = fts_check_handle(h);
    EXPECT_EQ(cb->blocks_per_pass, 1) << "72 bits hold one block of 64";
    // Rounded up: 1000 entries in blocks of 64 give (1000 + 63) / 64 = 16 passes. Later queries
    // also count the entries appended during earlier ones.
    EXPECT_EQ(cb->passes_planned, (cb->entry_count + 63) / 64);
    std::vector<int32_t> got;
    int32_t last = 0;
    for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) {
      ASSERT_GT(c, last);
      last = c;
      // Appended entries have numbers above 1000 and no text in the vector, so the bound must be
      // tested before texts is indexed.
      if (c <= 1000 && sigindex_verify(h, texts[static_cast<size_t>(c - 1)].c_str(), q, 4) == 1) got.push_back(c);
      // Changes behind the scan, and appends past the end.
      if (rng() % 3 == 0) {
        ASSERT_EQ(sigindex_replace(h, "replaced behind the scan", c), 1);
      }
      if (rng() % 5 == 0) sigindex_add(h, "an appended record");
    }
    std::vector<int32_t> expected;
    for (int n = 1; n <= 1000; ++n) {
      if (sigindex_verify(h, texts[static_cast<size_t>(n - 1)].c_str(), q, 4) == 1) expected.push_back(n);
    }
    EXPECT_EQ(got, expected);
    // Restore the texts that were replaced.
    for (int n = 1; n <= 1000; ++n) ASSERT_EQ(sigindex_replace(h, texts[static_cast<size_t>(n - 1)].c_str(), n), 1);
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

// A query walked to its end and walked again goes over its last pass's
// hit map; an entry deleted in between is not handed out of it.
TEST_F(QueryScan, AWalkAgainNeverNamesAnEntryDeletedSince) {
  // With 1 KB a pass covers 64 entries, so the last one holds 193 to 200, with the smith texts 195
  // and 198. With 63 KB one pass covers all 200 entries and the whole list comes again.
  for (const int16_t buffer_kb : {1, 63}) {
    SCOPED_TRACE(std::to_string(buffer_kb) + " KB");
    const int16_t h = sigindex_create(path().c_str(), buffer_kb, 1, 1, 1);
    for (int i = 1; i <= 200; ++i) {
      ASSERT_EQ(sigindex_add(h, i % 3 == 0 ? "smith of whitby" : "jones of leeds"), i);
    }
    ASSERT_EQ(sigindex_set_query(h, "smith"), 1);
    const std::vector<int32_t> first = candidates(h);
    ASSERT_FALSE(first.empty());
    // The last pass's candidates come out again; delete one of them.
    const std::vector<int32_t> again = candidates(h);
    ASSERT_FALSE(again.empty());
    const int32_t gone = again[again.size() / 2];
    ASSERT_EQ(sigindex_delete(h, gone), 1);
    const std::vector<int32_t> after = candidates(h);
    EXPECT_EQ(std::count(after.begin(), after.end(), gone), 0) << "entry " << gone;
    // Exactly one candidate fewer shows that the delete took out its own entry and left the others
    // in the walk.
    EXPECT_EQ(after.size() + 1, again.size());
    EXPECT_EQ(sigindex_close(h), 1);
    std::remove(path().c_str());
  }
}

TEST_F(QueryScan, AnIndexGrownPastItsHitMapIsScannedInTwoPasses) {
  // 400 entries at open give a hit map of 100 bytes; grown to 1000.
  int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  for (int i = 1; i <= 400; ++i) sigindex_add(h, i == 300 ? "needle" : "hay");
  ASSERT_EQ(sigindex_close(h), 1);
  h = sigindex_open(path().c_str(), 1, 1);
  // 100 bytes are 800 bits, room for 12 whole blocks of 64 or 768 entries, so growth to 1000
  // forces a second pass.
  ASSERT_EQ(fts_check_handle(h)->hitmap_size, 100);
  // Entry 513 is the first of pass 2, since 8 blocks of 64 end at 512.
  for (int i = 401; i <= 1000; ++i) ASSERT_EQ(sigindex_add(h, i == 513 || i == 700 || i == 999 ? "needle" : "hay"), i);
  FileFaults faults;
  ASSERT_EQ(sigindex_set_query(h, "needle"), 1);
  const ControlBlock *cb = fts_check_handle(h);
  EXPECT_EQ(cb->passes_planned, 2);
  EXPECT_EQ(cb->blocks_per_pass, 8);
  EXPECT_EQ(cb->block_bytes, 1024);
  // Taken after set-up, so that the differences below count the reads of the passes alone.
  const int64_t reads = faults.calls(Call::kRead);
  EXPECT_EQ(sigindex_next_candidate(h), 300);
  EXPECT_EQ(faults.calls(Call::kRead) - reads, 8) << "pass 1 reads blocks 1 to 8";
  EXPECT_EQ(sigindex_next_candidate(h), 513);
  EXPECT_EQ(faults.calls(Call::kRead) - reads, 16) << "pass 2 reads blocks 9 to 16 (the last holds 40)";
  EXPECT_EQ(sigindex_next_candidate(h), 700);
  EXPECT_EQ(sigindex_next_candidate(h), 999);
  EXPECT_EQ(sigindex_next_candidate(h), 0);
  // Spent: the last pass's candidates come again, then 0.
  EXPECT_EQ(sigindex_next_candidate(h), 513);
  EXPECT_EQ(faults.calls(Call::kRead) - reads, 16) << "from the hit map alone";
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(QueryScan, EdgeCases) {
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  EXPECT_EQ(sigindex_next_candidate(h), 0) << "no query set";
  // A refused query leaves nothing to walk, so the next call still returns 0.
  EXPECT_EQ(sigindex_set_query(h, "ab"), -13);
  EXPECT_EQ(sigindex_next_candidate(h), 0);
  for (int i = 1; i <= 20; ++i) sigindex_add(h, i == 9 ? "target" : "other words");
  ASSERT_EQ(sigindex_set_query(h, "target"), 1);
  EXPECT_EQ(sigindex_next_candidate(h), 9);
  // Counted from zero, entry 9 is position 8, which is byte 8 / 8 = 1 and bit 8 % 8 = 0.
  EXPECT_EQ(fts_check_handle(h)->hitmap[1], 0x01) << "the ninth entry is bit 0x01 of byte 1";
  EXPECT_EQ(fts_check_handle(h)->hitmap[0], 0x00);
  EXPECT_EQ(sigindex_next_candidate(h), 0);
  EXPECT_EQ(sigindex_next_candidate(h), 9) << "a spent single-pass query starts over";
  // A query without pairs makes every live entry a candidate.
  ASSERT_EQ(sigindex_delete(h, 4), 1);
  for (const char *q : {"a", "a b c", ""}) {
    // One-letter words and an empty text give no pairs to look for, so the signatures rule nothing
    // out: 20 entries less the deleted one leave 19.
    ASSERT_EQ(sigindex_set_query(h, q), 1);
    EXPECT_EQ(fts_check_handle(h)->query_word_count, 0);
    std::vector<int32_t> all;
    for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) all.push_back(c);
    EXPECT_EQ(all.size(), 19u);
    EXPECT_EQ(std::count(all.begin(), all.end(), 4), 0);
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

// 30 signatures of 16 bytes take 480 bytes and fit a 1 KB block, so after one scan the buffer
// holds the whole file. Later queries need no read until an add or a delete changes the index.
TEST_F(QueryScan, AFileOfOneBlockIsReadOnce) {
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  for (int i = 1; i <= 30; ++i) sigindex_add(h, "whitby");
  FileFaults faults;
  // Returns the reads of set-up and a full walk together; the count is taken before set-up so that
  // a read made there would show as well.
  auto reads_for = [&](const char *q) {
    const int64_t before = faults.calls(Call::kRead);
    EXPECT_EQ(sigindex_set_query(h, q), 1);
    while (sigindex_next_candidate(h) > 0) {
    }
    return faults.calls(Call::kRead) - before;
  };
  EXPECT_EQ(reads_for("whit"), 1);
  EXPECT_EQ(fts_check_handle(h)->buffer_holds_all, 1);
  EXPECT_EQ(reads_for("itby"), 0) << "answered from memory";
  sigindex_add(h, "york");
  EXPECT_EQ(reads_for("york"), 1) << "an add makes the scan read again";
  EXPECT_EQ(reads_for("york"), 0);
  EXPECT_EQ(sigindex_delete(h, 3), 1);
  EXPECT_EQ(reads_for("whit"), 1);
  EXPECT_EQ(sigindex_close(h), 1);
}

// A ranged query hands out exactly the whole query's candidates that lie in
// its range, whatever the range, the block size or the passes.
TEST_F(QueryScan, ARangeGivesTheWholeScansCandidatesInIt) {
  const uint32_t seed = 2718;
  std::mt19937 rng(seed);
  const Setting settings[] = {{1, 1, 1, 1}, {2, 1, 1, 4}, {3, 0, 2, 63}};
  for (const Setting &s : settings) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " size code " + std::to_string(s.size_code) +
                 " buffer " + std::to_string(s.buffer_kb) + " KB");
    int16_t h = sigindex_create(path().c_str(), s.buffer_kb, s.size_code, s.fold, s.mode);
    ASSERT_EQ(h, 0);
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
      texts.push_back(random_text(rng, s.mode != 1));
      ASSERT_EQ(sigindex_add(h, texts.back().c_str()), i + 1);
    }
    // The results are ignored because a number may be drawn twice, and its second delete is then
    // refused.
    for (int i = 0; i < 100; ++i) sigindex_delete(h, static_cast<int32_t>(1 + rng() % texts.size()));
    ASSERT_EQ(sigindex_close(h), 1);
    // Opened again: a hit map sized for 3000 entries, so a buffer of 1 KB
    // scans in several passes.
    for (const int16_t shared : {0, 1}) {
      h = sigindex_open(path().c_str(), shared, 0);
      ASSERT_EQ(h, 0);
      for (int round = 0; round < 40; ++round) {
        const std::string q = random_query(rng, texts);
        ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
        // With the whole scan as reference no verification is needed: a range must hand out the
        // same false hits too.
        const std::vector<int32_t> whole = candidates(h);
        const int32_t n = static_cast<int32_t>(texts.size());
        // first may lie up to 10 past the last entry. Odd rounds use short ranges of at most 40
        // entries, even rounds ranges of up to n.
        int32_t first = static_cast<int32_t>(1 + rng() % (n + 10));
        int32_t last = first + static_cast<int32_t>(rng() % (round % 2 ? 40 : n));
        // Three rounds replace the drawn range by fixed ones: the whole index, the last entry
        // alone, and an end of INT32_MAX, which would expose an overflow in arithmetic on the end.
        if (round == 0) first = 1, last = n;
        if (round == 1) first = n, last = n;
        if (round == 2) first = 1, last = INT32_MAX;
        SCOPED_TRACE("query '" + q + "' entries " + std::to_string(first) + " to " +
                     std::to_string(last) + (shared ? ", shared" : ""));
        ASSERT_EQ(sigindex_set_query_range(h, q.c_str(), first, last), 1);
        std::vector<int32_t> expected;
        for (int32_t c : whole) {
          if (c >= first && c <= last) expected.push_back(c);
        }
        ASSERT_EQ(candidates(h), expected);
      }
      ASSERT_EQ(sigindex_close(h), 1);
    }
  }
}

TEST_F(QueryScan, ARangeReadsOnlyItsOwnBlocks) {
  // 1 KB blocks of 64 signatures; 1000 entries, every one a candidate.
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  for (int i = 1; i <= 1000; ++i) sigindex_add(h, "hay");
  struct Row {
    int32_t first, last;
    int64_t reads;
  };
  // 81 entries need a full block of 64 and a second one for the other 17, hence two reads; 990 to
  // 5000 is cut at entry 1000.
  const Row rows[] = {
      {300, 310, 1},    // within one block's worth of entries
      {300, 380, 2},    // 81 entries
      {1, 64, 1},       // exactly one block
      {990, 5000, 1},   // the last 11 entries
      {1001, 1001, 0},  // beyond the entries: nothing is read
  };
  FileFaults faults;
  for (const Row &r : rows) {
    SCOPED_TRACE("entries " + std::to_string(r.first) + " to " + std::to_string(r.last));
    ASSERT_EQ(sigindex_set_query_range(h, "hay", r.first, r.last), 1);
    const int64_t before = faults.calls(Call::kRead);
    const auto got = candidates(h);
    EXPECT_EQ(faults.calls(Call::kRead) - before, r.reads);
    const int32_t end = std::min(r.last, 1000);
    // For 1001 to 1001 end is 1000 and the sum gives 0. The max keeps a range further out from
    // going negative before the cast to size_t.
    ASSERT_EQ(got.size(), static_cast<size_t>(std::max(0, end - r.first + 1)));
    if (!got.empty()) {
      EXPECT_EQ(got.front(), r.first);
      EXPECT_EQ(got.back(), end);
    }
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(QueryScan, ARangeEdgeCases) {
  // No handle is open yet, so the number 3 is refused with -18.
  EXPECT_EQ(sigindex_set_query_range(3, "x", 1, 1), -18);
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  EXPECT_EQ(sigindex_set_query_range(h, "x", 1, 1), -13) << "no entries";
  for (int i = 1; i <= 30; ++i) sigindex_add(h, "whitby");
  // Entry numbers start at 1, so 0 and -3 are refused, as is a range that ends before it starts.
  // An end past the last entry is no error, as the ranges up to 100 below show.
  EXPECT_EQ(sigindex_set_query_range(h, "whitby", 0, 5), -7);
  EXPECT_EQ(sigindex_set_query_range(h, "whitby", -3, 5), -7);
  EXPECT_EQ(sigindex_set_query_range(h, "whitby", 6, 5), -7);
  // A file of one block held in the buffer by a whole query serves a range
  // with that range only.
  ASSERT_EQ(sigindex_set_query(h, "whitby"), 1);
  EXPECT_EQ(candidates(h).size(), 30u);
  ASSERT_EQ(fts_check_handle(h)->buffer_holds_all, 1);
  ASSERT_EQ(sigindex_set_query_range(h, "whitby", 7, 9), 1);
  EXPECT_EQ(candidates(h), (std::vector<int32_t>{7, 8, 9}));
  ASSERT_EQ(sigindex_set_query(h, "whitby"), 1);
  EXPECT_EQ(candidates(h).size(), 30u) << "a whole query after a range scans every entry";
  // Entries appended after set-up are not handed out beyond the range.
  ASSERT_EQ(sigindex_set_query_range(h, "whitby", 25, 100), 1);
  // The end of 100 was cut to entry 30 at set-up, so the new entry 31 stays out until the range is
  // set again; 25 to 31 then give seven.
  sigindex_add(h, "whitby");
  EXPECT_EQ(candidates(h), (std::vector<int32_t>{25, 26, 27, 28, 29, 30}));
  ASSERT_EQ(sigindex_set_query_range(h, "whitby", 25, 100), 1);
  EXPECT_EQ(candidates(h).size(), 7u) << "counted at the next set-up";
  EXPECT_EQ(sigindex_close(h), 1);
}

// With matches at the multiples of 50, the range 120 to 260 must give 150, 200 and 250. The hit
// map holds one block of 64, so the range takes three passes, which start at 120, 184 and 248.
TEST_F(QueryScan, ARangeRecoversFromFailuresAsAWholeScanDoes) {
  const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  for (int i = 1; i <= 300; ++i) sigindex_add(h, i % 50 == 0 ? "needle" : "hay");
  FileFaults faults;
  faults.fail(Call::kSeek, 1);
  EXPECT_EQ(sigindex_set_query_range(h, "needle", 120, 260), -4) << "the seek to entry 120";
  EXPECT_EQ(sigindex_next_candidate(h), 150) << "the pass seeks to its own first entry";
  faults.fail(Call::kRead, 1);
  // Set-up still returns 1 with a read failure pending: no read is made until the first candidate
  // is asked for.
  ASSERT_EQ(sigindex_set_query_range(h, "needle", 120, 260), 1);
  EXPECT_EQ(sigindex_next_candidate(h), -5);
  EXPECT_EQ(sigindex_next_candidate(h), 150) << "the failed pass is scanned again";
  EXPECT_EQ(sigindex_next_candidate(h), 200);
  EXPECT_EQ(sigindex_next_candidate(h), 250);
  EXPECT_EQ(sigindex_next_candidate(h), 0);
  EXPECT_EQ(sigindex_close(h), 1);
}

// A failed call leaves a query that can be continued: set-up reports the failure but keeps the
// query, and a pass that failed is scanned again by the next call, so no entry is skipped.
TEST_F(QueryScan, Failures) {
  int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
  for (int i = 1; i <= 200; ++i) sigindex_add(h, i % 50 == 0 ? "needle" : "hay");
  ASSERT_EQ(sigindex_close(h), 1);
  h = sigindex_open(path().c_str(), 1, 1);
  ASSERT_EQ(h, 0);
  sigindex_add(h, "needle");  // waiting at set-up
  {
    FileFaults faults;
    faults.fail(Call::kWrite, 1);
    // The failing write is the flush of entry 201, which was still in the buffer. Its signature is
    // kept there for a later attempt.
    EXPECT_EQ(sigindex_set_query(h, "needle"), -6) << "the flush's code; the query is set all the same";
    // 201 entries take 4 blocks of 64, and the hit map sized at open has room for them in one
    // pass.
    EXPECT_EQ(fts_check_handle(h)->passes_planned, 1);
    faults.fail(Call::kRead, 1);
    EXPECT_EQ(sigindex_next_candidate(h), -5);
    EXPECT_EQ(fts_check_handle(h)->entry_count, 201) << "the waiting signature was written before the pass read";
    EXPECT_EQ(sigindex_next_candidate(h), 50) << "the failed pass is scanned again";
    faults.fail(Call::kSeek, 1);
    EXPECT_EQ(sigindex_set_query(h, "needle"), -4);
    EXPECT_EQ(sigindex_next_candidate(h), 50) << "each pass seeks to its own first entry";
    // The ordinal counts from this call and not from the start of the scope, where reads were
    // already made; 1 means the next read.
    faults.fail(Call::kRead, 1);
    ASSERT_EQ(sigindex_set_query(h, "needle"), 1);
    EXPECT_EQ(sigindex_next_candidate(h), -5);
    EXPECT_EQ(sigindex_next_candidate(h), 50) << "a failed pass is scanned again";
    EXPECT_EQ(sigindex_next_candidate(h), 100);
    EXPECT_EQ(sigindex_next_candidate(h), 150);
    EXPECT_EQ(sigindex_next_candidate(h), 200);
    // Entry 201 comes last, which shows that the signature whose first write failed has reached
    // the file and the scan.
    EXPECT_EQ(sigindex_next_candidate(h), 201);
    EXPECT_EQ(sigindex_next_candidate(h), 0);
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

}  // namespace
}  // namespace sigindex
