// The records that a line file's gram filter is made from while its index
// is built (ScannedLines) must be the records the index build takes
// (LineScanner): the same line starts and the same texts, whatever the
// file's line ends, empty lines, NUL bytes and last line.
#include "cli/source/line_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cli/io/file_access.h"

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

}  // namespace
}  // namespace sigindex::cli
