// Pieces read at once must be what a pread of each gives, by every way the
// reader has: the ring (where the kernel offers one) and pread alone, for
// pieces anywhere, empty, at and past the end of the file, more of them than
// one submission takes, and a descriptor that cannot be read.
#include "cli/io/batch_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sigindex::cli {
namespace {

class BatchReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "sigindex-batch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    folder_ = name;
    path_ = folder_ + "/f.bin";
    std::mt19937 rng(20261221);
    content_.resize(3 * 1024 * 1024 + 123);
    for (char &c : content_) c = static_cast<char>(rng());
    std::ofstream(path_, std::ios::binary) << content_;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Pieces of every kind, each with a buffer of its own; n of them, at
  // random places, and the edge cases first.
  std::vector<PieceRead> pieces(size_t n, std::vector<std::string> &buffers, uint32_t seed) const {
    const uint64_t size = content_.size();
    std::vector<std::pair<uint64_t, size_t>> where = {
        {0, 0}, {0, 1}, {size - 1, 1}, {size - 10, 100}, {size, 5}, {size + 4096, 7}, {17, 65536}};
    std::mt19937 rng(seed);
    while (where.size() < n) where.emplace_back(rng() % size, rng() % 3000);
    buffers.assign(where.size(), std::string());
    std::vector<PieceRead> out(where.size());
    for (size_t i = 0; i < where.size(); ++i) {
      buffers[i].assign(where[i].second, '\x55');
      out[i].offset = where[i].first;
      out[i].length = where[i].second;
      out[i].into = buffers[i].data();
      out[i].got = 12345;  // whatever it held, read sets it
      out[i].error = 99;
    }
    return out;
  }

  std::string folder_;
  std::string path_;
  std::string content_;
};

TEST_F(BatchReadsTest, EveryWayReadsEachPieceAsTheFileHoldsIt) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const BatchReads::Way way : {BatchReads::Way::kPreadOnly, BatchReads::Way::kRingAtOnce,
                                    BatchReads::Way::kRingWhenItPays}) {
    BatchReads reads(fd, way);
    // Batches of several sizes, more than one submission among them, and
    // enough pieces in all for the ring to be set up as it pays.
    uint32_t seed = 1;
    for (const size_t n : {1ul, 7ul, 64ul, 65ul, 300ul, 700ul, 200ul}) {
      std::vector<std::string> buffers;
      std::vector<PieceRead> batch = pieces(n, buffers, seed++);
      reads.read(batch);
      for (size_t i = 0; i < batch.size(); ++i) {
        const PieceRead &p = batch[i];
        const uint64_t size = content_.size();
        const size_t expect = p.offset >= size ? 0 : std::min<uint64_t>(p.length, size - p.offset);
        SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << " batch " << n
                                        << " piece " << i << " at " << p.offset);
        ASSERT_EQ(p.error, 0);
        ASSERT_EQ(p.got, expect);
        ASSERT_EQ(buffers[i].substr(0, expect),
                  content_.substr(static_cast<size_t>(std::min<uint64_t>(p.offset, size)), expect));
        // Nothing is written past what was read.
        ASSERT_EQ(buffers[i].find_first_not_of('\x55', expect), std::string::npos);
      }
    }
    if (way == BatchReads::Way::kPreadOnly) {
      EXPECT_FALSE(reads.uses_ring());
    }
  }
  ::close(fd);
}

TEST_F(BatchReadsTest, APieceThatCannotBeReadSaysWhyAndTheOthersAreRead) {
  // A descriptor open for writing only: every read fails with EBADF.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const BatchReads::Way way : {BatchReads::Way::kPreadOnly, BatchReads::Way::kRingAtOnce}) {
    BatchReads reads(fd, way);
    std::vector<std::string> buffers;
    std::vector<PieceRead> batch = pieces(100, buffers, 7);
    reads.read(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].length == 0) continue;  // nothing to read, nothing to fail
      SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << " piece " << i);
      EXPECT_EQ(batch[i].error, EBADF);
      EXPECT_EQ(batch[i].got, 0u);
    }
  }
  ::close(fd);
  // A folder: EISDIR, read after read, and the reader goes on afterwards.
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  BatchReads reads(dir, BatchReads::Way::kRingAtOnce);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> buffers;
    std::vector<PieceRead> batch = pieces(70, buffers, 9);
    reads.read(batch);
    for (const PieceRead &p : batch) {
      if (p.length > 0) {
        EXPECT_EQ(p.error, EISDIR);
      }
    }
  }
  ::close(dir);
}

}  // namespace
}  // namespace sigindex::cli
