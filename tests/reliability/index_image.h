// An index file as bytes: its header values and its whole signatures, read
// straight from the file without the engine.
#ifndef SIGINDEX_TESTS_RELIABILITY_INDEX_IMAGE_H_
#define SIGINDEX_TESTS_RELIABILITY_INDEX_IMAGE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/reliability/entry_texts.h"

namespace sigindex::reliability {

struct IndexImage {
  bool readable = false;     // the file exists and holds a whole header
  int64_t size = 0;          // bytes of the file
  int32_t header_count = 0;  // the entry count of the header
  int32_t sig_shift = 0;
  IndexSettings settings;
  bool reserved_zero = false;  // bytes 18 to 511 are all zero
  int32_t whole = 0;           // whole signatures after the header
  std::vector<uint8_t> bytes;

  // Entry n (from 1): its signature with the deleted mark cleared, and the mark.
  std::vector<uint8_t> signature(int32_t n) const;
  bool deleted(int32_t n) const;
};

IndexImage read_index_image(const std::string &path);

// The file is exactly 512 bytes plus whole signatures, and the header's count
// equals their number.
::testing::AssertionResult count_matches_file(const IndexImage &image);

// The index at path after a repairing open: an exclusive read-write open and
// a close, both expected to succeed.
::testing::AssertionResult repair_index(const std::string &path);

}  // namespace sigindex::reliability

#endif  // SIGINDEX_TESTS_RELIABILITY_INDEX_IMAGE_H_
