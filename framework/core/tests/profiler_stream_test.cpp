/*
 * Checks the figures that StreamProfiler derives from what it is fed. The Add and Update calls can
 * be chained, and GetProfile reports the state reached so far. A value of -1 means that an average
 * or a throughput has nothing to be computed from, while maximum and minimum latency are then 0.
 */
#include <gtest/gtest.h>
#include <ordalo/profiler/stream_profiler.h>

#include <cmath>
#include <limits>

namespace ordalo {
namespace {

DurationMs Ms(double ms) { return DurationMs(ms); }

TEST(StreamProfilerTest, NewProfilerHasNoFigures) {
  const StreamProfile profile = StreamProfiler("cam0").GetProfile();
  EXPECT_EQ(profile.stream_name, "cam0");
  EXPECT_EQ(profile.handled, 0u);
  EXPECT_EQ(profile.completed, 0u);
  EXPECT_EQ(profile.dropped, 0u);
  EXPECT_EQ(profile.latency_avg, -1);
  EXPECT_EQ(profile.latency_max, 0);
  EXPECT_EQ(profile.latency_min, 0);
  EXPECT_EQ(profile.throughput, -1);
}

TEST(StreamProfilerTest, DroppedFramesCountTowardThroughput) {
  StreamProfiler profiler("cam0");
  profiler.AddLatency(Ms(10)).AddLatency(Ms(30)).AddCompleted().AddCompleted().AddDropped(1);
  profiler.UpdatePhysicalTime(Ms(60));
  // handled is 2 completed plus 1 dropped, and the average is (10 + 30) / 2 = 20. Throughput is 3
  // * 1000 / 60 = 50 frames per second; the completed frames alone would give 33.3.
  const StreamProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.handled, 3u);
  EXPECT_EQ(profile.completed, 2u);
  EXPECT_EQ(profile.dropped, 1u);
  EXPECT_DOUBLE_EQ(profile.latency_avg, 20);
  EXPECT_DOUBLE_EQ(profile.latency_max, 30);
  EXPECT_DOUBLE_EQ(profile.latency_min, 10);
  EXPECT_DOUBLE_EQ(profile.throughput, 50);
}

TEST(StreamProfilerTest, PhysicalTimeIsReplacedNotAdded) {
  StreamProfiler profiler("cam0");
  profiler.AddCompleted().UpdatePhysicalTime(Ms(5)).UpdatePhysicalTime(Ms(8));
  // The later time stands: adding the two would give 1000 / 13.
  EXPECT_DOUBLE_EQ(profiler.GetProfile().throughput, 1000.0 / 8);
}

TEST(StreamProfilerTest, CompletionsWithoutLatencySamplesStillCount) {
  StreamProfiler profiler("cam0");
  profiler.AddCompleted().AddCompleted().UpdatePhysicalTime(Ms(20));
  const StreamProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.completed, 2u);
  EXPECT_EQ(profile.latency_avg, -1);
  EXPECT_EQ(profile.latency_max, 0);
  EXPECT_EQ(profile.latency_min, 0);
  EXPECT_DOUBLE_EQ(profile.throughput, 100);
}

TEST(StreamProfilerTest, NanBusyTimeCountsAsNonZero) {
  StreamProfiler profiler("cam0");
  // NaN compares unequal to 0, so the division takes place and yields NaN, not the -1 of a missing
  // busy time.
  profiler.AddCompleted().UpdatePhysicalTime(Ms(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(profiler.GetProfile().throughput));
}

TEST(StreamProfilerTest, CopiesAreIndependent) {
  StreamProfiler original("cam0");
  original.AddCompleted();
  StreamProfiler copy = original;
  copy.AddCompleted().AddLatency(Ms(4));
  EXPECT_EQ(original.GetProfile().completed, 1u);
  EXPECT_EQ(original.GetProfile().latency_avg, -1);
  EXPECT_EQ(copy.GetProfile().completed, 2u);
  EXPECT_EQ(copy.GetName(), "cam0");
}

}  // namespace
}  // namespace ordalo
