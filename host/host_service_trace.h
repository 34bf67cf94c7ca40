// A record of the host services called, in order, so that tests can see what
// a host-callable function asked of the host: which parameters it examined
// and fetched, and which result it set.
#ifndef SIGINDEX_HOST_HOST_SERVICE_TRACE_H_
#define SIGINDEX_HOST_HOST_SERVICE_TRACE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sigindex::host {

struct ServiceCall {
  const char *service;  // without the host_ prefix: "param_type", "return_int"
  int64_t argument;     // the parameter number, the value returned, or 0
};

// Forgets earlier records and records every later service call, allocation
// services excepted, until stop_service_trace.
void start_service_trace();
void stop_service_trace();
const std::vector<ServiceCall> &service_trace();

// The record as one line, for instance
// "param_count param_type(1) param_type(2) return_long(-16)".
std::string service_trace_text();

// Called by each service; does nothing while no trace runs.
void record_service(const char *service, int64_t argument);

}  // namespace sigindex::host

#endif  // SIGINDEX_HOST_HOST_SERVICE_TRACE_H_
