#include "text/utf8.h"

#include <cstring>

#include <utf8proc.h>

namespace sigindex::text {

int decode_at(std::string_view text, size_t pos, int32_t* code_point) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos;
  size_t available = text.size() - pos;
  // The sequences of one to three bytes (every script's letters but the
  // historic ones and emoji) are decoded here, as utf8proc would: no
  // overlong form, no surrogate.
  if (available >= 1 && bytes[0] < 0x80) {
    *code_point = bytes[0];
    return 1;
  }
  if (available >= 2 && bytes[0] >= 0xC2 && bytes[0] <= 0xDF && (bytes[1] & 0xC0) == 0x80) {
    *code_point = (bytes[0] & 0x1F) << 6 | (bytes[1] & 0x3F);
    return 2;
  }
  if (available >= 3 && (bytes[0] & 0xF0) == 0xE0 && (bytes[1] & 0xC0) == 0x80 &&
      (bytes[2] & 0xC0) == 0x80) {
    const int32_t c = (bytes[0] & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      *code_point = c;
      return 3;
    }
  }
  // A sequence is at most 4 bytes; bounding the length keeps utf8proc from
  // treating the length as "up to a NUL".
  if (available > 4) available = 4;
  utf8proc_int32_t decoded = 0;
  utf8proc_ssize_t length =
      utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(available), &decoded);
  if (length <= 0) return 0;
  *code_point = decoded;
  return static_cast<int>(length);
}

int decode_before(std::string_view text, size_t pos, int32_t* code_point) {
  // The lead byte of a well-formed sequence is never a continuation byte, so
  // no earlier sequence can cover it: a forward scan lands on it too.
  for (size_t back = 1; back <= 4 && back <= pos; ++back) {
    int32_t decoded = 0;
    int length = decode_at(text, pos - back, &decoded);
    if (length == static_cast<int>(back)) {
      *code_point = decoded;
      return length;
    }
  }
  return 0;
}

bool is_inside_code_point(std::string_view text, size_t pos) {
  for (size_t back = 1; back <= 3 && back <= pos; ++back) {
    int32_t decoded = 0;
    if (decode_at(text, pos - back, &decoded) > static_cast<int>(back)) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  // 32 bytes at a time, then eight: any byte with its top bit set shows in
  // the mask.
  while (n >= 32) {
    uint64_t words[4];
    std::memcpy(words, p, 32);
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) return false;
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace sigindex::text
