// The gram filter: an entry whose record holds a query is never left out
// (every key setting, UTF-8 and control bytes, deleted records), a triple no
// record holds leaves nothing, and a filter that is stale, damaged or cut
// short is never used.
#include "cli/index/gram_filter.h"
#include "cli/index/gram_filter_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/index/gram_format.h"
#include "cli/index/signature_form.h"
#include "engine/byte_order.h"

namespace sigindex::cli {
namespace {

class VectorRecords final : public RecordReader {
 public:
  VectorRecords(std::vector<std::string> texts, std::vector<bool> deleted)
      : texts_(std::move(texts)), deleted_(std::move(deleted)) {}
  uint64_t count() const override { return texts_.size(); }
  std::string text(uint64_t n) override { return texts_[n - 1]; }
  bool deleted(uint64_t n) override { return deleted_[n - 1]; }
  std::vector<std::pair<std::string, std::string>> fields(uint64_t) override { return {}; }

 private:
  std::vector<std::string> texts_;
  std::vector<bool> deleted_;
};

// Records that other threads may read as well, all of them counting their
// readings together: after `after` readings of texts (the first reading of
// a filter's writer), record `changed` reads as `becomes`.
class SharedRecords final : public RecordReader {
 public:
  struct State {
    std::vector<std::string> texts;
    bool threads = true;
    uint64_t after = 0;
    uint64_t changed = 0;
    std::string becomes;
    std::atomic<uint64_t> readings{0};
  };
  explicit SharedRecords(std::shared_ptr<State> state) : state_(std::move(state)) {}
  uint64_t count() const override { return state_->texts.size(); }
  std::string text(uint64_t n) override {
    const uint64_t reading = ++state_->readings;
    if (n == state_->changed && reading > state_->after) return state_->becomes;
    return state_->texts[n - 1];
  }
  bool deleted(uint64_t) override { return false; }
  std::vector<std::pair<std::string, std::string>> fields(uint64_t) override { return {}; }
  std::unique_ptr<RecordReader> reader_for_another_thread() const override {
    if (!state_->threads) return nullptr;
    return std::make_unique<SharedRecords>(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

// Records of skewed letters, so that some pairs and triples are rare and
// some common, with blanks, punctuation, multi-byte letters and now and
// then a control or zero byte.
std::string random_record(std::mt19937 &rng) {
  static const std::vector<std::string> pieces = {
      "a", "e", "i", "o", "n", "s", "t", "r", "h", "l", "m", "y", "q", "z", "x", "J", "K", "W",
      " ", " ", " ", ",", ".", "1", "8", "é", "É", "ß", "Σ", "ς", "中", "文", "\x01", "\xff"};
  std::string out;
  const int length = 4 + static_cast<int>(rng() % 40);
  for (int i = 0; i < length; ++i) {
    // Low indexes far more often: a skewed frequency.
    const size_t r = rng() % pieces.size();
    out += pieces[std::min(r, static_cast<size_t>(rng() % pieces.size()))];
  }
  if (rng() % 50 == 0) out += std::string(1, '\0') + "zqx";
  return out;
}

class GramFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gram-filter-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/i.sigx.grams";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  void write(VectorRecords &records, const GramKeys &keys, const std::string &identity) {
    put_gram_filter_in_place(write_gram_filter(records, keys, identity, path_), path_);
    ASSERT_TRUE(path_exists(path_));
  }

  std::string bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void rewrite(const std::string &content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }

  std::string folder_;
  std::string path_;
};

struct KeyCase {
  bool fold_case;
  uint16_t char_mode;
};

TEST_F(GramFilterTest, NeverLeavesOutAnEntryThatHoldsTheQuery) {
  for (const KeyCase c : {KeyCase{true, 2}, KeyCase{false, 2}, KeyCase{true, 1}, KeyCase{false, 1}}) {
    SCOPED_TRACE(testing::Message() << "fold " << c.fold_case << ", mode " << c.char_mode);
    const uint32_t seed = 20261220 + c.char_mode * 2 + (c.fold_case ? 1 : 0);
    std::mt19937 rng(seed);
    const int n = 3000;
    std::vector<std::string> texts;
    std::vector<bool> deleted;
    for (int i = 0; i < n; ++i) {
      texts.push_back(random_record(rng));
      deleted.push_back(rng() % 40 == 0);
    }
    VectorRecords records(texts, deleted);
    const GramKeys keys{c.fold_case, c.char_mode};
    write(records, keys, "state 1");
    std::string reason;
    const auto filter = GramFilter::open(path_, keys, "state 1", &reason);
    ASSERT_NE(filter, nullptr) << reason;

    std::vector<std::string> forms;
    for (const std::string &t : texts) {
      const std::string f = signature_form(t, c.fold_case);
      forms.push_back(f.substr(0, f.find('\0')));  // the engine sees a text up to its zero byte
    }
    size_t narrowed = 0;
    for (int q = 0; q < 600; ++q) {
      // A piece of a record's form (what the search's engine query is),
      // or, one time in four, of two records' forms joined: mostly held by none.
      const std::string &from = forms[rng() % n];
      if (from.empty()) continue;
      const size_t at = rng() % from.size();
      std::string query = from.substr(at, 1 + rng() % 8);
      if (q % 4 == 0) query += forms[rng() % n].substr(0, 3);
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", query '" << query << "'");
      const auto got = filter->entries_for(query);
      if (!got) continue;  // the filter says nothing: the scan's candidates stand
      ASSERT_TRUE(std::is_sorted(got->begin(), got->end()));
      ASSERT_EQ(std::adjacent_find(got->begin(), got->end()), got->end());
      const std::set<int32_t> left(got->begin(), got->end());
      for (int e = 1; e <= n; ++e) {
        if (deleted[e - 1] || forms[e - 1].find(query) == std::string::npos) continue;
        ASSERT_TRUE(left.count(e)) << "entry " << e << " holds the query: '" << forms[e - 1] << "'";
      }
      for (const int32_t e : *got) ASSERT_FALSE(deleted[e - 1]) << "deleted entry " << e;
      if (got->size() < static_cast<size_t>(n) / 10) ++narrowed;
    }
    // Filtering at all: many queries of rare pieces are left to few entries.
    EXPECT_GT(narrowed, 100u);
    // Letters no record has: no entry at all (not "nothing known").
    const auto none = filter->entries_for(c.fold_case ? "vvvbbb" : "VVVBBB");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // A query with no pair (one letter, blanks only) says nothing.
    EXPECT_FALSE(filter->entries_for("a").has_value());
    EXPECT_FALSE(filter->entries_for("a b c").has_value());
  }
}

TEST_F(GramFilterTest, AStaleDamagedOrCutFilterIsNeverUsed) {
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back(random_record(rng));
  VectorRecords records(texts, std::vector<bool>(texts.size(), false));
  const GramKeys keys{true, 2};
  write(records, keys, "state 1");
  const std::string good = bytes();
  const uint32_t dictionary = get_le32(reinterpret_cast<const uint8_t *>(good.data()) + 28);
  const size_t lists_at = kGramHeaderSize + 8 * size_t{dictionary} + 4;

  struct Case {
    const char *what;
    std::string content;
    GramKeys keys;
    const char *identity;
    const char *reason;
  };
  const auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x10);
    return s;
  };
  const std::vector<Case> cases = {
      {"another identity", good, keys, "state 2", "another state"},
      {"other keys", good, GramKeys{false, 2}, "state 1", "another state"},
      {"a header byte", flipped(30), keys, "state 1", "damaged"},
      {"an identity byte", flipped(44), keys, "state 1", "damaged"},
      {"a dictionary byte", flipped(kGramHeaderSize + 8 * (dictionary / 2) + 5), keys, "state 1",
       "damaged"},
      {"cut short", good.substr(0, good.size() - 1), keys, "state 1", "damaged"},
      {"a byte too many", good + "x", keys, "state 1", "damaged"},
      {"only a header", good.substr(0, kGramHeaderSize), keys, "state 1", "damaged"},
      {"empty", "", keys, "state 1", "damaged"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rewrite(c.content);
    std::string reason;
    EXPECT_EQ(GramFilter::open(path_, c.keys, c.identity, &reason), nullptr);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  rewrite(good);
  std::string reason;
  EXPECT_NE(GramFilter::open(path_, keys, "state 1", &reason), nullptr) << reason;
  std::remove(path_.c_str());
  EXPECT_EQ(GramFilter::open(path_, keys, "state 1", &reason), nullptr);
  EXPECT_NE(reason.find("no gram filter"), std::string::npos) << reason;

  // A damaged list is found when a query reads it: that query and every
  // later one are left to the scan.
  ASSERT_GT(good.size(), lists_at + 64);
  std::string damaged = good;
  for (size_t at = lists_at; at + 4 < good.size(); at += kGramChunk) damaged[at + 1] ^= 0x55;
  rewrite(damaged);
  const auto filter = GramFilter::open(path_, keys, "state 1", &reason);
  ASSERT_NE(filter, nullptr) << reason;
  bool refused = false;
  for (int q = 0; q < 2000 && !refused; ++q) {
    const std::string &t = texts[rng() % texts.size()];
    const std::string form = signature_form(t, true);
    if (form.size() < 3) continue;
    refused = !filter->entries_for(form.substr(rng() % (form.size() - 2), 3)).has_value() &&
              filter->damaged();
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(filter->damaged());
  EXPECT_FALSE(filter->entries_for("vvvbbb").has_value());

  // Cut short after it was opened (another process truncating it in place):
  // a short read, and the filter says nothing; no fault ends the process.
  rewrite(good);
  const auto opened = GramFilter::open(path_, keys, "state 1", &reason);
  ASSERT_NE(opened, nullptr) << reason;
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(lists_at + 10)), 0);
  bool cut = false;
  for (int q = 0; q < 2000 && !cut; ++q) {
    const std::string form = signature_form(texts[rng() % texts.size()], true);
    if (form.size() < 3) continue;
    cut = !opened->entries_for(form.substr(rng() % (form.size() - 2), 3)).has_value() &&
          opened->damaged();
  }
  EXPECT_TRUE(cut);
}


// Puts right the header's, the dictionary's and every chunk's checksum of a
// filter, so that a changed list reaches the checks of its entries.
void put_checksums_right(std::string &file) {
  auto *f = reinterpret_cast<uint8_t *>(file.data());
  put_le32(f + 508, fts_crc32c(0, f, 508));
  const uint32_t header_crc = get_le32(f + 508);
  const size_t dictionary_bytes = 8 * size_t{get_le32(f + 28)};
  const size_t list_bytes = get_le32(f + 32);
  put_le32(f + kGramHeaderSize + dictionary_bytes,
           grams::crc_with_header(header_crc, f + kGramHeaderSize, dictionary_bytes));
  const size_t lists_at = kGramHeaderSize + dictionary_bytes + 4;
  for (size_t at = 0, chunk = 0; at < list_bytes; at += kGramChunk, ++chunk) {
    const size_t length = std::min<size_t>(kGramChunk, list_bytes - at);
    put_le32(f + lists_at + list_bytes + 4 * chunk,
             grams::chunk_crc(header_crc, static_cast<uint32_t>(chunk), f + lists_at + at, length));
  }
}

// A list of a written filter whose checksums are right but whose bytes are
// not a list of entries (its count 0, entries beyond the entry count, an
// entry's high bit cleared) is damage, as a failed checksum is: the query
// that reads it, and every later one, is left to the scan.
TEST_F(GramFilterTest, AListThatIsNoListOfEntriesIsDamage) {
  const uint32_t seed = 20261223;
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) texts.push_back(random_record(rng));
  VectorRecords records(texts, std::vector<bool>(texts.size(), false));
  const GramKeys keys{true, 2};
  write(records, keys, "state 1");
  const std::string good = bytes();
  const auto *g = reinterpret_cast<const uint8_t *>(good.data());
  const uint32_t dictionary = get_le32(g + 28);
  const auto entries = static_cast<int32_t>(get_le32(g + 16));
  const size_t lists_at = kGramHeaderSize + 8 * size_t{dictionary} + 4;

  // A piece of a record (three bytes of its signature form) with a bucket
  // listed with at least two entries: where its list lies in the file, and
  // its first entry.
  std::string piece;
  size_t from = 0, to = 0;
  int32_t first_entry = 0;
  for (size_t r = 0; r < texts.size() && piece.empty(); ++r) {
    const std::string form = signature_form(texts[r], true);
    for (size_t at = 0; at + 3 <= form.size() && piece.empty(); ++at) {
      const std::string candidate = form.substr(at, 3);
      for (const uint32_t bucket : gram_buckets_of(candidate, keys)) {
        for (uint32_t i = 0; i < dictionary && piece.empty(); ++i) {
          const uint8_t *entry = g + kGramHeaderSize + 8 * size_t{i};
          if (get_le32(entry) != bucket) continue;  // another bucket, or a common one
          const size_t begin = lists_at + (i == 0 ? 0 : get_le32(entry - 4));
          const size_t end = lists_at + get_le32(entry + 4);
          std::vector<int32_t> list;
          ASSERT_TRUE(grams::get_list(g + begin, end - begin, entries, list));
          if (list.size() >= 2 && list.size() < 128) {
            piece = candidate;
            from = begin;
            to = end;
            first_entry = list[0];
          }
        }
      }
    }
  }
  ASSERT_FALSE(piece.empty()) << "seed " << seed << ": no listed bucket";
  std::string reason;
  {
    rewrite(good);
    const auto filter = GramFilter::open(path_, keys, "state 1", &reason);
    ASSERT_NE(filter, nullptr) << reason;
    const auto listed = filter->entries_for(piece);
    ASSERT_TRUE(listed.has_value());
    ASSERT_GE(listed->size(), 2u);
  }

  struct Case {
    const char *what;
    std::function<void(std::string &)> change;
  };
  const std::vector<Case> cases = {
      {"a count of 0", [&](std::string &f) { f[from] = 0; }},
      {"entries beyond the entry count",
       [&](std::string &f) {
         put_le32(reinterpret_cast<uint8_t *>(f.data()) + 16, static_cast<uint32_t>(first_entry));
       }},
      {"the first entry's high bit cleared",
       [&](std::string &f) {
         // The high part ends the list; its first set bit is the first entry's.
         const uint64_t n = static_cast<uint8_t>(f[from]);
         const uint32_t l = grams::list_low_bits(n, static_cast<uint64_t>(entries));
         const size_t high = from + 1 + (n * l + 7) / 8;
         size_t at = high;
         while (at < to && f[at] == 0) ++at;
         ASSERT_LT(at, to);
         const auto byte = static_cast<uint8_t>(f[at]);
         f[at] = static_cast<char>(byte & (byte - 1));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed << ", piece " << piece);
    std::string changed = good;
    c.change(changed);
    put_checksums_right(changed);
    rewrite(changed);
    const auto filter = GramFilter::open(path_, keys, "state 1", &reason);
    ASSERT_NE(filter, nullptr) << reason;
    EXPECT_FALSE(filter->entries_for(piece).has_value());
    EXPECT_TRUE(filter->damaged());
    EXPECT_FALSE(filter->entries_for("vvvbbb").has_value());
  }
}

// A filter of `entries` entries whose listed buckets are those of lists
// (bucket, list bytes), written as the writer writes one.
std::string filter_of_lists(int32_t entries, std::vector<std::pair<uint32_t, std::string>> lists,
                            const GramKeys &keys, const std::string &identity) {
  std::sort(lists.begin(), lists.end());
  std::string dictionary, bytes;
  for (const auto &[bucket, list] : lists) {
    bytes += list;
    uint8_t entry[8];
    put_le32(entry, bucket);
    put_le32(entry + 4, static_cast<uint32_t>(bytes.size()));
    dictionary.append(reinterpret_cast<const char *>(entry), 8);
  }
  std::string file(kGramHeaderSize, '\0');
  auto *h = reinterpret_cast<uint8_t *>(file.data());
  std::memcpy(h, grams::kMagic, sizeof grams::kMagic);
  put_le32(h + 8, grams::kVersion);
  put_le32(h + 12, kGramHeaderSize);
  put_le32(h + 16, static_cast<uint32_t>(entries));
  put_le16(h + 20, keys.fold_case ? 1 : 0);
  put_le16(h + 22, keys.char_mode);
  put_le32(h + 24, kGramBucketBits);
  put_le32(h + 28, static_cast<uint32_t>(lists.size()));
  put_le32(h + 32, static_cast<uint32_t>(bytes.size()));
  put_le32(h + 36, kGramChunk);
  put_le16(h + 40, static_cast<uint16_t>(identity.size()));
  std::memcpy(h + 42, identity.data(), identity.size());
  file += dictionary + std::string(4, '\0') + bytes;
  file += std::string(4 * ((bytes.size() + kGramChunk - 1) / kGramChunk), '\0');
  put_checksums_right(file);
  return file;
}

// The single bucket of a query of one pair.
uint32_t bucket_of_pair(const char *pair, const GramKeys &keys) {
  const std::vector<uint32_t> buckets = gram_buckets_of(pair, keys);
  EXPECT_EQ(buckets.size(), 1u) << pair;
  return buckets.empty() ? 0 : buckets[0];
}

// n distinct entries of 1 to entries, ascending, chosen at random.
std::vector<uint32_t> random_entries(std::mt19937 &rng, uint32_t n, uint32_t entries) {
  std::vector<uint32_t> out;
  uint32_t left = n;
  for (uint32_t v = 1; v <= entries && left > 0; ++v) {
    if (rng() % (entries - v + 1) < left) {
      out.push_back(v);
      --left;
    }
  }
  return out;
}

std::string list_bytes(const std::vector<uint32_t> &values, uint32_t entries) {
  std::vector<unsigned char> out;
  grams::put_list(out, values.data(), values.size(), entries);
  return std::string(out.begin(), out.end());
}

// Lists of every density, over entry counts at and beside powers of two,
// written and read back, alone (from bytes of exactly the list's length)
// and in a filter behind another list that pushes them off a chunk's start.
TEST_F(GramFilterTest, ListsOfEveryDensityReadBackAsWritten) {
  const uint32_t seed = 20261224;
  std::mt19937 rng(seed);
  const GramKeys keys{true, 2};
  uint32_t tested = bucket_of_pair("qz", keys);
  uint32_t filler = bucket_of_pair("xj", keys);
  ASSERT_NE(tested, filler);
  const char *tested_query = tested > filler ? "qz" : "xj";
  const char *filler_query = tested > filler ? "xj" : "qz";
  if (tested < filler) std::swap(tested, filler);  // the filler's list comes first
  for (const uint32_t entries : {1u, 2u, 3u, 7u, 8u, 9u, 127u, 128u, 129u, 4095u, 4096u, 4097u,
                                 65535u, 65536u, 65537u, 999983u}) {
    std::set<uint32_t> counts = {1, 2, std::max(1u, entries / 2), entries, entries - entries / 64,
                                 std::max(1u, entries / 64), 1 + static_cast<uint32_t>(rng() % entries)};
    counts.erase(counts.upper_bound(entries), counts.end());
    for (const uint32_t n : counts) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << n << " of " << entries);
      const std::vector<uint32_t> values = random_entries(rng, n, entries);
      ASSERT_EQ(values.size(), n);
      const std::string bytes = list_bytes(values, entries);
      ASSERT_EQ(bytes.size(), grams::list_bytes_for(n, entries));
      const std::vector<int32_t> expected(values.begin(), values.end());
      const std::vector<unsigned char> alone(bytes.begin(), bytes.end());
      std::vector<int32_t> got;
      ASSERT_TRUE(grams::get_list(alone.data(), alone.size(), static_cast<int32_t>(entries), got));
      ASSERT_EQ(got, expected);

      const std::vector<uint32_t> before = random_entries(rng, std::min(entries, 7000u), entries);
      rewrite(filter_of_lists(static_cast<int32_t>(entries),
                              {{filler, list_bytes(before, entries)}, {tested, bytes}}, keys, "s"));
      std::string reason;
      const auto filter = GramFilter::open(path_, keys, "s", &reason);
      ASSERT_NE(filter, nullptr) << reason;
      EXPECT_EQ(filter->entries_for(tested_query), expected);
      EXPECT_EQ(filter->entries_for(filler_query),
                std::vector<int32_t>(before.begin(), before.end()));
      EXPECT_FALSE(filter->damaged());
    }
  }
}

// A list whose checksums are right but whose Elias-Fano code is not one of
// ascending entries within the entry count: never read as a list, and the
// filter that holds it says nothing from the query that reads it on.
TEST_F(GramFilterTest, AListWhoseCodeIsWrongIsDamage) {
  const uint32_t seed = 20261225;
  std::mt19937 rng(seed);
  const GramKeys keys{true, 2};
  const uint32_t entries = 1000;
  // 43 entries: 4 low bits each, the last of their 22 bytes half padding;
  // 100 and 101 share their high part; the last, 992, has its bit in the
  // high part's last byte but one, so that the last byte is 0 (its bits 104
  // and 105, of which 105 can be set by no list).
  std::set<uint32_t> chosen = {100, 101, 992};
  while (chosen.size() < 43) chosen.insert(2 + static_cast<uint32_t>(rng() % 990));
  const std::vector<uint32_t> values(chosen.begin(), chosen.end());
  const uint64_t n = values.size();
  const uint32_t l = grams::list_low_bits(n, entries);
  ASSERT_EQ(l, 4u);
  const size_t low_at = 1;
  const size_t high_at = low_at + (n * l + 7) / 8;
  const uint64_t high_bits = n + ((entries - 1) >> l) + 1;
  const auto index_of = [&](uint32_t v) {
    return static_cast<size_t>(std::find(values.begin(), values.end(), v) - values.begin());
  };
  const auto low_of = [&](const std::string &f, size_t i) {
    return (static_cast<uint8_t>(f[low_at + i * l / 8]) >> (i * l % 8)) & 0xF;
  };
  const auto set_low = [&](std::string &f, size_t i, unsigned low) {
    auto &byte = reinterpret_cast<uint8_t &>(f[low_at + i * l / 8]);
    byte = static_cast<uint8_t>((byte & ~(0xF << (i * l % 8))) | low << (i * l % 8));
  };
  const auto flip_high = [&](std::string &f, uint64_t bit) {
    f[high_at + bit / 8] = static_cast<char>(f[high_at + bit / 8] ^ (1 << (bit % 8)));
  };
  const auto high_bit_of = [&](size_t i) { return ((values[i] - 1) >> l) + i; };
  const std::string good = list_bytes(values, entries);
  ASSERT_EQ(good.size(), high_at + (high_bits + 7) / 8);
  ASSERT_EQ(high_bits, 106u);
  ASSERT_EQ(high_bit_of(n - 1), 103u);

  struct Case {
    const char *what;
    std::function<void(std::string &)> change;
  };
  const std::vector<Case> cases = {
      {"an entry's high bit missing", [&](std::string &f) { flip_high(f, high_bit_of(5)); }},
      {"the last entry's high bit missing",
       [&](std::string &f) { flip_high(f, high_bit_of(n - 1)); }},
      {"a high bit too many",
       [&](std::string &f) {
         uint64_t bit = 0;
         for (size_t i = 0; i < n && high_bit_of(i) == bit; ++i) ++bit;
         flip_high(f, bit);
       }},
      {"a high bit after the last entry's",
       [&](std::string &f) { flip_high(f, high_bit_of(n - 1) + 2); }},
      {"an entry beyond the entry count (the last one's high bit moved up)",
       [&](std::string &f) {
         flip_high(f, high_bit_of(n - 1));
         flip_high(f, high_bits - 1);
       }},
      {"two entries equal",
       [&](std::string &f) { set_low(f, index_of(101), low_of(f, index_of(100))); }},
      {"two entries out of order",
       [&](std::string &f) {
         const unsigned a = low_of(f, index_of(100));
         set_low(f, index_of(100), low_of(f, index_of(101)));
         set_low(f, index_of(101), a);
       }},
      {"a padding bit of the low part set",
       [&](std::string &f) { f[high_at - 1] = static_cast<char>(f[high_at - 1] | 0x80); }},
      {"a byte short", [&](std::string &f) { f.pop_back(); }},
      {"a byte too many", [&](std::string &f) { f.push_back('\0'); }},
      {"a count of 0", [&](std::string &f) { f[0] = 0; }},
      {"a count of one more", [&](std::string &f) { f[0] = static_cast<char>(n + 1); }},
      {"a count of one less", [&](std::string &f) { f[0] = static_cast<char>(n - 1); }},
      {"the count in two bytes, the last (zero) byte left out",
       [&](std::string &f) {
         ASSERT_EQ(f.back(), '\0');
         f[0] = static_cast<char>(n | 0x80);
         f.insert(1, 1, '\0');
         f.pop_back();
       }},
  };
  const uint32_t other = bucket_of_pair("xj", keys);
  const std::vector<uint32_t> other_list = {3, 500, 999};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
    std::string changed = good;
    c.change(changed);
    ASSERT_NE(changed, good);
    const std::vector<unsigned char> alone(changed.begin(), changed.end());
    std::vector<int32_t> got;
    EXPECT_FALSE(grams::get_list(alone.data(), alone.size(), entries, got));

    rewrite(filter_of_lists(entries,
                            {{bucket_of_pair("qz", keys), changed},
                             {other, list_bytes(other_list, entries)}},
                            keys, "s"));
    std::string reason;
    const auto filter = GramFilter::open(path_, keys, "s", &reason);
    ASSERT_NE(filter, nullptr) << reason;
    EXPECT_FALSE(filter->entries_for("qz").has_value());
    EXPECT_TRUE(filter->damaged());
    EXPECT_FALSE(filter->entries_for("xj").has_value());
  }
  // Unchanged, the same list reads back.
  const std::vector<unsigned char> alone(good.begin(), good.end());
  std::vector<int32_t> got;
  ASSERT_TRUE(grams::get_list(alone.data(), alone.size(), entries, got));
  EXPECT_EQ(got, std::vector<int32_t>(values.begin(), values.end()));
}

// On a fixed corpus the lists take fewer bytes than the same lists as
// LEB128 differences (the encoding before): a check of the code, not a
// measure of it.
TEST_F(GramFilterTest, ListsTakeLessThanTheirDifferences) {
  const uint32_t seed = 20261226;
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < 30000; ++i) texts.push_back(random_record(rng));
  VectorRecords records(texts, std::vector<bool>(texts.size(), false));
  write(records, GramKeys{true, 2}, "state 1");
  const std::string file = bytes();
  const auto *f = reinterpret_cast<const uint8_t *>(file.data());
  const uint32_t dictionary = get_le32(f + 28);
  const uint64_t list_bytes = get_le32(f + 32);
  const auto entries = static_cast<int32_t>(get_le32(f + 16));
  const size_t lists_at = kGramHeaderSize + 8 * size_t{dictionary} + 4;
  uint64_t differences = 0;
  uint64_t listed = 0;
  uint32_t begin = 0;
  for (uint32_t i = 0; i < dictionary; ++i) {
    const uint32_t end = get_le32(f + kGramHeaderSize + 8 * size_t{i} + 4);
    if ((get_le32(f + kGramHeaderSize + 8 * size_t{i}) & grams::kCommonBit) == 0) {
      std::vector<int32_t> list;
      ASSERT_TRUE(grams::get_list(f + lists_at + begin, end - begin, entries, list));
      int32_t previous = 0;
      for (const int32_t e : list) {
        differences += grams::leb128_bytes(static_cast<uint64_t>(e - previous));
        previous = e;
      }
      ++listed;
    }
    begin = end;
  }
  ASSERT_GT(listed, 1000u) << "seed " << seed;
  EXPECT_LT(list_bytes, differences) << "seed " << seed << ", " << listed << " lists";
}

// The writer's threads each take a range of the records; the filter is the
// same, byte for byte, as one thread makes.
TEST_F(GramFilterTest, ThreadsMakeTheFilterOneThreadMakes) {
  const uint32_t seed = 20261221;
  std::mt19937 rng(seed);
  auto state = std::make_shared<SharedRecords::State>();
  // Enough records for several threads (each takes at least 65,536).
  for (int i = 0; i < 300000; ++i) state->texts.push_back(random_record(rng));
  std::string by_threads, by_one;
  {
    SharedRecords records(state);
    put_gram_filter_in_place(write_gram_filter(records, GramKeys{true, 2}, "state 1", path_),
                             path_);
    by_threads = bytes();
  }
  ASSERT_GE(state->readings.load(), 2 * state->texts.size());
  state->threads = false;
  {
    SharedRecords records(state);
    put_gram_filter_in_place(write_gram_filter(records, GramKeys{true, 2}, "state 1", path_),
                             path_);
    by_one = bytes();
  }
  ASSERT_GT(by_one.size(), size_t{kGramHeaderSize});
  EXPECT_TRUE(by_threads == by_one) << "seed " << seed << ": " << by_threads.size() << " against "
                                    << by_one.size() << " bytes";
}

// A record that reads otherwise the second time (the source changed while
// the filter was made) fails the filter, whether the record now holds a
// rare gram more, one less, or one rare gram for another (as many grams
// listed in all as before).
TEST_F(GramFilterTest, RecordsThatChangeBetweenReadingsFailTheFilter) {
  struct Case {
    const char *what;
    const char *becomes;
  };
  const Case cases[] = {
      {"gains a rare triple", "common words here zqv jxk"},
      {"loses a rare triple", "common words here"},
      {"trades one rare triple for another", "common words here wkq"},
  };
  for (const bool threads : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (threads ? ", on threads" : ", one thread"));
      auto state = std::make_shared<SharedRecords::State>();
      const int n = threads ? 200000 : 2000;
      for (int i = 1; i <= n; ++i) {
        state->texts.push_back("common words here " + std::to_string(i % 97));
      }
      state->texts[n / 2 - 1] = "common words here zqv";
      state->texts[n - 1] = "common words here wkq";
      state->threads = threads;
      state->after = n;
      state->changed = n / 2;
      state->becomes = c.becomes;
      SharedRecords records(state);
      EXPECT_THROW(write_gram_filter(records, GramKeys{true, 2}, "state 1", path_), Failure);
    }
  }
}

}  // namespace
}  // namespace sigindex::cli
