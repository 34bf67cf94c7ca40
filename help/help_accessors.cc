#include "help/help_accessors.h"

#include "host/host_hot_keys.h"
#include "host/host_runtime.h"
#include "host/host_services.h"
#include "host/host_settings.h"

namespace sigindex::help {
namespace {

using host::HotKeyEntry;
using host::HotKeyTable;

// The five setting accessors: the old word goes back first, then parameter 1
// (of whatever kind) becomes the new word.
void access_setting(uint16_t &setting) {
  host_return_logical(setting);
  if (host_param_count() != 0) setting = host_param_logical(1);
}

HotKeyEntry *find_key(HotKeyTable &table, int16_t key) {
  for (HotKeyEntry &entry : table) {
    if (entry.key_code == key) return &entry;
  }
  return nullptr;
}

}  // namespace

void HELP_CON() { access_setting(host::run_time_settings().console); }
void HELP_CUR() { access_setting(host::run_time_settings().cursor); }
void HELP_DEL() { access_setting(host::run_time_settings().deleted); }
void HELP_ESC() { access_setting(host::run_time_settings().escape); }
void HELP_SCO() { access_setting(host::run_time_settings().scoreboard); }

void HELP_RLC() { host_return_int(static_cast<int16_t>(host::cursor_shape())); }

void HELP_KEY() {
  HotKeyTable &table = host::hot_key_table();
  int16_t key = host_param_int(1);
  HotKeyEntry *entry = find_key(table, key);
  host_return_long(entry != nullptr ? entry->proc_ref : 0);
  if (host_param_count() != 2) return;
  if (entry != nullptr) {
    entry->proc_ref = host_param_long(2);
    return;
  }
  // Key 0 was found above whenever a free entry exists, so this binds a
  // nonzero key; with no free entry the binding is dropped.
  if (HotKeyEntry *free_entry = find_key(table, 0)) {
    free_entry->key_code = key;
    free_entry->proc_ref = host_param_long(2);
  }
}

bool register_help_accessors() {
  struct Entry {
    const char *name;
    host::HostFunction function;
  };
  static constexpr Entry kEntries[] = {
      {"HELP_CON", HELP_CON}, {"HELP_CUR", HELP_CUR}, {"HELP_DEL", HELP_DEL},
      {"HELP_ESC", HELP_ESC}, {"HELP_SCO", HELP_SCO}, {"HELP_RLC", HELP_RLC},
      {"HELP_KEY", HELP_KEY},
  };
  bool all = true;
  for (const Entry &entry : kEntries) {
    all = host::register_function(entry.name, entry.function) == host::RegisterStatus::kRegistered &&
          all;
  }
  return all;
}

}  // namespace sigindex::help
