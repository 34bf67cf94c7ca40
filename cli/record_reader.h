// Random access to the records of a source by entry number, as a search and
// check need it: the text an entry was built from, and whether the record is
// deleted. Implemented for line files and dBase files.
#ifndef SIGINDEX_CLI_RECORD_READER_H_
#define SIGINDEX_CLI_RECORD_READER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sigindex::cli {

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual uint64_t count() const = 0;
  // The text of record n (1 <= n <= count()), exactly as it was indexed.
  virtual std::string text(uint64_t n) = 0;
  virtual bool deleted(uint64_t n) = 0;
  // Field names and values of record n; empty for a line file.
  virtual std::vector<std::pair<std::string, std::string>> fields(uint64_t n) = 0;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_RECORD_READER_H_
