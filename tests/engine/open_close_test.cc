/*
 * Drives sigindex_create, sigindex_open, sigindex_add and sigindex_close on real files and checks
 * return codes, the bytes left on disk and the handle's control block. Several tests build a
 * closed index with make_index, then reopen it with a damaged header, a torn tail or an injected
 * failure. FileFaults picks the failing call by kind and ordinal, so the tables depend on the
 * order in which the library makes its calls. After a failure expect_all_handles_free confirms
 * that neither a handle nor a lock slot stayed taken.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/index_header.h"
#include "sigindex/sigindex.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

using testing::Call;
using testing::FileFaults;

// Decodes the entry count from the first four file bytes, lowest byte first: {70, 0, 0, 0} gives
// 70. The caller must pass at least four bytes.
int32_t header_count(const std::vector<uint8_t> &bytes) {
  // The top byte is widened to unsigned before its shift, so a value of 0x80 or more does not push
  // a one into the sign bit of an int; FF FF FF FF then converts to -1.
  return static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                              static_cast<uint32_t>(bytes[3]) << 24);
}

// The helpers use gtest assertions in void functions: a failed ASSERT leaves the helper but not
// the test that called it, which then goes on with an incomplete index.
class OpenClose : public testing::EngineTest {
 protected:
  // An index of n entries with 16-byte signatures, closed.
  void make_index(int n, int16_t size_code = 1) {
    const int16_t h = sigindex_create(path().c_str(), 1, size_code, 1, 0);
    ASSERT_EQ(h, 0);
    // Entry numbers start at 1 and an add returns the number it gave, so the result must equal i.
    for (int i = 1; i <= n; ++i) ASSERT_EQ(sigindex_add(h, ("entry " + std::to_string(i)).c_str()), i);
    ASSERT_EQ(sigindex_close(h), 1);
  }
  // 64 handles can still be opened: nothing was left taken.
  void expect_all_handles_free() {
    EXPECT_EQ(testing::open_handle_count(), 0);
    EXPECT_EQ(testing::held_lock_slot_count(), 0);
  }
};

TEST_F(OpenClose, CreateMakesAHeaderOnlyFileAndEmptiesAnOldOne) {
  make_index(10);
  EXPECT_EQ(testing::file_size(path()), 512 + 10 * 16);
  // The second create names the same path with other settings; the fall from 672 to 512 bytes
  // shows that the ten old signatures are gone.
  const int16_t h = sigindex_create(path().c_str(), 1, 3, 0, 2);
  ASSERT_EQ(h, 0);
  EXPECT_EQ(testing::file_size(path()), 512);
  EXPECT_EQ(fts_check_handle(h)->entry_count, 0);
  EXPECT_EQ(fts_handle_slot(h).shared, 0);
  // With no entries a query is refused with -13, while asking for a candidate still gives a plain
  // 0.
  EXPECT_EQ(sigindex_set_query(h, "ab"), -13);
  EXPECT_EQ(sigindex_next_candidate(h), 0);
  EXPECT_EQ(sigindex_close(h), 1);
  EXPECT_EQ(sigindex_close(h), -18);
}

// Fails the open, lock, truncate and write of a create in turn. Whichever step fails, the handle
// and the lock slot must be given back.
TEST_F(OpenClose, CreateFailuresUndoEverything) {
  struct Row {
    const char *what;
    Call kind;
    int16_t expected;
  };
  const Row rows[] = {
      {"the file cannot be created", Call::kOpen, -1},
      {"the sharing lock is refused", Call::kLock, -1},
      {"the file cannot be emptied", Call::kTruncate, -1},
      {"the header cannot be written", Call::kWrite, -6},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    {
      FileFaults faults;
      faults.fail(row.kind, 1, false, row.kind == Call::kLock ? EAGAIN : EIO);
      EXPECT_EQ(sigindex_create(path().c_str(), 1, 2, 1, 0), row.expected);
      // Proves that the create reached the chosen call; a row that missed its target could
      // otherwise pass on some other error.
      EXPECT_EQ(faults.injected(), 1);
    }
    expect_all_handles_free();
  }
  {
    FileFaults faults;
    // A write that stores fewer bytes than asked is not an error to the system, so the create has
    // to check the count itself.
    faults.short_write(1, true);
    EXPECT_EQ(sigindex_create(path().c_str(), 1, 2, 1, 0), -6) << "a short header write";
  }
  expect_all_handles_free();
  EXPECT_EQ(sigindex_create(path("no/such/folder.idx").c_str(), 1, 2, 1, 0), -1);
  // Getting the numbers 0 to 63 in a row, without a gap, is a second proof that the failed creates
  // left no handle in use.
  for (int16_t h = 0; h < 64; ++h) {
    std::string name = "f";
    name += std::to_string(h);
    ASSERT_EQ(sigindex_create(path(name).c_str(), 1, 1, 1, 0), h);
  }
  for (int16_t h = 0; h < 64; ++h) ASSERT_EQ(sigindex_close(h), 1);
}

TEST_F(OpenClose, OpenFailuresLeaveTheFileUnchanged) {
  make_index(5);
  const auto before = testing::read_file(path());
  // Count the lock calls of a successful shared open: the last is the
  // header unlock, the one before it the header lock.
  int64_t locks;
  {
    FileFaults faults;
    const int16_t h = sigindex_open(path().c_str(), 1, 0);
    ASSERT_EQ(h, 0);
    // The lock calls are counted, not written into the table as a fixed number, so the two header
    // rows still hit their target if the open comes to take more or fewer locks before them.
    locks = faults.calls(Call::kLock);
    ASSERT_EQ(sigindex_close(h), 1);
  }
  struct Row {
    const char *what;
    uint8_t flags;
    Call kind;
    int64_t nth;
    int16_t expected;
  };
  // Ordinals differ between the modes: a shared open first makes a probe open, so its real open is
  // the second kOpen call, while for an exclusive open it is the first.
  const Row rows[] = {
      {"exclusive: the file cannot be opened", 1, Call::kOpen, 1, -10},
      {"shared: the file cannot be opened", 0, Call::kOpen, 2, -10},
      {"the header cannot be read", 1, Call::kRead, 1, -5},
      {"the header lock is refused", 0, Call::kLock, locks - 1, -20},
      {"the header lock cannot be released", 0, Call::kLock, locks, -22},
      {"the length cannot be read", 1, Call::kSeek, 2, -4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    {
      FileFaults faults;
      faults.fail(row.kind, row.nth, false, row.kind == Call::kLock ? EAGAIN : EIO);
      EXPECT_EQ(sigindex_open(path().c_str(), 1, row.flags), row.expected);
      EXPECT_EQ(faults.injected(), 1);
    }
    expect_all_handles_free();
    EXPECT_EQ(testing::read_file(path()), before);
  }
  // Memory for a buffer.
  for (int64_t n = 2; n <= 6; ++n) {
    // Fails the second to the sixth allocation in turn, so that a failure at a later stage must
    // also release what the earlier stages obtained.
    memory_.fail(n);
    EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), -2);
    memory_.clear();
    expect_all_handles_free();
  }
  // A shared open whose probe cannot lock is refused rather than made an
  // unshared handle that would write behind beside shared writers.
  {
    FileFaults faults;
    // The first open of a shared call is the probe's and its failure gives -20; a failure of the
    // second, the real open, gives -10 in the table above.
    faults.fail(Call::kOpen, 1);
    EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), -20);
    faults.fail(Call::kLock, 2, false, ENOLCK);
    EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), 0) << "one failed attempt of ten is retried";
    EXPECT_EQ(sigindex_close(0), 1);
    faults.fail(Call::kLock, 2, true, ENOLCK);
    EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), -10) << "the real open's sharing lock fails as well";
  }
  expect_all_handles_free();
  EXPECT_EQ(testing::read_file(path()), before);
  EXPECT_EQ(sigindex_open(path("missing.idx").c_str(), 1, 0), -10);
}

// Overwrites one header field at a time in an otherwise valid file and expects -5, with the file
// left as it was and no handle taken.
TEST_F(OpenClose, RefusesHeadersItCannotWorkWith) {
  make_index(3);
  const auto good = testing::read_file(path());
  struct Row {
    const char *what;
    // Byte offset in the file: 0 is the entry count, 4 the signature size, 8 its shift, 14 the
    // character mode and 16 the pair table field. Values are stored lowest byte first, so {0, 8,
    // 0, 0} is 2048.
    size_t at;
    std::vector<uint8_t> bytes;
  };
  // The shift has to agree with the size: 16 bytes need 4, as 1 << 4 is 16, so 5 is refused
  // although it would suit 32.
  const Row rows[] = {
      {"size 24", 4, {24, 0, 0, 0}},      {"size 8", 4, {8, 0, 0, 0}},
      {"size 2048", 4, {0, 8, 0, 0}},     {"size 0", 4, {0, 0, 0, 0}},
      {"size -16", 4, {0xF0, 0xFF, 0xFF, 0xFF}}, {"shift 5 for 16", 8, {5, 0, 0, 0}},
      {"shift 40", 8, {40, 0, 0, 0}},     {"count -1", 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"pair table with 16 bytes", 16, {1, 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    auto bad = good;
    std::copy(row.bytes.begin(), row.bytes.end(), bad.begin() + static_cast<long>(row.at));
    testing::write_file(path(), bad);
    for (uint8_t flags : {0, 1, 3}) EXPECT_EQ(sigindex_open(path().c_str(), 1, flags), -5);
    EXPECT_EQ(testing::read_file(path()), bad);
    expect_all_handles_free();
  }
  // The header takes 512 bytes, so even 511 are one too few.
  for (size_t size : {0u, 100u, 511u}) {
    testing::write_file(path(), std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(size)));
    EXPECT_EQ(sigindex_open(path().c_str(), 1, 1), -5) << size;
  }
  // Any character mode and a size up to 1024 open.
  auto odd = good;
  odd[14] = 0x34;
  odd[15] = 0x12;
  odd[4] = 0;
  odd[5] = 4;  // 1024-byte signatures
  // 1 << 10 is 1024, which matches the size set above.
  odd[8] = 10;
  // Grows the file from 560 bytes to the header and one whole 1024-byte signature. The header
  // still says 3 entries, but the length gives 1.
  odd.resize(512 + 1024);
  testing::write_file(path(), odd);
  const int16_t h = sigindex_open(path().c_str(), 1, 1);
  ASSERT_EQ(h, 0);
  EXPECT_EQ(fts_check_handle(h)->char_mode, 0x1234);
  EXPECT_EQ(fts_check_handle(h)->entry_count, 1);
  EXPECT_EQ(fts_check_handle(h)->block_entries, 1);
  EXPECT_EQ(sigindex_add(h, "abc"), 2);
  EXPECT_EQ(sigindex_set_query(h, "abc"), 1);
  // Entry 1 consists of the old signatures' bytes and zeros and is passed over, so the entry just
  // added is the first candidate.
  EXPECT_EQ(sigindex_next_candidate(h), 2);
  EXPECT_EQ(sigindex_close(h), 1);
}

// The file length decides the count: 160 bytes after the header are 10 signatures of 16, and 7
// more are a torn one that does not count.
TEST_F(OpenClose, TheCountFollowsTheFileWhenTheHeaderDisagrees) {
  make_index(10);
  auto bytes = testing::read_file(path());
  struct Row {
    const char *what;
    int32_t header;
    size_t extra;  // bytes of a torn signature at the end
    uint8_t flags;
    int32_t count;
    bool repaired;  // file cut and header rewritten at close
  };
  const Row rows[] = {
      {"stale count, exclusive writer", 4, 0, 1, 10, true},
      {"count too high, exclusive writer", 50, 0, 1, 10, true},
      {"torn tail, exclusive writer", 10, 7, 1, 10, true},
      {"stale count and torn tail, shared", 3, 9, 0, 10, false},
      {"torn tail, read only", 10, 5, 3, 10, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    auto file = bytes;
    // Setting the low byte is enough, since the original count of 10 and the rows' values fit in
    // one byte.
    file[0] = static_cast<uint8_t>(row.header);
    file.insert(file.end(), row.extra, 0x11);
    testing::write_file(path(), file);
    const int16_t h = sigindex_open(path().c_str(), 1, row.flags);
    ASSERT_EQ(h, 0);
    EXPECT_EQ(fts_check_handle(h)->entry_count, row.count);
    ASSERT_EQ(sigindex_close(h), 1);
    const auto after = testing::read_file(path());
    if (row.repaired) {
      EXPECT_EQ(after.size(), 512u + 160u);
      EXPECT_EQ(header_count(after), 10);
    } else {
      EXPECT_EQ(after, file) << "a shared or read-only open writes nothing";
    }
  }
  // New entries continue at the file's positions, after a torn tail too.
  auto file = bytes;
  file[0] = 2;
  file.insert(file.end(), 3, 0x11);
  testing::write_file(path(), file);
  const int16_t h = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(h, 0);
  // The 3 torn bytes start at offset 672, where entry 11 belongs, so its signature overwrites them
  // and the file ends at 688.
  EXPECT_EQ(sigindex_add(h, "eleventh"), 11);
  EXPECT_EQ(sigindex_close(h), 1);
  const auto after = testing::read_file(path());
  EXPECT_EQ(after.size(), 512u + 11 * 16);
  EXPECT_EQ(header_count(after), 11);
}

// A failing step does not stop the close: the handle is freed in each row, and the failing step's
// code is returned. After a failed flush the header is still written, with the 64 entries that
// reached the file.
TEST_F(OpenClose, CloseFailures) {
  struct Row {
    const char *what;
    Call kind;
    int64_t nth;
    int16_t expected;
    int32_t header;  // count in the header afterwards
  };
  // An exclusive handle with 70 entries added: 64 were written (batch), 6 wait.
  const Row rows[] = {
      {"the flush's seek", Call::kSeek, 1, -4, 64},
      {"the flush's write", Call::kWrite, 1, -6, 64},
      {"the seek to the header", Call::kSeek, 2, -4, 0},
      {"the header write", Call::kWrite, 2, -6, 0},
      {"the close itself", Call::kClose, 1, -19, 70},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 0);
    ASSERT_EQ(h, 0);
    for (int i = 1; i <= 70; ++i) ASSERT_EQ(sigindex_add(h, ("text " + std::to_string(i)).c_str()), i);
    {
      // Created after the adds, so that the ordinals count the calls of the close alone.
      FileFaults faults;
      faults.fail(row.kind, row.nth);
      EXPECT_EQ(sigindex_close(h), row.expected);
      EXPECT_EQ(faults.injected(), 1);
    }
    expect_all_handles_free();
    const auto after = testing::read_file(path());
    // When the header itself cannot be written it keeps the 0 from the create, although the file
    // holds 70 signatures.
    EXPECT_EQ(header_count(after), row.header);
    // Reopening always shows the whole signatures the file holds.
    const int16_t again = sigindex_open(path().c_str(), 1, 1);
    ASSERT_EQ(again, 0);
    EXPECT_EQ(fts_check_handle(again)->entry_count,
              static_cast<int32_t>((after.size() - 512) / 16));
    EXPECT_EQ(sigindex_close(again), 1);
  }
}

TEST_F(OpenClose, AnExclusiveHeaderShowsTheCountOfOpenUntilClose) {
  make_index(3);
  const int16_t h = sigindex_open(path().c_str(), 1, 1);
  ASSERT_EQ(h, 0);
  // 77 adds fill the 64-entry buffer once and leave 13 waiting, so the file holds 67 entries while
  // its header still says 3.
  for (int i = 4; i <= 80; ++i) ASSERT_EQ(sigindex_add(h, "more"), i);
  EXPECT_EQ(header_count(testing::read_file(path())), 3);
  EXPECT_EQ(testing::file_size(path()), 512 + (3 + 64) * 16) << "one batch is written";
  EXPECT_EQ(sigindex_close(h), 1);
  EXPECT_EQ(header_count(testing::read_file(path())), 80);
  EXPECT_EQ(testing::file_size(path()), 512 + 80 * 16);
}

TEST_F(OpenClose, SharedHandlesUseOneKilobyteBlocks) {
  make_index(3, 2);
  for (uint8_t flags : {0, 1, 2, 3}) {
    const int16_t h = sigindex_open(path().c_str(), 40, flags);
    ASSERT_EQ(h, 0);
    const bool shared = !(flags & 1);
    EXPECT_EQ(fts_handle_slot(h).shared, shared ? 1 : 0);
    // Signatures of 32 bytes make 32 entries to a kilobyte, so the 40 KB asked for give 1280 on an
    // exclusive handle; a shared one gets 32. The read-only bit changes nothing here.
    EXPECT_EQ(fts_check_handle(h)->block_entries, shared ? 32 : 40 * 32);
    EXPECT_EQ(sigindex_close(h), 1);
  }
}

TEST_F(OpenClose, ReadOnlyHandlesQueryButDoNotWrite) {
  make_index(5);
  {
    const int16_t w = sigindex_open(path().c_str(), 1, 1);
    // Entry 4 is deleted by a writer first, so that the read-only handles below meet an entry that
    // is already marked.
    ASSERT_EQ(sigindex_delete(w, 4), 1);
    ASSERT_EQ(sigindex_close(w), 1);
  }
  const auto before = testing::read_file(path());
  for (uint8_t flags : {2, 3}) {
    SCOPED_TRACE(flags);
    const int16_t h = sigindex_open(path().c_str(), 1, flags);
    ASSERT_EQ(h, 0);
    EXPECT_EQ(sigindex_set_query(h, "entry 3"), 1);
    std::set<int32_t> found;
    for (int32_t c; (c = sigindex_next_candidate(h)) > 0;) {
      // Candidates may be false hits of the signatures, so each is verified against its text
      // before it counts.
      if (sigindex_verify(h, ("entry " + std::to_string(c)).c_str(), "entry 3", 4) == 1) found.insert(c);
    }
    EXPECT_EQ(found, std::set<int32_t>{3});
    EXPECT_EQ(sigindex_delete(h, 2), -6);
    EXPECT_EQ(sigindex_delete(h, 4), -8) << "the deleted mark is read before anything is written";
    EXPECT_EQ(sigindex_replace(h, "x", 2), -6);
    EXPECT_EQ(testing::held_lock_slot_count(), 0);
    // An add can never be written: refused at once, on an exclusive handle
    // too, where it would otherwise wait in the buffer and fail every flush.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(sigindex_add(h, "entry 3 new"), -6);
      EXPECT_EQ(fts_check_handle(h)->append_pending, 0) << "nothing waits";
      EXPECT_EQ(fts_check_handle(h)->entry_count, 5);
    }
    EXPECT_EQ(sigindex_set_query(h, "entry 3"), 1);
    found.clear();
    // Declared outside the loop to keep the last result, which tells a normal end, 0, from a
    // negative failure code.
    int32_t c;
    while ((c = sigindex_next_candidate(h)) > 0) found.insert(c);
    EXPECT_EQ(c, 0) << "no failing flush behind the candidates";
    // These candidates are not verified, so others may be among them and just entry 3 is looked
    // for.
    EXPECT_EQ(found.count(3), 1u);
    EXPECT_EQ(sigindex_close(h), 1);
    EXPECT_EQ(testing::read_file(path()), before);
  }
}

}  // namespace
}  // namespace sigindex
