// JSON string literals for --json output. Record texts are bytes: valid UTF-8
// passes through, and any other byte is written as the code point of the
// same value (\u00XX, as if the byte were Latin-1), so every line is valid JSON.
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

}  // namespace sigindex::cli

#endif  // SIGINDEX_CLI_SEARCH_JSON_TEXT_H_
