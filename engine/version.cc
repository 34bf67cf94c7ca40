// sigindex_version: the library's version, the one project() gives the build
// (SIGINDEX_PROJECT_VERSION). The header's SIGINDEX_VERSION_* macros must say
// the same, or this file does not compile: the header a program is built with
// and the library it runs with then name their versions alike.

#include <string_view>

#include "sigindex/sigindex.h"

#define SIGINDEX_STRING_OF(x) #x
#define SIGINDEX_STRING(x) SIGINDEX_STRING_OF(x)

namespace {

constexpr char kVersion[] = SIGINDEX_PROJECT_VERSION;

static_assert(std::string_view(kVersion) ==
                  SIGINDEX_STRING(SIGINDEX_VERSION_MAJOR) "." SIGINDEX_STRING(
                      SIGINDEX_VERSION_MINOR) "." SIGINDEX_STRING(SIGINDEX_VERSION_PATCH),
              "the SIGINDEX_VERSION_* macros of sigindex.h differ from project(VERSION)");

}  // namespace

extern "C" const char *sigindex_version(void) { return kVersion; }
