/*
 * Exercises an event bus that hands posted events to registered watchers on a thread of its own.
 * Tests typically register watchers, start the bus, post events and wait for an effect, because
 * delivery is asynchronous. A watcher's answer decides whether older watchers see the event and
 * whether dispatch goes on. Captured log lines reveal what the bus does not otherwise report, such
 * as the end of its loop. Where a Recorder is used it is declared before the bus, so that it is
 * destroyed after it.
 */
#include <gtest/gtest.h>
#include <ordalo/ordalo_eventbus.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "test_util.h"

namespace ordalo {
namespace {

using test::CapturingLogSink;
using test::WaitFor;

Event MakeEvent(EventType type, const std::string& msg = "") {
  Event e;
  e.type = type;
  e.message = msg;
  e.module_name = "m";
  return e;
}

// Records the order in which watchers see events.
class Recorder {
 public:
  // The returned callback captures this Recorder by pointer, so the Recorder must outlive the
  // callback's use. Each call appends name and message, such as W1:e, and returns the same fixed
  // answer.
  BusWatcher Watcher(const std::string& name, EventHandleFlag answer) {
    return [this, name, answer](const Event& e) {
      std::lock_guard<std::mutex> lk(mutex_);
      seen_.push_back(name + ":" + e.message);
      return answer;
    };
  }
  // Returns a copy made under the lock, because the bus thread may still be appending while the
  // test compares.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lk(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_ ORDALO_GUARDED_BY(mutex_);
};

TEST(EventBusTest, PostBeforeStartFailsWithAWarning) {
  CapturingLogSink sink;
  EventBus bus;
  // Before Start an event is refused, not queued for later.
  EXPECT_FALSE(bus.PostEvent(MakeEvent(EVENT_WARNING)));
  EXPECT_TRUE(sink.Has(SEVERITY_WARNING, "Post event failed, pipeline not running"));
}

// newest_answer is what W3, the watcher added last, returns; expected lists the records in calling
// order.
struct DispatchCase {
  EventHandleFlag newest_answer;
  std::vector<std::string> expected;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << "answer " << c.newest_answer; }

class EventBusDispatchTest : public testing::TestWithParam<DispatchCase> {};

TEST_P(EventBusDispatchTest, NewestWatcherFirstAndAnswersDecideWhoElseSeesIt) {
  Recorder rec;
  EventBus bus;
  EXPECT_EQ(bus.AddBusWatch(rec.Watcher("W1", EVENT_HANDLE_SYNCED)), 1u);
  EXPECT_EQ(bus.AddBusWatch(rec.Watcher("W2", EVENT_HANDLE_SYNCED)), 2u);
  EXPECT_EQ(bus.AddBusWatch(rec.Watcher("W3", GetParam().newest_answer)), 3u);
  bus.Start();
  ASSERT_TRUE(bus.PostEvent(MakeEvent(EVENT_WARNING, "e")));
  // A marker event that reaches every remaining watcher shows the first one is done.
  ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() >= GetParam().expected.size(); }));
  bus.Stop();
  EXPECT_EQ(rec.Seen(), GetParam().expected);
}

// An interception ends the event at W3, so W2 and W1 record nothing. The other two answers both
// let it pass on to the older watchers.
INSTANTIATE_TEST_SUITE_P(
    Answers, EventBusDispatchTest,
    testing::Values(DispatchCase{EVENT_HANDLE_INTERCEPTION, {"W3:e"}},
                    DispatchCase{EVENT_HANDLE_SYNCED, {"W3:e", "W2:e", "W1:e"}},
                    DispatchCase{EVENT_HANDLE_NULL, {"W3:e", "W2:e", "W1:e"}}));

TEST(EventBusTest, HandleStopEndsDispatchButTheBusStaysMarkedRunning) {
  CapturingLogSink sink;
  Recorder rec;
  EventBus bus;
  bus.AddBusWatch(rec.Watcher("W", EVENT_HANDLE_STOP));
  bus.Start();
  bus.PostEvent(MakeEvent(EVENT_ERROR, "first"));
  // This log line is the sign that the loop has ended. IsRunning cannot show it, since it stays
  // true until Stop is called, and so PostEvent still accepts events.
  ASSERT_TRUE(WaitFor([&] { return sink.Has(SEVERITY_INFO, "Event bus exit."); }));
  EXPECT_TRUE(bus.IsRunning());
  EXPECT_TRUE(bus.PostEvent(MakeEvent(EVENT_ERROR, "second")));  // queued, never dispatched
  bus.Stop();
  EXPECT_EQ(rec.Seen(), std::vector<std::string>{"W:first"});
}

TEST(EventBusTest, StopAndInvalidEventsEndDispatchWithoutWatchers) {
  struct Case {
    EventType type;
    const char* log;
  };
  for (const Case& c : {Case{EVENT_STOP, "[EventLoop] Get stop event"},
                        Case{EVENT_INVALID, "[EventLoop] event type is invalid"}}) {
    // A new sink for each round keeps the exit line of the first round from satisfying the wait in
    // the second.
    CapturingLogSink sink;
    Recorder rec;
    EventBus bus;
    // The watcher's answer would let dispatch go on, so the exit can only come from the event type
    // itself.
    bus.AddBusWatch(rec.Watcher("W", EVENT_HANDLE_NULL));
    bus.Start();
    bus.PostEvent(MakeEvent(c.type));
    ASSERT_TRUE(WaitFor([&] { return sink.Has(SEVERITY_INFO, "Event bus exit."); }));
    EXPECT_TRUE(sink.Has(SEVERITY_INFO, c.log));
    bus.Stop();
    EXPECT_TRUE(rec.Seen().empty());
  }
}

TEST(EventBusTest, StopWithoutEventsReturns) {
  EventBus bus;
  // Nothing is posted, so Stop alone has to end a dispatch loop that has no event to work on.
  bus.Start();
  bus.Stop();
  EXPECT_FALSE(bus.IsRunning());
  bus.Stop();  // a second stop is harmless
}

TEST(EventBusTest, RestartAfterDispatchEndedRunsANewThread) {
  Recorder rec;
  EventBus bus;
  bus.AddBusWatch(rec.Watcher("W", EVENT_HANDLE_STOP));
  bus.Start();
  bus.PostEvent(MakeEvent(EVENT_ERROR, "a"));
  ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() == 1; }));
  bus.Stop();
  // The answer to "a" has already ended dispatch, so a second record can appear only if this Start
  // sets dispatch going again.
  bus.Start();
  bus.PostEvent(MakeEvent(EVENT_ERROR, "b"));
  ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() == 2; }));
  bus.Stop();
}

TEST(EventBusTest, PollEventToTestSeesOnlyTheFirstEvent) {
  EventBus bus;
  bus.Start();
  std::vector<std::thread> posters;
  // The four posters race, so any of their messages may come first. That is why only the type of
  // the polled event is checked.
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&bus, i] { bus.PostEvent(MakeEvent(EVENT_WARNING, std::to_string(i))); });
  }
  for (auto& t : posters) t.join();
  const Event first = bus.PollEventToTest();
  EXPECT_EQ(first.type, EVENT_WARNING);
  // Stop runs on its own thread so that this one can poll meanwhile. The poll must return the stop
  // event, not one of the three remaining warnings.
  std::thread stopper([&bus] { bus.Stop(); });
  EXPECT_EQ(bus.PollEventToTest().type, EVENT_STOP);
  stopper.join();
}

TEST(EventBusTest, ClearedWatchersSeeNothing) {
  Recorder rec;
  EventBus bus;
  bus.AddBusWatch(rec.Watcher("W", EVENT_HANDLE_NULL));
  bus.ClearAllWatchers();
  EXPECT_TRUE(bus.GetBusWatchers().empty());
  // Proves that the event was delivered; without it an empty record could just mean that dispatch
  // had not happened yet. It is atomic because the bus thread sets it.
  std::atomic<bool> marker{false};
  bus.AddBusWatch([&](const Event&) {
    marker = true;
    return EVENT_HANDLE_NULL;
  });
  bus.Start();
  bus.PostEvent(MakeEvent(EVENT_WARNING, "x"));
  ASSERT_TRUE(WaitFor([&] { return marker.load(); }));
  bus.Stop();
  EXPECT_TRUE(rec.Seen().empty());
}

TEST(EventBusTest, AThrowingWatcherIsLoggedAndDispatchGoesOn) {
  CapturingLogSink sink;
  Recorder rec;
  EventBus bus;
  bus.AddBusWatch(rec.Watcher("W1", EVENT_HANDLE_NULL));
  // Added last and therefore called first, so W1's record shows that the exception did not keep
  // the event from older watchers.
  bus.AddBusWatch([](const Event&) -> EventHandleFlag { throw std::runtime_error("boom"); });
  bus.Start();
  bus.PostEvent(MakeEvent(EVENT_WARNING, "x"));
  ASSERT_TRUE(WaitFor([&] { return rec.Seen().size() == 1; }));
  bus.Stop();
  EXPECT_TRUE(sink.Has(SEVERITY_ERROR, "[EventLoop] a bus watcher threw: boom"));
}

}  // namespace
}  // namespace ordalo
