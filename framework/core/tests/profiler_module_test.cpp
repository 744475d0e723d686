/*
 * Checks how a ModuleProfiler sends records to its process profilers by name and gathers their
 * figures. Each test builds a profiler from two switches, registers names, records frames or ends
 * a stream, then reads a snapshot with GetProfile. Names have to be registered before their
 * records count. Figures can also be computed from a map of recorded events, and that path leaves
 * the live counters alone.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_tracer.h>

#include <chrono>
#include <string>
#include <vector>

namespace ordalo {
namespace {

// Counts from the clock's epoch, so replayed times are exact: At(4) minus At(0) is 4 ms on a
// machine of any speed.
TimePoint At(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

ProfilerConfig Config(bool profiling, bool tracing) {
  ProfilerConfig config;
  config.enable_profiling = profiling;
  config.enable_tracing = tracing;
  return config;
}

// Returns a pointer into the given profile, or null when the process is not listed. The pointer
// lives only as long as that profile, so a temporary may be passed only within a single
// expression.
const ProcessProfile* Find(const ModuleProfile& profile, const std::string& process) {
  for (const ProcessProfile& p : profile.process_profiles) {
    if (p.process_name == process) return &p;
  }
  return nullptr;
}

TEST(ModuleProfilerTest, ProcessNamesAreConstants) {
  EXPECT_STREQ(kPROCESS_PROFILER_NAME, "PROCESS");
  EXPECT_STREQ(kINPUT_PROFILER_NAME, "INPUT_QUEUE");
  EXPECT_STREQ(kOVERALL_PROCESS_NAME, "OVERALL");
}

TEST(ModuleProfilerTest, RegisteringTwiceKeepsTheFirstProfilerAndItsFigures) {
  ModuleProfiler profiler(Config(true, false), "decoder", nullptr);
  ASSERT_TRUE(profiler.RegisterProcessName(kPROCESS_PROFILER_NAME));
  ProcessProfiler* process = profiler.GetProcessProfiler(kPROCESS_PROFILER_NAME);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->GetModuleName(), "decoder");
  // An end with no start before it still counts as completed, which gives the profiler a figure
  // that a second registration could wipe out.
  EXPECT_TRUE(profiler.RecordProcessEnd(kPROCESS_PROFILER_NAME, FrameKey("cam0", 1)));

  EXPECT_FALSE(profiler.RegisterProcessName(kPROCESS_PROFILER_NAME));
  EXPECT_EQ(profiler.GetProcessProfiler(kPROCESS_PROFILER_NAME), process);
  const ModuleProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.module_name, "decoder");
  ASSERT_EQ(profile.process_profiles.size(), 1u);
  EXPECT_EQ(profile.process_profiles[0].completed, 1u);
}

TEST(ModuleProfilerTest, UnknownProcessesAreRefused) {
  ModuleProfiler profiler(Config(true, true), "decoder", nullptr);
  // One known process is registered so that the test can also show that refused records are not
  // put down to it.
  profiler.RegisterProcessName(kPROCESS_PROFILER_NAME);
  EXPECT_FALSE(profiler.RecordProcessStart("MISSING", FrameKey("cam0", 1)));
  EXPECT_FALSE(profiler.RecordProcessEnd("MISSING", FrameKey("cam0", 1)));
  EXPECT_EQ(profiler.GetProcessProfiler("MISSING"), nullptr);
  const ModuleProfile profile = profiler.GetProfile();
  ASSERT_EQ(profile.process_profiles.size(), 1u);
  EXPECT_EQ(profile.process_profiles[0].handled, 0u);
}

TEST(ModuleProfilerTest, LiveRecordsReachTheirProcessAndTheTracer) {
  PipelineTracer tracer(64);
  ModuleProfiler profiler(Config(true, true), "decoder", &tracer);
  profiler.RegisterProcessName(kPROCESS_PROFILER_NAME);
  profiler.RegisterProcessName(kINPUT_PROFILER_NAME);
  const FrameKey key("cam0", 7);
  // Taken before the first record. The query below starts one nanosecond earlier, so an event
  // stamped at this very tick is inside the window whether or not the lower bound is inclusive.
  const TimePoint before = std::chrono::steady_clock::now();
  EXPECT_TRUE(profiler.RecordProcessStart(kINPUT_PROFILER_NAME, key));
  EXPECT_TRUE(profiler.RecordProcessEnd(kINPUT_PROFILER_NAME, key));
  EXPECT_TRUE(profiler.RecordProcessStart(kPROCESS_PROFILER_NAME, key));

  const ModuleProfile profile = profiler.GetProfile();
  ASSERT_EQ(profile.process_profiles.size(), 2u);
  EXPECT_EQ(Find(profile, kINPUT_PROFILER_NAME)->completed, 1u);
  EXPECT_EQ(Find(profile, kPROCESS_PROFILER_NAME)->ongoing, 1u);

  const PipelineTrace trace =
      tracer.GetTrace(before - std::chrono::nanoseconds(1), std::chrono::steady_clock::now());
  EXPECT_TRUE(trace.pipeline_events.empty());
  ASSERT_EQ(trace.module_events.size(), 1u);
  // Two events are the start and the end of the input queue; the process has its start alone,
  // which is also why it shows one ongoing frame above.
  EXPECT_EQ(trace.module_events.at("decoder").at(kINPUT_PROFILER_NAME).size(), 2u);
  EXPECT_EQ(trace.module_events.at("decoder").at(kPROCESS_PROFILER_NAME).size(), 1u);
}

TEST(ModuleProfilerTest, EndOfStreamReachesEveryProcess) {
  ModuleProfiler profiler(Config(true, false), "decoder", nullptr);
  profiler.RegisterProcessName(kPROCESS_PROFILER_NAME);
  profiler.RegisterProcessName("NMS");
  profiler.RecordProcessStart(kPROCESS_PROFILER_NAME, FrameKey("cam0", 1));
  profiler.RecordProcessStart("NMS", FrameKey("cam0", 1));
  profiler.RecordProcessStart("NMS", FrameKey("cam1", 1));
  // Ends cam0 in both processes at once. Each drops its one open cam0 frame, while the cam1 frame
  // in NMS stays open.
  profiler.OnStreamEos("cam0");
  const ModuleProfile profile = profiler.GetProfile();
  EXPECT_EQ(Find(profile, kPROCESS_PROFILER_NAME)->dropped, 1u);
  EXPECT_EQ(Find(profile, kPROCESS_PROFILER_NAME)->ongoing, 0u);
  EXPECT_EQ(Find(profile, "NMS")->dropped, 1u);
  EXPECT_EQ(Find(profile, "NMS")->ongoing, 1u);
}

TEST(ModuleProfilerTest, ReplayListsOnlyRegisteredProcessesWithEvents) {
  ModuleProfiler profiler(Config(true, true), "decoder", nullptr);
  profiler.RegisterProcessName(kPROCESS_PROFILER_NAME);
  profiler.RegisterProcessName(kINPUT_PROFILER_NAME);
  ProcessEventMap events;
  events[kPROCESS_PROFILER_NAME].emplace_back(
      TraceEvent(FrameKey("cam0", 1)).SetTime(At(0)).SetType(TraceEvent::START));
  events[kPROCESS_PROFILER_NAME].emplace_back(
      TraceEvent(FrameKey("cam0", 1)).SetTime(At(4)).SetType(TraceEvent::END));
  events["NOT_REGISTERED"].emplace_back(
      TraceEvent(FrameKey("cam0", 1)).SetTime(At(1)).SetType(TraceEvent::END));

  const ModuleProfile replay = profiler.GetProfile(events);
  EXPECT_EQ(replay.module_name, "decoder");
  // One entry is left of three names: the input queue is registered but has no events, and
  // NOT_REGISTERED has an event but no profiler.
  ASSERT_EQ(replay.process_profiles.size(), 1u);
  EXPECT_EQ(replay.process_profiles[0].process_name, kPROCESS_PROFILER_NAME);
  EXPECT_EQ(replay.process_profiles[0].completed, 1u);
  // The frame runs from 0 to 4 ms, so latency and busy time are both 4 ms and the throughput is
  // 1000 / 4 * 1 = 250 frames per second.
  EXPECT_DOUBLE_EQ(replay.process_profiles[0].latency_avg, 4);
  EXPECT_DOUBLE_EQ(replay.process_profiles[0].throughput, 250);
  // The live figures do not move.
  EXPECT_EQ(Find(profiler.GetProfile(), kPROCESS_PROFILER_NAME)->handled, 0u);
}

}  // namespace
}  // namespace ordalo
