// The meaning of every result code, for the command-line tool, the Python
// module and foreign callers.

#include "engine/operations.h"
#include "sigindex/sigindex.h"

namespace sigindex {

// Each branch returns a string literal, so the caller must not free the result, and it stays valid
// after any handle is closed. The default branch keeps it from ever being null.
const char *fts_result_text(int32_t code) {
  switch (code) {
    case SIGINDEX_OK:
      return "success";
    case SIGINDEX_NONE:
      return "no further candidate, or no match";
    case SIGINDEX_ERR_CREATE:
      return "the index could not be created: no free handle, no memory, or the file could not be "
             "created";
    case SIGINDEX_ERR_MEMORY:
      return "not enough memory for the control block or a buffer";
    case SIGINDEX_ERR_SEEK:
      return "a seek in the index file failed, or its position could not be read";
    case SIGINDEX_ERR_READ:
      return "a read from the index file failed or returned too little, or the file is not a "
             "usable index";
    case SIGINDEX_ERR_WRITE:
      return "a write to the index file failed or was incomplete (disk full or read-only), or the "
             "index is full (2^31 - 1 bytes)";
    case SIGINDEX_ERR_ENTRY:
      return "the entry number is not between 1 and the entry count";
    case SIGINDEX_ERR_DELETED:
      return "the entry is already marked deleted";
    case SIGINDEX_ERR_OPEN:
      return "the index file could not be opened";
    // Query set-up returns this only for a count of zero. A range wholly past the end, such as 5
    // to 9 of 3 entries, plans no passes and simply yields no candidates.
    case SIGINDEX_ERR_EMPTY:
      return "the index has no entries, so no query can be set";
    // The 8 is spelled out in the text, so it has to change together with
    // SIGINDEX_FUZZY_MAX_EDITS.
    case SIGINDEX_ERR_PARAMS:
      return "wrong number or types of parameters, or a number of edits outside 0 to 8";
    case SIGINDEX_ERR_HANDLES:
      return "all 64 handles are in use";
    case SIGINDEX_ERR_HANDLE:
      return "the handle is not open";
    case SIGINDEX_ERR_CLOSE:
      return "the index file could not be closed";
    case SIGINDEX_ERR_LOCK:
      return "a lock could not be taken: another process holds it";
    // The 64 here repeats kMaxLockSlots.
    case SIGINDEX_ERR_LOCK_SLOTS:
      return "all 64 region-lock slots are in use";
    case SIGINDEX_ERR_UNLOCK:
      return "a lock could not be released";
    case SIGINDEX_ERR_COMMIT:
      return "the index file's data could not be committed to disk";
    case SIGINDEX_ERR_STALE:
      return "the sliced copy was made from another state of the index (its file, entry count or "
             "settings)";
    default:
      // Some calls return a number on success through the same integer as their failure codes, so
      // 7 is described as a handle or entry number, while an unlisted negative value is unknown.
      return code > 1 ? "a handle or an entry number" : "unknown result code";
  }
}

}  // namespace sigindex
