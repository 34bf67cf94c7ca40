// Random access to the records of a source by entry number, as a search and
// check need it: the text an entry was built from, and whether the record is
// deleted. Implemented for line files and dBase files.
#ifndef SIGINDEX_CLI_SOURCE_RECORD_READER_H_
#define SIGINDEX_CLI_SOURCE_RECORD_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sigindex::cli {

class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual uint64_t count() const = 0;
  // The text of record n (1 <= n <= count()), exactly as it was indexed.
  virtual std::string text(uint64_t n) = 0;
  // The same text followed by a NUL byte (view.data()[view.size()] is 0),
  // for a caller that fetches many records in turn: the bytes belong to the
  // reader and stay valid until its next call.
  virtual std::string_view text_view(uint64_t n) {
    last_text_ = text(n);
    return last_text_;
  }
  virtual bool deleted(uint64_t n) = 0;
  // Field names and values of record n; empty for a line file.
  virtual std::vector<std::pair<std::string, std::string>> fields(uint64_t n) = 0;
  // A reader of the same records with fetch state of its own, that another
  // thread may use while this one is used; null when the records can be
  // read on one thread only.
  virtual std::unique_ptr<RecordReader> reader_for_another_thread() const { return nullptr; }
  // Whether the source was written to, or replaced, since the reader opened
  // it (its stamp now is not the stamp it had): records read meanwhile may
  // belong to no version of it. Fails when it cannot be told. Records held
  // in memory do not change.
  virtual bool changed_since_opened() const { return false; }

 private:
  std::string last_text_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_RECORD_READER_H_
