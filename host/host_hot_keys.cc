/*
 * Keeps one process-wide table of key bindings and searches it from the front, so the first match
 * or free entry decides.
 */
#include "host/host_hot_keys.h"

namespace sigindex::host {

HotKeyTable &hot_key_table() {
  static HotKeyTable table{};
  return table;
}

bool bind_hot_key(int16_t key, int32_t proc_ref) {
  if (key == 0) return false;
  for (HotKeyEntry &entry : hot_key_table()) {
    // Stopping at a free entry misses no later binding only while used entries stay packed at the
    // front.
    if (entry.key_code == key || entry.key_code == 0) {
      entry.key_code = key;
      entry.proc_ref = proc_ref;
      return true;
    }
  }
  return false;
}

bool unbind_hot_key(int16_t key) {
  if (key == 0) return false;
  HotKeyTable &table = hot_key_table();
  for (int i = 0; i < kHotKeyEntries; ++i) {
    if (table[i].key_code != key) continue;
    for (int j = i; j + 1 < kHotKeyEntries; ++j) table[j] = table[j + 1];
    table[kHotKeyEntries - 1] = HotKeyEntry{};
    return true;
  }
  return false;
}

void clear_hot_keys() { hot_key_table().fill(HotKeyEntry{}); }

}  // namespace sigindex::host
