// A temporary folder per test, file helpers, and a fixture that checks after
// every test that the engine left nothing behind: no open handle, no held
// LockSlot, no live block of the engine's memory, every block freed with
// its own size.
#ifndef SIGINDEX_TESTS_SUPPORT_INDEX_FIXTURE_H_
#define SIGINDEX_TESTS_SUPPORT_INDEX_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/engine_memory.h"

namespace sigindex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
int64_t file_size(const std::string &path);

int open_handle_count();
int held_lock_slot_count();

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string path(const std::string &name = "test.idx") const { return dir_.file(name); }

  TempDir dir_;
  // Create and open allocate from the counting table while the test runs;
  // memory_.fail(n) makes the nth allocation fail.
  EngineMemory memory_;
  int64_t live_blocks_at_start_ = 0;
};

}  // namespace sigindex::testing

#endif  // SIGINDEX_TESTS_SUPPORT_INDEX_FIXTURE_H_
