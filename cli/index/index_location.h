// Where an index lives and which source it stands for.
//
// An index built from SOURCE is "SOURCE.sigx" unless --index names another
// file, and its source map is "<index>.map". A command that takes an index
// accepts either the source's name (when "<name>.sigx" exists) or the index
// file's own name; the source map then names the source.
#ifndef SIGINDEX_CLI_INDEX_INDEX_LOCATION_H_
#define SIGINDEX_CLI_INDEX_INDEX_LOCATION_H_

#include <memory>
#include <string>

#include "cli/source/record_reader.h"
#include "cli/source/source_map.h"

namespace sigindex::cli {

inline constexpr const char *kIndexSuffix = ".sigx";

struct IndexLocation {
  std::string index_path;
  std::string map_path;
  std::string source_path;  // empty when the index has no source map
};

// The index and source that arg (and an --index option, empty when not
// given) mean. The source comes from arg when arg is the source, else from
// the source map; it is empty for an index without a map.
IndexLocation locate_index(const std::string &arg, const std::string &index_option);

// The source named in a map: its absolute path, or, when that file is gone, a
// file of the same name beside the index (both moved together).
std::string source_named_by(const SourceMap &map, const std::string &index_path);

// The absolute, normalised form of path (the file need not exist).
std::string absolute_path(const std::string &path);

// The records of a source through its map, after checking that the source is
// the one the map describes (size, modification time, hash of its start).
std::unique_ptr<RecordReader> open_records(const std::string &source_path,
                                           const std::string &map_path, const SourceMap &map);

// An index built from a source, ready to be searched: where it is, its map,
// and the source's records (checked against the map).
struct SourcedIndex {
  IndexLocation where;
  SourceMap map;
  std::unique_ptr<RecordReader> records;
};

// Finds and checks the index that arg and an --index option mean. Fails when
// there is no index, no source map, the entry count disagrees with the map,
// or the source changed since the build.
SourcedIndex open_sourced_index(const std::string &arg, const std::string &index_option);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_INDEX_LOCATION_H_
