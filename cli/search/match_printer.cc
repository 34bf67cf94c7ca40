/*
 * Formats matches, context lines, counts and file names by appending to the caller's string;
 * nothing is written out here. match() picks JSON, the matched pieces alone or the whole record,
 * and gets the spans by running the matcher over the record again through for_each_match. The
 * plain forms share the helpers for prefixes, color and escaping, so those options act alike in
 * each.
 */
#include "cli/search/match_printer.h"

#include <algorithm>
#include <optional>

#include "cli/search/json_text.h"
#include "cli/search/terminal_text.h"

namespace sigindex::cli {
namespace {

// Calls each(span) for every non-empty match of the record, left to right,
// none overlapping the one before.
template <class Each>
void for_each_match(const RecordMatcher &matcher, std::string_view record, Each &&each) {
  size_t from = 0;
  // from may equal the record's size, which allows one last try at the very end.
  while (from <= record.size()) {
    const std::optional<MatchSpan> span = matcher.find(record, from);
    // A span outside the range still to be searched ends the walk. Callers subtract these offsets
    // for substr, where a wrong order would wrap to a huge length.
    if (!span || span->begin < from || span->end > record.size()) break;
    if (span->end > span->begin) {
      each(*span);
      from = span->end;
    } else {
      // An empty match is not reported, and moving one byte past it keeps the loop from finding it
      // forever.
      from = span->begin + 1;
    }
  }
}

}  // namespace

MatchPrinter::MatchPrinter(PrintOptions options, const RecordMatcher &matcher)
    : options_(std::move(options)), matcher_(matcher) {}

void MatchPrinter::text(std::string &to, std::string_view text) const {
  if (options_.escape) {
    append_escaped_for_terminal(to, text);
  } else {
    to += text;
  }
}

// The color codes are appended directly and only the piece goes through text(), so escaping leaves
// the codes intact.
void MatchPrinter::colored(std::string &to, std::string_view color, std::string_view piece) const {
  if (options_.color) to += color;
  text(to, piece);
  if (options_.color) to += kColorEnd;
}

void MatchPrinter::separator(std::string &to, char c) const {
  if (options_.color) to += kColorSeparator;
  to += c;
  if (options_.color) to += kColorEnd;
}

// The separator tells the lines apart: match() passes ':' and context() passes '-'.
void MatchPrinter::prefix(std::string &to, uint64_t entry, char sep) const {
  if (options_.with_file) {
    colored(to, kColorFile, options_.file);
    separator(to, sep);
  }
  if (options_.entry_numbers) {
    if (options_.color) to += kColorEntry;
    to += std::to_string(entry);
    if (options_.color) to += kColorEnd;
    separator(to, sep);
  }
}

void MatchPrinter::match(std::string &to, uint64_t entry, std::string_view record,
                         const Fields &fields) const {
  // JSON is tested first, so the color, escape, only_matching and entry_numbers options have no
  // effect on it.
  if (options_.json) return json(to, entry, record, fields);
  // Each match gets its own line and prefix; a record with nothing but empty matches prints
  // nothing.
  if (options_.only_matching) {
    for_each_match(matcher_, record, [&](const MatchSpan &span) {
      prefix(to, entry, ':');
      colored(to, kColorMatch, record.substr(span.begin, span.end - span.begin));
      to += '\n';
    });
    return;
  }
  prefix(to, entry, ':');
  if (!options_.color) {
    text(to, record);
  } else {
    // done is the end of what has been written. For matches of "bc" in "abcabc" the pieces are
    // "a", colored "bc", "a", colored "bc", and then an empty rest.
    size_t done = 0;
    for_each_match(matcher_, record, [&](const MatchSpan &span) {
      text(to, record.substr(done, span.begin - done));
      colored(to, kColorMatch, record.substr(span.begin, span.end - span.begin));
      done = span.end;
    });
    text(to, record.substr(done));
  }
  to += '\n';
}

void MatchPrinter::context(std::string &to, uint64_t entry, std::string_view record) const {
  prefix(to, entry, '-');
  text(to, record);
  to += '\n';
}

void MatchPrinter::group_separator(std::string &to) const {
  if (options_.color) to += kColorSeparator;
  to += "--";
  if (options_.color) to += kColorEnd;
  to += '\n';
}

// Does not use prefix(), which could add an entry number that a total does not have.
void MatchPrinter::count(std::string &to, uint64_t matches) const {
  if (options_.with_file) {
    colored(to, kColorFile, options_.file);
    separator(to, ':');
  }
  to += std::to_string(matches);
  to += '\n';
}

void MatchPrinter::file_line(std::string &to) const {
  colored(to, kColorFile, options_.file);
  to += '\n';
}

// Writes one object on one line. Commas are placed by hand, so a new member must bring its own.
void MatchPrinter::json(std::string &to, uint64_t entry, std::string_view record,
                        const Fields &fields) const {
  to += '{';
  if (options_.with_file) {
    to += "\"file\":";
    append_json_string(to, options_.file);
    to += ',';
  }
  to += "\"entry\":";
  to += std::to_string(entry);
  to += ',';
  append_json_text_member(to, record);
  to += ",\"spans\":[";
  bool first = true;
  for_each_match(matcher_, record, [&](const MatchSpan &span) {
    if (!first) to += ',';
    first = false;
    to += '[';
    // Offsets count bytes of the raw record, with the end exclusive, even when the record itself
    // is written as base64: "bc" in "abcabc" gives [1,3],[4,6].
    to += std::to_string(span.begin);
    to += ',';
    to += std::to_string(span.end);
    to += ']';
  });
  to += ']';
  if (options_.distance) {
    to += ",\"distance\":";
    // A matcher that reports no distance for the record is written as 0.
    to += std::to_string(matcher_.distance(record).value_or(0));
  }
  if (!fields.empty()) {
    to += ",\"fields\":{";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) to += ',';
      // Names always become strings, with invalid bytes escaped, while values fall back to base64
      // and keep their exact bytes.
      append_json_string(to, fields[i].first);
      to += ':';
      append_json_text_value(to, fields[i].second);
    }
    to += '}';
  }
  to += "}\n";
}

}  // namespace sigindex::cli
