#include "cli/search/terminal_text.h"

#include <unistd.h>

#include "cli/search/json_text.h"

namespace sigindex::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string &out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// The name of a C0 control that has one, else 0.
char control_name(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

}  // namespace

bool output_is_terminal() {
  static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void append_escaped_for_terminal(std::string &out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // A run of printable ASCII (and tabs) goes in at once.
    size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if ((c < 0x20 && c != '\t') || c >= 0x7F) break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c >= 0x80 ? utf8_length(text, i) : 0;
    if (n > 0) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      const bool control = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (control) {
        append_hex_byte(out, c);
        append_hex_byte(out, static_cast<unsigned char>(text[i + 1]));
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    } else if (c >= 0xA0) {
      out += static_cast<char>(c);  // not UTF-8 here: 8-bit text, as it is
      ++i;
    } else if (const char name = control_name(c); name != 0) {
      out += '\\';
      out += name;
      ++i;
    } else {
      // Other C0 controls, DEL, and bytes 0x80 to 0x9F outside a UTF-8
      // sequence (C1 controls to a terminal that reads 8-bit text).
      append_hex_byte(out, c);
      ++i;
    }
  }
}

std::string shown(std::string_view text) {
  if (!output_is_terminal()) return std::string(text);
  std::string out;
  append_escaped_for_terminal(out, text);
  return out;
}

}  // namespace sigindex::cli
