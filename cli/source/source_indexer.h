// Turning a source into index entries: a fresh index from every record, or
// the records a source has gained appended to an existing index. Both fill in
// the source map that goes beside the index.
#ifndef SIGINDEX_CLI_SOURCE_SOURCE_INDEXER_H_
#define SIGINDEX_CLI_SOURCE_SOURCE_INDEXER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/index/index_options.h"
#include "cli/io/file_access.h"
#include "cli/source/content_hash.h"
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

// Each record's entry gets the signature of the record's signature form
// under the index's case folding (cli/index/signature_form.h).
//
// Every function here reads the source through the one descriptor of
// source, opened once for the run: what is checked, hashed and indexed is one
// file whatever is renamed over its name meanwhile, and the map records the
// identity of that file, taken from the descriptor. A source that changes
// while it is read fails the run.

// Creates index_path afresh (emptying a file of that name) and adds every
// record of the source. fields (dBase only) chooses the fields of the text.
IndexedSource index_fresh(const InputFile &source, SourceFormat format,
                          const std::vector<std::string> &fields, const IndexOptions &options,
                          const std::string &index_path, const HandleOptions &handle);

// Whether the source has only grown since map was made: its first
// map.identity.size bytes (line file) or its first record_count records
// (dBase) hash to the map's content hash. Empty when it only grew (or is
// unchanged), else why not. prefix gets the hash of those bytes, for the
// append to go on from.
std::string why_not_only_grown(const InputFile &source, const SourceMap &map, ContentHash &prefix);

// The number of records the source holds now (a dBase file's header count).
uint64_t dbase_record_count(const InputFile &source);

// Appends the records the source gained since map was made to the index at
// index_path (which holds map.record_count entries); prefix is what
// why_not_only_grown gave. A failure leaves entries beyond map.record_count
// that the caller, which holds the build lock, takes back.
IndexedSource index_appended(const InputFile &source, const SourceMap &map,
                             const ContentHash &prefix,
                             const std::vector<uint64_t> &old_line_starts,
                             const std::string &index_path, const HandleOptions &handle);

// The hash of the dBase field descriptors and the record length.
uint64_t dbase_layout_hash(const InputFile &source, const DbaseLayout &layout);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_SOURCE_INDEXER_H_
