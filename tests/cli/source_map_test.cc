// The source map written and read back: every field the writer is given
// comes back, the line table gives each line's bounds, and a map cut short
// is refused.
#include "cli/source/source_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/failure.h"

namespace sigindex::cli {
namespace {

// Stores source maps in a fresh temporary folder and compares what is read back with what was
// written, for a line file and for a dBase table. The tests take a filled map from sample(), store
// it with write() and read it from the path returned; the line starts are then read with the help
// of the map just read. The last test cuts a good map to each shorter length and expects a
// Failure.
class SourceMapRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "sigindex-map-XXXXXX").string();
    // mkdtemp puts the real name over the X's in place, so it needs a writable string.
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path(const std::string &name) const { return folder_ + "/" + name; }

  static SourceMap sample(SourceFormat format) {
    SourceMap map;
    map.format = format;
    map.source_path = "/records/parish registers/Whitby 1843.txt";
    map.identity = FileStamp{0x0102030405060708, 0x1112131415161718, 987654321,
                             1700000000123456789, 1700000001987654321};
    map.record_count = 5;
    map.content_hash = 0xFEDCBA9876543210;
    map.ends_with_newline = true;
    map.index_file = FileIdentity{0x2122232425262728, 0x3132333435363738};
    // A line map leaves these at their defaults, and the defaults must come back too.
    if (format == SourceFormat::dbase) {
      map.layout_hash = 0x0F0E0D0C0B0A0908;
      map.dbase_header_length = 97;
      map.dbase_record_length = 41;
      map.fields = {"SURNAME", "PLACE", "YEAR"};
      map.identity_settled = false;  // the other flag, beside the line feed's
    }
    return map;
  }

  std::string write(const std::string &name, const SourceMap &map,
                    const std::vector<uint64_t> &line_starts) {
    const std::string file = path(name);
    // Committed before the path is returned, so that a test can open the map at once.
    write_source_map(file, map, line_starts)->commit();
    return file;
  }

  std::string folder_;
};

// Compares field by field: a new field of SourceMap needs a line here and a value in sample(), or
// its loss goes unnoticed.
void expect_same_fixed_part(const SourceMap &read, const SourceMap &written) {
  EXPECT_EQ(read.format, written.format);
  EXPECT_EQ(read.source_path, written.source_path);
  EXPECT_EQ(read.identity, written.identity);
  EXPECT_EQ(read.record_count, written.record_count);
  EXPECT_EQ(read.content_hash, written.content_hash);
  EXPECT_EQ(read.layout_hash, written.layout_hash);
  EXPECT_EQ(read.dbase_header_length, written.dbase_header_length);
  EXPECT_EQ(read.dbase_record_length, written.dbase_record_length);
  EXPECT_EQ(read.fields, written.fields);
  EXPECT_EQ(read.ends_with_newline, written.ends_with_newline);
  EXPECT_EQ(read.identity_settled, written.identity_settled);
  EXPECT_EQ(read.index_file, written.index_file);
}

TEST_F(SourceMapRoundTrip, ALineFileMapGivesBackItsFieldsAndEveryLinesBounds) {
  const SourceMap written = sample(SourceFormat::lines);
  // Five lines: the starts, then the file size; offsets beyond 32 bits too.
  const std::vector<uint64_t> starts = {0, 17, 17, 4294967296, 4294967396, 5000000000};
  const std::string file = write("lines.map", written, starts);
  const SourceMap read = read_source_map(file);
  expect_same_fixed_part(read, written);
  EXPECT_EQ(read_line_table(file, read), starts);
  const LineTable table(file, read);
  ASSERT_EQ(table.record_count(), 5u);
  for (uint64_t n = 1; n <= 5; ++n) {
    const auto expected = std::make_pair(starts[n - 1], starts[n]);
    EXPECT_EQ(table.bounds(n), expected) << "line " << n;
    EXPECT_EQ(table.read_bounds(n), expected) << "line " << n;
  }
  EXPECT_THROW(table.bounds(0), Failure);
  EXPECT_THROW(table.bounds(6), Failure);
}

TEST_F(SourceMapRoundTrip, ADbaseMapGivesBackItsFieldsAndLayout) {
  const SourceMap written = sample(SourceFormat::dbase);
  const std::string file = write("table.map", written, {});
  expect_same_fixed_part(read_source_map(file), written);
}

TEST_F(SourceMapRoundTrip, AMapCutShortIsRefusedAtEveryLength) {
  const SourceMap written = sample(SourceFormat::lines);
  const std::vector<uint64_t> starts = {0, 10, 20, 30, 40, 50};
  const std::string file = write("whole.map", written, starts);
  const auto size = std::filesystem::file_size(file);
  for (uintmax_t keep = 0; keep < size; ++keep) {
    const std::string cut = path("cut.map");
    // Copied anew each round because keep grows: resizing the last cut would lengthen it with zero
    // bytes instead of the map's own.
    std::filesystem::copy_file(file, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, keep);
    // Either step may refuse the cut map, so both stand in one statement.
    EXPECT_THROW(
        {
          const SourceMap read = read_source_map(cut);
          LineTable table(cut, read);
        },
        Failure)
        << "a map cut to " << keep << " of " << size << " bytes";
  }
}

}  // namespace
}  // namespace sigindex::cli
