/*
 * Parses --name=number arguments into one process-wide map that test_argument reads, so parsing
 * must come before any lookup that expects them.
 */
#include "tests/reliability/test_arguments.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace sigindex::reliability {
namespace {

std::map<std::string, int64_t> &arguments() {
  static std::map<std::string, int64_t> values;
  return values;
}

}  // namespace

bool parse_test_arguments(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) {
      std::fprintf(stderr, "unknown argument %s (expected --name=number)\n", arg.c_str());
      return false;
    }
    char *end = nullptr;
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is 8 and 10 is ten.
    const long long value = std::strtoll(arg.c_str() + eq + 1, &end, 0);
    if (end == nullptr || *end != '\0') {
      std::fprintf(stderr, "argument %s is not a number\n", arg.c_str());
      return false;
    }
    // For --rounds=20, eq is 8, so substr(2, 6) gives rounds; a repeated name keeps its last
    // value.
    arguments()[arg.substr(2, eq - 2)] = value;
  }
  return true;
}

int64_t test_argument(const std::string &name, int64_t fallback) {
  const auto it = arguments().find(name);
  return it == arguments().end() ? fallback : it->second;
}

}  // namespace sigindex::reliability
