// Fault sweeps over the file layer: for every operation and kind of handle,
// the 1st, 2nd, ... call of the file layer fails in turn (once, or from then
// on), or the nth write comes back short (once, or with the disk full from
// then on), until a run passes with no fault injected. After every run the
// result is one the operation may give, nothing is left behind (handles,
// LockSlots, engine memory, descriptors, byte-range locks), and the file, once
// reopened, holds a count equal to its whole signatures and every entry at
// its number.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/handle_table.h"
#include "sigindex/sigindex.h"
#include "tests/reliability/candidates.h"
#include "tests/reliability/engine_state.h"
#include "tests/reliability/entry_texts.h"
#include "tests/reliability/expected_index.h"
#include "tests/reliability/index_image.h"
#include "tests/reliability/operation_codes.h"
#include "tests/support/file_faults.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {
namespace {

using sigindex::testing::Call;
using sigindex::testing::FileFaults;

// kInterrupted: the nth call of one kind fails with EINTR, as a signal
// makes it; the engine retries it, so the run must give what a run without
// faults gives.
enum class Fault { kOnce, kPersist, kShortWrite, kDiskFull, kInterrupted };

const char *fault_name(Fault f) {
  switch (f) {
    case Fault::kOnce:
      return "once";
    case Fault::kPersist:
      return "persist";
    case Fault::kShortWrite:
      return "short_write";
    case Fault::kDiskFull:
      return "disk_full";
    case Fault::kInterrupted:
      return "interrupted";
  }
  return "?";
}

struct SweepCase {
  Op op;
  Kind kind;
  Fault fault;
};

std::string describe(const SweepCase &c) {
  return std::string(op_name(c.op)) + "_" + kind_name(c.kind) + "_" + fault_name(c.fault);
}
std::string case_name(const ::testing::TestParamInfo<SweepCase> &info) {
  return describe(info.param);
}
void PrintTo(const SweepCase &c, std::ostream *os) { *os << describe(c); }

constexpr uint64_t kSeed = 0x5157ee9;
constexpr int kStartEntries = 40;
const std::vector<int32_t> kStartDeleted = {5, 17, 30};

// What one run gave: every result of the operations in order, then close's.
struct RunResults {
  std::vector<int32_t> results;
  int64_t injected = 0;
};

class FaultSweep : public sigindex::testing::EngineTest,
                   public ::testing::WithParamInterface<SweepCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const SweepCase &c = GetParam();
    // Each kind of handle sweeps another signature size.
    size_code_ = c.kind == Kind::kExclusive ? 1 : c.kind == Kind::kShared ? 2 : 3;
    settings_ = created_settings(size_code_, 1, 1);
    TextSource source(kSeed, settings_);
    const std::string base = path("start.idx");
    const int16_t h = sigindex_create(base.c_str(), 1, size_code_, 1, 1);
    ASSERT_GE(h, 0);
    for (int i = 0; i < kStartEntries; ++i) {
      texts_.push_back(source.next());
      ASSERT_EQ(sigindex_add(h, texts_.back().c_str()), i + 1);
    }
    for (int32_t n : kStartDeleted) ASSERT_EQ(sigindex_delete(h, n), SIGINDEX_OK);
    ASSERT_EQ(sigindex_close(h), SIGINDEX_OK);
    start_bytes_ = sigindex::testing::read_file(base);
    later_texts_ = source;
  }

  void arm(FileFaults &faults, int64_t n) const {
    if (n == 0) return;
    switch (GetParam().fault) {
      case Fault::kOnce:
        faults.fail(Call::kAny, n, false);
        break;
      case Fault::kPersist:
        faults.fail(Call::kAny, n, true);
        break;
      case Fault::kShortWrite:
        faults.short_write(n, false);
        break;
      case Fault::kDiskFull:
        faults.short_write(n, true);
        break;
      case Fault::kInterrupted:
        faults.fail(interrupted_kind_, n, false, EINTR);
        break;
    }
  }

  // Records a result and checks that the operation may give it.
  void note(RunResults &run, Op op, int32_t result) {
    run.results.push_back(result);
    EXPECT_TRUE(allowed_result(op, GetParam().kind, result))
        << op_name(op) << " gave " << result << " (" << sigindex_result_text(result) << ")";
  }

  // Adds that prepare a handle before the faults: returns their numbers.
  void prepare_adds(int16_t h, int count, ExpectedIndex &model, TextSource &source) {
    for (int i = 0; i < count; ++i) {
      const std::string t = source.next();
      const int32_t r = sigindex_add(h, t.c_str());
      model.add(t, r);
      if (GetParam().kind != Kind::kReadOnly) {
        EXPECT_GE(r, 1) << "an add before the faults failed";
      }
    }
  }

  void run(int64_t n, RunResults &out);

  Call interrupted_kind_ = Call::kAny;
  int16_t size_code_ = 1;
  IndexSettings settings_;
  std::vector<std::string> texts_;
  std::vector<uint8_t> start_bytes_;
  TextSource later_texts_{0, IndexSettings{}};
};

void FaultSweep::run(int64_t n, RunResults &out) {
  const SweepCase &c = GetParam();
  const uint8_t flags = open_flags(c.kind);
  const std::string file = path("sweep.idx");
  ExpectedIndex model(settings_);
  model.start(texts_, kStartDeleted);
  TextSource source = later_texts_;
  if (c.op == Op::kCreate) {
    ::unlink(file.c_str());
  } else {
    sigindex::testing::write_file(file, start_bytes_);
  }
  const int descriptors = open_descriptor_count();
  const int32_t last_start = kStartEntries;

  int16_t h = -1;
  int32_t target = 1;  // the entry a query looks for
  std::string target_text = texts_[0];
  std::vector<int32_t> candidates;
  bool walk_done = false;
  if (c.op != Op::kCreate && c.op != Op::kOpen) {
    h = sigindex_open(file.c_str(), 1, flags);
    ASSERT_GE(h, 0) << "open before the faults";
    switch (c.op) {
      case Op::kClose:
        prepare_adds(h, 3, model, source);
        break;
      case Op::kReplace:
      case Op::kDelete:
        if (c.kind == Kind::kExclusive) prepare_adds(h, 2, model, source);
        break;
      case Op::kSetQuery:
      case Op::kSetQueryRange:
        if (c.kind != Kind::kReadOnly) {
          prepare_adds(h, 2, model, source);
          target = last_start + 2;
        }
        break;
      case Op::kNextCandidate:
        // Enough entries beyond the hit map of open for several passes.
        if (c.kind != Kind::kReadOnly) prepare_adds(h, 100, model, source);
        ASSERT_EQ(sigindex_set_query(h, "x"), SIGINDEX_OK);
        break;
      default:
        break;
    }
  }
  // A range query covers the target and the entry before it.
  const int32_t range_first = target > 1 ? target - 1 : 1;
  const bool sets_query = c.op == Op::kSetQuery || c.op == Op::kSetQueryRange;
  if (sets_query && target != 1) {
    // The text of the last prepared add: still waiting on an exclusive handle.
    TextSource replay = later_texts_;
    for (int i = 0; i < 2; ++i) target_text = replay.next();
  }

  {
    FileFaults faults;
    arm(faults, n);
    switch (c.op) {
      case Op::kCreate: {
        h = sigindex_create(file.c_str(), 1, size_code_, 1, 1);
        note(out, c.op, h);
        break;
      }
      case Op::kOpen: {
        h = sigindex_open(file.c_str(), 1, flags);
        note(out, c.op, h);
        if (h >= 0 && c.kind != Kind::kExclusive) {
          // Never an unshared handle beside shared writers: it would write behind over their
          // entries.
          EXPECT_EQ(fts_handle_slot(h).shared, 1) << "a shared open came back unshared";
        }
        break;
      }
      case Op::kClose: {
        const int16_t rc = sigindex_close(h);
        note(out, c.op, rc);
        if (rc != SIGINDEX_OK) model.allow_lost_tail();
        break;
      }
      case Op::kAdd: {
        const int count = c.kind == Kind::kExclusive ? 130 : c.kind == Kind::kShared ? 4 : 2;
        for (int i = 0; i < count; ++i) {
          const std::string t = source.next();
          const int32_t r = sigindex_add(h, t.c_str());
          note(out, c.op, r);
          model.add(t, r);
        }
        break;
      }
      case Op::kReplace: {
        const std::string a = source.next(), b = source.next();
        int32_t r = sigindex_replace(h, a.c_str(), 1);
        note(out, c.op, r);
        model.replace(1, a, r);
        r = sigindex_replace(h, b.c_str(), kStartDeleted[0]);  // makes a deleted entry live
        note(out, c.op, r);
        model.replace(kStartDeleted[0], b, r);
        for (int32_t bad : {0, -1, last_start + 40})
          note(out, c.op, sigindex_replace(h, "refused", bad));
        break;
      }
      case Op::kDelete: {
        int32_t r = sigindex_delete(h, 2);
        note(out, c.op, r);
        model.remove(2, r);
        r = sigindex_delete(h, kStartDeleted[1]);
        note(out, c.op, r);
        model.remove(kStartDeleted[1], r);
        for (int32_t bad : {0, -1, last_start + 40}) note(out, c.op, sigindex_delete(h, bad));
        break;
      }
      case Op::kSetQuery: {
        note(out, c.op, sigindex_set_query(h, target_text.c_str()));
        break;
      }
      case Op::kSetQueryRange: {
        // Two characters of the target's text: a query that entries outside
        // the range hold too.
        note(out, c.op,
             sigindex_set_query_range(h, target_text.substr(0, 2).c_str(), range_first, target));
        break;
      }
      case Op::kNextCandidate: {
        int errors = 0;
        for (int i = 0; i < 1000 && errors < 3; ++i) {
          const int32_t r = sigindex_next_candidate(h);
          note(out, c.op, r);
          if (r == 0) {
            walk_done = true;
            break;
          }
          if (r > 0) candidates.push_back(r);
          if (r < 0) ++errors;
        }
        break;
      }
    }
    out.injected = faults.injected();
  }

  EXPECT_TRUE(handle_table_consistent());
  const bool open_now = h >= 0 && fts_handle_slot(h).in_use;
  if (open_now && sets_query) {
    const Candidates after = walk_candidates(h);
    EXPECT_EQ(after.error, 0);
    EXPECT_TRUE(after.ascending_within(last_start + 2));
    if (c.op == Op::kSetQueryRange && out.results.back() == SIGINDEX_OK) {
      EXPECT_TRUE(after.entries.empty() ||
                  (after.entries.front() >= range_first && after.entries.back() <= target))
          << "the range query went outside entries " << range_first << " to " << target;
    }
    if (out.results.back() == SIGINDEX_OK) {
      EXPECT_TRUE(std::find(after.entries.begin(), after.entries.end(), target) !=
                  after.entries.end())
          << "the query misses entry " << target;
    }
  }
  if (open_now && c.op == Op::kNextCandidate) {
    // A failed pass is scanned again: the whole walk lists every live entry once.
    if (!walk_done) {
      const Candidates rest = walk_candidates(h);
      EXPECT_EQ(rest.error, 0);
      candidates.insert(candidates.end(), rest.entries.begin(), rest.entries.end());
    }
    const int32_t whole = last_start + (c.kind == Kind::kReadOnly ? 0 : 100);
    EXPECT_EQ(candidates, model.live_entries(whole));
  }
  if (open_now) {
    const int16_t rc = sigindex_close(h);
    note(out, Op::kClose, rc);
    if (rc != SIGINDEX_OK) model.allow_lost_tail();
    if (rc == SIGINDEX_ERR_CLOSE && fts_handle_slot(h).in_use) sigindex_close(h);
  }

  // Nothing left behind.
  EXPECT_EQ(sigindex::testing::open_handle_count(), 0);
  EXPECT_EQ(sigindex::testing::held_lock_slot_count(), 0);
  EXPECT_TRUE(handle_table_consistent());
  EXPECT_EQ(memory_.stats().live_blocks, live_blocks_at_start_)
      << "engine memory left after close";
  EXPECT_EQ(open_descriptor_count(), descriptors) << "a descriptor was left open";
  EXPECT_TRUE(no_lock_on_file(file));

  // The file.
  if (c.op == Op::kCreate) {
    if (out.results.front() >= 0) {
      const IndexImage image = read_index_image(file);
      EXPECT_EQ(image.size, 512);
      EXPECT_TRUE(count_matches_file(image));
      EXPECT_TRUE(image.settings == settings_);
    }
    return;
  }
  if (c.op == Op::kOpen || c.kind == Kind::kReadOnly) {
    EXPECT_EQ(sigindex::testing::read_file(file), start_bytes_) << "the file changed";
    return;
  }
  ASSERT_TRUE(repair_index(file));
  const IndexImage image = read_index_image(file);
  ASSERT_TRUE(count_matches_file(image));
  EXPECT_TRUE(model.check_file(image));
  EXPECT_TRUE(model.check_queries(file, image));
}

TEST_P(FaultSweep, EveryFailingCallLeavesAConsistentIndex) {
  if (GetParam().fault == Fault::kInterrupted) {
    // Every call that a signal can interrupt and the engine may retry; a
    // close is never retried (its descriptor is gone), and seeks do not wait.
    RunResults reference;
    run(0, reference);
    ASSERT_FALSE(HasFailure()) << "the run without faults failed";
    int64_t injected = 0, runs = 0;
    for (Call kind :
         {Call::kOpen, Call::kRead, Call::kWrite, Call::kLock, Call::kSync, Call::kTruncate}) {
      interrupted_kind_ = kind;
      for (int64_t n = 1;; ++n) {
        SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(kind)) + ", interrupted call " +
                     std::to_string(n));
        RunResults r;
        run(n, r);
        ++runs;
        EXPECT_EQ(r.results, reference.results) << "an interrupted call changed a result";
        if (HasFailure() || r.injected == 0) break;
        injected += r.injected;
        ASSERT_LT(n, 20000);
      }
      if (HasFailure()) break;
    }
    std::printf("[sweep] %s: %lld runs, %lld faults injected\n", describe(GetParam()).c_str(),
                static_cast<long long>(runs), static_cast<long long>(injected));
    return;
  }
  RunResults reference;
  run(0, reference);
  ASSERT_FALSE(HasFailure()) << "the run without faults failed";
  int64_t injected = 0;
  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("fault at call " + std::to_string(n));
    RunResults r;
    run(n, r);
    if (HasFailure()) break;
    injected += r.injected;
    if (r.injected == 0) {
      EXPECT_EQ(r.results, reference.results)
          << "the run past the last call differs from the run without faults";
      break;
    }
    ASSERT_LT(n, 20000) << "the sweep does not end";
  }
  std::printf("[sweep] %s: %lld runs, %lld faults injected\n", describe(GetParam()).c_str(),
              static_cast<long long>(n), static_cast<long long>(injected));
  RecordProperty("runs", std::to_string(n));
  RecordProperty("faults_injected", std::to_string(injected));
}

std::vector<SweepCase> all_cases() {
  std::vector<SweepCase> cases;
  for (Fault f :
       {Fault::kOnce, Fault::kPersist, Fault::kShortWrite, Fault::kDiskFull, Fault::kInterrupted}) {
    cases.push_back({Op::kCreate, Kind::kExclusive, f});
    for (Op op : {Op::kOpen, Op::kClose, Op::kAdd, Op::kReplace, Op::kDelete, Op::kSetQuery,
                  Op::kSetQueryRange, Op::kNextCandidate}) {
      for (Kind k : {Kind::kExclusive, Kind::kShared, Kind::kReadOnly}) cases.push_back({op, k, f});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FileLayer, FaultSweep, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace sigindex::reliability
