// The build's own files are never read or put in place through a link that
// another process planted at their temporary names.
#include "cli/io/file_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/failure.h"

namespace sigindex::cli {
namespace {

class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "sigindex-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder_ = name;
    victim_ = folder_ + "/victim";
    std::ofstream(victim_) << "precious\n";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string read(const std::string &path) const {
    std::ostringstream out;
    out << std::ifstream(path).rdbuf();
    return out.str();
  }
  std::string folder_;
  std::string victim_;
};

TEST_F(FileAccess, AReplacementWhoseTemporaryNameWasReplacedIsNotPutInPlace) {
  const std::string target = folder_ + "/index";
  std::ofstream(target) << "the old index\n";
  for (const bool with_link : {true, false}) {
    SCOPED_TRACE(with_link ? "a link planted" : "another file put there");
    ReplacementFile file(target, folder_);
    file.write("new", 3);
    const std::string temporary = file.temporary_path();
    ASSERT_EQ(::unlink(temporary.c_str()), 0);
    if (with_link) {
      ASSERT_EQ(::symlink(victim_.c_str(), temporary.c_str()), 0);
    } else {
      std::ofstream(temporary) << "planted\n";
    }
    EXPECT_THROW(file.commit(), Failure);
    EXPECT_EQ(read(target), "the old index\n");
    EXPECT_EQ(read(victim_), "precious\n");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
  }
  // Left alone, it is put in place.
  ReplacementFile file(target, folder_);
  file.write("new\n", 4);
  file.commit();
  EXPECT_EQ(read(target), "new\n");
}

TEST_F(FileAccess, ACopyOfTheBuildsOwnFileRefusesALinkAtItsName) {
  const std::string blocks = folder_ + "/blocks";
  ASSERT_EQ(::symlink(victim_.c_str(), blocks.c_str()), 0);
  const std::string target = folder_ + "/index";
  ReplacementFile file(target, folder_);
  EXPECT_THROW(copy_in_large_writes(blocks, file), Failure);
  // A file of its own is copied whole.
  ASSERT_EQ(::unlink(blocks.c_str()), 0);
  std::ofstream(blocks) << std::string(3 << 20, 'x');
  copy_in_large_writes(blocks, file);
  file.commit();
  EXPECT_EQ(read(target), std::string(3 << 20, 'x'));
  EXPECT_EQ(read(victim_), "precious\n");
}

}  // namespace
}  // namespace sigindex::cli
