/*
 * Writes byte strings as JSON text, appending to the caller's string without clearing it.
 * utf8_length judges every sequence of two or more bytes: append_json_string uses it to choose
 * between copying and escaping, and is_valid_utf8 applies it to a whole text. The two record
 * functions build on that answer to choose between a string and base64.
 */
#include "cli/search/json_text.h"

#include <cstdint>
#include <cstdio>

namespace sigindex::cli {

// The caller must pass i < text.size(), as the first byte is read without a check.
size_t utf8_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only begin an overlong form of an
  // ASCII character.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
    min = 0x10000;
  } else
    return 0;
  // A sequence cut off by the end of the text counts as invalid, and the loop below can then read
  // its bytes without further checks.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the last code point: E0 80 AF decodes to
  // 0x2F, below 0x800, and ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_json_string(std::string &out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // A run of bytes that stand for themselves goes in at once.
    size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (const size_t n = c >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Controls, DEL, and bytes outside a valid UTF-8 sequence.
      char esc[8];
      // Only one byte is consumed, so the byte after it is judged afresh. The escape is six
      // characters and its terminator, which fit in esc.
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    }
  }
  out += '"';
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_base64(std::string &out, std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended and spilling
  // into the other bits of v.
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read off as four groups of six: "Man" is 0x4D616E and gives
    // "TWFu".
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  const size_t left = data.size() - i;
  if (left == 0) return;
  // The missing bytes count as zero bits and the shifts stay the same: "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  const uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
  out += kDigits[v >> 18];
  out += kDigits[(v >> 12) & 63];
  out += left == 2 ? kDigits[(v >> 6) & 63] : '=';
  out += '=';
}

// Writes only the name and value, so the braces and any comma around them are the caller's. The
// name tells a reader which form the value has.
void append_json_text_member(std::string &out, std::string_view text) {
  if (is_valid_utf8(text)) {
    out += "\"text\":";
    append_json_string(out, text);
  } else {
    out += "\"bytes\":\"";
    append_base64(out, text);
    out += '"';
  }
}

// For places where the name is already written: the object form marks base64, so it cannot be
// mistaken for a plain string.
void append_json_text_value(std::string &out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    out += "{\"bytes\":\"";
    append_base64(out, text);
    out += "\"}";
  }
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace sigindex::cli
