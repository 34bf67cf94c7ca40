// Bad input, as tables: paths that cannot hold an index, files too short to
// hold a header, headers with impossible values, huge texts and texts of
// every byte value, handles and entry numbers at and beyond every limit, and
// an index on a full disk. Each gives a clear code and changes nothing it
// should not.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/byte_order.h"
#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/candidates.h"
#include "tests/reliability/engine_state.h"
#include "tests/reliability/entry_texts.h"
#include "tests/reliability/expected_index.h"
#include "tests/reliability/index_image.h"
#include "tests/reliability/private_mount.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {
namespace {

using sigindex::testing::read_file;
using sigindex::testing::write_file;

// Calls to the C interface get input that must be refused, or that is odd but usable, and the
// returned code is compared with the one expected. Around those calls the tests compare file
// bytes, open handles, lock slots or live memory blocks, so a refusal that writes or leaks is seen
// as well as a wrong code. Many of the tests start from the three-entry index of make_index, then
// damage it, change its permissions or reopen it in several modes. Code run on a private mount
// reports through a Report, whose failures become test failures afterwards. The full-disk tests
// share fill_the_disk, which passes results to a model and compares the file with that model at
// the end.
constexpr int16_t kOpens = 100;  // in a table of results: open gives a handle
const uint8_t kAllFlags[] = {0, SIGINDEX_OPEN_EXCLUSIVE, SIGINDEX_OPEN_READ_ONLY,
                             SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY};

// Base fixture of the tables. make_index is public because the setup functions in kPathRows call
// it through a BadInput reference from outside the class.
class BadInput : public sigindex::testing::EngineTest {
 public:
  // An index of three entries with 16-byte signatures.
  void make_index(const std::string &file) {
    const int16_t h = sigindex_create(file.c_str(), 1, 1, 1, 1);
    // A failed ASSERT returns from make_index only, so the calling test carries on and meets the
    // broken file in its own checks.
    ASSERT_GE(h, 0);
    for (const char *t : {"first entry", "second entry", "third entry"})
      ASSERT_GT(sigindex_add(h, t), 0);
    ASSERT_EQ(sigindex_close(h), SIGINDEX_OK);
  }

 protected:
  // Nothing is left behind by a refused call.
  void expect_nothing_left() {
    // This may be called only while the test holds no handle itself: the counts are compared with
    // zero, and the memory with its level at the start of the test.
    EXPECT_EQ(sigindex::testing::open_handle_count(), 0);
    EXPECT_EQ(sigindex::testing::held_lock_slot_count(), 0);
    EXPECT_EQ(memory_.stats().live_blocks, live_blocks_at_start_);
  }
};

// What a handle opened read only does: queries work, changes are refused
// at once with -6, close succeeds, and the file does not change.
void expect_read_only_handle(const std::string &file, uint8_t flags) {
  const std::vector<uint8_t> before = read_file(file);
  const int16_t h = sigindex_open(file.c_str(), 1, flags);
  ASSERT_GE(h, 0);
  const Candidates c = walk_query(h, "second entry");
  EXPECT_EQ(c.error, 0);
  // Membership is tested, not the exact list, because a candidate is only a possible match and
  // other entries may be returned too.
  EXPECT_NE(std::find(c.entries.begin(), c.entries.end(), 2), c.entries.end());
  EXPECT_EQ(sigindex_replace(h, "other", 1), SIGINDEX_ERR_WRITE);
  EXPECT_EQ(sigindex_delete(h, 1), SIGINDEX_ERR_WRITE);
  EXPECT_EQ(sigindex_add(h, "new entry"), SIGINDEX_ERR_WRITE);
  EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
  // The file is compared after the close, so that a write made while closing would be noticed too.
  EXPECT_EQ(read_file(file), before);
}

// ---------------------------------------------------------------- paths

struct PathRow {
  const char *name;
  // Prepares the case and returns the path to try. It may build an index through the fixture, or
  // return a path at which nothing exists.
  std::function<std::string(BadInput &, const std::string &dir)> setup;
  int16_t create;
  // The position matches kAllFlags, so open[2] is the result for read only and open[3] the one for
  // read only with exclusive.
  int16_t open[4];  // for flags 0, 1, 2, 3
  // Set for rows that depend on chmod, which has no hold on root; those rows are skipped when the
  // tests run as root.
  bool needs_permissions;
};

// googletest finds this by overload and prints the row's name in messages instead of its raw
// bytes.
void PrintTo(const PathRow &row, std::ostream *os) { *os << row.name; }

class Paths : public BadInput, public ::testing::WithParamInterface<PathRow> {};

// The four opens run first and the create last, each followed by the leak check. The path is then
// compared with its state before all five calls, so a change made by an open would show as well.
TEST_P(Paths, GiveAClearCodeAndChangeNothing) {
  const PathRow &row = GetParam();
  if (row.needs_permissions && running_as_root()) {
    GTEST_SKIP() << "running as root: file permissions do not keep root out (the read-only mount "
                    "test covers read-only access)";
  }
  const std::string file = row.setup(*this, dir_.path());
  struct stat before_stat;
  const bool existed = ::stat(file.c_str(), &before_stat) == 0;
  // Only a regular file has bytes to compare. For a directory or a missing path this stays empty,
  // and the later checks use the mode or mere existence instead.
  const std::vector<uint8_t> before =
      existed && S_ISREG(before_stat.st_mode) ? read_file(file) : std::vector<uint8_t>{};
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE("open flags " + std::to_string(kAllFlags[f]));
    const int16_t h = sigindex_open(file.c_str(), 1, kAllFlags[f]);
    // kOpens is a marker and not a result to expect literally: handles run from 0 to 63 and
    // refusals are negative, so 100 can't be mistaken for either.
    if (row.open[f] == kOpens) {
      ASSERT_GE(h, 0);
      EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
    } else {
      EXPECT_EQ(h, row.open[f]) << sigindex_result_text(h);
    }
    expect_nothing_left();
  }
  EXPECT_EQ(sigindex_create(file.c_str(), 1, 1, 1, 1), row.create);
  expect_nothing_left();
  struct stat after_stat;
  // Existence must be the same as before: a missing path stays missing after a refused create, and
  // an existing one is not removed. The call also fills after_stat for the directory check below.
  EXPECT_EQ(::stat(file.c_str(), &after_stat) == 0, existed) << "create made or removed the path";
  if (existed && S_ISREG(before_stat.st_mode)) {
    EXPECT_EQ(read_file(file), before) << "the file changed";
  }
  if (existed && S_ISDIR(before_stat.st_mode)) {
    EXPECT_TRUE(S_ISDIR(after_stat.st_mode));
  }
  // A read-only file still answers queries.
  if (row.open[2] == kOpens) {
    expect_read_only_handle(file, SIGINDEX_OPEN_READ_ONLY);
    expect_read_only_handle(file, SIGINDEX_OPEN_READ_ONLY | SIGINDEX_OPEN_EXCLUSIVE);
  }
}

const PathRow kPathRows[] = {
    // A directory is no regular file: every open mode refuses it with -10
    // (neither -5 from reading its "header" nor -20 from a failed probe,
    // which callers retry).
    {"directory",
     [](BadInput &, const std::string &dir) { return dir; },
     SIGINDEX_ERR_CREATE,
     {SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN},
     false},
    {"missing_folder",
     [](BadInput &, const std::string &dir) { return dir + "/missing/index.idx"; },
     SIGINDEX_ERR_CREATE,
     {SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN},
     false},
    {"empty_path",
     [](BadInput &, const std::string &) { return std::string(); },
     SIGINDEX_ERR_CREATE,
     {SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN},
     false},
    {"unreadable",
     [](BadInput &t, const std::string &dir) {
       // The index is complete and valid before its mode is cleared, so the permissions alone
       // cause the refusal.
       const std::string f = dir + "/locked.idx";
       t.make_index(f);
       ::chmod(f.c_str(), 0);
       return f;
     },
     SIGINDEX_ERR_CREATE,
     {SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN},
     true},
    {"read_only_file",
     [](BadInput &t, const std::string &dir) {
       // With mode 0444 a read-write open is refused outright and not turned into a read-only one.
       // The caller has to ask for read only, as flags 2 and 3 do.
       const std::string f = dir + "/read_only.idx";
       t.make_index(f);
       ::chmod(f.c_str(), 0444);
       return f;
     },
     SIGINDEX_ERR_CREATE,
     {SIGINDEX_ERR_OPEN, SIGINDEX_ERR_OPEN, kOpens, kOpens},
     true},
};

INSTANTIATE_TEST_SUITE_P(Table, Paths, ::testing::ValuesIn(kPathRows),
                         [](const ::testing::TestParamInfo<PathRow> &p) {
                           // The row name becomes part of the test name, so it must be unique and
                           // hold only letters, digits and underscores.
                           return std::string(p.param.name);
                         });

TEST(ReadOnlyMount, OpensForReadingOnlyAndNeverWrites) {
  sigindex::testing::TempDir dir;
  // The checks inside the function go to the report and not to googletest. They come back as
  // out.failures and are turned into failures after the run.
  const MountOutcome out = run_on_private_tmpfs(
      dir.path(), "256k",
      [](const std::string &folder, Report &report, const std::function<bool()> &make_read_only) {
        const std::string file = folder + "/index.idx";
        int16_t h = sigindex_create(file.c_str(), 1, 1, 1, 1);
        report.check(h >= 0, "create on the tmpfs gave " + std::to_string(h));
        for (const char *t : {"first entry", "second entry", "third entry"}) sigindex_add(h, t);
        report.check(sigindex_close(h) == SIGINDEX_OK, "close on the tmpfs");
        // The bytes are taken after the close and before the remount, so they are the finished
        // index that every later call must leave alone.
        const std::vector<uint8_t> before = read_file(file);
        report.check(make_read_only(), "remount read-only");
        // Flags 0 and 1 lack the read-only bit, so both ask for write access and must be refused
        // with the open error.
        for (uint8_t flags : {0, 1}) {
          h = sigindex_open(file.c_str(), 1, flags);
          report.check(h == SIGINDEX_ERR_OPEN, "read-write open of flags " + std::to_string(flags) +
                                              " gave " + std::to_string(h));
        }
        report.check(sigindex_create(file.c_str(), 1, 1, 1, 1) == SIGINDEX_ERR_CREATE,
                     "create on a read-only file system");
        for (uint8_t flags : {2, 3}) {
          h = sigindex_open(file.c_str(), 1, flags);
          report.check(h >= 0, "read-only open gave " + std::to_string(h));
          // Nothing here ends the function on a failed check, so the loop itself has to skip the
          // calls that need a valid handle.
          if (h < 0) continue;
          const Candidates c = walk_query(h, "second entry");
          report.check(
              c.error == 0 && std::find(c.entries.begin(), c.entries.end(), 2) != c.entries.end(),
              "a query on the read-only file system");
          report.check(sigindex_replace(h, "x", 1) == SIGINDEX_ERR_WRITE,
                       "replace on a read-only file system");
          report.check(sigindex_delete(h, 1) == SIGINDEX_ERR_WRITE, "delete on a read-only file system");
          // Both results are taken before the check so that one message can show them together. A
          // refused add must not make the close fail.
          const int32_t added = sigindex_add(h, "new entry");
          const int16_t closed = sigindex_close(h);
          report.check(added == SIGINDEX_ERR_WRITE && closed == SIGINDEX_OK,
                       "add and close gave " + std::to_string(added) + ", " + std::to_string(closed));
        }
        report.check(read_file(file) == before, "the file changed");
        report.check(sigindex::testing::open_handle_count() == 0, "a handle was left open");
      });
  // Without the mount none of the checks ran, so the test counts as skipped, not passed.
  if (!out.mounted) GTEST_SKIP() << "no private tmpfs here: " << out.reason;
  for (const std::string &f : out.failures) ADD_FAILURE() << f;
}

// ---------------------------------------------------------------- short files and headers

class ShortFiles : public BadInput, public ::testing::WithParamInterface<int> {};

// Each length is tried twice, once as the start of a real header and once as zeros. The header
// takes 512 bytes, so 511 is the longest file that must still be refused.
TEST_P(ShortFiles, AreRefusedUnchanged) {
  make_index(path("whole.idx"));
  const std::vector<uint8_t> whole = read_file(path("whole.idx"));
  for (bool zeros : {false, true}) {
    // The whole file is 512 + 3 * 16 = 560 bytes, so even the largest parameter stays inside it.
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + GetParam());
    if (zeros) std::fill(bytes.begin(), bytes.end(), 0);
    write_file(path(), bytes);
    for (uint8_t flags : kAllFlags) {
      EXPECT_EQ(sigindex_open(path().c_str(), 1, flags), SIGINDEX_ERR_READ)
          << GetParam() << " bytes, flags " << int{flags};
      expect_nothing_left();
      EXPECT_EQ(read_file(path()), bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, ShortFiles, ::testing::Values(0, 1, 100, 511));

struct HeaderRow {
  const char *name;
  // Edits the bytes of the whole file, not just its header, so a row can also shorten the file, as
  // torn_last_signature does.
  std::function<void(std::vector<uint8_t> &)> change;
  bool opens;
  int32_t count;  // of a header that opens: the count the handle takes
};

void PrintTo(const HeaderRow &row, std::ostream *os) { *os << row.name; }

class Headers : public BadInput, public ::testing::WithParamInterface<HeaderRow> {};

TEST_P(Headers, ImpossibleValuesAreRefusedAndOddOnesOpen) {
  const HeaderRow &row = GetParam();
  make_index(path("good.idx"));
  std::vector<uint8_t> bytes = read_file(path("good.idx"));
  row.change(bytes);
  for (uint8_t flags : kAllFlags) {
    SCOPED_TRACE("open flags " + std::to_string(flags));
    // The file is written again for each mode, because an exclusive open can mend the count and
    // the length, and the next mode would then see a healthy file.
    write_file(path(), bytes);
    const int16_t h = sigindex_open(path().c_str(), 1, flags);
    if (!row.opens) {
      EXPECT_EQ(h, SIGINDEX_ERR_READ);
      expect_nothing_left();
      EXPECT_EQ(read_file(path()), bytes) << "a refused header changed the file";
      continue;
    }
    ASSERT_GE(h, 0);
    // This is the count the handle works with, which may differ from the one stored in the header:
    // a stored 1000 must be taken as 3 here.
    EXPECT_EQ(fts_check_handle(h)->entry_count, row.count);
    EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
    const std::vector<uint8_t> after = read_file(path());
    // Only flags 1 exactly, exclusive and writable, may change the file. A shared handle (0) and
    // both read-only modes (2 and 3) use the corrected count but must leave the wrong one in
    // place.
    if (flags == SIGINDEX_OPEN_EXCLUSIVE && get_le32(bytes.data()) != static_cast<uint32_t>(row.count)) {
      // The exclusive writer mends the count; nothing else changes.
      std::vector<uint8_t> mended = bytes;
      put_le32(mended.data(), static_cast<uint32_t>(row.count));
      // For the torn row the file is 560 - 7 = 553 bytes. The 41 bytes after the header hold two
      // whole signatures, so the count becomes 2 and the length 512 + 2 * 16 = 544. When no
      // signature is torn, this resize changes nothing.
      mended.resize(512 + static_cast<size_t>(row.count) * 16);  // a torn signature is cut off
      EXPECT_EQ(after, mended);
    } else {
      EXPECT_EQ(after, bytes);
    }
  }
}

// The offset counts from the start of the file, and the value is stored in the header's
// little-endian order.
void set32(std::vector<uint8_t> &b, int at, uint32_t v) { put_le32(b.data() + at, v); }
void set16(std::vector<uint8_t> &b, int at, uint16_t v) { put_le16(b.data() + at, v); }

// The rows use the count at byte 0, the signature size at 4, its shift at 8, the fold setting at
// 12, the character mode at 14 and the pair table flag at 16. Where a changed size has a matching
// shift, the row sets that too, such as 2048 with 11 or 64 with 6, so that a mismatch is not what
// causes the refusal. Negative values are written as their unsigned bit patterns.
const HeaderRow kHeaderRows[] = {
    {"size_0", [](auto &b) { set32(b, 4, 0); }, false, 0},
    {"size_8", [](auto &b) { set32(b, 4, 8), set32(b, 8, 3); }, false, 0},
    {"size_24", [](auto &b) { set32(b, 4, 24); }, false, 0},
    {"size_2048", [](auto &b) { set32(b, 4, 2048), set32(b, 8, 11); }, false, 0},
    {"size_negative", [](auto &b) { set32(b, 4, static_cast<uint32_t>(-16)); }, false, 0},
    {"size_2_to_30", [](auto &b) { set32(b, 4, 1u << 30), set32(b, 8, 30); }, false, 0},
    {"shift_not_log2", [](auto &b) { set32(b, 8, 5); }, false, 0},
    {"shift_negative", [](auto &b) { set32(b, 8, static_cast<uint32_t>(-1)); }, false, 0},
    {"shift_40", [](auto &b) { set32(b, 8, 40); }, false, 0},
    {"count_negative", [](auto &b) { set32(b, 0, static_cast<uint32_t>(-1)); }, false, 0},
    {"count_lowest", [](auto &b) { set32(b, 0, 0x80000000u); }, false, 0},
    {"pair_table_16", [](auto &b) { set16(b, 16, 1); }, false, 0},
    {"pair_table_64", [](auto &b) { set32(b, 4, 64), set32(b, 8, 6), set16(b, 16, 1); }, false, 0},
    // Odd but usable: the count follows the file; other values are taken as they stand.
    {"count_beyond_file", [](auto &b) { set32(b, 0, 1000); }, true, 3},
    {"count_highest", [](auto &b) { set32(b, 0, 0x7FFFFFFFu); }, true, 3},
    {"count_zero", [](auto &b) { set32(b, 0, 0); }, true, 3},
    {"char_mode_0", [](auto &b) { set16(b, 14, 0); }, true, 3},
    {"char_mode_ffff", [](auto &b) { set16(b, 14, 0xFFFF); }, true, 3},
    {"fold_case_7", [](auto &b) { set16(b, 12, 7); }, true, 3},
    {"reserved_bytes_set", [](auto &b) { std::fill(b.begin() + 18, b.begin() + 512, 0xA5); }, true,
     3},
    {"torn_last_signature", [](auto &b) { b.resize(b.size() - 7); }, true, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, Headers, ::testing::ValuesIn(kHeaderRows),
                         [](const ::testing::TestParamInfo<HeaderRow> &p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------------- texts

class Texts : public BadInput, public ::testing::WithParamInterface<uint8_t> {};

// Runs once on a shared and once on an exclusive handle. The candidate lists must be exact here,
// not merely contain the entry, and the fixed seed gives the same text on every run.
TEST_P(Texts, AMebibyteTextIsHashedWholeAndFound) {
  // Letters 'a' and 'b' only, then a pair that occurs nowhere else, far
  // beyond what 16-bit lengths would reach.
  std::mt19937_64 random(1);
  // 1 << 20 is 1,048,576 bytes, sixteen times 65,536, so a length cut to 16 bits would come out as
  // 0.
  std::string huge(1 << 20, 'a');
  for (char &c : huge) c = static_cast<char>('a' + random() % 2);
  // The last four bytes are overwritten, not appended to, so the length stays the same and "zqxj"
  // is the very end of the text, as the suffix check below needs.
  huge.replace(huge.size() - 4, 4, "zqxj");
  const int16_t created = sigindex_create(path().c_str(), 4, 2, 1, 1);
  ASSERT_GE(created, 0);
  ASSERT_EQ(sigindex_add(created, "abba baba"), 1);
  ASSERT_EQ(sigindex_close(created), SIGINDEX_OK);
  // The first entry was added through the creating handle. Reopening makes all the work on the
  // huge text go through a handle of the mode under test.
  const int16_t h = sigindex_open(path().c_str(), 4, GetParam());
  ASSERT_GE(h, 0);
  EXPECT_EQ(sigindex_add(h, huge.c_str()), 2);
  // The three queries are a short one, the whole text, and a middle piece of 70,000 bytes, which
  // is itself longer than 65,535. Entry 1 contains none of them.
  for (const std::string &q : {std::string("zqxj"), huge, huge.substr(500000, 70000)}) {
    const Candidates c = walk_query(h, q);
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.entries, std::vector<int32_t>{2}) << "query of " << q.size() << " bytes";
  }
  // sigindex_verify compares the text the caller passes in and takes no entry number, so the
  // caller must supply the text that belongs to a candidate.
  EXPECT_EQ(sigindex_verify(h, huge.c_str(), "zqxj", SIGINDEX_MATCH_SUFFIX), 1);
  EXPECT_EQ(sigindex_verify(h, huge.c_str(), "qxj", SIGINDEX_MATCH_SUBSTRING), 1);
  EXPECT_EQ(sigindex_verify(h, huge.c_str(), huge.c_str(), SIGINDEX_MATCH_PREFIX), 1);
  // The huge text has no spaces, so both query words are found inside one long word: a word of the
  // query need not be a whole word of the text.
  EXPECT_EQ(sigindex_verify(h, huge.c_str(), (huge.substr(300000, 400) + " zqxj").c_str(),
                       SIGINDEX_MATCH_ALL_WORDS),
            1);
  // A query far longer than the text is simply no match, 0, and not an error.
  EXPECT_EQ(sigindex_verify(h, "abba baba", huge.c_str(), SIGINDEX_MATCH_SUBSTRING), 0);
  // Entry 1 now has the same text as entry 2, so the next query must return both, in rising order.
  EXPECT_EQ(sigindex_replace(h, huge.c_str(), 1), SIGINDEX_OK);
  const Candidates c = walk_query(h, "zqxj");
  EXPECT_EQ(c.entries, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
}

INSTANTIATE_TEST_SUITE_P(Handles, Texts, ::testing::Values(0, SIGINDEX_OPEN_EXCLUSIVE));

// The last three arguments of sigindex_create, in that order.
struct Setting {
  int16_t size_code;
  int8_t fold;
  int16_t char_mode;
};

class EveryByte : public BadInput, public ::testing::WithParamInterface<Setting> {};

TEST_P(EveryByte, EveryPairOfEveryByteValueIsFound) {
  const Setting s = GetParam();
  std::string all;
  // Byte 0 is left out because it would end the C string; that leaves 255 values.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // The rising text holds pairs such as (65, 66) and the reversed one (66, 65), so each
  // neighbouring pair is tried in both orders.
  std::string reversed(all.rbegin(), all.rend());
  const int16_t h = sigindex_create(path().c_str(), 1, s.size_code, s.fold, s.char_mode);
  ASSERT_GE(h, 0);
  ASSERT_EQ(sigindex_add(h, all.c_str()), 1);
  ASSERT_EQ(sigindex_add(h, reversed.c_str()), 2);
  for (const std::string *text : {&all, &reversed}) {
    const int32_t entry = text == &all ? 1 : 2;
    // With 255 bytes, i runs from 0 to 253, which gives 254 overlapping pairs per text. Each one
    // is set as a query of its own.
    for (size_t i = 0; i + 2 <= text->size(); ++i) {
      const std::string pair = text->substr(i, 2);
      const Candidates c = walk_query(h, pair);
      ASSERT_EQ(c.error, 0);
      EXPECT_NE(std::find(c.entries.begin(), c.entries.end(), entry), c.entries.end())
          << "the pair at " << i << " of entry " << entry << " is missed";
      EXPECT_EQ(sigindex_verify(h, text->c_str(), pair.c_str(), SIGINDEX_MATCH_SUBSTRING), 1)
          << "pair at " << i;
    }
    EXPECT_EQ(sigindex_verify(h, text->c_str(), text->c_str(), SIGINDEX_MATCH_PREFIX), 1);
    EXPECT_EQ(sigindex_verify(h, text->c_str(), text->c_str(), SIGINDEX_MATCH_SUFFIX), 1);
  }
  // The handle has to be closed before the file is read below, so that anything still to be
  // written at close is in the image.
  EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
  // The file holds the two signatures the engine computes for the texts.
  const IndexImage image = read_index_image(path());
  ASSERT_TRUE(count_matches_file(image));
  // These must be the same three codes the index was created with, or the signature computed here
  // would not be comparable with the stored one.
  const IndexSettings settings = created_settings(s.size_code, s.fold, s.char_mode);
  EXPECT_EQ(image.signature(1), signature_of(all, settings));
  EXPECT_FALSE(image.deleted(1));
  EXPECT_FALSE(image.deleted(2));
}

// Three sizes, two fold values and two modes give 12 combinations.
std::vector<Setting> all_settings() {
  std::vector<Setting> out;
  for (int16_t size : {1, 2, 3}) {
    for (int8_t fold : {0, 1}) {
      for (int16_t mode : {1, 2}) out.push_back({size, fold, mode});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Settings, EveryByte, ::testing::ValuesIn(all_settings()),
                         [](const ::testing::TestParamInfo<Setting> &p) {
                           // Gives names such as size1_fold0_mode2, which are unique because all
                           // three values are in them.
                           return "size" + std::to_string(p.param.size_code) + "_fold" +
                                  std::to_string(p.param.fold) + "_mode" +
                                  std::to_string(p.param.char_mode);
                         });

// ---------------------------------------------------------------- limits

TEST_F(BadInput, HandlesOutsideTheTableOrClosedAreRefused) {
  make_index(path());
  // make_index has closed its handle, so numbering starts again at 0 and the next open gets 1.
  const int16_t open = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(open, 0);
  const int16_t closed_handle = sigindex_open(path().c_str(), 1, 0);
  ASSERT_EQ(closed_handle, 1);
  // Number 1 now lies inside the table but is not open, a different case from a number outside it.
  ASSERT_EQ(sigindex_close(closed_handle), SIGINDEX_OK);
  const std::vector<uint8_t> before = read_file(path());
  const int64_t live = memory_.stats().live_blocks;
  // 64 is the first number past the table and 63 the last one inside it, which nothing has opened
  // in this test. The two extremes of int16_t and the number just closed are tried as well.
  for (int16_t bad :
       {static_cast<int16_t>(INT16_MIN), static_cast<int16_t>(-1), static_cast<int16_t>(64),
        static_cast<int16_t>(65), static_cast<int16_t>(1000), static_cast<int16_t>(INT16_MAX),
        closed_handle, static_cast<int16_t>(63)}) {
    SCOPED_TRACE("handle " + std::to_string(bad));
    EXPECT_EQ(sigindex_add(bad, "text"), SIGINDEX_ERR_HANDLE);
    EXPECT_EQ(sigindex_replace(bad, "text", 1), SIGINDEX_ERR_HANDLE);
    EXPECT_EQ(sigindex_delete(bad, 1), SIGINDEX_ERR_HANDLE);
    EXPECT_EQ(sigindex_set_query(bad, "text"), SIGINDEX_ERR_HANDLE);
    EXPECT_EQ(sigindex_next_candidate(bad), SIGINDEX_ERR_HANDLE);
    EXPECT_EQ(sigindex_verify(bad, "text", "text", SIGINDEX_MATCH_SUBSTRING), SIGINDEX_ERR_HANDLE);
    EXPECT_EQ(sigindex_close(bad), SIGINDEX_ERR_HANDLE);
  }
  EXPECT_EQ(memory_.stats().live_blocks, live);
  // Only handle 0 may still be open: the second close of number 1 must not have counted twice or
  // released anything.
  EXPECT_EQ(sigindex::testing::open_handle_count(), 1);
  EXPECT_TRUE(handle_table_consistent());
  // The open handle is untouched.
  const Candidates c = walk_query(open, "third entry");
  EXPECT_NE(std::find(c.entries.begin(), c.entries.end(), 3), c.entries.end());
  EXPECT_EQ(sigindex_close(open), SIGINDEX_OK);
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(BadInput, SixtyFourHandlesAndNoMore) {
  make_index(path());
  std::vector<int16_t> handles;
  for (int i = 0; i < 64; ++i) {
    // Even numbers are shared read-write handles and odd ones read only, all on the same file.
    // Each open must take the next free number.
    handles.push_back(sigindex_open(path().c_str(), 1, i % 2 == 0 ? 0 : SIGINDEX_OPEN_READ_ONLY));
    ASSERT_EQ(handles.back(), i);
  }
  const int64_t live = memory_.stats().live_blocks;
  // A full table gives open a code of its own, while create reports its general create error.
  EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), SIGINDEX_ERR_HANDLES);
  EXPECT_EQ(sigindex_create(path("new.idx").c_str(), 1, 1, 1, 1), SIGINDEX_ERR_CREATE);
  EXPECT_EQ(::access(path("new.idx").c_str(), F_OK), -1) << "create without a handle made the file";
  EXPECT_EQ(memory_.stats().live_blocks, live);
  // 37 is the only free number at this point, so the next open has to return it.
  ASSERT_EQ(sigindex_close(handles[37]), SIGINDEX_OK);
  EXPECT_EQ(sigindex_open(path().c_str(), 1, 0), 37) << "the freed number is given out again";
  EXPECT_TRUE(handle_table_consistent());
  // handles[37] was closed and its number given out again, so the list is valid as it stands and
  // closes all 64.
  for (int16_t h : handles) EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
}

struct EntryRow {
  int32_t entry;
  int16_t expected;
};

class EntryNumbers : public BadInput, public ::testing::WithParamInterface<uint8_t> {};

// The index has three entries, so 0 and 4 are the nearest numbers outside the range. At 16 bytes
// each, entry 1 << 27 would start beyond 2^31 bytes, more than a signed 32-bit offset can hold.
TEST_P(EntryNumbers, OutsideOneToTheCountAreRefused) {
  make_index(path());
  const int16_t h = sigindex_open(path().c_str(), 1, GetParam());
  ASSERT_GE(h, 0);
  // The bytes are taken with the handle already open, so the comparison covers the refused calls
  // alone.
  const std::vector<uint8_t> before = read_file(path());
  const EntryRow rows[] = {{INT32_MIN, SIGINDEX_ERR_ENTRY}, {-1, SIGINDEX_ERR_ENTRY},
                           {0, SIGINDEX_ERR_ENTRY},         {4, SIGINDEX_ERR_ENTRY},
                           {5, SIGINDEX_ERR_ENTRY},         {1 << 27, SIGINDEX_ERR_ENTRY},
                           {INT32_MAX, SIGINDEX_ERR_ENTRY}};
  for (const EntryRow &r : rows) {
    EXPECT_EQ(sigindex_replace(h, "other", r.entry), r.expected) << "replace of " << r.entry;
    EXPECT_EQ(sigindex_delete(h, r.entry), r.expected) << "delete of " << r.entry;
  }
  EXPECT_EQ(read_file(path()), before) << "a refused number changed the file";
  // The limits themselves are valid.
  EXPECT_EQ(sigindex_delete(h, 1), SIGINDEX_OK);
  // A deleted entry keeps its number, so a second delete gets its own code and not the one for a
  // number out of range.
  EXPECT_EQ(sigindex_delete(h, 1), SIGINDEX_ERR_DELETED);
  EXPECT_EQ(sigindex_replace(h, "third again", 3), SIGINDEX_OK);
  EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
  // An empty index refuses every number.
  const int16_t e = sigindex_create(path("empty.idx").c_str(), 1, 1, 1, 1);
  ASSERT_GE(e, 0);
  for (int32_t n : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
    EXPECT_EQ(sigindex_replace(e, "x", n), SIGINDEX_ERR_ENTRY);
    EXPECT_EQ(sigindex_delete(e, n), SIGINDEX_ERR_ENTRY);
  }
  // Setting a query on an empty index is an error, yet asking for a candidate afterwards gives 0,
  // the normal end of a walk.
  EXPECT_EQ(sigindex_set_query(e, "x"), SIGINDEX_ERR_EMPTY);
  EXPECT_EQ(sigindex_next_candidate(e), 0);
  EXPECT_EQ(sigindex_close(e), SIGINDEX_OK);
  // Only the 512-byte header exists, so none of the refused calls added a signature.
  EXPECT_EQ(read_file(path("empty.idx")).size(), 512u);
}

INSTANTIATE_TEST_SUITE_P(Handles, EntryNumbers, ::testing::Values(0, SIGINDEX_OPEN_EXCLUSIVE));

// ---------------------------------------------------------------- full disk

// Adds until the disk refuses, then checks that every add that returned a
// number kept it, the count matches the file, and that replace and delete
// of existing entries (which only overwrite) still work.
void fill_the_disk(
    const std::string &file, bool shared, Report &report,
    const std::function<void()> &disk_fills = [] {}) {
  // The same size, fold and mode codes are passed to sigindex_create below; the model needs them
  // to work out the signatures it expects.
  const IndexSettings settings = created_settings(1, 1, 1);
  TextSource source(77, settings);
  int16_t h = sigindex_create(file.c_str(), 1, 1, 1, 1);
  report.check(h >= 0, "create gave " + std::to_string(h));
  if (h < 0) return;
  std::vector<std::string> start;
  // These ten entries are in the file before space runs out, so the later replace of 2 and delete
  // of 3 need no new room.
  for (int i = 0; i < 10; ++i) {
    start.push_back(source.next());
    sigindex_add(h, start.back().c_str());
  }
  report.check(sigindex_close(h) == SIGINDEX_OK, "close of the starting index");
  ExpectedIndex model(settings);
  model.start(start, {});
  h = sigindex_open(file.c_str(), 1, shared ? 0 : SIGINDEX_OPEN_EXCLUSIVE);
  report.check(h >= 0, "open gave " + std::to_string(h));
  if (h < 0) return;
  // Called after the starting index is closed and reopened, so an injected fault counts writes
  // from the adds on. On a real small disk the default does nothing.
  disk_fills();
  int failures = 0;
  // Adding goes on after the first refusal, up to 200 of them, to check that each later one gives
  // the same code. On a 64k mount at most (65,536 - 512) / 16 = 4,064 signatures fit, so 20,000
  // tries are enough to fill it.
  for (int i = 0; i < 20000 && failures < 200; ++i) {
    const std::string t = source.next();
    const int32_t r = sigindex_add(h, t.c_str());
    // The model is given refusals as well as entry numbers, so it knows which texts the file must
    // hold.
    model.add(t, r);
    if (r < 0) {
      report.check(r == SIGINDEX_ERR_WRITE, "a full disk gave " + std::to_string(r) + ", not -6");
      ++failures;
    }
  }
  report.check(failures > 0, "the disk never filled");
  const std::string b = source.next();
  const int16_t replaced = sigindex_replace(h, b.c_str(), 2);
  model.replace(2, b, replaced);
  const int16_t deleted = sigindex_delete(h, 3);
  model.remove(3, deleted);
  // Success is demanded of the shared handle only. For an exclusive one the codes just go to the
  // model, which then expects the file to agree with them.
  if (shared) {
    report.check(replaced == SIGINDEX_OK && deleted == SIGINDEX_OK,
                 "overwrites on a full disk failed: " + std::to_string(replaced) + ", " +
                     std::to_string(deleted));
  }
  const int16_t closed = sigindex_close(h);
  // A close that failed to write may have cost the last entries, so the model must be told before
  // it checks the file.
  if (closed != SIGINDEX_OK) model.allow_lost_tail();
  report.check(closed == SIGINDEX_OK || closed == SIGINDEX_ERR_WRITE, "close gave " + std::to_string(closed));
  report.check(sigindex::testing::open_handle_count() == 0, "a handle was left open");
  // The repair has to run before the image is read, since the count and the entries are checked on
  // the repaired file.
  const ::testing::AssertionResult repaired = repair_index(file);
  report.check(static_cast<bool>(repaired), repaired.message());
  const IndexImage image = read_index_image(file);
  const ::testing::AssertionResult count = count_matches_file(image);
  report.check(static_cast<bool>(count), count.message());
  const ::testing::AssertionResult held = model.check_file(image);
  report.check(static_cast<bool>(held), held.message());
  const ::testing::AssertionResult found = model.check_queries(file, image);
  report.check(static_cast<bool>(found), found.message());
}

class FullDisk : public ::testing::TestWithParam<bool> {};

TEST_P(FullDisk, OnASmallTmpfs) {
  sigindex::testing::TempDir dir;
  const bool shared = GetParam();
  const MountOutcome out = run_on_private_tmpfs(
      dir.path(), "64k",
      [shared](const std::string &folder, Report &report, const std::function<bool()> &) {
        fill_the_disk(folder + "/index.idx", shared, report);
      });
  if (!out.mounted)
    GTEST_SKIP() << "no private tmpfs here (" << out.reason
                 << "); the operations table test covers it";
  for (const std::string &f : out.failures) ADD_FAILURE() << f;
}

// The same run as on the small mount, but with an injected write failure in an ordinary folder, so
// it needs no right to mount anything.
TEST_P(FullDisk, ThroughTheOperationsTable) {
  sigindex::testing::TempDir dir;
  const bool shared = GetParam();
  sigindex::testing::FileFaults faults;
  std::vector<std::string> failures;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The report writes its failures into the pipe. The write end is closed at the end of this
    // block, because the read loop below stops only when no writer is left.
    Report report(fds[1]);
    // The 40th write from the start of the adds stores half and fills the disk.
    fill_the_disk(dir.file("index.idx"), shared, report,
                  [&faults] { faults.short_write(40, true); });
    ::close(fds[1]);
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Empty text means that no check in fill_the_disk failed.
  EXPECT_EQ(text, "");
  // Without this the test could pass although the fault never struck and the disk never seemed
  // full.
  EXPECT_GT(faults.injected(), 0);
}

INSTANTIATE_TEST_SUITE_P(Handles, FullDisk, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return p.param ? "Shared" : "Exclusive";
                         });

}  // namespace
}  // namespace sigindex::reliability
