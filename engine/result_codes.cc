// The meaning of every result code, for the command-line tool, the Python
// module and foreign callers.

#include "engine/operations.h"

namespace sigindex {

const char *fts_result_text(int32_t code) {
  switch (code) {
    case 1: return "success";
    case 0: return "no further candidate, or no match";
    case -1: return "the index could not be created: no free handle, no memory, or the file could not be created";
    case -2: return "not enough memory for the control block or a buffer";
    case -4: return "a seek in the index file failed, or its position could not be read";
    case -5: return "a read from the index file failed or returned too little, or the file is not a usable index";
    case -6: return "a write to the index file failed or was incomplete (disk full or read-only), or the index is full (2^31 - 1 bytes)";
    case -7: return "the entry number is not between 1 and the entry count";
    case -8: return "the entry is already marked deleted";
    case -10: return "the index file could not be opened";
    case -13: return "the index has no entries, so no query can be set";
    case -16: return "wrong number or types of parameters";
    case -17: return "all 64 handles are in use";
    case -18: return "the handle is not open";
    case -19: return "the index file could not be closed";
    case -20: return "a lock could not be taken: another process holds it";
    case -21: return "all 64 region-lock slots are in use";
    case -22: return "a lock could not be released";
    case -23: return "the index file's data could not be committed to disk";
    default: return code > 1 ? "a handle or an entry number" : "unknown result code";
  }
}

}  // namespace sigindex
