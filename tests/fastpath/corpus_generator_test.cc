// The corpus generator: the same seed gives the same records, the records
// have the promised shape, and the dBase form holds the same fields.
#include <gtest/gtest.h>
#include <shapefil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/corpus/dbf_writer.h"
#include "bench/corpus/random_source.h"
#include "bench/corpus/record_generator.h"
#include "bench/corpus/skewed_choice.h"

namespace sigindex::corpus {
namespace {

// Both generators and the writer tests start from this one seed, and most failure messages print
// it, so a failing run can be repeated exactly. The pinned test uses seed 1 instead, so changing
// this value leaves its literals valid.
constexpr uint64_t kSeed = 20240601;

// Generators a and b share a seed and must agree draw by draw, while c starts one seed higher to
// show that neighbouring seeds give different streams. The bound checks then carry on with a, from
// wherever the first loop left it.
TEST(RandomSource, SameSeedSameStreamAndBoundsHold) {
  RandomSource a(kSeed);
  RandomSource b(kSeed);
  RandomSource c(kSeed + 1);
  int differ = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t x = a.next();
    ASSERT_EQ(x, b.next()) << "seed " << kSeed << " draw " << i;
    // The comparison adds 1 for each differing draw. c is advanced on every pass, so all three
    // generators stay at the same position.
    differ += x != c.next();
  }
  EXPECT_GT(differ, 990);
  // The bounds include both extremes: with 1 the only legal result is 0, and 4000000000 is above
  // the largest signed 32-bit value, so a signed computation would show up here.
  for (uint32_t bound : {1u, 2u, 7u, 100u, 4000000000u}) {
    for (int i = 0; i < 2000; ++i) ASSERT_LT(a.below(bound), bound) << "bound " << bound;
  }
  // Both ends of the range are legal results, so seven values from -3 to 3 may come back.
  for (int i = 0; i < 2000; ++i) {
    const int32_t v = a.between(-3, 3);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
  }
}

// The generator's stream is part of its interface: samples made with it are
// shipped, and the benchmarks print figures for a seed. These lines pin the
// first records of seed 1; a change to the generator must change them on
// purpose, and every shipped sample with them.
TEST(RecordGenerator, FirstRecordsOfSeedOneArePinned) {
  const std::vector<std::string> lines = generate_records(3, 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "ALLEN, Harriet Keziah Edith | Banns | 3 Nov 1897 | St Mary, Bolton, Lancashire | "
            "Parish register p. 120");
  EXPECT_EQ(lines[1],
            "WOOD, Jane | Marriage | 12 Jun 1908 | All Saints, Keighley, Yorkshire | Bishop's "
            "transcript f. 35");
  EXPECT_EQ(lines[2],
            "TAYLOR, Frances | Burial | Jun 1808 | St Nicholas, Liverpool | Monumental "
            "inscription no. 360");
}

TEST(RecordGenerator, SameSeedSameRecordsAndLinesJoinTheFields) {
  const std::vector<Record> structured = generate_structured(2000, kSeed);
  const std::vector<std::string> lines = generate_records(2000, kSeed);
  const std::vector<std::string> other = generate_records(2000, kSeed + 1);
  ASSERT_EQ(structured.size(), 2000u);
  ASSERT_EQ(lines.size(), 2000u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(format_line(structured[i]), lines[i]) << "seed " << kSeed << " record " << i;
  }
  EXPECT_NE(lines, other);
  // A prefix of a longer run is the shorter run.
  const std::vector<std::string> shorter = generate_records(10, kSeed);
  // Only ten elements are compared, since the range is set by the shorter run; the size assertion
  // above guarantees that lines has at least that many.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), lines.begin()));
}

TEST(RecordGenerator, RecordsHaveTheShapeOfGenealogyLines) {
  const std::vector<Record> records = generate_structured(20000, kSeed);
  size_t total = 0;
  bool lower = false;
  bool upper = false;
  std::map<std::string, int> surnames;
  std::map<std::string, int> events;
  for (const Record &r : records) {
    const std::string line = format_line(r);
    total += line.size();
    for (const std::string *field :
         {&r.surname, &r.given, &r.event, &r.date, &r.place, &r.source}) {
      ASSERT_FALSE(field->empty()) << "seed " << kSeed << ": " << line;
      ASSERT_EQ(field->find('|'), std::string::npos) << line;
    }
    for (char ch : line) {
      // Bytes of 0x80 and above fail whether char is signed or not: they are either negative or
      // not below 0x7F.
      ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << "non-printable byte in: " << line;
      lower |= ch >= 'a' && ch <= 'z';
      upper |= ch >= 'A' && ch <= 'Z';
    }
    // The writer refuses a field longer than its width, so these limits are what let every
    // generated record be stored in the table.
    EXPECT_LE(static_cast<int>(r.surname.size()), kSurnameWidth) << line;
    EXPECT_LE(static_cast<int>(r.given.size()), kGivenWidth) << line;
    EXPECT_LE(static_cast<int>(r.event.size()), kEventWidth) << line;
    EXPECT_LE(static_cast<int>(r.date.size()), kDateWidth) << line;
    EXPECT_LE(static_cast<int>(r.place.size()), kPlaceWidth) << line;
    EXPECT_LE(static_cast<int>(r.source.size()), kSourceWidth) << line;
    // Surnames are counted without regard to case, so "ALLEN" and "Allen" share one entry;
    // subtracting 32 turns 'a' (97) into 'A' (65).
    std::string folded = r.surname;
    std::transform(folded.begin(), folded.end(), folded.begin(), [](char ch) {
      return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    });
    ++surnames[folded];
    ++events[r.event];
  }
  EXPECT_TRUE(lower && upper) << "records are mixed case";
  const double mean = static_cast<double>(total) / static_cast<double>(records.size());
  EXPECT_GT(mean, 80.0);
  EXPECT_LT(mean, 110.0);
  // Skewed frequencies: the most common surname is far more common than the
  // median one, and several kinds of event occur.
  std::vector<int> counts;
  for (const auto &[name, count] : surnames) counts.push_back(count);
  // Sorting through reverse iterators puts the largest count first, so front() is the most common
  // surname and the middle element is the median.
  std::sort(counts.rbegin(), counts.rend());
  ASSERT_GT(counts.size(), 200u);
  // With a median count of 3, for example, the top surname must occur at least 61 times.
  EXPECT_GT(counts.front(), 20 * counts[counts.size() / 2]);
  EXPECT_GE(events.size(), 6u);
}

TEST(SkewedChoice, SharesFallWithRankAndDrawsFollowThem) {
  const SkewedChoice choice(50, 2);
  double sum = 0;
  for (size_t i = 0; i < 50; ++i) {
    sum += choice.share(i);
    if (i > 0) {
      // Equal neighbouring shares are allowed; only a rise with rank fails.
      EXPECT_LE(choice.share(i), choice.share(i - 1));
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-9);
  RandomSource random(kSeed);
  std::vector<int> drawn(50, 0);
  const int draws = 200000;
  for (int i = 0; i < draws; ++i) {
    const size_t k = choice.pick(random);
    ASSERT_LT(k, 50u);
    ++drawn[k];
  }
  for (size_t i : {size_t{0}, size_t{5}, size_t{49}}) {
    // With 200000 draws the standard deviation of an observed share is at most about 0.0011, so a
    // tolerance of 0.01 leaves ample room for chance. The ranks cover the first, an early one and
    // the last.
    EXPECT_NEAR(drawn[i] / static_cast<double>(draws), choice.share(i), 0.01) << "rank " << i;
  }
}

class DbfWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time from writing to each other's
    // table.
    path_ = (std::filesystem::temp_directory_path() /
             ("corpus_test_" + std::to_string(::getpid()) + ".dbf"))
                .string();
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(DbfWriterTest, TableHoldsTheSameFieldsAsTheRecords) {
  const std::vector<Record> records = generate_structured(300, kSeed);
  {
    // The writer lives only in this block, so it is destroyed before the table is opened for
    // reading below.
    DbfWriter writer;
    std::string error;
    ASSERT_TRUE(writer.create(path_, &error)) << error;
    for (const Record &r : records) ASSERT_TRUE(writer.append(r, &error)) << error;
  }
  DBFHandle table = DBFOpen(path_.c_str(), "rb");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(DBFGetRecordCount(table), 300);
  ASSERT_EQ(DBFGetFieldCount(table), 6);
  const char *names[] = {"SURNAME", "GIVEN", "EVENT", "DATE", "PLACE", "SOURCE"};
  for (int f = 0; f < 6; ++f) {
    // A dBase field name takes up to 11 characters, plus the terminating zero.
    char name[12] = {};
    int width = 0;
    int decimals = 0;
    EXPECT_EQ(DBFGetFieldInfo(table, f, name, &width, &decimals), FTString);
    EXPECT_STREQ(name, names[f]);
  }
  for (int i = 0; i < 300; ++i) {
    const Record &r = records[static_cast<size_t>(i)];
    // Shapelib strips the blanks that pad a stored field, so the text compares equal to the
    // unpadded original. The pointer refers to a buffer the library reuses, hence each value is
    // compared before the next read.
    EXPECT_EQ(DBFReadStringAttribute(table, i, 0), r.surname);
    EXPECT_EQ(DBFReadStringAttribute(table, i, 1), r.given);
    EXPECT_EQ(DBFReadStringAttribute(table, i, 2), r.event);
    EXPECT_EQ(DBFReadStringAttribute(table, i, 3), r.date);
    EXPECT_EQ(DBFReadStringAttribute(table, i, 4), r.place);
    EXPECT_EQ(DBFReadStringAttribute(table, i, 5), r.source);
  }
  DBFClose(table);
}

TEST_F(DbfWriterTest, FieldLongerThanItsWidthIsRefused) {
  DbfWriter writer;
  std::string error;
  ASSERT_TRUE(writer.create(path_, &error)) << error;
  // Starting from a valid record and lengthening only the place, by one character past its limit,
  // leaves a single reason for refusal, and the message must name that column.
  Record r = generate_structured(1, kSeed)[0];
  r.place.assign(kPlaceWidth + 1, 'x');
  EXPECT_FALSE(writer.append(r, &error));
  EXPECT_NE(error.find("PLACE"), std::string::npos) << error;
}

}  // namespace
}  // namespace sigindex::corpus
