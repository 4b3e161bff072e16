// Test entry point: refuses to run anywhere but inside the namespace sandbox,
// so no test can reach the machine's real paths by accident.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/sandbox.h"

int main(int argc, char **argv) {
  testing::InitGoogleMock(&argc, argv);
  if (!imatest::inside_sandbox()) {
    std::fprintf(stderr,
                 "FATAL: this test must run inside the imasandbox namespace sandbox "
                 "(run it through ctest, or as: imasandbox -- %s)\n",
                 argv[0]);
    return 1;
  }
  return RUN_ALL_TESTS();
}
