/*
 * Checks the 512-byte header at the start of an index file, both as create writes it and through
 * the encode, decode and offset functions alone. The expected bytes are built here by hand instead
 * of by the engine's encoder, so an error in the encoder cannot hide itself. The file tests close
 * the handle before reading the bytes back; the layout tests need only a control block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/control_block.h"
#include "engine/handle_table.h"
#include "engine/index_header.h"
#include "sigindex/sigindex.h"
#include "tests/support/index_fixture.h"

namespace sigindex {
namespace {

std::vector<uint8_t> expected_header(int32_t count, int32_t size, int32_t shift, uint16_t fold,
                                     uint16_t mode, uint16_t table) {
  std::vector<uint8_t> h(512, 0);
  auto put32 = [&](size_t at, int32_t v) {
    // Low byte first, whatever the host's byte order: 32 becomes 20 00 00 00 in hex.
    for (int i = 0; i < 4; ++i) h[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  put32(0, count);
  put32(4, size);
  put32(8, shift);
  h[12] = static_cast<uint8_t>(fold);
  h[13] = static_cast<uint8_t>(fold >> 8);
  h[14] = static_cast<uint8_t>(mode);
  h[15] = static_cast<uint8_t>(mode >> 8);
  // The flag is 0 or 1, so its high byte stays zero.
  h[16] = static_cast<uint8_t>(table);
  return h;
}

class IndexHeader : public testing::EngineTest {};

TEST_F(IndexHeader, CreateWritesThisHeader) {
  ASSERT_EQ(sigindex_create(path().c_str(), 16, 2, 1, 0), 0);
  ASSERT_EQ(sigindex_close(0), 1);
  const auto bytes = testing::read_file(path());
  ASSERT_EQ(bytes.size(), 512u);
  // Written out as literals, which also checks expected_header, on which the next test relies. The
  // mode was passed as 0 and is stored as 1.
  const std::vector<uint8_t> start = {0, 0, 0, 0, 0x20, 0, 0, 0, 5, 0, 0, 0, 1, 0, 1, 0, 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 18), start);
  EXPECT_EQ(bytes, expected_header(0, 32, 5, 1, 1, 1));
}

// The first three fields are the arguments of create, the others what the header must hold.
struct CreateCase {
  int16_t size_code;
  int8_t fold;
  int16_t mode;
  int32_t size, shift;
  uint16_t stored_fold, stored_mode, table;
};

TEST_F(IndexHeader, CreateNormalisesItsArguments) {
  // Size codes below 1 act as 1 and those above 3 as 3; folding is on for positive values only, so
  // -1 stores 0; a mode below 1 becomes 1, while 5 is kept. The pair table goes with 32-byte
  // signatures and folding together: code 2 with fold 0 has none.
  const std::vector<CreateCase> cases = {
      {0, 1, 0, 16, 4, 1, 1, 0},     {-3, 1, 1, 16, 4, 1, 1, 0},   {1, 1, 1, 16, 4, 1, 1, 0},
      {2, 1, 1, 32, 5, 1, 1, 1},     {2, 0, 1, 32, 5, 0, 1, 0},    {2, -1, 1, 32, 5, 0, 1, 0},
      {2, 1, 5, 32, 5, 1, 5, 1},     {2, 1, -7, 32, 5, 1, 1, 1},   {3, 1, 2, 64, 6, 1, 2, 0},
      {4, 1, 1, 64, 6, 1, 1, 0},     {9, 0, 2, 64, 6, 0, 2, 0},    {2, 127, 1, 32, 5, 1, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("size code " + std::to_string(c.size_code) + " fold " + std::to_string(c.fold) +
                 " mode " + std::to_string(c.mode));
    ASSERT_EQ(sigindex_create(path().c_str(), 1, c.size_code, c.fold, c.mode), 0);
    ASSERT_EQ(sigindex_close(0), 1);
    EXPECT_EQ(testing::read_file(path()),
              expected_header(0, c.size, c.shift, c.stored_fold, c.stored_mode, c.table));
    // Reopening keeps the settings, whatever the flags and buffer size.
    for (uint8_t flags : {0, 1, 2, 3}) {
      // Buffer sizes of 0, 20, 40 and 60 KB go with the four flag values. Each handle is closed
      // before the next open, since an exclusive one would keep it out.
      const int16_t h = sigindex_open(path().c_str(), static_cast<int16_t>(flags * 20), flags);
      ASSERT_EQ(h, 0);
      const ControlBlock *cb = fts_check_handle(h);
      EXPECT_EQ(cb->sig_size, c.size);
      EXPECT_EQ(cb->sig_shift, c.shift);
      EXPECT_EQ(cb->fold_case, c.stored_fold);
      EXPECT_EQ(cb->char_mode, c.stored_mode);
      EXPECT_EQ(cb->use_pair_table, c.table);
      EXPECT_EQ(sigindex_close(h), 1);
    }
  }
}

// A suite name of its own, because googletest does not allow TEST and TEST_F in the same suite.
TEST(IndexHeaderLayout, EntryOffsets) {
  ControlBlock cb{};
  cb.sig_size = 16;
  cb.sig_shift = 4;
  EXPECT_EQ(fts_entry_offset(cb, 1), 512);
  EXPECT_EQ(fts_entry_offset(cb, 2), 528);
  // Entry n starts at 512 + (n - 1) * size: 512 + 65535 * 16 = 1049072.
  EXPECT_EQ(fts_entry_offset(cb, 65536), 1049072);
  cb.sig_size = 64;
  cb.sig_shift = 6;
  EXPECT_EQ(fts_entry_offset(cb, 1000), 64448);
  EXPECT_EQ(fts_entry_offset(cb, INT32_MAX), -1) << "beyond 32-bit positions";
}

TEST(IndexHeaderLayout, EncodeAndDecodeAreInverse) {
  ControlBlock cb{};
  // Four different bytes, so that a swapped order shows.
  cb.entry_count = 0x01020304;
  cb.sig_size = 64;
  cb.sig_shift = 6;
  // Not a value create would store: encoding must keep both bytes and not reduce it to 0 or 1.
  cb.fold_case = 0x0102;
  cb.char_mode = 0xFFFF;
  cb.use_pair_table = 0;
  uint8_t bytes[512];
  fts_encode_header(cb, bytes);
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[3], 0x01);
  EXPECT_EQ(bytes[12], 0x02);
  EXPECT_EQ(bytes[13], 0x01);
  ControlBlock back{};
  fts_decode_header(bytes, back);
  EXPECT_EQ(back.entry_count, cb.entry_count);
  // The top bit is set, so a decoder that extended the sign would give -1 in a wider signed field.
  EXPECT_EQ(back.char_mode, 0xFFFF);
  EXPECT_EQ(back.fold_case, 0x0102);
}

}  // namespace
}  // namespace sigindex
