/*
 * Maps names to parameterless functions and runs them, passing parameters and results through a
 * stack of frames. A call looks up its function, pushes a frame, runs the function and moves the
 * result out before the frame goes. Nested calls push further frames, so the last one belongs to
 * the innermost call. The table and the stack are process-wide.
 */
#include "host/host_runtime.h"

#include <map>

namespace sigindex::host {
namespace {

// The transparent comparator lets find take a string_view without building a string.
std::map<std::string, HostFunction, std::less<>> &function_table() {
  static std::map<std::string, HostFunction, std::less<>> table;
  return table;
}

// Innermost call last. Each frame lives on the stack of the call() that
// pushed it.
std::vector<Frame *> &frames() {
  static std::vector<Frame *> stack;
  return stack;
}

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Pops the frame also when the function throws.
class FrameGuard {
 public:
  explicit FrameGuard(Frame *frame) { frames().push_back(frame); }
  ~FrameGuard() { frames().pop_back(); }
  FrameGuard(const FrameGuard &) = delete;
  FrameGuard &operator=(const FrameGuard &) = delete;
};

// The guard is declared after the frame, so it is destroyed first and the stack never keeps a
// pointer to a dead frame. The result is moved into the return value before either is destroyed.
Value run(HostFunction function, std::span<const Value> params) {
  Frame frame{params, Value()};
  FrameGuard guard(&frame);
  function();
  return std::move(frame.result);
}

}  // namespace

bool valid_function_name(std::string_view name) {
  // The empty test must precede name[0].
  if (name.empty() || name.size() > kMaxFunctionName || !name_start(name[0])) return false;
  for (char c : name) {
    if (!name_char(c)) return false;
  }
  return true;
}

RegisterStatus register_function(std::string_view name, HostFunction function) {
  if (!valid_function_name(name)) return RegisterStatus::kBadName;
  if (function == nullptr) return RegisterStatus::kNoFunction;
  auto &table = function_table();
  auto it = table.find(name);
  if (it != table.end()) {
    // Repeating the same pair succeeds, which lets registration run twice; a different function
    // never replaces the first.
    return it->second == function ? RegisterStatus::kRegistered : RegisterStatus::kNameTaken;
  }
  table.emplace(std::string(name), function);
  return RegisterStatus::kRegistered;
}

const char *register_status_text(RegisterStatus status) {
  switch (status) {
    case RegisterStatus::kRegistered:
      return "registered";
    case RegisterStatus::kBadName:
      return "a function name has 1 to 10 upper-case letters, digits or underscores, "
             "and starts with a letter or an underscore";
    case RegisterStatus::kNameTaken:
      return "the name is registered with another function";
    case RegisterStatus::kNoFunction:
      return "no function given";
  }
  // Reached only by a value outside the enumerators.
  return "unknown registration status";
}

HostFunction find_function(std::string_view name) {
  auto &table = function_table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  // The map iterates in key order, so the names come out sorted.
  for (const auto &[name, function] : function_table()) names.push_back(name);
  return names;
}

bool unregister_function(std::string_view name) {
  auto &table = function_table();
  auto it = table.find(name);
  if (it == table.end()) return false;
  table.erase(it);
  return true;
}

UnknownFunction::UnknownFunction(std::string_view name)
    : std::runtime_error("no host function is registered as \"" + std::string(name) + "\""),
      name_(name) {}

Value call(std::string_view name, std::span<const Value> params) {
  HostFunction function = find_function(name);
  if (function == nullptr) throw UnknownFunction(name);
  return run(function, params);
}

Value call(std::string_view name, std::initializer_list<Value> params) {
  // The list's array outlives this call, so the span stays valid while the function runs.
  return call(name, std::span<const Value>(params.begin(), params.size()));
}

bool try_call(std::string_view name, std::span<const Value> params, Value *result) {
  HostFunction function = find_function(name);
  if (function == nullptr) return false;
  // The result is held locally first, so an exception from the function leaves *result untouched.
  Value value = run(function, params);
  if (result != nullptr) *result = std::move(value);
  return true;
}

Frame *current_frame() { return frames().empty() ? nullptr : frames().back(); }

int call_depth() { return static_cast<int>(frames().size()); }

}  // namespace sigindex::host
