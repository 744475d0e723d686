#include <gflags/gflags.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Death tests fork; the library runs threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  return RUN_ALL_TESTS();
}
