// The build's own files are never read or put in place through a link that
// another process planted at their temporary names.
#include "cli/io/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/failure.h"
#include "cli/index/sliced_copy.h"
#include "engine/file_layer.h"
#include "sigindex/sigindex.h"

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

// The folder that the engine's next open creating a file plants links in:
// every sliced copy's temporary there is replaced by a link to the victim
// just before the engine opens the file it writes the copy to.
std::string g_planted_in;
std::string g_planted_to;

int open_after_planting(const char *path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && !g_planted_in.empty()) {
    for (const auto &entry : std::filesystem::directory_iterator(g_planted_in)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".slices.tmp-") == std::string::npos || entry.is_symlink()) continue;
      ::unlink(entry.path().c_str());
      if (::symlink(g_planted_to.c_str(), entry.path().c_str()) != 0) return -1;
    }
  }
  return fts_system_file_ops().open(path, flags, mode);
}

TEST_F(FileAccess, ASlicedCopyIsNeverWrittenThroughALinkPlantedAtItsTemporaryName) {
  const std::string index = folder_ + "/f.sigx";
  const int16_t h = sigindex_create(index.c_str(), 63, 2, 1, 1);
  ASSERT_GE(h, 0);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_GT(sigindex_add(h, ("record " + std::to_string(i) + " of whitby").c_str()), 0);
  }
  ASSERT_EQ(sigindex_close(h), 1);
  const std::string slices = slices_path_for(index);
  // Left alone, the copy is written to its temporary name.
  std::string reason;
  const std::string written = write_sliced_copy(index, slices, "", &reason);
  ASSERT_FALSE(written.empty()) << reason;
  EXPECT_TRUE(std::filesystem::is_regular_file(written));
  put_sliced_copy_in_place(written, slices);
  ASSERT_TRUE(std::filesystem::is_regular_file(slices));
  // A link planted at the temporary name once it exists, before the engine
  // opens the copy's file: the victim is not written, nothing goes in place.
  ASSERT_EQ(::unlink(slices.c_str()), 0);
  FileOps planting = fts_system_file_ops();
  planting.open = open_after_planting;
  g_planted_in = folder_;
  g_planted_to = victim_;
  fts_set_file_ops(planting);
  reason.clear();
  const std::string attacked = write_sliced_copy(index, slices, "", &reason);
  fts_set_file_ops(fts_system_file_ops());
  g_planted_in.clear();
  EXPECT_EQ(attacked, "");
  EXPECT_NE(reason.find("replaced while it was written"), std::string::npos) << reason;
  EXPECT_TRUE(read(victim_) == "precious\n") << "the victim was written";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(slices)));
}

}  // namespace
}  // namespace sigindex::cli
