/*
 * Builds the one-line messages that failed commands end with: a Failure joins file and meaning
 * with a colon, or keeps the meaning alone when file is empty, and fail_engine adds the engine's
 * text for a code.
 */
#include "cli/failure.h"

#include "sigindex/sigindex.h"

namespace sigindex::cli {

Failure::Failure(const std::string &file, const std::string &meaning)
    : message_(file.empty() ? meaning : file + ": " + meaning) {}

void fail(const std::string &file, const std::string &meaning) { throw Failure(file, meaning); }

std::string engine_meaning(int32_t code) {
  return std::string(sigindex_result_text(code)) + " (code " + std::to_string(code) + ")";
}

void fail_engine(const std::string &file, const std::string &action, int32_t code) {
  throw Failure(file, action + ": " + engine_meaning(code));
}

}  // namespace sigindex::cli
