/*
 * Checks the figures that ProcessProfiler derives from start and end records, and the rules by
 * which RecordPolicy matches them. Most profiler tests feed records at hand-made times through At
 * and Frame, so latency, busy time and throughput can be worked out on paper; a few use the
 * overloads that read the clock, to see what the two config switches do. One long random run keeps
 * a RecordPolicy and plain counters beside the profiler and compares the two as it goes. The last
 * tests call RecordPolicy directly, where a stream has to be started before it accepts records.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/process_profiler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace ordalo {
namespace {

// Rounds to whole nanoseconds instead of truncating, so a product that lands just under an integer
// loses nothing: 0.05 ms becomes 50000 ns.
TimePoint At(double ms) {
  return TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(std::llround(ms * 1e6))));
}

// The arguments are in the reverse order of the key, which holds the stream first; this lets the
// stream default to cam0.
FrameKey Frame(int64_t ts, const std::string& stream = "cam0") { return FrameKey(stream, ts); }

// Two adjacent bools are easily swapped at a call: profiling comes first and governs counting,
// tracing second and governs events.
ProfilerConfig Config(bool profiling, bool tracing) {
  ProfilerConfig config;
  config.enable_profiling = profiling;
  config.enable_tracing = tracing;
  return config;
}

// One step of a scripted run on stream cam0; ms is an absolute time on the test's own clock, not a
// duration.
struct Record {
  TraceEvent::Type type;
  int64_t frame;
  double ms;
};

// Plays the records in list order without sorting them by time. Any type other than START is
// recorded as an end.
void Apply(ProcessProfiler* profiler, const std::vector<Record>& records) {
  for (const Record& r : records) {
    if (r.type == TraceEvent::START) {
      profiler->RecordStart(Frame(r.frame), At(r.ms));
    } else {
      profiler->RecordEnd(Frame(r.frame), At(r.ms));
    }
  }
}

// Short names that keep the case tables below readable.
constexpr TraceEvent::Type S = TraceEvent::START;
constexpr TraceEvent::Type E = TraceEvent::END;

// The arithmetic of latency, busy time and throughput, one stream at a time.
struct ArithmeticCase {
  const char* name;
  std::vector<Record> records;
  uint64_t completed;
  uint64_t ongoing;
  // -1 when no end found its start. The maximum and minimum are 0 in that case, not -1, as "ends
  // only" shows.
  double latency_avg;
  double latency_max;
  double latency_min;
  double busy_ms;  // 0: no busy time, throughput -1
};

TEST(ProcessProfilerTest, TimedRecordsGiveLatencyBusyTimeAndThroughput) {
  // Busy time runs from record to record, but the gap before a start does not count when nothing
  // is open. In "idle gap not counted", 0 to 10 and 100 to 110 give 20 ms, not 110. The gap before
  // an end does count even if that end has no start: in "ends only", 0, 10 and 20 give 20 ms.
  const std::vector<ArithmeticCase> cases = {
      {"one frame", {{S, 1, 0}, {E, 1, 10}}, 1, 0, 10, 10, 10, 10},
      {"two overlapping frames",
       {{S, 1, 0}, {S, 2, 5}, {E, 1, 10}, {E, 2, 20}},
       2,
       0,
       12.5,
       15,
       10,
       20},
      {"idle gap not counted",
       {{S, 1, 0}, {E, 1, 10}, {S, 2, 100}, {E, 2, 110}},
       2,
       0,
       10,
       10,
       10,
       20},
      {"ends only", {{E, 1, 0}, {E, 2, 10}, {E, 3, 20}}, 3, 0, -1, 0, 0, 20},
      {"one end only", {{E, 1, 7}}, 1, 0, -1, 0, 0, 0},
      {"end without start after a matched frame",
       {{S, 1, 0}, {E, 1, 10}, {E, 9, 15}},
       2,
       0,
       10,
       10,
       10,
       15},
      {"open frame keeps the process busy",
       {{S, 1, 0}, {S, 2, 10}, {E, 2, 30}},
       1,
       1,
       20,
       20,
       20,
       30},
      {"start only", {{S, 1, 3}}, 0, 1, -1, 0, 0, 0},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profiler for each case, since counts and busy time add up over its whole life.
    ProcessProfiler profiler(ProfilerConfig(), "PROCESS", nullptr);
    Apply(&profiler, c.records);
    const ProcessProfile profile = profiler.GetProfile();
    // Frames per second over the busy time. Two overlapping frames within 20 ms give 1000 / 20 * 2
    // = 100. The test for 0 also keeps the division away from cases whose only record leaves no
    // interval.
    const double throughput = c.busy_ms == 0 ? -1 : (1000.0 / c.busy_ms) * c.completed;
    EXPECT_EQ(profile.process_name, "PROCESS");
    EXPECT_EQ(profile.completed, c.completed);
    EXPECT_EQ(profile.dropped, 0u);
    // handled is completed plus dropped, and nothing is dropped in these cases.
    EXPECT_EQ(profile.handled, c.completed);
    EXPECT_EQ(profile.ongoing, c.ongoing);
    EXPECT_DOUBLE_EQ(profile.latency_avg, c.latency_avg);
    EXPECT_DOUBLE_EQ(profile.latency_max, c.latency_max);
    EXPECT_DOUBLE_EQ(profile.latency_min, c.latency_min);
    EXPECT_DOUBLE_EQ(profile.throughput, throughput);
    // One stream: its figures follow the process's (busy time included).
    ASSERT_EQ(profile.stream_profiles.size(), 1u);
    // The ASSERT above leaves the test when the list is empty, so index 0 exists here.
    const StreamProfile& stream = profile.stream_profiles[0];
    EXPECT_EQ(stream.stream_name, "cam0");
    EXPECT_EQ(stream.completed, c.completed);
    EXPECT_DOUBLE_EQ(stream.latency_avg, c.latency_avg);
    EXPECT_DOUBLE_EQ(stream.throughput, throughput);
  }
}

// Frame a is inside from 0 to 10 and b from 5 to 25, so the process is busy for 25 ms, not for the
// 10 + 20 ms of the two latencies added up.
TEST(ProcessProfilerTest, StreamsKeepTheirOwnFiguresOverTheProcessBusyTime) {
  ProcessProfiler profiler(ProfilerConfig(), "PROCESS", nullptr);
  profiler.RecordStart(Frame(1, "a"), At(0));
  profiler.RecordStart(Frame(1, "b"), At(5));
  profiler.RecordEnd(Frame(1, "a"), At(10));
  profiler.RecordEnd(Frame(1, "b"), At(25));
  const ProcessProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.completed, 2u);
  EXPECT_DOUBLE_EQ(profile.throughput, 1000.0 / 25 * 2);
  ASSERT_EQ(profile.stream_profiles.size(), 2u);
  for (const StreamProfile& stream : profile.stream_profiles) {
    SCOPED_TRACE(stream.stream_name);
    EXPECT_EQ(stream.completed, 1u);
    // Divided by the 25 ms of the process. Over its own 20 ms, b would show 50 instead of 40.
    EXPECT_DOUBLE_EQ(stream.throughput, 1000.0 / 25);
    EXPECT_DOUBLE_EQ(stream.latency_avg, stream.stream_name == "a" ? 10 : 20);
  }
}

// An end overtakes the starts of its stream that are older and still open. A start is given up
// when its count goes beyond 16, not when it reaches 16.
TEST(ProcessProfilerTest, StartOvertakenBeyondTheLimitIsGivenUp) {
  ProcessProfiler profiler(ProfilerConfig(), "PROCESS", nullptr);
  // Eighteen starts, F0 to F17: F0 is to be overtaken, F1 to F16 bring its count to the limit and
  // F17 takes it over.
  for (int64_t f = 0; f <= 17; ++f) profiler.RecordStart(Frame(f), At(f));
  // Ends of another stream never overtake cam0's frames.
  for (int64_t f = 0; f < 20; ++f) {
    profiler.RecordStart(Frame(f, "other"), At(20 + f));
    profiler.RecordEnd(Frame(f, "other"), At(20 + f));
  }
  // Sixteen ends, each overtaking F0 once, which leaves F0 at the limit but still open.
  for (int64_t f = 1; f <= 16; ++f) profiler.RecordEnd(Frame(f), At(50 + f));

  ProcessProfile profile = profiler.GetProfile();
  // 20 frames of the other stream and 16 of cam0.
  EXPECT_EQ(profile.completed, 36u);
  EXPECT_EQ(profile.dropped, 0u);
  EXPECT_EQ(profile.ongoing, 2u);  // F0, still open at a count of 16, and F17

  // The seventeenth overtaking: F0 is dropped while F17 completes, so handled rises by two, from
  // 36 to 38.
  profiler.RecordEnd(Frame(17), At(70));
  profile = profiler.GetProfile();
  EXPECT_EQ(profile.completed, 37u);
  EXPECT_EQ(profile.dropped, 1u);
  EXPECT_EQ(profile.handled, 38u);
  EXPECT_EQ(profile.ongoing, 0u);
  for (const StreamProfile& stream : profile.stream_profiles) {
    SCOPED_TRACE(stream.stream_name);
    EXPECT_EQ(stream.dropped, stream.stream_name == "cam0" ? 1u : 0u);
  }

  // A given-up frame that ends after all counts as dropped and as completed.
  profiler.RecordEnd(Frame(0), At(80));
  profile = profiler.GetProfile();
  // The late end finds no start any more and counts as a plain completion. F0 is therefore in
  // handled twice, and ongoing must not go below 0.
  EXPECT_EQ(profile.completed, 38u);
  EXPECT_EQ(profile.dropped, 1u);
  EXPECT_EQ(profile.ongoing, 0u);
}

TEST(ProcessProfilerTest, OlderOfTwoStartsWithTheSameKeyIsMatchedFirst) {
  ProcessProfiler profiler(ProfilerConfig(), "PROCESS", nullptr);
  profiler.RecordStart(Frame(5), At(0));
  profiler.RecordStart(Frame(5), At(4));
  // Matching the start at 0 gives 10 ms; matching the one at 4 would give 6.
  profiler.RecordEnd(Frame(5), At(10));
  ProcessProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.ongoing, 1u);
  EXPECT_DOUBLE_EQ(profile.latency_avg, 10);

  // The start at 4 is the one left, so the second latency is 12 - 4 = 8 ms.
  profiler.RecordEnd(Frame(5), At(12));
  profile = profiler.GetProfile();
  EXPECT_EQ(profile.ongoing, 0u);
  EXPECT_DOUBLE_EQ(profile.latency_min, 8);
  EXPECT_DOUBLE_EQ(profile.latency_max, 10);
}

TEST(ProcessProfilerTest, EndOfStreamDropsOpenStartsAndForgetsTheStream) {
  ProcessProfiler profiler(Config(true, false), "PROCESS", nullptr);
  for (int64_t f = 0; f < 3; ++f) profiler.RecordStart(Frame(f), At(f));
  profiler.RecordStart(Frame(0, "other"), At(3));
  profiler.RecordEnd(Frame(9), At(4));  // completes without a start

  // The three open starts of cam0 become drops. The totals of the process keep its history, while
  // the entry of the stream itself disappears from stream_profiles.
  profiler.OnStreamEos("cam0");
  ProcessProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.dropped, 3u);
  EXPECT_EQ(profile.completed, 1u);
  // The open frame of the other stream is not touched.
  EXPECT_EQ(profile.ongoing, 1u);
  ASSERT_EQ(profile.stream_profiles.size(), 1u);
  EXPECT_EQ(profile.stream_profiles[0].stream_name, "other");

  // The stream comes back with fresh per-stream figures; the old start
  // records are gone, so this end has nothing to match.
  profiler.RecordEnd(Frame(1), At(10));
  profile = profiler.GetProfile();
  EXPECT_EQ(profile.dropped, 3u);
  EXPECT_EQ(profile.ongoing, 1u);
  ASSERT_EQ(profile.stream_profiles.size(), 2u);
  for (const StreamProfile& stream : profile.stream_profiles) {
    if (stream.stream_name != "cam0") continue;
    EXPECT_EQ(stream.completed, 1u);
    EXPECT_EQ(stream.dropped, 0u);
    // Had the start of F1 at 1 ms survived the end of the stream, this end at 10 ms would show a
    // latency of 9.
    EXPECT_EQ(stream.latency_avg, -1);
  }

  // Ending a stream that was never recorded must leave the counts alone.
  profiler.OnStreamEos("unknown");
  EXPECT_EQ(profiler.GetProfile().dropped, 3u);
}

// Bounds are inclusive; a sample above the last bound has a bucket of its
// own; a stream's end takes no sample back.
TEST(ProcessProfilerTest, LatencyHistogramCountsEverySampleInItsBucket) {
  ProcessProfiler profiler(Config(true, false), "PROCESS", nullptr);
  const std::vector<double> latencies = {0.05, 0.1, 0.2, 1, 3, 10000, 20000};
  for (size_t i = 0; i < latencies.size(); ++i) {
    // Each start goes back to 0 ms, so the time of the end is itself the latency.
    profiler.RecordStart(Frame(static_cast<int64_t>(i)), At(0));
    profiler.RecordEnd(Frame(static_cast<int64_t>(i)), At(latencies[i]));
  }
  profiler.RecordStart(Frame(100), At(0));  // never ends: no sample
  profiler.OnStreamEos("cam0");

  const LatencyHistogram histogram = profiler.GetLatencyHistogram();
  // Starts at zero throughout, so the loop below also proves that buckets not set here, such as 2
  // and 4, stayed empty.
  uint64_t expected[kLatencyBucketCount] = {};
  expected[0] = 2;                        // 0.05 and 0.1 (<= 0.1)
  expected[1] = 1;                        // 0.2 (<= 0.25)
  expected[3] = 1;                        // 1 (<= 1)
  expected[5] = 1;                        // 3 (<= 5)
  // The last two buckets are addressed from the end: the one for the highest bound, then the one
  // for samples above it.
  expected[kLatencyBucketCount - 2] = 1;  // 10000 (<= 10000)
  expected[kLatencyBucketCount - 1] = 1;  // 20000: above every bound
  for (size_t i = 0; i < kLatencyBucketCount; ++i) {
    EXPECT_EQ(histogram.counts[i], expected[i]) << "bucket " << i;
  }
  EXPECT_EQ(histogram.samples, latencies.size());
  // 0.05 + 0.1 + 0.2 + 1 + 3 + 10000 + 20000; the tolerance allows for rounding in the
  // floating-point sum.
  EXPECT_NEAR(histogram.total_ms, 30004.35, 1e-6);
}

// The profiler keeps its open start records in structures of its own; the
// rules are RecordPolicy's. A long random run of out-of-order ends, frames
// that never end, ends without a start and ends of streams, replayed on both,
// must give the same counts at every step, including the busy time that each
// stream sees.
//
// Each record may bring a stream index, which only chooses where the
// profiler looks for the stream first: the pipeline's (one index per
// stream), none, one index for every stream, or a new one at every record
// must all give the figures of the rules.
enum class Hints { kNone, kOnePerStream, kSharedByAll, kRandom };

class ProcessProfilerHintTest : public ::testing::TestWithParam<Hints> {};

// Gives the test name suffix, which gtest wants unique and made of letters, digits or underscores.
// kRandom leaves the switch for the final return, so every path returns a value.
std::string HintsName(const ::testing::TestParamInfo<Hints>& info) {
  switch (info.param) {
    case Hints::kNone:
      return "None";
    case Hints::kOnePerStream:
      return "OnePerStream";
    case Hints::kSharedByAll:
      return "SharedByAll";
    case Hints::kRandom:
      break;
  }
  return "Random";
}

INSTANTIATE_TEST_SUITE_P(StreamIndexHints, ProcessProfilerHintTest,
                         ::testing::Values(Hints::kNone, Hints::kOnePerStream, Hints::kSharedByAll,
                                           Hints::kRandom),
                         HintsName);

TEST_P(ProcessProfilerHintTest, LongRandomRunCountsAsTheRecordPolicyRules) {
  std::mt19937 random(12);  // fixed: a failure is reproducible
  ProcessProfiler profiler(Config(true, false), "PROCESS", nullptr);
  // The reference: it gets the same records as the profiler, and the counters below are worked out
  // from its answers alone.
  RecordPolicy policy;
  // latencies counts the ends that found their start, which are the only ones that yield a sample.
  uint64_t completed = 0, dropped = 0, ongoing = 0, latencies = 0;
  // Drops of each stream since its last end of stream, because the profiler forgets them at that
  // point too.
  std::map<std::string, uint64_t> stream_dropped;
  // A name beyond the small-string buffer and names that differ only in
  // their last character; the hints above make streams share slots.
  std::vector<std::string> streams = {"a-stream-name-beyond-small-buffers"};
  for (int i = 0; i < 10; ++i) streams.push_back("cam" + std::to_string(i));
  // Not reset when a stream ends, so no frame number is started twice within a stream.
  std::map<std::string, int64_t> next_frame;
  std::map<std::string, std::vector<int64_t>> inside;  // started, not yet ended
  double now = 0;
  // A generator apart from the one that picks the steps: drawing hints does not shift the
  // sequence, and all four parameters replay the same run.
  std::mt19937 hints(7);
  auto hint = [&](const std::string& stream) -> uint32_t {
    switch (GetParam()) {
      case Hints::kNone:
        return INVALID_STREAM_IDX;
      case Hints::kOnePerStream:
        return static_cast<uint32_t>(std::find(streams.begin(), streams.end(), stream) -
                                     streams.begin());
      case Hints::kSharedByAll:
        return 3;
      case Hints::kRandom:
        break;
    }
    // The range is twice MAX_STREAM_NUM, so indices beyond the valid ones turn up as well.
    return static_cast<uint32_t>(hints() % (2 * MAX_STREAM_NUM));
  };

  // Records one end on both sides. It counts as completed whether or not a start is found.
  auto end = [&](const std::string& stream, int64_t frame) {
    now += 0.5;
    profiler.RecordEnd(Frame(frame, stream), At(now), hint(stream));
    // The policy refuses streams it does not know. For a known one this call keeps the records, so
    // it can be repeated before each use.
    policy.OnStreamStart(stream);
    RecordPolicy::StartRecords::iterator position;
    if (policy.FindStartRecord(Frame(frame, stream), &position)) {
      // The result includes the matched record itself. If 3 are removed, ongoing falls by 3, but
      // only the 2 overtaken ones are drops.
      const size_t removed = policy.RemoveThisAndOtherUselessRecords(stream, &position);
      ongoing -= removed;
      dropped += removed - 1;
      stream_dropped[stream] += removed - 1;
      ++latencies;
    }
    ++completed;
  };

  for (int step = 0; step < 60000; ++step) {
    const std::string& stream = streams[random() % streams.size()];
    // Out of 100 steps about 50 start a frame, 47 end one, 2 end a frame that never started and 1
    // ends the stream.
    const unsigned what = random() % 100;
    std::vector<int64_t>& open = inside[stream];
    if (what < 50) {
      now += 0.25;
      const int64_t frame = next_frame[stream]++;
      profiler.RecordStart(Frame(frame, stream), At(now), hint(stream));
      policy.OnStreamStart(stream);
      policy.AddStartTime(Frame(frame, stream), At(now));
      ++ongoing;
      // One frame in twenty never ends: it is given up once overtaken.
      if (random() % 20 != 0) open.push_back(frame);
    } else if (what < 97) {
      // Nothing to end: the step is skipped together with the comparison at the bottom of the
      // loop.
      if (open.empty()) continue;
      // Mostly the oldest frame leaves first; sometimes one a little later.
      const size_t pick = random() % 4 == 0 ? random() % std::min<size_t>(open.size(), 6) : 0;
      // Copied before the erase below, which invalidates the element.
      const int64_t frame = open[pick];
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
      end(stream, frame);
    } else if (what < 99) {
      // Real frame numbers count up from 0, so a negative one can never match a start.
      end(stream, -1 - step);  // an end whose start was never seen
    } else {
      profiler.OnStreamEos(stream);
      size_t remaining = 0;
      policy.OnStreamEos(stream, &remaining);
      // remaining also covers the frames chosen never to end, which the open list does not hold.
      ongoing -= remaining;
      dropped += remaining;
      stream_dropped.erase(stream);
      open.clear();
    }

    // Compares on multiples of 97 only; the counters accumulate, so a deviation in between still
    // shows at a later comparison unless it cancels out.
    if (step % 97 != 0) continue;
    SCOPED_TRACE("step " + std::to_string(step));
    const ProcessProfile profile = profiler.GetProfile();
    ASSERT_EQ(profile.completed, completed);
    ASSERT_EQ(profile.dropped, dropped);
    ASSERT_EQ(profile.ongoing, ongoing);
    ASSERT_EQ(profile.latency_avg == -1, latencies == 0);
    for (const StreamProfile& s : profile.stream_profiles) {
      // A stream without drops has no entry yet, and operator[] then supplies the expected 0.
      ASSERT_EQ(s.dropped, stream_dropped[s.stream_name]) << s.stream_name;
      if (s.handled == 0) continue;
      // Throughput per handled frame is 1000 / busy time, for example 50 at 20 ms, so equal
      // quotients mean that stream and process see the same busy time.
      ASSERT_DOUBLE_EQ(s.throughput / s.handled, profile.throughput / profile.handled);
    }
  }
}

// A stream's throughput is over the process's busy time, but only once the
// busy time has grown after the stream's first record.
TEST(ProcessProfilerTest, StreamSeesTheBusyTimeOnlyOnceItGrowsAfterItsStart) {
  ProcessProfiler profiler(ProfilerConfig(), "PROCESS", nullptr);
  profiler.RecordStart(Frame(1, "a"), At(0));
  profiler.RecordEnd(Frame(1, "a"), At(10));
  // Stream b now exists, but the 90 ms before it were idle and the busy time stays at 10 ms. Hence
  // a shows 1000 / 10 = 100 and b still has no throughput.
  profiler.RecordStart(Frame(1, "b"), At(100));  // idle before: no busy time added
  ProcessProfile profile = profiler.GetProfile();
  ASSERT_EQ(profile.stream_profiles.size(), 2u);
  for (const StreamProfile& stream : profile.stream_profiles) {
    SCOPED_TRACE(stream.stream_name);
    EXPECT_DOUBLE_EQ(stream.throughput, stream.stream_name == "a" ? 100 : -1);
  }
  // Adds 10 ms of busy time. Both streams are now measured over 20 ms, so a drops from 100 to 50
  // although it recorded nothing new.
  profiler.RecordEnd(Frame(1, "b"), At(110));
  profile = profiler.GetProfile();
  for (const StreamProfile& stream : profile.stream_profiles) {
    SCOPED_TRACE(stream.stream_name);
    EXPECT_DOUBLE_EQ(stream.throughput, 1000.0 / 20);
  }
}

TEST(ProcessProfilerTest, LiveRecordsDoNothingWithBothSwitchesOff) {
  PipelineTracer tracer(16);
  ProcessProfiler profiler(Config(false, false), "PROCESS", &tracer);
  profiler.SetTraceLevel(TraceEvent::PIPELINE);
  // The overloads without a time are the live ones, which obey the switches in the config.
  profiler.RecordStart(Frame(1));
  profiler.RecordEnd(Frame(1));
  profiler.RecordEnd(Frame(2));
  profiler.OnStreamEos("cam0");
  const ProcessProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.handled, 0u);
  EXPECT_EQ(profile.ongoing, 0u);
  EXPECT_TRUE(profile.stream_profiles.empty());
  const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
  // Both maps are checked, so an event filed under the wrong level would be noticed too.
  EXPECT_TRUE(trace.pipeline_events.empty());
  EXPECT_TRUE(trace.module_events.empty());
}

TEST(ProcessProfilerTest, LiveRecordsWithProfilingOnCountFromTheClock) {
  ProcessProfiler profiler(Config(true, false), "PROCESS", nullptr);
  profiler.RecordStart(Frame(1));
  profiler.RecordEnd(Frame(1));
  const ProcessProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.completed, 1u);
  EXPECT_EQ(profile.ongoing, 0u);
  // Also proves that the pair was matched, since the average would otherwise be -1. The steady
  // clock may return the same reading twice, so 0 is allowed.
  EXPECT_GE(profile.latency_avg, 0);
}

TEST(ProcessProfilerTest, TracingWithoutTracerStillProfiles) {
  // Tracing is switched on with a null tracer: recording has to skip the event and still count the
  // frame.
  ProcessProfiler profiler(Config(true, true), "PROCESS", nullptr);
  profiler.RecordStart(Frame(1));
  profiler.RecordEnd(Frame(1));
  EXPECT_EQ(profiler.GetProfile().completed, 1u);
}

TEST(ProcessProfilerTest, TracingAloneEmitsEventsAndCountsNothing) {
  PipelineTracer tracer(16);
  ProcessProfiler profiler(Config(false, true), "PROCESS", &tracer);
  // At module level the events are filed under the module name and then the process name, the path
  // looked up below.
  profiler.SetModuleName("decoder").SetTraceLevel(TraceEvent::MODULE);
  const TimePoint before = std::chrono::steady_clock::now();
  profiler.RecordStart(Frame(1));
  profiler.RecordEnd(Frame(1));
  // An end without a start is traced like any other, which makes three events.
  profiler.RecordEnd(Frame(2));
  const TimePoint after = std::chrono::steady_clock::now();

  const ProcessProfile profile = profiler.GetProfile();
  EXPECT_EQ(profile.handled, 0u);
  EXPECT_EQ(profile.ongoing, 0u);
  EXPECT_EQ(profile.throughput, -1);
  EXPECT_TRUE(profile.stream_profiles.empty());

  // Starting one nanosecond early keeps an event whose time equals before, whichever way the lower
  // bound is treated.
  const PipelineTrace trace = tracer.GetTrace(before - std::chrono::nanoseconds(1), after);
  EXPECT_TRUE(trace.pipeline_events.empty());
  ASSERT_EQ(trace.module_events.count("decoder"), 1u);
  ASSERT_EQ(trace.module_events.at("decoder").count("PROCESS"), 1u);
  const std::vector<TraceElem>& elems = trace.module_events.at("decoder").at("PROCESS");
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_EQ(elems[0].type, TraceEvent::START);
  EXPECT_EQ(elems[0].key, Frame(1));
  EXPECT_EQ(elems[1].type, TraceEvent::END);
  EXPECT_EQ(elems[1].key, Frame(1));
  EXPECT_EQ(elems[2].key, Frame(2));
  EXPECT_LE(elems[0].time, elems[1].time);
  EXPECT_LE(elems[1].time, elems[2].time);
}

TEST(ProcessProfilerTest, ReplayCountsOnlyTheGivenElements) {
  PipelineTracer tracer(16);
  // Both switches are on, so a replay that leaked into the live figures or the tracer would show
  // up at the end of the test.
  ProcessProfiler profiler(Config(true, true), "PROCESS", &tracer);
  std::vector<TraceElem> elements = {
      TraceElem(TraceEvent(Frame(1)).SetTime(At(0)).SetType(TraceEvent::START)),
      TraceElem(TraceEvent(Frame(1)).SetTime(At(10)).SetType(TraceEvent::END)),
      TraceElem(TraceEvent(Frame(7)).SetTime(At(12)).SetType(static_cast<TraceEvent::Type>(9))),
      TraceElem(TraceEvent(Frame(2)).SetTime(At(15)).SetType(TraceEvent::END)),
  };
  const ProcessProfile replay = profiler.GetProfile(elements);
  EXPECT_EQ(replay.process_name, "PROCESS");
  // The element of type 9 is neither a start nor an end and is ignored; counting it would give 3.
  EXPECT_EQ(replay.completed, 2u);
  EXPECT_EQ(replay.ongoing, 0u);
  // F2 has no start and adds no sample, but its end at 15 ms stretches the busy time to 15.
  EXPECT_DOUBLE_EQ(replay.latency_avg, 10);
  EXPECT_DOUBLE_EQ(replay.throughput, (1000.0 / 15) * 2);
  ASSERT_EQ(replay.stream_profiles.size(), 1u);

  // The live figures and the tracer are untouched by a replay.
  EXPECT_EQ(profiler.GetProfile().handled, 0u);
  EXPECT_TRUE(tracer.GetTrace(TimePoint::min(), TimePoint::max()).module_events.empty());
}

TEST(ProcessProfilerTest, ReplayKeepsOpenStartsAsOngoing) {
  ProcessProfiler profiler(ProfilerConfig(), "INPUT_QUEUE", nullptr);
  std::vector<TraceElem> elements = {
      TraceElem(TraceEvent(Frame(1)).SetTime(At(0)).SetType(TraceEvent::START)),
      TraceElem(TraceEvent(Frame(2)).SetTime(At(1)).SetType(TraceEvent::START)),
  };
  const ProcessProfile replay = profiler.GetProfile(elements);
  EXPECT_EQ(replay.ongoing, 2u);
  EXPECT_EQ(replay.handled, 0u);
  // 0 and not -1, because the first start keeps the process busy until the second.
  EXPECT_DOUBLE_EQ(replay.throughput, 0);  // busy for 1 ms, nothing handled
}

// The policy on its own: limits per stream and the counters of overtaken records.
class RecordPolicyTest : public testing::Test {
 protected:
  // Finds `key` and removes it with the records it overtakes beyond the limit.
  size_t End(const FrameKey& key) {
    RecordPolicy::StartRecords::iterator position;
    // A key without a start removes nothing, and position is not used.
    if (!policy_.FindStartRecord(key, &position)) return 0;
    return policy_.RemoveThisAndOtherUselessRecords(key.first, &position);
  }

  // gtest builds a new fixture for every test, so no stream or limit carries over.
  RecordPolicy policy_;
};

TEST_F(RecordPolicyTest, UnknownStreamsAreRefused) {
  RecordPolicy::StartRecords::iterator position;
  EXPECT_FALSE(policy_.AddStartTime(Frame(1), At(0)));
  EXPECT_FALSE(policy_.FindStartRecord(Frame(1), &position));
  // No lookup has set position, so the unknown stream has to be turned down before the iterator is
  // used.
  EXPECT_EQ(policy_.RemoveThisAndOtherUselessRecords("cam0", &position), 0u);
  EXPECT_FALSE(policy_.IsStreamExist("cam0"));
  // An arbitrary non-zero value shows that the output is left alone for an unknown stream; callers
  // must set it to 0 themselves.
  size_t remaining = 42;
  policy_.OnStreamEos("cam0", &remaining);
  EXPECT_EQ(remaining, 42u);
}

TEST_F(RecordPolicyTest, KeysMatchOnStreamAndTimestamp) {
  policy_.OnStreamStart("cam0");
  policy_.OnStreamStart("cam1");
  EXPECT_TRUE(policy_.AddStartTime(Frame(1, "cam0"), At(0)));
  RecordPolicy::StartRecords::iterator position;
  EXPECT_FALSE(policy_.FindStartRecord(Frame(2, "cam0"), &position));
  // The same timestamp in another stream is a different frame.
  EXPECT_FALSE(policy_.FindStartRecord(Frame(1, "cam1"), &position));
  ASSERT_TRUE(policy_.FindStartRecord(Frame(1, "cam0"), &position));
  EXPECT_EQ(position->second, At(0));
}

TEST_F(RecordPolicyTest, LimitDefaultsToSixteenAndIsStored) {
  // Limits can be read and set for a stream that was never started.
  EXPECT_EQ(policy_.GetStreamMaxDpbSize("cam0"), 16u);
  policy_.SetStreamMaxDpbSize("cam0", 3);
  EXPECT_EQ(policy_.GetStreamMaxDpbSize("cam0"), 3u);
  policy_.RemoveStreamMaxDpbSize("cam0");
  EXPECT_EQ(policy_.GetStreamMaxDpbSize("cam0"), 16u);
}

TEST_F(RecordPolicyTest, RecordsOverTheStreamLimitAreRemovedWithTheEnd) {
  policy_.OnStreamStart("cam0");
  // With a limit of 1, a record survives its first overtaking and goes at the second.
  policy_.SetStreamMaxDpbSize("cam0", 1);
  for (int64_t f = 0; f < 4; ++f) policy_.AddStartTime(Frame(f), At(f));

  EXPECT_EQ(End(Frame(2)), 1u);  // F0 and F1 now counted once: at the limit
  // F0, F1 and F3 are left.
  EXPECT_EQ(policy_.GetRecords("cam0").size(), 3u);
  EXPECT_EQ(End(Frame(3)), 3u);  // F0 and F1 over the limit, plus F3 itself
  EXPECT_TRUE(policy_.GetRecords("cam0").empty());
}

TEST_F(RecordPolicyTest, EndOfStreamReportsOpenRecordsAndForgetsTheLimit) {
  policy_.OnStreamStart("cam0");
  policy_.SetStreamMaxDpbSize("cam0", 2);
  policy_.AddStartTime(Frame(1), At(0));
  policy_.AddStartTime(Frame(2), At(1));
  policy_.OnStreamStart("cam0");  // a known stream keeps its records
  size_t remaining = 0;
  policy_.OnStreamEos("cam0", &remaining);
  EXPECT_EQ(remaining, 2u);
  EXPECT_FALSE(policy_.IsStreamExist("cam0"));
  // The limit goes with the stream, so one that comes back under the same name starts from the
  // default again.
  EXPECT_EQ(policy_.GetStreamMaxDpbSize("cam0"), 16u);
}

TEST(RecordPolicyDeathTest, RecordsOfAnUnknownStreamStopTheProgram) {
  RecordPolicy policy;
  // Unlike the calls above, which refuse with false or 0, GetRecords ends the process, so a caller
  // must know that the stream exists. EXPECT_DEATH runs it in a child process and matches the text
  // against its stderr.
  EXPECT_DEATH(policy.GetRecords("nobody"), "unknown stream");
}

}  // namespace
}  // namespace ordalo
