// The encoders of the integers in our files write the least significant byte
// first, whatever the machine's own order, and the decoders read them back.
#include "engine/byte_order.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace sigindex {
namespace {

// Checks the little-endian encoders and decoders against bytes written out by hand. For each width
// a table of cases is encoded and compared; the decoder then gets the expected bytes, not the
// encoder's output, so a mistake made in both directions cannot cancel out. The last test writes
// values side by side in one buffer.
struct Encoding {
  // Wide enough for all three widths; the narrower tests cast it down, so it must fit their width.
  uint64_t value;
  std::vector<uint8_t> bytes;  // as stored, offset 0 first
};

TEST(ByteOrder, SixteenBitValuesAreStoredLowByteFirst) {
  const Encoding cases[] = {
      {0x0000, {0x00, 0x00}}, {0x0102, {0x02, 0x01}}, {0x8000, {0x00, 0x80}}, {0xFFFF, {0xFF, 0xFF}}};
  for (const auto &c : cases) {
    std::array<uint8_t, 2> out{};
    put_le16(out.data(), static_cast<uint16_t>(c.value));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.bytes) << std::hex << c.value;
    EXPECT_EQ(get_le16(c.bytes.data()), c.value) << std::hex << c.value;
  }
}

TEST(ByteOrder, ThirtyTwoBitValuesAreStoredLowByteFirst) {
  // With the top bit set, a sign-extended result would differ from the 64-bit value: 0x80000000
  // would become 0xFFFFFFFF80000000.
  const Encoding cases[] = {{0x00000000, {0x00, 0x00, 0x00, 0x00}},
                            {0x01020304, {0x04, 0x03, 0x02, 0x01}},
                            {0x80000000, {0x00, 0x00, 0x00, 0x80}},
                            {0xFFFFFFFE, {0xFE, 0xFF, 0xFF, 0xFF}}};
  for (const auto &c : cases) {
    std::array<uint8_t, 4> out{};
    put_le32(out.data(), static_cast<uint32_t>(c.value));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.bytes) << std::hex << c.value;
    EXPECT_EQ(get_le32(c.bytes.data()), c.value) << std::hex << c.value;
  }
}

TEST(ByteOrder, SixtyFourBitValuesAreStoredLowByteFirst) {
  // The cases with one half filled show a shift that loses or mixes up the upper 32 bits.
  const Encoding cases[] = {
      {0x0000000000000000, {0, 0, 0, 0, 0, 0, 0, 0}},
      {0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {0x8000000000000001, {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
      {0x00000000FFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {0xFFFFFFFF00000000, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0xFFFFFFFFFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
  for (const auto &c : cases) {
    std::array<uint8_t, 8> out{};
    put_le64(out.data(), c.value);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.bytes) << std::hex << c.value;
    EXPECT_EQ(get_le64(c.bytes.data()), c.value) << std::hex << c.value;
  }
}

TEST(ByteOrder, EncodersWriteOnlyTheirOwnBytes) {
  std::array<uint8_t, 16> buffer;
  // None of the bytes written below is 0xAA.
  buffer.fill(0xAA);
  // The fields touch: bytes 1 to 2, 3 to 6 and 7 to 14, with 0 and 15 left as guards.
  put_le16(buffer.data() + 1, 0x1234);
  put_le32(buffer.data() + 3, 0x12345678);
  put_le64(buffer.data() + 7, 0x1122334455667788);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(buffer[15], 0xAA);
  EXPECT_EQ(get_le16(buffer.data() + 1), 0x1234);
  EXPECT_EQ(get_le32(buffer.data() + 3), 0x12345678u);
  EXPECT_EQ(get_le64(buffer.data() + 7), 0x1122334455667788u);
}

}  // namespace
}  // namespace sigindex
