// main() of the reliability tests that take sizes on the command line.
#include <gtest/gtest.h>

#include "tests/reliability/test_arguments.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!sigindex::reliability::parse_test_arguments(argc, argv)) return 2;
  return RUN_ALL_TESTS();
}
