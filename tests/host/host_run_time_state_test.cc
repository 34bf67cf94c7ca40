// The run time's settings, cursor shape and hot-key table, and the run time's
// own commands on them.
#include <gtest/gtest.h>

#include <vector>

#include "host/host_hot_keys.h"
#include "host/host_settings.h"

namespace sigindex::host {
namespace {

class RunTimeState : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_run_time_settings();
    clear_hot_keys();
  }
};

// The used entries of the table, in order, as (key, proc_ref) pairs; checks
// on the way that every later entry is zero.
std::vector<HotKeyEntry> used_entries() {
  std::vector<HotKeyEntry> used;
  const HotKeyTable &table = hot_key_table();
  std::size_t i = 0;
  while (i < table.size() && table[i].key_code != 0) used.push_back(table[i++]);
  for (; i < table.size(); ++i) EXPECT_EQ(table[i], HotKeyEntry{}) << "entry " << i;
  return used;
}

TEST_F(RunTimeState, SettingsStartOnOnOffOnOn) {
  const RunTimeSettings &s = run_time_settings();
  EXPECT_EQ(s.console, 1);
  EXPECT_EQ(s.cursor, 1);
  EXPECT_EQ(s.deleted, 0);
  EXPECT_EQ(s.escape, 1);
  EXPECT_EQ(s.scoreboard, 1);
  EXPECT_EQ(cursor_shape(), 0x0607);
  EXPECT_EQ(hot_key_table().size(), 33u);
  for (const HotKeyEntry &e : hot_key_table()) EXPECT_EQ(e, HotKeyEntry{});
}

TEST_F(RunTimeState, ResetPutsEverythingBack) {
  run_time_settings().console = 0;
  run_time_settings().deleted = 7;
  set_cursor_shape(0x0D0E);
  reset_run_time_settings();
  EXPECT_EQ(run_time_settings().console, 1);
  EXPECT_EQ(run_time_settings().deleted, 0);
  EXPECT_EQ(cursor_shape(), 0x0607);
}

TEST_F(RunTimeState, TheCursorCommandHidesAndShowsAtOnce) {
  set_cursor_shape(0x0C0D);
  set_cursor_command(false);
  EXPECT_EQ(run_time_settings().cursor, 0);
  EXPECT_EQ(cursor_shape(), kCursorShapeHidden);
  set_cursor_command(false);  // hiding twice keeps the shape to come back to
  set_cursor_command(true);
  EXPECT_EQ(run_time_settings().cursor, 1);
  EXPECT_EQ(cursor_shape(), 0x0C0D);
  set_cursor_command(true);  // already visible: unchanged
  EXPECT_EQ(cursor_shape(), 0x0C0D);
}

TEST_F(RunTimeState, BindingFillsTheFirstEntryHoldingTheKeyOrFree) {
  EXPECT_TRUE(bind_hot_key(-1, 100));
  EXPECT_TRUE(bind_hot_key(28, 200));
  EXPECT_TRUE(bind_hot_key(-1, 101));  // rebinding stays in place
  EXPECT_FALSE(bind_hot_key(0, 300));  // key 0 is ignored
  std::vector<HotKeyEntry> expected = {{-1, 101}, {28, 200}};
  EXPECT_EQ(used_entries(), expected);
  EXPECT_TRUE(bind_hot_key(28, 0));  // a binding to no procedure keeps the key
  expected[1].proc_ref = 0;
  EXPECT_EQ(used_entries(), expected);
}

TEST_F(RunTimeState, AFullTableRefusesANewKeyButRebindsAnOldOne) {
  for (int k = 1; k <= kHotKeyEntries; ++k) ASSERT_TRUE(bind_hot_key(static_cast<int16_t>(k), k * 10));
  EXPECT_FALSE(bind_hot_key(500, 1));
  EXPECT_TRUE(bind_hot_key(33, 7));
  EXPECT_EQ(hot_key_table()[32], (HotKeyEntry{33, 7}));
  for (const HotKeyEntry &e : hot_key_table()) EXPECT_NE(e.key_code, 500);
}

TEST_F(RunTimeState, UnbindingMovesLaterEntriesForward) {
  for (int16_t k : {10, 20, 30, 40}) bind_hot_key(k, k + 1);
  EXPECT_TRUE(unbind_hot_key(20));
  std::vector<HotKeyEntry> expected = {{10, 11}, {30, 31}, {40, 41}};
  EXPECT_EQ(used_entries(), expected);
  EXPECT_FALSE(unbind_hot_key(20));
  EXPECT_FALSE(unbind_hot_key(0));
  EXPECT_EQ(used_entries(), expected);
  EXPECT_TRUE(unbind_hot_key(40));
  EXPECT_TRUE(unbind_hot_key(10));
  expected = {{30, 31}};
  EXPECT_EQ(used_entries(), expected);
}

TEST_F(RunTimeState, UnbindingFromAFullTableClearsTheLastEntry) {
  for (int k = 1; k <= kHotKeyEntries; ++k) bind_hot_key(static_cast<int16_t>(k), k);
  EXPECT_TRUE(unbind_hot_key(1));
  const HotKeyTable &table = hot_key_table();
  for (int i = 0; i < kHotKeyEntries - 1; ++i) EXPECT_EQ(table[i], (HotKeyEntry{int16_t(i + 2), i + 2}));
  EXPECT_EQ(table[kHotKeyEntries - 1], HotKeyEntry{});
  EXPECT_TRUE(bind_hot_key(99, 9));  // the freed last entry takes the new key
  EXPECT_EQ(table[kHotKeyEntries - 1], (HotKeyEntry{99, 9}));
}

}  // namespace
}  // namespace sigindex::host
