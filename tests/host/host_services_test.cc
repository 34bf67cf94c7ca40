// The parameter and result services, as a host-callable function sees them.
#include "host/host_services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_runtime.h"
#include "host/host_service_trace.h"
#include "host/host_value.h"

namespace sigindex::host {
namespace {

// What PROBE read of one parameter.
struct Seen {
  uint16_t type;
  // Copied into a string because the tests look at it after PROBE has returned and its frame is
  // gone.
  std::string text;
  int16_t int_value;
  int32_t long_value;
  // This is the raw 16-bit word, not just 0 or 1: for text it holds the first two bytes, for an
  // array the number of elements.
  uint16_t logical;
};
std::vector<Seen> seen;

// Reads parameters 0 to count + 1 with every service.
void Probe() {
  // Only the latest call of PROBE is kept.
  seen.clear();
  // The loop goes one past each end on purpose. With two parameters n runs from 0 to 3, giving
  // four entries in which the index equals the parameter number.
  for (int n = 0; n <= host_param_count() + 1; ++n) {
    seen.push_back({host_param_type(n), host_param_text(n), host_param_int(n), host_param_long(n),
                    host_param_logical(n)});
  }
}

class HostServices : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(register_function("PROBE", Probe), RegisterStatus::kRegistered); }
  // Runs even when an ASSERT ends a test early, so neither the registration nor a running trace
  // reaches the next test.
  void TearDown() override {
    unregister_function("PROBE");
    stop_service_trace();
  }
};

struct ParamCase {
  const char *what;
  Value value;
  Seen expected;
};

TEST_F(HostServices, EachServiceReadsTheParameterOfTheRunningCall) {
  // Text gives its word low byte first: "path.idx" starts with 0x70 and 0x61, hence 0x6170.
  // Passing by reference adds 32 to the mask, so a number becomes 34 and a memo 97. 70000 does not
  // fit in 16 bits and leaves 70000 - 65536 = 4464. A date answers host_param_long but gives 0 as
  // an int.
  const ParamCase cases[] = {
      {"character", Value::character("path.idx"), {1, "path.idx", 0, 0, 0x6170}},
      {"memo", Value::memo("memo"), {65, "memo", 0, 0, 0x656D}},
      {"integer", Value::integer(65537), {2, "", 1, 65537, 1}},
      {"negative", Value::integer(-16), {2, "", -16, -16, 0xFFF0}},
      {"floating", Value::floating(-3.75), {2, "", -3, -3, 0xFFFD}},
      {"true", Value::logical(true), {4, "", 0, 0, 1}},
      {"false", Value::logical(false), {4, "", 0, 0, 0}},
      {"date", Value::date(2460000), {8, "", 0, 2460000, static_cast<uint16_t>(2460000 & 0xFFFF)}},
      {"alias", Value::alias("AB"), {16, "AB", 0, 0, 0x4241}},
      {"array", Value::array({Value::integer(1), Value::integer(2)}), {512, "", 0, 0, 2}},
      {"undefined", Value(), {0, "", 0, 0, 0}},
      {"number by reference", Value::reference(Value::integer(70000)), {34, "", 4464, 70000, 4464}},
      {"text by reference", Value::reference(Value::character("r")), {33, "r", 0, 0, 0x72}},
      {"memo by reference", Value::reference(Value::memo("")), {97, "", 0, 0, 0}},
  };
  for (const ParamCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The value under test is parameter 2, behind a number 0, so a service that ignored its
    // argument and read parameter 1 would be noticed.
    call("PROBE", {Value::integer(0), c.value});
    // Must stop the test on failure, because seen[2] and seen[3] are indexed below.
    ASSERT_EQ(seen.size(), 4u);
    const Seen &got = seen[2];
    EXPECT_EQ(got.type, c.expected.type);
    EXPECT_EQ(got.text, c.expected.text);
    EXPECT_EQ(got.int_value, c.expected.int_value);
    EXPECT_EQ(got.long_value, c.expected.long_value);
    EXPECT_EQ(got.logical, c.expected.logical);
    // Parameter 0 and the one beyond the count do not exist.
    for (const Seen &missing : {seen[0], seen[3]}) {
      EXPECT_EQ(missing.type, 0);
      EXPECT_EQ(missing.text, "");
      EXPECT_EQ(missing.int_value, 0);
      EXPECT_EQ(missing.long_value, 0);
      EXPECT_EQ(missing.logical, 0);
    }
  }
}

TEST_F(HostServices, NegativeAndHugeParameterNumbersAreMissing) {
  register_function("T_FAR", [] {
    // The three masks are joined with OR, so the result is 0 only if every one of the lookups
    // found nothing.
    host_return_int(static_cast<int16_t>(host_param_type(-1) | host_param_type(1000) |
                                         host_param_type(1 << 30)));
  });
  EXPECT_EQ(call("T_FAR", {Value::integer(1)}), Value::integer(0));
  // TearDown removes PROBE only, so each test takes away the other names it registers.
  unregister_function("T_FAR");
}

TEST_F(HostServices, ReturnsMakeNumbersAndLogicals) {
  struct Case {
    const char *name;
    void (*function)();
    Value expected;
  };
  // The lowest int32_t is written as -2147483647 - 1 because 2147483648 does not fit in an int.
  // 0x8000 has only its top bit set and must still count as true: any nonzero word does, not just
  // 1.
  const Case cases[] = {
      {"T_INT", [] { host_return_int(-32768); }, Value::integer(-32768)},
      {"T_LONG", [] { host_return_long(-2147483647 - 1); }, Value::integer(-2147483647LL - 1)},
      {"T_LOG0", [] { host_return_logical(0); }, Value::logical(false)},
      {"T_LOG1", [] { host_return_logical(1); }, Value::logical(true)},
      {"T_LOGBIG", [] { host_return_logical(0x8000); }, Value::logical(true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(register_function(c.name, c.function), RegisterStatus::kRegistered);
    EXPECT_EQ(call(c.name, {}), c.expected);
    unregister_function(c.name);
  }
}

TEST_F(HostServices, TheTraceRecordsEveryServiceInOrder) {
  register_function("T_TRACE", [] {
    // The && stops at a wrong count, so param_type is traced only when there are two parameters.
    // The values read below are dropped; only the trace matters.
    if (host_param_count() == 2 && (host_param_type(1) & kHostNumeric) != 0) {
      host_param_int(1);
      host_param_text(2);
    }
    host_return_long(-16);
  });
  start_service_trace();
  call("T_TRACE", {Value::integer(1), Value::character("x")});
  EXPECT_EQ(service_trace_text(),
            "param_count param_type(1) param_int(1) param_text(2) return_long(-16)");
  // Starting again discards the earlier records, so the text below holds the second call alone.
  // Its first parameter is character, so the two reads are skipped.
  start_service_trace();
  call("T_TRACE", {Value::character("x"), Value::character("x")});
  EXPECT_EQ(service_trace_text(), "param_count param_type(1) return_long(-16)");
  stop_service_trace();
  call("T_TRACE", {});
  // The three entries are those of the second call: stopping ends the recording but keeps what was
  // recorded.
  EXPECT_EQ(service_trace().size(), 3u);  // nothing recorded after the stop
  unregister_function("T_TRACE");
}

}  // namespace
}  // namespace sigindex::host
