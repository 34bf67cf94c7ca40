// The files a build keeps beside an index, derived from it (the sliced copy,
// "<index>.slices") and from its records (the gram filter, "<index>.grams"),
// and whether a search would use them now: each is there, opens, and names
// the index as it is. Neither is the file of record; a search without them
// reads the index.
#ifndef SIGINDEX_CLI_INDEX_DERIVED_FILES_H_
#define SIGINDEX_CLI_INDEX_DERIVED_FILES_H_

#include <cstdint>
#include <string>

#include "cli/index/gram_filter.h"

namespace sigindex::cli {

struct DerivedFile {
  std::string path;
  bool present = false;
  uint64_t bytes = 0;
  bool usable = false;
  std::string reason;  // why not usable
  uint32_t buckets_held = 0, buckets_listed = 0;  // the gram filter's
};

struct DerivedFiles {
  DerivedFile slices, grams;
  // False when the index could not be opened to find out: usable then says
  // nothing, and reason says why.
  bool checked = true;
};

// The two files of the index at index_path, opened as a search opens them
// (read only, for this process alone); the filter over keys, the index's.
DerivedFiles derived_files(const std::string &index_path, const GramKeys &keys);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_DERIVED_FILES_H_
