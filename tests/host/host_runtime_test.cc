// The host run time: registration by name, calls by name, frames and results.
#include "host/host_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_services.h"

namespace sigindex::host {
namespace {

// Test functions report what they saw through these.
std::vector<std::string> seen;

// Makes no return call at all, so a call of it must give an undefined value. The registration
// tests use it as a second function, distinct from ReturnCount.
void ReturnNothing() {}
// The count is narrowed to 16 bits, so the result is exact up to 32767 parameters; the largest
// call here passes 300.
void ReturnCount() { host_return_int(static_cast<int16_t>(host_param_count())); }
// The two returns differ in kind as well as in order, so the result shows whether the last one
// replaces both the type and the value: logical true, not numeric 1.
void ReturnTwice() {
  host_return_int(1);
  host_return_logical(1);
}
// 100000 does not fit in 16 bits. Had the long been cut to an int16_t, the result would be -31072.
void ReturnThrice() {
  host_return_logical(0);
  host_return_int(-7);
  host_return_long(100000);
}
// The result is set before the throw, so the frame already holds a value when the exception
// unwinds it.
void ThrowAfterReturn() {
  host_return_int(5);
  throw std::runtime_error("thrown by a host function");
}

// Calls INNER with its own parameter 1 doubled in text, and checks that its
// own frame is untouched afterwards.
void Inner() {
  seen.push_back("inner " + std::to_string(host_param_count()) + " " + host_param_text(1));
  // 99 differs from the 1 that Outer returns, so a result written into the wrong frame would show.
  host_return_int(99);
}
void Outer() {
  // Set before the nested call, so that there is a result which INNER could overwrite.
  host_return_int(1);
  std::string mine = host_param_text(1);
  Value inner = call("INNER", {Value::character(mine + mine), Value::integer(2)});
  seen.push_back("inner returned " + inner.describe());
  // Read again after INNER has ended: the count must be 1 and not 2, the text "ab" and not "abab",
  // and the depth back at 1.
  seen.push_back("outer after " + std::to_string(host_param_count()) + " " + host_param_text(1) +
                 " depth " + std::to_string(call_depth()));
  // The inner call's returns did not touch this frame's result.
  EXPECT_EQ(current_frame()->result, Value::integer(1));
}

// Registrations outlast a single test, so the fixture removes them after each one. A test that
// registers a further name must add it to the list in TearDown or unregister it itself.
class HostRuntime : public ::testing::Test {
 protected:
  void SetUp() override { seen.clear(); }
  void TearDown() override {
    // The whole list is removed whatever the test registered, so unregistering an unknown name has
    // to be harmless.
    for (const char *name : {"T_NOTHING", "T_COUNT", "T_TWICE", "T_THRICE", "T_THROW", "INNER",
                             "OUTER", "T_OTHER"}) {
      unregister_function(name);
    }
  }
};

TEST_F(HostRuntime, NamesAreUpperCaseAndAtMostTenCharacters) {
  struct Case {
    const char *name;
    bool valid;
  };
  // CFTSREPLAC has ten characters and passes, CFTSREPLACE has eleven and fails. An underscore may
  // come first, a digit may not, and one lower-case letter anywhere is enough to refuse a name.
  const Case cases[] = {
      {"A", true},          {"CFTSREPLAC", true}, {"CFTSDELETE", true}, {"HELP_SCO", true},
      {"_X1", true},        {"X9_", true},        {"", false},          {"CFTSREPLACE", false},
      {"ABCDEFGHIJK", false}, {"cftsadd", false}, {"Cftsadd", false},  {"CFTSADd", false},
      {"1ABC", false},      {"9", false},         {"A-B", false},       {"A B", false},
      {"É", false},         {"A\tB", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_function_name(c.name), c.valid);
    // Validation, registration and lookup must agree on each name, so a refused name must not be
    // findable either.
    RegisterStatus status = register_function(c.name, ReturnNothing);
    EXPECT_EQ(status, c.valid ? RegisterStatus::kRegistered : RegisterStatus::kBadName);
    EXPECT_EQ(find_function(c.name) != nullptr, c.valid);
    // These names are not in the TearDown list, so the accepted ones have to be removed here.
    unregister_function(c.name);
  }
}

TEST_F(HostRuntime, ANameIsGivenToOneFunction) {
  EXPECT_EQ(register_function("T_COUNT", ReturnCount), RegisterStatus::kRegistered);
  // Registering the same pair again is harmless; another function is refused.
  EXPECT_EQ(register_function("T_COUNT", ReturnCount), RegisterStatus::kRegistered);
  // The refusal must leave the first function in place, which the lookup that follows confirms.
  EXPECT_EQ(register_function("T_COUNT", ReturnNothing), RegisterStatus::kNameTaken);
  EXPECT_EQ(find_function("T_COUNT"), ReturnCount);
  EXPECT_EQ(register_function("T_OTHER", nullptr), RegisterStatus::kNoFunction);
  EXPECT_EQ(find_function("T_OTHER"), nullptr);
  EXPECT_STRNE(register_status_text(RegisterStatus::kBadName), "");
}

TEST_F(HostRuntime, RegisteredNamesAreListedInOrder) {
  // Registered in reverse alphabetical order, so a list kept in order of registration would fail.
  register_function("T_TWICE", ReturnTwice);
  register_function("T_COUNT", ReturnCount);
  std::vector<std::string> names = registered_names();
  // The two names are searched for, not compared with a complete list, so other registered
  // functions do not disturb the test.
  auto count = std::find(names.begin(), names.end(), "T_COUNT");
  auto twice = std::find(names.begin(), names.end(), "T_TWICE");
  ASSERT_NE(count, names.end());
  ASSERT_NE(twice, names.end());
  EXPECT_LT(count, twice);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(HostRuntime, CallingAnUnknownNameIsAClearError) {
  // With T_COUNT registered, "t_count" and "T_COUNTX" are near misses: lookup neither folds case
  // nor accepts a longer name.
  register_function("T_COUNT", ReturnCount);
  for (const char *name : {"NOSUCHFN", "t_count", "T_COUNTX", ""}) {
    SCOPED_TRACE(name);
    try {
      call(name, {Value::integer(1)});
      ADD_FAILURE() << "no exception";
    } catch (const UnknownFunction &e) {
      EXPECT_EQ(e.name(), name);
      EXPECT_NE(std::string(e.what()).find("no host function"), std::string::npos);
    }
    Value untouched = Value::character("kept");
    // Where call throws, try_call returns false and leaves the caller's result as it was.
    EXPECT_FALSE(try_call(name, {}, &untouched));
    EXPECT_EQ(untouched, Value::character("kept"));
    // Neither form of the failed call may leave a frame behind.
    EXPECT_EQ(call_depth(), 0);
  }
}

TEST_F(HostRuntime, ResultIsTheLastReturnOrUndefined) {
  register_function("T_NOTHING", ReturnNothing);
  register_function("T_TWICE", ReturnTwice);
  register_function("T_THRICE", ReturnThrice);
  EXPECT_EQ(call("T_NOTHING", {}), Value());
  EXPECT_EQ(call("T_TWICE", {}), Value::logical(true));
  EXPECT_EQ(call("T_THRICE", {}), Value::integer(100000));
  Value result;
  ASSERT_TRUE(try_call("T_TWICE", {}, &result));
  EXPECT_EQ(result, Value::logical(true));
}

TEST_F(HostRuntime, EachCallSeesItsOwnParameters) {
  register_function("T_COUNT", ReturnCount);
  EXPECT_EQ(call("T_COUNT", {}), Value::integer(0));
  // An undefined value still takes up a parameter position, so the count is 1 and not 0.
  EXPECT_EQ(call("T_COUNT", {Value()}), Value::integer(1));
  // 300 is more than one byte can hold, so a count kept in 8 bits would come back as 44.
  std::vector<Value> many(300, Value::logical(true));
  EXPECT_EQ(call("T_COUNT", many), Value::integer(300));
}

TEST_F(HostRuntime, NestedCallsHaveTheirOwnFrames) {
  register_function("INNER", Inner);
  register_function("OUTER", Outer);
  EXPECT_EQ(call_depth(), 0);
  Value result = call("OUTER", {Value::character("ab")});
  EXPECT_EQ(result, Value::integer(1));
  const std::vector<std::string> expected = {"inner 2 abab", "inner returned numeric 99",
                                             "outer after 1 ab depth 1"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(call_depth(), 0);
  EXPECT_EQ(current_frame(), nullptr);
}

TEST_F(HostRuntime, AnExceptionFromAFunctionRemovesItsFrame) {
  register_function("T_THROW", ThrowAfterReturn);
  EXPECT_THROW(call("T_THROW", {Value::integer(1)}), std::runtime_error);
  // The exception passes through call to the test, yet the frame must be gone, or later calls
  // would start at the wrong depth.
  EXPECT_EQ(call_depth(), 0);
  EXPECT_EQ(host_param_count(), 0);
}

TEST_F(HostRuntime, OutsideACallThereAreNoParametersAndNoResult) {
  EXPECT_EQ(current_frame(), nullptr);
  EXPECT_EQ(host_param_count(), 0);
  EXPECT_EQ(host_param_type(1), kHostUndefined);
  // An empty string is required here, not a null pointer: EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(host_param_text(1), "");
  EXPECT_EQ(host_param_int(1), 0);
  EXPECT_EQ(host_param_long(1), 0);
  EXPECT_EQ(host_param_logical(1), 0);
  host_return_int(3);  // nowhere to go; must not crash
  host_return_long(3);
  host_return_logical(1);
  EXPECT_EQ(current_frame(), nullptr);
}

}  // namespace
}  // namespace sigindex::host
