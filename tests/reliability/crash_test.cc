// Crashes: a writer is killed with SIGKILL at a random point, either inside
// its nth call of the file layer (a write may first store part of its bytes)
// or after a random time, on an exclusive handle that writes behind and on a
// shared one. After each kill the file is checked and reopened: every entry
// whose add returned on a shared handle is in the file at its number; on an
// exclusive handle every batch that was written is kept and open repairs the
// count; new adds continue at the right numbers; no entry is ever renumbered.
//
// Sizes: --rounds=N (per test) --seed=N. The seed is printed.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/control_block.h"
#include "engine/file_layer.h"
#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/entry_texts.h"
#include "tests/reliability/index_image.h"
#include "tests/reliability/test_arguments.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {
namespace {

// The text of entry n: every round adds the entries that follow the file's
// last one, so the file must always hold exactly these texts in order.
std::string crash_text(int32_t n) {
  std::mt19937_64 random(static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull);
  std::string text = "entry";
  for (int w = 0; w < 3; ++w) {
    text += ' ';
    for (int i = 0; i < 5; ++i) text += static_cast<char>('a' + random() % 26);
  }
  return text;
}

// In the writer: the file-layer call at which the process kills itself.
struct KillPoint {
  int64_t call = 0;       // 0: never
  double write_part = 0;  // a write at that call first stores this share of its bytes
  int64_t calls = 0;
};
KillPoint g_kill;

bool kill_now() { return g_kill.call != 0 && ++g_kill.calls == g_kill.call; }
void die() { ::kill(::getpid(), SIGKILL); }

const FileOps &sys() { return fts_system_file_ops(); }
int k_open(const char *path, int flags, mode_t mode) {
  if (kill_now()) die();
  return sys().open(path, flags, mode);
}
int k_close(int fd) {
  if (kill_now()) die();
  return sys().close(fd);
}
int k_sync(int fd) {
  if (kill_now()) die();
  return sys().sync(fd);
}
off_t k_seek(int fd, off_t offset, int whence) {
  if (kill_now()) die();
  return sys().seek(fd, offset, whence);
}
ssize_t k_read(int fd, void *buf, size_t count) {
  if (kill_now()) die();
  return sys().read(fd, buf, count);
}
ssize_t k_write(int fd, const void *buf, size_t count) {
  if (kill_now()) {
    const auto part = static_cast<size_t>(static_cast<double>(count) * g_kill.write_part);
    if (part > 0) sys().write(fd, buf, part);
    die();
  }
  return sys().write(fd, buf, count);
}
int k_lock(int fd, struct flock *range) {
  if (kill_now()) die();
  return sys().lock(fd, range);
}
int k_truncate(int fd, off_t length) {
  if (kill_now()) die();
  return sys().truncate(fd, length);
}
ssize_t k_read_at(int fd, void *buf, size_t count, off_t offset) {
  if (kill_now()) die();
  return sys().read_at(fd, buf, count, offset);
}
constexpr FileOps kKillOps = {k_open,  k_close, k_sync,     k_seek,   k_read,
                              k_write, k_lock,  k_truncate, k_read_at,
    // Gathered writes go piece by piece through the write above; no
    // writeback to start.
    nullptr, nullptr};

struct Writer {
  bool shared = false;
  int16_t buffer_kb = 1;
  int adds = 0;
  KillPoint kill;
};

// The writer: opens, adds entries that continue the file, reporting each
// returned number through the pipe, and closes. Exit 0 after a clean close.
[[noreturn]] void writer_main(const std::string &index, const Writer &w, int report_fd) {
  g_kill = w.kill;
  fts_set_file_ops(kKillOps);
  const int16_t h = sigindex_open(index.c_str(), w.buffer_kb, w.shared ? 0 : SIGINDEX_OPEN_EXCLUSIVE);
  if (h < 0) _exit(10);
  if ((fts_handle_slot(h).shared != 0) != w.shared) _exit(11);
  const int32_t base = fts_handle_slot(h).block->entry_count;
  for (int i = 0; i < w.adds; ++i) {
    const int32_t expected = base + i + 1;
    const int32_t r = sigindex_add(h, crash_text(expected).c_str());
    if (r != expected) _exit(12);
    if (::write(report_fd, &r, sizeof r) != sizeof r) _exit(13);
  }
  if (sigindex_close(h) != SIGINDEX_OK) _exit(14);
  _exit(0);
}

enum class Mode { kShared, kExclusive, kAlternating };

struct RoundOutcome {
  bool killed = false;
  std::vector<int32_t> reported;  // the numbers the adds returned, in order
};

class Crash : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    seed_ = static_cast<uint64_t>(test_argument("seed", 20260601));
    rounds_ = static_cast<int>(test_argument("rounds", 40));
    std::printf("[crash] seed %llu, %d rounds\n", static_cast<unsigned long long>(seed_), rounds_);
  }
  uint64_t seed_ = 0;
  int rounds_ = 0;
};

// Every entry from 1 to the file's whole signatures holds its own text.
::testing::AssertionResult entries_in_order(const IndexImage &image, int32_t from,
                                            const IndexSettings &s) {
  for (int32_t n = from; n <= image.whole; ++n) {
    if (image.deleted(n))
      return ::testing::AssertionFailure() << "entry " << n << " is marked deleted";
    if (image.signature(n) != signature_of(crash_text(n), s)) {
      return ::testing::AssertionFailure()
             << "entry " << n << " does not hold its text (renumbered or torn)";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_P(Crash, KilledWritersLoseNothingTheyPromised) {
  const Mode mode = GetParam();
  sigindex::testing::TempDir dir;
  const std::string index = dir.file("crash.idx");
  const int16_t size_code = mode == Mode::kShared ? 1 : 2;
  const IndexSettings settings = created_settings(size_code, 1, 1);
  int16_t h = sigindex_create(index.c_str(), 1, size_code, 1, 1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(sigindex_close(h), SIGINDEX_OK);

  std::mt19937_64 random(seed_ ^ (static_cast<uint64_t>(mode) << 32));
  int32_t count = 0;  // entries the file holds, all checked
  int killed = 0, in_call = 0, torn_writes = 0, clean = 0;
  int64_t promised = 0;
  for (int round = 0; round < rounds_; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + ", round " + std::to_string(round));
    Writer w;
    w.shared = mode == Mode::kShared || (mode == Mode::kAlternating && round % 2 == 0);
    w.buffer_kb = static_cast<int16_t>(1 + random() % 3);
    w.adds = static_cast<int>(20 + random() % (w.shared ? 200 : 400));
    const bool timed = random() % 4 == 0;
    if (!timed) {
      // Roughly the calls the writer makes, a little more so that some
      // rounds end with a clean close.
      const int64_t calls = w.shared ? 40 * w.adds : 10 + 2 * (w.adds / 32 + 1);
      w.kill.call = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(calls));
      w.kill.write_part = random() % 2 == 0 ? 0.0 : static_cast<double>(random() % 1000) / 1000.0;
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      writer_main(index, w, report[1]);
    }
    ::close(report[1]);
    if (timed) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (w.shared ? 30000 : 3000)));
      ::kill(pid, SIGKILL);
    }
    RoundOutcome out;
    int32_t r;
    while (::read(report[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r))
      out.reported.push_back(r);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    out.killed = WIFSIGNALED(status);
    if (out.killed) {
      ASSERT_EQ(WTERMSIG(status), SIGKILL);
      ++killed;
      in_call += timed ? 0 : 1;
      torn_writes += (!timed && w.kill.write_part > 0) ? 1 : 0;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer failed on its own";
      ++clean;
    }
    // The numbers follow the file's entries without a gap.
    for (size_t i = 0; i < out.reported.size(); ++i) {
      ASSERT_EQ(out.reported[i], count + 1 + static_cast<int32_t>(i));
    }

    // The file as the writer left it.
    IndexImage image = read_index_image(index);
    ASSERT_TRUE(image.readable);
    ASSERT_GE(image.whole, count) << "entries of earlier rounds were lost";
    EXPECT_TRUE(entries_in_order(image, 1, settings));
    if (!out.killed) {
      EXPECT_TRUE(count_matches_file(image)) << "after a clean close";
    }
    if (w.shared) {
      // Every add that returned is in the file at its number.
      for (int32_t n : out.reported) {
        EXPECT_LE(n, image.whole) << "a shared add returned " << n << " and was lost";
      }
      promised += static_cast<int64_t>(out.reported.size());
    } else {
      // A batch is written before the add that fills the buffer returns.
      const int32_t per_batch = static_cast<int32_t>(w.buffer_kb * 1024 / settings.sig_size);
      for (int32_t n : out.reported) {
        if ((n - count) % per_batch == 0) {
          EXPECT_LE(n, image.whole) << "the batch ending at " << n << " was written and lost";
          ++promised;
        }
      }
      if (!out.killed) {
        EXPECT_EQ(image.whole, count + static_cast<int32_t>(out.reported.size()));
      }
    }

    // Reopen the way the writer did; the next add continues the file.
    const int32_t whole = image.whole;
    h = sigindex_open(index.c_str(), 1, w.shared ? 0 : SIGINDEX_OPEN_EXCLUSIVE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(fts_handle_slot(h).block->entry_count, whole)
        << "open did not take the count from the file";
    EXPECT_EQ(sigindex_add(h, crash_text(whole + 1).c_str()), whole + 1);
    EXPECT_EQ(sigindex_close(h), SIGINDEX_OK);
    image = read_index_image(index);
    EXPECT_TRUE(count_matches_file(image));
    ASSERT_EQ(image.whole, whole + 1);
    EXPECT_TRUE(entries_in_order(image, std::max(whole, 1), settings));
    count = image.whole;
    if (HasFailure()) break;
  }
  ASSERT_TRUE(repair_index(index));
  const IndexImage image = read_index_image(index);
  EXPECT_TRUE(count_matches_file(image));
  EXPECT_TRUE(entries_in_order(image, 1, settings));
  std::printf(
      "[crash] %s: %d rounds, %d killed (%d inside a file call, %d of them in a torn write), %d "
      "closed "
      "cleanly, %lld promised entries checked, %d entries in the end%s\n",
      mode == Mode::kShared      ? "shared"
      : mode == Mode::kExclusive ? "exclusive"
                                 : "alternating",
      rounds_, killed, in_call, torn_writes, clean, static_cast<long long>(promised), count,
      HasFailure() ? "" : ", nothing lost");
  EXPECT_EQ(sigindex::testing::open_handle_count(), 0);
}

std::string mode_name(const ::testing::TestParamInfo<Mode> &p) {
  return p.param == Mode::kShared      ? "Shared"
         : p.param == Mode::kExclusive ? "ExclusiveWriteBehind"
                                       : "Alternating";
}

INSTANTIATE_TEST_SUITE_P(Writers, Crash,
                         ::testing::Values(Mode::kShared, Mode::kExclusive, Mode::kAlternating),
                         mode_name);

}  // namespace
}  // namespace sigindex::reliability
