// The records that a line file's gram filter is made from while its index
// is built (ScannedLines) must be the records the index build takes
// (LineScanner): the same line starts and the same texts, whatever the
// file's line ends, empty lines, NUL bytes and last line.
#include "cli/source/line_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/command/build_command.h"
#include "cli/failure.h"
#include "cli/index/index_location.h"
#include "cli/io/file_access.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {
namespace {

class LineFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "sigindex-lines-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string write(const std::string &content) const {
    const std::string path = folder_ + "/f.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::string folder_;
};

// What an index build takes from path: every line's start and text, then
// the end (the build's line table).
void scan_as_the_index_build(const std::string &path, std::vector<uint64_t> &starts,
                             std::vector<std::string> &texts) {
  const InputFile file(path);
  LineScanner scanner(file, 0, ContentHash());
  std::string text;
  uint64_t start = 0;
  while (scanner.next(text, start)) {
    starts.push_back(start);
    texts.push_back(text);
  }
  starts.push_back(scanner.position());
}

TEST_F(LineFiles, ScannedLinesAreTheLinesTheIndexBuildTakes) {
  std::string long_line(3 << 20, 'x');  // past the build's read buffer
  long_line[1 << 20] = '\n';
  std::string random;
  std::mt19937 rng(20261221);
  const char pieces[] = {'a', 'b', ' ', '\n', '\r', '\0', '\xc3', '\xa9'};
  for (int i = 0; i < 20000; ++i) random += pieces[rng() % sizeof pieces];
  const struct {
    const char *what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one line feed", "\n"},
      {"lines ending with a line feed", "smith\njones\n"},
      {"a last line without one", "smith\njones"},
      {"empty lines", "\n\nsmith\n\n"},
      {"carriage returns", "smith\r\njones\r\n\r\nx\r"},
      {"NUL bytes", std::string("smi\0th\n\0\njones", 14)},
      {"a line longer than the build's buffer", long_line},
      {"random bytes", random},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.content);
    std::vector<uint64_t> starts;
    std::vector<std::string> texts;
    scan_as_the_index_build(path, starts, texts);
    ScannedLines scanned(path);
    EXPECT_EQ(scanned.line_starts(), starts);
    ASSERT_EQ(scanned.count(), texts.size());
    auto other = scanned.reader_for_another_thread();
    for (uint64_t n = 1; n <= texts.size(); ++n) {
      EXPECT_EQ(scanned.text(n), texts[n - 1]) << "line " << n;
      const std::string_view view = other->text_view(n);
      EXPECT_EQ(view, texts[n - 1]) << "line " << n;
      EXPECT_EQ(view.data()[view.size()], '\0');
    }
    EXPECT_FALSE(scanned.changed_since_opened());
  }
}

TEST_F(LineFiles, AScannedFileWrittenToIsSeenChanged) {
  const std::string path = write("smith\njones\n");
  ScannedLines scanned(path);
  // The content checked against the hash it was indexed with: the same
  // content passes, other content does not, even under the same stamp.
  ContentHash same;
  same.update("smith\njones\n", 12);
  scanned.check_content_against(same.value());
  EXPECT_FALSE(scanned.changed_since_opened());
  scanned.check_content_against(same.value() + 1);
  EXPECT_TRUE(scanned.changed_since_opened());
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "brown\n";
  }
  ScannedLines again(path);
  EXPECT_FALSE(again.changed_since_opened());
  std::ofstream(path, std::ios::binary | std::ios::app) << "x";
  EXPECT_TRUE(again.changed_since_opened());
}

// A file appended to while it is read is read as far as its last whole line
// at the end given: a line that goes on past the end is still being written.
TEST_F(LineFiles, AScannerWithAnEndTakesALastLineWithoutLineFeedOnlyWhereTheFileEnds) {
  const struct {
    const char *what;
    std::string content, appended;
    std::vector<std::string> lines;
    std::string taken;  // the bytes hashed and passed
  } cases[] = {
      {"ends with a line feed, grows", "smith\njones\n", "brown\n", {"smith", "jones"},
       "smith\njones\n"},
      {"a last line without one, grows", "smith\njon", "es\n", {"smith"}, "smith\n"},
      {"a last line without one, as it is", "smith\njon", "", {"smith", "jon"}, "smith\njon"},
      {"nothing whole, grows", "smi", "th\n", {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.content);
    const InputFile file(path);
    std::ofstream(path, std::ios::binary | std::ios::app) << c.appended;
    LineScanner scanner(file, 0, ContentHash(), c.content.size());
    std::vector<std::string> lines;
    std::string text;
    uint64_t start = 0;
    while (scanner.next(text, start)) lines.push_back(text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(scanner.position(), c.taken.size());
    ContentHash taken;
    taken.update(c.taken.data(), c.taken.size());
    EXPECT_EQ(scanner.hash(), taken.value());
  }
}

// A search of a source appended to since its build (or while it is searched)
// reads the indexed lines, as long as the indexed bytes are as they were.
class GrownSources : public LineFiles {
 protected:
  // Builds the index of path; the map it wrote, marked settled (as if the
  // source had been written well before the build), so that nothing but a
  // change of the source makes its content be hashed again.
  SourceMap build(const std::string &path) {
    BuildArgs args;
    args.source = path;
    args.quiet = true;
    EXPECT_EQ(run_build(args), 0);
    const std::string map_path = path + ".sigx.map";
    SourceMap map = read_source_map(map_path);
    map.identity_settled = true;
    write_source_map(map_path, map, read_line_table(map_path, map))->commit();
    return read_source_map(map_path);
  }
  static void append(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  }
  static void overwrite(const std::string &path, uint64_t at, const std::string &bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f << bytes;
  }
};

TEST_F(GrownSources, AreReadAsIndexedWhileTheIndexedBytesAreUnchanged) {
  const std::string path = write("smith\njones\n");
  const SourceMap map = build(path);
  const std::string map_path = path + ".sigx.map";
  append(path, "brown\n");
  // Only with growth allowed.
  EXPECT_THROW(open_records(path, map_path, map), Failure);
  std::unique_ptr<RecordReader> records = open_records(path, map_path, map, true);
  EXPECT_EQ(records->count(), 2u);
  EXPECT_EQ(records->text(2), "jones");
  EXPECT_FALSE(records->changed_since_opened());
  // Growing on while it is read changes nothing read.
  append(path, "green\n");
  EXPECT_FALSE(records->changed_since_opened());
  // An indexed byte written to in place is a change.
  overwrite(path, 0, "S");
  EXPECT_TRUE(records->changed_since_opened());
}

TEST_F(GrownSources, ThatChangedOtherwiseAreRefused) {
  const std::string map_path = folder_ + "/f.txt.sigx.map";
  const struct {
    const char *what;
    std::string content;
    std::function<void(const std::string &)> change;
    bool opens;  // the change is seen at the open, not only afterwards
  } cases[] = {
      {"the last indexed line grew", "smith\njon", [](const std::string &p) { append(p, "es\n"); },
       true},
      {"shorter", "smith\njones\n",
       [](const std::string &p) { std::filesystem::resize_file(p, 6); }, true},
      {"written to in place, as long as it was", "smith\njones\n",
       [](const std::string &p) { overwrite(p, 0, "S"); }, false},
      {"written to in place and grown", "smith\njones\n",
       [](const std::string &p) {
         overwrite(p, 6, "J");
         append(p, "brown\n");
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write(c.content);
    const SourceMap map = build(path);
    c.change(path);
    if (c.opens) {
      EXPECT_THROW(open_records(path, map_path, map, true), Failure);
    } else {
      const std::unique_ptr<RecordReader> records = open_records(path, map_path, map, true);
      EXPECT_TRUE(records->changed_since_opened());
    }
  }
}

}  // namespace
}  // namespace sigindex::cli
