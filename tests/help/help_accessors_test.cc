// The help system's setting accessors, called by name through the host.
#include "help/help_accessors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/host_hot_keys.h"
#include "host/host_runtime.h"
#include "host/host_service_trace.h"
#include "host/host_settings.h"
#include "host/host_value.h"

namespace sigindex::help {
namespace {

using host::call;
using host::HotKeyEntry;
using host::Value;

// Settings and hot keys live in the host, outside the fixture, so a word or key left by one test
// would reach the next unless it is reset.
class HelpAccessors : public ::testing::Test {
 protected:
  // Registration comes first because the tests find the accessors by name; if it fails, the fatal
  // assertion keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(register_help_accessors());
    host::reset_run_time_settings();
    host::clear_hot_keys();
  }
  // Some tests leave a trace running, so it is stopped here, even after a failed assertion.
  void TearDown() override { host::stop_service_trace(); }
};

// The member pointer lets one loop reach a different word of the settings for each row; at_start
// is the value expected right after the reset.
struct SettingCase {
  const char *name;
  uint16_t host::RunTimeSettings::*setting;
  uint16_t at_start;
};

// HELP_DEL is the one that starts at 0, so the tests that loop over this table see both a false
// and a true starting value.
const SettingCase kSettings[] = {
    {"HELP_CON", &host::RunTimeSettings::console, 1},
    {"HELP_CUR", &host::RunTimeSettings::cursor, 1},
    {"HELP_DEL", &host::RunTimeSettings::deleted, 0},
    {"HELP_ESC", &host::RunTimeSettings::escape, 1},
    {"HELP_SCO", &host::RunTimeSettings::scoreboard, 1},
};

// SetUp has already registered the accessors, so the call here is the second one.
TEST_F(HelpAccessors, RegisteringTwiceDoesNoHarm) {
  EXPECT_TRUE(register_help_accessors());
  for (const char *name : {"HELP_CON", "HELP_CUR", "HELP_DEL", "HELP_ESC", "HELP_SCO", "HELP_RLC",
                           "HELP_KEY"}) {
    EXPECT_NE(host::find_function(name), nullptr) << name;
  }
}

TEST_F(HelpAccessors, SettingsReadWithoutAParameterChangeNothing) {
  for (const SettingCase &c : kSettings) {
    SCOPED_TRACE(c.name);
    // A reference into the live settings: assigning to it changes the setting, and reading it
    // after a call shows what the accessor left there.
    uint16_t &word = host::run_time_settings().*c.setting;
    EXPECT_EQ(word, c.at_start);
    EXPECT_EQ(call(c.name, {}), Value::logical(c.at_start != 0));
    EXPECT_EQ(word, c.at_start);
    word = 0x1234;  // any nonzero word reads as true
    EXPECT_EQ(call(c.name, {}), Value::logical(true));
    EXPECT_EQ(word, 0x1234);
  }
}

TEST_F(HelpAccessors, SettingsReturnTheOldValueAndStoreParameterOne) {
  // One call's parameters and the word it must leave. The returned value is not listed, since it
  // follows from the word before the call.
  struct Step {
    std::vector<Value> params;
    uint16_t stored;
  };
  // Each step runs on the word the previous one left.
  const std::vector<Step> steps = {
      {{Value::logical(false)}, 0},
      {{Value::logical(true)}, 1},
      {{Value::logical(false), Value::logical(true)}, 0},  // the first of two is stored
      {{Value::integer(5)}, 5},                            // the kind is not tested
      {{Value::integer(65536)}, 0},                        // a number's first word
      {{Value::character("Y")}, 0x59},
      {{Value::character("")}, 0},
      {{Value::reference(Value::logical(true))}, 1},
      {{Value()}, 0},  // an undefined parameter still counts
      {{Value::integer(-1), Value::character("x"), Value()}, 0xFFFF},
  };
  for (const SettingCase &c : kSettings) {
    SCOPED_TRACE(c.name);
    uint16_t &word = host::run_time_settings().*c.setting;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Copied before the call, because word is a reference and changes with it. For HELP_CON the
      // first step returns true for the starting 1 and stores 0, so the second returns false.
      uint16_t before = word;
      EXPECT_EQ(call(c.name, steps[i].params), Value::logical(before != 0));
      EXPECT_EQ(word, steps[i].stored);
    }
  }
}

// The two settings are moved in opposite directions, deleted from 0 to 1 and escape from 1 to 0,
// so a write to a wrong word would show.
TEST_F(HelpAccessors, SettingsTouchOnlyTheirOwnWord) {
  call("HELP_DEL", {Value::logical(true)});
  call("HELP_ESC", {Value::logical(false)});
  const host::RunTimeSettings &s = host::run_time_settings();
  EXPECT_EQ(s.console, 1);
  EXPECT_EQ(s.cursor, 1);
  EXPECT_EQ(s.deleted, 1);
  EXPECT_EQ(s.escape, 0);
  EXPECT_EQ(s.scoreboard, 1);
}

// The old value must be handed back before parameter 1 is read and stored; the other way round the
// caller would get the new value. Without parameters the count ends the call.
TEST_F(HelpAccessors, SettingsReturnFirstThenReadTheParameter) {
  host::start_service_trace();
  call("HELP_SCO", {Value::logical(false), Value::logical(true)});
  EXPECT_EQ(host::service_trace_text(), "return_logical(1) param_count param_logical(1)");
  // Starting again drops the earlier text, so the next expectation holds the second call's
  // services alone.
  host::start_service_trace();
  call("HELP_CON", {});
  EXPECT_EQ(host::service_trace_text(), "return_logical(1) param_count");
}

// The cursor setting and the cursor shape are separate state: HELP_CUR writes the first, HELP_RLC
// reads the second. The starting shape 0x0607 is 6 * 256 + 7 = 1543.
TEST_F(HelpAccessors, CursorOffDoesNotHideTheCursor) {
  EXPECT_EQ(call("HELP_CUR", {Value::logical(false)}), Value::logical(true));
  EXPECT_EQ(host::run_time_settings().cursor, 0);
  EXPECT_EQ(host::cursor_shape(), host::kCursorShapeAtStart);
  EXPECT_EQ(call("HELP_RLC", {}), Value::integer(1543));
  // The run time's own command does hide it at once.
  host::set_cursor_command(false);
  EXPECT_EQ(call("HELP_RLC", {}), Value::integer(8192));
  // The old setting is 0, hence false. Storing 1 does not bring the shape back, which stays
  // 0x2000, or 8192.
  EXPECT_EQ(call("HELP_CUR", {Value::logical(true)}), Value::logical(false));
  EXPECT_EQ(call("HELP_RLC", {}), Value::integer(8192));
}

// The shape is returned as a signed number, so values from 0x8000 up come out negative: 0x8000 is
// 32768 - 65536 = -32768.
TEST_F(HelpAccessors, CursorShapeIsReturnedAsASixteenBitNumber) {
  struct Case {
    uint16_t shape;
    int64_t result;
  };
  for (const Case &c : {Case{0x0607, 1543}, Case{0x2000, 8192}, Case{0x000D, 13},
                        Case{0xFFFF, -1}, Case{0x8000, -32768}}) {
    SCOPED_TRACE(c.shape);
    host::set_cursor_shape(c.shape);
    EXPECT_EQ(call("HELP_RLC", {}), Value::integer(c.result));
    EXPECT_EQ(call("HELP_RLC", {Value::integer(1), Value::character("ignored")}),
              Value::integer(c.result));
    EXPECT_EQ(host::cursor_shape(), c.shape);
  }
}

// The used entries, in order.
std::vector<HotKeyEntry> table_prefix(std::size_t n) {
  // The result is a copy, so later calls do not alter it. n must not exceed the table's size, as
  // it is not checked here.
  const host::HotKeyTable &t = host::hot_key_table();
  return {t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST_F(HelpAccessors, KeyWithoutAnEntryReturnsZeroAndChangesNothing) {
  host::bind_hot_key(28, 111);
  EXPECT_EQ(call("HELP_KEY", {Value::integer(-9)}), Value::integer(0));
  EXPECT_EQ(call("HELP_KEY", {Value::integer(28)}), Value::integer(111));
  // The entry behind the last used one is compared too, to show that looking up the unbound -9
  // added nothing.
  std::vector<HotKeyEntry> expected = {{28, 111}, {0, 0}};
  EXPECT_EQ(table_prefix(2), expected);
}

// After the unbinding, key 20 is in entry 0 and key 30 in entry 1. Setting 30 returns the old 3
// and keeps its place; -40 is new, returns 0 and takes entry 2.
TEST_F(HelpAccessors, KeyBoundIsReplacedInPlaceAndUnboundIsAddedInTheFirstFreeEntry) {
  host::bind_hot_key(10, 1);
  host::bind_hot_key(20, 2);
  host::bind_hot_key(30, 3);
  host::unbind_hot_key(10);  // the run time's own unbinding keeps the front packed
  EXPECT_EQ(call("HELP_KEY", {Value::integer(30), Value::integer(333)}), Value::integer(3));
  EXPECT_EQ(call("HELP_KEY", {Value::integer(-40), Value::integer(70000)}), Value::integer(0));
  std::vector<HotKeyEntry> expected = {{20, 2}, {30, 333}, {-40, 70000}, {0, 0}};
  EXPECT_EQ(table_prefix(4), expected);
  EXPECT_EQ(call("HELP_KEY", {Value::integer(-40)}), Value::integer(70000));
}

// Storing 0 is not an unbinding: the entry keeps its key -1 and its place, so it is not free for
// the next key.
TEST_F(HelpAccessors, KeySetToZeroStaysInTheTable) {
  host::bind_hot_key(-1, 55);
  EXPECT_EQ(call("HELP_KEY", {Value::integer(-1), Value::integer(0)}), Value::integer(55));
  std::vector<HotKeyEntry> expected = {{-1, 0}, {0, 0}};
  EXPECT_EQ(table_prefix(2), expected);
  // A later new key goes behind it.
  call("HELP_KEY", {Value::integer(5), Value::integer(6)});
  expected = {{-1, 0}, {5, 6}};
  EXPECT_EQ(table_prefix(2), expected);
}

TEST_F(HelpAccessors, KeyWithAFullTableChangesNothing) {
  for (int k = 1; k <= host::kHotKeyEntries; ++k) host::bind_hot_key(static_cast<int16_t>(k), k);
  // A copy, not a reference; otherwise the table would be compared with itself.
  const host::HotKeyTable before = host::hot_key_table();
  EXPECT_EQ(call("HELP_KEY", {Value::integer(100), Value::integer(9)}), Value::integer(0));
  EXPECT_EQ(host::hot_key_table(), before);
  EXPECT_EQ(call("HELP_KEY", {Value::integer(100)}), Value::integer(0));
  // A bound key is still replaced.
  EXPECT_EQ(call("HELP_KEY", {Value::integer(33), Value::integer(-5)}), Value::integer(33));
  // The keys were bound in order from 1, so key 33 is at index 32.
  EXPECT_EQ(host::hot_key_table()[32], (HotKeyEntry{33, -5}));
}

// A new value is stored with exactly two parameters. With three, the second is ignored, for the
// bound key 7 and the unbound key 8 alike.
TEST_F(HelpAccessors, KeyWithOneOrThreeParametersOnlyReads) {
  host::bind_hot_key(7, 70);
  const host::HotKeyTable before = host::hot_key_table();
  EXPECT_EQ(call("HELP_KEY", {Value::integer(7), Value::integer(1), Value::integer(2)}),
            Value::integer(70));
  EXPECT_EQ(call("HELP_KEY", {Value::integer(8), Value::integer(1), Value::integer(2)}),
            Value::integer(0));
  EXPECT_EQ(call("HELP_KEY", {Value::integer(7)}), Value::integer(70));
  EXPECT_EQ(host::hot_key_table(), before);
}

// A free entry has key 0, so a search for key 0 stops at the first of them and stores the value
// there.
TEST_F(HelpAccessors, KeyZeroFindsTheFirstFreeEntryAndLeavesItFree) {
  host::bind_hot_key(1, 10);
  EXPECT_EQ(call("HELP_KEY", {Value::integer(0), Value::integer(77)}), Value::integer(0));
  std::vector<HotKeyEntry> expected = {{1, 10}, {0, 77}, {0, 0}};
  EXPECT_EQ(table_prefix(3), expected);
  // The entry counts as free: key 0 now reads its proc_ref, and a new key
  // takes it over.
  EXPECT_EQ(call("HELP_KEY", {Value::integer(0)}), Value::integer(77));
  EXPECT_EQ(call("HELP_KEY", {}), Value::integer(77));  // no parameter reads key 0
  // Key 2 counts as new, so the call returns 0 and not the 77 it overwrites.
  EXPECT_EQ(call("HELP_KEY", {Value::integer(2), Value::integer(20)}), Value::integer(0));
  expected = {{1, 10}, {2, 20}, {0, 0}};
  EXPECT_EQ(table_prefix(3), expected);
}

TEST_F(HelpAccessors, KeyParametersAreCutLikeEveryNumber) {
  host::bind_hot_key(28, 1);
  // 65536 + 28 is key 28; 2^32 + 5 is the proc_ref 5; a text key reads as 0.
  EXPECT_EQ(call("HELP_KEY", {Value::integer(65536 + 28), Value::integer(4294967301LL)}),
            Value::integer(1));
  EXPECT_EQ(host::hot_key_table()[0], (HotKeyEntry{28, 5}));
  // The text "28" does not find key 28. It reads as key 0, so the 9 lands in the first free entry.
  EXPECT_EQ(call("HELP_KEY", {Value::character("28"), Value::integer(9)}), Value::integer(0));
  std::vector<HotKeyEntry> expected = {{28, 5}, {0, 9}};
  EXPECT_EQ(table_prefix(2), expected);
}

// The key is read before the count is known, which is why a call without parameters looks up key
// 0. Parameter 2 is fetched after the count, and not at all when there is one parameter.
TEST_F(HelpAccessors, KeyReadsTheKeyBeforeTheCount) {
  host::bind_hot_key(3, 30);
  host::start_service_trace();
  call("HELP_KEY", {Value::integer(3), Value::integer(31)});
  EXPECT_EQ(host::service_trace_text(), "param_int(1) return_long(30) param_count param_long(2)");
  host::start_service_trace();
  call("HELP_KEY", {Value::integer(4)});
  EXPECT_EQ(host::service_trace_text(), "param_int(1) return_long(0) param_count");
}

}  // namespace
}  // namespace sigindex::help
