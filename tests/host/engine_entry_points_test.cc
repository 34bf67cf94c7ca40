// The engine's entry points, called by name through the host layer: the
// parameter checks, the order in which the host is asked, the conversions,
// and the engine's results passed on.
#include "host/engine_entry_points.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/handle_table.h"
#include "host/host_memory.h"
#include "host/host_runtime.h"
#include "host/host_service_trace.h"
#include "host/host_value.h"
#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"

namespace sigindex::host {
namespace {

// These builders keep the case tables short. They differ in the kind they produce, and the kind is
// what the entry points check, so N(1) cannot stand in for L(true).
Value N(int64_t n) { return Value::integer(n); }
Value F(double x) { return Value::floating(x); }
Value C(const std::string &text) { return Value::character(text); }
Value M(const std::string &text) { return Value::memo(text); }
Value L(bool truth) { return Value::logical(truth); }
Value D(int32_t day) { return Value::date(day); }
// Wraps another value, so a reference can be tried around any kind, as in R(F(1.0)).
Value R(Value v) { return Value::reference(std::move(v)); }
// A default-built value with no kind of its own, used where a parameter is passed but undefined.
const Value kNil;

// The trace of a call refused at the kth kind test (0: at the count).
std::string refused_trace(int kinds_examined, bool long_result) {
  // The checks stop at the first wrong kind, so the trace names the parameters up to that one.
  // With 2 and false it is "param_count param_type(1) param_type(2) return_int(-16)".
  std::string trace = "param_count";
  for (int n = 1; n <= kinds_examined; ++n) trace += " param_type(" + std::to_string(n) + ")";
  return trace + (long_result ? " return_long(-16)" : " return_int(-16)");
}

// Beside the engine's own checks, the host memory the entry points' handles
// took must all be back, each block with its own size.
class EntryPoints : public testing::EngineTest {
 protected:
  // The baseline is taken after the base class has set up, so blocks that are already live then
  // are not held against the test.
  void SetUp() override {
    EngineTest::SetUp();
    reset_memory_faults();
    // With this mode a failed host allocation reaches the caller as SIGINDEX_ERR_MEMORY, which the
    // memory tests below rely on.
    set_out_of_memory(OutOfMemory::kReturnNull);
    host_live_at_start_ = memory_stats().live_blocks;
    ASSERT_TRUE(register_engine_entry_points());
  }
  // The base class tears down before the counts are read, so anything it releases still counts as
  // returned. A test must close its handles, or the live count ends above the baseline.
  void TearDown() override {
    stop_service_trace();
    EngineTest::TearDown();
    reset_memory_faults();
    const MemoryStats stats = memory_stats();
    EXPECT_EQ(stats.live_blocks, host_live_at_start_) << "host memory left behind";
    EXPECT_EQ(stats.size_mismatches, 0);
    EXPECT_EQ(stats.unknown_frees, 0);
  }

  // Live host blocks at the start; the memory test also measures its growth from here.
  int64_t host_live_at_start_ = 0;

  // Calls name and returns the trace of the services it used.
  std::string traced(const char *name, const std::vector<Value> &params, Value *result) {
    // The trace covers this one call. Its text can still be read after the stop, and the result
    // goes out through the pointer.
    start_service_trace();
    *result = call(name, params);
    stop_service_trace();
    return service_trace_text();
  }
};

TEST_F(EntryPoints, AllNineAreRegisteredByName) {
  EXPECT_TRUE(register_engine_entry_points());  // a second time does no harm
  for (const char *name : {"CFTSCREA", "CFTSOPEN", "CFTSCLOSE", "CFTSADD", "CFTSREPLAC",
                           "CFTSDELETE", "CFTSSET", "CFTSNEXT", "CFTSVERI"}) {
    EXPECT_NE(find_function(name), nullptr) << name;
  }
  // Names are matched in full: the longer CFTSREPLACE is not cut to the registered CFTSREPLAC, and
  // lower case is not accepted either.
  EXPECT_THROW(call("CFTSREPLACE", {N(0), C("x"), N(1)}), UnknownFunction);
  EXPECT_THROW(call("cftsadd", {N(0), C("x")}), UnknownFunction);
}

// One call that must be refused with -16, and how far its checks get before that.
struct RefusedCase {
  const char *name;
  std::vector<Value> params;
  int kinds_examined;  // the failing kind test's parameter; 0 for a wrong count
  const char *trace;   // when the trace is not that of refused_trace
};

// Every case would act on the open index 0, or create or open a file, if the
// engine were called.
TEST_F(EntryPoints, WrongCountsAndKindsGiveMinusSixteenWithoutTheEngine) {
  // made must not exist after the loop; existing stays open as handle 0 with one entry, so a call
  // that slipped through would leave a mark.
  const std::string made = path("made.idx");
  const std::string existing = path("existing.idx");
  ASSERT_EQ(call("CFTSCREA", {C(existing), N(4), N(2), L(true), N(1)}), N(0));
  ASSERT_EQ(call("CFTSADD", {N(0), C("alpha beta")}), N(1));

  // The third parameter of CFTSOPEN may be a logical or a number, so its kind is asked twice
  // before it is refused, and refused_trace does not fit.
  const char *open_third_twice =
      "param_count param_type(1) param_type(2) param_type(3) param_type(3) return_int(-16)";
  const std::vector<RefusedCase> cases = {
      {"CFTSCREA", {}, 0, nullptr},
      {"CFTSCREA", {C(made), N(16), N(2), L(true)}, 0, nullptr},
      {"CFTSCREA", {C(made), N(16), N(2), L(true), N(0), N(0)}, 0, nullptr},
      {"CFTSCREA", {N(1), N(16), N(2), L(true), N(0)}, 1, nullptr},
      {"CFTSCREA", {Value::alias(made), N(16), N(2), L(true), N(0)}, 1, nullptr},
      {"CFTSCREA", {Value::array({C(made)}), N(16), N(2), L(true), N(0)}, 1, nullptr},
      {"CFTSCREA", {C(made), C("16"), N(2), L(true), N(0)}, 2, nullptr},
      {"CFTSCREA", {C(made), N(16), D(2), L(true), N(0)}, 3, nullptr},
      {"CFTSCREA", {C(made), N(16), N(2), N(1), N(0)}, 4, nullptr},  // fold case as a number
      {"CFTSCREA", {C(made), N(16), N(2), kNil, N(0)}, 4, nullptr},
      {"CFTSCREA", {C(made), N(16), N(2), L(true), L(false)}, 5, nullptr},
      {"CFTSCREA", {C(made), N(16), N(2), L(true), kNil}, 5, nullptr},
      {"CFTSOPEN", {}, 0, nullptr},
      {"CFTSOPEN", {C(existing), N(16)}, 0, nullptr},
      {"CFTSOPEN", {C(existing), N(16), L(true), N(1)}, 0, nullptr},
      {"CFTSOPEN", {N(0), N(16), L(true)}, 1, nullptr},
      {"CFTSOPEN", {C(existing), L(true), L(true)}, 2, nullptr},
      {"CFTSOPEN", {C(existing), N(16), C("1")}, 3, open_third_twice},
      {"CFTSOPEN", {C(existing), N(16), D(1)}, 3, open_third_twice},
      {"CFTSOPEN", {C(existing), N(16), kNil}, 3, open_third_twice},
      {"CFTSCLOSE", {}, 0, nullptr},
      {"CFTSCLOSE", {N(0), N(0)}, 0, nullptr},
      {"CFTSCLOSE", {C("0")}, 1, nullptr},
      {"CFTSCLOSE", {L(false)}, 1, nullptr},
      {"CFTSCLOSE", {D(0)}, 1, nullptr},
      {"CFTSADD", {N(0)}, 0, nullptr},
      {"CFTSADD", {N(0), C("x"), C("y")}, 0, nullptr},
      {"CFTSADD", {C("0"), C("x")}, 1, nullptr},  // the handle as text
      {"CFTSADD", {N(0), N(5)}, 2, nullptr},      // the text as a number
      {"CFTSADD", {N(0), D(5)}, 2, nullptr},
      {"CFTSADD", {N(0), kNil}, 2, nullptr},
      {"CFTSREPLAC", {N(0), C("x")}, 0, nullptr},
      {"CFTSREPLAC", {C("0"), C("x"), N(1)}, 1, nullptr},
      {"CFTSREPLAC", {N(0), N(5), N(1)}, 2, nullptr},
      {"CFTSREPLAC", {N(0), C("x"), C("1")}, 3, nullptr},
      {"CFTSREPLAC", {N(0), C("x"), D(1)}, 3, nullptr},
      {"CFTSDELETE", {N(0)}, 0, nullptr},
      {"CFTSDELETE", {N(0), N(1), N(1)}, 0, nullptr},
      {"CFTSDELETE", {L(false), N(1)}, 1, nullptr},
      {"CFTSDELETE", {N(0), D(1)}, 2, nullptr},  // a date as the entry number
      {"CFTSDELETE", {N(0), C("1")}, 2, nullptr},
      {"CFTSSET", {N(0)}, 0, nullptr},
      {"CFTSSET", {C("alpha"), C("alpha")}, 1, nullptr},
      {"CFTSSET", {N(0), N(7)}, 2, nullptr},
      {"CFTSNEXT", {}, 0, nullptr},
      {"CFTSNEXT", {N(0), N(0)}, 0, nullptr},
      {"CFTSNEXT", {C("0")}, 1, nullptr},
      {"CFTSNEXT", {R(C("0"))}, 1, nullptr},
      {"CFTSVERI", {N(0), C("a"), C("a")}, 0, nullptr},
      {"CFTSVERI", {N(0), C("a"), C("a"), N(4), N(4)}, 0, nullptr},
      {"CFTSVERI", {M("0"), C("a"), C("a"), N(4)}, 1, nullptr},
      {"CFTSVERI", {N(0), N(1), C("a"), N(4)}, 2, nullptr},
      {"CFTSVERI", {N(0), C("a"), L(true), N(4)}, 3, nullptr},
      {"CFTSVERI", {N(0), C("a"), C("a"), C("4")}, 4, nullptr},
  };

  // Both counters are read after the setup calls, because creating the index has itself allocated
  // memory.
  const int64_t allocations_before = memory_stats().allocations;
  const int64_t engine_allocations_before = memory_.stats().allocations;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RefusedCase &c = cases[i];
    SCOPED_TRACE(std::string(c.name) + " case " + std::to_string(i));
    // These two return their result as a long, so a refusal ends in return_long(-16); the others
    // end in return_int(-16).
    bool long_result = std::string_view(c.name) == "CFTSADD" || std::string_view(c.name) == "CFTSNEXT";
    Value result;
    std::string trace = traced(c.name, c.params, &result);
    EXPECT_EQ(result, N(-16));
    EXPECT_EQ(trace, c.trace != nullptr ? c.trace : refused_trace(c.kinds_examined, long_result));
  }

  // The engine was never reached: nothing was allocated or created, index 0
  // is still open with its one entry, which is not deleted, and no query is
  // set on it.
  EXPECT_EQ(memory_stats().allocations, allocations_before);
  EXPECT_EQ(memory_.stats().allocations, engine_allocations_before);
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_EQ(testing::open_handle_count(), 1);
  EXPECT_EQ(fts_check_handle(0)->passes_planned, 0);
  // Getting number 2 shows that none of the refused CFTSADD calls stored an entry.
  EXPECT_EQ(call("CFTSADD", {N(0), C("gamma")}), N(2));
  EXPECT_EQ(call("CFTSDELETE", {N(0), N(1)}), N(1));
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
  // The same path now creates without trouble, and handle 0 is given out again because the close
  // has freed it.
  EXPECT_EQ(call("CFTSCREA", {C(made), N(4), N(1), L(false), N(1)}), N(0));
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
}

// A valid call and its whole service trace, down to the value returned.
struct AcceptedCase {
  const char *name;
  std::vector<Value> params;
  const char *trace;
};

// The order of the services for calls that pass the checks: the count, every
// kind, then the values in parameter order, then the result.
TEST_F(EntryPoints, AcceptedCallsFetchEveryValueInOrderAfterTheChecks) {
  const std::string file = path();
  // The rows are one session on one file, so their order matters: the search and the replacement
  // need the entry added before them, and the reopening needs the close. Moving a row changes the
  // results in the traces.
  const std::vector<AcceptedCase> cases = {
      {"CFTSCREA",
       {C(file), N(4), N(2), L(true), N(1)},
       "param_count param_type(1) param_type(2) param_type(3) param_type(4) param_type(5) "
       "param_text(1) param_int(2) param_int(3) param_logical(4) param_int(5) return_int(0)"},
      {"CFTSADD",
       {N(0), C("first entry")},
       "param_count param_type(1) param_type(2) param_int(1) param_text(2) return_long(1)"},
      {"CFTSREPLAC",
       {N(0), C("first entry again"), N(1)},
       "param_count param_type(1) param_type(2) param_type(3) param_int(1) param_text(2) "
       "param_long(3) return_int(1)"},
      {"CFTSSET",
       {N(0), C("entry")},
       "param_count param_type(1) param_type(2) param_int(1) param_text(2) return_int(1)"},
      {"CFTSNEXT", {N(0)}, "param_count param_type(1) param_int(1) return_long(1)"},
      {"CFTSVERI",
       {N(0), C("first entry again"), C("ENTRY"), N(4)},
       "param_count param_type(1) param_type(2) param_type(3) param_type(4) param_int(1) "
       "param_text(2) param_text(3) param_int(4) return_int(1)"},
      {"CFTSDELETE",
       {N(0), N(1)},
       "param_count param_type(1) param_type(2) param_int(1) param_long(2) return_int(1)"},
      {"CFTSCLOSE", {N(0)}, "param_count param_type(1) param_int(1) return_int(1)"},
      {"CFTSOPEN",
       {C(file), N(4), L(true)},
       "param_count param_type(1) param_type(2) param_type(3) param_text(1) param_int(2) "
       "param_type(3) param_logical(3) return_int(0)"},
      {"CFTSCLOSE", {N(0)}, "param_count param_type(1) param_int(1) return_int(1)"},
      {"CFTSOPEN",
       {C(file), N(4), N(1)},
       "param_count param_type(1) param_type(2) param_type(3) param_type(3) param_text(1) "
       "param_int(2) param_type(3) param_int(3) return_int(0)"},
      {"CFTSCLOSE", {N(0)}, "param_count param_type(1) param_int(1) return_int(1)"},
  };
  // CFTSOPEN asks for the kind of parameter 3 once more just before fetching it, to choose between
  // param_logical and param_int. With a number the kind is asked three times in all, with a
  // logical twice.
  for (const AcceptedCase &c : cases) {
    SCOPED_TRACE(c.name);
    Value result;
    EXPECT_EQ(traced(c.name, c.params, &result), c.trace);
  }
}

// Kinds that pass a test without being its plain kind.
TEST_F(EntryPoints, MemosReferencesAndFractionsAreAccepted) {
  ASSERT_EQ(call("CFTSCREA", {M(path()), R(N(4)), F(2.7), R(L(true)), R(F(1.0))}), N(0));
  EXPECT_EQ(call("CFTSADD", {R(N(0)), M("a memo entry")}), N(1));
  // The handle 0.5 is cut to 0.
  EXPECT_EQ(call("CFTSADD", {F(0.5), R(C("a text by reference"))}), N(2));
  EXPECT_EQ(call("CFTSSET", {R(N(0)), R(M("entry"))}), N(1));
  // The fraction is dropped, not rounded: 0.9 still means handle 0.
  EXPECT_EQ(call("CFTSNEXT", {R(F(0.9))}), N(1));
  // The index was created with case folding, so "memo" is found in "A MEMO ENTRY".
  EXPECT_EQ(call("CFTSVERI", {N(0), M("A MEMO ENTRY"), R(C("memo")), R(N(4))}), N(1));
  EXPECT_EQ(call("CFTSREPLAC", {N(0), M("replaced"), R(F(2.0))}), N(1));
  EXPECT_EQ(call("CFTSDELETE", {R(N(0)), R(N(2))}), N(1));
  // Entry 2 was deleted by the call before, so this code shows that 2.0 arrived as entry 2.
  EXPECT_EQ(call("CFTSDELETE", {N(0), F(2.0)}), N(SIGINDEX_ERR_DELETED));
  EXPECT_EQ(call("CFTSCLOSE", {R(N(0))}), N(1));
  // size code 2.7 arrived as 2: 32-byte signatures, 512 + 2 * 32 bytes.
  EXPECT_EQ(testing::file_size(path()), 512 + 2 * 32);
}

// The low 16 bits decide: 65536, -65536 and 3 * 65536 all leave 0 and reach the open handle 0.
TEST_F(EntryPoints, HandlesAreCutToSixteenBits) {
  ASSERT_EQ(call("CFTSCREA", {C(path()), N(4), N(2), L(true), N(1)}), N(0));
  EXPECT_EQ(call("CFTSADD", {N(65536), C("first")}), N(1));
  EXPECT_EQ(call("CFTSADD", {N(-65536), C("second")}), N(2));
  EXPECT_EQ(call("CFTSSET", {N(65536 * 3), C("second")}), N(1));
  EXPECT_EQ(call("CFTSNEXT", {N(65536)}), N(2));
  EXPECT_EQ(call("CFTSNEXT", {N(65536)}), N(0));
  EXPECT_EQ(call("CFTSVERI", {N(65536), C("second"), C("sec"), N(1)}), N(1));
  // 65537 is handle 1, which is not open; 64 is outside the table.
  EXPECT_EQ(call("CFTSNEXT", {N(65537)}), N(SIGINDEX_ERR_HANDLE));
  EXPECT_EQ(call("CFTSADD", {N(64), C("x")}), N(SIGINDEX_ERR_HANDLE));
  // In sixteen bits -1 is still -1, so it is refused and does not wrap round to an open handle.
  EXPECT_EQ(call("CFTSCLOSE", {N(-1)}), N(SIGINDEX_ERR_HANDLE));
  EXPECT_EQ(call("CFTSCLOSE", {N(65536)}), N(1));
  // Handle 0 is gone, which shows that the 65536 before it really closed it.
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(SIGINDEX_ERR_HANDLE));
}

// Entry numbers are cut to 32 bits, unlike handles, so an index can hold more entries than a
// signed 16-bit number can count.
TEST_F(EntryPoints, EntryNumbersTravelAsThirtyTwoBits) {
  ASSERT_EQ(call("CFTSCREA", {C(path()), N(63), N(1), L(false), N(1)}), N(0));
  // Above 32767, so that a number cut to sixteen bits would turn negative.
  const int kEntries = 40000;
  for (int i = 1; i <= kEntries; ++i) {
    // Entry 40000 alone holds "needle". The later steps move the word to 39999 and delete 40000,
    // so the search must find exactly one entry.
    ASSERT_EQ(call("CFTSADD", {N(0), C(i == 40000 ? "needle" : "hay")}), N(i));
  }
  // Cut to 16 bits, 40000 would be -25536 and 65537 would be 1.
  EXPECT_EQ(call("CFTSREPLAC", {N(0), C("needle moved"), N(39999)}), N(1));
  EXPECT_EQ(call("CFTSDELETE", {N(0), N(40000)}), N(1));
  EXPECT_EQ(call("CFTSDELETE", {N(0), N(40000)}), N(SIGINDEX_ERR_DELETED));
  // 65537 lies beyond the 40000 entries and is refused; cut to 1 it would have named an existing
  // entry and deleted it.
  EXPECT_EQ(call("CFTSDELETE", {N(0), N(65537)}), N(SIGINDEX_ERR_ENTRY));
  EXPECT_EQ(call("CFTSREPLAC", {N(0), C("x"), N(4294967296LL + 1)}), N(1));  // 2^32 + 1 is 1
  EXPECT_EQ(call("CFTSSET", {N(0), C("needle")}), N(1));
  // The replaced entry 39999 matches, the deleted 40000 is passed over, and the next call returns
  // 0 for the end.
  EXPECT_EQ(call("CFTSNEXT", {N(0)}), N(39999));
  EXPECT_EQ(call("CFTSNEXT", {N(0)}), N(0));
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
}

TEST_F(EntryPoints, FoldCaseTravelsAsTheLogicalsLowByte) {
  struct Case {
    Value fold;
    // What CFTSVERI must return for "ABC" against "abc": 1 when case is folded, 0 when it is not.
    int16_t verify_lower_against_upper;
  };
  for (const Case &c : {Case{L(true), 1}, Case{L(false), 0}, Case{R(L(true)), 1}}) {
    SCOPED_TRACE(c.fold.describe());
    // Each round creates the same path again over the file of the round before, and gets handle 0
    // because that round closed it.
    ASSERT_EQ(call("CFTSCREA", {C(path()), N(4), N(2), c.fold, N(1)}), N(0));
    EXPECT_EQ(call("CFTSVERI", {N(0), C("ABC"), C("abc"), N(4)}), N(c.verify_lower_against_upper));
    EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
  }
}

TEST_F(EntryPoints, OpenFlagsComeFromALogicalOrANumber) {
  ASSERT_EQ(call("CFTSCREA", {C(path()), N(4), N(2), L(true), N(1)}), N(0));
  ASSERT_EQ(call("CFTSADD", {N(0), C("one entry")}), N(1));
  ASSERT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
  // The flags to pass and the state the opened handle must show.
  struct Case {
    const char *what;
    Value flags;
    bool shared;
    bool read_only;
  };
  // Of the number's low byte, 1 asks for exclusive use and 2 for read only, so 3 is both. 257 is
  // 256 + 1 and counts as 1. A logical gives just 0 or 1, so it cannot ask for read only.
  const Case cases[] = {
      {"true: exclusive", L(true), false, false},
      {"false: shared", L(false), true, false},
      {"0: shared", N(0), true, false},
      {"1: exclusive", N(1), false, false},
      {"2: shared, read only", N(2), true, true},
      {"3: exclusive, read only", N(3), false, true},
      {"257: the low byte, exclusive", N(257), false, false},
      {"by reference 3", R(N(3)), false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(call("CFTSOPEN", {C(path()), N(16), c.flags}), N(0));
    EXPECT_EQ(fts_handle_slot(0).shared != 0, c.shared);
    // The deletion tests whether the handle may write: a read-only one answers with
    // SIGINDEX_ERR_WRITE.
    EXPECT_EQ(call("CFTSDELETE", {N(0), N(1)}), N(c.read_only ? SIGINDEX_ERR_WRITE : 1));
    if (!c.read_only) {
      // Replacing brings the deleted entry back. Without it the search below would find nothing,
      // and the next writable round would get SIGINDEX_ERR_DELETED.
      EXPECT_EQ(call("CFTSREPLAC", {N(0), C("one entry"), N(1)}), N(1));
    }
    EXPECT_EQ(call("CFTSSET", {N(0), C("entry")}), N(1));
    EXPECT_EQ(call("CFTSNEXT", {N(0)}), N(1));
    EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
  }
  // Opening does not create a missing file.
  EXPECT_EQ(call("CFTSOPEN", {C(path("missing.idx")), N(16), L(true)}), N(SIGINDEX_ERR_OPEN));
}

// The error codes are the engine's own, distinct from the -16 with which the entry points refuse a
// call.
TEST_F(EntryPoints, EngineCodesArePassedOnUnchanged) {
  EXPECT_EQ(call("CFTSCREA", {C(path("no/such/dir.idx")), N(4), N(2), L(true), N(1)}),
            N(SIGINDEX_ERR_CREATE));
  // Handle 0 is given out here, so the failed create before it kept no handle.
  ASSERT_EQ(call("CFTSCREA", {C(path()), N(4), N(2), L(true), N(1)}), N(0));
  // A query on an index without entries is an error, not a search that finds nothing.
  EXPECT_EQ(call("CFTSSET", {N(0), C("empty")}), N(SIGINDEX_ERR_EMPTY));
  EXPECT_EQ(call("CFTSDELETE", {N(0), N(1)}), N(SIGINDEX_ERR_ENTRY));
  // Entry numbers start at 1, so 0 is refused in the same way as a number past the end.
  EXPECT_EQ(call("CFTSREPLAC", {N(0), C("x"), N(0)}), N(SIGINDEX_ERR_ENTRY));
  // The last parameter selects how the texts are compared. An unlisted 5 gives 0 even for equal
  // texts, not an error.
  EXPECT_EQ(call("CFTSVERI", {N(0), C("abc"), C("abc"), N(5)}), N(0));
  EXPECT_EQ(call("CFTSVERI", {N(0), C("abcd"), C("cd"), N(2)}), N(1));
  // "cd" ends "abcd", which satisfies 2 but not 1. In the handle test above, "sec" at the start of
  // "second" satisfies 1.
  EXPECT_EQ(call("CFTSVERI", {N(0), C("abcd"), C("cd"), N(1)}), N(0));
  // With 3 the words may stand apart: "the" and "end" are both in the text, and the blanks and the
  // tab around them do not count.
  EXPECT_EQ(call("CFTSVERI", {N(0), C("the other end"), C(" the\tend "), N(3)}), N(1));
  EXPECT_EQ(call("CFTSVERI", {N(1), C("a"), C("a"), N(4)}), N(SIGINDEX_ERR_HANDLE));
  EXPECT_EQ(call("CFTSNEXT", {N(1)}), N(SIGINDEX_ERR_HANDLE));
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(SIGINDEX_ERR_HANDLE));
}

// The control block has already been obtained when the second allocation fails, so it has to be
// given back; TearDown would count it as left behind.
TEST_F(EntryPoints, AFailedCreateInsideTheEngineLeavesEveryHandleFree) {
  set_out_of_memory(OutOfMemory::kReturnNull);
  fail_allocation(2);  // the first buffer after the control block
  EXPECT_EQ(call("CFTSCREA", {C(path()), N(4), N(2), L(true), N(1)}), N(SIGINDEX_ERR_MEMORY));
  // The fault is lifted before the retry, and the mode is set again after the reset, as in SetUp.
  reset_memory_faults();
  set_out_of_memory(OutOfMemory::kReturnNull);
  EXPECT_EQ(testing::open_handle_count(), 0);
  // The same path and handle 0 work at once, so the failure left nothing in the way.
  EXPECT_EQ(call("CFTSCREA", {C(path()), N(4), N(2), L(true), N(1)}), N(0));
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
}

// The entry points' handles live in host memory, the C API's in the engine's
// own; each handle goes back to the memory it came from whichever API closes
// it, and a failure of host memory is the entry point's -2.
TEST_F(EntryPoints, EachHandleIsFreedIntoTheMemoryItCameFrom) {
  const std::string host_file = path("host.idx");
  const std::string c_file = path("c.idx");
  ASSERT_EQ(call("CFTSCREA", {C(host_file), N(4), N(2), L(true), N(1)}), N(0));
  // Measured from the baseline; the engine's own memory must show no block at all yet.
  EXPECT_EQ(memory_stats().live_blocks, host_live_at_start_ + 6) << "a control block and five buffers";
  EXPECT_EQ(memory_.stats().live_blocks, 0);
  // Both APIs share one handle table, so the C API gets handle 1 while the host's index holds 0.
  const int16_t c_handle = sigindex_create(c_file.c_str(), 4, 2, 1, 1);
  ASSERT_EQ(c_handle, 1);
  EXPECT_EQ(memory_.stats().live_blocks, 6);
  EXPECT_EQ(memory_stats().live_blocks, host_live_at_start_ + 6);

  // Closed across: the host's handle by the C API, the C API's by the host.
  EXPECT_EQ(sigindex_close(0), SIGINDEX_OK);
  EXPECT_EQ(memory_stats().live_blocks, host_live_at_start_);
  // The entry point closes a handle it did not open, and the blocks go back to the engine's
  // memory.
  EXPECT_EQ(call("CFTSCLOSE", {N(c_handle)}), N(1));
  EXPECT_EQ(memory_.stats().live_blocks, 0);

  // Side by side on one file (exclusive, read only): each open takes from
  // its own memory, whichever came first.
  const int64_t host_allocations = memory_stats().allocations;
  const int64_t engine_allocations = memory_.stats().allocations;
  ASSERT_EQ(call("CFTSOPEN", {C(host_file), N(1), N(3)}), N(0));
  ASSERT_EQ(sigindex_open(host_file.c_str(), 1, 3), 1);
  ASSERT_EQ(call("CFTSOPEN", {C(host_file), N(1), N(3)}), N(2));
  // Two opens through the host take six blocks each, 12 in all; the C API's open between them adds
  // six to the other counter.
  EXPECT_EQ(memory_stats().allocations, host_allocations + 12);
  EXPECT_EQ(memory_.stats().allocations, engine_allocations + 6);
  // Closed in a different order from the opening, so the release cannot depend on which handle
  // came last.
  for (int16_t h : {1, 0, 2}) EXPECT_EQ(call("CFTSCLOSE", {N(h)}), N(1));

  // Host memory failing for a buffer of the host's open: -2, nothing kept.
  fail_allocation(3);
  // Two blocks had been obtained when the third failed, and the checks below expect both back and
  // no handle taken.
  EXPECT_EQ(call("CFTSOPEN", {C(host_file), N(1), L(true)}), N(SIGINDEX_ERR_MEMORY));
  // Turns the fault off, so that the opens further down can succeed.
  fail_allocation(0);
  EXPECT_EQ(testing::open_handle_count(), 0);
  EXPECT_EQ(memory_stats().live_blocks, host_live_at_start_);
  // The engine's memory failing leaves the host's opens alone.
  memory_.fail(1, true);
  // Host memory is untouched by the fault, so this succeeds and the C API's open after it is the
  // one that fails.
  EXPECT_EQ(call("CFTSOPEN", {C(host_file), N(1), N(3)}), N(0));
  EXPECT_EQ(sigindex_open(host_file.c_str(), 1, 3), SIGINDEX_ERR_MEMORY);
  memory_.clear();
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
}

// CFTSNEXT names candidate entries and CFTSVERI confirms them against the text, which the caller
// has to supply itself.
TEST_F(EntryPoints, ASearchFromQueryToConfirmedMatches) {
  const std::vector<std::string> texts = {"Baptism of John Smith", "Burial of Mary Smith",
                                          "Census 1851 Smithfield", "Marriage of John Brown"};
  ASSERT_EQ(call("CFTSCREA", {C(path()), N(1), N(2), L(true), N(1)}), N(0));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(call("CFTSADD", {N(0), C(texts[i])}), N(static_cast<int64_t>(i + 1)));
  }
  ASSERT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
  // Reopened, so the search runs on what the file kept, this time in shared use.
  ASSERT_EQ(call("CFTSOPEN", {C(path()), N(1), L(false)}), N(0));
  ASSERT_EQ(call("CFTSSET", {N(0), C("smith")}), N(1));
  std::vector<int64_t> confirmed;
  for (;;) {
    Value next = call("CFTSNEXT", {N(0)});
    // A negative result is an error code. Stopping here keeps it from being used as an entry
    // number below.
    ASSERT_GE(next.integer_value(), 0);
    if (next.integer_value() == 0) break;
    // Entries count from 1 and the vector from 0. at() throws if the number does not belong to one
    // of the texts.
    const std::string &text = texts.at(static_cast<std::size_t>(next.integer_value() - 1));
    // Compared with exactly 1, since an error code is nonzero too and must not pass as a match.
    // With 2 the text has to end in "smith", as entries 1 and 2 do; "Smithfield" goes on after it.
    if (call("CFTSVERI", {N(0), C(text), C("smith"), N(2)}) == N(1)) {
      confirmed.push_back(next.integer_value());
    }
  }
  // The matches come in ascending entry order, so the vectors can be compared directly.
  EXPECT_EQ(confirmed, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(call("CFTSCLOSE", {N(0)}), N(1));
}

}  // namespace
}  // namespace sigindex::host
