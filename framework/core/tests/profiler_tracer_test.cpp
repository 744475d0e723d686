#include <gtest/gtest.h>
#include <ordalo/ordalo_config.h>
#include <ordalo/profiler/pipeline_tracer.h>
#include <ordalo/profiler/process_profiler.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace ordalo {
namespace {

using Ring = detail::CircularBuffer<TraceEvent>;

TimePoint At(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

TEST(CircularBufferTest, LapsWrapAfter127Passes) {
  struct LapCase {
    size_t index;
    size_t size;
    int lap;
  };
  // The lap is index / size + 1, modulo 128: index 8 of 8 slots gives 2, and 127 * 8 gives 128,
  // which wraps to 0. Laps thus stay within 0 to 127 and fit a char, signed or not.
  const std::vector<LapCase> cases = {
      {0, 8, 1},       {7, 8, 1},           {8, 8, 2},       {126 * 8, 8, 127},
      {127 * 8, 8, 0}, {127 * 8 + 7, 8, 0}, {128 * 8, 8, 1}, {0, 1, 1},
      {126, 1, 127},   {127, 1, 0},         {255, 1, 0},     {256, 1, 1},
  };
  for (const LapCase& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index) + " size " + std::to_string(c.size));
    EXPECT_EQ(Ring::GetLap(c.index, c.size), c.lap);
  }
}

TEST(CircularBufferTest, MaxLapOrdersLapsAcrossTheWrap) {
  struct MaxCase {
    int a;
    int b;
    int newer;
  };
  // The newer lap is the one fewer than 64 steps ahead of the other, counted modulo 128. From 100
  // to 20 is 48 steps across the wrap, but from 20 to 100 is 80, so 20 is newer in either argument
  // order.
  const std::vector<MaxCase> cases = {
      {127, 0, 0}, {0, 127, 0}, {5, 3, 5},   {3, 5, 5},     {7, 7, 7},
      {1, 64, 64}, {64, 1, 64}, {0, 63, 63}, {100, 20, 20}, {20, 100, 20},
  };
  for (const MaxCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(Ring::MaxLap(static_cast<char>(c.a), static_cast<char>(c.b)), c.newer);
  }
}

TEST(CircularBufferTest, SlotCountIsCapacityPlusSpareTruncated) {
  struct SizeCase {
    size_t capacity;
    size_t visible;
    size_t slots;
  };
  // A capacity of 0 is raised to 1: the ring always has a slot to write to.
  const std::vector<SizeCase> cases = {
      {100000, 100000, 120000}, {7, 7, 8}, {10, 10, 12}, {1, 1, 1}, {0, 1, 1}, {5, 5, 6},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    // One fifth is added to the capacity and the fraction dropped: 7 gives 8.4 and so 8 slots,
    // while 1 gives 1.2 and so no spare slot.
    Ring ring(c.capacity, PipelineTracer::kSpareFraction);
    EXPECT_EQ(ring.capacity(), c.visible);
    EXPECT_EQ(ring.size(), c.slots);
    PipelineTracer tracer(c.capacity);
    EXPECT_EQ(tracer.GetCapacity(), c.visible);
    EXPECT_EQ(tracer.GetSlotCount(), c.slots);
  }
}

// The capacity comes from the graph file: one too large to allocate is a
// FATAL record, not an exception out of pipeline construction.
TEST(PipelineTracerDeathTest, CapacityBeyondAnyAllocationIsFatal) {
  // Construction alone must end the process, although the ring is made only on first use;
  // otherwise the failure would wait for the first event. The brackets are escaped because the
  // pattern is a regular expression.
  EXPECT_DEATH(PipelineTracer(size_t{1} << 62),
               "Allocate trace buffer failed, trace_event_capacity \\[4611686018427387904\\]");
}

TEST(CircularBufferTest, SlotProtocolHandsBackTheLap) {
  std::atomic<char> flag{5};
  // Taking a slot swaps its lap for kBusyLap and returns the old lap; Release stores the lap to be
  // seen next. A writer hands back a newer lap, a reader the one it was given.
  EXPECT_EQ(Ring::AcquireForWrite(&flag), 5);
  EXPECT_EQ(flag.load(), Ring::kBusyLap);
  Ring::Release(&flag, 6);
  EXPECT_EQ(Ring::AcquireForRead(&flag, 6), 6);
  Ring::Release(&flag, 6);
  EXPECT_EQ(Ring::AcquireForRead(&flag, 5), 6);  // a newer lap satisfies an older read
  Ring::Release(&flag, 6);
}

TEST(CircularBufferTest, ReaderWaitsForTheLapItWants) {
  std::atomic<char> flag{3};
  std::atomic<int> seen{-100};
  std::thread reader([&] {
    const char lap = Ring::AcquireForRead(&flag, 4);
    seen.store(lap);
    Ring::Release(&flag, lap);
  });
  // The outcome is the same whether the reader is already waiting or starts later: lap 3 is too
  // old for it, and lap 4 satisfies it.
  Ring::Release(&flag, 4);  // the writer of lap 4 finishes
  reader.join();
  EXPECT_EQ(seen.load(), 4);
}

TEST(CircularBufferTest, OneSlotRingKeepsTheLatestAcrossManyLaps) {
  Ring ring(0, PipelineTracer::kSpareFraction);
  ASSERT_EQ(ring.size(), 1u);
  // 300 passes over one slot cross the lap wrap twice; a lap that went
  // backward would leave the read below waiting for ever.
  for (int64_t i = 0; i < 300; ++i) {
    // With one slot each push starts a new lap, and the read below waits until the slot has
    // reached the lap of the index asked for.
    ring.push_back(TraceEvent(FrameKey("s", i)));
    ASSERT_EQ(ring.GetAbsolute(static_cast<size_t>(i)).key.second, i);
    ASSERT_EQ(ring.begin().index(), static_cast<size_t>(i));
  }
}

TEST(CircularBufferTest, WindowShowsOnlyTheLastCapacityEvents) {
  Ring ring(5, PipelineTracer::kSpareFraction);
  for (int64_t i = 0; i < 3; ++i) ring.push_back(TraceEvent(FrameKey("s", i)));
  // Until the capacity is reached, the window starts at index 0 and only its end moves.
  EXPECT_EQ(ring.begin().index(), 0u);
  EXPECT_EQ(ring.end().index(), 3u);
  for (int64_t i = 3; i < 8; ++i) {
    TraceEvent event(FrameKey("s", i));
    ring.push_back(std::move(event));
  }
  std::vector<int64_t> seen;
  for (auto it = ring.begin(); it < ring.end(); ++it) seen.push_back((*it).key.second);
  // Eight events were pushed and five are visible, so the window begins at 8 - 5 = 3.
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 4, 5, 6, 7}));
  // Index 2 is beyond the window but still in the ring's spare slot.
  EXPECT_EQ(ring.GetAbsolute(2).key.second, 2);
  auto it = ring.begin();
  it += 2;
  EXPECT_EQ((*it).key.second, 5);
}

// Keeps the frame's timestamp apart from the event's time: GetTrace selects by time, and the tests
// recognise events by the timestamp in the key.
TraceEvent ModuleEvent(const std::string& module, const std::string& process, int64_t ts,
                       int64_t ms) {
  return TraceEvent(FrameKey("cam0", ts))
      .SetModuleName(module)
      .SetProcessName(process)
      .SetLevel(TraceEvent::MODULE)
      .SetTime(At(ms))
      .SetType(TraceEvent::END);
}

TEST(PipelineTracerTest, WindowExcludesItsStartAndIncludesItsEnd) {
  PipelineTracer tracer(100);
  for (int64_t ms : {10, 20, 30, 40}) tracer.RecordEvent(ModuleEvent("dec", "PROCESS", ms, ms));

  // The event at 10 is left out and the one at 30 is in, so consecutive windows that share a bound
  // return an event at that bound once.
  const PipelineTrace trace = tracer.GetTrace(At(10), At(30));
  ASSERT_EQ(trace.module_events.size(), 1u);
  const std::vector<TraceElem>& elems = trace.module_events.at("dec").at("PROCESS");
  ASSERT_EQ(elems.size(), 2u);
  EXPECT_EQ(elems[0].key.second, 20);
  EXPECT_EQ(elems[1].key.second, 30);
  EXPECT_EQ(elems[1].time, At(30));
  EXPECT_EQ(elems[1].type, TraceEvent::END);

  // With equal ends nothing is selected, not even the event at 30, and a window that runs backward
  // is empty too.
  for (const auto& window : {std::make_pair(At(30), At(30)), std::make_pair(At(40), At(10))}) {
    const PipelineTrace empty = tracer.GetTrace(window.first, window.second);
    EXPECT_TRUE(empty.module_events.empty());
    EXPECT_TRUE(empty.pipeline_events.empty());
  }
}

TEST(PipelineTracerTest, EventsAreGroupedByLevelModuleAndProcessInRecordingOrder) {
  PipelineTracer tracer(100);
  // Times deliberately out of order: the trace keeps the recording order.
  tracer.RecordEvent(ModuleEvent("dec", "PROCESS", 1, 50));
  tracer.RecordEvent(ModuleEvent("dec", "INPUT_QUEUE", 2, 20));
  tracer.RecordEvent(ModuleEvent("enc", "PROCESS", 3, 30));
  tracer.RecordEvent(ModuleEvent("dec", "PROCESS", 4, 10));
  const TraceEvent output = TraceEvent(FrameKey("cam0", 5))
                                .SetProcessName("OVERALL")
                                .SetLevel(TraceEvent::PIPELINE)
                                .SetTime(At(60))
                                .SetType(TraceEvent::END);
  tracer.RecordEvent(output);
  // Its time of 15 lies inside the window read below, so its absence from the trace can be due to
  // its level alone.
  tracer.RecordEvent(TraceEvent(FrameKey("cam0", 6))
                         .SetProcessName("ODD")
                         .SetLevel(static_cast<TraceEvent::Level>(7))
                         .SetTime(At(15)));

  const PipelineTrace trace = tracer.GetTrace(At(0), At(100));
  ASSERT_EQ(trace.module_events.size(), 2u);
  // Frame 1 at 50 stays ahead of frame 4 at 10, since each group keeps the order of the
  // RecordEvent calls.
  const std::vector<TraceElem>& dec = trace.module_events.at("dec").at("PROCESS");
  ASSERT_EQ(dec.size(), 2u);
  EXPECT_EQ(dec[0].key.second, 1);
  EXPECT_EQ(dec[1].key.second, 4);
  EXPECT_EQ(trace.module_events.at("dec").at("INPUT_QUEUE").size(), 1u);
  EXPECT_EQ(trace.module_events.at("enc").at("PROCESS").size(), 1u);
  ASSERT_EQ(trace.pipeline_events.size(), 1u);  // the event of level 7 is never traced
  ASSERT_EQ(trace.pipeline_events.at("OVERALL").size(), 1u);
  EXPECT_EQ(trace.pipeline_events.at("OVERALL")[0].key.second, 5);
}

TEST(PipelineTracerTest, OnlyTheLastCapacityEventsAreVisible) {
  PipelineTracer tracer(10);  // 12 slots
  // The thirteenth event reuses the first of the 12 slots, but the window is cut by capacity: it
  // shows 13 - 10 = 3 up to 12, while 1 and 2 are still in the ring unseen.
  for (int64_t i = 0; i < 13; ++i) tracer.RecordEvent(ModuleEvent("dec", "PROCESS", i, i + 1));
  const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
  const std::vector<TraceElem>& elems = trace.module_events.at("dec").at("PROCESS");
  ASSERT_EQ(elems.size(), 10u);
  EXPECT_EQ(elems.front().key.second, 3);
  EXPECT_EQ(elems.back().key.second, 12);
}

// Every field of an event is derived from one number, so that an event
// copied while a writer was half-way through it is detectable.
TraceEvent Numbered(int64_t n) {
  // The length keeps the strings out of a small-string buffer, so copying an event takes several
  // steps that another thread could run into.
  const std::string text = "a-string-longer-than-any-small-buffer-" + std::to_string(n);
  return TraceEvent(FrameKey(text, n))
      .SetModuleName("module-" + text)
      .SetProcessName("process-" + text)
      .SetLevel(n % 2 == 0 ? TraceEvent::MODULE : TraceEvent::PIPELINE)
      .SetTime(TimePoint(std::chrono::nanoseconds(n + 1)))
      .SetType(n % 3 == 0 ? TraceEvent::START : TraceEvent::END);
}

// Rebuilds the event from its timestamp alone and compares the other fields with it. A mix of two
// events fails: timestamp 4 with the module name of 5 does not match Numbered(4).
bool IsWhole(const TraceEvent& event) {
  const TraceEvent expected = Numbered(event.key.second);
  return expected.key == event.key && expected.module_name == event.module_name &&
         expected.process_name == event.process_name && expected.level == event.level &&
         expected.time == event.time && expected.type == event.type;
}

struct StressCase {
  size_t capacity;
  int writers;
  int64_t events_per_writer;
};

class CircularBufferStressTest : public testing::TestWithParam<StressCase> {};

// Writers append while a reader walks the window again and again. The runs
// stay below 64 laps of the ring, the distance the lap bytes can order.
TEST_P(CircularBufferStressTest, ReaderSeesOnlyWholeEvents) {
  const StressCase c = GetParam();
  Ring ring(c.capacity, PipelineTracer::kSpareFraction);
  // Enforces the lap limit with a margin: a capacity of 16 gives 19 slots, and 19 * 63 = 1197
  // exceeds the 4 * 250 = 1000 events of that case.
  ASSERT_LT(static_cast<size_t>(c.writers * c.events_per_writer), ring.size() * 63);

  std::atomic<int> writers_done{0};
  std::atomic<size_t> torn{0};
  std::atomic<size_t> read{0};
  std::thread reader([&] {
    do {
      // The end is fixed once per pass; asking for it at each step would let the writers prolong
      // the pass for as long as they push.
      const auto last = ring.end();
      for (auto it = ring.begin(); it < last; ++it) {
        if (!IsWhole(*it)) torn.fetch_add(1);
        read.fetch_add(1);
      }
      // One whole pass after the writers finish, so a reader scheduled late
      // still reads the ring at least once.
    } while (writers_done.load() < c.writers || read.load() == 0);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < c.writers; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = 0; i < c.events_per_writer; ++i) {
        // Each writer has its own range of numbers, so no number is pushed twice: with 250 events
        // each, writer 1 pushes 250 to 499.
        ring.push_back(Numbered(w * c.events_per_writer + i));
      }
      writers_done.fetch_add(1);
    });
  }
  for (auto& t : writers) t.join();
  reader.join();

  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(read.load(), 0u);
  // Two pushes sharing an index, or an index skipped, would make the end differ from the total.
  EXPECT_EQ(ring.end().index(), static_cast<size_t>(c.writers * c.events_per_writer));
  size_t visible = 0;
  // With the writers gone, the window is read once more in a quiet ring; its length must be the
  // capacity, or the total if fewer events were pushed.
  for (auto it = ring.begin(); it < ring.end(); ++it, ++visible) EXPECT_TRUE(IsWhole(*it));
  EXPECT_EQ(visible, std::min(ring.capacity(), ring.end().index()));
}

INSTANTIATE_TEST_SUITE_P(Writers, CircularBufferStressTest,
                         testing::Values(StressCase{1000, 1, 20000}, StressCase{1000, 2, 10000},
                                         StressCase{1000, 4, 5000}, StressCase{16, 4, 250}),
                         [](const testing::TestParamInfo<StressCase>& info) {
                           // gtest accepts only letters, digits and underscores here and needs
                           // distinct names; the writer count separates the three cases of
                           // capacity 1000.
                           return "capacity" + std::to_string(info.param.capacity) + "_writers" +
                                  std::to_string(info.param.writers);
                         });

TEST(PipelineTracerTest, GetTraceWhileWritersAppend) {
  // 600 slots take 9000 events, so the ring is overwritten about 15 times while it is being read,
  // well below 64 laps.
  PipelineTracer tracer(500);
  constexpr int kWriters = 3;
  constexpr int64_t kEach = 3000;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = 0; i < kEach; ++i) tracer.RecordEvent(Numbered(w * kEach + i));
      done.fetch_add(1);
    });
  }
  size_t bad = 0;
  // Takes at least one trace and goes on until the last writer is done. The counter needs no
  // atomic, because this thread alone touches it.
  do {
    const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
    for (const auto& module : trace.module_events) {
      for (const auto& process : module.second) {
        for (const TraceElem& elem : process.second) {
          // The map keys are compared as the names, so an element filed under another event's
          // module or process counts as bad too. Numbered gives odd numbers the PIPELINE level, so
          // this walk expects even ones.
          const TraceEvent expected = Numbered(elem.key.second);
          if (expected.key != elem.key || expected.time != elem.time ||
              expected.type != elem.type || expected.module_name != module.first ||
              expected.process_name != process.first) {
            ++bad;
          }
        }
      }
    }
  } while (done.load() < kWriters);
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad, 0u);
}

// Tracing off must cost no ring: it is made by the first event (or Enable),
// with the slot count the capacity rules promised before it existed.
TEST(PipelineTracerTest, RingIsMadeOnFirstUseWithTheSameCapacity) {
  struct LazyCase {
    size_t capacity;
    bool by_enable;
  };
  for (const LazyCase& c : {LazyCase{100000, false}, LazyCase{7, true}, LazyCase{0, false}}) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    PipelineTracer tracer(c.capacity);
    // A ring made directly with the same capacity supplies the expected figures, which the tracer
    // must report both before and after its own ring exists.
    const Ring expected(c.capacity, PipelineTracer::kSpareFraction);
    EXPECT_FALSE(tracer.IsEnabled());
    EXPECT_EQ(tracer.GetSlotCount(), expected.size());
    EXPECT_TRUE(tracer.GetTrace(TimePoint::min(), TimePoint::max()).module_events.empty());
    EXPECT_FALSE(tracer.IsEnabled());  // reading does not make it

    if (c.by_enable) {
      tracer.Enable();
      EXPECT_TRUE(tracer.IsEnabled());
    }
    for (int64_t i = 0; i < 20; ++i) tracer.RecordEvent(ModuleEvent("dec", "PROCESS", i, i + 1));
    EXPECT_TRUE(tracer.IsEnabled());
    tracer.Enable();  // a second time keeps the events
    EXPECT_EQ(tracer.GetCapacity(), expected.capacity());
    EXPECT_EQ(tracer.GetSlotCount(), expected.size());
    const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
    const std::vector<TraceElem>& elems = trace.module_events.at("dec").at("PROCESS");
    // Of the 20 events a capacity of 7 shows the last 7, and a capacity of 0, raised to 1, just
    // the last; event 19 is at the back in each case.
    ASSERT_EQ(elems.size(), std::min<size_t>(20, expected.capacity()));
    EXPECT_EQ(elems.back().key.second, 19);
  }
}

// The first events of several threads race to make the ring: every one of
// them must land in the same ring.
TEST(PipelineTracerTest, ThreadsRacingToMakeTheRingShareIt) {
  PipelineTracer tracer(1000);
  constexpr int kThreads = 4;
  constexpr int64_t kEach = 100;
  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      ready.fetch_add(1);
      // Spins until the last thread has arrived, so that the first events come close together and
      // the making of the ring is contested.
      while (ready.load() < kThreads) {
      }
      for (int64_t i = 0; i < kEach; ++i) {
        // A module name per thread gives each its own count. The 400 events fit into the capacity
        // of 1000, so a count below 100 would mean that events went into a ring that was not kept.
        tracer.RecordEvent(ModuleEvent("m" + std::to_string(w), "PROCESS", i, i + 1));
      }
    });
  }
  for (auto& t : writers) t.join();
  const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
  ASSERT_EQ(trace.module_events.size(), static_cast<size_t>(kThreads));
  for (const auto& module : trace.module_events) {
    EXPECT_EQ(module.second.at("PROCESS").size(), static_cast<size_t>(kEach)) << module.first;
  }
}

// The ring holds ids; what comes out must be the names that went in, however
// the ids were handed out, including the empty module name of pipeline-wide
// events and names that differ only after a long common prefix.
TEST(PipelineTracerTest, InternedNamesComeBackAsTheirText) {
  PipelineTracer tracer(100);
  const std::string long_prefix(40, 'x');
  // Interned before the name ending in "a", so ids do not follow the alphabet. Asking again must
  // return the same id, and names alike in their first 40 characters must still get different
  // ones.
  const uint32_t late = tracer.InternName(long_prefix + "b");
  EXPECT_EQ(tracer.InternName(long_prefix + "b"), late);
  EXPECT_EQ(tracer.InternName(""), PipelineTracer::kEmptyNameId);
  EXPECT_NE(tracer.InternName(long_prefix + "a"), late);

  // Recorded by name, while the next two events are recorded by id: both ways must share one table
  // of names and one ring.
  tracer.RecordEvent(ModuleEvent(long_prefix + "a", "PROCESS", 1, 1));
  TraceRecord record;
  record.timestamp = 2;
  record.time = At(2);
  record.stream = tracer.InternName("cam1");
  record.module = late;
  record.process = tracer.InternName("INPUT_QUEUE");
  record.level = TraceEvent::MODULE;
  record.type = TraceEvent::START;
  tracer.RecordEvent(record);
  // The record is reused with its stream, timestamp and time unchanged. The event already recorded
  // must not follow these changes: the checks below still expect INPUT_QUEUE and START for it.
  record.module = PipelineTracer::kEmptyNameId;
  record.process = tracer.InternName("OVERALL");
  record.level = TraceEvent::PIPELINE;
  record.type = TraceEvent::END;
  tracer.RecordEvent(record);

  const PipelineTrace trace = tracer.GetTrace(TimePoint::min(), TimePoint::max());
  ASSERT_EQ(trace.module_events.size(), 2u);
  const TraceElem& a = trace.module_events.at(long_prefix + "a").at("PROCESS").at(0);
  EXPECT_EQ(a.key, FrameKey("cam0", 1));
  EXPECT_EQ(a.type, TraceEvent::END);
  const TraceElem& b = trace.module_events.at(long_prefix + "b").at("INPUT_QUEUE").at(0);
  EXPECT_EQ(b.key, FrameKey("cam1", 2));
  EXPECT_EQ(b.time, At(2));
  EXPECT_EQ(b.type, TraceEvent::START);
  const TraceElem& overall = trace.pipeline_events.at("OVERALL").at(0);
  EXPECT_EQ(overall.key, FrameKey("cam1", 2));
  EXPECT_EQ(overall.type, TraceEvent::END);
}

}  // namespace
}  // namespace ordalo

namespace ordalo {
namespace {

// The events of one module's PROCESS list, by their timestamps (the tests
// below number a thread's events 0, 1, 2, ... in its timestamps).
std::vector<int64_t> Numbers(const PipelineTrace& trace, const std::string& module) {
  std::vector<int64_t> numbers;
  auto found = trace.module_events.find(module);
  if (found == trace.module_events.end()) return numbers;
  for (const TraceElem& elem : found->second.at("PROCESS")) numbers.push_back(elem.key.second);
  return numbers;
}

std::vector<int64_t> Range(int64_t first, int64_t end) {
  std::vector<int64_t> range;
  for (int64_t n = first; n < end; ++n) range.push_back(n);
  return range;
}

void RecordNumbered(PipelineTracer* tracer, const std::string& module, int64_t first, int64_t end) {
  for (int64_t n = first; n < end; ++n) tracer->RecordEvent(ModuleEvent(module, "PROCESS", n, 1));
}

PipelineTrace AllOf(const PipelineTracer& tracer) {
  return tracer.GetTrace(TimePoint::min(), TimePoint::max());
}

// Each thread writes into a block of its own; a thread that ends leaves its
// events behind, and the next thread goes on with what it left.
TEST(PipelineTracerThreadsTest, ThreadThatEndedKeepsItsEventsForLaterReaders) {
  for (size_t capacity : {size_t{10}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    PipelineTracer tracer(capacity);
    const int64_t each = static_cast<int64_t>(std::min<size_t>(capacity / 4, 700));
    std::thread([&] { RecordNumbered(&tracer, "first", 0, each); }).join();
    EXPECT_EQ(Numbers(AllOf(tracer), "first"), Range(0, each));
    std::thread([&] { RecordNumbered(&tracer, "second", 0, each); }).join();
    RecordNumbered(&tracer, "main", 0, each);
    const PipelineTrace trace = AllOf(tracer);
    EXPECT_EQ(Numbers(trace, "first"), Range(0, each));
    EXPECT_EQ(Numbers(trace, "second"), Range(0, each));
    EXPECT_EQ(Numbers(trace, "main"), Range(0, each));
  }
}

// A thread keeps writers for a few tracers; more of them in turn, and
// tracers destroyed while the thread goes on (a new one may take the old
// one's address), must each get exactly their own events.
TEST(PipelineTracerThreadsTest, OneThreadRecordingIntoManyTracersInTurn) {
  constexpr int kTracers = 7;
  std::vector<std::unique_ptr<PipelineTracer>> tracers;
  for (int i = 0; i < kTracers; ++i) tracers.emplace_back(new PipelineTracer(5000));
  for (int64_t round = 0; round < 3; ++round) {
    for (auto& tracer : tracers) RecordNumbered(tracer.get(), "m", round * 300, (round + 1) * 300);
  }
  for (auto& tracer : tracers) EXPECT_EQ(Numbers(AllOf(*tracer), "m"), Range(0, 900));
  for (int i = 0; i < 20; ++i) {
    tracers.front().reset(new PipelineTracer(5000));
    RecordNumbered(tracers.front().get(), "m", 0, 50);
    ASSERT_EQ(Numbers(AllOf(*tracers.front()), "m"), Range(0, 50)) << "tracer " << i;
  }
}

// More events than the capacity: readers see exactly the latest `capacity`
// of one thread, however large its blocks, and of many threads the latest
// events of each, as many as the capacity.
TEST(PipelineTracerThreadsTest, FullStoreShowsTheLatestCapacityEvents) {
  for (size_t capacity : {size_t{10}, size_t{1000}, size_t{100000}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    PipelineTracer tracer(capacity);
    const int64_t total = static_cast<int64_t>(capacity) * 3 + 7;
    RecordNumbered(&tracer, "m", 0, total);
    EXPECT_EQ(Numbers(AllOf(tracer), "m"), Range(total - static_cast<int64_t>(capacity), total));
  }

  PipelineTracer tracer(10000);
  constexpr int kThreads = 16;
  constexpr int64_t kEach = 6000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
        [&tracer, t] { RecordNumbered(&tracer, "m" + std::to_string(t), 0, kEach); });
  }
  for (std::thread& thread : threads) thread.join();
  const PipelineTrace trace = AllOf(tracer);
  size_t visible = 0;
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<int64_t> numbers = Numbers(trace, "m" + std::to_string(t));
    visible += numbers.size();
    // What is left of a thread is its latest events, without a gap.
    EXPECT_EQ(numbers, Range(kEach - static_cast<int64_t>(numbers.size()), kEach));
  }
  EXPECT_EQ(visible, 10000u);
}

// Many threads at once, fewer events than the capacity: all of them, each
// thread's in its order.
TEST(PipelineTracerThreadsTest, ManyThreadsAtOnceKeepEveryEventInOrder) {
  PipelineTracer tracer(100000);
  constexpr int kThreads = 32;
  constexpr int64_t kEach = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(
        [&tracer, t] { RecordNumbered(&tracer, "m" + std::to_string(t), 0, kEach); });
  }
  for (std::thread& thread : threads) thread.join();
  const PipelineTrace trace = AllOf(tracer);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Numbers(trace, "m" + std::to_string(t)), Range(0, kEach)) << "thread " << t;
  }
}

// A reader beside writers that go round a store of small blocks many times:
// every list it gets holds whole events of one thread, in order.
TEST(PipelineTracerThreadsTest, ReadersOfAStoreGoingRoundSeeEachThreadInOrder) {
  PipelineTracer tracer(5000);  // blocks of 15 slots
  constexpr int kThreads = 4;
  constexpr int64_t kEach = 20000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RecordNumbered(&tracer, "m" + std::to_string(t), 0, kEach);
      done.fetch_add(1);
    });
  }
  size_t reads = 0;
  size_t broken = 0;
  do {
    const PipelineTrace trace = AllOf(tracer);
    ++reads;
    size_t visible = 0;
    for (int t = 0; t < kThreads; ++t) {
      const std::vector<int64_t> numbers = Numbers(trace, "m" + std::to_string(t));
      visible += numbers.size();
      if (!std::is_sorted(numbers.begin(), numbers.end()) ||
          std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end()) {
        ++broken;
      }
    }
    if (visible > 5000) ++broken;
  } while (done.load() < kThreads);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(broken, 0u) << "of " << reads << " reads";
  size_t visible = 0;
  const PipelineTrace trace = AllOf(tracer);
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<int64_t> numbers = Numbers(trace, "m" + std::to_string(t));
    visible += numbers.size();
    EXPECT_EQ(numbers, Range(kEach - static_cast<int64_t>(numbers.size()), kEach));
  }
  EXPECT_EQ(visible, 5000u);
}

// More threads hold blocks they have begun to fill than the store has
// blocks: the last of them take blocks over from the first, whose next
// events go elsewhere. Nothing waits for ever, and each thread's events
// still come out in its order.
TEST(PipelineTracerThreadsTest, MoreThreadsThanBlocksTakeBlocksOver) {
  PipelineTracer tracer(640);  // 768 slots in 384 blocks of 2
  constexpr int kThreads = 400;
  std::atomic<int> started{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string module = "m" + std::to_string(t);
      RecordNumbered(&tracer, module, 0, 1);
      started.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      RecordNumbered(&tracer, module, 1, 3);
    });
  }
  EXPECT_TRUE(test::WaitFor([&] { return started.load() == kThreads; }));
  go = true;
  for (std::thread& thread : threads) thread.join();
  const PipelineTrace trace = AllOf(tracer);
  size_t visible = 0;
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<int64_t> numbers = Numbers(trace, "m" + std::to_string(t));
    visible += numbers.size();
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "thread " << t;
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "thread " << t;
  }
  EXPECT_GT(visible, 0u);
  EXPECT_LE(visible, 640u);
}

// Readers while process profilers record from several threads. Each thread
// hands its frames from one process on to the next (the end in "QUEUE", then
// the start in "PROCESS", as a worker does), and the processes are shared:
// what a reader gets must never hold an event without those recorded before
// it in the same process or on the same thread.
TEST(PipelineTracerThreadsTest, ReadersWhileProfilersRecordSeeNoEventWithoutItsPast) {
  ProfilerConfig config;
  config.enable_profiling = true;
  config.enable_tracing = true;
  PipelineTracer tracer(60000);
  ProcessProfiler queue(config, "QUEUE", &tracer);
  ProcessProfiler process(config, "PROCESS", &tracer);
  queue.SetModuleName("m").SetTraceLevel(TraceEvent::MODULE);
  process.SetModuleName("m").SetTraceLevel(TraceEvent::MODULE);
  constexpr int kThreads = 4;
  constexpr int64_t kFrames = 6000;  // 4 x 6000 x 2 events: no event is overwritten
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string stream = "s" + std::to_string(t);
      for (int64_t ts = 0; ts < kFrames; ++ts) {
        queue.RecordEnd(stream, ts);
        process.RecordStart(stream, ts);
      }
      done.fetch_add(1);
    });
  }
  size_t reads = 0;
  size_t broken = 0;
  do {
    const PipelineTrace trace = AllOf(tracer);
    ++reads;
    std::map<std::string, std::vector<int64_t>> seen[2];
    auto module = trace.module_events.find("m");
    if (module == trace.module_events.end()) continue;
    for (int p = 0; p < 2; ++p) {
      auto events = module->second.find(p == 0 ? "QUEUE" : "PROCESS");
      if (events == module->second.end()) continue;
      for (const TraceElem& elem : events->second)
        seen[p][elem.key.first].push_back(elem.key.second);
    }
    for (int t = 0; t < kThreads; ++t) {
      const std::string stream = "s" + std::to_string(t);
      const std::vector<int64_t>& ends = seen[0][stream];
      const std::vector<int64_t>& starts = seen[1][stream];
      // Each a prefix of what the thread recorded, and no start before its end.
      if (ends != Range(0, static_cast<int64_t>(ends.size())) ||
          starts != Range(0, static_cast<int64_t>(starts.size())) || starts.size() > ends.size()) {
        ++broken;
      }
    }
  } while (done.load() < kThreads);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(broken, 0u) << "of " << reads << " reads";
  const PipelineTrace trace = AllOf(tracer);
  EXPECT_EQ(trace.module_events.at("m").at("QUEUE").size(), size_t{kThreads} * kFrames);
  EXPECT_EQ(trace.module_events.at("m").at("PROCESS").size(), size_t{kThreads} * kFrames);
}

}  // namespace
}  // namespace ordalo
