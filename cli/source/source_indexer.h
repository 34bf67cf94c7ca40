// Turning a source into index entries: a fresh index from every record, or
// the records a source has gained appended to an existing index. Both fill in
// the source map that goes beside the index.
#ifndef SIGINDEX_CLI_SOURCE_SOURCE_INDEXER_H_
#define SIGINDEX_CLI_SOURCE_SOURCE_INDEXER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/index/index_options.h"
#include "cli/source/dbase_file.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {

struct IndexedSource {
  SourceMap map;
  std::vector<uint64_t> line_starts;  // line files: record count + 1 offsets
  uint64_t added = 0;                 // entries added by this run
  uint64_t deleted = 0;               // of those, entries marked deleted
};

// The source formats by name: "lines", "dbf", or "auto" (dbf for a name
// ending in .dbf, else lines).
SourceFormat source_format_for(const std::string &path, const std::string &name);

// Creates index_path afresh (emptying a file of that name) and adds every
// record of the source. fields (dBase only) chooses the fields of the text.
IndexedSource index_fresh(const std::string &source_path, SourceFormat format,
                          const std::vector<std::string> &fields, const IndexOptions &options,
                          const std::string &index_path, const HandleOptions &handle);

// Whether the source has only grown since map was made: its first
// map.identity.size bytes (line file) or its first record_count records
// (dBase) are unchanged. Empty when it only grew (or is unchanged), else why
// not.
std::string why_not_only_grown(const std::string &source_path, const SourceMap &map);

// Appends the records the source gained since map was made to the index at
// index_path (which holds map.record_count entries). On failure the index is
// cut back to what it held before, unless the handle is shared.
IndexedSource index_appended(const std::string &source_path, const SourceMap &map,
                             const std::vector<uint64_t> &old_line_starts,
                             const std::string &index_path, const HandleOptions &handle);

// The hash of the dBase field descriptors and the record length.
uint64_t dbase_layout_hash(const std::string &path, const DbaseLayout &layout);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_SOURCE_INDEXER_H_
