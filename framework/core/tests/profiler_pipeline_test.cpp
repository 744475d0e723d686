/*
 * Checks the pipeline's profiler at three depths: alone over modules without a pipeline, over
 * events written into its tracer at chosen times, and inside real pipelines built from JSON
 * graphs. Live records feed running counters, while a time window is computed by replaying the
 * events held in the tracer, so windows need tracing to be on. The last test runs frames through a
 * pipeline and requires the live counters, the windowed profile and the serialized trace to agree.
 * It waits for the end of the stream before it takes the closing time, since a window closed
 * earlier could miss the last output.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_module.h>
#include <ordalo/ordalo_pipeline.h>
#include <ordalo/profiler/module_profiler.h>
#include <ordalo/profiler/pipeline_profiler.h>
#include <ordalo/profiler/trace_serialize_helper.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_modules.h"
#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::GraphFromJson;
using test::ManualHandler;
using test::MsgCollector;
using test::TestSource;
using test::WaitFor;

// Fixed offsets from the clock's epoch let the window tests choose exactly which events fall
// inside.
TimePoint At(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// The capacity is what the configuration asks for, not the number of slots the tracer ends up
// with: the default of 100000 gives 120000 slots.
ProfilerConfig Config(bool profiling, bool tracing, uint64_t capacity = 100000) {
  ProfilerConfig config;
  config.enable_profiling = profiling;
  config.enable_tracing = tracing;
  config.trace_event_capacity = capacity;
  return config;
}

// A module that does no work and is never put in a pipeline. The profiler can then be tested on
// what it reads from a module with no container, above all its name.
class Detached : public Module {
 public:
  explicit Detached(const std::string& name) : Module(name) {}
  bool Open(ModuleParamSet) override { return true; }
  void Close() override {}
  int Process(std::shared_ptr<ODFrameInfo>) override { return 0; }
};

std::vector<std::shared_ptr<Module>> DetachedModules(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<Module>> modules;
  for (const std::string& name : names) modules.push_back(std::make_shared<Detached>(name));
  return modules;
}

// Returns null when the module is not listed. The result points into the profile, which must
// outlive it.
const ModuleProfile* FindModule(const PipelineProfile& profile, const std::string& name) {
  for (const ModuleProfile& m : profile.module_profiles) {
    if (m.module_name == name) return &m;
  }
  return nullptr;
}

// Accepts a null module, so it can be chained on FindModule and a missing module shows up as a
// missing process instead of a crash.
const ProcessProfile* FindProcess(const ModuleProfile* module, const std::string& name) {
  if (module == nullptr) return nullptr;
  for (const ProcessProfile& p : module->process_profiles) {
    if (p.process_name == name) return &p;
  }
  return nullptr;
}

// Describes a profile that was never computed. Its average latency and throughput are 0, whereas a
// computed profile uses -1 for a figure it has no data for, so the two states can be told apart.
void ExpectAllZero(const ProcessProfile& p) {
  EXPECT_EQ(p.process_name, "");
  EXPECT_EQ(p.handled, 0u);
  EXPECT_EQ(p.completed, 0u);
  EXPECT_EQ(p.dropped, 0u);
  EXPECT_EQ(p.ongoing, 0u);
  EXPECT_EQ(p.latency_avg, 0);
  EXPECT_EQ(p.latency_max, 0);
  EXPECT_EQ(p.latency_min, 0);
  EXPECT_EQ(p.throughput, 0);
  EXPECT_TRUE(p.stream_profiles.empty());
}

TEST(PipelineProfilerTest, ModulesWithoutContainerGetOnlyProcess) {
  std::vector<std::shared_ptr<Module>> modules = DetachedModules({"a", "b", "a"});
  // The list is now a, null, b, a. The null entry has to be skipped and the repeated name ignored,
  // which leaves two modules.
  modules.insert(modules.begin() + 1, nullptr);
  PipelineProfiler profiler(Config(true, false), "pipe", modules);
  EXPECT_EQ(profiler.GetName(), "pipe");
  for (const std::string name : {"a", "b"}) {
    SCOPED_TRACE(name);
    ModuleProfiler* module = profiler.GetModuleProfiler(name);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(module->GetProcessProfiler(kPROCESS_PROFILER_NAME), nullptr);
    // A module without a container has no input queue to measure, so only the process itself is
    // registered.
    EXPECT_EQ(module->GetProcessProfiler(kINPUT_PROFILER_NAME), nullptr);
  }
  EXPECT_EQ(profiler.GetModuleProfiler("c"), nullptr);
  const PipelineProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.pipeline_name, "pipe");
  EXPECT_EQ(profile.module_profiles.size(), 2u);  // the second "a" is not added again
  EXPECT_EQ(profile.overall_profile.process_name, "OVERALL");
}

// The slot count is larger than the configured capacity, by a fifth in the main case: 100000 gives
// 120000. A capacity of 7 gives 8, which fits 8.4 cut to a whole number, and 0 still gives one
// slot.
TEST(PipelineProfilerTest, ConfigurationAndTracerSize) {
  struct SizeCase {
    uint64_t capacity;
    size_t slots;
  };
  for (const SizeCase& c : {SizeCase{100000, 120000}, SizeCase{7, 8}, SizeCase{0, 1}}) {
    SCOPED_TRACE(c.capacity);
    PipelineProfiler profiler(Config(false, true, c.capacity), "pipe", {});
    ASSERT_NE(profiler.GetTracer(), nullptr);
    EXPECT_EQ(profiler.GetTracer()->GetSlotCount(), c.slots);
    const ProfilerConfig config = profiler.GetConfig();
    EXPECT_FALSE(config.enable_profiling);
    EXPECT_TRUE(config.enable_tracing);
    // The configuration is handed back as it was given; the rounding up applies to the tracer
    // alone.
    EXPECT_EQ(config.trace_event_capacity, c.capacity);
  }
  // The tracer exists with tracing off too.
  PipelineProfiler untraced(ProfilerConfig(), "pipe", {});
  // A default configuration gives the same size as an explicit capacity of 100000.
  ASSERT_NE(untraced.GetTracer(), nullptr);
  EXPECT_EQ(untraced.GetTracer()->GetSlotCount(), 120000u);
}

// A pipeline that does not trace must not pay for the ring; one that does
// has it made with the pipeline rather than by its first traced frame.
TEST(PipelineProfilerTest, RingExistsOnlyWhenThePipelineTraces) {
  struct RingCase {
    bool profiling;
    bool tracing;
    bool ring;
  };
  // All four combinations of the switches are tried, and the expected ring follows the tracing
  // switch alone.
  for (const RingCase& c : {RingCase{false, false, false}, RingCase{true, false, false},
                            RingCase{false, true, false}, RingCase{true, true, true}}) {
    SCOPED_TRACE(std::string("profiling ") + (c.profiling ? "on" : "off") + ", tracing " +
                 (c.tracing ? "on" : "off"));
    PipelineProfiler profiler(Config(c.profiling, c.tracing), "pipe", {});
    EXPECT_EQ(profiler.GetTracer()->IsEnabled(), c.ring);
    // The slot count reads the same with and without a ring, so it cannot be used to tell whether
    // the memory has been taken; IsEnabled can.
    EXPECT_EQ(profiler.GetTracer()->GetSlotCount(), 120000u);
  }
}

// An output is recorded as an end with no start. Frames are therefore counted, but there is no
// pair of times to take a latency from and the average stays -1.
TEST(PipelineProfilerTest, OverallCountsOutputsWithoutLatency) {
  PipelineProfiler profiler(Config(true, false), "pipe", {});
  for (int64_t ts = 0; ts < 5; ++ts) profiler.RecordOutput(FrameKey("cam0", ts));
  profiler.RecordOutput(FrameKey("cam1", 0));
  ProcessProfile overall = profiler.GetProfile().overall_profile;
  EXPECT_EQ(overall.completed, 6u);
  EXPECT_EQ(overall.latency_avg, -1);
  EXPECT_EQ(overall.stream_profiles.size(), 2u);

  // Ending cam0 removes its per-stream entry but not its 5 frames from the total, which stays at 5
  // + 1 = 6. Nothing is dropped, because outputs leave no open starts behind.
  profiler.OnStreamEos("cam0");
  overall = profiler.GetProfile().overall_profile;
  EXPECT_EQ(overall.completed, 6u);
  EXPECT_EQ(overall.dropped, 0u);
  ASSERT_EQ(overall.stream_profiles.size(), 1u);
  EXPECT_EQ(overall.stream_profiles[0].stream_name, "cam1");
}

TEST(PipelineProfilerTest, WindowWithTracingOffWarnsAndIsEmpty) {
  PipelineProfiler profiler(Config(true, false), "pipe", DetachedModules({"a"}));
  profiler.GetModuleProfiler("a")->RecordProcessEnd(kPROCESS_PROFILER_NAME, FrameKey("cam0", 1));
  // Has to exist before the windows are requested, as it can only collect messages logged during
  // its lifetime.
  CapturingLogSink sink;
  // Asking twice shows that the warning is given for each request, not just for the first.
  for (int i = 0; i < 2; ++i) {
    const PipelineProfile window = profiler.GetProfile(At(0), TimePoint::max());
    EXPECT_EQ(window.pipeline_name, "");
    EXPECT_TRUE(window.module_profiles.empty());
    ExpectAllZero(window.overall_profile);
  }
  EXPECT_EQ(sink.Messages(SEVERITY_WARNING, "PROFILER"),
            std::vector<std::string>(2, "Over time profiling can not use as tracing is disabled."));
  // The whole-run profile does not depend on tracing.
  const PipelineProfile whole = profiler.GetProfile();
  const ProcessProfile* process = FindProcess(FindModule(whole, "a"), kPROCESS_PROFILER_NAME);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->completed, 1u);
}

// Windows over events placed in the tracer at known times.
class PipelineWindowTest : public testing::Test {
 protected:
  // Both switches are on, and the two modules have no container, so PROCESS is the one process
  // registered for each of them.
  PipelineWindowTest() : profiler_(Config(true, true), "pipe", DetachedModules({"a", "b"})) {}

  // Writes straight into the tracer and goes round the live counters. Events can so be given any
  // time and any name, including names the profiler does not know, and the live figures stay at
  // zero.
  void ModuleEvent(const std::string& module, const std::string& process, int64_t ts,
                   TraceEvent::Type type, int64_t ms) {
    profiler_.GetTracer()->RecordEvent(TraceEvent(FrameKey("cam0", ts))
                                           .SetModuleName(module)
                                           .SetProcessName(process)
                                           .SetLevel(TraceEvent::MODULE)
                                           .SetTime(At(ms))
                                           .SetType(type));
  }
  // Mimics a frame leaving the pipeline: an end at pipeline level, under the overall process name
  // and with no module.
  void Output(int64_t ts, int64_t ms) {
    profiler_.GetTracer()->RecordEvent(TraceEvent(FrameKey("cam0", ts))
                                           .SetProcessName(kOVERALL_PROCESS_NAME)
                                           .SetLevel(TraceEvent::PIPELINE)
                                           .SetTime(At(ms))
                                           .SetType(TraceEvent::END));
  }

  PipelineProfiler profiler_;
};

// The events lie at 5 and 8 ms, both before the window from 10 to 30 ms. The pipeline's name is
// still filled in, but no module is listed and the overall profile stays uncomputed.
TEST_F(PipelineWindowTest, EmptyWindowHasNoModulesAndAZeroOverall) {
  ModuleEvent("a", kPROCESS_PROFILER_NAME, 1, TraceEvent::START, 5);
  Output(1, 8);
  const PipelineProfile window = profiler_.GetProfile(At(10), At(30));
  EXPECT_EQ(window.pipeline_name, "pipe");
  EXPECT_TRUE(window.module_profiles.empty());
  ExpectAllZero(window.overall_profile);
}

// The start at 5 ms is outside the window and the end at 20 ms is inside. The replay sees a lone
// end: one frame completed, none ongoing, and no latency, although the tracer holds both events.
TEST_F(PipelineWindowTest, EndWhoseStartPrecedesTheWindowCountsWithoutLatency) {
  ModuleEvent("a", kPROCESS_PROFILER_NAME, 1, TraceEvent::START, 5);
  ModuleEvent("a", kPROCESS_PROFILER_NAME, 1, TraceEvent::END, 20);
  const PipelineProfile window = profiler_.GetProfile(At(10), At(30));
  ASSERT_EQ(window.module_profiles.size(), 1u);
  const ModuleProfile& a = window.module_profiles[0];
  EXPECT_EQ(a.module_name, "a");
  ASSERT_EQ(a.process_profiles.size(), 1u);
  EXPECT_EQ(a.process_profiles[0].process_name, kPROCESS_PROFILER_NAME);
  EXPECT_EQ(a.process_profiles[0].completed, 1u);
  EXPECT_EQ(a.process_profiles[0].ongoing, 0u);
  EXPECT_EQ(a.process_profiles[0].latency_avg, -1);
}

TEST_F(PipelineWindowTest, WindowReplaysKnownModulesProcessesAndOverall) {
  ModuleEvent("a", kPROCESS_PROFILER_NAME, 1, TraceEvent::START, 1);
  ModuleEvent("a", kPROCESS_PROFILER_NAME, 1, TraceEvent::END, 5);
  ModuleEvent("b", "CUSTOM", 1, TraceEvent::END, 6);                    // not registered on b
  ModuleEvent("ghost", kPROCESS_PROFILER_NAME, 1, TraceEvent::END, 7);  // unknown module
  // Three outputs at 10, 20 and 30 ms keep the pipeline busy for 20 ms, so the expected throughput
  // is 1000 / 20 * 3 = 150.
  for (int64_t ms : {10, 20, 30}) Output(ms, ms);
  Output(99, 50);  // after the window

  const PipelineProfile window = profiler_.GetProfile(At(0), At(40));
  // The unknown module is left out entirely, while b is listed because it has an event, though its
  // process list is empty as that event's process is not registered.
  ASSERT_EQ(window.module_profiles.size(), 2u);
  const ProcessProfile* a = FindProcess(FindModule(window, "a"), kPROCESS_PROFILER_NAME);
  ASSERT_NE(a, nullptr);
  // From the start at 1 ms to the end at 5 ms.
  EXPECT_DOUBLE_EQ(a->latency_avg, 4);
  ASSERT_NE(FindModule(window, "b"), nullptr);
  EXPECT_TRUE(FindModule(window, "b")->process_profiles.empty());

  const ProcessProfile& overall = window.overall_profile;
  EXPECT_EQ(overall.process_name, "OVERALL");
  EXPECT_EQ(overall.completed, 3u);
  EXPECT_EQ(overall.latency_avg, -1);
  EXPECT_DOUBLE_EQ(overall.throughput, 150);
  // The live figures are untouched by windows.
  EXPECT_EQ(profiler_.GetProfile().overall_profile.completed, 0u);
}

// Pipelines built from graphs of the shared test modules.
class PipelineProfilingTest : public test::PipelineFixture {
 protected:
  // Turns the name used in the graph into the one the module itself reports. Profilers and
  // profiles are looked up by the latter, so tests must not use the graph's name for them.
  std::string Name(const std::string& module) { return pipeline_->GetModule(module)->GetName(); }
};

// One source feeding two modules, so that there is a root and more than one module with an input
// queue.
constexpr char kFork[] = R"({
  "profiler_config": {"enable_profiling": true, "enable_tracing": true},
  "S": {"class_name": "TestSource", "next_modules": ["A", "B"]},
  "A": {"class_name": "TestModule"},
  "B": {"class_name": "TestModule"}
})";

TEST_F(PipelineProfilingTest, OnlyNonRootModulesMeasureTheirInputQueue) {
  ASSERT_TRUE(Build(kFork));
  PipelineProfiler* profiler = pipeline_->GetProfiler();
  ASSERT_NE(profiler, nullptr);
  for (const std::string module : {"S", "A", "B"}) {
    SCOPED_TRACE(module);
    ModuleProfiler* mp = profiler->GetModuleProfiler(Name(module));
    ASSERT_NE(mp, nullptr);
    // The module and the pipeline's profiler have to share one object; otherwise records made by
    // the module would not appear in the pipeline's profile.
    EXPECT_EQ(pipeline_->GetModule(module)->GetProfiler(), mp);
    EXPECT_NE(mp->GetProcessProfiler(kPROCESS_PROFILER_NAME), nullptr);
    // Compares two truth values: the input queue profiler must be present for A and B and absent
    // for S, which has no module before it.
    EXPECT_EQ(mp->GetProcessProfiler(kINPUT_PROFILER_NAME) != nullptr, module != "S");
  }
}

// Tracing alone is not enough to reach the profilers: with profiling off, both the pipeline and
// its modules return null, so callers have to check the pointer.
TEST_F(PipelineProfilingTest, ProfilingOffHidesTheProfilers) {
  ASSERT_TRUE(Build(R"({
    "profiler_config": {"enable_tracing": true},
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule"}
  })"));
  EXPECT_FALSE(pipeline_->IsProfilingEnabled());
  EXPECT_EQ(pipeline_->GetProfiler(), nullptr);
  EXPECT_EQ(pipeline_->GetModule("A")->GetProfiler(), nullptr);
}

// A real run with profiling and tracing on: live, windowed and serialized.
TEST_F(PipelineProfilingTest, EndToEndRunIsProfiledAndTraced) {
  // S feeds A and A feeds B. The 500 microsecond delay in A gives one latency a known lower bound,
  // 0.5 when expressed in milliseconds.
  ASSERT_TRUE(Build(R"({
    "profiler_config": {"enable_profiling": true, "enable_tracing": true},
    "S": {"class_name": "TestSource", "next_modules": ["A"]},
    "A": {"class_name": "TestModule", "next_modules": ["B"], "custom_params": {"delay_us": "500"}},
    "B": {"class_name": "TestModule"}
  })"));
  PipelineProfiler* profiler = pipeline_->GetProfiler();
  ASSERT_NE(profiler, nullptr);
  // Taken before the pipeline starts, so no event of the run can be older than the window.
  const TimePoint before = std::chrono::steady_clock::now();
  ASSERT_TRUE(pipeline_->Start());
  ManualHandler* cam = Stream("S", "cam0");
  constexpr uint64_t kFrames = 20;
  for (uint64_t ts = 0; ts < kFrames; ++ts) ASSERT_TRUE(cam->Send(static_cast<int64_t>(ts)));
  // Ends the stream after the last frame. Without it the wait below would not finish, and the
  // per-stream entries would still be there.
  ASSERT_TRUE(cam->SendEos());
  ASSERT_TRUE(msgs_.WaitCount(EOS_MSG, 1, "cam0"));
  // The overall end of stream comes right after the EOS_MSG is queued.
  ASSERT_TRUE(
      WaitFor([&] { return profiler->GetProfile().overall_profile.stream_profiles.empty(); }));
  // Read only after the overall stream entry has gone. By then the last output has been recorded,
  // so the window up to this time covers the whole run.
  const TimePoint after = std::chrono::steady_clock::now();

  const PipelineProfile live = profiler->GetProfile();
  EXPECT_EQ(live.pipeline_name, "pipe");
  ASSERT_EQ(live.module_profiles.size(), 3u);
  const ModuleProfile* s = FindModule(live, Name("S"));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->process_profiles.size(), 1u);
  const ProcessProfile& s_process = s->process_profiles[0];
  EXPECT_EQ(s_process.completed, kFrames);  // the source only hands frames on
  EXPECT_EQ(s_process.latency_avg, -1);
  EXPECT_TRUE(s_process.stream_profiles.empty());  // the stream has ended
  for (const std::string module : {"A", "B"}) {
    SCOPED_TRACE(module);
    const ModuleProfile* m = FindModule(live, Name(module));
    ASSERT_NE(m, nullptr);
    // PROCESS and the input queue; S has just one, as checked above.
    EXPECT_EQ(m->process_profiles.size(), 2u);
    for (const std::string process : {kPROCESS_PROFILER_NAME, kINPUT_PROFILER_NAME}) {
      SCOPED_TRACE(process);
      const ProcessProfile* p = FindProcess(m, process);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->completed, kFrames);
      EXPECT_EQ(p->dropped, 0u);
      // Every start was matched by an end, so nothing is left open and the end of stream found
      // nothing to drop.
      EXPECT_EQ(p->ongoing, 0u);
      EXPECT_GE(p->latency_min, 0);
      EXPECT_LE(p->latency_min, p->latency_max);
      EXPECT_GT(p->throughput, 0);
    }
  }
  // A sleeps at least 500 microseconds on every frame.
  EXPECT_GE(FindProcess(FindModule(live, Name("A")), kPROCESS_PROFILER_NAME)->latency_min, 0.5);
  EXPECT_EQ(live.overall_profile.process_name, "OVERALL");
  EXPECT_EQ(live.overall_profile.completed, kFrames);
  EXPECT_EQ(live.overall_profile.latency_avg, -1);

  // The window over the whole run counts the same frames from the trace.
  const PipelineProfile window = profiler->GetProfile(before, after);
  ASSERT_EQ(window.module_profiles.size(), 3u);
  for (const ModuleProfile& m : window.module_profiles) {
    SCOPED_TRACE(m.module_name);
    const ModuleProfile* m_live = FindModule(live, m.module_name);
    ASSERT_NE(m_live, nullptr);
    // Holds because each registered process had events in the run; a process without events would
    // be missing from the window.
    ASSERT_EQ(m.process_profiles.size(), m_live->process_profiles.size());
    for (const ProcessProfile& p : m.process_profiles) {
      SCOPED_TRACE(p.process_name);
      const ProcessProfile* p_live = FindProcess(m_live, p.process_name);
      ASSERT_NE(p_live, nullptr);
      EXPECT_EQ(p.completed, p_live->completed);
      EXPECT_EQ(p.ongoing, 0u);
      // Equal averages require the counters and the trace to be given the same time for each
      // record; two separate clock readings would differ slightly.
      EXPECT_DOUBLE_EQ(p.latency_avg, p_live->latency_avg);
      EXPECT_EQ(p.stream_profiles.size(), 1u);  // no end of stream in a replay
    }
  }
  EXPECT_EQ(window.overall_profile.completed, kFrames);
  // Equal throughput means that the busy time, too, comes out the same from the trace as from the
  // live records.
  EXPECT_DOUBLE_EQ(window.overall_profile.throughput, live.overall_profile.throughput);

  // Before the run there is nothing.
  EXPECT_TRUE(profiler->GetProfile(before - std::chrono::hours(1), before).module_profiles.empty());

  // The trace document holds every event: S's ends, two spans per frame in
  // each process of A and B, and the outputs.
  TraceSerializeHelper helper;
  helper.Serialize(profiler->GetTracer()->GetTrace(before, after));
  const std::string json = helper.ToJsonStr();
  size_t events = 0;
  // Counts events by their name keys in the text. Each search resumes one character after the last
  // hit, so no key is found twice, and the loop ends when find reports npos.
  for (size_t at = json.find("\"name\":"); at != std::string::npos;
       at = json.find("\"name\":", at + 1)) {
    ++events;
  }
  // For each frame S gives 1 end, A and B give a start and an end in each of two processes, which
  // is 4 each, and the pipeline gives 1 output: 20 * 10 = 200 events.
  EXPECT_EQ(events, kFrames * (1 + 4 + 4 + 1));
  EXPECT_NE(json.find("\"cat\":\"cam0_pipeline_OVERALL\""), std::string::npos);
  pipeline_->Stop();
}

}  // namespace
}  // namespace ordalo
