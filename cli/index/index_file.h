// An index file as the command looks at it: through the engine's examination
// (engine/index_examination.h), which owns the format. info and check use it
// to look at a file that the engine may refuse to open, search and build to
// compare the entry count with the source map, and a failed append to take
// itself back.
#ifndef SIGINDEX_CLI_INDEX_INDEX_FILE_H_
#define SIGINDEX_CLI_INDEX_INDEX_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "cli/index/index_options.h"
#include "engine/index_examination.h"

namespace sigindex::cli {

// Signatures that info and check read at a time.
inline constexpr int32_t kSignaturesPerRead = 4096;

// An index file open for examination, read only, beside the engine's other
// handles of it; closed by the destructor.
class ExaminedIndex {
 public:
  // Opens path and reads its header. Fails with one line naming path when it
  // is missing, not a regular file, unreadable, shorter than a header or kept
  // by an exclusive writer; a header the engine refuses is not a failure here
  // (see header_problem).
  explicit ExaminedIndex(const std::string &path);
  ~ExaminedIndex();
  ExaminedIndex(const ExaminedIndex &) = delete;
  ExaminedIndex &operator=(const ExaminedIndex &) = delete;

  // The header values and the file's figures as last read.
  const IndexFacts &facts() const { return facts_; }
  // Reads them again under the header lock, waiting up to two seconds for a
  // lock that another process holds; when it stays held, reads them again
  // without it.
  void reread_under_header_lock();
  // Reads the signatures of entries first to first + count - 1 (a usable
  // header only) into out, count * sig_size bytes; returns how many were
  // read (fewer only at the end of the file). Fails on a read error.
  int32_t read_signatures(int32_t first, int32_t count, uint8_t *out) const;
  const std::string &path() const { return path_; }

 private:
  void open();
  void close() noexcept;

  std::string path_;
  int16_t handle_ = -1;
  IndexFacts facts_{};
};

// Empty when the engine can work with the header values; otherwise why not,
// naming the values.
std::string header_problem(const IndexFacts &facts);

// Reads the header and fails with "not an index" unless header_problem is
// empty. A count that disagrees with the file's whole signatures is not a
// failure here: the engine's open takes the whole signatures as the count
// (and an exclusive read-write open cuts a torn tail), so an index whose
// writer died part way is still used; whole_entries is the count that a
// handle opened now works with.
IndexFacts require_usable_index(const std::string &path);

// The same, and fails with "damaged index" unless the file holds the entries
// the header counts (read again under the header lock before it says so):
// for an index whose entries must agree with a source map.
IndexFacts require_index_file(const std::string &path);

// The create settings that give the header's signature size, case folding
// and character mode; none when create makes no signature of its size.
std::optional<IndexOptions> options_of(const IndexFacts &facts);

// What repair_count found and did.
struct CountRepair {
  bool repaired = false;   // false: the count and the file agreed already
  int32_t old_count = 0;   // the header's count before
  int32_t new_count = 0;   // the whole signatures, now the header's count
  int32_t tail_bytes = 0;  // the torn tail that was cut off
};

// Brings the header's count in line with the file as an exclusive read-write
// open of the engine does: cuts a torn partial signature off the end and
// stores the whole signatures as the count, under the header lock, committed
// to disk. The file is looked at again under the header lock first, and left
// untouched (not even opened for writing) when they agree. Fails naming path,
// also when another handle has the index open (the repair keeps every other
// handle off) or the header is not usable.
CountRepair repair_count(const std::string &path);

// Takes back an append that failed part way: cuts the index at path to its
// first count entries and stores count in its header, under the header lock,
// committed to disk. Fails naming path. No handle may hold the index then.
void roll_back_append(const std::string &path, int32_t count);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_INDEX_INDEX_FILE_H_
