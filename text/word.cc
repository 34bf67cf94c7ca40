/*
 * Classifies code points by Unicode category and applies that test to the characters on either
 * side of a byte offset, which the UTF-8 decoder finds, to locate word edges.
 */
#include "text/word.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace sigindex::text {

bool is_word_code_point(int32_t code_point) {
  // ASCII gets the same answer as the category switch below, without a table lookup; '_' is its
  // only connector punctuation.
  if (code_point < 0x80) {
    return (code_point >= '0' && code_point <= '9') || (code_point >= 'A' && code_point <= 'Z') ||
           (code_point >= 'a' && code_point <= 'z') || code_point == '_';
  }
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

bool word_character_before(std::string_view text, size_t pos) {
  int32_t code_point = 0;
  return decode_before(text, pos, &code_point) > 0 && is_word_code_point(code_point);
}

bool word_character_at(std::string_view text, size_t pos) {
  // The end must be ruled out first, since decode_at requires pos < text.size().
  if (pos >= text.size() || is_inside_code_point(text, pos)) return false;
  int32_t code_point = 0;
  return decode_at(text, pos, &code_point) > 0 && is_word_code_point(code_point);
}

bool is_word_boundary(std::string_view text, size_t pos) {
  if (pos > text.size() || is_inside_code_point(text, pos)) return false;
  // In "é!" offsets 0 and 2 are boundaries, 3 is not; empty text has none.
  return word_character_before(text, pos) != word_character_at(text, pos);
}

}  // namespace sigindex::text
