// Fuzz target: host calls by name with random kinds and counts of
// parameters, to the nine engine entry points and the seven help accessors.
//
// Input: a sequence of calls, each a name byte, a parameter count and the
// parameters (a kind byte, then the value: texts with their length, numbers
// of 1 or 8 bytes, reals, logicals, dates, arrays of values, references to a
// value). Paths name files of the in-memory file system.
//
// Checks: an entry point answers -16 exactly when its parameter list is not
// the one its header states (count and kinds); otherwise a code the engine
// operation may give; each result has the kind of its function; a name that
// is not registered calls nothing; and after the input, once every handle is
// closed, nothing is left behind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/engine_checks.h"
#include "fuzz/support/fuzz_check.h"
#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/memory_files.h"
#include "help/help_accessors.h"
#include "host/engine_entry_points.h"
#include "host/host_hot_keys.h"
#include "host/host_memory.h"
#include "host/host_runtime.h"
#include "host/host_settings.h"
#include "host/host_value.h"
#include "sigindex/sigindex.h"

namespace sigindex::fuzzing {
using host::Value;

namespace {

// Parameter kinds of an entry point's list: C text, N number, L logical,
// B logical or number.
struct Function {
  const char *name;
  const char *params;            // null: a help accessor, which takes any list
  std::vector<int32_t> results;  // the codes it may give besides those below
  int32_t lowest_ok;             // results from this value up are results, not codes
  int32_t highest_ok;
};

const Function kFunctions[] = {
    {"CFTSCREA", "CNNLN", {-1, -2, -6}, 0, 63},
    {"CFTSOPEN", "CNB", {-17, -2, -10, -5, -4, -20, -22}, 0, 63},
    {"CFTSCLOSE", "N", {-18, -4, -5, -6, -19, -20, -21, -22, -23}, 1, 1},
    {"CFTSADD", "NC", {-18, -4, -5, -6, -20, -21, -22, -23}, 1, INT32_MAX},
    {"CFTSREPLAC", "NCN", {-18, -7, -4, -5, -6, -20, -21, -22, -23}, 1, 1},
    {"CFTSDELETE", "NN", {-18, -7, -8, -4, -5, -6, -20, -21, -22, -23}, 1, 1},
    {"CFTSSET", "NC", {-18, -13, -4, -5, -6, -20, -21, -22, -23}, 1, 1},
    {"CFTSNEXT", "N", {-18, -4, -5, -6}, 0, INT32_MAX},
    {"CFTSVERI", "NCCN", {-18}, 0, 1},
    {"HELP_CON", nullptr, {}, 0, 0},
    {"HELP_CUR", nullptr, {}, 0, 0},
    {"HELP_DEL", nullptr, {}, 0, 0},
    {"HELP_ESC", nullptr, {}, 0, 0},
    {"HELP_SCO", nullptr, {}, 0, 0},
    {"HELP_RLC", nullptr, {}, 0, 0},
    {"HELP_KEY", nullptr, {}, 0, 0},
};
constexpr size_t kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];
const char *const kUnknown[] = {"CFTSADDX", "cftsadd", "", "HELP", "CFTSOPEN "};

bool kind_fits(char want, const Value &v) {
  const uint16_t mask = v.type_mask();
  switch (want) {
    case 'C':
      return (mask & kHostCharacter) != 0;
    case 'N':
      return (mask & kHostNumeric) != 0;
    case 'L':
      return (mask & kHostLogical) != 0;
    case 'B':
      return (mask & (kHostLogical | kHostNumeric)) != 0;
  }
  return false;
}

bool list_fits(const char *params, const std::vector<Value> &values) {
  const std::string want = params;
  if (values.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!kind_fits(want[i], values[i])) return false;
  }
  return true;
}

Value read_value(FuzzInput &in, int depth) {
  switch (in.byte() % 12) {
    case 0:
      return Value();
    case 1:
      return Value::character("/fuzz/" + in.text(12));
    case 2:
      return Value::character(in.text(40));
    case 3:
      return Value::memo(in.text(40));
    case 4:
      return Value::alias(in.text(8));
    case 5:
      return Value::integer(static_cast<int8_t>(in.byte()));
    case 6:
      return Value::integer(static_cast<int64_t>(in.u64()));
    case 7:
      return Value::floating(in.real());
    case 8:
      return Value::logical((in.byte() & 1) != 0);
    case 9:
      return Value::date(static_cast<int32_t>(in.u32()));
    case 10: {
      std::vector<Value> items;
      const int n = depth < 3 ? in.byte() % 4 : 0;
      for (int i = 0; i < n; ++i) items.push_back(read_value(in, depth + 1));
      return Value::array(std::move(items));
    }
    default:
      return depth < 3 ? Value::reference(read_value(in, depth + 1)) : Value::integer(1);
  }
}

void check_result(const Function &f, const std::vector<Value> &params, const Value &result) {
  if (f.params == nullptr) {
    const std::string name = f.name;
    const host::Kind want =
        (name == "HELP_RLC" || name == "HELP_KEY") ? host::Kind::kNumeric : host::Kind::kLogical;
    FUZZ_CHECK(result.kind() == want, "%s gave %s", f.name, result.describe().c_str());
    return;
  }
  FUZZ_CHECK(result.kind() == host::Kind::kNumeric && !result.is_floating(), "%s gave %s", f.name,
             result.describe().c_str());
  const int64_t r = result.integer_value();
  const bool fits = list_fits(f.params, params);
  if (!fits) {
    FUZZ_CHECK(r == SIGINDEX_ERR_PARAMS, "%s with a wrong list of %zu gave %lld", f.name, params.size(),
               static_cast<long long>(r));
    return;
  }
  bool allowed = r >= f.lowest_ok && r <= f.highest_ok;
  for (int32_t code : f.results) allowed = allowed || r == code;
  FUZZ_CHECK(allowed, "%s gave %lld", f.name, static_cast<long long>(r));
}

}  // namespace

int fuzz_one_input(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    host::set_out_of_memory(host::OutOfMemory::kReturnNull);
    use_counting_memory();
    return host::register_engine_entry_points() && help::register_help_accessors();
  }();
  FUZZ_CHECK(ready, "the host functions could not be registered");
  use_memory_files();
  FuzzInput in(data, size);
  for (int call = 0; call < 64 && !in.empty(); ++call) {
    const uint8_t which = in.byte();
    const int count = in.byte() % 7;
    std::vector<Value> params;
    for (int i = 0; i < count; ++i) params.push_back(read_value(in, 0));
    if (which % 17 == 16) {
      const Value before = Value::integer(12345);
      Value result = before;
      const char *name = kUnknown[which % (sizeof kUnknown / sizeof kUnknown[0])];
      FUZZ_CHECK(!host::try_call(name, params, &result), "the unregistered name \"%s\" was called",
                 name);
      FUZZ_CHECK(result == before, "a call of an unregistered name set a result");
      continue;
    }
    const Function &f = kFunctions[which % 17 % kFunctionCount];
    Value result;
    FUZZ_CHECK(host::try_call(f.name, params, &result), "%s is not registered", f.name);
    check_result(f, params, result);
    FUZZ_CHECK(host::call_depth() == 0, "a call frame was left");
    check_handle_table();
  }
  close_every_handle();
  host::reset_run_time_settings();
  host::clear_hot_keys();
  check_nothing_left();
  return 0;
}

}  // namespace sigindex::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return sigindex::fuzzing::fuzz_one_input(data, size);
}
