// Process profilers recorded into from several threads at once: the lock they
// hold, the time order of their records and the order of their trace events.
#include <gtest/gtest.h>
#include <ordalo/detail/spin_mutex.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/process_profiler.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace ordalo {
namespace {

// Whether another thread finds the mutex free (and lets it go again).
bool FreeForAnotherThread(detail::SpinMutex* mutex) {
  bool took = false;
  std::thread([&] {
    if (mutex->try_lock()) {
      took = true;
      mutex->unlock();
    }
  }).join();
  return took;
}

TEST(SpinMutexTest, KeepsOthersOutAndWakesThoseThatSleep) {
  detail::SpinMutex mutex;
  int64_t counter = 0;  // plain on purpose: only the mutex keeps the threads apart
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<detail::SpinMutex> guard(mutex);
        ++counter;
        // Now and then a long hold, so that waiters give up watching and sleep.
        if (t == 0 && i % 2000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);

  // A thread that waits for a lock held for long sleeps, and the unlock wakes it.
  std::atomic<bool> trying{false};
  std::atomic<bool> got{false};
  mutex.lock();
  std::thread waiter([&] {
    trying = true;
    std::lock_guard<detail::SpinMutex> guard(mutex);
    got = true;
  });
  // No ASSERT while the mutex is held: returning early would leave it held.
  EXPECT_TRUE(test::WaitFor([&] { return trying.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past its watching
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(FreeForAnotherThread(&mutex));
  mutex.unlock();
  EXPECT_TRUE(test::WaitFor([&] { return got.load(); }));
  waiter.join();
  EXPECT_TRUE(FreeForAnotherThread(&mutex));
}

ProfilerConfig Traced() {
  ProfilerConfig config;
  config.enable_profiling = true;
  config.enable_tracing = true;
  return config;
}

const std::vector<TraceElem>& EventsOf(const PipelineTrace& trace) {
  return trace.module_events.at("m").at("PROCESS");
}

// The clock is read before the profiler's lock is taken: a reading that is
// older than the latest record of the process must not go into it as it is.
TEST(ProcessProfilerConcurrencyTest, ReadingOlderThanTheLatestRecordIsTakenAgain) {
  PipelineTracer tracer(16);
  ProcessProfiler profiler(Traced(), "PROCESS", &tracer);
  profiler.SetModuleName("m").SetTraceLevel(TraceEvent::MODULE);
  const TimePoint stale = std::chrono::steady_clock::now();
  profiler.RecordStart("cam0", 1);
  profiler.RecordEndAt("cam0", 1, stale);
  const TimePoint current = std::chrono::steady_clock::now();
  profiler.RecordStartAt("cam0", 2, current);

  const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
  const std::vector<TraceElem>& events = EventsOf(trace);
  ASSERT_EQ(events.size(), 3u);
  ASSERT_LT(stale, events[0].time);
  EXPECT_GE(events[1].time, events[0].time);
  EXPECT_LE(events[1].time, current);
  EXPECT_EQ(events[2].time, current);  // not older than the latest: kept as given
  EXPECT_GE(profiler.GetProfile().latency_min, 0);
}

// Threads record into one process at once. Its trace events must come out in
// the order of its records, which is time order, so that replaying them
// gives the live figures exactly.
TEST(ProcessProfilerConcurrencyTest, TraceOfConcurrentRecordsReplaysToTheLiveFigures) {
  PipelineTracer tracer(100000);
  ProcessProfiler profiler(Traced(), "PROCESS", &tracer);
  profiler.SetModuleName("m").SetTraceLevel(TraceEvent::MODULE);
  constexpr int kThreads = 4;
  constexpr int kFrames = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&profiler, t] {
      const std::string stream = "s" + std::to_string(t);
      for (int64_t ts = 0; ts < kFrames; ++ts) {
        profiler.RecordStart(stream, ts);
        // A shared stream too, whose frames enter and leave on different threads.
        if (t % 2 == 0) profiler.RecordStart("shared", ts * kThreads + t);
        if (t % 2 == 1) profiler.RecordEnd("shared", ts * kThreads + t - 1);
        profiler.RecordEnd(stream, ts);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
  const std::vector<TraceElem>& events = EventsOf(trace);
  ASSERT_EQ(events.size(), size_t{kThreads} * kFrames * 3);
  for (size_t i = 1; i < events.size(); ++i) {
    ASSERT_LE(events[i - 1].time, events[i].time) << "event " << i;
  }

  const ProcessProfile live = profiler.GetProfile();
  const ProcessProfile replay = profiler.GetProfile(events);
  EXPECT_EQ(replay.completed, live.completed);
  EXPECT_EQ(replay.dropped, live.dropped);
  EXPECT_EQ(replay.ongoing, live.ongoing);
  // Exactly: the same intervals summed in the same order.
  EXPECT_EQ(replay.latency_avg, live.latency_avg);
  EXPECT_EQ(replay.latency_max, live.latency_max);
  EXPECT_EQ(replay.latency_min, live.latency_min);
  EXPECT_EQ(replay.throughput, live.throughput);
  std::map<std::string, StreamProfile> live_streams;
  for (const StreamProfile& stream : live.stream_profiles)
    live_streams[stream.stream_name] = stream;
  ASSERT_EQ(replay.stream_profiles.size(), live_streams.size());
  for (const StreamProfile& stream : replay.stream_profiles) {
    SCOPED_TRACE(stream.stream_name);
    ASSERT_EQ(live_streams.count(stream.stream_name), 1u);
    const StreamProfile& expected = live_streams[stream.stream_name];
    EXPECT_EQ(stream.completed, expected.completed);
    EXPECT_EQ(stream.dropped, expected.dropped);
    EXPECT_EQ(stream.latency_avg, expected.latency_avg);
    EXPECT_EQ(stream.throughput, expected.throughput);
  }
}

}  // namespace
}  // namespace ordalo
