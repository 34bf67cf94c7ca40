/*
 * Examines index files through the fts_examine calls and compares the answers with what the engine
 * wrote or with bytes damaged on purpose. The fixture builds an index through the public API,
 * closes it so that the file is complete, and may then patch the raw bytes before a fresh
 * examination handle reads them. Later tests hold engine handles or locks at the same time, to
 * show what an examination ignores and what stops it. The last ones cut an index back to an
 * earlier count, with and without injected file faults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/index_examination.h"
#include "engine/lock_layer.h"
#include "sigindex/sigindex.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

using testing::Call;
using testing::FileFaults;

class IndexExamination : public testing::EngineTest {
 protected:
  // An index of entries entries with 32-byte signatures.
  void make_index(int entries) {
    // Creating over an existing path starts again from no entries, so a test may call this in a
    // loop. A failed ASSERT leaves only this helper; the calling test runs on.
    const int16_t h = sigindex_create(path().c_str(), 1, 2, 1, 1);
    ASSERT_GE(h, 0);
    for (int i = 0; i < entries; ++i)
      ASSERT_EQ(sigindex_add(h, ("entry text " + std::to_string(i)).c_str()), i + 1);
    ASSERT_EQ(sigindex_close(h), 1);
  }
  // Overwrites bytes in place and keeps the file's length, so at plus the number of bytes must lie
  // within the file.
  void patch(size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> file = testing::read_file(path());
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<ptrdiff_t>(at));
    testing::write_file(path(), file);
  }
  // With under_lock 1 the header is read under its lock, with 0 without it. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  IndexFacts facts(uint8_t under_lock = 0) {
    const int16_t h = fts_examine_open(path().c_str());
    EXPECT_GE(h, 0);
    IndexFacts f{};
    EXPECT_EQ(fts_examine_facts(h, under_lock, f), 1);
    EXPECT_EQ(fts_examine_close(h), 1);
    return f;
  }
};

TEST_F(IndexExamination, FiguresOfASoundIndexAndOfATornOne) {
  make_index(10);
  IndexFacts f = facts();
  EXPECT_EQ(f.fault, HeaderFault::none);
  EXPECT_EQ(f.entry_count, 10);
  EXPECT_EQ(f.sig_size, 32);
  EXPECT_EQ(f.use_pair_table, 1);
  EXPECT_EQ(f.file_length, 512 + 10 * 32);
  EXPECT_EQ(f.whole_entries, 10);
  EXPECT_EQ(f.tail_bytes, 0);
  std::vector<uint8_t> file = testing::read_file(path());
  // Cuts into the last signature: 320 - 5 = 315 bytes remain, 9 whole entries of 32 and a tail of
  // 27. The header still says 10.
  file.resize(file.size() - 5);
  testing::write_file(path(), file);
  f = facts(1);
  EXPECT_EQ(f.entry_count, 10);
  EXPECT_EQ(f.whole_entries, 9);
  EXPECT_EQ(f.tail_bytes, 27);
}

TEST_F(IndexExamination, HeaderFaultsAreTheEnginesRules) {
  struct Case {
    size_t at;
    std::vector<uint8_t> bytes;
    HeaderFault fault;
  };
  // Offsets are those of the header: count at 0, signature size at 4, shift at 8, folding at 12,
  // mode at 14, pair table at 16. 48 is no power of two; shift 6 does not fit the 32 bytes left in
  // place; the count becomes -1; 64-byte signatures clash with the pair table flag that make_index
  // left set.
  const std::vector<Case> cases = {
      {4, {48, 0, 0, 0}, HeaderFault::sig_size},
      {4, {0, 8, 0, 0}, HeaderFault::sig_size},  // 2048
      {8, {6, 0, 0, 0}, HeaderFault::sig_shift},
      {0, {0xff, 0xff, 0xff, 0xff}, HeaderFault::entry_count},
      {4, {64, 0, 0, 0, 6, 0, 0, 0}, HeaderFault::pair_table},
      {4, {0, 1, 0, 0, 8, 0, 0, 0, 1, 0, 1, 0, 0, 0}, HeaderFault::none},  // 256 bytes, no table
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("patch at " + std::to_string(c.at));
    // Built anew for each case, or the patches would add up.
    make_index(3);
    patch(c.at, c.bytes);
    const IndexFacts f = facts();
    EXPECT_EQ(f.fault, c.fault);
    // With a faulty header the entries are not counted, even though the file still holds three.
    if (c.fault != HeaderFault::none) {
      EXPECT_EQ(f.whole_entries, 0);
    }
  }
}

TEST_F(IndexExamination, OpenRefusesShortAndMissingFilesButNoHandle) {
  // One byte short of the 512-byte header.
  testing::write_file(path("short.idx"), std::vector<uint8_t>(511, 0));
  EXPECT_EQ(fts_examine_open(path("short.idx").c_str()), -5);
  EXPECT_EQ(fts_examine_open(path("missing.idx").c_str()), -10);
  make_index(1);
  // An exclusive writer keeps every other engine handle off, but not an
  // examination; and an examination keeps no handle off, not even a repair.
  const int16_t writer = sigindex_open(path().c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(sigindex_open(path().c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY),
            SIGINDEX_ERR_OPEN);
  const int16_t h = fts_examine_open(path().c_str());
  ASSERT_GE(h, 0);
  IndexFacts f{};
  EXPECT_EQ(fts_examine_facts(h, 0, f), 1);
  EXPECT_EQ(f.entry_count, 1);
  ASSERT_EQ(sigindex_close(writer), 1);
  // Opened while h is still examining the same file.
  const int16_t repair = fts_examine_open_for_repair(path().c_str());
  EXPECT_GE(repair, 0);
  EXPECT_EQ(fts_examine_close(repair), 1);
  EXPECT_EQ(fts_examine_close(h), 1);
}

TEST_F(IndexExamination, SignaturesAreTheFilesBytesAndStopAtItsEnd) {
  make_index(40);
  const std::vector<uint8_t> file = testing::read_file(path());
  const int16_t h = fts_examine_open(path().c_str());
  ASSERT_GE(h, 0);
  // Room for the largest request below, although only 10 of its 50 entries exist.
  std::vector<uint8_t> got(50 * 32);
  EXPECT_EQ(fts_examine_signatures(h, 3, 10, got.data()), 10);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 320, file.begin() + 512 + 2 * 32));
  // Entries 31 to 40 are all that is left, and the result is the number read, not an error.
  EXPECT_EQ(fts_examine_signatures(h, 31, 50, got.data()), 10);
  // Entries count from 1.
  EXPECT_EQ(fts_examine_signatures(h, 0, 1, got.data()), -4);
  EXPECT_EQ(fts_examine_close(h), 1);
}

TEST_F(IndexExamination, TheHeaderLockOfAnotherHandleIsNotWaitedFor) {
  make_index(2);
  const int16_t shared = sigindex_open(path().c_str(), 1, 0);
  ASSERT_GE(shared, 0);
  ASSERT_EQ(fts_lock_header(shared), 1);
  const int16_t h = fts_examine_open(path().c_str());
  ASSERT_GE(h, 0);
  IndexFacts f{};
  // The lock is held by the other handle, so the call gives up with a code; reading without the
  // lock still works.
  EXPECT_EQ(fts_examine_facts(h, 1, f), -20);
  EXPECT_EQ(fts_examine_facts(h, 0, f), 1);
  EXPECT_EQ(f.entry_count, 2);
  EXPECT_EQ(fts_unlock_header(shared), 1);
  EXPECT_EQ(fts_examine_facts(h, 1, f), 1);
  EXPECT_EQ(fts_examine_close(h), 1);
  EXPECT_EQ(sigindex_close(shared), 1);
}

TEST_F(IndexExamination, RollBackLeavesTheFileAsBeforeTheAppend) {
  make_index(5);
  const std::vector<uint8_t> before = testing::read_file(path());
  const int16_t w = sigindex_open(path().c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE);
  ASSERT_GE(w, 0);
  for (int i = 0; i < 7; ++i) ASSERT_GT(sigindex_add(w, "appended"), 0);
  ASSERT_EQ(sigindex_close(w), 1);
  // Makes sure the appends reached the file, without which the final comparison would prove
  // nothing.
  ASSERT_NE(testing::read_file(path()), before);
  const int16_t h = fts_examine_open_for_repair(path().c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(fts_examine_roll_back(h, 5), 1);
  EXPECT_EQ(fts_examine_close(h), 1);
  EXPECT_EQ(testing::read_file(path()), before);
}

TEST_F(IndexExamination, EveryFailedCallOfARollBackIsReported) {
  // Fails the nth file-layer call of the roll-back, n = 1, 2, ... until one
  // passes with no fault injected; each fails with a code and leaves no
  // handle or lock behind (the fixture checks).
  for (int64_t n = 1;; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    // A roll-back that failed halfway may have changed the file, so each round starts from a new
    // one.
    make_index(3);
    const int16_t h = fts_examine_open_for_repair(path().c_str());
    ASSERT_GE(h, 0);
    int16_t rc;
    int64_t injected;
    {
      // The faults end with this block, so that the close below runs without them; the injected
      // count has to be read before that.
      FileFaults faults;
      faults.fail(Call::kAny, n);
      rc = fts_examine_roll_back(h, 1);
      injected = faults.injected();
    }
    EXPECT_EQ(fts_examine_close(h), 1);
    if (injected == 0) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(testing::file_size(path()), 512 + 32);
      break;
    }
    EXPECT_LT(rc, 0);
    // Stops the loop if a fault is injected in every round.
    ASSERT_LT(n, 50);
  }
}

TEST_F(IndexExamination, SizeCodesAreTheOnesCreateTurnsIntoSizes) {
  EXPECT_EQ(fts_size_code_of(16), 1);
  EXPECT_EQ(fts_size_code_of(32), 2);
  EXPECT_EQ(fts_size_code_of(64), 3);
  // 0 means that no size code gives this size.
  EXPECT_EQ(fts_size_code_of(128), 0);
  EXPECT_EQ(fts_size_code_of(48), 0);
}

}  // namespace
}  // namespace sigindex
