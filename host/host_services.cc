// The parameter and result services, served from the running call's frame
// (host_runtime.h). host_alloc and host_free live in host_memory.cc.
#include "host/host_services.h"

#include "host/host_runtime.h"
#include "host/host_service_trace.h"
#include "host/host_value.h"

namespace {

using sigindex::host::current_frame;
using sigindex::host::Frame;
using sigindex::host::record_service;
using sigindex::host::Value;

// Parameter n of the running call, or null when there is no call or no such
// parameter.
const Value *param(int n) {
  const Frame *frame = current_frame();
  if (frame == nullptr || n < 1 || static_cast<std::size_t>(n) > frame->params.size()) {
    return nullptr;
  }
  return &frame->params[static_cast<std::size_t>(n) - 1];
}

void set_result(Value value) {
  // Outside a call there is no result to set.
  if (Frame *frame = current_frame()) frame->result = std::move(value);
}

}  // namespace

uint16_t host_param_count() {
  record_service("param_count", 0);
  const Frame *frame = current_frame();
  if (frame == nullptr) return 0;
  // More than 65535 parameters cannot be counted in 16 bits; the host never
  // passes that many, and the count saturates rather than wrapping to a
  // small number.
  return frame->params.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(frame->params.size());
}

uint16_t host_param_type(int n) {
  record_service("param_type", n);
  const Value *value = param(n);
  return value == nullptr ? kHostUndefined : value->type_mask();
}

const char *host_param_text(int n) {
  record_service("param_text", n);
  const Value *value = param(n);
  // Any kind but text, and a missing parameter, read as the empty text.
  return value == nullptr ? "" : value->c_text();
}

int16_t host_param_int(int n) {
  record_service("param_int", n);
  const Value *value = param(n);
  return value == nullptr ? 0 : value->as_int();
}

int32_t host_param_long(int n) {
  record_service("param_long", n);
  const Value *value = param(n);
  return value == nullptr ? 0 : value->as_long();
}

uint16_t host_param_logical(int n) {
  record_service("param_logical", n);
  const Value *value = param(n);
  return value == nullptr ? 0 : value->first_word();
}

void host_return_int(int16_t value) {
  record_service("return_int", value);
  set_result(Value::integer(value));
}

void host_return_long(int32_t value) {
  record_service("return_long", value);
  set_result(Value::integer(value));
}

void host_return_logical(uint16_t value) {
  record_service("return_logical", value);
  set_result(Value::logical(value != 0));
}
