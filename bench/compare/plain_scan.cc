/*
 * Counts the texts of a store that match one query by testing them one after another. The query is
 * split into words once, on construction, and plain_match then picks the comparison by match type
 * for each text.
 */
#include "bench/compare/plain_scan.h"

#include <strings.h>

#include <cstring>

#include "sigindex/sigindex.h"

namespace sigindex::bench {

PlainQuery::PlainQuery(const char *query, int16_t match_type) : text(query), type(match_type) {
  const char *p = query;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    const size_t word = std::strcspn(p, " \t");
    words.emplace_back(p, word);
    p += word;
  }
}

bool plain_match(const char *text, size_t text_len, const PlainQuery &query) {
  const size_t length = query.text.size();
  // Without this, an empty query would match every text, since comparing zero bytes succeeds.
  if (length == 0) return false;
  switch (query.type) {
    case SIGINDEX_MATCH_PREFIX:
      return text_len >= length && strncasecmp(text, query.text.c_str(), length) == 0;
    case SIGINDEX_MATCH_SUFFIX:
      // The length test comes first, so the start of the tail never falls before the text.
      return text_len >= length &&
             strncasecmp(text + (text_len - length), query.text.c_str(), length) == 0;
    case SIGINDEX_MATCH_SUBSTRING:
      return strcasestr(text, query.text.c_str()) != nullptr;
    case SIGINDEX_MATCH_ALL_WORDS:
      for (const std::string &word : query.words) {
        if (strcasestr(text, word.c_str()) == nullptr) return false;
      }
      // A query of blanks alone has no words and matches nothing.
      return !query.words.empty();
    default:
      return false;
  }
}

int64_t plain_scan_count(const TextStore &texts, const PlainQuery &query) {
  int64_t count = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    count += plain_match(texts.text(i), texts.length(i), query) ? 1 : 0;
  }
  return count;
}

}  // namespace sigindex::bench
