// The operations a sweep drives, the kinds of handle it drives them on, and
// the results each may give: the codes of the C API's header comments and of
// the engine's result table. The flush of an unshared handle reports only -4
// and -6; -5 and the lock and commit codes (-20 to -23) come only from
// shared handles.
#ifndef SIGINDEX_TESTS_RELIABILITY_OPERATION_CODES_H_
#define SIGINDEX_TESTS_RELIABILITY_OPERATION_CODES_H_

#include <cstdint>
#include <string>

namespace sigindex::reliability {

enum class Op {
  kCreate,
  kOpen,
  kClose,
  kAdd,
  kReplace,
  kDelete,
  kSetQuery,
  kSetQueryRange,
  kNextCandidate
};
enum class Kind { kExclusive, kShared, kReadOnly };

const char *op_name(Op op);
const char *kind_name(Kind kind);
// Open flags of the kind: exclusive 1, shared 0, read-only 2 (shared, read only).
uint8_t open_flags(Kind kind);

// Whether result is one the operation may give on a handle of the kind.
bool allowed_result(Op op, Kind kind, int32_t result);

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_OPERATION_CODES_H_
