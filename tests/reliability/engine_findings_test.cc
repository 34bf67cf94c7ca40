// Faults the reliability work found in the engine, each pinned by the
// shortest sequence of calls that brought it out: what the C API's header
// now promises there, or what keeps every entry at its number.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/entry_texts.h"
#include "tests/reliability/index_image.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {
namespace {

using sigindex::testing::Call;
using sigindex::testing::FileFaults;

class EngineFindings : public sigindex::testing::EngineTest {
 protected:
  void make_index(int n) {
    const int16_t h = sigindex_create(path().c_str(), 1, 1, 1, 1);
    ASSERT_GE(h, 0);
    for (int i = 1; i <= n; ++i)
      ASSERT_EQ(sigindex_add(h, ("first writer " + std::to_string(i)).c_str()), i);
    ASSERT_EQ(sigindex_close(h), SIGINDEX_OK);
  }
};

// An exclusive open of a file that ends in a torn signature cuts it off
// (engine/index_open_close.cc, reconcile_count); when the cut fails, open
// gives -6, which its header once did not list, and leaves the file as it was.
TEST_F(EngineFindings, AFailedCutOfATornSignatureGivesMinus6AndChangesNothing) {
  make_index(3);
  std::vector<uint8_t> bytes = sigindex::testing::read_file(path());
  bytes.resize(bytes.size() - 5);  // a torn last signature
  sigindex::testing::write_file(path(), bytes);
  int16_t h;
  {
    FileFaults faults;
    faults.fail(Call::kTruncate, 1);
    h = sigindex_open(path().c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE);
  }
  const int16_t listed[] = {-17, -2, -10, -5, -4, -20, -22, -6};
  EXPECT_TRUE(h >= 0 || std::find(std::begin(listed), std::end(listed), h) != std::end(listed))
      << "open gave " << h << " (" << sigindex_result_text(h) << ")";
  EXPECT_EQ(h, SIGINDEX_ERR_WRITE);
  if (h >= 0) sigindex_close(h);
  EXPECT_EQ(sigindex::testing::read_file(path()), bytes);
}

// sigindex_close frees the handle whatever the system's close gave (Linux
// releases the descriptor even then), and the header once said the handle
// stayed open after -19. It now says the handle is free: a second close is
// refused and never closes a descriptor that another file may have by now.
TEST_F(EngineFindings, AfterMinus19TheHandleIsFreeAndNotClosedTwice) {
  make_index(3);
  const int16_t h = sigindex_open(path().c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE);
  ASSERT_GE(h, 0);
  int16_t rc;
  {
    FileFaults faults;
    faults.fail(Call::kClose, 1);
    rc = sigindex_close(h);
  }
  ASSERT_EQ(rc, SIGINDEX_ERR_CLOSE);
  EXPECT_EQ(fts_handle_slot(h).in_use, 0) << "the header says the handle is free after -19";
  // The descriptor number goes to the next file; closing the handle again
  // must not close it.
  const int other = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(sigindex_close(h), SIGINDEX_ERR_HANDLE);
  EXPECT_EQ(::fcntl(other, F_GETFD), FD_CLOEXEC)
      << "a second close closed another file's descriptor";
  ::close(other);
}

// A shared open (flags 0) whose locking probe failed for any reason but "this
// file system has no locks" (fts_probe_locking, engine/lock_layer.cc: a
// failed seek, or ten failed lock attempts, for instance ENOLCK from a
// network lock manager that is away) gave an unshared handle: no region
// locks and appends written behind at the count it read at open, next to
// shared writers of the same file, whose entries its flush then overwrote.
// Sequence: A = sigindex_open(f, 1, 0) shared; B = sigindex_open(f, 1, 0) while the
// probe's locks fail with ENOLCK; sigindex_add(B, ...) waits; sigindex_add(A, ...)
// returns 4; sigindex_close(B) wrote B's entry at 4 over A's. Open now refuses
// such a handle with -20.
int g_lock_calls = 0;
int probe_fails_lock(int fd, struct flock *range) {
  // The probe's own descriptor takes the sharing lock (call 1), then tries
  // the probe byte ten times (calls 2 to 11); the real open's lock follows.
  ++g_lock_calls;
  if (g_lock_calls >= 2 && g_lock_calls <= 11) {
    errno = ENOLCK;
    return -1;
  }
  return fts_system_file_ops().lock(fd, range);
}

TEST_F(EngineFindings, ASharedOpenWhoseProbeFailsNeverWritesBehindOverOthers) {
  make_index(3);
  const int16_t a = sigindex_open(path().c_str(), 1, 0);
  ASSERT_GE(a, 0);
  ASSERT_EQ(fts_handle_slot(a).shared, 1);
  FileOps ops = fts_system_file_ops();
  ops.lock = probe_fails_lock;
  g_lock_calls = 0;
  fts_set_file_ops(ops);
  const int16_t b = sigindex_open(path().c_str(), 1, 0);
  fts_set_file_ops(fts_system_file_ops());
  if (b < 0) {
    EXPECT_EQ(b, SIGINDEX_ERR_LOCK);
    EXPECT_EQ(sigindex_close(a), SIGINDEX_OK);
    return;
  }
  EXPECT_EQ(fts_handle_slot(b).shared, 1) << "a shared open came back unshared";
  const int32_t from_b = sigindex_add(b, "second writer");
  const int32_t from_a = sigindex_add(a, "first writer 4");
  EXPECT_EQ(from_a, 4);
  EXPECT_EQ(sigindex_close(b), SIGINDEX_OK);
  EXPECT_EQ(sigindex_close(a), SIGINDEX_OK);
  const IndexImage image = read_index_image(path());
  const IndexSettings settings = created_settings(1, 1, 1);
  ASSERT_GE(image.whole, 4);
  EXPECT_EQ(image.signature(from_a), signature_of("first writer 4", settings))
      << "entry " << from_a << ", whose add returned, was overwritten (the other add returned "
      << from_b << ")";
}

}  // namespace
}  // namespace sigindex::reliability
