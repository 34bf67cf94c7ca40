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

// fuzzy: the query is an approximate one (sigindex_set_query_fuzzy and its
// range form), for the set-ups and the walk of candidates.
struct SweepCase {
  Op op;
  Kind kind;
  Fault fault;
  bool fuzzy = false;
};

std::string describe(const SweepCase &c) {
  return std::string(op_name(c.op)) + (c.fuzzy ? "_fuzzy_" : "_") + kind_name(c.kind) + "_" +
         fault_name(c.fault);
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

  // One run: the file as it starts, the operation with the nth call of the
  // file layer faulted (none for n == 0), then the checks.
  void run(int64_t n, RunResults &out);

  // What the steps of one run share.
  struct Run {
    Run(const IndexSettings &settings, const TextSource &later, RunResults &results)
        : model(settings), source(later), out(results) {}
    std::string file;
    ExpectedIndex model;
    TextSource source;  // the texts of adds and replaces
    RunResults &out;
    int16_t h = -1;
    int32_t target = 1;       // the entry a query looks for
    int32_t range_first = 1;  // a range query covers the target and the entry before it
    std::string target_text;
    std::vector<int32_t> candidates;  // what next_candidate gave under the faults
    bool walk_done = false;
  };

  // Before the faults.
  void start_file(const std::string &file) const;
  void open_and_prepare(Run &r);
  void choose_query(Run &r) const;

  // The operations under the faults, one function each.
  void sweep_operation(Run &r);
  void sweep_create(Run &r);
  void sweep_open(Run &r);
  int16_t close_and_note(Run &r);
  void sweep_add(Run &r);
  void sweep_replace(Run &r);
  void sweep_delete(Run &r);
  void sweep_next_candidate(Run &r);

  // After the faults.
  void check_query_after(Run &r);
  void check_walk_after(Run &r);
  void close_after(Run &r);
  void check_nothing_left(const std::string &file, int descriptors);
  void check_file(Run &r);

  Call interrupted_kind_ = Call::kAny;
  int16_t size_code_ = 1;
  IndexSettings settings_;
  std::vector<std::string> texts_;
  std::vector<uint8_t> start_bytes_;
  TextSource later_texts_{0, IndexSettings{}};
};

bool sets_query(Op op) { return op == Op::kSetQuery || op == Op::kSetQueryRange; }

void FaultSweep::run(int64_t n, RunResults &out) {
  const SweepCase &c = GetParam();
  Run r(settings_, later_texts_, out);
  r.file = path("sweep.idx");
  r.model.start(texts_, kStartDeleted);
  start_file(r.file);
  const int descriptors = open_descriptor_count();
  if (c.op != Op::kCreate && c.op != Op::kOpen) {
    ASSERT_NO_FATAL_FAILURE(open_and_prepare(r));
  }
  choose_query(r);

  {
    FileFaults faults;
    arm(faults, n);
    sweep_operation(r);
    out.injected = faults.injected();
  }

  EXPECT_TRUE(handle_table_consistent());
  if (r.h >= 0 && fts_handle_slot(r.h).in_use) {
    if (sets_query(c.op)) check_query_after(r);
    if (c.op == Op::kNextCandidate) check_walk_after(r);
    close_after(r);
  }
  check_nothing_left(r.file, descriptors);
  check_file(r);
}

void FaultSweep::start_file(const std::string &file) const {
  if (GetParam().op == Op::kCreate) {
    ::unlink(file.c_str());
  } else {
    sigindex::testing::write_file(file, start_bytes_);
  }
}

// Opens the file and, for some operations, adds entries first: a close with
// entries waiting, entries beyond the hit map of open, a query's target.
void FaultSweep::open_and_prepare(Run &r) {
  const SweepCase &c = GetParam();
  r.h = sigindex_open(r.file.c_str(), 1, open_flags(c.kind));
  ASSERT_GE(r.h, 0) << "open before the faults";
  switch (c.op) {
    case Op::kClose:
      prepare_adds(r.h, 3, r.model, r.source);
      break;
    case Op::kReplace:
    case Op::kDelete:
      if (c.kind == Kind::kExclusive) prepare_adds(r.h, 2, r.model, r.source);
      break;
    case Op::kSetQuery:
    case Op::kSetQueryRange:
      if (c.kind != Kind::kReadOnly) {
        prepare_adds(r.h, 2, r.model, r.source);
        r.target = kStartEntries + 2;
      }
      break;
    case Op::kNextCandidate:
      // Enough entries beyond the hit map of open for several passes.
      if (c.kind != Kind::kReadOnly) prepare_adds(r.h, 100, r.model, r.source);
      // Both queries make every live entry a candidate: "x" has no pairs,
      // and 3 edits take all five bits of "whitby".
      ASSERT_EQ(c.fuzzy ? sigindex_set_query_fuzzy(r.h, "whitby", 3) : sigindex_set_query(r.h, "x"),
                SIGINDEX_OK);
      break;
    default:
      break;
  }
}

void FaultSweep::choose_query(Run &r) const {
  r.range_first = r.target > 1 ? r.target - 1 : 1;
  r.target_text = texts_[0];
  if (sets_query(GetParam().op) && r.target != 1) {
    // The text of the last prepared add: still waiting on an exclusive handle.
    TextSource replay = later_texts_;
    for (int i = 0; i < 2; ++i) r.target_text = replay.next();
  }
}

void FaultSweep::sweep_operation(Run &r) {
  switch (GetParam().op) {
    case Op::kCreate:
      sweep_create(r);
      break;
    case Op::kOpen:
      sweep_open(r);
      break;
    case Op::kClose:
      close_and_note(r);
      break;
    case Op::kAdd:
      sweep_add(r);
      break;
    case Op::kReplace:
      sweep_replace(r);
      break;
    case Op::kDelete:
      sweep_delete(r);
      break;
    case Op::kSetQuery:
      note(r.out, Op::kSetQuery,
           GetParam().fuzzy ? sigindex_set_query_fuzzy(r.h, r.target_text.c_str(), 2)
                            : sigindex_set_query(r.h, r.target_text.c_str()));
      break;
    case Op::kSetQueryRange: {
      // Two characters of the target's text: a query that entries outside
      // the range hold too.
      const std::string q = r.target_text.substr(0, 2);
      note(r.out, Op::kSetQueryRange,
           GetParam().fuzzy
               ? sigindex_set_query_fuzzy_range(r.h, q.c_str(), r.range_first, r.target, 1)
               : sigindex_set_query_range(r.h, q.c_str(), r.range_first, r.target));
      break;
    }
    case Op::kNextCandidate:
      sweep_next_candidate(r);
      break;
  }
}

void FaultSweep::sweep_create(Run &r) {
  r.h = sigindex_create(r.file.c_str(), 1, size_code_, 1, 1);
  note(r.out, Op::kCreate, r.h);
}

void FaultSweep::sweep_open(Run &r) {
  const Kind kind = GetParam().kind;
  r.h = sigindex_open(r.file.c_str(), 1, open_flags(kind));
  note(r.out, Op::kOpen, r.h);
  if (r.h >= 0 && kind != Kind::kExclusive) {
    // Never an unshared handle beside shared writers: it would write behind over their
    // entries.
    EXPECT_EQ(fts_handle_slot(r.h).shared, 1) << "a shared open came back unshared";
  }
}

// A close that fails may lose the entries still waiting to be written.
int16_t FaultSweep::close_and_note(Run &r) {
  const int16_t rc = sigindex_close(r.h);
  note(r.out, Op::kClose, rc);
  if (rc != SIGINDEX_OK) r.model.allow_lost_tail();
  return rc;
}

void FaultSweep::sweep_add(Run &r) {
  const Kind kind = GetParam().kind;
  const int count = kind == Kind::kExclusive ? 130 : kind == Kind::kShared ? 4 : 2;
  for (int i = 0; i < count; ++i) {
    const std::string t = r.source.next();
    const int32_t result = sigindex_add(r.h, t.c_str());
    note(r.out, Op::kAdd, result);
    r.model.add(t, result);
  }
}

void FaultSweep::sweep_replace(Run &r) {
  const std::string a = r.source.next(), b = r.source.next();
  int32_t result = sigindex_replace(r.h, a.c_str(), 1);
  note(r.out, Op::kReplace, result);
  r.model.replace(1, a, result);
  result = sigindex_replace(r.h, b.c_str(), kStartDeleted[0]);  // makes a deleted entry live
  note(r.out, Op::kReplace, result);
  r.model.replace(kStartDeleted[0], b, result);
  for (int32_t bad : {0, -1, kStartEntries + 40})
    note(r.out, Op::kReplace, sigindex_replace(r.h, "refused", bad));
}

void FaultSweep::sweep_delete(Run &r) {
  int32_t result = sigindex_delete(r.h, 2);
  note(r.out, Op::kDelete, result);
  r.model.remove(2, result);
  result = sigindex_delete(r.h, kStartDeleted[1]);
  note(r.out, Op::kDelete, result);
  r.model.remove(kStartDeleted[1], result);
  for (int32_t bad : {0, -1, kStartEntries + 40})
    note(r.out, Op::kDelete, sigindex_delete(r.h, bad));
}

// Walks until the end of the candidates, or until three calls have failed.
void FaultSweep::sweep_next_candidate(Run &r) {
  int errors = 0;
  for (int i = 0; i < 1000 && errors < 3; ++i) {
    const int32_t result = sigindex_next_candidate(r.h);
    note(r.out, Op::kNextCandidate, result);
    if (result == 0) {
      r.walk_done = true;
      break;
    }
    if (result > 0) r.candidates.push_back(result);
    if (result < 0) ++errors;
  }
}

// The query the handle holds finds its target, in order, inside its range.
void FaultSweep::check_query_after(Run &r) {
  const Candidates after = walk_candidates(r.h);
  EXPECT_EQ(after.error, 0);
  EXPECT_TRUE(after.ascending_within(kStartEntries + 2));
  if (GetParam().op == Op::kSetQueryRange && r.out.results.back() == SIGINDEX_OK) {
    EXPECT_TRUE(after.entries.empty() ||
                (after.entries.front() >= r.range_first && after.entries.back() <= r.target))
        << "the range query went outside entries " << r.range_first << " to " << r.target;
  }
  if (r.out.results.back() == SIGINDEX_OK) {
    EXPECT_TRUE(std::find(after.entries.begin(), after.entries.end(), r.target) !=
                after.entries.end())
        << "the query misses entry " << r.target;
  }
}

// A failed pass is scanned again: the whole walk lists every live entry once.
void FaultSweep::check_walk_after(Run &r) {
  if (!r.walk_done) {
    const Candidates rest = walk_candidates(r.h);
    EXPECT_EQ(rest.error, 0);
    r.candidates.insert(r.candidates.end(), rest.entries.begin(), rest.entries.end());
  }
  const int32_t whole = kStartEntries + (GetParam().kind == Kind::kReadOnly ? 0 : 100);
  EXPECT_EQ(r.candidates, r.model.live_entries(whole));
}

void FaultSweep::close_after(Run &r) {
  const int16_t rc = close_and_note(r);
  if (rc == SIGINDEX_ERR_CLOSE && fts_handle_slot(r.h).in_use) sigindex_close(r.h);
}

void FaultSweep::check_nothing_left(const std::string &file, int descriptors) {
  EXPECT_EQ(sigindex::testing::open_handle_count(), 0);
  EXPECT_EQ(sigindex::testing::held_lock_slot_count(), 0);
  EXPECT_TRUE(handle_table_consistent());
  EXPECT_EQ(memory_.stats().live_blocks, live_blocks_at_start_) << "engine memory left after close";
  EXPECT_EQ(open_descriptor_count(), descriptors) << "a descriptor was left open";
  EXPECT_TRUE(no_lock_on_file(file));
}

// A created file is an empty index of the settings; a file opened only, or
// only read, is unchanged; any other, once repaired, is what the model holds.
void FaultSweep::check_file(Run &r) {
  const SweepCase &c = GetParam();
  if (c.op == Op::kCreate) {
    if (r.out.results.front() >= 0) {
      const IndexImage image = read_index_image(r.file);
      EXPECT_EQ(image.size, 512);
      EXPECT_TRUE(count_matches_file(image));
      EXPECT_TRUE(image.settings == settings_);
    }
    return;
  }
  if (c.op == Op::kOpen || c.kind == Kind::kReadOnly) {
    EXPECT_EQ(sigindex::testing::read_file(r.file), start_bytes_) << "the file changed";
    return;
  }
  ASSERT_TRUE(repair_index(r.file));
  const IndexImage image = read_index_image(r.file);
  ASSERT_TRUE(count_matches_file(image));
  EXPECT_TRUE(r.model.check_file(image));
  EXPECT_TRUE(r.model.check_queries(r.file, image));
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
    for (Op op : {Op::kSetQuery, Op::kSetQueryRange, Op::kNextCandidate}) {
      for (Kind k : {Kind::kExclusive, Kind::kShared, Kind::kReadOnly})
        cases.push_back({op, k, f, true});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FileLayer, FaultSweep, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
}  // namespace sigindex::reliability
