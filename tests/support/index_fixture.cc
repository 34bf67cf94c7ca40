/*
 * Gives tests a scratch folder, whole-file helpers and counts of the engine's used slots, and
 * builds on them a fixture that looks for leaks. SetUp notes the number of live blocks, the test
 * runs, and TearDown checks handles, then lock slots, then memory, releasing leftover handles and
 * slots on the way so that they do not spoil the next test.
 */
#include "tests/support/index_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/lock_layer.h"
#include "sigindex/sigindex.h"

namespace sigindex::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sigindex-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs the writable buffer of tmpl.
  char *made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Without the owner's permissions the entries inside could not be removed; errors go to ec
  // because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int64_t file_size(const std::string &path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

int open_handle_count() {
  int n = 0;
  for (int h = 0; h < kMaxHandles; ++h) n += fts_handle_slot(h).in_use ? 1 : 0;
  return n;
}

int held_lock_slot_count() {
  int n = 0;
  for (int i = 0; i < kMaxLockSlots; ++i) n += fts_lock_slot(i).lock_fd != -1 ? 1 : 0;
  return n;
}

void EngineTest::SetUp() {
  memory_.clear();
  // The accounts cover the whole process, so the test is measured against this baseline and not
  // against zero.
  live_blocks_at_start_ = memory_.stats().live_blocks;
  ASSERT_EQ(open_handle_count(), 0) << "an earlier test left a handle open";
}

void EngineTest::TearDown() {
  // Disarms any failure the test left set, so that the closes below do not meet it.
  memory_.clear();
  EXPECT_EQ(open_handle_count(), 0) << "the test left a handle open";
  for (int16_t h = 0; h < kMaxHandles; ++h) {
    if (fts_handle_slot(h).in_use) sigindex_close(h);
  }
  EXPECT_EQ(held_lock_slot_count(), 0);
  for (int i = 0; i < kMaxLockSlots; ++i) fts_free_lock_slot(i);
  // Read after the closes, so that what they free is not counted as left behind.
  const EngineMemoryStats stats = memory_.stats();
  EXPECT_EQ(stats.live_blocks, live_blocks_at_start_) << "engine memory left behind";
  EXPECT_EQ(stats.size_mismatches, 0);
  EXPECT_EQ(stats.unknown_frees, 0);
}

}  // namespace sigindex::testing
