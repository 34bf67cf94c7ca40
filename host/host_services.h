// The host services: the only way the entry points and the help accessors
// reach the host run time. Parameters count from 1 and belong to
// the host call that is running (see host_runtime.h for how calls are made).
#ifndef SIGINDEX_HOST_HOST_SERVICES_H_
#define SIGINDEX_HOST_HOST_SERVICES_H_

#include <cstddef>
#include <cstdint>

// Type masks of host_param_type. Callers test one bit with a bitwise AND.
inline constexpr uint16_t kHostUndefined = 0;
inline constexpr uint16_t kHostCharacter = 1;
inline constexpr uint16_t kHostNumeric = 2;
inline constexpr uint16_t kHostLogical = 4;
inline constexpr uint16_t kHostDate = 8;
inline constexpr uint16_t kHostAlias = 16;
inline constexpr uint16_t kHostByReference = 32;
inline constexpr uint16_t kHostMemo = 65;  // 64 + 1: a memo passes every test for character
inline constexpr uint16_t kHostArray = 512;

// Parameters of the running call. Outside a call the count is 0 and every
// parameter is undefined.
uint16_t host_param_count();
uint16_t host_param_type(int n);           // 0 when n is beyond the count
const char *host_param_text(int n);        // zero-terminated; valid for the call; "" for
                                           // a parameter that is not text or is missing
int16_t host_param_int(int n);             // a number cut to its low 16 bits; else 0
int32_t host_param_long(int n);            // a number as 32 bits; a date's day number; else 0
uint16_t host_param_logical(int n);        // first 16-bit word of the value, any kind
// A fraction is dropped towards zero before a number is cut (2.9 gives 2,
// -2.9 gives -2); NaN and the infinities give 0. What the first word of each
// kind is: host_value.h.

// The running call's result; a later call replaces an earlier one. Outside a
// call they do nothing.
void host_return_int(int16_t value);
void host_return_long(int32_t value);
void host_return_logical(uint16_t value);

// Host memory, which the entry points give the engine for the handles they
// open. host_alloc gives at least size bytes (size 1 to 65520).
// When memory cannot be had the host prints its out-of-memory message on
// standard error and ends the program; tests can make it return null instead
// (host_memory.h). host_free takes the size the block was allocated with.
void *host_alloc(uint16_t size);
void host_free(void *block, uint16_t size);

#endif  // SIGINDEX_HOST_HOST_SERVICES_H_
