/*
 * Keeps one process-wide log of service calls, which record_service fills only while tracing is
 * on; stopping leaves the records readable, and the next start clears them.
 */
#include "host/host_service_trace.h"

#include <string_view>

namespace sigindex::host {
namespace {

struct TraceState {
  bool on = false;
  std::vector<ServiceCall> calls;
};

TraceState &trace() {
  static TraceState state;
  return state;
}

}  // namespace

void start_service_trace() {
  trace().calls.clear();
  trace().on = true;
}

void stop_service_trace() { trace().on = false; }

const std::vector<ServiceCall> &service_trace() { return trace().calls; }

std::string service_trace_text() {
  std::string text;
  for (const ServiceCall &call : trace().calls) {
    if (!text.empty()) text += ' ';
    text += call.service;
    // param_count takes nothing, so its argument is left out.
    if (std::string_view(call.service) != "param_count") {
      text += '(' + std::to_string(call.argument) + ')';
    }
  }
  return text;
}

// The pointer is stored, not the text, so service must outlive the record; the services pass
// string literals.
void record_service(const char *service, int64_t argument) {
  if (trace().on) trace().calls.push_back({service, argument});
}

}  // namespace sigindex::host
