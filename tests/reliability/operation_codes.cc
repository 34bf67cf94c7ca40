#include "tests/reliability/operation_codes.h"

#include <algorithm>
#include <initializer_list>

#include "sigindex/sigindex.h"

namespace sigindex::reliability {
namespace {

bool one_of(int32_t r, std::initializer_list<int32_t> codes) {
  return std::find(codes.begin(), codes.end(), r) != codes.end();
}

// Codes of a shared handle's flush, its entry-count step and its locks.
bool shared_code(int32_t r) {
  return one_of(r,
                {FTS_ERR_READ, FTS_ERR_LOCK, FTS_ERR_LOCK_SLOTS, FTS_ERR_UNLOCK, FTS_ERR_COMMIT});
}

}  // namespace

const char *op_name(Op op) {
  switch (op) {
    case Op::kCreate:
      return "create";
    case Op::kOpen:
      return "open";
    case Op::kClose:
      return "close";
    case Op::kAdd:
      return "add";
    case Op::kReplace:
      return "replace";
    case Op::kDelete:
      return "delete";
    case Op::kSetQuery:
      return "set_query";
    case Op::kSetQueryRange:
      return "set_query_range";
    case Op::kNextCandidate:
      return "next_candidate";
  }
  return "?";
}

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::kExclusive:
      return "exclusive";
    case Kind::kShared:
      return "shared";
    case Kind::kReadOnly:
      return "read_only";
  }
  return "?";
}

uint8_t open_flags(Kind kind) {
  switch (kind) {
    case Kind::kExclusive:
      return FTS_OPEN_EXCLUSIVE;
    case Kind::kShared:
      return 0;
    case Kind::kReadOnly:
      return FTS_OPEN_READ_ONLY;
  }
  return 0;
}

bool allowed_result(Op op, Kind kind, int32_t r) {
  const bool shared = kind != Kind::kExclusive;
  switch (op) {
    case Op::kCreate:
      return (r >= 0 && r < 64) || one_of(r, {FTS_ERR_CREATE, FTS_ERR_WRITE, FTS_ERR_MEMORY});
    case Op::kOpen:
      if (r >= 0) return r < 64;
      // -6: an exclusive writer that cannot cut a torn signature off the end.
      return one_of(r,
                    {FTS_ERR_HANDLES, FTS_ERR_MEMORY, FTS_ERR_OPEN, FTS_ERR_READ, FTS_ERR_SEEK}) ||
             (shared && one_of(r, {FTS_ERR_LOCK, FTS_ERR_UNLOCK})) ||
             (!shared && r == FTS_ERR_WRITE);
    case Op::kClose:
      return one_of(r, {FTS_OK, FTS_ERR_SEEK, FTS_ERR_WRITE, FTS_ERR_CLOSE}) ||
             (shared && shared_code(r));
    case Op::kAdd:
      return r >= 1 || one_of(r, {FTS_ERR_SEEK, FTS_ERR_WRITE}) || (shared && shared_code(r));
    case Op::kReplace:
      return one_of(r, {FTS_OK, FTS_ERR_ENTRY, FTS_ERR_SEEK, FTS_ERR_WRITE}) ||
             (shared && shared_code(r));
    case Op::kDelete:
      return one_of(r, {FTS_OK, FTS_ERR_ENTRY, FTS_ERR_DELETED, FTS_ERR_SEEK, FTS_ERR_READ,
                        FTS_ERR_WRITE}) ||
             (shared && shared_code(r));
    case Op::kSetQuery:
    case Op::kSetQueryRange:
      return one_of(r, {FTS_OK, FTS_ERR_EMPTY, FTS_ERR_SEEK, FTS_ERR_WRITE}) ||
             (shared && shared_code(r));
    case Op::kNextCandidate:
      return r >= 0 || one_of(r, {FTS_ERR_SEEK, FTS_ERR_READ, FTS_ERR_WRITE});
  }
  return false;
}

}  // namespace sigindex::reliability
