// Random access to the records of a source by entry number, as a search and
// check need it: the text an entry was built from, and whether the record is
// deleted. Implemented for line files and dBase files.
#ifndef SIGINDEX_CLI_SOURCE_RECORD_READER_H_
#define SIGINDEX_CLI_SOURCE_RECORD_READER_H_

#include <cstdint>
#include <memory>
#include <optional>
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
  // it (its stamp now is not the stamp it had), or, once told to check its
  // content, holds other content than the index was built from: records read
  // meanwhile may belong to no version of it. Fails when it cannot be told.
  // Records held in memory do not change.
  bool changed_since_opened() const {
    if (stamp_changed()) return true;
    const std::optional<uint64_t> expected =
        content_to_match_ ? content_to_match_ : content_to_check();
    if (!expected) return false;
    const std::optional<uint64_t> now = hash_of_content();
    return !now || *now != *expected;
  }
  // Makes changed_since_opened() hash the records' content again (as the
  // source map's content hash is made) and compare it with hash: for a
  // source whose identity was unsettled when it was indexed, whose bytes may
  // change under an unchanged stamp.
  void check_content_against(uint64_t hash) { content_to_match_ = hash; }

 protected:
  // The stamp the source has now differs from the one it was opened with.
  virtual bool stamp_changed() const { return false; }
  // The content hash of the records as they are now; none when the records
  // cannot be read again as they were opened (the file was replaced).
  virtual std::optional<uint64_t> hash_of_content() const { return std::nullopt; }
  // A content hash the records must still have although none was asked for
  // (a source that has grown, whose stamp no longer vouches for the records'
  // bytes): none by default.
  virtual std::optional<uint64_t> content_to_check() const { return std::nullopt; }

 private:
  std::string last_text_;
  std::optional<uint64_t> content_to_match_;
};

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SOURCE_RECORD_READER_H_
