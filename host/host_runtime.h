// The host run time: a table of host-callable functions, registered by name,
// and calls of them by name with a list of parameter values.
//
// A host-callable function takes no arguments of its own. While it runs, the
// host services (host_services.h) read the parameters of its call and set its
// result. Every call has its own frame, so a function may call the host again
// (host::call) and find its own parameters and result untouched afterwards.
//
// Not thread-safe: the table and the frames are process-wide, like the rest of
// the run time, so calls from several threads must be serialised.
#ifndef SIGINDEX_HOST_HOST_RUNTIME_H_
#define SIGINDEX_HOST_HOST_RUNTIME_H_

#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_value.h"

namespace sigindex::host {

using HostFunction = void (*)();

// Names of host-callable functions have 1 to 10 characters: an upper-case
// letter or an underscore first, then upper-case letters, digits and
// underscores.
inline constexpr std::size_t kMaxFunctionName = 10;
bool valid_function_name(std::string_view name);

enum class RegisterStatus {
  kRegistered,  // the name now calls the function (also when it already did)
  kBadName,     // not a valid name: empty, longer than 10 or not upper case
  kNameTaken,   // the name is registered with another function
  kNoFunction,  // the function pointer is null
};
RegisterStatus register_function(std::string_view name, HostFunction function);
const char *register_status_text(RegisterStatus status);

// The function registered under exactly this name, or null. Names are matched
// as given: a lower-case name is never registered, so it finds nothing.
HostFunction find_function(std::string_view name);

// Every registered name, in ascending order.
std::vector<std::string> registered_names();

// Removes a name from the table; false when it was not registered. For tests.
bool unregister_function(std::string_view name);

// A call of a name that is not registered.
class UnknownFunction : public std::runtime_error {
 public:
  explicit UnknownFunction(std::string_view name);
  const std::string &name() const { return name_; }

 private:
  std::string name_;
};

// Calls the function registered as name with the parameters (parameter 1 is
// params[0]) and returns its result: the value of its last host_return_*
// call, or an undefined value when it made none. Throws UnknownFunction, and
// calls nothing, when the name is not registered. The parameters must stay
// alive and unchanged during the call; an exception from the function passes
// through, and its frame is removed all the same.
Value call(std::string_view name, std::span<const Value> params);
Value call(std::string_view name, std::initializer_list<Value> params);

// The same without exceptions: false for a name that is not registered, with
// *result untouched.
bool try_call(std::string_view name, std::span<const Value> params, Value *result);

// The frame of the running call: its parameters and its result so far.
struct Frame {
  std::span<const Value> params;
  Value result;
};

// The innermost running call's frame, or null outside any call.
Frame *current_frame();

// How many calls are running, nested in one another.
int call_depth();

}  // namespace sigindex::host

#endif  // SIGINDEX_HOST_HOST_RUNTIME_H_
