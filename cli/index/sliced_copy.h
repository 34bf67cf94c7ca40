// The sliced copy of an index's signatures that a build keeps beside the
// index ("<index>.slices", see engine/sliced_signatures.h): its name, the
// identity that binds it to one state of the index file, and its writing.
// The copy is never the file of record: a search uses it only when the
// engine finds it made from the index as it is now, and otherwise runs the
// row scan; a build that cannot write it still succeeds, with a warning.
#ifndef SIGINDEX_CLI_INDEX_SLICED_COPY_H_
#define SIGINDEX_CLI_INDEX_SLICED_COPY_H_

#include <string>

#include "cli/io/file_access.h"

namespace sigindex::cli {

// "<index>.slices".
std::string slices_path_for(const std::string &index_path);

// The identity the copy names its index by: device, inode, size and
// modification time (ns) of the index file, 8 bytes each, little-endian. A
// rename into place keeps all four; any write to the index changes one.
std::string slices_identity(const FileStamp &index);

// Writes the copy of the index file at index_at (its final content, under
// whatever name it has now) to a new temporary file in folder (empty: beside
// slices_path) and returns that file's path, for the caller to rename onto
// slices_path. Empty when it could not be written (why in *reason when
// given): nothing is left behind then.
std::string write_sliced_copy(const std::string &index_at, const std::string &slices_path,
                              const std::string &folder = "", std::string *reason = nullptr);

// Puts a written copy in place, or, when written is empty, removes the copy
// at slices_path (it names an older state of the index, which a search would
// refuse anyway). Never fails: a copy that cannot be put in place is removed
// (why in *reason when given).
void put_sliced_copy_in_place(const std::string &written, const std::string &slices_path,
                              std::string *reason = nullptr) noexcept;

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_SLICED_COPY_H_
