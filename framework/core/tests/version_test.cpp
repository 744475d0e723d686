/*
 * Checks the version text v6.1.0 against the separate major, minor and patch numbers, and compares
 * two VersionString() results.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_version.h>

#include <string>

namespace ordalo {
namespace {

TEST(VersionTest, ReportsSixOneZeroInOneSharedBuffer) {
  EXPECT_EQ(std::string(VersionString()), "v6.1.0");
  EXPECT_EQ(VersionString(), VersionString());
  EXPECT_EQ(MajorVersion(), 6);
  EXPECT_EQ(MinorVersion(), 1);
  EXPECT_EQ(PatchVersion(), 0);
}

}  // namespace
}  // namespace ordalo
