// Failed checks in a fuzz target: the message goes to standard error and the
// process aborts, which libFuzzer and the corpus replay both report.
#ifndef SIGINDEX_FUZZ_SUPPORT_FUZZ_CHECK_H_
#define SIGINDEX_FUZZ_SUPPORT_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                            \
      std::fprintf(stderr, "\n");                                                   \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // SIGINDEX_FUZZ_SUPPORT_FUZZ_CHECK_H_
