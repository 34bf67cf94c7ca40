// The run time's hot-key table: 33 entries binding a key code to a procedure.
//
// The run time's own key-binding command keeps the used entries at the front:
// it binds a key in the first entry that holds the key or is free, and
// unbinds one by moving every later entry one place forward and clearing the
// last. The help accessor HELP_KEY reads and writes the same table in place,
// by its own rules (help/help_accessors.h).
#ifndef SIGINDEX_HOST_HOST_HOT_KEYS_H_
#define SIGINDEX_HOST_HOST_HOT_KEYS_H_

#include <array>
#include <cstdint>

namespace sigindex::host {

struct HotKeyEntry {
  int16_t key_code = 0;  // the key as the keyboard reading codes it; 0 marks a free entry
  int32_t proc_ref = 0;  // the procedure bound to the key; 0 = none
  friend bool operator==(const HotKeyEntry &, const HotKeyEntry &) = default;
};

inline constexpr int kHotKeyEntries = 33;
using HotKeyTable = std::array<HotKeyEntry, kHotKeyEntries>;

// The table, all zero at start.
HotKeyTable &hot_key_table();

// Binds key to proc_ref in the first entry that holds the key or is free.
// Key code 0 is ignored. Returns false, storing nothing, for key 0 or when
// every entry holds another key.
bool bind_hot_key(int16_t key, int32_t proc_ref);

// Removes the first entry that holds key: every later entry moves one place
// forward and the last entry is cleared. Returns false, changing nothing,
// when no entry holds the key (or for key 0).
bool unbind_hot_key(int16_t key);

// Clears every entry.
void clear_hot_keys();

}  // namespace sigindex::host

#endif  // SIGINDEX_HOST_HOST_HOT_KEYS_H_
