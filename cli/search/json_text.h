// JSON for --json output. A JSON string literal (json_string) lets valid
// UTF-8 through and writes any other byte as the code point of the same
// value (\u00XX, as if the byte were Latin-1), so every line is valid JSON:
// good for names of files. Records and field values, whose bytes must come
// back as they are, are written as a string only when they are valid UTF-8,
// and otherwise as their bytes in base64 (append_json_text_member,
// append_json_text_value).
#ifndef SIGINDEX_CLI_SEARCH_JSON_TEXT_H_
#define SIGINDEX_CLI_SEARCH_JSON_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace sigindex::cli {

// Length of the valid UTF-8 sequence of two to four bytes at text[i], or 0
// when there is none there (an ASCII byte included).
size_t utf8_length(std::string_view text, size_t i);

// The quoted JSON string for text, as a string or appended to out.
std::string json_string(std::string_view text);
void append_json_string(std::string &out, std::string_view text);

// True when text is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// Appends the standard base64 form of data (with '=' padding).
void append_base64(std::string &out, std::string_view data);

// Appends a record's text as an object's member so that nothing is lost:
// valid UTF-8 as "text":"...", anything else as its bytes in base64,
// "bytes":"...", as ripgrep writes its data objects.
void append_json_text_member(std::string &out, std::string_view text);

// Appends a value that may not be UTF-8: the JSON string, or {"bytes":"..."}
// with the bytes in base64.
void append_json_text_value(std::string &out, std::string_view text);

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_JSON_TEXT_H_
