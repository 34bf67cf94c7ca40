// The index file read directly, without the engine: its 512-byte header and
// its signatures. info and check use it to look at a file that the engine may
// refuse, and search uses it to compare the entry count with the source map.
#ifndef SIGINDEX_CLI_INDEX_HEADER_FILE_H_
#define SIGINDEX_CLI_INDEX_HEADER_FILE_H_

#include <cstdint>
#include <string>

#include "cli/index_options.h"

namespace sigindex::cli {

inline constexpr uint64_t kIndexHeaderBytes = 512;

struct IndexHeaderValues {
  int32_t entry_count = 0;
  int32_t sig_size = 0;
  int32_t sig_shift = 0;
  uint16_t fold_case = 0;
  uint16_t char_mode = 0;
  uint16_t use_pair_table = 0;
};

// Decodes the first 18 bytes of a header (little-endian).
IndexHeaderValues decode_index_header(const unsigned char *bytes);

// Reads the header of the index file at path. Fails when the file is missing,
// not a regular file or shorter than a header.
IndexHeaderValues read_index_header(const std::string &path);

// Empty when the header holds values that a create writes; otherwise why not.
std::string header_problem(const IndexHeaderValues &header);

// Reads the header and fails with "not an index" unless header_problem is
// empty and the file is long enough for the entries the header counts.
IndexHeaderValues require_index_file(const std::string &path);

// The creation settings a header stands for.
IndexOptions options_of(const IndexHeaderValues &header);

// Stores count into bytes 0 to 3 of the header; used to take back an append
// that failed half-way.
void write_index_count(const std::string &path, int32_t count);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_HEADER_FILE_H_
