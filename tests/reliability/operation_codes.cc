/*
 * Decides whether the result of an index operation is one a sweep may accept, given the operation
 * and the kind of handle. allowed_result starts from the codes accepted on every kind and adds
 * further ones for shared handles where the operation can give them; open_flags gives the flags
 * that go with each kind. The functions keep no state, so they can be called in any order.
 */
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
                {SIGINDEX_ERR_READ, SIGINDEX_ERR_LOCK, SIGINDEX_ERR_LOCK_SLOTS, SIGINDEX_ERR_UNLOCK, SIGINDEX_ERR_COMMIT});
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
      return SIGINDEX_OPEN_EXCLUSIVE;
    case Kind::kShared:
      return 0;
    case Kind::kReadOnly:
      return SIGINDEX_OPEN_READ_ONLY;
  }
  return 0;
}

bool allowed_result(Op op, Kind kind, int32_t r) {
  // Read-only handles count as shared, since open_flags leaves the exclusive flag out for them: a
  // lock error from kAdd passes on kReadOnly and fails on kExclusive.
  const bool shared = kind != Kind::kExclusive;
  switch (op) {
    case Op::kCreate:
      return (r >= 0 && r < 64) || one_of(r, {SIGINDEX_ERR_CREATE, SIGINDEX_ERR_WRITE, SIGINDEX_ERR_MEMORY});
    case Op::kOpen:
      // A handle number is settled here: 63 passes, 64 fails, and neither reaches the list of
      // error codes.
      if (r >= 0) return r < 64;
      // -6: an exclusive writer that cannot cut a torn signature off the end.
      return one_of(r,
                    {SIGINDEX_ERR_HANDLES, SIGINDEX_ERR_MEMORY, SIGINDEX_ERR_OPEN, SIGINDEX_ERR_READ, SIGINDEX_ERR_SEEK}) ||
             (shared && one_of(r, {SIGINDEX_ERR_LOCK, SIGINDEX_ERR_UNLOCK})) ||
             (!shared && r == SIGINDEX_ERR_WRITE);
    case Op::kClose:
      return one_of(r, {SIGINDEX_OK, SIGINDEX_ERR_SEEK, SIGINDEX_ERR_WRITE, SIGINDEX_ERR_CLOSE}) ||
             (shared && shared_code(r));
    case Op::kAdd:
      // Success is a number from 1 up, so 0 is refused.
      return r >= 1 || one_of(r, {SIGINDEX_ERR_SEEK, SIGINDEX_ERR_WRITE}) || (shared && shared_code(r));
    case Op::kReplace:
      return one_of(r, {SIGINDEX_OK, SIGINDEX_ERR_ENTRY, SIGINDEX_ERR_SEEK, SIGINDEX_ERR_WRITE}) ||
             (shared && shared_code(r));
    case Op::kDelete:
      // A read error passes on an exclusive handle too, while for kReplace it passes only through
      // shared_code.
      return one_of(r, {SIGINDEX_OK, SIGINDEX_ERR_ENTRY, SIGINDEX_ERR_DELETED, SIGINDEX_ERR_SEEK, SIGINDEX_ERR_READ,
                        SIGINDEX_ERR_WRITE}) ||
             (shared && shared_code(r));
    case Op::kSetQuery:
    case Op::kSetQueryRange:
      return one_of(r, {SIGINDEX_OK, SIGINDEX_ERR_EMPTY, SIGINDEX_ERR_SEEK, SIGINDEX_ERR_WRITE}) ||
             (shared && shared_code(r));
    case Op::kNextCandidate:
      // Here 0 is accepted, and the kind plays no part: a lock error fails even on a shared
      // handle.
      return r >= 0 || one_of(r, {SIGINDEX_ERR_SEEK, SIGINDEX_ERR_READ, SIGINDEX_ERR_WRITE});
  }
  return false;
}

}  // namespace sigindex::reliability
