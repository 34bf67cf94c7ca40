// The gram filter: an entry whose record holds a query is never left out
// (every key setting, UTF-8 and control bytes, deleted records), a triple no
// record holds leaves nothing, and a filter that is stale, damaged or cut
// short is never used.
#include "cli/index/gram_filter.h"
#include "cli/index/gram_filter_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// A list whose checksums are right but whose entries are not a list of
// entries (one repeated, one beyond the entry count, the last number cut off)
// is damage, as a failed checksum is: the query that reads it, and every
// later one, is left to the scan.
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
  const size_t lists_at = kGramHeaderSize + 8 * size_t{dictionary} + 4;

  // A piece of a record (three bytes of its signature form) with a bucket
  // listed with at least two entries: where its list's first and second
  // numbers lie in the file, and the first entry.
  std::string piece;
  size_t second = 0, end = 0;
  uint32_t first_entry = 0;
  for (size_t r = 0; r < texts.size() && piece.empty(); ++r) {
    const std::string form = signature_form(texts[r], true);
    for (size_t at = 0; at + 3 <= form.size() && piece.empty(); ++at) {
      const std::string candidate = form.substr(at, 3);
      for (const uint32_t bucket : gram_buckets_of(candidate, keys)) {
        for (uint32_t i = 0; i < dictionary && piece.empty(); ++i) {
          const uint8_t *entry = g + kGramHeaderSize + 8 * size_t{i};
          if (get_le32(entry) != bucket) continue;  // another bucket, or a common one
          const size_t from = lists_at + (i == 0 ? 0 : get_le32(entry - 4));
          const size_t to = lists_at + get_le32(entry + 4);
          uint32_t value = 0;
          size_t next = from;
          for (int shift = 0; next < to; shift += 7) {
            value |= static_cast<uint32_t>(g[next] & 0x7F) << shift;
            if ((g[next++] & 0x80) == 0) break;
          }
          if (next < to) {
            piece = candidate;
            second = next;
            end = to;
            first_entry = value;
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
      {"an entry repeated",
       [&](std::string &f) {
         // The second number, as long as it was, made 0.
         size_t at = second;
         for (; static_cast<uint8_t>(f[at]) & 0x80; ++at) f[at] = static_cast<char>(0x80);
         f[at] = 0;
       }},
      {"entries beyond the entry count", [&](std::string &f) {
         put_le32(reinterpret_cast<uint8_t *>(f.data()) + 16, first_entry);
       }},
      {"the last number cut off", [&](std::string &f) { f[end - 1] = static_cast<char>(f[end - 1] | 0x80); }},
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

}  // namespace
}  // namespace sigindex::cli
