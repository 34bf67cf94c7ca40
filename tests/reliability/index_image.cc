/*
 * Decodes an index file's raw bytes into header values and signatures, so that tests can judge
 * what is on disk without relying on the engine's own reading. The reader fills an image, and the
 * count check and the per-entry accessors then work from that copy, which later writes to the file
 * do not change. Only the repair step goes through the engine, so an image wanted after it must be
 * read afresh.
 */
#include "tests/reliability/index_image.h"

#include "engine/byte_order.h"
#include "engine/control_block.h"
#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"

namespace sigindex::reliability {

std::vector<uint8_t> IndexImage::signature(int32_t n) const {
  const auto sig = static_cast<size_t>(settings.sig_size);
  // n must lie in 1 to whole of a readable image. With 16-byte signatures entry 3 starts at 512 +
  // 2 * 16 = 544.
  const size_t at = kHeaderSize + static_cast<size_t>(n - 1) * sig;
  std::vector<uint8_t> out(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + sig));
  // The top bit of the first byte is the deleted mark, cleared so that a deleted entry still
  // compares equal to its text's signature.
  out[0] &= 0x7F;
  return out;
}

bool IndexImage::deleted(int32_t n) const {
  const size_t at =
      kHeaderSize + static_cast<size_t>(n - 1) * static_cast<size_t>(settings.sig_size);
  return (bytes[at] & 0x80) != 0;
}

IndexImage read_index_image(const std::string &path) {
  IndexImage image;
  image.bytes = testing::read_file(path);
  image.size = static_cast<int64_t>(image.bytes.size());
  if (image.size < kHeaderSize) return image;
  const uint8_t *h = image.bytes.data();
  image.header_count = static_cast<int32_t>(get_le32(h));
  image.settings.sig_size = static_cast<int32_t>(get_le32(h + 4));
  image.sig_shift = static_cast<int32_t>(get_le32(h + 8));
  image.settings.fold_case = get_le16(h + 12);
  image.settings.char_mode = get_le16(h + 14);
  image.settings.use_pair_table = get_le16(h + 16);
  image.reserved_zero = true;
  for (int i = 18; i < kHeaderSize; ++i) image.reserved_zero = image.reserved_zero && h[i] == 0;
  const int32_t sig = image.settings.sig_size;
  // Only powers of two from 16 to 1024 pass, which also keeps zero out of the division below. On
  // refusal the header values stay filled in, but readable is false and whole is 0.
  if (sig < 16 || sig > 1024 || (sig & (sig - 1)) != 0) return image;
  // Division drops a partial tail: 1000 bytes with 16-byte signatures give 488 / 16 = 30, and
  // count_matches_file notices that 992 is not 1000.
  image.whole = static_cast<int32_t>((image.size - kHeaderSize) / sig);
  image.readable = true;
  return image;
}

::testing::AssertionResult count_matches_file(const IndexImage &image) {
  if (!image.readable)
    return ::testing::AssertionFailure() << "no usable header (" << image.size << " bytes)";
  const int64_t exact = kHeaderSize + static_cast<int64_t>(image.whole) * image.settings.sig_size;
  if (image.size != exact) {
    return ::testing::AssertionFailure()
           << "file of " << image.size << " bytes ends in a partial signature";
  }
  if (image.header_count != image.whole) {
    return ::testing::AssertionFailure() << "header count " << image.header_count << " but "
                                         << image.whole << " whole signatures";
  }
  if (!image.reserved_zero)
    return ::testing::AssertionFailure() << "reserved header bytes not zero";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult repair_index(const std::string &path) {
  const int16_t h = sigindex_open(path.c_str(), 1, SIGINDEX_OPEN_EXCLUSIVE);
  if (h < 0) return ::testing::AssertionFailure() << "repairing open gave " << h;
  const int16_t rc = sigindex_close(h);
  if (rc != SIGINDEX_OK)
    return ::testing::AssertionFailure() << "close after the repairing open gave " << rc;
  return ::testing::AssertionSuccess();
}

}  // namespace sigindex::reliability
