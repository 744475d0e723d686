// How many threads OpenCV may use: ORDALO_OPENCV_THREADS read, applied and
// logged once per process by the first vision module that opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "test_util.h"
#include "vision_common.h"
#include "vision_test_util.h"

namespace ordalo {
namespace vision {
namespace test {
namespace {

using ordalo::test::CapturingLogSink;

TEST(OpenCvThreadsTest, ReadsTheVariable) {
  struct Case {
    const char* text;  // null: unset
    int threads;
    bool keep_default;
    bool valid;
  };
  const Case cases[] = {
      {nullptr, 1, false, true},
      {"", 1, false, true},
      {"1", 1, false, true},
      {"4", 4, false, true},
      {"1024", 1024, false, true},
      {"default", 0, true, true},
      {"0", 1, false, false},
      {"-2", 1, false, false},
      {"1025", 1, false, false},
      {"+3", 1, false, false},
      {" 3", 1, false, false},
      {"3 ", 1, false, false},
      {"3x", 1, false, false},
      {"all", 1, false, false},
      {"99999999999999999999", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? std::string("'") + c.text + "'" : "unset");
    const OpenCvThreads asked = ParseOpenCvThreads(c.text);
    EXPECT_EQ(asked.threads, c.threads);
    EXPECT_EQ(asked.keep_default, c.keep_default);
    EXPECT_EQ(asked.valid, c.valid);
  }
}

// Runs in a process of its own under CTest; run alone otherwise, as the
// setting is made once per process.
TEST(OpenCvThreadsTest, FirstModuleToOpenAppliesAndLogsItOnce) {
  ASSERT_EQ(setenv(kOpenCvThreadsVariable, "3", 1), 0);
  CapturingLogSink sink;
  EXPECT_TRUE(OpenModule("PeopleDetector", {}));
  EXPECT_TRUE(OpenModule("CascadeDetector", {{"cascade", "upperbody"}}));
  EXPECT_TRUE(OpenModule("PeopleDetector", {}));
  unsetenv(kOpenCvThreadsVariable);
  EXPECT_EQ(cv::getNumThreads(), 3);
  EXPECT_EQ(sink.Messages(SEVERITY_INFO, "VISION"),
            std::vector<std::string>{"OpenCV uses 3 threads (ORDALO_OPENCV_THREADS=3)"});
}

}  // namespace
}  // namespace test
}  // namespace vision
}  // namespace ordalo
