// Bit-sliced copies (sigindex_slices_*): a query served by a copy hands out
// exactly the row scan's candidates, for every signature size, across block
// boundaries, with deleted entries, for ranges and approximate queries; a
// copy that does not match the index, or is damaged, is never used; a fault
// while a copy is made or read gives an error, never a wrong candidate.
#include "engine/sliced_signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "sigindex/sigindex.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

using testing::Call;
using testing::FileFaults;

constexpr uint32_t kSeed = 20261220;
constexpr int32_t kBlock = static_cast<int32_t>(kSliceBlockEntries);
const std::string kIdentity = "device 8, inode 1234, size, time";

std::string random_text(std::mt19937 &rng) {
  static const char *words[] = {
      "Smith", "JONES", "whitby", "York",     "baptism", "burial",           "of",    "St", "Mary",
      "ann",   "1843",  "Leeds",  "marriage", "a",       "Thornton-le-Dale", "Smyth", "qz", "Xu"};
  std::string t;
  const int n = 1 + static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) {
    if (i) t += ' ';
    t += words[rng() % (sizeof words / sizeof *words)];
  }
  // A few random letters, so that rare bits are set somewhere.
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) t += static_cast<char>('a' + rng() % 26);
  return t;
}

std::vector<int32_t> candidates(int16_t h) {
  std::vector<int32_t> out;
  for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) out.push_back(c);
  return out;
}

// The candidates by sigindex_next_candidates, capacity at a time, until it
// gives 0 (a failure fails the test).
std::vector<int32_t> candidates_in_batches(int16_t h, int32_t capacity) {
  std::vector<int32_t> out;
  std::vector<int32_t> batch(static_cast<size_t>(capacity), -1);
  for (;;) {
    const int32_t got = sigindex_next_candidates(h, batch.data(), capacity);
    EXPECT_GE(got, 0);
    EXPECT_LE(got, capacity);
    if (got <= 0) break;
    out.insert(out.end(), batch.begin(), batch.begin() + got);
  }
  return out;
}

uint32_t le32(const std::vector<uint8_t> &bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Where a copy's header, directory and tables put its parts.
struct Layout {
  const std::vector<uint8_t> &bytes;
  uint32_t bits = le32(bytes, 24);
  int32_t count = static_cast<int32_t>(le32(bytes, 16));
  uint32_t blocks = le32(bytes, 32);

  size_t directory_bytes() const { return 4 * (blocks + 1) + 4; }
  size_t block_at(uint32_t k) const { return le32(bytes, 512 + 4 * k); }
  size_t end() const { return block_at(blocks); }
  bool stored(uint32_t k, uint32_t b) const { return (bytes[block_at(k) + b / 8] >> (b % 8)) & 1; }
  bool ones(uint32_t k, uint32_t b) const {
    return (bytes[block_at(k) + bits / 8 + b / 8] >> (b % 8)) & 1;
  }
  uint32_t stored_before(uint32_t k, uint32_t b) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < b; ++i) n += stored(k, i) ? 1 : 0;
    return n;
  }
  bool listed(uint32_t k, uint32_t b) const {
    return (bytes[block_at(k) + 2 * bits / 8 + b / 8] >> (b % 8)) & 1;
  }
  size_t table_bytes(uint32_t k) const { return 3 * bits / 8 + 6 * stored_before(k, bits) + 4; }
  // Where the table holds stored slice b's checksum.
  size_t crc_at(uint32_t k, uint32_t b) const {
    return block_at(k) + 3 * bits / 8 + 4 * stored_before(k, b);
  }
  // The set bits the table gives for stored slice b.
  uint32_t set_count(uint32_t k, uint32_t b) const {
    const size_t at =
        block_at(k) + 3 * bits / 8 + 4 * stored_before(k, bits) + 2 * stored_before(k, b);
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8;
  }
  uint32_t entries(uint32_t k) const {
    return std::min<uint32_t>(kSliceBlockEntries,
                              static_cast<uint32_t>(count) - k * kSliceBlockEntries);
  }
  size_t slice_bytes(uint32_t k) const { return (entries(k) + 63) / 64 * 8; }
  // The bytes stored slice b takes: its words, or 2 a set bit as a list.
  size_t stored_bytes(uint32_t k, uint32_t b) const {
    return listed(k, b) ? 2 * set_count(k, b) : slice_bytes(k);
  }
  size_t slice_at(uint32_t k, uint32_t b) const {
    size_t at = block_at(k) + table_bytes(k);
    for (uint32_t i = 0; i < b; ++i)
      if (stored(k, i)) at += stored_bytes(k, i);
    return at;
  }
  // Stored slice b's words, from its bits or its list.
  std::vector<uint64_t> words_of(uint32_t k, uint32_t b) const {
    std::vector<uint64_t> words(slice_bytes(k) / 8, 0);
    const size_t at = slice_at(k, b);
    if (listed(k, b)) {
      for (size_t i = 0; i < stored_bytes(k, b); i += 2) {
        const uint32_t p = bytes[at + i] | static_cast<uint32_t>(bytes[at + i + 1]) << 8;
        if (p < 64 * words.size()) words[p / 64] |= uint64_t{1} << (p % 64);
      }
      return words;
    }
    for (size_t w = 0; w < words.size(); ++w)
      for (int i = 0; i < 8; ++i) words[w] |= static_cast<uint64_t>(bytes[at + 8 * w + i]) << (8 * i);
    return words;
  }
};

class SlicedSignatures : public testing::EngineTest {
 protected:
  std::string slices() const { return path("test.idx.slices"); }

  // Creates an index of count random entries, every 17th of the first
  // stretch and some at block edges deleted, and closes it. The texts.
  std::vector<std::string> make_index(int16_t size_code, int32_t count, std::mt19937 &rng,
                                      int8_t fold = 1, const std::string &name = "test.idx") {
    const int16_t h = sigindex_create(path(name).c_str(), 63, size_code, fold, 1);
    EXPECT_GE(h, 0);
    std::vector<std::string> texts;
    for (int32_t i = 1; i <= count; ++i) {
      texts.push_back(random_text(rng));
      EXPECT_EQ(sigindex_add(h, texts.back().c_str()), i);
    }
    for (int32_t e : {1, kBlock, kBlock + 1, count}) {
      if (e <= count) sigindex_delete(h, e);
    }
    for (int32_t e = 5; e <= count && e < 5000; e += 17) sigindex_delete(h, e);
    EXPECT_EQ(sigindex_close(h), 1);
    return texts;
  }

  // Creates an index of the texts, deletes the given entries, and closes it.
  void write_index(int16_t size_code, const std::vector<std::string> &texts,
                   const std::vector<int32_t> &deleted) {
    const int16_t h = sigindex_create(path().c_str(), 63, size_code, 1, 1);
    ASSERT_GE(h, 0);
    for (const std::string &t : texts) ASSERT_GT(sigindex_add(h, t.c_str()), 0);
    for (const int32_t e : deleted) ASSERT_EQ(sigindex_delete(h, e), 1);
    ASSERT_EQ(sigindex_close(h), 1);
  }

  int16_t open_read_only(const std::string &name = "test.idx") {
    const int16_t h =
        sigindex_open(path(name).c_str(), 63, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
    EXPECT_GE(h, 0);
    return h;
  }

  int16_t build(int16_t h, const std::string &identity = kIdentity) {
    return sigindex_slices_build(h, slices().c_str(), identity.data(),
                                 static_cast<uint16_t>(identity.size()));
  }
  int16_t attach(int16_t h, const std::string &identity = kIdentity) {
    return sigindex_slices_attach(h, slices().c_str(), identity.data(),
                                  static_cast<uint16_t>(identity.size()));
  }
  // Attaches the bytes now at slices(), read into memory that stays for the
  // whole test (a handle may still hold an earlier one).
  int16_t attach_in_memory(int16_t h, const std::string &identity = kIdentity) {
    return attach_bytes(h, testing::read_file(slices()), identity);
  }
  int16_t attach_bytes(int16_t h, std::vector<uint8_t> bytes,
                       const std::string &identity = kIdentity) {
    in_memory_.push_back(std::move(bytes));
    const std::vector<uint8_t> &b = in_memory_.back();
    return sigindex_slices_attach_memory(h, b.empty() ? "" : static_cast<const void *>(b.data()),
                                         b.size(), identity.data(),
                                         static_cast<uint16_t>(identity.size()));
  }

 private:
  std::deque<std::vector<uint8_t>> in_memory_;
};

// The kinds of set-up a case compares.
struct Query {
  std::string text;
  int16_t k;      // -1: containment
  int32_t first;  // 0: the whole index
  int32_t last;
};

int16_t set(int16_t h, const Query &q) {
  if (q.k < 0) {
    return q.first == 0 ? sigindex_set_query(h, q.text.c_str())
                        : sigindex_set_query_range(h, q.text.c_str(), q.first, q.last);
  }
  return q.first == 0 ? sigindex_set_query_fuzzy(h, q.text.c_str(), q.k)
                      : sigindex_set_query_fuzzy_range(h, q.text.c_str(), q.first, q.last, q.k);
}

std::vector<Query> queries_for(const std::vector<std::string> &texts, int32_t count,
                               std::mt19937 &rng) {
  std::vector<Query> out;
  const auto piece = [&](size_t length) {
    const std::string &t = texts[rng() % texts.size()];
    const size_t at = rng() % t.size();
    return t.substr(at, length);
  };
  // No pair: every live entry; a pair that no text holds.
  out.push_back({"a", -1, 0, 0});
  out.push_back({"ZQ", -1, 0, 0});
  for (int i = 0; i < 4; ++i) out.push_back({piece(2 + rng() % 7), -1, 0, 0});
  for (int16_t k = 0; k <= 3; ++k) out.push_back({piece(4 + rng() % 8), k, 0, 0});
  // Ranges around block edges, and one beyond the entries.
  const std::vector<std::pair<int32_t, int32_t>> ranges = {
      {kBlock - 40, kBlock + 40}, {1, kBlock}, {kBlock + 1, count + 5}, {count, count},
      {count + 1, count + 9},     {3, 3}};
  for (const auto &[first, last] : ranges) {
    out.push_back({piece(3), -1, first, last});
    out.push_back({piece(5), static_cast<int16_t>(rng() % 4), first, last});
  }
  return out;
}

TEST_F(SlicedSignatures, CandidatesAreTheRowScans) {
  struct Case {
    int16_t size_code;
    int32_t count;
  };
  const Case cases[] = {{1, 65535},          {2, 65536}, {3, 65537}, {1, 3 * kBlock - 3},
                        {2, 2 * kBlock + 1}, {3, 130},   {2, 1}};
  for (const Case &c : cases) {
    std::mt19937 rng(kSeed + static_cast<uint32_t>(c.count) + static_cast<uint32_t>(c.size_code));
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", size code " + std::to_string(c.size_code) +
                 ", " + std::to_string(c.count) + " entries");
    const std::vector<std::string> texts = make_index(c.size_code, c.count, rng);
    const int16_t rows = open_read_only();
    const int16_t sliced = open_read_only();
    const int16_t in_memory = open_read_only();
    ASSERT_EQ(build(sliced), 1);
    ASSERT_EQ(attach(sliced), 1);
    ASSERT_EQ(attach_in_memory(in_memory), 1);
    for (const Query &q : queries_for(texts, c.count, rng)) {
      SCOPED_TRACE("query '" + q.text + "' k " + std::to_string(q.k) + " range " +
                   std::to_string(q.first) + ".." + std::to_string(q.last));
      const int16_t r1 = set(rows, q);
      ASSERT_EQ(set(sliced, q), r1);
      if (r1 != 1) continue;  // a refused set-up changes nothing
      const std::vector<int32_t> expected = candidates(rows);
      EXPECT_EQ(sigindex_slices_used(sliced), 1);
      EXPECT_EQ(sigindex_slices_used(rows), 0);
      EXPECT_EQ(candidates(sliced), expected);
      EXPECT_EQ(sigindex_next_candidate(sliced), 0) << "a spent query stays spent";
      // The copy in memory, which leaves rows to the index sooner.
      ASSERT_EQ(set(in_memory, q), 1);
      EXPECT_EQ(sigindex_slices_used(in_memory), 1);
      EXPECT_EQ(candidates_in_batches(in_memory, 64), expected);
      // The same in batches, of sizes that end inside a 64-entry word, on
      // it, and beyond a block.
      for (const int32_t capacity : {1, 7, 64, 65, 70000}) {
        SCOPED_TRACE("batches of " + std::to_string(capacity));
        ASSERT_EQ(set(sliced, q), 1);
        EXPECT_EQ(candidates_in_batches(sliced, capacity), expected);
        EXPECT_EQ(sigindex_next_candidate(sliced), 0) << "a spent query stays spent";
        ASSERT_EQ(set(rows, q), 1);
        EXPECT_EQ(candidates_in_batches(rows, capacity), expected);
      }
    }
    EXPECT_EQ(sigindex_close(rows), 1);
    EXPECT_EQ(sigindex_close(sliced), 1);
    EXPECT_EQ(sigindex_close(in_memory), 1);
  }
}

// Slice b of block k as the index's signatures give it (entries beyond the
// count clear), one 64-bit word per 64 entries.
std::vector<uint64_t> slice_from_index(const std::vector<uint8_t> &index, uint32_t size,
                                       uint32_t entries_in_block, uint32_t k, uint32_t b) {
  std::vector<uint64_t> words((entries_in_block + 63) / 64, 0);
  for (uint32_t i = 0; i < entries_in_block; ++i) {
    const size_t at = 512 + (static_cast<size_t>(k) * kSliceBlockEntries + i) * size + b / 8;
    if ((index[at] >> (b % 8)) & 1) words[i / 64] |= uint64_t{1} << (i % 64);
  }
  return words;
}

TEST_F(SlicedSignatures, TheCopyIsNoLongerThanTheIndexAndStoresOnlyWhatItMust) {
  // Random letters and digits, so that nearly every bit is set somewhere
  // and nearly every slice is stored; no entry deleted.
  struct Case {
    int16_t size_code;
    int32_t count;
  };
  for (const Case c : {Case{2, 2 * kBlock + 1000}, Case{1, kBlock + 64}, Case{3, 2 * kBlock - 1}}) {
    std::mt19937 rng(kSeed + static_cast<uint32_t>(c.size_code));
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", size code " + std::to_string(c.size_code) +
                 ", " + std::to_string(c.count) + " entries");
    std::vector<std::string> texts;
    for (int32_t i = 0; i < c.count; ++i) {
      std::string t;
      for (int n = 8 + static_cast<int>(rng() % 32); n > 0; --n)
        t += "abcdefghijklmnopqrstuvwxyz0123456789 "[rng() % 37];
      texts.push_back(t);
    }
    write_index(c.size_code, texts, {});
    const int16_t h = open_read_only();
    ASSERT_EQ(build(h), 1);
    EXPECT_EQ(sigindex_close(h), 1);
    const std::vector<uint8_t> copy = testing::read_file(slices());
    const std::vector<uint8_t> index = testing::read_file(path());
    EXPECT_LE(copy.size(), index.size());

    const Layout layout{copy};
    const uint32_t size = layout.bits / 8;
    ASSERT_EQ(index.size(), 512 + static_cast<size_t>(c.count) * size);
    ASSERT_EQ(layout.count, c.count);
    ASSERT_EQ(layout.blocks, (static_cast<uint32_t>(c.count) + kSliceBlockEntries - 1) /
                                 kSliceBlockEntries);
    EXPECT_EQ(layout.block_at(0), 512 + layout.directory_bytes());
    EXPECT_EQ(layout.end(), copy.size());
    size_t stored_total = 0;
    size_t listed_total = 0;
    for (uint32_t k = 0; k < layout.blocks; ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      const uint32_t entries = layout.entries(k);
      // The last block's slices are as long as its entries need.
      EXPECT_EQ(layout.slice_bytes(k), (entries + 63) / 64 * 8);
      uint32_t stored = 0;
      size_t stored_bytes = 0;
      for (uint32_t b = 0; b < layout.bits; ++b) {
        const std::vector<uint64_t> want = slice_from_index(index, size, entries, k, b);
        const bool zeros = std::all_of(want.begin(), want.end(), [](uint64_t w) { return w == 0; });
        bool ones = true;
        for (uint32_t i = 0; i < entries; ++i) ones = ones && ((want[i / 64] >> (i % 64)) & 1);
        EXPECT_EQ(layout.stored(k, b), !zeros && !ones) << "slice " << b;
        EXPECT_EQ(layout.ones(k, b), ones) << "slice " << b;
        if (!layout.stored(k, b)) continue;
        ++stored;
        uint32_t set = 0;
        for (const uint64_t w : want) set += static_cast<uint32_t>(std::popcount(w));
        EXPECT_EQ(layout.set_count(k, b), set) << "slice " << b;
        // A list where 2 bytes a set bit are fewer than the slice's words.
        EXPECT_EQ(layout.listed(k, b), 2 * set < layout.slice_bytes(k)) << "slice " << b;
        listed_total += layout.listed(k, b) ? 1 : 0;
        ASSERT_LE(layout.slice_at(k, b) + layout.stored_bytes(k, b), copy.size());
        ASSERT_EQ(layout.words_of(k, b), want) << "slice " << b;
        stored_bytes += layout.stored_bytes(k, b);
      }
      EXPECT_FALSE(layout.stored(k, 7)) << "no entry is deleted";
      for (uint32_t b = 0; b < layout.bits; ++b)
        EXPECT_TRUE(!layout.listed(k, b) || layout.stored(k, b)) << "slice " << b;
      EXPECT_EQ(layout.block_at(k + 1) - layout.block_at(k), layout.table_bytes(k) + stored_bytes);
      stored_total += stored;
    }
    EXPECT_GT(stored_total, layout.blocks * layout.bits * 9 / 10) << "nearly every slice is stored";
    EXPECT_GT(listed_total, 0u) << "some slices of rare bits are lists";
    const int16_t r = open_read_only();
    ASSERT_EQ(attach(r), 1);
    EXPECT_EQ(sigindex_close(r), 1);
  }
}

// Blocks of entries whose texts share no letter, so that a query's bits are
// in no entry of some blocks (the slice is not stored) and in every entry of
// others: the candidates are still the row scan's.
TEST_F(SlicedSignatures, QueryBitsThatABlockLacksOrHasEverywhereGiveTheRowScansCandidates) {
  std::mt19937 rng(kSeed);
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  const auto word = [&](const char *letters, int length) {
    std::string w;
    for (int i = 0; i < length; ++i) w += letters[rng() % std::strlen(letters)];
    return w;
  };
  const int32_t tail = 777;  // the last block, not a whole number of words
  std::vector<std::string> texts;
  for (int32_t i = 0; i < kBlock; ++i) texts.push_back(word("abcd", 3 + static_cast<int>(rng() % 9)));
  // Every entry of block 1 holds the pair WX.
  for (int32_t i = 0; i < kBlock; ++i)
    texts.push_back("wx" + word("wxyz", 1 + static_cast<int>(rng() % 8)));
  for (int32_t i = 0; i < tail; ++i)
    texts.push_back(word("abcd", 1 + static_cast<int>(rng() % 5)) + (rng() % 2 ? " " : "") +
                    word("wxyz", 1 + static_cast<int>(rng() % 5)));
  std::vector<Query> queries = {{"wx", -1, 0, 0},   {"ab", -1, 0, 0},
                                {"dw", -1, 0, 0},   {"abcdwxyz", 0, 0, 0},
                                {"abcdwxyz", 1, 0, 0}, {"abcdwxyz", 2, 0, 0},
                                {"abcdwxyz", 3, 0, 0}, {"abcwx", 1, 0, 0},
                                {"bcdw", 2, 0, 0}};
  for (int i = 0; i < 4; ++i) {
    const std::string &t = texts[rng() % texts.size()];
    queries.push_back({t.substr(0, 2 + rng() % 3), -1, 0, 0});
    queries.push_back({t, static_cast<int16_t>(rng() % 4), 0, 0});
  }
  const size_t plain = queries.size();
  for (size_t i = 0; i < plain; ++i) {
    for (const auto &[first, last] : {std::pair<int32_t, int32_t>{kBlock - 40, kBlock + 40},
                                      {2 * kBlock - 3, 2 * kBlock + tail}}) {
      queries.push_back({queries[i].text, queries[i].k, first, last});
    }
  }
  // The queries' own texts last, where their signatures can be read.
  const auto count = static_cast<int32_t>(texts.size() + plain);
  for (size_t i = 0; i < plain; ++i) texts.push_back(queries[i].text);
  // Deleted entries in block 1 only: its deleted marks are stored, the
  // others' are not.
  write_index(2, texts, {kBlock + 1, kBlock + 2, 2 * kBlock});

  const int16_t rows = open_read_only();
  const int16_t sliced = open_read_only();
  ASSERT_EQ(build(sliced), 1);
  ASSERT_EQ(attach(sliced), 1);
  const std::vector<uint8_t> copy = testing::read_file(slices());
  const std::vector<uint8_t> index = testing::read_file(path());
  const Layout layout{copy};
  ASSERT_EQ(layout.blocks, 3u);
  EXPECT_FALSE(layout.stored(0, 7));
  EXPECT_TRUE(layout.stored(1, 7));
  EXPECT_FALSE(layout.stored(2, 7));

  int lacking_with_candidates_elsewhere = 0;  // containment: a block passed over
  int lacking_with_candidates_there = 0;      // approximate: lacking bits counted
  int everywhere = 0;                         // a query bit every entry of a block has
  for (size_t i = 0; i < queries.size(); ++i) {
    const Query &q = queries[i];
    SCOPED_TRACE("query '" + q.text + "' k " + std::to_string(q.k) + " range " +
                 std::to_string(q.first) + ".." + std::to_string(q.last));
    const int16_t r1 = set(rows, q);
    ASSERT_EQ(set(sliced, q), r1);
    ASSERT_EQ(r1, 1);
    const std::vector<int32_t> expected = candidates(rows);
    EXPECT_EQ(sigindex_slices_used(sliced), 1);
    EXPECT_EQ(candidates(sliced), expected);

    // What the copy holds of the query's bits, block by block.
    const size_t own = 512 + static_cast<size_t>(count - static_cast<int32_t>(plain) +
                                                 static_cast<int32_t>(i % plain)) *
                                 32;
    for (uint32_t k = 0; k < layout.blocks; ++k) {
      const auto in_block = [&](int32_t e) {
        return static_cast<uint32_t>(e - 1) / kSliceBlockEntries == k;
      };
      const bool here = std::any_of(expected.begin(), expected.end(), in_block);
      int lacking = 0;
      for (uint32_t b = 0; b < layout.bits; ++b) {
        if (!((index[own + b / 8] >> (b % 8)) & 1)) continue;
        if (layout.ones(k, b)) ++everywhere;
        if (!layout.stored(k, b) && !layout.ones(k, b)) ++lacking;
      }
      if (lacking > 0 && q.k < 0 && !expected.empty() && !here) ++lacking_with_candidates_elsewhere;
      if (lacking > 0 && q.k >= 0 && here) ++lacking_with_candidates_there;
    }
  }
  EXPECT_GT(lacking_with_candidates_elsewhere, 0);
  EXPECT_GT(lacking_with_candidates_there, 0);
  EXPECT_GT(everywhere, 0);
  EXPECT_EQ(sigindex_close(rows), 1);
  EXPECT_EQ(sigindex_close(sliced), 1);
}

TEST_F(SlicedSignatures, ChangesOnTheHandleLeaveTheCopyAndARebuildServesAgain) {
  std::mt19937 rng(kSeed);
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::vector<std::string> texts = make_index(2, kBlock + 10, rng);
  const int16_t h = sigindex_open(path().c_str(), 63, SIGINDEX_OPEN_EXCLUSIVE);
  ASSERT_EQ(build(h), 1);
  ASSERT_EQ(attach(h), 1);
  const std::string q = texts[7].substr(0, 4);
  ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
  const std::vector<int32_t> before = candidates(h);
  ASSERT_FALSE(before.empty());

  // An append: the new entry is a candidate, found by the row scan.
  const auto added = sigindex_add(h, texts[7].c_str());
  ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
  EXPECT_EQ(sigindex_slices_used(h), SIGINDEX_ERR_STALE);
  std::vector<int32_t> after = candidates(h);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), added);

  // A rebuilt copy serves the grown index.
  ASSERT_EQ(build(h), 1);
  ASSERT_EQ(attach(h), 1);
  ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
  EXPECT_EQ(sigindex_slices_used(h), 1);
  EXPECT_EQ(candidates(h), after);

  // A delete changes an entry the copy holds: the row scan answers.
  ASSERT_EQ(sigindex_delete(h, before.front()), 1);
  ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
  EXPECT_EQ(sigindex_slices_used(h), SIGINDEX_ERR_STALE);
  after.erase(after.begin());
  EXPECT_EQ(candidates(h), after);

  // Changes in the middle of a query the copy serves: the rest comes from
  // the row scan, none twice, the new entry included.
  ASSERT_EQ(build(h), 1);
  ASSERT_EQ(attach(h), 1);
  for (const bool delete_one : {false, true}) {
    SCOPED_TRACE(delete_one ? "delete during the query" : "add during the query");
    ASSERT_EQ(sigindex_set_query(h, q.c_str()), 1);
    ASSERT_EQ(sigindex_slices_used(h), 1);
    ASSERT_GE(after.size(), 3u);
    std::vector<int32_t> got = {sigindex_next_candidate(h), sigindex_next_candidate(h)};
    std::vector<int32_t> want = after;
    if (delete_one) {
      ASSERT_EQ(sigindex_delete(h, after[2]), 1);
      want.erase(want.begin() + 2);
    } else {
      want.push_back(sigindex_add(h, texts[7].c_str()));
    }
    for (const int32_t c : candidates(h)) got.push_back(c);
    EXPECT_EQ(got, want);
    after = want;
    ASSERT_EQ(build(h), 1);
    ASSERT_EQ(attach(h), 1);
  }
  EXPECT_EQ(sigindex_slices_detach(h), 1);
  EXPECT_EQ(sigindex_slices_used(h), 0);
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(SlicedSignatures, ACopyOfAnotherStateIsRefused) {
  std::mt19937 rng(kSeed);
  const int32_t count = kBlock + 3;
  const std::vector<std::string> texts = make_index(2, count, rng);
  {
    const int16_t h = open_read_only();
    ASSERT_EQ(build(h), 1);
    EXPECT_EQ(attach(h, "another identity"), SIGINDEX_ERR_STALE);
    EXPECT_EQ(attach(h, ""), SIGINDEX_ERR_STALE);
    EXPECT_EQ(sigindex_close(h), 1);
  }
  {
    // Settings: the same entries without case folding.
    std::mt19937 same(kSeed);
    make_index(2, count, same, 0, "unfolded.idx");
    const int16_t h = open_read_only("unfolded.idx");
    EXPECT_EQ(attach(h), SIGINDEX_ERR_STALE);
    EXPECT_EQ(sigindex_close(h), 1);
  }
  {
    // Count: one entry more.
    const int16_t w = sigindex_open(path().c_str(), 8, SIGINDEX_OPEN_EXCLUSIVE);
    ASSERT_EQ(sigindex_add(w, "one more"), count + 1);
    EXPECT_EQ(attach(w), SIGINDEX_ERR_STALE);
    EXPECT_EQ(sigindex_set_query(w, "mo"), 1);
    EXPECT_EQ(sigindex_slices_used(w), 0) << "no copy is kept after a refusal";
    EXPECT_EQ(sigindex_close(w), 1);
  }
  const int16_t shared = sigindex_open(path().c_str(), 8, 0);
  EXPECT_EQ(attach(shared), SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_close(shared), 1);
  EXPECT_EQ(sigindex_slices_attach(70, slices().c_str(), nullptr, 0), SIGINDEX_ERR_HANDLE);
  EXPECT_EQ(sigindex_slices_used(70), SIGINDEX_ERR_HANDLE);
}

TEST_F(SlicedSignatures, ADamagedCopyIsRefusedOrLetGoForTheRowScan) {
  std::mt19937 rng(kSeed);
  const int32_t count = 2 * kBlock + 7;
  make_index(1, count, rng);
  int16_t h = open_read_only();
  ASSERT_EQ(build(h), 1);
  const std::vector<uint8_t> good = testing::read_file(slices());
  const Layout layout{good};
  ASSERT_EQ(layout.blocks, 3u);
  for (uint32_t k = 0; k < 3; ++k) ASSERT_TRUE(layout.stored(k, 7)) << "block " << k;
  const size_t masks = layout.bits / 8;
  struct Damage {
    const char *what;
    size_t at;        // byte flipped; SIZE_MAX: none
    size_t length;    // the file cut to this; 0: kept
    bool appended;    // a byte added at the end
    bool version_1;   // the version made 1, the header's checksum made to match
    int16_t attach;   // what attach answers
  };
  const Damage damages[] = {
      {"magic", 0, 0, false, false, SIGINDEX_ERR_READ},
      {"entry count", 17, 0, false, false, SIGINDEX_ERR_READ},
      {"identity", 60, 0, false, false, SIGINDEX_ERR_READ},
      {"header checksum", 509, 0, false, false, SIGINDEX_ERR_READ},
      {"a copy of version 1", SIZE_MAX, 0, false, true, SIGINDEX_ERR_READ},
      {"truncated by one byte", SIZE_MAX, good.size() - 1, false, false, SIGINDEX_ERR_READ},
      {"only the header", SIZE_MAX, 512, false, false, SIGINDEX_ERR_READ},
      {"only the header and directory", SIZE_MAX, 512 + layout.directory_bytes(), false, false,
       SIGINDEX_ERR_READ},
      {"empty", SIZE_MAX, 1, false, false, SIGINDEX_ERR_READ},
      {"a byte too many", SIZE_MAX, 0, true, false, SIGINDEX_ERR_READ},
      {"directory: block 1's offset", 512 + 4 + 1, 0, false, false, SIGINDEX_ERR_READ},
      {"directory: the end", 512 + 12, 0, false, false, SIGINDEX_ERR_READ},
      {"directory checksum", 512 + 16 + 2, 0, false, false, SIGINDEX_ERR_READ},
      {"block 0's table: a slice checksum", layout.block_at(0) + 3 * masks + 8, 0, false, false,
       SIGINDEX_OK},
      {"block 0's table: listed slices", layout.block_at(0) + 2 * masks + 1, 0, false, false,
       SIGINDEX_OK},
      {"block 0's table: stored slices", layout.block_at(0) + 3, 0, false, false, SIGINDEX_OK},
      {"block 0's table: a slice's set bits", layout.block_at(0) + layout.table_bytes(0) - 7, 0,
       false, false, SIGINDEX_OK},
      {"block 1's table: slices of ones", layout.block_at(1) + masks + 2, 0, false, false,
       SIGINDEX_OK},
      {"block 2's table: its checksum", layout.block_at(2) + layout.table_bytes(2) - 3, 0, false,
       false, SIGINDEX_OK},
      {"block 1's deleted marks", layout.slice_at(1, 7) + std::min<size_t>(100, layout.stored_bytes(1, 7) - 1), 0, false, false, SIGINDEX_OK},
      {"block 2's deleted marks", layout.slice_at(2, 7) + std::min<size_t>(5, layout.stored_bytes(2, 7) - 1), 0, false, false, SIGINDEX_OK},
  };
  const std::string all = "a";  // no bits: reads every block's deleted marks
  ASSERT_EQ(sigindex_set_query(h, all.c_str()), 1);
  const std::vector<int32_t> expected = candidates(h);
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> bytes = good;
    if (d.at != SIZE_MAX) bytes[d.at] ^= 0x10;
    if (d.length != 0) bytes.resize(d.length);
    if (d.appended) bytes.push_back(0);
    if (d.version_1) {
      bytes[8] = 1;
      const uint32_t crc = fts_crc32c(0, bytes.data(), 508);
      for (int i = 0; i < 4; ++i) bytes[508 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    testing::write_file(slices(), bytes);
    // The same bytes in memory are refused, or let go, as the file is.
    const int16_t m = open_read_only();
    ASSERT_EQ(attach_bytes(m, bytes), d.attach) << "in memory";
    if (d.attach == SIGINDEX_OK) {
      ASSERT_EQ(sigindex_set_query(m, all.c_str()), 1);
      ASSERT_EQ(sigindex_slices_used(m), 1);
      EXPECT_EQ(candidates_in_batches(m, 1000), expected) << "in memory";
      EXPECT_EQ(sigindex_slices_used(m), SIGINDEX_ERR_READ) << "in memory";
    }
    EXPECT_EQ(sigindex_close(m), 1);
    ASSERT_EQ(attach(h), d.attach);
    if (d.attach != SIGINDEX_OK) continue;
    // Every query reads every block's table and deleted marks: the damage
    // is found, the copy let go, and the row scan answers.
    ASSERT_EQ(sigindex_set_query(h, all.c_str()), 1);
    ASSERT_EQ(sigindex_slices_used(h), 1);
    EXPECT_EQ(candidates(h), expected);
    EXPECT_EQ(sigindex_slices_used(h), SIGINDEX_ERR_READ);
    // Spent, the query stays spent: the row scan that took over walks its
    // last pass again, and hands out none of it twice.
    EXPECT_EQ(sigindex_next_candidate(h), 0);
    EXPECT_EQ(sigindex_next_candidate(h), 0);
    ASSERT_EQ(sigindex_set_query(h, all.c_str()), 1);
    EXPECT_EQ(sigindex_slices_used(h), SIGINDEX_ERR_READ) << "a damaged copy is not used again";
    EXPECT_EQ(candidates(h), expected);
    // Found by a batch: the row scan gives the rest of it and the next ones.
    ASSERT_EQ(attach(h), SIGINDEX_OK);
    ASSERT_EQ(sigindex_set_query(h, all.c_str()), 1);
    EXPECT_EQ(candidates_in_batches(h, 1000), expected);
    EXPECT_EQ(sigindex_slices_used(h), SIGINDEX_ERR_READ);
  }
  EXPECT_EQ(sigindex_close(h), 1);
  h = open_read_only();
  EXPECT_EQ(sigindex_slices_attach(h, path("missing").c_str(), nullptr, 0), SIGINDEX_ERR_OPEN);
  testing::write_file(slices(), std::vector<uint8_t>(4096, 0x41));
  EXPECT_EQ(attach(h), SIGINDEX_ERR_READ) << "not a copy";
  // In memory: no bytes, or more than a copy can be, are the caller's
  // mistake (and nothing is read); no bytes at all are no copy.
  EXPECT_EQ(sigindex_slices_attach_memory(h, nullptr, good.size(), nullptr, 0),
            SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_slices_attach_memory(h, good.data(), size_t{1} << 31, nullptr, 0),
            SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_slices_attach_memory(h, good.data(), 0, kIdentity.data(),
                                          static_cast<uint16_t>(kIdentity.size())),
            SIGINDEX_ERR_READ);
  EXPECT_EQ(sigindex_slices_attach_memory(h, good.data(), good.size(), "another", 7),
            SIGINDEX_ERR_STALE);
  EXPECT_EQ(sigindex_slices_used(h), 0) << "a refused attach leaves no copy";
  EXPECT_EQ(sigindex_slices_attach_memory(70, good.data(), good.size(), nullptr, 0),
            SIGINDEX_ERR_HANDLE);
  EXPECT_EQ(sigindex_close(h), 1);
}

// A slice kept as a list whose positions are out of order, repeated or
// beyond its block's entries is damage even where every checksum matches
// (a copy written by something else): the row scan answers.
TEST_F(SlicedSignatures, AListOfPositionsThatCannotBeIsDamageDespiteItsChecksums) {
  std::mt19937 rng(kSeed);
  const int32_t count = 2 * kBlock + 7;
  make_index(1, count, rng);
  int16_t h = open_read_only();
  ASSERT_EQ(build(h), 1);
  const std::vector<uint8_t> good = testing::read_file(slices());
  const Layout layout{good};
  // The deleted marks: many in block 0, one (the last entry) in block 2.
  ASSERT_TRUE(layout.listed(0, 7));
  ASSERT_GE(layout.set_count(0, 7), 2u);
  ASSERT_TRUE(layout.listed(2, 7));
  ASSERT_EQ(layout.set_count(2, 7), 1u);
  ASSERT_EQ(sigindex_set_query(h, "a"), 1);  // no bits: reads every block's deleted marks
  const std::vector<int32_t> expected = candidates(h);
  const auto put16 = [](std::vector<uint8_t> &bytes, size_t at, uint32_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const auto put32 = [](std::vector<uint8_t> &bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Case {
    const char *what;
    uint32_t block;
    std::function<void(std::vector<uint8_t> &, size_t list)> change;
  };
  const Case cases[] = {
      {"two positions swapped", 0,
       [&](std::vector<uint8_t> &b, size_t at) {
         std::swap(b[at], b[at + 2]);
         std::swap(b[at + 1], b[at + 3]);
       }},
      {"a position twice", 0,
       [&](std::vector<uint8_t> &b, size_t at) {
         b[at + 2] = b[at];
         b[at + 3] = b[at + 1];
       }},
      {"a position beyond the block's entries", 2,
       [&](std::vector<uint8_t> &b, size_t at) { put16(b, at, layout.entries(2)); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    const size_t list = layout.slice_at(c.block, 7);
    c.change(bytes, list);
    // The slice's checksum, then the table's, made to match.
    put32(bytes, layout.crc_at(c.block, 7),
          fts_crc32c(0, bytes.data() + list, layout.stored_bytes(c.block, 7)));
    uint8_t head[8];
    for (int i = 0; i < 4; ++i) head[i] = good[508 + i];
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<uint8_t>(c.block >> (8 * i));
    const size_t table = layout.block_at(c.block);
    const size_t table_length = layout.table_bytes(c.block);
    put32(bytes, table + table_length - 4,
          fts_crc32c(fts_crc32c(0, head, 8), bytes.data() + table, table_length - 4));
    testing::write_file(slices(), bytes);
    ASSERT_EQ(attach(h), 1);
    ASSERT_EQ(sigindex_set_query(h, "a"), 1);
    ASSERT_EQ(sigindex_slices_used(h), 1);
    EXPECT_EQ(candidates(h), expected);
    EXPECT_EQ(sigindex_slices_used(h), SIGINDEX_ERR_READ);
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(SlicedSignatures, FaultsWhileACopyIsMadeLeaveNoUsableCopy) {
  std::mt19937 rng(kSeed);
  make_index(1, 200, rng);
  const int16_t h = open_read_only();
  ASSERT_EQ(sigindex_set_query(h, "a"), 1);
  const std::vector<int32_t> expected = candidates(h);
  for (const Call kind :
       {Call::kOpen, Call::kSeek, Call::kRead, Call::kWrite, Call::kSync, Call::kClose}) {
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(kind)) + ", fault at call " +
                   std::to_string(n));
      std::remove(slices().c_str());
      int16_t rc;
      int64_t injected;
      {
        FileFaults faults;
        faults.fail(kind, n);
        rc = build(h);
        injected = faults.injected();
      }
      if (injected == 0) {
        EXPECT_EQ(rc, 1);
        break;
      }
      EXPECT_LT(rc, 0);
      const int16_t a = attach(h);
      if (a == 1) {
        // Only a commit or close that failed after the copy was whole
        // leaves one.
        EXPECT_TRUE(kind == Call::kClose || kind == Call::kSync);
        ASSERT_EQ(sigindex_set_query(h, "a"), 1);
        EXPECT_EQ(candidates(h), expected);
      }
      ASSERT_LE(n, 2000);
    }
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(SlicedSignatures, AFailedReadGivesAnErrorNeverAWrongCandidate) {
  std::mt19937 rng(kSeed);
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  const std::vector<std::string> texts = make_index(3, 2 * kBlock + 9, rng);
  const int16_t h = open_read_only();
  ASSERT_EQ(build(h), 1);
  ASSERT_EQ(attach(h), 1);
  const std::string q = texts[3].substr(0, 3);
  struct Set {
    const char *text;
    int16_t k;
  };
  for (const Set s : {Set{q.c_str(), -1}, Set{texts[9].c_str(), 2}}) {
    const Query query{s.text, s.k, 0, 0};
    ASSERT_EQ(set(h, query), 1);
    const std::vector<int32_t> expected = candidates(h);
    // One at a time, and in batches (where a failure after a batch's first
    // candidate waits for the next call, which reads the block again).
    for (const int32_t capacity : {0, 50}) {
      for (const Call kind : {Call::kSeek, Call::kRead}) {
        for (int64_t n = 1;; ++n) {
          SCOPED_TRACE(std::string("query '") + s.text + "', fault at call " + std::to_string(n) +
                       ", batches of " + std::to_string(capacity));
          ASSERT_EQ(set(h, query), 1);
          std::vector<int32_t> got;
          int errors = 0;
          int64_t injected;
          {
            FileFaults faults;
            faults.fail(kind, n);
            std::vector<int32_t> batch(50);
            for (;;) {
              const int32_t c = capacity == 0 ? sigindex_next_candidate(h)
                                              : sigindex_next_candidates(h, batch.data(), capacity);
              if (c == 0) break;
              if (c < 0) {
                EXPECT_TRUE(c == SIGINDEX_ERR_READ || c == SIGINDEX_ERR_SEEK) << c;
                ++errors;
                continue;  // the next call reads the block again
              }
              if (capacity == 0) {
                got.push_back(c);
              } else {
                got.insert(got.end(), batch.begin(), batch.begin() + c);
              }
            }
            injected = faults.injected();
          }
          if (capacity == 0) {
            EXPECT_EQ(errors, injected);
          } else {
            EXPECT_LE(errors, injected);
          }
          EXPECT_EQ(got, expected);
          if (injected == 0) break;
          ASSERT_LE(n, 1000);
        }
      }
    }
  }
  int32_t one = 0;
  EXPECT_EQ(sigindex_next_candidates(h, nullptr, 5), SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_next_candidates(h, &one, 0), SIGINDEX_ERR_PARAMS);
  EXPECT_EQ(sigindex_close(h), 1);
  EXPECT_EQ(sigindex_next_candidates(h, &one, 1), SIGINDEX_ERR_HANDLE);
}

// A containment query stops reading a block's slices once few entries
// are left, and checks those against their rows in the index. Block 0 holds
// a few entries with all or part of a long phrase (its survivors fall below
// the cut-off), block 1 and the tail many (they do not); some of each are
// deleted.
TEST_F(SlicedSignatures, SurvivorsCheckedAgainstTheirRowsAreTheRowScansCandidates) {
  const std::string phrase = "st john the baptist, stratford upon avon";
  const std::string parts[] = {phrase, "stratford upon avon", "john the baptist", "st john",
                               "upon avon st john the baptist"};
  const int32_t count = 2 * kBlock + 500;
  for (const int16_t size_code : {1, 2, 3}) {
    std::mt19937 rng(kSeed + static_cast<uint32_t>(size_code));
    SCOPED_TRACE("seed " + std::to_string(kSeed + static_cast<uint32_t>(size_code)) +
                 ", size code " + std::to_string(size_code));
    std::vector<std::string> texts;
    std::vector<int32_t> deleted;
    for (int32_t e = 1; e <= count; ++e) {
      const bool few = e <= kBlock && e % 1500 == 7;
      const bool many = e > kBlock && e % 3 == 0;
      if (few || many) {
        const std::string &part = parts[rng() % (sizeof parts / sizeof *parts)];
        texts.push_back(rng() % 2 ? random_text(rng) + " " + part : part);
        if (rng() % 5 == 0) deleted.push_back(e);
      } else {
        texts.push_back(random_text(rng));
      }
    }
    write_index(size_code, texts, deleted);
    const int16_t rows = open_read_only();
    const int16_t sliced = open_read_only();
    const int16_t in_memory = open_read_only();
    ASSERT_EQ(build(sliced), 1);
    ASSERT_EQ(attach(sliced), 1);
    ASSERT_EQ(attach_in_memory(in_memory), 1);
    std::vector<Query> queries;
    for (const std::string &text : {phrase, parts[1], parts[2]}) {
      for (const auto &[first, last] :
           {std::pair<int32_t, int32_t>{0, 0}, {kBlock - 2000, kBlock + 2000}, {1, kBlock},
            {kBlock - 3, 2 * kBlock + 100}, {7, 7}, {2 * kBlock - 1, count}}) {
        queries.push_back({text, -1, first, last});
      }
    }
    bool few_in_block_0 = false;
    for (const Query &q : queries) {
      SCOPED_TRACE("query '" + q.text + "' range " + std::to_string(q.first) + ".." +
                   std::to_string(q.last));
      ASSERT_EQ(set(rows, q), 1);
      ASSERT_EQ(set(sliced, q), 1);
      const std::vector<int32_t> expected = candidates(rows);
      EXPECT_EQ(sigindex_slices_used(sliced), 1);
      EXPECT_EQ(candidates(sliced), expected);
      ASSERT_EQ(set(in_memory, q), 1);
      EXPECT_EQ(candidates(in_memory), expected) << "in memory";
      const auto in_0 = std::count_if(expected.begin(), expected.end(),
                                      [](int32_t e) { return e <= kBlock; });
      if (q.first == 0 && in_0 > 0 && in_0 < 64 &&
          static_cast<int64_t>(expected.size()) - in_0 > 1000)
        few_in_block_0 = true;
    }
    EXPECT_TRUE(few_in_block_0) << "no query has few candidates in block 0 and many after";

    // A failed read of a row, a slice or a table is an error, never a wrong
    // candidate; the next call reads the block again.
    const Query q{phrase, -1, 0, 0};
    ASSERT_EQ(set(rows, q), 1);
    const std::vector<int32_t> expected = candidates(rows);
    for (const Call kind : {Call::kSeek, Call::kRead}) {
      for (int64_t n = 1;; ++n) {
        SCOPED_TRACE("fault at call " + std::to_string(n));
        ASSERT_EQ(set(sliced, q), 1);
        std::vector<int32_t> got;
        int errors = 0;
        int64_t injected;
        {
          FileFaults faults;
          faults.fail(kind, n);
          for (int32_t c; (c = sigindex_next_candidate(sliced)) != 0;) {
            if (c < 0) {
              EXPECT_TRUE(c == SIGINDEX_ERR_READ || c == SIGINDEX_ERR_SEEK) << c;
              ++errors;
              continue;
            }
            got.push_back(c);
          }
          injected = faults.injected();
        }
        EXPECT_EQ(errors, injected);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(sigindex_slices_used(sliced), 1);
        if (injected == 0) break;
        ASSERT_LE(n, 5000);
      }
    }
    EXPECT_EQ(sigindex_close(rows), 1);
    EXPECT_EQ(sigindex_close(sliced), 1);
    EXPECT_EQ(sigindex_close(in_memory), 1);
  }
}

// The copy's checksum: CRC-32C, the same whether the processor computes it
// or the tables do, at every length and alignment, and continued in pieces.
TEST(SliceChecksum, Crc32cIsTheSameOnEveryPath) {
  const std::string check = "123456789";
  const auto *digits = reinterpret_cast<const uint8_t *>(check.data());
  EXPECT_EQ(fts_crc32c(0, digits, check.size()), 0xE3069283u);
  EXPECT_EQ(fts_crc32c_portable(0, digits, check.size()), 0xE3069283u);
  std::mt19937 rng(kSeed);
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  // Long enough for the three streams over long and short pieces, and the
  // lengths between them.
  std::vector<uint8_t> bytes(20000);
  for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
  for (size_t at = 0; at < 9; ++at) {
    for (size_t length = 0; at + length <= bytes.size(); length += 1 + length / 8) {
      SCOPED_TRACE("at " + std::to_string(at) + ", length " + std::to_string(length));
      const uint32_t whole = fts_crc32c_portable(0, bytes.data() + at, length);
      EXPECT_EQ(fts_crc32c(0, bytes.data() + at, length), whole);
      const size_t cut = length / 3;
      EXPECT_EQ(fts_crc32c(fts_crc32c(0, bytes.data() + at, cut), bytes.data() + at + cut,
                           length - cut),
                whole);
    }
  }
}

TEST_F(SlicedSignatures, MemoryFaultsAreReportedAndLeakNothing) {
  std::mt19937 rng(kSeed);
  make_index(3, 300, rng);
  const int16_t h = open_read_only();
  // Fails allocation 1, 2, ... of op in turn until op makes fewer: each
  // failure gives -2 (and, after an attach, no copy); then op succeeds.
  // Returns how many allocations op makes.
  const auto fail_each_allocation = [&](const char *what, bool attaches,
                                        const std::function<int16_t()> &op) {
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(n));
      memory_.fail(n);
      const int16_t rc = op();
      const bool hit = memory_.calls() >= n;
      memory_.clear();
      if (!hit) {
        EXPECT_EQ(rc, 1);
        return n - 1;
      }
      EXPECT_EQ(rc, SIGINDEX_ERR_MEMORY);
      if (attaches) {
        EXPECT_EQ(sigindex_slices_used(h), 0);
      }
    }
  };
  fail_each_allocation("build", false, [&] { return build(h); });
  fail_each_allocation("attach", true, [&] { return attach(h); });
  // In memory, which also allocates its map of what was checked.
  const std::vector<uint8_t> copy = testing::read_file(slices());
  const int64_t allocations = fail_each_allocation("in memory", true, [&] {
    return sigindex_slices_attach_memory(h, copy.data(), copy.size(), kIdentity.data(),
                                         static_cast<uint16_t>(kIdentity.size()));
  });
  EXPECT_GT(allocations, 0);
  EXPECT_EQ(sigindex_close(h), 1);
}

// The threads a copy is made with, for as long as the object lives.
class BuildThreads {
 public:
  explicit BuildThreads(uint32_t most) { fts_slices_set_build_threads(most); }
  ~BuildThreads() { fts_slices_set_build_threads(0); }
  BuildThreads(const BuildThreads &) = delete;
  BuildThreads &operator=(const BuildThreads &) = delete;
};

// Copies made with worker threads (the calling thread reads and writes,
// workers make the blocks) against copies made on the calling thread alone.
class ParallelSliceBuild : public SlicedSignatures {
 protected:
  // Builds the copy with at most `threads` threads: its result, and in
  // `bytes` the file and in `allocations` the allocations it made.
  int16_t build_with(int16_t h, uint32_t threads, std::vector<uint8_t> &bytes,
                     int64_t &allocations) {
    std::remove(slices().c_str());
    const BuildThreads use(threads);
    memory_.clear();
    const int16_t rc = build(h);
    allocations = memory_.calls();
    bytes = testing::file_size(slices()) >= 0 ? testing::read_file(slices())
                                              : std::vector<uint8_t>{};
    return rc;
  }
};

TEST_F(ParallelSliceBuild, TheCopyIsTheSameByteForByteWithAnyNumberOfThreads) {
  struct Case {
    int16_t size_code;  // 16, 32 or 64-byte signatures
    int32_t count;
  };
  const Case cases[] = {
      {1, kBlock},              // one block: made on the calling thread
      {1, 4 * kBlock + 999},    // five, the last short
      {2, kBlock + 1},          // two, the last of one entry
      {2, 2 * kBlock},          // two whole ones
      {2, 5 * kBlock + 64},     // six
      {3, 2 * kBlock + 500},    // three
      {3, 4 * kBlock + 1},      // five
  };
  for (const Case &c : cases) {
    const uint32_t seed = kSeed + static_cast<uint32_t>(c.count) + c.size_code;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", size code " + std::to_string(c.size_code) +
                 ", " + std::to_string(c.count) + " entries");
    std::mt19937 rng(seed);
    make_index(c.size_code, c.count, rng);
    const int16_t h = open_read_only();
    std::vector<uint8_t> alone;
    int64_t alone_allocations = 0;
    ASSERT_EQ(build_with(h, 1, alone, alone_allocations), 1);
    const uint32_t blocks = le32(alone, 32);
    ASSERT_EQ(blocks, static_cast<uint32_t>((c.count + kBlock - 1) / kBlock));
    for (const uint32_t threads : {2u, 3u, 8u, 0u}) {
      SCOPED_TRACE("at most " + std::to_string(threads) + " threads");
      std::vector<uint8_t> bytes;
      int64_t allocations = 0;
      ASSERT_EQ(build_with(h, threads, bytes, allocations), 1);
      EXPECT_TRUE(bytes == alone) << "the copies differ";
      // Workers have buffers of their own, each holding a whole block's
      // rows; a copy of one block has none.
      if (threads != 0) {
        if (blocks == 1) {
          EXPECT_EQ(allocations, alone_allocations);
        } else {
          EXPECT_GT(allocations, alone_allocations);
        }
      }
    }
    ASSERT_EQ(attach(h), 1);
    EXPECT_EQ(sigindex_close(h), 1);
  }
}

TEST_F(ParallelSliceBuild, AMemoryFailureForAWorkerLeavesNoCopyAndLeaksNothing) {
  std::mt19937 rng(kSeed);
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  make_index(2, 3 * kBlock + 7, rng);
  const int16_t h = open_read_only();
  std::vector<uint8_t> alone;
  int64_t alone_allocations = 0;
  ASSERT_EQ(build_with(h, 1, alone, alone_allocations), 1);
  const BuildThreads use(3);
  const int64_t live = memory_.stats().live_blocks;
  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    std::remove(slices().c_str());
    memory_.fail(n);
    const int16_t b = build(h);
    const bool hit = memory_.calls() >= n;
    memory_.clear();
    EXPECT_EQ(memory_.stats().live_blocks, live);
    if (!hit) {
      ASSERT_EQ(b, 1);
      EXPECT_TRUE(testing::read_file(slices()) == alone);
      break;
    }
    ASSERT_EQ(b, SIGINDEX_ERR_MEMORY);
    EXPECT_NE(attach(h), 1);
    EXPECT_EQ(sigindex_slices_used(h), 0);
  }
  // Past the calling thread's buffers: the workers' failed too.
  EXPECT_GT(n, alone_allocations + 1);
  EXPECT_EQ(sigindex_close(h), 1);
}

TEST_F(ParallelSliceBuild, AFileFaultGivesTheResultOfOneThreadAndNoUsableCopy) {
  std::mt19937 rng(kSeed);
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  make_index(1, 4 * kBlock + 33, rng);
  const int16_t h = open_read_only();
  // The calls of each kind a whole copy makes.
  int64_t made[testing::kCallKinds] = {};
  {
    const BuildThreads use(1);
    FileFaults faults;
    ASSERT_EQ(build(h), 1);
    for (int kind = 0; kind < testing::kCallKinds; ++kind)
      made[kind] = faults.calls(static_cast<Call>(kind));
  }
  enum class Fault { kFail, kDiskFull };
  struct Case {
    Fault fault;
    Call kind;
  };
  const Case cases[] = {{Fault::kFail, Call::kRead},  {Fault::kFail, Call::kWrite},
                        {Fault::kFail, Call::kSeek},  {Fault::kDiskFull, Call::kWrite},
                        {Fault::kFail, Call::kSync}, {Fault::kFail, Call::kOpen}};
  for (const Case &c : cases) {
    const int64_t calls = made[static_cast<int>(c.kind)];
    ASSERT_GT(calls, 0);
    for (const int64_t n : {int64_t{1}, int64_t{2}, calls / 4, calls / 2, calls - 1, calls}) {
      if (n < 1 || n > calls) continue;
      SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(c.kind)) +
                   (c.fault == Fault::kDiskFull ? ", disk full " : ", fault ") + "at call " +
                   std::to_string(n) + " of " + std::to_string(calls));
      int16_t result[2];
      for (const uint32_t threads : {1u, 4u}) {
        std::remove(slices().c_str());
        const BuildThreads use(threads);
        int16_t &rc = result[threads == 1 ? 0 : 1];
        {
          FileFaults faults;
          if (c.fault == Fault::kDiskFull) {
            faults.short_write(n, true);  // the disk is full from then on
          } else {
            faults.fail(c.kind, n);
          }
          rc = build(h);
          EXPECT_GE(faults.injected(), 1);
        }
        // A full disk lets the writes over what is written already (the
        // directory's last entry, the header) succeed.
        if (c.fault == Fault::kFail) {
          EXPECT_LT(rc, 0);
        }
        const int16_t a = attach(h);
        // Only a commit that failed after the copy was whole leaves one.
        if (rc < 0 && c.kind != Call::kSync) {
          EXPECT_NE(a, 1);
        }
      }
      EXPECT_EQ(result[1], result[0]);
    }
  }
  EXPECT_EQ(sigindex_close(h), 1);
}

}  // namespace
}  // namespace sigindex
